#include "interp/actions/action_support.hpp"

void add_arithmetic_actions(ActionTable&) {}
