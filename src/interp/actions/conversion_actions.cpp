#include <bit>
#include <cmath>
#include <cstdint>

#include "interp/actions/action_support.hpp"

// Conversions between the accumulators and the elementary functions of the
// float accumulator. They take no operand, so one routine serves the modes
// WordAcc, LongAcc and FloatAcc alike.

namespace {

using FloatFunction = double (*)(double);

// Computed in double and rounded once to single precision on storing. The
// results of these functions of a float stay within float range.
template <FloatFunction F>
void float_function(RuntimeContext& ctx, std::uint8_t, std::uint32_t, std::int32_t,
                    std::uint32_t condition) {
  if (condition != 0) ctx.FloatAccumulator = static_cast<float>(F(ctx.FloatAccumulator));
}

double square_root(double x) { return std::sqrt(x); }
double sine(double x) { return std::sin(x); }
double cosine(double x) { return std::cos(x); }
double tangent(double x) { return std::tan(x); }
double arc_sine(double x) { return std::asin(x); }
double arc_cosine(double x) { return std::acos(x); }
double arc_tangent(double x) { return std::atan(x); }

// Clears the sign bit itself, so that -0.0 and a negative NaN lose their sign too.
void absolute(RuntimeContext& ctx, std::uint8_t, std::uint32_t, std::int32_t,
              std::uint32_t condition) {
  if (condition == 0) return;
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(ctx.FloatAccumulator);
  ctx.FloatAccumulator = std::bit_cast<float>(bits & 0x7FFFFFFFu);
}

// NaN, infinities and values whose truncation does not fit 64 bits give
// INT64_MIN; the range is tested before converting, as converting them is
// undefined.
std::int64_t truncate_to_i64(float f) {
  constexpr float LIMIT = 9223372036854775808.0f;  // 2^63, exact in float
  return (f >= -LIMIT && f < LIMIT) ? static_cast<std::int64_t>(f) : INT64_MIN;
}

// The high bits are dropped without saturation: large values wrap modulo 65536.
void float_to_word(RuntimeContext& ctx, std::uint8_t, std::uint32_t, std::int32_t,
                   std::uint32_t condition) {
  if (condition == 0) return;
  const auto bits = static_cast<std::uint64_t>(truncate_to_i64(ctx.FloatAccumulator));
  ctx.WordAccumulator = static_cast<std::uint16_t>(bits & 0xFFFFu);
}

void word_to_float(RuntimeContext& ctx, std::uint8_t, std::uint32_t, std::int32_t,
                   std::uint32_t condition) {
  if (condition == 0) return;
  ctx.FloatAccumulator = static_cast<float>(static_cast<std::int16_t>(ctx.WordAccumulator));
}

void word_to_long(RuntimeContext& ctx, std::uint8_t, std::uint32_t, std::int32_t,
                  std::uint32_t condition) {
  if (condition == 0) return;
  const std::int32_t extended = static_cast<std::int16_t>(ctx.WordAccumulator);
  ctx.LongAccumulator = static_cast<std::uint32_t>(extended);
}

void long_to_word(RuntimeContext& ctx, std::uint8_t, std::uint32_t, std::int32_t,
                  std::uint32_t condition) {
  if (condition == 0) return;
  ctx.WordAccumulator = static_cast<std::uint16_t>(ctx.LongAccumulator & 0xFFFFu);
}

void enter_accumulator_modes(ActionTable& table, std::uint8_t opcode, ActionFn fn) {
  set_action(table, opcode, WordAcc, fn);
  set_action(table, opcode, LongAcc, fn);
  set_action(table, opcode, FloatAcc, fn);
}

}  // namespace

void add_conversion_actions(ActionTable& table) {
  enter_accumulator_modes(table, SQRT, &float_function<&square_root>);
  enter_accumulator_modes(table, ABS, &absolute);
  enter_accumulator_modes(table, FLOAT_TO_WORD, &float_to_word);
  enter_accumulator_modes(table, WORD_TO_FLOAT, &word_to_float);
  enter_accumulator_modes(table, WORD_TO_LONG, &word_to_long);
  enter_accumulator_modes(table, LONG_TO_WORD, &long_to_word);
  enter_accumulator_modes(table, SIN, &float_function<&sine>);
  enter_accumulator_modes(table, COS, &float_function<&cosine>);
  enter_accumulator_modes(table, TAN, &float_function<&tangent>);
  enter_accumulator_modes(table, ASIN, &float_function<&arc_sine>);
  enter_accumulator_modes(table, ACOS, &float_function<&arc_cosine>);
  enter_accumulator_modes(table, ATAN, &float_function<&arc_tangent>);
}
