/*
 * Passes the arguments to console_main, whose result becomes the exit status.
 */
#include "shell/console_loop.hpp"

int main(int argc, char** argv) { return console_main(argc, argv); }
