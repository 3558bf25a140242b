/*
 * Checks the retained-value store from its range text to its file. A range text is parsed,
 * retain_prepare readies a RetainStore for those ranges, and load_retained copies the file's cells
 * into a RuntimeContext; the writing tests go on with retain_start, repeated retain_poll calls and
 * retain_close. The files for the loading tests come from encode_retained and are then cut,
 * altered or tagged for another program. The writing tests do not count on a write being done when
 * retain_poll returns: they wait with within_ms for the file or the write count.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "controller/retained_store.hpp"
#include "image/image_encoder.hpp"
#include "memory/bytes.hpp"
#include "memory/runtime_context.hpp"
#include "own_folder.hpp"

namespace {

using namespace own_folder;

struct Retained : InOwnFolder {};

// A text that does not parse is reported but does not end the test, which then goes on with
// whatever ranges r holds.
RetainRanges ranges_of(const char* text) {
  RetainRanges r;
  EXPECT_EQ(parse_retain_ranges(text, r), RetainParse::Ok) << text;
  return r;
}

// A store file for ranges, with value i + 1 in the i-th cell.
Bytes store_bytes(const RetainRanges& ranges, const ProgramTag& tag) {
  // Four bytes per cell whatever its area, so the 16-bit M and C cells take as much room as L and
  // F.
  Bytes values(retain_cell_count(ranges) * 4);
  for (std::size_t i = 0; i < values.size() / 4; ++i) {
    // Starting at 1 keeps every stored value apart from the 0 of a fresh context, so a loaded cell
    // can be told from an untouched one.
    put_u32le(values.data() + 4 * i, static_cast<std::uint32_t>(i + 1));
  }
  Bytes file(retained_file_size(ranges));
  EXPECT_EQ(encode_retained(ranges, tag, values.data(), file.data(), file.size()), file.size());
  return file;
}

// The condition is tried before the clock is read, so one that already holds succeeds at once, and
// one that came true during the last sleep still counts. A condition may do work too: one that
// calls retain_poll keeps the store going every 2 ms or so.
template <typename Condition>
bool within_ms(int ms, Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(RetainRangesText, ParsesAndRefuses) {
  struct Case {
    const char* Text;
    RetainParse Result;
    std::size_t Cells;
  };
  // Both ends of a range count: M0-M10,L10-L20 is 11 + 11 = 22 cells, and the default text is 1000
  // + 100 + 1000 + 1000 = 3100. Overlap is judged within one area, so M10 and L10 do not collide.
  // The text "none" is an accepted empty set, while an empty text is refused. The last text names
  // 17 separate ranges.
  const Case cases[] = {
      {"M8000-M8999,C800-C899,L8000-L8999,F8000-F8999", RetainParse::Ok, 3100},
      {"m0-9999", RetainParse::Ok, 10000},
      {"L5", RetainParse::Ok, 1},
      {"f10-f10", RetainParse::Ok, 1},
      {"none", RetainParse::Ok, 0},
      {"", RetainParse::BadArea, 0},
      {"U5", RetainParse::BadArea, 0},
      {"T0-T9", RetainParse::BadArea, 0},
      {"M5-L9", RetainParse::BadArea, 0},
      {"M10000", RetainParse::BadNumber, 0},
      {"M123456", RetainParse::BadNumber, 0},
      {"M", RetainParse::BadNumber, 0},
      {"M5,", RetainParse::BadArea, 0},
      {"M5;M6", RetainParse::BadNumber, 0},
      {"M9-M8", RetainParse::Reversed, 0},
      {"M0-M10,M10-M20", RetainParse::Overlap, 0},
      {"M0-M10,L10-L20", RetainParse::Ok, 22},
      {"M0,M1,M2,M3,M4,M5,M6,M7,M8,M9,M10,M11,M12,M13,M14,M15,M16", RetainParse::TooMany, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    // Starts from 3100 cells rather than none, so a parse that cleared or half filled r before
    // refusing would show in the count.
    RetainRanges r = default_retain_ranges();
    EXPECT_EQ(parse_retain_ranges(c.Text, r), c.Result);
    // A refused text leaves the ranges as they were.
    EXPECT_EQ(retain_cell_count(r), c.Result == RetainParse::Ok ? c.Cells : 3100u);
  }
  char text[128];
  retain_ranges_text(default_retain_ranges(), text, sizeof text);
  EXPECT_STREQ(text, "M8000-M8999,C800-C899,L8000-L8999,F8000-F8999");
}

// A store cut at any length or with any byte changed loads nothing at all.
TEST_F(Retained, ADamagedStoreIsRefusedWhole) {
  // 10 + 2 + 1 + 3 = 16 cells, the count expected of the whole file below.
  const RetainRanges ranges = ranges_of("M8000-M8009,C800-C801,F8000,L8000-L8002");
  const Bytes good = store_bytes(ranges, ProgramTag{});
  // Each trial gets a new context and a new store, so nothing an earlier trial loaded can be taken
  // for this one's. One cell per area is looked at; F is compared by its bits, because the stored
  // patterns are small integers and not ordinary float values.
  auto load = [&](const Bytes& file) {
    write_file(RETAIN_FILE_NAME, file);
    auto fresh = make_runtime_context();
    RetainStore store;
    EXPECT_TRUE(retain_prepare(store, ranges, 200));
    const RetainLoaded loaded = load_retained(store, *fresh, PresetNames{});
    const bool untouched = fresh->M[8000] == 0 && fresh->C[800] == 0 && fresh->L[8002] == 0
                        && std::bit_cast<std::uint32_t>(fresh->F[8000]) == 0;
    return std::pair{loaded, untouched};
  };
  // The unharmed file has to load first; otherwise the refusals below would prove nothing about
  // the damage.
  const auto [whole, _] = load(good);
  ASSERT_EQ(whole.Result, RetainLoad::Loaded);
  EXPECT_EQ(whole.Cells, 16u);
  // Runs from an empty file to one a single byte short. Even the empty one is WrongLength, not
  // Missing.
  for (std::size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    const auto [loaded, untouched] = load(Bytes(good.begin(), good.begin() + static_cast<long>(n)));
    EXPECT_EQ(loaded.Result, RetainLoad::WrongLength);
    EXPECT_TRUE(untouched);
  }
  for (std::size_t at = 0; at < good.size(); ++at) {
    // Lowest bit, highest bit and all bits. An XOR with a nonzero mask changes the byte whatever
    // it held. The exact refusal is left open, and just Loaded is ruled out.
    for (std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
      SCOPED_TRACE(at);
      Bytes bad = good;
      bad[at] = static_cast<std::uint8_t>(bad[at] ^ flip);
      const auto [loaded, untouched] = load(bad);
      EXPECT_NE(loaded.Result, RetainLoad::Loaded);
      EXPECT_TRUE(untouched);
    }
  }
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_EQ(load(longer).first.Result, RetainLoad::WrongLength);
}

// The store written under the program now loaded is newer than the presets;
// one of another program (the end of a download that was not followed by its
// store) leaves the presets what they named.
TEST_F(Retained, PresetsAndRetainedValuesInOrder) {
  const RetainRanges ranges = ranges_of("M8000-M8001");
  ImageBuilder b;
  add_end(b);
  load_image(*ctx, b);
  // Taken after load_image, so that it describes the image now in ctx.
  const ProgramTag mine = program_tag(*ctx);
  struct Case {
    const char* Name;
    ProgramTag Tag;
    std::uint16_t M8000;  // named by a preset as 77
    std::uint16_t M8001;  // not named
  };
  // The file holds 1 for M8000 and 2 for M8001. Under the same tag the stored 1 replaces the
  // preset's 77; under another tag 77 stays, yet M8001 still takes its 2 because no preset names
  // it. A differing size is enough to make the tag another program's.
  const Case cases[] = {
      {"the same program", mine, 1, 2},
      {"another program", ProgramTag{mine.Size + 1, mine.Crc}, 77, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    write_file(RETAIN_FILE_NAME, store_bytes(ranges, c.Tag));
    // Stands in for a preset file already loaded: the value in the cell and, below, its bit in
    // named. Set again for each case, since the cases share ctx.
    ctx->M[8000] = 77;
    ctx->M[8001] = 0;
    PresetNames named;
    named.set(preset_name_bit(AREA_M, 8000));
    RetainStore store;
    ASSERT_TRUE(retain_prepare(store, ranges, 200));
    const RetainLoaded loaded = load_retained(store, *ctx, named);
    EXPECT_EQ(loaded.Result, RetainLoad::Loaded);
    EXPECT_EQ(ctx->M[8000], c.M8000);
    EXPECT_EQ(ctx->M[8001], c.M8001);
  }
  // Cells the ranges no longer hold stay as they are.
  write_file(RETAIN_FILE_NAME, store_bytes(ranges, mine));
  // The file still carries 2 for M8001, so a 0 here shows whether that value was left out.
  ctx->M[8001] = 0;
  RetainStore narrower;
  ASSERT_TRUE(retain_prepare(narrower, ranges_of("M8000"), 200));
  EXPECT_EQ(load_retained(narrower, *ctx, PresetNames{}).Cells, 1u);
  EXPECT_EQ(ctx->M[8001], 0);
}

// Gives 0 when there is no such file. A new file moved over the old name shows as a different
// inode, even with equal contents.
ino_t inode_of(const char* name) {
  struct stat st {};
  return ::stat(name, &st) == 0 ? st.st_ino : 0;
}

// No file while nothing retained changed; a change reaches the file, the same
// values again do not rewrite it, and a cleared value is written as cleared.
TEST_F(Retained, WritesOnlyWhatChanged) {
  RetainStore store;
  ASSERT_TRUE(retain_prepare(store, default_retain_ranges(), 20));
  ASSERT_EQ(load_retained(store, *ctx, PresetNames{}).Result, RetainLoad::Missing);
  ASSERT_TRUE(retain_start(store, *ctx));
  ctx->M[100] = 5;  // not retained
  // Fifty sleeps of at least 1 ms outlast the 20 ms between writes more than twice, so a write
  // merely held back by that gap would have appeared.
  for (int i = 0; i < 50; ++i) {
    retain_poll(store, *ctx, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(fs::exists(RETAIN_FILE_NAME));
  ctx->L[8000] = 41;
  ctx->F[8999] = 2.5f;
  retain_poll(store, *ctx, false);
  ASSERT_TRUE(within_ms(2000, [&] {
    retain_poll(store, *ctx, false);
    return fs::exists(RETAIN_FILE_NAME);
  }));
  const ino_t first = inode_of(RETAIN_FILE_NAME);
  for (int i = 0; i < 50; ++i) {
    retain_poll(store, *ctx, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::uint32_t writes = 0;
  std::uint32_t failures = 0;
  retain_counts(store, writes, failures);
  // Two cells changed before the poll, and one write carried both.
  EXPECT_EQ(writes, 1u);
  EXPECT_EQ(failures, 0u);
  EXPECT_EQ(inode_of(RETAIN_FILE_NAME), first);
  ctx->L[8000] = 0;  // cleared over the link, say
  // No poll comes between the change and the close, so the close itself has to write it.
  retain_close(store, *ctx);
  retain_counts(store, writes, failures);
  EXPECT_EQ(writes, 2u);
  auto after = make_runtime_context();
  // Both cells start with values other than the stored ones, so the load must set each of them,
  // the stored 0 included.
  after->F[8999] = 0;
  after->L[8000] = 99;
  RetainStore again;
  ASSERT_TRUE(retain_prepare(again, default_retain_ranges(), 20));
  EXPECT_EQ(load_retained(again, *after, PresetNames{}).Result, RetainLoad::Loaded);
  EXPECT_EQ(after->L[8000], 0u);
  EXPECT_EQ(after->F[8999], 2.5f);
}

// A stop's write does not wait out the gap between writes.
TEST_F(Retained, AnUrgentChangeGoesAtOnce) {
  RetainStore store;
  // With a minute between writes and waits of two seconds, the second write can be in time just
  // because it is urgent.
  ASSERT_TRUE(retain_prepare(store, ranges_of("C800"), 60000));
  ASSERT_TRUE(retain_start(store, *ctx));
  ctx->C[800] = 1;
  retain_poll(store, *ctx, false);
  ASSERT_TRUE(within_ms(2000, [&] { return fs::exists(RETAIN_FILE_NAME); }));
  ctx->C[800] = 2;
  retain_poll(store, *ctx, true);
  std::uint32_t writes = 0;
  std::uint32_t failures = 0;
  // This condition reads the counts without polling, so the single urgent poll must be enough.
  EXPECT_TRUE(within_ms(2000, [&] {
    retain_counts(store, writes, failures);
    return writes == 2;
  }));
  retain_close(store, *ctx);
}

}  // namespace
