/*
 * Builds the dispatch table in two layers, defaults and then routines, and shares one constant
 * copy.
 */
#include "interp/actions/action_table.hpp"

#include "interp/actions/action_support.hpp"

void no_operation(RuntimeContext&, std::uint8_t, std::uint32_t, std::int32_t, std::uint32_t) {}

void fill_action_table(ActionTable& table) {
  // Must come first: a later fill would erase the routines.
  table.fill(&default_action);
  // Without these entries the pairs would keep default_action, which faults.
  set_action(table, TEST, Direct, &no_operation);
  set_action(table, TEST, Indexed, &no_operation);
  set_action(table, NOP, WordAcc, &no_operation);
  set_action(table, NOP, LongAcc, &no_operation);
  set_action(table, NOP, FloatAcc, &no_operation);
  add_bit_actions(table);
  add_arithmetic_actions(table);
  add_flow_actions(table);
  add_conversion_actions(table);
}

const ActionTable& action_table() {
  // Built on first use and never changed: the same for every context.
  static const ActionTable table = [] {
    ActionTable t;
    fill_action_table(t);
    return t;
  }();
  return table;
}
