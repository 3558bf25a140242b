#include "interp/actions/action_support.hpp"

void add_flow_actions(ActionTable&) {}
void extension_hook(RuntimeContext&, std::uint32_t, std::uint32_t) {}
