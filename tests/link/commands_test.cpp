/*
 * Sends command requests through an in-memory link and checks both the reply bytes and what the
 * requests leave in the controller. A request is framed, fed in and handled by one poll, and its
 * reply comes back with the framing removed. Tables whose rows change state build a new bench per
 * row, so one row cannot influence the next; the area reads and the preset records run their rows
 * on one shared bench. Tests that touch files first move into a temporary directory, because the
 * file names are relative.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "controller/run_cycle.hpp"
#include "controller/stored_files.hpp"
#include "link_test_support.hpp"
#include "memory/bit_write.hpp"

namespace fs = std::filesystem;

namespace {

// Identify must be exactly one byte long, while the no-operation command accepts trailing bytes
// and still answers done. Unknown codes get a reply too, so a sender is told of the refusal
// instead of waiting.
TEST(Commands, IdentifyNopAndUnknownCodes) {
  struct Case {
    Bytes request;
    Bytes reply;
  };
  // The value 896 is 0x0380 and travels as 80 03. With the reply code, the 4 and sixteen text
  // bytes including the closing zero, the payload is 20 bytes long.
  const Bytes ident = cat({DONE, u16(896), {4}, {'W', 'I', 'N', 'D', 'O', 'W', 'S', '3', '2', ' ',
                                                 'R', 'T', 'V', '0', '1', 0}});
  const Case cases[] = {
      {{CMD_IDENTIFY}, ident},
      {{CMD_IDENTIFY, 0x00}, REJECTED},
      {{CMD_NOP}, DONE},
      {{CMD_NOP, 1, 2, 3}, DONE},
      {{0x0A}, REJECTED},
      {{0x7F, 0}, REJECTED},
      {{0x85}, REJECTED},
      {{0xFF}, REJECTED},
  };
  for (const Case& c : cases) {
    LinkBench b;
    // The helper returns an empty reply unless exactly one frame came back, so silence and a
    // double answer both fail here. The cast prints the code as a number instead of a character.
    EXPECT_EQ(ask(b, c.request), c.reply) << int(c.request[0]);
  }
}

TEST(Commands, RunControlRepliesAndFlags) {
  struct Case {
    const char* name;
    std::uint32_t running;
    Bytes request;
    Bytes reply;
    // Expected flags after the request. A declined or rejected request must leave them as they
    // were, and a cold start while running raises its own request without clearing the run flag.
    std::uint32_t run_after, step_after, cold_after;
  };
  const Case cases[] = {
      {"start while stopped", 0, {1, RUN_START}, DONE, 1, 0, 0},
      {"start while running", 1, {1, RUN_START}, DECLINED, 1, 0, 0},
      {"stop while running", 1, {1, RUN_STOP}, DONE, 0, 0, 0},
      {"stop while stopped", 0, {1, RUN_STOP}, DECLINED, 0, 0, 0},
      {"one cycle while stopped", 0, {1, RUN_ONE_CYCLE}, DONE, 0, 1, 0},
      {"one cycle while running", 1, {1, RUN_ONE_CYCLE}, DECLINED, 1, 0, 0},
      {"cold start while running", 1, {1, RUN_COLD_START}, DONE, 1, 0, 1},
      {"status running", 1, {1, RUN_STATUS}, {0, 1}, 1, 0, 0},
      {"status stopped", 0, {1, RUN_STATUS}, {0, 0}, 0, 0, 0},
      {"three bytes", 0, {1, RUN_START, 0}, REJECTED, 0, 0, 0},
      {"one byte", 0, {1}, REJECTED, 0, 0, 0},
      {"sub-code 4", 0, {1, 0x04}, REJECTED, 0, 0, 0},
      {"sub-code 0x81", 0, {1, 0x81}, REJECTED, 0, 0, 0},
  };
  for (const Case& c : cases) {
    LinkBench b;
    b.Ctx->RunFlag = c.running;
    // Cleared beforehand so that a set flag afterwards can only come from the request under test.
    b.Ctx->ColdStartRequest = 0;
    EXPECT_EQ(ask(b, c.request), c.reply) << c.name;
    EXPECT_EQ(b.Ctx->RunFlag, c.run_after) << c.name;
    EXPECT_EQ(b.Ctx->StepRequest, c.step_after) << c.name;
    EXPECT_EQ(b.Ctx->ColdStartRequest, c.cold_after) << c.name;
  }
}

// Builds the six-byte read request: command, area code, then first index and count, both low byte
// first. Reading ten from index 0 ends in 00 00 0A 00.
Bytes read_request(std::uint8_t code, std::uint16_t first, std::uint16_t count) {
  return cat({{CMD_READ_AREA, code}, u16(first), u16(count)});
}

// A bit area answers with the reply code plus count / 8 + 1 bytes, so 8 bits take two data bytes
// and 8192 bits give 1026 in all. Asking for force state doubles the bits per variable, hence
// 2050. Words take 2 bytes and longs 4, so 256 of them give 513 and 1025. A count of 0 is accepted
// even at index 100, just past the last timer.
TEST(Commands, ReadAreaPacksBitsAndBoundsEveryRange) {
  LinkBench b;
  RuntimeContext& ctx = *b.Ctx;
  // Variable 3 lands in bit 3 of the first data byte (0x08) and variable 8 in bit 0 of the second
  // (0x01).
  ctx.I[3] = ctx.I[8] = STATE_BIT;
  ctx.O[7] = BIT_ON;
  ctx.U[1] = BIT_ON;
  // With force state each variable takes two bits. U1 is on and forced, so it fills bits 2 and 3,
  // which gives the 0x0C expected below.
  force_variable(ctx, AREA_U, 1, FORCE_TO_1);
  ctx.U[U_FORCING] = BIT_ON;
  struct Case {
    const char* name;
    Bytes request;
    Bytes reply;  // empty: only the length is checked
    std::size_t length;
  };
  const Case cases[] = {
      {"I0..I9", read_request(AREA_I, 0, 10), {0x00, 0x08, 0x01}, 3},
      {"O0..O7, last byte empty", read_request(AREA_O, 0, 8), {0x00, 0x80, 0x00}, 3},
      {"count 0", read_request(AREA_I, 0, 0), {0x00, 0x00}, 2},
      {"U0..U2 with force state", read_request(AREA_U | WITH_FORCE_STATE, 0, 3), {0x00, 0x0C}, 2},
      {"I9999", read_request(AREA_I, 9999, 1), {0x00, 0x00}, 2},
      {"I9999 count 2", read_request(AREA_I, 9999, 2), REJECTED, 1},
      {"8192 bits", read_request(AREA_I, 0, 8192), {}, 1026},
      {"8192 bits with force state", read_request(AREA_I | WITH_FORCE_STATE, 0, 8192), {}, 2050},
      {"8193 bits", read_request(AREA_I, 0, 8193), REJECTED, 1},
      {"M0 count 256", read_request(AREA_M, 0, 256), {}, 513},
      {"M0 count 257", read_request(AREA_M, 0, 257), REJECTED, 1},
      {"L0 count 256", read_request(AREA_L, 0, 256), {}, 1025},
      {"T100 count 0", read_request(AREA_T, 100, 0), DONE, 1},
      {"T99 count 2", read_request(AREA_T, 99, 2), REJECTED, 1},
      {"T presets 99 count 2", read_request(AREA_TIMER_PRESETS, 99, 2), REJECTED, 1},
      {"area 9", read_request(9, 0, 1), REJECTED, 1},
      {"five bytes", {CMD_READ_AREA, AREA_M, 0, 0, 1}, REJECTED, 1},
      {"M9999 count 1", read_request(AREA_M, 9999, 1), {}, 3},
      {"M65535 count 2 wraps nothing", read_request(AREA_M, 65535, 2), REJECTED, 1},
  };
  for (const Case& c : cases) {
    const Bytes reply = ask(b, c.request);
    EXPECT_EQ(reply.size(), c.length) << c.name;
    if (!c.reply.empty()) {
      EXPECT_EQ(reply, c.reply) << c.name;
    }
  }
}

TEST(Commands, ReadAreaGivesValuesLittleEndianInTheirWidth) {
  LinkBench b;
  RuntimeContext& ctx = *b.Ctx;
  // The first member is the preset and the second the remaining time. Different values show that
  // the two area codes read different halves of the same cell.
  ctx.Timers[4] = TimerCell{0x11223344, 0x55667788};
  ctx.C[2] = 0xBEEF;
  ctx.M[10] = 0x1234;
  // As raw bits 2.5 is 0x40200000, so the reply carries 00 00 20 40 after the reply code.
  ctx.F[0] = 2.5f;
  ctx.L[9] = 0xCAFEF00D;
  struct Case {
    std::uint8_t code;
    std::uint16_t index;
    Bytes value;
  };
  const Case cases[] = {
      {AREA_T, 4, u32(0x55667788)},
      {AREA_T | WITH_FORCE_STATE, 4, u32(0x55667788)},  // the force bit means nothing here
      {AREA_TIMER_PRESETS, 4, u32(0x11223344)},
      {AREA_C, 2, u16(0xBEEF)},
      {AREA_M, 10, u16(0x1234)},
      {AREA_F, 0, u32(std::bit_cast<std::uint32_t>(2.5f))},
      {AREA_L, 9, u32(0xCAFEF00D)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ask(b, read_request(c.code, c.index, 1)), cat({DONE, c.value})) << int(c.code);
  }
}

// The request must be four bytes (command, area, index) plus exactly the width of the value: 1 for
// a bit, 2 for a word or counter, 4 for a timer preset, float or long. Both a shorter and a longer
// request are refused. An unknown kind of bit write is the exception and is still answered with
// done.
TEST(Commands, WriteVariableChecksLengthAreaAndIndex) {
  struct Case {
    const char* name;
    Bytes request;
    Bytes reply;
  };
  const Case cases[] = {
      {"M5", {3, AREA_M, 5, 0, 0x34, 0x12}, DONE},
      {"M5 length 5", {3, AREA_M, 5, 0, 0x34}, REJECTED},
      {"M5 length 8", {3, AREA_M, 5, 0, 0x34, 0x12, 0, 0}, REJECTED},
      {"M10000", cat({{3, AREA_M}, u16(10000), u16(1)}), REJECTED},
      {"C9999", cat({{3, AREA_C}, u16(9999), u16(7)}), DONE},
      {"T preset", cat({{3, AREA_T, 7, 0}, u32(5000)}), DONE},
      {"T preset length 6", {3, AREA_T, 7, 0, 1, 2}, REJECTED},
      {"T100", cat({{3, AREA_T}, u16(100), u32(1)}), REJECTED},
      {"F3", cat({{3, AREA_F, 3, 0}, u32(std::bit_cast<std::uint32_t>(2.5f))}), DONE},
      {"L9999", cat({{3, AREA_L}, u16(9999), u32(0xDEADBEEF)}), DONE},
      {"U100 set", {3, AREA_U, 100, 0, WRITE_SET}, DONE},
      {"U100 length 6", {3, AREA_U, 100, 0, WRITE_SET, 0}, REJECTED},
      {"I10000", cat({{3, AREA_I}, u16(10000), {1}}), REJECTED},
      {"bad write kind still done", {3, AREA_O, 1, 0, 9}, DONE},
      {"area 8", cat({{3, 8, 0, 0}, u32(1)}), REJECTED},
      {"no index", {3, AREA_M}, REJECTED},
  };
  for (const Case& c : cases) {
    LinkBench b;
    EXPECT_EQ(ask(b, c.request), c.reply) << c.name;
  }
}

TEST(Commands, WritesReachTheirCellsAndBitsFollowTheEndOfPass) {
  LinkBench b;
  RuntimeContext& ctx = *b.Ctx;
  // Gives the running time a known value, so the check below proves that writing a preset leaves
  // it alone.
  ctx.Timers[7].Remaining = 99;
  ask(b, {3, AREA_M, 5, 0, 0x34, 0x12});
  ask(b, cat({{3, AREA_T, 7, 0}, u32(5000)}));
  ask(b, cat({{3, AREA_F, 3, 0}, u32(std::bit_cast<std::uint32_t>(2.5f))}));
  EXPECT_EQ(ctx.M[5], 0x1234);
  EXPECT_EQ(ctx.Timers[7].Preset, 5000u);
  EXPECT_EQ(ctx.Timers[7].Remaining, 99u);
  EXPECT_EQ(ctx.F[3], 2.5f);

  ask(b, {3, AREA_U, 100, 0, WRITE_SET});
  // The write has only been marked in the cell: a read still reports 0 until the end-of-pass
  // commit makes the new state visible.
  EXPECT_NE(ctx.U[100] & WRITTEN_BIT, 0);
  EXPECT_EQ(ask(b, read_request(AREA_U, 100, 1)), (Bytes{0, 0}));
  commit_changes(ctx);
  EXPECT_EQ(ask(b, read_request(AREA_U, 100, 1)), (Bytes{0, 1}));

  // Forcing by the link: the force bit shows while forcing is on.
  ask(b, {3, AREA_I, 5, 0, WRITE_FORCE_1});
  // Unlike the set above, forcing and releasing show in the force state at once, with no commit in
  // between.
  EXPECT_EQ(force_state(ctx, AREA_I, 5), FORCED_TO_1);
  ask(b, {3, AREA_I, 5, 0, WRITE_RELEASE});
  EXPECT_EQ(force_state(ctx, AREA_I, 5), 0);
}

TEST(Commands, PresetRecordsAreKeptOnlyWhileADownloadIsOpen) {
  // Declared before the bench so that it is destroyed after it, and the directory outlives the
  // controller working in it.
  InTempDir dir;
  LinkBench b;
  ask(b, {3, AREA_M, 1, 0, 9, 0});  // no download: no record
  EXPECT_FALSE(fs::exists(PRESET_FILE_NAME));
  // Opens a download with a declared size of 4 and the name "t". It is never finished, so it stays
  // open for the writes that follow.
  ASSERT_EQ(ask(b, cat({{CMD_DOWNLOAD_BEGIN}, u32(4), {'t'}})), DONE);
  struct Case {
    const char* name;
    Bytes request;
    Bytes reply;
    Bytes record;  // empty: none appended
  };
  // A record is seven bytes: area, two index bytes and four value bytes. A 16-bit value is filled
  // up with zeros, so 0x1234 is kept as 34 12 00 00.
  const Case cases[] = {
      {"M5", {3, AREA_M, 5, 0, 0x34, 0x12}, DONE, {AREA_M, 5, 0, 0x34, 0x12, 0, 0}},
      {"U5 keeps none", {3, AREA_U, 5, 0, 1}, DONE, {}},
      {"M10000 refused: no record", cat({{3, AREA_M}, u16(10000), u16(3)}), REJECTED, {}},
      {"L short of its value: no record", {3, AREA_L, 1, 0, 1, 2}, REJECTED, {}},
      {"T preset", cat({{3, AREA_T, 2, 0}, u32(0x01020304)}), DONE,
       cat({{AREA_T, 2, 0}, u32(0x01020304)})},
  };
  Bytes expected;
  for (const Case& c : cases) {
    EXPECT_EQ(ask(b, c.request), c.reply) << c.name;
    // Collects the whole expected file, so a row without a record also proves that the earlier
    // records were left untouched.
    expected.insert(expected.end(), c.record.begin(), c.record.end());
    EXPECT_EQ(file_bytes(PRESET_FILE_NAME), expected) << c.name;
  }
  EXPECT_EQ(b.Ctx->M[5], 0x1234);
  // Written again, a variable keeps its one record, now with the new value.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(b, {3, AREA_M, 5, 0, 0x78, 0x56}), DONE);
  // Offsets 3 and 4 hold the low value bytes of the first record, after its area and index. The
  // file must still be 14 bytes long after three more writes.
  expected[3] = 0x78;
  expected[4] = 0x56;
  EXPECT_EQ(file_bytes(PRESET_FILE_NAME), expected);
}

TEST(Commands, APresetThatCannotBeWrittenRefusesTheWrite) {
  InTempDir dir;
  LinkBench b;
  ASSERT_EQ(ask(b, cat({{CMD_DOWNLOAD_BEGIN}, u32(4), {'t'}})), DONE);
  fs::create_directory(PRESET_FILE_NAME);  // no file can be opened under this name
  EXPECT_EQ(ask(b, {3, AREA_M, 5, 0, 0x34, 0x12}), REJECTED);
  // A failed record must leave the variable alone too, otherwise the controller would hold a value
  // that its preset file lacks.
  EXPECT_EQ(b.Ctx->M[5], 0);
}

}  // namespace
