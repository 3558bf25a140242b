#pragma once
#include <cstdint>

#include "image/image_format.hpp"
#include "interp/actions/action_table.hpp"
#include "memory/fault.hpp"
#include "memory/runtime_context.hpp"

// What every action routine shares. An action's variable index comes straight
// from the image (mode Direct) or from a word (mode Indexed, already checked by
// the dispatcher against the M area); it is checked against its own area
// before the area is touched, and an index outside raises 0x8006 and the
// action does nothing.
inline bool variable_in_range(RuntimeContext& ctx, std::uint8_t area, std::uint32_t index,
                              std::int32_t offset) {
  if (index < ctx.AreaCount[area]) return true;
  raise_fault(ctx, FAULT_BOUNDS, PROGRAM_FAULT_BIT, offset);
  return false;
}

inline void set_action(ActionTable& table, std::uint8_t opcode, std::uint8_t mode, ActionFn fn) {
  table[action_index(opcode, mode)] = fn;
}
