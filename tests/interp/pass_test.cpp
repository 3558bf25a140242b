/*
 * Builds small program images in memory, runs them against a controller pass by pass, and checks
 * the cells, fault records and timers they leave behind. Most programs end in an ASSIGN to U100,
 * so the truth of a test list can be read back from one cell. A bit written during a pass becomes
 * its state only in the steps at the pass's end, and many expectations here rest on that order.
 * Cells are set directly before the pass, since loading an image leaves them alone. The timer
 * tests reuse the same fixture with one fixed program and move the manual clock between passes.
 */
#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "image/image_encoder.hpp"
#include "interp/pass.hpp"
#include "memory/bit_write.hpp"
#include "memory/fault.hpp"
#include "memory/runtime_context.hpp"

namespace {

// The outcome of one step's test list is written into U100 by ASSIGN.
constexpr std::uint16_t RESULT = 100;

// Holds a controller and an empty image builder for one test. Tests that try several cases build a
// separate image for each, because entries added to b pile up, and many take a new controller too,
// so that no fault or edge carries over.
struct Pass : ::testing::Test {
  std::unique_ptr<RuntimeContext> ctx = make_controller();
  ImageBuilder b;

  // With the manual clock, time moves only as a test sets it, so a slow machine can neither trip
  // the watchdog nor run a timer on.
  Pass() { ctx->Time.Manual = true; }
  // Loads b again on every call, so a test that needs several passes over one image calls
  // load_image once and then run_pass itself.
  void run() {
    load_image(*ctx, b);
    run_pass(*ctx);
  }
  // Reads the written bit and not the state: ASSIGN leaves its value there, and it is still there
  // after the commit, so the answer holds whether or not the pass reached its end steps.
  bool result() const { return (ctx->U[RESULT] & WRITTEN_BIT) != 0; }
  void expect_fault(std::uint16_t code, std::uint16_t bit, std::uint32_t offset) const {
    EXPECT_EQ(ctx->M[M_FAULT_CODE], code);
    EXPECT_EQ(ctx->U[bit], BIT_ON);
    EXPECT_EQ(ctx->U[U_FAULT], BIT_ON);
    EXPECT_EQ(ctx->L[L_FAULT_OFFSET], offset);
  }
};

// The write of U7 is made before the pass, from outside the program. An image holding only the end
// marker must still commit it, so both the written bit and the state bit are on afterwards, and
// must clear the first-pass bit.
TEST_F(Pass, AnEmptyProgramRunsTheEndOfPassSteps) {
  add_end(b);
  ctx->U[U_FIRST_PASS] = BIT_ON;
  write_bit(*ctx, AREA_U, 7, WRITE_SET, OUTSIDE_OFFSET);
  run();
  EXPECT_EQ(ctx->U[U_FIRST_PASS], BIT_OFF);
  EXPECT_EQ(ctx->U[7], WRITTEN_BIT | STATE_BIT);
  EXPECT_EQ(ctx->U[U_FAULT], 0);
}

// A test entry belongs to the action before it. The I1 entry has no such action and must be
// skipped; if it were counted, the ASSIGN would be given false. The ASSIGN itself has no entries,
// and an empty list is true.
TEST_F(Pass, EntriesBeforeTheFirstActionAndAnEmptyListMeanAlways) {
  add_bit_test(b, CODE_AND, SENSE_STATE, KIND_I, 1);  // I1 is off: would make it false
  add_action(b, ASSIGN, Direct, AREA_U, RESULT);
  add_end(b);
  run();
  EXPECT_TRUE(result());
}

// Code 0 ANDs an entry in, code 1 puts it in an OR group, and code 2 is the last entry of that
// group. Codes 0 1 1 2 0 thus read a AND (b OR c OR d) AND e: values 1 0 1 0 1 give true, 1 0 0 0
// 1 false. Codes 1 2 1 2 are two groups ANDed, so 0 0 1 1 fails on the first. In the case 1 1 no
// code 2 ends the group, yet its two false entries must still make the list false.
TEST_F(Pass, CombinationCodesAndOrGroups) {
  struct Case { std::vector<std::uint8_t> codes; std::vector<int> values; bool expected; };
  const Case cases[] = {
      {{0, 1, 1, 2, 0}, {1, 0, 1, 0, 1}, true},
      {{0, 1, 1, 2, 0}, {1, 0, 0, 0, 1}, false},
      {{0, 1, 1, 2, 0}, {0, 1, 1, 1, 1}, false},
      {{1, 2}, {0, 1}, true},
      {{1, 1}, {0, 0}, false},
      {{1, 2, 1, 2}, {0, 1, 1, 0}, true},
      {{1, 2, 1, 2}, {0, 0, 1, 1}, false},
      {{0, 0}, {1, 0}, false},
  };
  for (const Case& c : cases) {
    auto fresh = make_controller();
    ImageBuilder img;
    add_action(img, ASSIGN, Direct, AREA_U, RESULT);
    for (std::size_t i = 0; i < c.codes.size(); ++i) {
      // The operands sit from U200 up, clear of the result in U100 and of the fault bits at the
      // low numbers.
      fresh->U[200 + i] = c.values[i] ? BIT_ON : BIT_OFF;
      add_bit_test(img, c.codes[i], SENSE_STATE, KIND_U, static_cast<std::uint16_t>(200 + i));
    }
    add_end(img);
    load_image(*fresh, img);
    run_pass(*fresh);
    EXPECT_EQ((fresh->U[RESULT] & WRITTEN_BIT) != 0, c.expected) << ::testing::PrintToString(c.values);
    EXPECT_EQ(fresh->U[U_FAULT], 0);
  }
}

// The cell is set by hand before the pass, and the entry reads it before the end-of-pass steps can
// change it, so each sense is tried on exactly the given bits. Every combination gets a new
// controller for the same reason.
TEST_F(Pass, SensesOnBitCells) {
  // cell value -> expected results of senses 0..5
  struct Case { std::uint8_t cell; int senses[6]; };
  // The rows show what the senses look at. 0x20 is the state and 0x40 the state one pass earlier:
  // 0x20 alone is a rising edge, 0x40 alone a falling one, 0x60 neither. 0x10 is the written
  // value, which decides senses 4 and 5 whatever the state is.
  const Case cases[] = {
      {0x00, {0, 1, 0, 0, 0, 1}}, {0x20, {1, 0, 1, 0, 0, 1}}, {0x40, {0, 1, 0, 1, 0, 1}},
      {0x60, {1, 0, 0, 0, 0, 1}}, {0x10, {0, 1, 0, 0, 1, 0}}, {0x70, {1, 0, 0, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    for (std::uint8_t sense = 0; sense < 6; ++sense) {
      for (std::uint8_t kind : {KIND_I, KIND_O, KIND_U, KIND_T}) {
        auto fresh = make_controller();
        fresh->BitArea[kind][3] = c.cell;
        ImageBuilder img;
        add_action(img, ASSIGN, Direct, AREA_U, RESULT);
        add_bit_test(img, CODE_AND, sense, kind, 3);
        add_end(img);
        load_image(*fresh, img);
        run_pass(*fresh);
        EXPECT_EQ((fresh->U[RESULT] & WRITTEN_BIT) != 0, c.senses[sense] != 0)
            << "cell " << int(c.cell) << " sense " << int(sense) << " kind " << int(kind);
      }
    }
  }
}

// A bit taken out of a word has no history and no separate written value. Both edge senses are
// therefore false even on a bit that is on, and the written senses give the same answer as the
// state senses.
TEST_F(Pass, ComputedStatesOfAccumulatorAndWordBitsWorkWithEverySense) {
  // 0x8000 has only bit 15 on and 0x0020 only bit 5. Both are set once for all the cases, so a
  // pass must leave the accumulator as it found it.
  ctx->WordAccumulator = 0x8000;
  ctx->M[7] = 0x0020;
  struct Case { std::uint8_t source; std::uint8_t bit; std::uint8_t sense; bool expected; };
  const Case cases[] = {
      {SOURCE_ACCUMULATOR_BIT, 15, SENSE_STATE, true},   {SOURCE_ACCUMULATOR_BIT, 15, SENSE_NOT_STATE, false},
      {SOURCE_ACCUMULATOR_BIT, 14, SENSE_NOT_STATE, true}, {SOURCE_ACCUMULATOR_BIT, 15, SENSE_WRITTEN, true},
      {SOURCE_ACCUMULATOR_BIT, 15, SENSE_NOT_WRITTEN, false}, {SOURCE_ACCUMULATOR_BIT, 15, SENSE_RISING, false},
      {SOURCE_WORD_BIT, 5, SENSE_STATE, true},           {SOURCE_WORD_BIT, 4, SENSE_STATE, false},
      {SOURCE_WORD_BIT, 5, SENSE_FALLING, false},        {SOURCE_WORD_BIT, 4, SENSE_NOT_WRITTEN, true},
  };
  for (const Case& c : cases) {
    ctx->U[RESULT] = 0;
    ImageBuilder img;
    add_action(img, ASSIGN, Direct, AREA_U, RESULT);
    TestSpec t{};
    t.Source = c.source;
    t.Sense = c.sense;
    t.KindOrBit = c.bit;
    t.Index = 7;
    add_test(img, t);
    // I0 is off, so this entry is true and leaves the outcome to the entry before it. It is found
    // only if the walk steps over that entry by the right length.
    add_bit_test(img, CODE_AND, SENSE_NOT_STATE, KIND_I, 0);  // right after the 4-byte entry
    add_end(img);
    load_image(*ctx, img);
    run_pass(*ctx);
    EXPECT_EQ(result(), c.expected) << int(c.source) << " bit " << int(c.bit) << " sense " << int(c.sense);
  }
}

// The operands are picked so that a wrong width or signedness flips the answer. 0xFFFF is 65535
// unsigned but -1 signed. 65536 has sixteen zero low bits, so L0 cut to a word would pass as less
// than 1. 0x80000000 is the lowest signed value and a large unsigned one.
TEST_F(Pass, Comparisons) {
  ctx->M[10] = 0xFFFF;
  ctx->L[0] = 65536;
  ctx->C[3] = 7;
  ctx->M[4] = 7;
  ctx->M[20] = 4;  // holds the number of the second operand for indirect forms
  ctx->F[1] = 1.5f;
  ctx->F[4] = 2.0f;
  ctx->L[4] = 0x80000000u;
  // Kinds from KIND_F up carry their constant as 32 bits in Immediate; the word kinds below carry
  // 16 bits in Operand. For a float the caller passes the bit pattern, not a converted number.
  auto immediate = [](std::uint8_t kind, std::uint16_t index, std::uint8_t op, std::uint32_t k,
                      bool is_signed) {
    TestSpec t{};
    t.KindOrBit = kind;
    t.Index = index;
    t.Operator = op;
    t.Signed = is_signed;
    if (kind >= KIND_F) t.Immediate = k;
    else t.Operand = static_cast<std::uint16_t>(k);
    return t;
  };
  // With indirect set, k is not the second operand's number but the number of the M cell that
  // holds it: k = 20 reads M20, finds 4 and compares with C4 or L4. C4 was never set, so M10 < C4
  // signed is -1 < 0, true.
  auto variable = [](std::uint8_t kind, std::uint16_t index, std::uint8_t op, std::uint8_t source,
                     std::uint16_t k, bool indirect, bool is_signed) {
    TestSpec t{};
    t.KindOrBit = kind;
    t.Index = index;
    t.Operator = op;
    t.SecondSource = source;
    t.Operand = k;
    t.Indirect = indirect;
    t.Signed = is_signed;
    return t;
  };
  struct Case { const char* what; TestSpec t; bool expected; };
  // NaN is unequal to everything and not ordered against anything, so != holds and > does not.
  const Case cases[] = {
      {"M10 > 1 unsigned", immediate(KIND_M, 10, OP_GREATER, 1, false), true},
      {"M10 > 1 signed", immediate(KIND_M, 10, OP_GREATER, 1, true), false},
      {"M10 == 0xFFFF", immediate(KIND_M, 10, OP_EQUAL, 0xFFFF, true), true},
      {"L0 < 1 signed", immediate(KIND_L, 0, OP_LESS, 1, true), false},
      {"L4 < 1 signed", immediate(KIND_L, 4, OP_LESS, 1, true), true},
      {"L4 < 1 unsigned", immediate(KIND_L, 4, OP_LESS, 1, false), false},
      {"F1 < 2.0", immediate(KIND_F, 1, OP_LESS, std::bit_cast<std::uint32_t>(2.0f), false), true},
      {"F1 != NaN", immediate(KIND_F, 1, OP_NOT_EQUAL, 0x7FC00000u, false), true},
      {"F1 > NaN", immediate(KIND_F, 1, OP_GREATER, 0x7FC00000u, false), false},
      {"C3 == M4", variable(KIND_C, 3, OP_EQUAL, SECOND_M, 4, false, false), true},
      {"M4 == C3", variable(KIND_M, 4, OP_EQUAL, SECOND_C, 3, false, false), true},
      {"M10 < C[M20]=C4 signed", variable(KIND_M, 10, OP_LESS, SECOND_C, 20, true, true), true},
      {"F1 < F4", variable(KIND_F, 1, OP_LESS, SECOND_F_OR_L, 4, false, false), true},
      {"L0 > L[M20]=L4 unsigned", variable(KIND_L, 0, OP_GREATER, SECOND_F_OR_L, 20, true, false), false},
      {"L0 > L[M20]=L4 signed", variable(KIND_L, 0, OP_GREATER, SECOND_F_OR_L, 20, true, true), true},
  };
  for (const Case& c : cases) {
    ctx->U[RESULT] = 0;
    ImageBuilder img;
    add_action(img, ASSIGN, Direct, AREA_U, RESULT);
    add_test(img, c.t);
    add_bit_test(img, CODE_AND, SENSE_NOT_STATE, KIND_I, 0);  // proves the entry length
    add_end(img);
    load_image(*ctx, img);
    run_pass(*ctx);
    EXPECT_EQ(result(), c.expected) << c.what;
    EXPECT_EQ(ctx->U[U_FAULT], 0) << c.what;
  }
}

// These faults are recorded while the walk carries on, which the cleared first-pass bit proves.
// The result column tells what a bad entry is worth: an unknown kind or an index outside is false,
// even under the NOT sense; a bad sense repeats the value of the entry before it; combination code
// 3 leaves the running result alone.
TEST_F(Pass, FaultsThatLetThePassGoOn) {
  struct Case { const char* what; std::uint16_t code; std::uint16_t bit; bool result; };
  const Case cases[] = {
      {"opcode 0xB8", FAULT_OPCODE, 10, true},
      {"mode 12", FAULT_MODE, 9, true},
      {"opcode 0xF0 in mode 15", FAULT_OPCODE, 10, true},
      {"pair without routine", FAULT_MODE, 9, true},
      {"combination 3", FAULT_COMBINATION, 10, true},
      {"kind 9", FAULT_KIND, 10, false},
      {"sense 7 after a true entry", FAULT_SENSE, 10, true},
      {"index outside", FAULT_BOUNDS, 10, false},
      {"indexed word outside", FAULT_BOUNDS, 10, true},
  };
  for (const Case& c : cases) {
    auto fresh = make_controller();
    fresh->U[U_FIRST_PASS] = BIT_ON;
    fresh->U[1] = BIT_ON;
    ImageBuilder img;
    // Offset of the action expected in the fault record. A fault in a test list is reported at the
    // action that owns the list, not at the entry.
    std::uint32_t at = 0;
    const std::string what = c.what;
    if (what == "opcode 0xB8") at = add_action(img, ActionSpec{0xB8, Direct, 0, 0, 0});
    else if (what == "mode 12") at = add_action(img, ActionSpec{SET, 12, 0, 0, 0});
    else if (what == "opcode 0xF0 in mode 15") at = add_action(img, ActionSpec{0xF0, 15, 0, 0, 0});
    else if (what == "pair without routine") at = add_action(img, JUMP, Direct);
    else if (what == "indexed word outside") at = add_action(img, SET, Indexed, AREA_U, 10000);
    else at = add_action(img, NOP, WordAcc);
    TestSpec t{};
    if (what == "combination 3") t = {3, 0, 0, KIND_U, 1, 0, 0, false, false, 0, 0, 0, 0, 0};
    if (what == "kind 9") t = {0, 0, 0, 9, 1, 0, 0, false, false, 0, 0, 0, 0, 0};
    if (what == "sense 7 after a true entry") {
      add_bit_test(img, CODE_AND, SENSE_STATE, KIND_U, 1);
      t = {0, 0, 7, KIND_U, 0, 0, 0, false, false, 0, 0, 0, 0, 0};  // U0's value would be false
    }
    if (what == "index outside") t = {0, 0, SENSE_NOT_STATE, KIND_T, 100, 0, 0, false, false, 0, 0, 0, 0, 0};
    add_test(img, t);
    add_action(img, ASSIGN, Direct, AREA_U, RESULT);
    if (what == "combination 3" || what == "kind 9" || what == "sense 7 after a true entry" ||
        what == "index outside") {
      // the faulting list is the condition of the ASSIGN instead
      img.Bytes.clear();
      // The rebuilt image starts with the ASSIGN, so the action that owns the bad list is at
      // offset 0.
      at = 0;
      add_action(img, ASSIGN, Direct, AREA_U, RESULT);
      if (what == "sense 7 after a true entry") add_bit_test(img, CODE_AND, SENSE_STATE, KIND_U, 1);
      add_test(img, t);
    }
    add_end(img);
    load_image(*fresh, img);
    run_pass(*fresh);
    EXPECT_EQ(fresh->M[M_FAULT_CODE], c.code) << c.what;
    EXPECT_EQ(fresh->U[c.bit], BIT_ON) << c.what;
    EXPECT_EQ(fresh->L[L_FAULT_OFFSET], at) << c.what;
    EXPECT_EQ((fresh->U[RESULT] & WRITTEN_BIT) != 0, c.result) << c.what;
    EXPECT_EQ(fresh->U[U_FIRST_PASS], BIT_OFF) << c.what << ": the pass must reach its end";
  }
}

// A combination code 3 on an entry of every shape the walk reads: the entry's
// own fault comes first, the combination's last; the entry is still its
// value for a bad sense after it, and the running result stays as it was.
TEST_F(Pass, CombinationCode3AfterTheEntrysOwnFault) {
  // faults counts what the code-3 entry alone raises. first is 0 when the entry is sound apart
  // from its code, and is used below to tell whether its value was lost.
  struct Case { const char* what; TestSpec t; std::uint32_t faults; std::uint16_t first; };
  const Case cases[] = {
      {"bit test", {3, 0, SENSE_STATE, KIND_U, 1, 0, 0, false, false, 0, 0, 0, 0, 0}, 1, 0},
      {"bit test outside", {3, 0, SENSE_STATE, KIND_T, 100, 0, 0, false, false, 0, 0, 0, 0, 0}, 2,
       FAULT_BOUNDS},
      {"comparison with a constant", {3, 0, SENSE_STATE, KIND_L, 1, OP_EQUAL, SECOND_IMMEDIATE,
                                      false, false, 0, 5, 0, 0, 0}, 1, 0},
      {"comparison outside", {3, 0, SENSE_STATE, KIND_M, 10000, OP_EQUAL, SECOND_IMMEDIATE, false,
                              false, 0, 0, 0, 0, 0}, 2, FAULT_BOUNDS},
  };
  for (const Case& c : cases) {
    for (const bool bad_sense_after : {false, true}) {
      auto fresh = make_controller();
      // M_FAULT_CODE keeps only the latest code, so the tally is what shows that an earlier fault
      // was raised as well.
      FaultTally tally;
      fresh->Tally = &tally;
      fresh->U[1] = BIT_ON;
      fresh->L[1] = 5;
      ImageBuilder img;
      add_action(img, ASSIGN, Direct, AREA_U, RESULT);
      add_bit_test(img, CODE_AND, SENSE_NOT_STATE, KIND_U, 2);  // true: R stays 1
      add_test(img, c.t);
      // A bad sense repeats the code-3 entry's value: false when it faulted.
      if (bad_sense_after) add_test(img, {CODE_AND, 0, 7, KIND_U, 1, 0, 0, false, false, 0, 0, 0, 0, 0});
      add_end(img);
      load_image(*fresh, img);
      run_pass(*fresh);
      // For the bit test outside, the bounds fault and the combination fault make 2, and a bad
      // sense after it makes 3.
      EXPECT_EQ(tally.Raised, c.faults + (bad_sense_after ? 1u : 0u)) << c.what;
      EXPECT_EQ(fresh->M[M_FAULT_CODE], bad_sense_after ? FAULT_SENSE : FAULT_COMBINATION) << c.what;
      // False in one situation only: the code-3 entry faulted, so its value is false, and the bad
      // sense after it repeats that false and ANDs it in. With the code-3 entry last in the list,
      // the result stays true whatever its value was.
      EXPECT_EQ((fresh->U[RESULT] & WRITTEN_BIT) != 0, !bad_sense_after || c.first == 0) << c.what;
    }
  }
}

// After these faults the walk cannot go on. The pass stops where it is and skips its end steps:
// the first-pass bit stays on, and U5, set by the first action, keeps its written bit without ever
// getting the state.
TEST_F(Pass, FaultsThatEndThePassAtOnce) {
  struct Case { const char* what; std::uint16_t code; std::uint32_t offset; };
  const Case cases[] = {
      {"word compared with a float", FAULT_OPERAND_SOURCE, 4},
      {"jump before the image", FAULT_BOUNDS, 4},
      {"jump past the image", FAULT_BOUNDS, 4},
      {"no end marker", FAULT_BOUNDS, 4},
      {"entry cut by the image end", FAULT_BOUNDS, 4},
  };
  for (const Case& c : cases) {
    auto fresh = make_controller();
    fresh->U[U_FIRST_PASS] = BIT_ON;
    const std::string what = c.what;
    ImageBuilder img;
    // This action is sound and takes bytes 0 to 3, so the faulting one starts at offset 4, as the
    // table expects. It also leaves a write behind that shows whether the pass committed.
    add_action(img, SET, Direct, AREA_U, 5);
    add_action(img, what.rfind("jump", 0) == 0 ? JUMP : ASSIGN, what.rfind("jump", 0) == 0 ? Displacement : Direct,
               AREA_U, RESULT);
    // The displacement is the last two bytes of the action at offset 4, low byte first, so FE FF
    // reads as 0xFFFE, which is -2.
    if (what == "jump before the image") img.Bytes[6] = 0xFE, img.Bytes[7] = 0xFF;  // -2 units
    if (what == "jump past the image") img.Bytes[6] = 0x40;
    if (what == "word compared with a float") {
      TestSpec t{};
      t.KindOrBit = KIND_M;
      t.SecondSource = SECOND_F_OR_L;
      add_test(img, t);
    }
    if (what == "entry cut by the image end") add_compare_constant(img, CODE_AND, KIND_F, 0, OP_EQUAL, 0);
    if (what != "no end marker" && what != "entry cut by the image end") add_end(img);
    // Cuts the image inside its last entry, so reading the entry whole would run past the end.
    if (what == "entry cut by the image end") img.Bytes.resize(img.Bytes.size() - 2);
    load_image(*fresh, img);
    run_pass(*fresh);
    EXPECT_EQ(fresh->M[M_FAULT_CODE], c.code) << c.what;
    EXPECT_EQ(fresh->U[U_PROGRAM_FAULT], BIT_ON) << c.what;
    EXPECT_EQ(fresh->L[L_FAULT_OFFSET], c.offset) << c.what;
    EXPECT_EQ(fresh->U[U_FIRST_PASS], BIT_ON) << c.what << ": no end-of-pass steps";
    EXPECT_EQ(fresh->U[5], WRITTEN_BIT) << c.what << ": not committed";
  }
}

// With no image there is no action to blame, so the offset of an earlier fault, 1234 here, must
// survive. The end-of-pass steps are skipped too.
TEST_F(Pass, NoProgramFaultsWithoutTouchingTheOffset) {
  ctx->L[L_FAULT_OFFSET] = 1234;
  ctx->U[U_FIRST_PASS] = BIT_ON;
  run_pass(*ctx);
  EXPECT_EQ(ctx->M[M_FAULT_CODE], FAULT_NO_PROGRAM);
  EXPECT_EQ(ctx->U[U_PROGRAM_FAULT], BIT_ON);
  EXPECT_EQ(ctx->L[L_FAULT_OFFSET], 1234u);
  EXPECT_EQ(ctx->U[U_FIRST_PASS], BIT_ON);
}

// The NOP and the jump back to offset 0 never reach the end marker. Time moves because the clock
// is looked at, so the pass is cut after a few looks without any real waiting.
TEST_F(Pass, TheWatchdogCutsAnEndlessPass) {
  ctx->Time.ManualStepMs = 1;  // every look at the clock finds a millisecond gone
  ctx->WatchdogMs = 5;
  ctx->U[U_FIRST_PASS] = BIT_ON;
  add_action(b, NOP, WordAcc);
  const std::uint32_t loop = add_action(b, JUMP, Displacement);
  set_displacement(b, loop, 0);
  add_end(b);
  write_bit(*ctx, AREA_U, 5, WRITE_SET, OUTSIDE_OFFSET);
  run();
  EXPECT_EQ(ctx->M[M_FAULT_CODE], FAULT_WATCHDOG);
  EXPECT_EQ(ctx->U[U_PROGRAM_FAULT], BIT_ON);
  // The cut may fall on the NOP at 0 or on the jump, so only an upper bound is sure.
  EXPECT_LE(ctx->L[L_FAULT_OFFSET], loop);
  // The cut pass ends like any other: the write is committed, U0 is cleared.
  EXPECT_EQ(ctx->U[U_FIRST_PASS], BIT_OFF);
  EXPECT_EQ(ctx->U[5] & STATE_BIT, STATE_BIT);
}

// A loop that runs while I7 is on: once I7 is written off, the pass the
// watchdog cuts commits it, and the pass after it runs through.
TEST_F(Pass, AWatchdogFaultFromAnInputClearsOnceTheInputIsFixed) {
  ctx->Time.ManualStepMs = 1;
  ctx->WatchdogMs = 5;
  const std::uint32_t loop = add_action(b, JUMP, Displacement);
  add_bit_test(b, CODE_AND, SENSE_STATE, KIND_I, 7);
  // The jump's target is its own offset, so the pass stays on this one action while I7 is on and
  // falls through to the INC once it is off.
  set_displacement(b, loop, loop);
  add_action(b, INC, Direct, AREA_M, 100);
  add_end(b);
  load_image(*ctx, b);
  write_bit(*ctx, AREA_I, 7, WRITE_SET, OUTSIDE_OFFSET);
  run_pass(*ctx);  // commits I7
  ASSERT_EQ(ctx->M[M_FAULT_CODE], 0);
  run_pass(*ctx);
  ASSERT_EQ(ctx->M[M_FAULT_CODE], FAULT_WATCHDOG);
  write_bit(*ctx, AREA_I, 7, WRITE_RESET, OUTSIDE_OFFSET);
  run_pass(*ctx);  // still sees I7 on, and is cut again
  EXPECT_EQ(ctx->M[M_FAULT_CODE], FAULT_WATCHDOG);
  // A pass without a fault does not clear the code, so it is reset here to tell a new fault from
  // the old one.
  ctx->M[M_FAULT_CODE] = 0;
  const std::uint16_t passes = ctx->M[100];
  run_pass(*ctx);
  EXPECT_EQ(ctx->M[M_FAULT_CODE], 0) << "the write of I7 was never committed";
  // The INC lies behind the loop, so the count grows only when a pass gets through: the cut passes
  // left M100 alone and this one adds 1.
  EXPECT_EQ(ctx->M[100], passes + 1);
}

// Pass 1 sets U5 after the edge was tested, and its end commits the state, so pass 2 sees U5 on
// with the earlier state off. The end of pass 2 brings the earlier state level, and passes 3 and 4
// see no edge, although the SET is repeated.
TEST_F(Pass, ARisingEdgeIsTrueInTheNextPassOnly) {
  add_action(b, ASSIGN, Direct, AREA_U, RESULT);
  add_bit_test(b, CODE_AND, SENSE_RISING, KIND_U, 5);
  add_action(b, SET, Direct, AREA_U, 5);
  add_bit_test(b, CODE_AND, SENSE_STATE, KIND_I, 0);
  add_end(b);
  load_image(*ctx, b);
  ctx->I[0] = BIT_ON;
  const bool expected[] = {false, true, false, false};
  for (bool e : expected) {
    run_pass(*ctx);
    EXPECT_EQ(result(), e);
  }
}

// Both entries look at U5 after the SET in the same pass. The written value is already on while
// the state is still off, and the result is true only if the two are kept apart.
TEST_F(Pass, AWrittenValueTestSeesAWriteOfTheSamePass) {
  add_action(b, SET, Direct, AREA_U, 5);
  add_action(b, ASSIGN, Direct, AREA_U, RESULT);
  add_bit_test(b, CODE_AND, SENSE_WRITTEN, KIND_U, 5);
  add_bit_test(b, CODE_AND, SENSE_NOT_STATE, KIND_U, 5);
  add_end(b);
  run();
  EXPECT_TRUE(result());
}

// Loads its program once and then runs passes at chosen times. The program only writes T4's
// enable; the state bit of T4 is the timer's own answer, on once the time is up. Timers holds the
// preset first and the remaining time second.
struct Timers : Pass {
  // Program: ASSIGN T4 := I0 (enable), ASSIGN U100 := falling edge of T4.
  Timers() {
    add_action(b, ASSIGN, Direct, AREA_T, 4);
    add_bit_test(b, CODE_AND, SENSE_STATE, KIND_I, 0);
    add_action(b, ASSIGN, Direct, AREA_U, RESULT);
    add_bit_test(b, CODE_AND, SENSE_FALLING, KIND_T, 4);
    add_end(b);
    load_image(*ctx, b);
  }
  void pass_at(std::uint32_t ms) {
    ctx->Time.ManualMs = ms;
    run_pass(*ctx);
  }
  bool elapsed() const { return (ctx->TimerBits[4] & STATE_BIT) != 0; }
};

// Time is taken off from one pass end to the next, so a timer enabled in the pass at 300 is also
// charged the 300 ms since the pass at 0: 1000 - 300 = 700. At 999 one millisecond is left, and at
// 1000 none. Once the enable is gone, the remaining time goes back to the preset.
TEST_F(Timers, ATimerCountsFromThePassEndBeforeItsEnabling) {
  ctx->Timers[4] = {1000, 1000};
  pass_at(0);
  ctx->I[0] = BIT_ON;
  pass_at(300);  // enabled here: counts from 0
  EXPECT_EQ(ctx->Timers[4].Remaining, 700u);
  EXPECT_FALSE(elapsed());
  pass_at(999);
  EXPECT_FALSE(elapsed());
  pass_at(1000);
  EXPECT_TRUE(elapsed());
  EXPECT_EQ(ctx->Timers[4].Remaining, 0u);
  ctx->I[0] = BIT_OFF;
  pass_at(1010);  // the enable is still committed in this pass's first update
  pass_at(1020);
  EXPECT_FALSE(elapsed());
  EXPECT_EQ(ctx->Timers[4].Remaining, 1000u);
}

// T4 was never given a preset, so there is nothing to count and it must be elapsed after a single
// pass.
TEST_F(Timers, ZeroPresetElapsesAtTheEndOfTheEnablingPass) {
  ctx->I[0] = BIT_ON;
  pass_at(5);
  EXPECT_TRUE(elapsed());
}

// Only 4 ms of the 1000 go by, so the edge comes from enabling the timer and not from its end. A
// program that takes a falling edge of a timer as an event sees it in both passes after the
// enabling one.
TEST_F(Timers, AFreshEnableShowsAFallingEdgeForTwoPasses) {
  ctx->Timers[4] = {1000, 1000};
  ctx->I[0] = BIT_ON;
  pass_at(1);
  pass_at(2);
  EXPECT_TRUE(result());
  pass_at(3);
  EXPECT_TRUE(result());
  pass_at(4);
  EXPECT_FALSE(result());
}

// The first-pass bit makes the pass discard the old remaining 10 and take its own time as the
// reference. Otherwise the enable at 50400 would be charged all the time since 0 and elapse at
// once; with it, 1000 - 400 = 600 remain.
TEST_F(Timers, ThePassAfterAColdStartReloadsAndTakesTheReference) {
  ctx->Timers[4] = {1000, 10};
  ctx->U[U_FIRST_PASS] = BIT_ON;
  pass_at(50000);
  EXPECT_EQ(ctx->Timers[4].Remaining, 1000u);
  EXPECT_EQ(ctx->TimerReference, 50000u);
  ctx->I[0] = BIT_ON;
  pass_at(50400);
  EXPECT_EQ(ctx->Timers[4].Remaining, 600u);
}

// The 32-bit clock runs over between the two passes. The unsigned difference is still right: 256
// ms up to the wrap and 100 after it make 356, and 1000 - 356 = 644.
TEST_F(Timers, TickWrapIsHarmless) {
  ctx->Timers[4] = {1000, 1000};
  pass_at(0xFFFFFF00u);
  ctx->I[0] = BIT_ON;
  pass_at(0x00000064u);  // 356 ms later, across the wrap
  EXPECT_EQ(ctx->Timers[4].Remaining, 644u);
}

}  // namespace
