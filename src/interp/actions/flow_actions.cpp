#include <bit>

#include "interp/actions/action_support.hpp"

namespace {

// The operand counts 4-byte units from the action's own record, in both
// directions. The walk checks that the target lies inside the image.
std::int32_t displacement_bytes(std::uint32_t operand) {
  const auto units = static_cast<std::int16_t>(static_cast<std::uint16_t>(operand & 0xFFFFu));
  return std::int32_t{units} * 4;
}

void jump(RuntimeContext& ctx, std::uint8_t, std::uint32_t b, std::int32_t,
          std::uint32_t condition) {
  if (condition == 0) return;
  ctx.JumpDisplacement = displacement_bytes(b);
}

// The return position is the record after the calling step, already placed
// in NextPosition by the walk. On overflow neither push nor jump is made, so
// the pass goes on with the step after the call.
void call(RuntimeContext& ctx, std::uint8_t, std::uint32_t b, std::int32_t offset,
          std::uint32_t condition) {
  if (condition == 0) return;
  CallStack& calls = ctx.Calls;
  if (calls.Depth >= CALL_STACK_SIZE) {
    raise_fault(ctx, FAULT_CALL_STACK, ACTION_FAULT_BIT, offset);
    return;
  }
  calls.Positions[calls.Depth] = ctx.NextPosition;
  ++calls.Depth;
  ctx.JumpDisplacement = displacement_bytes(b);
}

// True when a return can be made; an empty stack faults.
bool can_return(RuntimeContext& ctx, std::int32_t offset) {
  if (ctx.Calls.Depth > 0) return true;
  raise_fault(ctx, FAULT_CALL_STACK, ACTION_FAULT_BIT, offset);
  return false;
}

void pop_return(RuntimeContext& ctx) {
  --ctx.Calls.Depth;
  ctx.ReturnPosition = ctx.Calls.Positions[ctx.Calls.Depth];
}

// Areas a RET can load from, as LOAD does: T gives the timer's Remaining.
// I, O, U and the numbers above 7 load nothing and are not checked.
bool loads_from(std::uint8_t area) { return area >= AREA_T && area < AREA_COUNT; }

void load_variable(RuntimeContext& ctx, std::uint8_t area, std::uint32_t index) {
  switch (area) {
    case AREA_T: ctx.LongAccumulator = ctx.Timers[index].Remaining; break;
    case AREA_C: ctx.WordAccumulator = ctx.C[index]; break;
    case AREA_M: ctx.WordAccumulator = ctx.M[index]; break;
    case AREA_F: ctx.FloatAccumulator = ctx.F[index]; break;
    case AREA_L: ctx.LongAccumulator = ctx.L[index]; break;
    default: break;
  }
}

// Modes Direct and Indexed. An index outside its area makes the whole RET do
// nothing (0x8006), the return included, as any action with such an index;
// an empty stack is reported first, since it is the fault of the return itself.
void return_with_variable(RuntimeContext& ctx, std::uint8_t a, std::uint32_t b,
                          std::int32_t offset, std::uint32_t condition) {
  if (condition == 0 || !can_return(ctx, offset)) return;
  const bool loads = loads_from(a);
  if (loads && !variable_in_range(ctx, a, b, offset)) return;
  pop_return(ctx);
  if (loads) load_variable(ctx, a, b);
}

void return_with_word(RuntimeContext& ctx, std::uint8_t, std::uint32_t b, std::int32_t offset,
                      std::uint32_t condition) {
  if (condition == 0 || !can_return(ctx, offset)) return;
  pop_return(ctx);
  ctx.WordAccumulator = static_cast<std::uint16_t>(b & 0xFFFFu);
}

void return_with_long(RuntimeContext& ctx, std::uint8_t, std::uint32_t b, std::int32_t offset,
                      std::uint32_t condition) {
  if (condition == 0 || !can_return(ctx, offset)) return;
  pop_return(ctx);
  ctx.LongAccumulator = b;
}

void return_with_float(RuntimeContext& ctx, std::uint8_t, std::uint32_t b, std::int32_t offset,
                       std::uint32_t condition) {
  if (condition == 0 || !can_return(ctx, offset)) return;
  pop_return(ctx);
  ctx.FloatAccumulator = std::bit_cast<float>(b);
}

// Modes WordAcc, LongAcc and FloatAcc: the value is already in the accumulator.
void return_only(RuntimeContext& ctx, std::uint8_t, std::uint32_t, std::int32_t offset,
                 std::uint32_t condition) {
  if (condition == 0 || !can_return(ctx, offset)) return;
  pop_return(ctx);
}

// Mode Direct hands over a word variable only; other areas are ignored.
void extension_word_variable(RuntimeContext& ctx, std::uint8_t a, std::uint32_t b,
                             std::int32_t offset, std::uint32_t condition) {
  if (condition == 0 || a != AREA_M) return;
  if (!variable_in_range(ctx, AREA_M, b, offset)) return;
  extension_hook(ctx, ctx.M[b], 0);
}

void extension_word_constant(RuntimeContext& ctx, std::uint8_t, std::uint32_t b, std::int32_t,
                             std::uint32_t condition) {
  if (condition == 0) return;
  extension_hook(ctx, b & 0xFFFFu, 0);
}

void extension_long_constant(RuntimeContext& ctx, std::uint8_t, std::uint32_t b, std::int32_t,
                             std::uint32_t condition) {
  if (condition == 0) return;
  extension_hook(ctx, b, 1);
}

void add_extension_call(ActionTable& table, std::uint8_t opcode) {
  // Mode Indexed keeps the default entry: it faults 0x8002.
  set_action(table, opcode, Direct, &extension_word_variable);
  set_action(table, opcode, WordConstant, &extension_word_constant);
  set_action(table, opcode, LongConstant, &extension_long_constant);
}

}  // namespace

void add_flow_actions(ActionTable& table) {
  set_action(table, JUMP, Displacement, &jump);
  set_action(table, CALL, Displacement, &call);
  set_action(table, RET, Direct, &return_with_variable);
  set_action(table, RET, Indexed, &return_with_variable);
  set_action(table, RET, WordConstant, &return_with_word);
  set_action(table, RET, LongConstant, &return_with_long);
  set_action(table, RET, FloatConstant, &return_with_float);
  set_action(table, RET, WordAcc, &return_only);
  set_action(table, RET, LongAcc, &return_only);
  set_action(table, RET, FloatAcc, &return_only);
  add_extension_call(table, EXT_CALL_1);
  add_extension_call(table, EXT_CALL_2);
}

// No extensions exist on this platform; the hook is where one would attach.
void extension_hook(RuntimeContext&, std::uint32_t, std::uint32_t) {}
