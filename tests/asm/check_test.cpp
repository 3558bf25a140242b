// The checker on images with one defect each: where it is, what the run-time
// would raise for it, and nothing else.
#include <gtest/gtest.h>

#include <string>

#include "memory/fault.hpp"
#include "memory/runtime_context.hpp"
#include "tools/asm/asm.hpp"

namespace {

// The bytes are checked just as the builder holds them and no end marker is added, so a test that
// does not want the missing marker reported has to call add_end first.
std::vector<Finding> check(const ImageBuilder& b) {
  std::vector<Finding> out;
  check_image(b.Bytes.data(), static_cast<std::uint32_t>(b.Bytes.size()), out);
  return out;
}

// The other fields stay zero, which means sense 0 (the plain state) and no second operand or
// immediate. A case that needs more sets the field on the returned value.
TestSpec entry(std::uint8_t code, std::uint8_t source, std::uint8_t kind, std::uint16_t index) {
  TestSpec t{};
  t.Code = code;
  t.Source = source;
  t.KindOrBit = kind;
  t.Index = index;
  return t;
}

// Exactly one finding, at `at`, with this fault and text.
void expect_one(const ImageBuilder& b, std::uint32_t at, std::uint16_t fault, const char* text,
                const char* what) {
  // A failed ASSERT leaves only this helper: found[0] is not read from an empty list, and the
  // caller's loop goes on with its next case.
  const std::vector<Finding> found = check(b);
  ASSERT_EQ(found.size(), 1u) << what << (found.empty() ? "" : ": " + format_finding(found[0]));
  EXPECT_EQ(found[0].Offset, at) << what;
  EXPECT_EQ(found[0].Fault, fault) << what;
  // The text is searched for as a part of the message, so a table row needs to give only the words
  // that tell its defect from the others.
  EXPECT_NE(found[0].Text.find(text), std::string::npos) << what << ": " << found[0].Text;
}

// A fault of 0 in the table marks a defect that is reported although it has no run-time fault.
// Area number 9 shows both sides: SET, which writes a bit, gives FAULT_BIT_AREA, while LOAD with
// the same area gives 0.
TEST(Checker, FindsEachDefectiveActionRecord) {
  struct Case { const char* what; ActionSpec a; std::uint16_t fault; const char* text; };
  // The fields after the opcode are mode, nibble, operand and long operand. Displacements count
  // steps of 4 bytes from the record itself: the CALL at 4 with 0x100 aims at 4 + 256 * 4 = 1028,
  // and the JUMP at 4 with 0xFFFF (-1) goes back to the NOP at 0 and round again. BITS_TO_WORD at
  // T90 needs T90 to T105, but index 100 is already outside the area.
  const Case cases[] = {
      {"opcode out of range", {0xB8, Direct, 0, 0, 0}, FAULT_OPCODE,
       "opcode 0xB8 is not an opcode"},
      {"opcode without action", {0xA0, WordAcc, 0, 0, 0}, FAULT_MODE, "opcode 0xA0 has no action"},
      {"mode 12", {LOAD, 12, 0, 0, 0}, FAULT_MODE, "operand mode 12 is not an operand mode"},
      {"mode not accepted", {EXT_CALL_1, Indexed, 5, 1, 0}, FAULT_MODE,
       "EXT_CALL_1 does not accept operand mode Indexed (1)"},
      {"bit write on F", {ASSIGN, Direct, AREA_F, 1, 0}, FAULT_BIT_AREA,
       "ASSIGN cannot write a float variable"},
      {"area number 9", {SET, Direct, 9, 1, 0}, FAULT_BIT_AREA, "area number 9 names no area"},
      {"area number 9, no bit write", {LOAD, Direct, 9, 1, 0}, 0, "area number 9 names no area"},
      {"direct index outside", {LOAD, Direct, AREA_L, 10000, 0}, FAULT_BOUNDS,
       "index 10000 is outside area L"},
      {"timer outside", {SET, Direct, AREA_T, 100, 0}, FAULT_BOUNDS, "index 100 is outside area T"},
      {"indexed word outside", {STORE, Indexed, AREA_C, 10000, 0}, FAULT_BOUNDS,
       "word number 10000"},
      {"word bit outside", {SET, WordBit, 3, 10000, 0}, FAULT_BOUNDS, "word number 10000"},
      {"sixteen bits past the end", {BITS_TO_WORD, Direct, AREA_T, 90, 0}, FAULT_BOUNDS,
       "runs past the end"},
      {"call outside the image", {CALL, Displacement, 0, 0x100, 0}, FAULT_BOUNDS,
       "CALL target 1028 is outside the image"},
      {"endless loop", {JUMP, Displacement, 0, 0xFFFF, 0}, FAULT_WATCHDOG, "endless loop"},
  };
  for (const Case& c : cases) {
    ImageBuilder b;
    // This sound 4-byte record moves the defective one to offset 4, so a finding that merely
    // reported offset 0 would fail. It is also where the endless loop lands.
    add_action(b, NOP, WordAcc);
    const std::uint32_t at = add_action(b, c.a);
    // Without the end marker the checker would add a finding of its own and expect_one would fail
    // on the count.
    add_end(b);
    expect_one(b, at, c.fault, c.text, c.what);
  }
}

TEST(Checker, FindsEachDefectiveTestEntry) {
  TestSpec sense7 = entry(CODE_AND, SOURCE_VARIABLE, KIND_I, 0);
  sense7.Sense = 7;
  // A float comparison takes its second operand from an immediate or from another F variable.
  // Naming an M variable is the defect here; the index itself is in range.
  TestSpec float_with_m = entry(CODE_AND, SOURCE_VARIABLE, KIND_F, 1);
  float_with_m.SecondSource = SECOND_M;
  // The tested variable M1 is in range and only the second operand, C10000, lies outside, so the
  // finding must come from the check of the second operand.
  TestSpec far_operand = entry(CODE_AND, SOURCE_VARIABLE, KIND_M, 1);
  far_operand.SecondSource = SECOND_C;
  far_operand.Operand = 10000;
  struct Case { const char* what; TestSpec t; std::uint16_t fault; const char* text; };
  // What the last two arguments of entry mean depends on the source. With SOURCE_INDIRECT the
  // index is the number of the word that holds the real index; with SOURCE_WORD_BIT the kind is a
  // bit number, here bit 5 of word 12000. The two OR group defects carry fault 0.
  const Case cases[] = {
      {"kind 9", entry(CODE_AND, SOURCE_VARIABLE, 9, 0), FAULT_KIND, "kind 9 is not a test kind"},
      {"sense 7", sense7, FAULT_SENSE, "sense 7 is not a sense"},
      {"code 3", entry(3, SOURCE_VARIABLE, KIND_I, 0), FAULT_COMBINATION, "combination code 3"},
      {"test index outside", entry(CODE_AND, SOURCE_VARIABLE, KIND_T, 100), FAULT_BOUNDS,
       "index 100 is outside area T"},
      {"indirect word outside", entry(CODE_AND, SOURCE_INDIRECT, KIND_I, 10000), FAULT_BOUNDS,
       "word number 10000"},
      {"word bit test outside", entry(CODE_AND, SOURCE_WORD_BIT, 5, 12000), FAULT_BOUNDS,
       "word number 12000"},
      {"comparison source", float_with_m, FAULT_OPERAND_SOURCE,
       "cannot take its second operand from an M variable"},
      {"second operand outside", far_operand, FAULT_BOUNDS, "word number 10000"},
      {"group left open at the end", entry(CODE_OR, SOURCE_VARIABLE, KIND_I, 0), 0,
       "OR group left open at the end of the test list"},
      {"close without open", entry(CODE_OR_CLOSE, SOURCE_VARIABLE, KIND_I, 0), 0,
       "closes an OR group that was not opened"},
  };
  for (const Case& c : cases) {
    ImageBuilder b;
    add_action(b, NOP, WordAcc);
    // The entry belongs to the NOP before it and so starts at offset 4, whatever its own length.
    const std::uint32_t at = add_test(b, c.t);
    add_end(b);
    expect_one(b, at, c.fault, c.text, c.what);
  }
}

TEST(Checker, FindsAGroupLeftOpenBeforeAnAndAndAJumpIntoAnEntry) {
  ImageBuilder open;
  add_action(open, NOP, WordAcc);
  add_test(open, entry(CODE_OR, SOURCE_VARIABLE, KIND_I, 0));
  add_test(open, entry(CODE_OR, SOURCE_VARIABLE, KIND_I, 1));
  add_test(open, entry(CODE_AND, SOURCE_VARIABLE, KIND_I, 2));
  add_end(open);
  // The entries lie at 4, 8 and 12. The finding sits at 4, where the group was opened, while its
  // text names 000C, the AND entry that came before the group was closed.
  expect_one(open, 4, 0, "OR group left open: the entry at 000C ANDs before it closes", "open");

  ImageBuilder into;
  add_action(into, NOP, WordAcc);
  const std::uint32_t jump = add_action(into, JUMP, Displacement);
  // add_test runs before set_displacement is entered and returns the offset of its new entry, 8.
  // The jump at 4 thus aims at its own condition: inside the image and on a 4-byte step, but not a
  // place where execution may go on.
  set_displacement(into, jump, add_test(into, entry(CODE_AND, SOURCE_VARIABLE, KIND_I, 0)));
  add_end(into);
  expect_one(into, jump, 0, "JUMP target 0008 is not an action record or the end marker", "into");
}

TEST(Checker, FindsAMissingEndMarkerAndACutOffEntry) {
  ImageBuilder b;
  // add_end is left out for the whole test. The image is 4 bytes long, so the walk runs off at
  // offset 4.
  add_action(b, NOP, WordAcc);
  std::vector<Finding> found = check(b);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(format_finding(found[0]),
            "0004: no end marker: the walk runs off the end of the image (fault 0x8006)");

  // The same image grows by a 12-byte entry, 4 for the test, 4 for the comparison and 4 for the
  // float, to 16 bytes. Taking 2 away leaves 14, with the float half there.
  add_compare_constant(b, CODE_AND, KIND_F, 1, OP_LESS, 0);
  b.Bytes.resize(b.Bytes.size() - 2);  // the float immediate cut short
  found = check(b);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(format_finding(found[0]),
            "0004: the image ends inside a record or entry (fault 0x8006)");
  // The second finding is at 14, the length of the shortened image, just as the first image of 4
  // bytes had its missing end marker reported at 4.
  EXPECT_EQ(found[1].Offset, 14u);
}

TEST(Checker, PassesCleanImages) {
  // The smallest sound image is the end marker alone.
  ImageBuilder empty;
  add_end(empty);
  EXPECT_TRUE(check(empty).empty());

  ImageBuilder b;  // the worked example, a loop that can leave, a call to the end marker
  add_action(b, SET, Direct, AREA_O, 5);
  add_bit_test(b, CODE_AND, SENSE_STATE, KIND_I, 3);
  add_compare_constant(b, CODE_AND, KIND_M, 10, OP_GREATER, 100, true);
  // The offset is kept because the jump back needs it. The SET record takes 4 bytes, its bit test
  // 4 and its comparison 8, so the loop starts at 16.
  const std::uint32_t loop = add_action(b, INC, Direct, AREA_M, 1);
  const std::uint32_t leave = add_action(b, JUMP, Displacement);
  const std::uint32_t back = add_action(b, JUMP, Displacement);
  set_displacement(b, back, loop);
  const std::uint32_t call = add_action(b, CALL, Displacement);
  add_bit_test(b, CODE_OR, SENSE_STATE, KIND_I, 1);
  add_bit_test(b, CODE_OR_CLOSE, SENSE_STATE, KIND_I, 2);
  const std::uint32_t end = add_end(b);
  // Both forward targets are patched last, since the end marker's offset, 40, is known only once
  // the records before it are in place. The jump at 20 gets displacement 5 and the call at 28 gets
  // 3.
  set_displacement(b, leave, end);
  set_displacement(b, call, end);
  b.Bytes.push_back(0x55);  // after the end marker: never read
  // Reporting the findings one by one shows the text of each in the test log, where a check for an
  // empty list would show only that there were some.
  for (const Finding& f : check(b)) ADD_FAILURE() << format_finding(f);
}

}  // namespace

// The accumulator rule: a store, comparison or conversion whose accumulator
// no earlier action of the pass loaded is a warning, and the image stays clean.
TEST(Checker, WarnsOfAnAccumulatorNothingLoaded) {
  struct Case {
    const char* what;
    const char* text;
    std::size_t warnings;
  };
  // STORE to a timer takes the long accumulator, so LOAD 5000, which fills the word one, leaves it
  // unloaded and 5000L does not. A conversion counts as loading its result, and RET M1 as loading
  // for the caller. One path with a load is enough: a LOAD behind a test, or one reached by
  // jumping back, prevents the warning.
  const Case cases[] = {
      {"word constant stored as timer preset", "LOAD 5000\nSTORE T0\nEND\n", 1},
      {"long constant stored as timer preset", "LOAD 5000L\nSTORE T0\nEND\n", 0},
      {"comparison of a float never loaded", "CMP 2.5\nEND\n", 1},
      {"conversion of a word never loaded", "LOAD 1.5\nWORD_TO_FLOAT FA\nEND\n", 1},
      {"conversion chain", "LOAD M1\nWORD_TO_LONG LA\nSTORE L2\nEND\n", 0},
      {"loaded only behind a false test still loads on a path", "LOAD L1 IF I0\nSTORE L2\nEND\n", 0},
      {"a loop brings the load round", "top:\nSTORE M2\nLOAD M1\nJUMP top IF I0\nEND\n", 0},
      {"a subroutine loads for its caller", "CALL get\nSTORE M3\nJUMP done\nget:\nRET M1\ndone:\nEND\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> image;
    std::vector<AsmError> errors;
    // This ASSERT ends the whole test, as an image that was not assembled has nothing to check.
    // The error text is read only if there is one.
    ASSERT_EQ(assemble(c.text, image, errors), 0) << (errors.empty() ? "" : errors[0].Text);
    std::vector<Finding> found;
    check_image(image.data(), static_cast<std::uint32_t>(image.size()), found);
    EXPECT_EQ(found.size(), c.warnings);
    // Clean here does not mean without findings: warnings alone must leave image_clean true, also
    // for the cases that expect one.
    EXPECT_TRUE(image_clean(found));
    for (const Finding& f : found) {
      EXPECT_TRUE(f.Warning);
      EXPECT_NE(format_finding(f).find("warning: "), std::string::npos);
    }
  }
}
