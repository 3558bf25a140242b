#include "interp/actions/action_support.hpp"

void add_bit_actions(ActionTable&) {}
