#pragma once

// The process entry point: reads the options, starts the controller, loads
// the stored program and runs the console loop until Esc or a stop signal.
// 0 after Esc or a stop signal; -1 the interpreter could not be set up; -2 the
// programming link could not be opened; -3 the input/output initialisation
// failed; -4 an option was refused ("-CYCLE=", "-STATS=" or "-MODBUS=" out of
// range); -5 the "-IOCONF=" device file was refused.
int console_main(int argc, char** argv);
