#pragma once
#include <array>
#include <cstdint>

#include "memory/runtime_context.hpp"

using ActionTable = std::array<ActionFn, ACTION_TABLE_SIZE>;

// Fills all 616 entries: every pair without a routine holds default_action.
void fill_action_table(ActionTable& table);

// The one table, built once and constant: the only dispatch through pointers.
const ActionTable& action_table();
// TEST in modes 0 and 1, NOP in modes 4, 7 and 8.
void no_operation(RuntimeContext& ctx, std::uint8_t a, std::uint32_t b, std::int32_t offset,
                  std::uint32_t condition);

// The families enter their routines; each sets only the pairs it owns.
void add_bit_actions(ActionTable& table);
void add_arithmetic_actions(ActionTable& table);
void add_flow_actions(ActionTable& table);
void add_conversion_actions(ActionTable& table);

// Platform extension reached by EXT_CALL_1 and EXT_CALL_2; does nothing here.
// wide: 0 for a 16-bit value, 1 for a 32-bit one.
void extension_hook(RuntimeContext& ctx, std::uint32_t value, std::uint32_t wide);
