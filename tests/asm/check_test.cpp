// The checker on images with one defect each: where it is, what the run-time
// would raise for it, and nothing else.
#include <gtest/gtest.h>

#include <string>

#include "memory/fault.hpp"
#include "memory/runtime_context.hpp"
#include "tools/asm/asm.hpp"

namespace {

std::vector<Finding> check(const ImageBuilder& b) {
  std::vector<Finding> out;
  check_image(b.Bytes.data(), static_cast<std::uint32_t>(b.Bytes.size()), out);
  return out;
}

TestSpec bit_test(std::uint8_t code, std::uint8_t kind, std::uint16_t index) {
  TestSpec t{};
  t.Code = code;
  t.KindOrBit = kind;
  t.Index = index;
  return t;
}

// Each builder writes a defective image; the defect sits at 4 unless the
// builder says otherwise through the offset it returns.
struct Case {
  const char* what;
  std::uint32_t (*build)(ImageBuilder&);
  std::uint16_t fault;
  const char* text;
};

std::uint32_t nop(ImageBuilder& b) { return add_action(b, NOP, WordAcc); }

const Case CASES[] = {
    {"opcode out of range", [](ImageBuilder& b) { nop(b); return add_action(b, 0xB8, Direct, 0, 0); },
     FAULT_OPCODE, "opcode 0xB8 is not an opcode"},
    {"opcode without action", [](ImageBuilder& b) { nop(b); return add_action(b, 0xA0, WordAcc); },
     FAULT_MODE, "opcode 0xA0 has no action"},
    {"mode 12", [](ImageBuilder& b) { nop(b); return add_action(b, LOAD, 12); },
     FAULT_MODE, "operand mode 12 is not an operand mode"},
    {"mode not accepted", [](ImageBuilder& b) { nop(b); return add_action(b, EXT_CALL_1, Indexed, 5, 1); },
     FAULT_MODE, "EXT_CALL_1 does not accept operand mode Indexed (1)"},
    {"bit write on F", [](ImageBuilder& b) { nop(b); return add_action(b, ASSIGN, Direct, AREA_F, 1); },
     FAULT_BIT_AREA, "ASSIGN cannot write a float variable"},
    {"area number 9", [](ImageBuilder& b) { nop(b); return add_action(b, SET, Direct, 9, 1); },
     FAULT_BIT_AREA, "area number 9 names no area"},
    {"direct index outside", [](ImageBuilder& b) { nop(b); return add_action(b, LOAD, Direct, AREA_L, 10000); },
     FAULT_BOUNDS, "index 10000 is outside area L"},
    {"timer outside", [](ImageBuilder& b) { nop(b); return add_action(b, SET, Direct, AREA_T, 100); },
     FAULT_BOUNDS, "index 100 is outside area T"},
    {"indexed word outside", [](ImageBuilder& b) { nop(b); return add_action(b, STORE, Indexed, AREA_C, 10000); },
     FAULT_BOUNDS, "word number 10000"},
    {"word bit outside", [](ImageBuilder& b) { nop(b); return add_action(b, SET, WordBit, 3, 10000); },
     FAULT_BOUNDS, "word number 10000"},
    {"sixteen bits past the end", [](ImageBuilder& b) { nop(b); return add_action(b, BITS_TO_WORD, Direct, AREA_T, 90); },
     FAULT_BOUNDS, "runs past the end"},
    {"kind 9", [](ImageBuilder& b) { nop(b); return add_test(b, bit_test(CODE_AND, 9, 0)); },
     FAULT_KIND, "kind 9 is not a test kind"},
    {"sense 7", [](ImageBuilder& b) { nop(b); TestSpec t = bit_test(CODE_AND, KIND_I, 0); t.Sense = 7; return add_test(b, t); },
     FAULT_SENSE, "sense 7 is not a sense"},
    {"code 3", [](ImageBuilder& b) { nop(b); return add_test(b, bit_test(3, KIND_I, 0)); },
     FAULT_COMBINATION, "combination code 3"},
    {"test index outside", [](ImageBuilder& b) { nop(b); return add_test(b, bit_test(CODE_AND, KIND_T, 100)); },
     FAULT_BOUNDS, "index 100 is outside area T"},
    {"indirect test word outside", [](ImageBuilder& b) { nop(b); TestSpec t = bit_test(CODE_AND, KIND_I, 10000);
       t.Source = SOURCE_INDIRECT; return add_test(b, t); },
     FAULT_BOUNDS, "word number 10000"},
    {"word bit test outside", [](ImageBuilder& b) { nop(b); TestSpec t = bit_test(CODE_AND, 5, 12000);
       t.Source = SOURCE_WORD_BIT; return add_test(b, t); },
     FAULT_BOUNDS, "word number 12000"},
    {"comparison source", [](ImageBuilder& b) { nop(b); TestSpec t = bit_test(CODE_AND, KIND_F, 1);
       t.SecondSource = SECOND_M; return add_test(b, t); },
     FAULT_OPERAND_SOURCE, "cannot take its second operand from an M variable"},
    {"second operand outside", [](ImageBuilder& b) { nop(b); TestSpec t = bit_test(CODE_AND, KIND_M, 1);
       t.SecondSource = SECOND_C; t.Operand = 10000; return add_test(b, t); },
     FAULT_BOUNDS, "word number 10000"},
    {"group left open before AND", [](ImageBuilder& b) { nop(b); const std::uint32_t at = add_test(b, bit_test(CODE_OR, KIND_I, 0));
       add_test(b, bit_test(CODE_OR, KIND_I, 1)); add_test(b, bit_test(CODE_AND, KIND_I, 2)); return at; },
     0, "OR group left open: the entry at 000C ANDs before it closes"},
    {"group left open at the end", [](ImageBuilder& b) { nop(b); return add_test(b, bit_test(CODE_OR, KIND_I, 0)); },
     0, "OR group left open at the end of the test list"},
    {"close without open", [](ImageBuilder& b) { nop(b); return add_test(b, bit_test(CODE_OR_CLOSE, KIND_I, 0)); },
     0, "closes an OR group that was not opened"},
    {"jump into a test entry", [](ImageBuilder& b) { nop(b); const std::uint32_t at = add_action(b, JUMP, Displacement);
       set_displacement(b, at, add_test(b, bit_test(CODE_AND, KIND_I, 0))); return at; },
     0, "JUMP target 0008 is not an action record or the end marker"},
    {"call outside the image", [](ImageBuilder& b) { nop(b); return add_action(b, CALL, Displacement, 0, 0x100); },
     FAULT_BOUNDS, "CALL target 1028 is outside the image"},
    {"endless loop", [](ImageBuilder& b) { nop(b); const std::uint32_t at = add_action(b, JUMP, Displacement, 0, 0xFFFF);
       return at; },
     FAULT_WATCHDOG, "endless loop"},
};

TEST(Checker, FindsEachDefectAtItsOffset) {
  for (const Case& c : CASES) {
    ImageBuilder b;
    const std::uint32_t at = c.build(b);
    add_end(b);
    const std::vector<Finding> found = check(b);
    ASSERT_EQ(found.size(), 1u) << c.what << (found.empty() ? "" : ": " + format_finding(found[0])
                                                                  + (found.size() > 1 ? " / " + format_finding(found[1]) : ""));
    EXPECT_EQ(found[0].Offset, at) << c.what;
    EXPECT_EQ(found[0].Fault, c.fault) << c.what;
    EXPECT_NE(found[0].Text.find(c.text), std::string::npos) << c.what << ": " << found[0].Text;
  }
}

TEST(Checker, FindsAMissingEndMarkerAndACutOffEntry) {
  ImageBuilder b;
  add_action(b, NOP, WordAcc);
  std::vector<Finding> found = check(b);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(format_finding(found[0]), "0004: no end marker: the walk runs off the end of the image (fault 0x8006)");

  add_compare_constant(b, CODE_AND, KIND_F, 1, OP_LESS, 0);
  b.Bytes.resize(b.Bytes.size() - 2);  // the float immediate cut short
  found = check(b);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(format_finding(found[0]), "0004: the image ends inside a record or entry (fault 0x8006)");
  EXPECT_EQ(found[1].Offset, 14u);
}

TEST(Checker, PassesCleanImages) {
  ImageBuilder empty;
  add_end(empty);
  EXPECT_TRUE(check(empty).empty());

  ImageBuilder b;  // the worked example, a loop that can leave, a call to the end marker
  add_action(b, SET, Direct, AREA_O, 5);
  add_bit_test(b, CODE_AND, SENSE_STATE, KIND_I, 3);
  add_compare_constant(b, CODE_AND, KIND_M, 10, OP_GREATER, 100, true);
  const std::uint32_t loop = add_action(b, INC, Direct, AREA_M, 1);
  const std::uint32_t leave = add_action(b, JUMP, Displacement);
  const std::uint32_t back = add_action(b, JUMP, Displacement);
  set_displacement(b, back, loop);
  const std::uint32_t call = add_action(b, CALL, Displacement);
  add_bit_test(b, CODE_OR, SENSE_STATE, KIND_I, 1);
  add_bit_test(b, CODE_OR_CLOSE, SENSE_STATE, KIND_I, 2);
  const std::uint32_t end = add_end(b);
  set_displacement(b, leave, end);
  set_displacement(b, call, end);
  b.Bytes.push_back(0x55);  // after the end marker: never read
  const std::vector<Finding> found = check(b);
  for (const Finding& f : found) ADD_FAILURE() << format_finding(f);
}

}  // namespace
