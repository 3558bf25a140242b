#include "interp/actions/action_support.hpp"

void add_conversion_actions(ActionTable&) {}
