/*
 * Checks the square root, absolute value, conversion and trigonometric actions, which work on the
 * word, long and float accumulators. Each case loads all three, calls the routine first with a
 * false condition and then with a true one on the same context, and compares all three afterwards.
 * A value that should not have moved is thus checked as strictly as the result. A second test
 * compares the action table with the opcode map.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "image/image_format.hpp"
#include "interp/actions/action_table.hpp"
#include "interp/pass.hpp"
#include "memory/fault.hpp"
#include "memory/runtime_context.hpp"

namespace {

const float NAN_F = std::numeric_limits<float>::quiet_NaN();
const float INF = std::numeric_limits<float>::infinity();
constexpr std::uint8_t ACCUMULATOR_MODES[] = {WordAcc, LongAcc, FloatAcc};

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// One row holds all three accumulators, so a case also states which of them the routine must leave
// alone.
struct Accs {
  std::uint16_t Word;
  std::uint32_t Long;
  float Float;
};

// Any NaN matches a NaN; every other float must match bit for bit, which tells
// -0.0 from +0.0.
void expect_accs(const RuntimeContext& ctx, const Accs& s) {
  EXPECT_EQ(ctx.WordAccumulator, s.Word);
  EXPECT_EQ(ctx.LongAccumulator, s.Long);
  // A NaN never compares equal to itself and its bit pattern may vary, so it needs its own branch.
  if (std::isnan(s.Float)) {
    EXPECT_TRUE(std::isnan(ctx.FloatAccumulator)) << ctx.FloatAccumulator;
  } else {
    EXPECT_EQ(bits(ctx.FloatAccumulator), bits(s.Float))
        << ctx.FloatAccumulator << " vs " << s.Float;
  }
}

// Copies the context as raw bytes, so a comparison covers everything stored in it, including
// change lists and fault cells, without naming fields. Compare only snapshots of the same object.
std::vector<std::uint8_t> snapshot(const RuntimeContext& ctx) {
  std::vector<std::uint8_t> out(sizeof(RuntimeContext));
  std::memcpy(out.data(), &ctx, sizeof(RuntimeContext));
  return out;
}

// The flags start at 1 so that a routine setting one would show.
std::unique_ptr<RuntimeContext> controller_with(const Accs& s) {
  auto ctx = make_controller();
  ctx->WordAccumulator = s.Word;
  ctx->LongAccumulator = s.Long;
  ctx->FloatAccumulator = s.Float;
  ctx->LessFlag = 1;
  ctx->EqualFlag = 1;
  return ctx;
}

struct Case {
  const char* Name;
  std::uint8_t Opcode;
  Accs Before;
  Accs After;
};

// Each case runs in the three accumulator modes, which must not differ; under
// a false condition it must leave the whole context as it was.
TEST(ConversionActions, EveryModeAndCondition) {
  // The arc cosine of 0 is half of pi, computed in double and rounded once to float. The ASIN,
  // ACOS and ATAN rows reuse it because results are compared bit for bit.
  const float PI_2 = static_cast<float>(std::acos(0.0));
  // FLOAT_TO_WORD drops the fraction and keeps the low 16 bits: 70000 gives 70000 - 65536 = 4464,
  // and -1.5 becomes -1, stored as 0xFFFF. NaN, the infinities and plus or minus 2^63 give 0.
  // Words are read as signed, so WORD_TO_LONG extends 0x8000 to 0xFFFF8000, while LONG_TO_WORD
  // keeps just the low half.
  const Case cases[] = {
      {"SQRT 2", SQRT, {1, 2, 2.0f}, {1, 2, 1.41421354f}},
      {"SQRT 16", SQRT, {1, 2, 16.0f}, {1, 2, 4.0f}},
      {"SQRT negative", SQRT, {1, 2, -4.0f}, {1, 2, NAN_F}},
      {"ABS -0.0", ABS, {1, 2, -0.0f}, {1, 2, 0.0f}},
      {"ABS -inf", ABS, {1, 2, -INF}, {1, 2, INF}},
      {"ABS positive", ABS, {1, 2, 2.5f}, {1, 2, 2.5f}},
      {"FLOAT_TO_WORD truncates", FLOAT_TO_WORD, {1, 2, 3.99f}, {3, 2, 3.99f}},
      {"FLOAT_TO_WORD negative", FLOAT_TO_WORD, {1, 2, -1.5f}, {0xFFFF, 2, -1.5f}},
      {"FLOAT_TO_WORD above int16", FLOAT_TO_WORD, {1, 2, 40000.9f}, {0x9C40, 2, 40000.9f}},
      {"FLOAT_TO_WORD wraps", FLOAT_TO_WORD, {1, 2, 70000.0f}, {4464, 2, 70000.0f}},
      {"FLOAT_TO_WORD wraps negative", FLOAT_TO_WORD, {1, 2, -65537.0f}, {0xFFFF, 2, -65537.0f}},
      {"FLOAT_TO_WORD NaN", FLOAT_TO_WORD, {1, 2, NAN_F}, {0, 2, NAN_F}},
      {"FLOAT_TO_WORD inf", FLOAT_TO_WORD, {1, 2, INF}, {0, 2, INF}},
      {"FLOAT_TO_WORD -inf", FLOAT_TO_WORD, {1, 2, -INF}, {0, 2, -INF}},
      {"FLOAT_TO_WORD 2^63", FLOAT_TO_WORD, {1, 2, 9.2233720e18f}, {0, 2, 9.2233720e18f}},
      {"FLOAT_TO_WORD -2^63", FLOAT_TO_WORD, {1, 2, -9.2233720e18f}, {0, 2, -9.2233720e18f}},
      {"WORD_TO_FLOAT -1", WORD_TO_FLOAT, {0xFFFF, 2, 9.0f}, {0xFFFF, 2, -1.0f}},
      {"WORD_TO_FLOAT -32768", WORD_TO_FLOAT, {0x8000, 2, 9.0f}, {0x8000, 2, -32768.0f}},
      {"WORD_TO_FLOAT 32767", WORD_TO_FLOAT, {0x7FFF, 2, 9.0f}, {0x7FFF, 2, 32767.0f}},
      {"WORD_TO_LONG negative", WORD_TO_LONG, {0x8000, 2, 9.0f}, {0x8000, 0xFFFF8000u, 9.0f}},
      {"WORD_TO_LONG positive", WORD_TO_LONG, {0x7FFF, 2, 9.0f}, {0x7FFF, 0x00007FFFu, 9.0f}},
      {"LONG_TO_WORD", LONG_TO_WORD, {1, 0x00012345u, 9.0f}, {0x2345, 0x00012345u, 9.0f}},
      {"SIN", SIN, {1, 2, PI_2}, {1, 2, 1.0f}},
      {"SIN 0.5", SIN, {1, 2, 0.5f}, {1, 2, 0.479425550f}},
      {"COS", COS, {1, 2, 0.0f}, {1, 2, 1.0f}},
      {"COS 0.5", COS, {1, 2, 0.5f}, {1, 2, 0.877582562f}},
      {"TAN", TAN, {1, 2, 0.5f}, {1, 2, 0.546302490f}},
      {"ASIN 1", ASIN, {1, 2, 1.0f}, {1, 2, PI_2}},
      {"ASIN -1", ASIN, {1, 2, -1.0f}, {1, 2, -PI_2}},
      {"ASIN outside", ASIN, {1, 2, 1.5f}, {1, 2, NAN_F}},
      {"ACOS -1", ACOS, {1, 2, -1.0f}, {1, 2, 2.0f * PI_2}},
      {"ACOS outside", ACOS, {1, 2, -1.0001f}, {1, 2, NAN_F}},
      {"ATAN 1", ATAN, {1, 2, 1.0f}, {1, 2, 0.785398185f}},
      {"ATAN -inf", ATAN, {1, 2, -INF}, {1, 2, -PI_2}},
  };
  for (const Case& c : cases) {
    for (std::uint8_t mode : ACCUMULATOR_MODES) {
      SCOPED_TRACE(testing::Message() << c.Name << " mode " << int(mode));
      // The controller is a temporary that is gone after this statement; only the function pointer
      // is kept, and that stays valid.
      const ActionFn fn = make_controller()->Actions[action_index(c.Opcode, mode)];

      auto ctx = controller_with(c.Before);
      const auto before = snapshot(*ctx);
      fn(*ctx, 0, 0, 16, 0);
      // This also makes the next call sound: the context still holds the values from Before, so it
      // can be reused for the true condition.
      EXPECT_TRUE(snapshot(*ctx) == before);

      fn(*ctx, 0, 0, 16, 1);
      expect_accs(*ctx, c.After);
      EXPECT_EQ(ctx->LessFlag, 1u);
      EXPECT_EQ(ctx->EqualFlag, 1u);
      // Inputs outside a function's domain, such as the root of -4 or the arc sine of 1.5, give
      // NaN in the accumulator and must not raise a fault.
      EXPECT_FALSE(fault_pending(*ctx));
    }
  }
}

// The family has its accumulator modes and no others.
TEST(ConversionActions, EnteredForTheirModes) {
  auto ctx = make_controller();
  const std::uint8_t opcodes[] = {SQRT, ABS, FLOAT_TO_WORD, WORD_TO_FLOAT, WORD_TO_LONG,
                                  LONG_TO_WORD, SIN, COS, TAN, ASIN, ACOS, ATAN};
  for (std::uint8_t op : opcodes) {
    for (std::uint8_t mode = 0; mode < MODE_COUNT; ++mode) {
      const ActionFn fn = ctx->Actions[action_index(op, mode)];
      // Both default_action and no_operation count as having no routine, so an accepted mode
      // filled with either one fails the comparison.
      const bool routine = fn != &default_action && fn != &no_operation;
      EXPECT_EQ(routine, opcode_accepts_mode(op, mode)) << opcode_name(op) << " mode " << int(mode);
    }
  }
}

}  // namespace
