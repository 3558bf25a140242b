#include <bit>
#include <cmath>
#include <cstdint>

#include "interp/actions/action_support.hpp"

// The accumulator family. An operation takes its type from its operand: C and
// M variables and word constants work on the word accumulator, L variables,
// timer values and long constants on the long one, F variables and float
// constants on the float one. An area an operation has no form for is not an
// error: the action does nothing and reports nothing.

namespace {

enum Form : std::uint8_t { NoForm, WordForm, LongForm, FloatForm };

// Which areas an operation has a form for (modes Direct and Indexed).
constexpr unsigned WORD_AREAS = 1u << AREA_C | 1u << AREA_M;
constexpr unsigned LONG_AREAS = 1u << AREA_L;
constexpr unsigned FLOAT_AREAS = 1u << AREA_F;
constexpr unsigned TIMER_AREAS = 1u << AREA_T;
constexpr unsigned INTEGER_AREAS = WORD_AREAS | LONG_AREAS;
constexpr unsigned NUMBER_AREAS = INTEGER_AREAS | FLOAT_AREAS;
constexpr unsigned TRANSFER_AREAS = NUMBER_AREAS | TIMER_AREAS;

struct Operand {
  Form Type;            // NoForm: the action does nothing
  std::uint32_t Value;  // word zero-extended, long, or the float's bit pattern
  bool Constant;        // from the record rather than a variable
};

bool has_form(std::uint8_t area, unsigned areas) { return area < 32 && ((areas >> area) & 1u); }

Form area_form(std::uint8_t area) {
  switch (area) {
    case AREA_C:
    case AREA_M: return WordForm;
    case AREA_F: return FloatForm;
    default: return LongForm;  // L, and T whose values are milliseconds
  }
}

// The operand of a record in mode Direct or Indexed (a: area, b: index, the
// same for both modes by the time the routine runs) or one of the constants.
template <OperandMode Mode>
Operand fetch_operand(RuntimeContext& ctx, std::uint8_t a, std::uint32_t b, std::int32_t offset,
                      unsigned areas) {
  if constexpr (Mode == WordConstant) return {WordForm, b & 0xFFFFu, true};
  if constexpr (Mode == LongConstant) return {LongForm, b, true};
  if constexpr (Mode == FloatConstant) return {FloatForm, b, true};
  if (!has_form(a, areas) || !variable_in_range(ctx, a, b, offset)) return {NoForm, 0, false};
  return {area_form(a), value_cell(ctx, a, b), false};
}

float as_float(std::uint32_t bits) { return std::bit_cast<float>(bits); }
std::uint16_t low_word(std::uint32_t v) { return static_cast<std::uint16_t>(v & 0xFFFFu); }
std::int16_t signed_word(std::uint32_t v) { return static_cast<std::int16_t>(low_word(v)); }

using OperandOp = void (*)(RuntimeContext& ctx, const Operand& v);

// An operation on variable `b` of area `Area`, when the operation has a form
// for the area: the area's form and bounds are known here, so the check is
// one comparison and the operation's own switch on the form folds away.
template <OperandOp Op, unsigned Areas, std::uint8_t Area>
void on_area(RuntimeContext& ctx, std::uint32_t b, std::int32_t offset) {
  if constexpr (((Areas >> Area) & 1u) != 0) {
    if (variable_in_range(ctx, Area, b, offset)) {
      Op(ctx, {area_form(Area), value_cell(ctx, Area, b), false});
    }
  }
}

// The shape shared by every operation on an operand: nothing under a false
// condition, nothing for an operand without a form. A variable operand is
// found in one switch on its area.
template <OperandMode Mode, OperandOp Op, unsigned Areas>
void with_operand(RuntimeContext& ctx, std::uint8_t a, std::uint32_t b, std::int32_t offset,
                  std::uint32_t condition) {
  if (condition == 0) return;
  if constexpr (Mode != Direct) {
    Op(ctx, fetch_operand<Mode>(ctx, a, b, offset, Areas));
  } else {
    static_assert((Areas & ~TRANSFER_AREAS) == 0, "a variable operand is a T, C, M, F or L cell");
    switch (a) {
      case AREA_T: return on_area<Op, Areas, AREA_T>(ctx, b, offset);
      case AREA_C: return on_area<Op, Areas, AREA_C>(ctx, b, offset);
      case AREA_M: return on_area<Op, Areas, AREA_M>(ctx, b, offset);
      case AREA_F: return on_area<Op, Areas, AREA_F>(ctx, b, offset);
      case AREA_L: return on_area<Op, Areas, AREA_L>(ctx, b, offset);
      default: return;
    }
  }
}

constexpr unsigned VARIABLES = 1u << 0;
constexpr unsigned WORD_CONSTANT = 1u << 1;
constexpr unsigned LONG_CONSTANT = 1u << 2;
constexpr unsigned FLOAT_CONSTANT = 1u << 3;
constexpr unsigned ALL_OPERANDS = VARIABLES | WORD_CONSTANT | LONG_CONSTANT | FLOAT_CONSTANT;
constexpr unsigned INTEGER_OPERANDS = VARIABLES | WORD_CONSTANT | LONG_CONSTANT;
constexpr unsigned CONSTANTS = WORD_CONSTANT | LONG_CONSTANT;

template <OperandOp Op, unsigned Areas>
void enter_operand_op(ActionTable& table, std::uint8_t opcode, unsigned operands) {
  if (operands & VARIABLES) {
    // Indexed differs from Direct only in where the dispatcher found b.
    set_action(table, opcode, Direct, &with_operand<Direct, Op, Areas>);
    set_action(table, opcode, Indexed, &with_operand<Direct, Op, Areas>);
  }
  if (operands & WORD_CONSTANT)
    set_action(table, opcode, WordConstant, &with_operand<WordConstant, Op, Areas>);
  if (operands & LONG_CONSTANT)
    set_action(table, opcode, LongConstant, &with_operand<LongConstant, Op, Areas>);
  if (operands & FLOAT_CONSTANT)
    set_action(table, opcode, FloatConstant, &with_operand<FloatConstant, Op, Areas>);
}

void load(RuntimeContext& ctx, const Operand& v) {
  switch (v.Type) {
    case WordForm: ctx.WordAccumulator = low_word(v.Value); break;
    case LongForm: ctx.LongAccumulator = v.Value; break;
    default: ctx.FloatAccumulator = as_float(v.Value); break;
  }
}

void add(RuntimeContext& ctx, const Operand& v) {
  switch (v.Type) {
    case WordForm: ctx.WordAccumulator = low_word(ctx.WordAccumulator + v.Value); break;
    case LongForm: ctx.LongAccumulator += v.Value; break;
    default: ctx.FloatAccumulator = as_float(v.Value) + ctx.FloatAccumulator; break;
  }
}

void subtract(RuntimeContext& ctx, const Operand& v) {
  switch (v.Type) {
    case WordForm: ctx.WordAccumulator = low_word(ctx.WordAccumulator - v.Value); break;
    case LongForm: ctx.LongAccumulator -= v.Value; break;
    default: ctx.FloatAccumulator = ctx.FloatAccumulator - as_float(v.Value); break;
  }
}

// The flags are the sign and the zero of the wrapped difference, not a true
// signed or unsigned comparison. An unordered float difference sets both.
void compare(RuntimeContext& ctx, const Operand& v) {
  switch (v.Type) {
    case WordForm: {
      const std::uint16_t d = low_word(ctx.WordAccumulator - v.Value);
      ctx.LessFlag = d >> 15;
      ctx.EqualFlag = d == 0 ? 1u : 0u;
      break;
    }
    case LongForm: {
      const std::uint32_t d = ctx.LongAccumulator - v.Value;
      ctx.LessFlag = d >> 31;
      ctx.EqualFlag = d == 0 ? 1u : 0u;
      break;
    }
    default: {
      const float d = ctx.FloatAccumulator - as_float(v.Value);
      const bool unordered = std::isnan(d);
      ctx.LessFlag = (d < 0.0f || unordered) ? 1u : 0u;
      ctx.EqualFlag = (d == 0.0f || unordered) ? 1u : 0u;
      break;
    }
  }
}

// Word products are signed 16 x 16 bits; the high half goes to M0. Long
// products keep their low 32 bits, which are the same signed or unsigned.
void multiply(RuntimeContext& ctx, const Operand& v) {
  switch (v.Type) {
    case WordForm: {
      const std::int32_t p = std::int32_t{signed_word(ctx.WordAccumulator)} * signed_word(v.Value);
      const auto bits = static_cast<std::uint32_t>(p);
      ctx.WordAccumulator = low_word(bits);
      ctx.M[0] = low_word(bits >> 16);
      break;
    }
    case LongForm: ctx.LongAccumulator *= v.Value; break;
    default: ctx.FloatAccumulator = as_float(v.Value) * ctx.FloatAccumulator; break;
  }
}

// Quotient and remainder come from the divisor read once, so dividing by M0
// itself is well defined. In 32-bit arithmetic -32768 / -1 is 32768, which
// wraps to 0x8000 like every other word result.
void divide_word(RuntimeContext& ctx, std::uint32_t divisor) {
  const std::int32_t d = signed_word(divisor);
  if (d == 0) return;
  const std::int32_t wa = signed_word(ctx.WordAccumulator);
  const std::int32_t q = wa / d;
  ctx.M[0] = low_word(static_cast<std::uint32_t>(wa - d * q));
  ctx.WordAccumulator = low_word(static_cast<std::uint32_t>(q));
}

// The one quotient that does not fit, -2^31 / -1, wraps to -2^31 like the
// word form: the accumulator keeps its value.
void divide_long(RuntimeContext& ctx, std::uint32_t divisor) {
  const auto d = static_cast<std::int32_t>(divisor);
  const auto la = static_cast<std::int32_t>(ctx.LongAccumulator);
  if (d == 0 || (la == INT32_MIN && d == -1)) return;
  ctx.LongAccumulator = static_cast<std::uint32_t>(la / d);
}

// A float variable guards against any zero and NaN; a constant only against
// +0.0, so a -0.0 or NaN constant divides and gives an infinity or NaN.
void divide_float(RuntimeContext& ctx, const Operand& v) {
  const float d = as_float(v.Value);
  const bool skip = v.Constant ? v.Value == 0 : (d == 0.0f || std::isnan(d));
  if (!skip) ctx.FloatAccumulator = ctx.FloatAccumulator / d;
}

void divide(RuntimeContext& ctx, const Operand& v) {
  switch (v.Type) {
    case WordForm: divide_word(ctx, v.Value); break;
    case LongForm: divide_long(ctx, v.Value); break;
    default: divide_float(ctx, v); break;
  }
}

void bit_and(RuntimeContext& ctx, const Operand& v) {
  if (v.Type == WordForm) ctx.WordAccumulator = low_word(ctx.WordAccumulator & v.Value);
  else ctx.LongAccumulator &= v.Value;
}

void bit_or(RuntimeContext& ctx, const Operand& v) {
  if (v.Type == WordForm) ctx.WordAccumulator = low_word(ctx.WordAccumulator | v.Value);
  else ctx.LongAccumulator |= v.Value;
}

void bit_xor(RuntimeContext& ctx, const Operand& v) {
  if (v.Type == WordForm) ctx.WordAccumulator = low_word(ctx.WordAccumulator ^ v.Value);
  else ctx.LongAccumulator ^= v.Value;
}

// Counts are the constant's low five bits; a word shift by 16 or more moves
// every bit out, leaving 0 or, shifting right, the sign.
void shift_left(RuntimeContext& ctx, const Operand& v) {
  const std::uint32_t n = v.Value & 31u;
  if (v.Type == WordForm) {
    ctx.WordAccumulator = n < 16 ? low_word(std::uint32_t{ctx.WordAccumulator} << n) : 0;
  } else {
    ctx.LongAccumulator <<= n;
  }
}

// Right shifts of negative values are arithmetic in C++20.
void shift_right(RuntimeContext& ctx, const Operand& v) {
  const std::uint32_t n = v.Value & 31u;
  if (v.Type == WordForm) {
    const std::int32_t wa = signed_word(ctx.WordAccumulator);
    ctx.WordAccumulator = low_word(static_cast<std::uint32_t>(wa >> (n < 16 ? n : 15u)));
  } else {
    const auto la = static_cast<std::int32_t>(ctx.LongAccumulator);
    ctx.LongAccumulator = static_cast<std::uint32_t>(la >> n);
  }
}

void test_bits(RuntimeContext& ctx, const Operand& v) {
  const std::uint32_t acc = v.Type == WordForm ? ctx.WordAccumulator : ctx.LongAccumulator;
  const std::uint32_t masked = acc & v.Value;
  ctx.EqualFlag = masked == 0 ? 1u : 0u;
}

void load_minus_one(RuntimeContext& ctx, const Operand&) { ctx.WordAccumulator = 0xFFFF; }

// STORE: a timer takes the long accumulator as its preset and keeps counting
// from its remaining time.
// Each area's bound is checked in its own case, where it is a constant place.
void store(RuntimeContext& ctx, std::uint8_t a, std::uint32_t b, std::int32_t offset,
           std::uint32_t condition) {
  if (condition == 0) return;
  switch (a) {
    case AREA_T:
      if (variable_in_range(ctx, AREA_T, b, offset)) ctx.Timers[b].Preset = ctx.LongAccumulator;
      break;
    case AREA_C:
      if (variable_in_range(ctx, AREA_C, b, offset)) ctx.C[b] = ctx.WordAccumulator;
      break;
    case AREA_M:
      if (variable_in_range(ctx, AREA_M, b, offset)) ctx.M[b] = ctx.WordAccumulator;
      break;
    case AREA_F:
      if (variable_in_range(ctx, AREA_F, b, offset)) ctx.F[b] = ctx.FloatAccumulator;
      break;
    case AREA_L:
      if (variable_in_range(ctx, AREA_L, b, offset)) ctx.L[b] = ctx.LongAccumulator;
      break;
    default: break;  // no form for the other areas
  }
}

// INC and DEC on a variable change the variable itself, never an accumulator.
template <std::uint32_t Step>
void step_variable(RuntimeContext& ctx, std::uint8_t a, std::uint32_t b, std::int32_t offset,
                   std::uint32_t condition) {
  if (condition == 0 || !has_form(a, INTEGER_AREAS)) return;
  if (!variable_in_range(ctx, a, b, offset)) return;
  switch (a) {
    case AREA_C: ctx.C[b] = low_word(ctx.C[b] + Step); break;
    case AREA_M: ctx.M[b] = low_word(ctx.M[b] + Step); break;
    default: ctx.L[b] += Step; break;
  }
}

template <std::uint32_t Step>
void step_word_accumulator(RuntimeContext& ctx, std::uint8_t, std::uint32_t, std::int32_t,
                           std::uint32_t condition) {
  if (condition != 0) ctx.WordAccumulator = low_word(ctx.WordAccumulator + Step);
}

template <std::uint32_t Step>
void step_long_accumulator(RuntimeContext& ctx, std::uint8_t, std::uint32_t, std::int32_t,
                           std::uint32_t condition) {
  if (condition != 0) ctx.LongAccumulator += Step;
}

enum Whole : std::uint8_t { SetAll, ResetAll, InvertAll };

constexpr std::uint32_t apply_whole(Whole op, std::uint32_t v) {
  switch (op) {
    case SetAll: return 0xFFFFFFFFu;
    case ResetAll: return 0;
    default: return ~v;
  }
}

// SET, RESET and INVERT of a whole accumulator act whatever the condition.
template <Whole Op>
void whole_word(RuntimeContext& ctx, std::uint8_t, std::uint32_t, std::int32_t, std::uint32_t) {
  ctx.WordAccumulator = low_word(apply_whole(Op, ctx.WordAccumulator));
}

template <Whole Op>
void whole_long(RuntimeContext& ctx, std::uint8_t, std::uint32_t, std::int32_t, std::uint32_t) {
  ctx.LongAccumulator = apply_whole(Op, ctx.LongAccumulator);
}

constexpr std::uint32_t PLUS_ONE = 1u;
constexpr std::uint32_t MINUS_ONE = 0xFFFFFFFFu;

}  // namespace

void add_arithmetic_actions(ActionTable& table) {
  set_action(table, SET, WordAcc, &whole_word<SetAll>);
  set_action(table, SET, LongAcc, &whole_long<SetAll>);
  set_action(table, RESET, WordAcc, &whole_word<ResetAll>);
  set_action(table, RESET, LongAcc, &whole_long<ResetAll>);
  set_action(table, INVERT, WordAcc, &whole_word<InvertAll>);
  set_action(table, INVERT, LongAcc, &whole_long<InvertAll>);

  set_action(table, INC, Direct, &step_variable<PLUS_ONE>);
  set_action(table, INC, Indexed, &step_variable<PLUS_ONE>);
  set_action(table, INC, WordAcc, &step_word_accumulator<PLUS_ONE>);
  set_action(table, INC, LongAcc, &step_long_accumulator<PLUS_ONE>);
  set_action(table, DEC, Direct, &step_variable<MINUS_ONE>);
  set_action(table, DEC, Indexed, &step_variable<MINUS_ONE>);
  set_action(table, DEC, WordAcc, &step_word_accumulator<MINUS_ONE>);
  set_action(table, DEC, LongAcc, &step_long_accumulator<MINUS_ONE>);

  set_action(table, STORE, Direct, &store);
  set_action(table, STORE, Indexed, &store);

  enter_operand_op<&load, TRANSFER_AREAS>(table, LOAD, ALL_OPERANDS);
  enter_operand_op<&add, NUMBER_AREAS>(table, ADD, ALL_OPERANDS);
  enter_operand_op<&subtract, NUMBER_AREAS>(table, SUB, ALL_OPERANDS);
  enter_operand_op<&compare, NUMBER_AREAS>(table, CMP, ALL_OPERANDS);
  enter_operand_op<&multiply, NUMBER_AREAS>(table, MUL, ALL_OPERANDS);
  enter_operand_op<&divide, NUMBER_AREAS>(table, DIV, ALL_OPERANDS);
  enter_operand_op<&bit_and, INTEGER_AREAS>(table, AND, INTEGER_OPERANDS);
  enter_operand_op<&bit_or, INTEGER_AREAS>(table, OR, INTEGER_OPERANDS);
  enter_operand_op<&bit_xor, INTEGER_AREAS>(table, XOR, INTEGER_OPERANDS);
  enter_operand_op<&shift_left, 0>(table, SHL, CONSTANTS);
  enter_operand_op<&shift_right, 0>(table, SAR, CONSTANTS);
  enter_operand_op<&test_bits, 0>(table, TEST, CONSTANTS);
  enter_operand_op<&load_minus_one, 0>(table, LOAD_MINUS_ONE, CONSTANTS);
}
