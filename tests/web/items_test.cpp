/*
 * Checks how variable names such as M7 are parsed, how read items turn a cell into text and how
 * write items change a cell. The read tests take their context as const, so one sample_context
 * serves a whole table of cases. The write tests hand over a modifiable copy of the item and then
 * look at the cells. Forced states and fault codes stay in a context, so the bit tests start each
 * case with a fresh one. A bad read item is no failure: it still returns 0 and puts an error text
 * in place of the value.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>

#include "memory/bit_write.hpp"
#include "memory/fault.hpp"
#include "memory/runtime_context.hpp"
#include "web/web_items.hpp"

namespace {

TEST(VariableName, Syntax) {
  struct Case {
    const char* text;
    int result;
    std::uint8_t area;
    std::uint16_t index;
  };
  // The negative results tell how far parsing got: -1 no known area letter, -2 no digit right
  // after it, -3 a number too large, -4 characters left over behind the digits. The value counts
  // and not the digit count, so M followed by twenty-one zeros and a 1 is index 1, while M10000 is
  // refused.
  const Case cases[] = {
      {"M0", 0, AREA_M, 0},       {"m0005", 0, AREA_M, 5},   {"B3", 0, AREA_U, 3},
      {"u9999", 0, AREA_U, 9999}, {"I1", 0, AREA_I, 1},      {"o2", 0, AREA_O, 2},
      {"T99", 0, AREA_T, 99},     {"c4", 0, AREA_C, 4},      {"F7", 0, AREA_F, 7},
      {"L8", 0, AREA_L, 8},       {"X1", -1, 0, 0},          {"", -1, 0, 0},
      {"1", -1, 0, 0},            {"M", -2, 0, 0},           {"M+1", -2, 0, 0},
      {"M 1", -2, 0, 0},          {"M10000", -3, 0, 0},      {"M000000000000000000001", 0, AREA_M, 1},
      {"M99999999999999999999", -3, 0, 0}, {"M12a", -4, 0, 0}, {"M12 ", -4, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No case expects these presets, so a parser that returns 0 without filling its outputs is
    // caught.
    std::uint8_t area = 0xEE;
    std::uint16_t index = 0xEEEE;
    EXPECT_EQ(parse_variable_name(c.text, area, index), c.result);
    if (c.result == 0) {
      EXPECT_EQ(area, c.area);
      EXPECT_EQ(index, c.index);
    }
  }
}

// Expects result 0 for error texts too. The string is built from Length, not up to the first zero,
// so a zero byte inside a value would survive.
std::string render(const RuntimeContext& ctx, const std::string& item) {
  ValueText out{};
  EXPECT_EQ(render_variable_item(ctx, item.c_str(), out), 0);
  EXPECT_EQ(out.Text[out.Length], '\0');
  return std::string(out.Text.data(), out.Length);
}

std::unique_ptr<RuntimeContext> sample_context() {
  auto ctx = make_runtime_context();
  ctx->M[7] = 123;
  ctx->M[4] = 65535;
  ctx->M[5] = 12;
  ctx->M[6] = 65;
  // Words are read as signed 16-bit values: 40000 - 65536 gives the -25536 expected for C2. In the
  // same way 65535 in M4 becomes -1, which %X then shows widened to FFFFFFFF.
  ctx->C[2] = 40000;
  ctx->U[3] = BIT_ON;
  ctx->I[1] = PREVIOUS_BIT;
  ctx->Timers[99].Remaining = 1500;
  ctx->F[2] = 1.5f;
  ctx->F[3] = 3.0e38f;
  ctx->L[3] = 0xFFFFFFFEu;
  return ctx;
}

TEST(ReadItem, ValuesAndFormats) {
  const auto ctx = sample_context();
  struct Case {
    const char* item;
    const char* text;
  };
  // A format needs exactly one conversion that suits the cell: %% does not count as one, and
  // M4(%f) and F2(%d) are refused. The first closing bracket ends the item, so M5(%d)(%x) gives
  // 12. The error shows the name before the bracket, or the whole item when the bracket is never
  // closed. T100 is a well-formed name whose cell cannot be read, hence its different text.
  const Case cases[] = {
      {"", "0"},
      {"m7", "123"},
      {"B3", "1"},
      {"U3", "1"},
      {"I1", "1"},
      {"O1", "0"},
      {"T99", "1500"},
      {"C2", "-25536"},
      {"M4", "-1"},
      {"M4(%u)", "4294967295"},
      {"M4(%04X)", "FFFFFFFF"},
      {"M5(%04x)", "000c"},
      {"M5(%#x)", "0xc"},
      {"M5(%o)", "14"},
      {"M5(%i)", "12"},
      {"M5(%+d)", "+12"},
      {"M5(% d)", " 12"},
      {"M5(%-5d|)", "12   |"},
      {"M5(%.4d)", "0012"},
      {"M5(%+u)", "12"},  // sign flags belong to signed conversions only
      {"L3", "-2"},
      {"F2", "1.500000"},
      {"F2(%.1f)", "1.5"},
      {"F2(%e)", "1.500000e+00"},
      {"F2(%G)", "1.5"},
      {"F2(%08.2f)", "00001.50"},
      {"M6(%c)", "A"},
      {"M6(%3c)", "  A"},
      {"M6(%-3c|)", "A  |"},
      {"M6(%05.3c)", "    A"},  // zero flag and precision mean nothing for %c
      {"M5(value %d)xyz", "value 12"},
      {"M5(%%%d%%)", "%12%"},
      {"M5(%d)(%x)", "12"},
      {"T100", "[error while reading T100]"},
      {"T100(%x)", "[error while reading T100]"},
      {"M10000", "[error : bad syntax : M10000]"},
      {"M70000", "[error : bad syntax : M70000]"},
      {"M4(%s)", "[error : bad syntax : M4]"},
      {"M4(%d%d)", "[error : bad syntax : M4]"},
      {"M4(%n)", "[error : bad syntax : M4]"},
      {"M4(%*d)", "[error : bad syntax : M4]"},
      {"M4(%ld)", "[error : bad syntax : M4]"},
      {"M4(%hd)", "[error : bad syntax : M4]"},
      {"M4(%)", "[error : bad syntax : M4]"},
      {"M4(%%)", "[error : bad syntax : M4]"},
      {"M4()", "[error : bad syntax : M4]"},
      {"M4(%f)", "[error : bad syntax : M4]"},
      {"F2(%d)", "[error : bad syntax : F2]"},
      {"M4(%512d)", "[error : bad syntax : M4]"},
      {"M4(%.512d)", "[error : bad syntax : M4]"},
      {"M4(%99999999999999999999d)", "[error : bad syntax : M4]"},
      {"M5(%d", "[error : bad syntax : M5(%d]"},
      {"M%n%s", "[error : bad syntax : M%n%s]"},
      {"X(%d)", "[error : bad syntax : X]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(render(*ctx, c.item), c.text);
  }
}

TEST(ReadItem, BoundsOfItemsAndValueTexts) {
  const auto ctx = sample_context();
  // 511 is the largest width taken; the table above has 512 refused.
  EXPECT_EQ(render(*ctx, "M5(%511d)").size(), 511u);
  EXPECT_EQ(render(*ctx, "M5(%511d)").back(), '2');
  // The widest float is cut at the value text's bound, not overrun.
  const std::string wide = render(*ctx, "F3(%.511f)");
  EXPECT_EQ(wide.size(), VALUE_TEXT_MAX);
  EXPECT_EQ(wide.substr(0, 5), "30000");
  EXPECT_EQ(render(*ctx, "M5(x%511dy)").size(), VALUE_TEXT_MAX);

  // The brackets and the name count towards READ_ITEM_MAX: 3 + 123 + 1 = 127. One character more,
  // as in the last M5 item below, is refused even though its format is good.
  const std::string longest = "M5(" + std::string(123, 'x') + ")";  // 127 characters
  ASSERT_EQ(longest.size(), READ_ITEM_MAX);
  EXPECT_EQ(render(*ctx, longest), "[error : bad syntax : M5]");  // no conversion in it
  const std::string fits = "M5(%d" + std::string(121, 'x') + ")";
  EXPECT_EQ(render(*ctx, fits), "12" + std::string(121, 'x'));
  EXPECT_EQ(render(*ctx, "M5(%d" + std::string(122, 'x') + ")"), "[error : bad syntax : M5]");
  // An overlong name is shown as far as the value text reaches.
  const std::string name(600, '7');
  EXPECT_EQ(render(*ctx, "M" + name), ("[error : bad syntax : M" + name).substr(0, VALUE_TEXT_MAX));
}

TEST(ReadItem, CharacterOfZeroIsOneByte) {
  const auto ctx = sample_context();
  ValueText out{};
  render_variable_item(*ctx, "M9(<%c>)", out);
  // M9 is 0, so the text holds a zero byte between the angle brackets. Both strings are built with
  // an explicit length, since a plain C string would end after the first character.
  EXPECT_EQ(std::string(out.Text.data(), out.Length), std::string("<\0>", 3));
}

TEST(WriteItem, WordsLongsAndFloats) {
  auto ctx = make_runtime_context();
  // Starts from a value other than zero so that the empty write M9= visibly stores 0.
  ctx->M[9] = 5;
  struct Case {
    const char* item;
    std::uint8_t area;
    std::uint16_t index;
    std::uint32_t value;  // the cell afterwards (a float as its bits)
  };
  // Words keep the low 16 bits, so 70000 - 65536 leaves 4464, while a long stops at its largest
  // value instead of wrapping. Reading a number ends at the first character that does not fit, so
  // 12abc stores 12 and 7=8 stores 7. A float too large becomes infinity.
  const Case cases[] = {
      {"M1=70000", AREA_M, 1, 4464},
      {"m2=  -1", AREA_M, 2, 65535},
      {"M3=12abc", AREA_M, 3, 12},
      {"M9=", AREA_M, 9, 0},
      {"C5=-2", AREA_C, 5, 65534},
      {"L1=-2", AREA_L, 1, 0xFFFFFFFEu},
      {"L2=99999999999", AREA_L, 2, 0x7FFFFFFFu},
      {"F1=abc", AREA_F, 1, 0},
      {"F3=2.5", AREA_F, 3, 0x40200000u},
      {"F4= -1e2x", AREA_F, 4, 0xC2C80000u},
      {"F5=1e999", AREA_F, 5, 0x7F800000u},
      {"M6=7=8", AREA_M, 6, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    // The buffer must hold the item and its terminator, as strcpy does not check; keep new cases
    // under 64 characters.
    char item[64];
    std::strcpy(item, c.item);
    EXPECT_EQ(write_variable_item(*ctx, item), 0);
    std::uint32_t value = 0xDEAD;
    if (c.area == AREA_F) value = std::bit_cast<std::uint32_t>(ctx->F[c.index]);
    else ASSERT_EQ(read_variable(*ctx, c.area, c.index, value), 0);
    EXPECT_EQ(value, c.value);
  }
}

TEST(WriteItem, BitValueWords) {
  struct Case {
    const char* item;
    std::uint8_t written;  // the written bit of U5 afterwards, from 0
    int forced;
    std::uint16_t fault;
  };
  // Words and numbers name the same kinds: F0 is 2, F1 is 3 and UF is 4. 257 must fault rather
  // than be cut to a byte, which would make it 1 and set the bit.
  const Case cases[] = {
      {"U5=1", WRITTEN_BIT, 0, 0},
      {"U5=0", 0, 0, 0},
      {"U5=", 0, 0, 0},
      {"U5=2", WRITTEN_BIT, 0, 0},
      {"U5=F0", WRITTEN_BIT, 0, 0},
      {"u5=f0", WRITTEN_BIT, 0, 0},
      {"U5=F1", 0, FORCED_TO_1, 0},
      {"U5=f1abc", 0, FORCED_TO_1, 0},
      {"U5=3", 0, FORCED_TO_1, 0},
      {"U5=UF", 0, FORCED_TO_0, 0},
      {"U5=4", 0, FORCED_TO_0, 0},
      {"U5=FP", 0, 0, 0},  // not a value word: no digits, kind 0
      {"U5=/", 0, 0, FAULT_WRITE_KIND},
      {"U5=7", 0, 0, FAULT_WRITE_KIND},
      {"U5=-1", 0, 0, FAULT_WRITE_KIND},
      {"U5=257", 0, 0, FAULT_WRITE_KIND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    auto ctx = make_runtime_context();
    char item[64];
    std::strcpy(item, c.item);
    write_variable_item(*ctx, item);
    EXPECT_EQ(ctx->U[5] & WRITTEN_BIT, c.written);
    EXPECT_EQ(force_state(*ctx, AREA_U, 5), c.forced);
    EXPECT_EQ(ctx->M[M_FAULT_CODE], c.fault);
    if (c.fault != 0) {
      EXPECT_EQ(ctx->L[L_FAULT_OFFSET], 0xFFFFFFFFu);
    }
  }
}

TEST(WriteItem, TimersAndRefusedItemsChangeNothingElse) {
  auto ctx = make_runtime_context();
  char set_timer[] = "T4=1";
  write_variable_item(*ctx, set_timer);
  EXPECT_EQ(ctx->TimerBits[4] & WRITTEN_BIT, WRITTEN_BIT);

  const char* refused[] = {"C20000=5", "T100=1", "U10000=1", "M5", "X5=1", "M=1", "M5 =1", "=1"};
  // An untouched context to compare with. The timer write above does not disturb this, because it
  // lands in TimerBits and the comparison covers C, M and U.
  auto before = make_runtime_context();
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    char item[64];
    std::strcpy(item, text);
    write_variable_item(*ctx, item);
    EXPECT_EQ(ctx->M[M_FAULT_CODE], 0) << "no fault for an index outside its area";
  }
  EXPECT_EQ(std::memcmp(ctx->C.data(), before->C.data(), sizeof ctx->C), 0);
  EXPECT_EQ(std::memcmp(ctx->M.data(), before->M.data(), sizeof ctx->M), 0);
  EXPECT_EQ(std::memcmp(ctx->U.data(), before->U.data(), sizeof ctx->U), 0);
}

}  // namespace
