/*
 * Checks the program and preset files: their bytes on disk, what loading them does to a
 * RuntimeContext, and how a new program and its presets replace the old pair. Records and pairing
 * files are built byte by byte in record and pairing_of, apart from the code under test, so they
 * pin the file format. Loading tests go from write_file to a load call and then look at the cells;
 * storing tests put an image into the context with install, store it and read the file back. The
 * last test touches no file and compares path spellings alone.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "controller/stored_files.hpp"
#include "memory/bytes.hpp"
#include "memory/runtime_context.hpp"
#include "own_folder.hpp"

namespace {

using namespace own_folder;

struct StoredFiles : InOwnFolder {};

// Byte 0 is the area, bytes 1 and 2 the index, bytes 3 to 6 the value, low byte first. Nothing is
// range-checked, so tests can also build records that a load has to skip.
Bytes record(std::uint8_t area, std::uint16_t index, std::uint32_t value) {
  Bytes r(PRESET_RECORD_SIZE);
  r[0] = area;
  put_u16le(r.data() + 1, index);
  put_u32le(r.data() + 3, value);
  return r;
}

// Parts may have any length, so an incomplete record can be put at the end as a broken tail.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST_F(StoredFiles, ExistenceAndDeletion) {
  EXPECT_EQ(program_file_exists(), 0);
  EXPECT_EQ(preset_file_exists(), 0);
  // Deleting when neither file is there gives 0, the same answer as deleting both below.
  EXPECT_EQ(delete_stored_files(), 0);
  write_file(PROGRAM_FILE_NAME, {0xFE});
  // An empty preset file still counts as existing.
  write_file(PRESET_FILE_NAME, {});
  EXPECT_EQ(program_file_exists(), 1);
  EXPECT_EQ(preset_file_exists(), 1);
  EXPECT_EQ(delete_stored_files(), 0);
  EXPECT_FALSE(fs::exists(PROGRAM_FILE_NAME));
  EXPECT_FALSE(fs::exists(PRESET_FILE_NAME));
}

TEST_F(StoredFiles, AppendedRecordsAreSevenLittleEndianBytes) {
  ASSERT_EQ(append_preset_record(AREA_M, 0x1234, 0x0000BEEF), PresetWrite::Ok);
  // Area 9 and index 0xFFFF are written as given: appending does not judge them, and it is the
  // load that skips records without a cell.
  ASSERT_EQ(append_preset_record(9, 0xFFFF, 0x89ABCDEF), PresetWrite::Ok);
  EXPECT_EQ(read_file(PRESET_FILE_NAME),
            (Bytes{5, 0x34, 0x12, 0xEF, 0xBE, 0, 0, 9, 0xFF, 0xFF, 0xEF, 0xCD, 0xAB, 0x89}));
}

TEST_F(StoredFiles, AppendFailsWhenTheFileCannotBeOpened) {
  // A directory under the file's name cannot be opened for writing, whoever runs the test; taking
  // away permissions would not stop root.
  fs::create_directory(PRESET_FILE_NAME);
  EXPECT_EQ(append_preset_record(AREA_M, 1, 2), PresetWrite::CannotOpen);
}

// A record written again goes over its old place; a file too long to hold
// one record per variable is left to appending.
TEST_F(StoredFiles, RecordsAreFoundAgainAndWrittenOverInPlace) {
  write_file(PRESET_FILE_NAME,
             join({record(AREA_M, 5, 1), record(AREA_U, 5, 1), record(AREA_M, 5, 2)}));
  // One entry per variable, for five areas counted from AREA_T. An entry holds the record's byte
  // offset plus 1, so that 0 can mean no record. M 5 is at bytes 0 and 14; the later one wins and
  // gives 14 + 1 = 15.
  std::vector<std::uint32_t> at(5 * AREA_SIZE, 0);
  index_preset_file(PRESET_FILE_NAME, at.data(), AREA_T);
  EXPECT_EQ(at[(AREA_M - AREA_T) * AREA_SIZE + 5], 15u) << "the last record, at byte 14";
  // Back from the table's form to the plain byte offset, 14, that put_preset_record takes.
  std::int64_t offset = at[(AREA_M - AREA_T) * AREA_SIZE + 5] - 1;
  ASSERT_EQ(put_preset_record(PRESET_FILE_NAME, offset, AREA_M, 5, 3), PresetWrite::Ok);
  // A negative offset asks for an append, and the call puts the new record's place into the
  // variable: after three records of 7 bytes that is 21.
  std::int64_t appended = -1;
  ASSERT_EQ(put_preset_record(PRESET_FILE_NAME, appended, AREA_L, 1, 4), PresetWrite::Ok);
  EXPECT_EQ(appended, 21);
  EXPECT_EQ(read_file(PRESET_FILE_NAME), join({record(AREA_M, 5, 1), record(AREA_U, 5, 1),
                                               record(AREA_M, 5, 3), record(AREA_L, 1, 4)}));

  Bytes too_long;
  // The <= makes one record more than the table has entries. Taking the index modulo AREA_SIZE
  // keeps each record valid by itself, so the file's length is the one thing wrong with it.
  for (std::uint32_t i = 0; i <= 5 * AREA_SIZE; ++i) {
    const Bytes r = record(AREA_M, static_cast<std::uint16_t>(i % AREA_SIZE), i);
    too_long.insert(too_long.end(), r.begin(), r.end());
  }
  write_file(PRESET_FILE_NAME, too_long);
  std::vector<std::uint32_t> none(5 * AREA_SIZE, 0);
  index_preset_file(PRESET_FILE_NAME, none.data(), AREA_T);
  EXPECT_EQ(none, std::vector<std::uint32_t>(5 * AREA_SIZE, 0));
}

TEST_F(StoredFiles, PresetRecordsReachTheirCells) {
  const std::uint32_t nan_pattern = 0x7F800001;  // a signalling NaN: no conversion may touch it
  // Pairs the last index of an area with the first one past it: 99 and 100 for T, 9999 and 10000
  // for C and L. I, O, U and area 8 are skipped whatever the index, and skipped records do not
  // spoil the Ok. M 7 comes twice, and the later value stays.
  write_file(PRESET_FILE_NAME,
             join({record(AREA_T, 99, 0x01020304), record(AREA_T, 100, 7),
                   record(AREA_C, 9999, 0xFFFF1234), record(AREA_C, 10000, 1),
                   record(AREA_I, 1, 1), record(AREA_O, 1, 1), record(AREA_U, 1, 1),
                   record(8, 1, 1), record(AREA_M, 10000, 1), record(AREA_M, 7, 5),
                   record(AREA_M, 7, 7), record(AREA_F, 3, nan_pattern),
                   record(AREA_F, 10000, 1), record(AREA_L, 9999, 0xDEADBEEF),
                   record(AREA_L, 10000, 1)}));
  ASSERT_EQ(load_preset_file(*ctx), PresetLoad::Ok);
  EXPECT_EQ(ctx->Timers[99].Preset, 0x01020304u);
  // The record sets the preset alone; the running value is not started from it.
  EXPECT_EQ(ctx->Timers[99].Remaining, 0u);
  // A C cell takes the low 16 bits of the record's value: 0xFFFF1234 becomes 0x1234.
  EXPECT_EQ(ctx->C[9999], 0x1234);
  EXPECT_EQ(ctx->M[7], 7);
  // Compared as bits because a NaN is unequal even to itself.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(ctx->F[3]), nan_pattern);
  EXPECT_EQ(ctx->L[9999], 0xDEADBEEFu);
  // The OR is 0 just when all three cells are. Index 1 is the one the skipped records named.
  EXPECT_EQ(ctx->I[1] | ctx->O[1] | ctx->U[1], 0);
  EXPECT_EQ(ctx->M[1] | ctx->C[1], 0) << "a skipped record must not land anywhere";
}

TEST_F(StoredFiles, PresetFileResults) {
  struct Case {
    const char* what;
    Bytes file;
    PresetLoad result;
    std::uint16_t m1, m2;
  };
  // Whole records ahead of a broken tail are still applied: with 15 bytes, M 1 and M 2 get their
  // values although the result is ShortRead. Six bytes are one short of a record and change
  // nothing. An empty file is a valid one without presets.
  const Case cases[] = {
      {"empty", {}, PresetLoad::Ok, 0, 0},
      {"one whole record", record(AREA_M, 1, 11), PresetLoad::Ok, 11, 0},
      {"broken tail", join({record(AREA_M, 1, 11), record(AREA_M, 2, 22), {AREA_M}}),
       PresetLoad::ShortRead, 11, 22},
      {"six bytes", Bytes{AREA_M, 1, 0, 11, 0, 0}, PresetLoad::ShortRead, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fresh = make_runtime_context();
    write_file(PRESET_FILE_NAME, c.file);
    EXPECT_EQ(load_preset_file(*fresh), c.result);
    EXPECT_EQ(fresh->M[1], c.m1);
    EXPECT_EQ(fresh->M[2], c.m2);
  }
  fs::remove(PRESET_FILE_NAME);
  EXPECT_EQ(load_preset_file(*ctx), PresetLoad::CannotOpen);
  // On Linux a directory can be opened for reading and fails at the first read, so this case needs
  // an answer of its own.
  fs::create_directory(PRESET_FILE_NAME);
  EXPECT_EQ(load_preset_file(*ctx), PresetLoad::CannotOpen);
}

// The context gets its own copy, with pointer and size set together. An empty image leaves a
// non-null pointer with size 0, a different state from no image at all.
void install(RuntimeContext& ctx, const Bytes& image) {
  ctx.Image = std::make_unique<std::uint8_t[]>(image.size());
  std::copy(image.begin(), image.end(), ctx.Image.get());
  ctx.ImageSize = static_cast<std::uint32_t>(image.size());
}

TEST_F(StoredFiles, ProgramRoundTrip) {
  const Bytes image{0x82, 0x01, 0x05, 0x00, 0xFE, 0x00, 0x7F};
  install(*ctx, image);
  ASSERT_EQ(store_program_file(*ctx), ProgramStore::Ok);
  EXPECT_EQ(read_file(PROGRAM_FILE_NAME), image);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
      << "no temporary file may stay behind";
  auto loaded = make_runtime_context();
  // A different image of three bytes is there first, so the load has to replace both contents and
  // size.
  install(*loaded, {1, 2, 3});
  ASSERT_EQ(load_program_file(*loaded), ProgramLoad::Ok);
  ASSERT_EQ(loaded->ImageSize, image.size());
  EXPECT_EQ(Bytes(loaded->Image.get(), loaded->Image.get() + loaded->ImageSize), image);
}

TEST_F(StoredFiles, AnEmptyImageIsNeverStored) {
  // An older program file is put there so that the refused store can be seen to remove it as well.
  write_file(PROGRAM_FILE_NAME, {0xFE});
  EXPECT_EQ(store_program_file(*ctx), ProgramStore::Failed);  // no image at all
  EXPECT_FALSE(fs::exists(PROGRAM_FILE_NAME));
  // Now there is a pointer but no bytes: the size alone must be enough to refuse.
  install(*ctx, {});
  EXPECT_EQ(store_program_file(*ctx), ProgramStore::Failed);
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(StoredFiles, AFailedStoreLeavesNoProgramFileAndKeepsTheImage) {
  // A directory in the way makes the replacement fail.
  fs::create_directories(fs::path(PROGRAM_FILE_NAME) / "in-the-way");
  install(*ctx, {0xFE});
  EXPECT_EQ(store_program_file(*ctx), ProgramStore::Failed);
  // The temporary file has to go on the failing path too, not just after a successful store.
  EXPECT_FALSE(fs::exists(std::string(PROGRAM_FILE_NAME) + ".tmp"));
  ASSERT_EQ(ctx->ImageSize, 1u);
  EXPECT_EQ(ctx->Image[0], 0xFE);
}

TEST_F(StoredFiles, LoadProgramFailures) {
  install(*ctx, {0xFE});
  EXPECT_EQ(load_program_file(*ctx), ProgramLoad::CannotOpen) << "missing file";
  EXPECT_EQ(ctx->ImageSize, 1u) << "the previous image stays after -1";
  fs::create_directory(PROGRAM_FILE_NAME);
  EXPECT_EQ(load_program_file(*ctx), ProgramLoad::CannotOpen) << "a directory is no program file";
  EXPECT_EQ(ctx->ImageSize, 1u);
  fs::remove(PROGRAM_FILE_NAME);
  write_file(PROGRAM_FILE_NAME, {});
  // An empty file does open, so this is ShortRead, and unlike CannotOpen it drops the previous
  // image, pointer and size together.
  EXPECT_EQ(load_program_file(*ctx), ProgramLoad::ShortRead);
  EXPECT_EQ(ctx->Image, nullptr);
  EXPECT_EQ(ctx->ImageSize, 0u);
}

// The pairing file as a download's end writes it: "VPRP", the program's size
// and CRC-32, 1 when pending presets belong to it, the CRC-32 of those bytes.
Bytes pairing_of(const Bytes& program, bool presets) {
  // Thirteen bytes: the mark at 0, the size at 4, the program's CRC at 8 and the flag at 12. With
  // the four check bytes the file has 17.
  Bytes p{'V', 'P', 'R', 'P', 0, 0, 0, 0, 0, 0, 0, 0, presets ? std::uint8_t{1} : std::uint8_t{0}};
  put_u32le(p.data() + 4, static_cast<std::uint32_t>(program.size()));
  put_u32le(p.data() + 8, crc32_of(program.data(), program.size()));
  Bytes check(4);
  // Has to come after the size and CRC are filled in, because the check covers all 13 bytes.
  put_u32le(check.data(), crc32_of(p.data(), p.size()));
  return join({p, check});
}

// What a kill at each step of a download's end leaves, and the pair the
// next start makes of it: always a program with its own presets, and no
// pending file or pairing left.
TEST_F(StoredFiles, EveryStateADownloadsEndLeavesSettlesToOnePair) {
  // The programs differ in length and the two presets give M 20 different values, so a mixed pair
  // cannot pass for a matching one.
  const Bytes old_program{0x01, 0xFE};
  const Bytes new_program{0x02, 0x02, 0xFE};
  const Bytes old_presets = record(AREA_M, 20, 1);
  const Bytes new_presets = record(AREA_M, 20, 2);
  struct Case {
    const char* Name;
    const Bytes* Program;
    const Bytes* Presets;       // nullptr: no preset file
    bool Pending;               // the new presets wait in the pending file
    const Bytes* PairedWith;    // nullptr: no pairing file
    bool PairedPresets;
    PresetPairing Result;
    const Bytes* ProgramAfter;
    const Bytes* PresetsAfter;  // nullptr: no preset file
  };
  // The pairing decides. If it names the program on disk, the download is completed: pending
  // presets move into place, presets already moved stay, and with the flag at 0 the old preset
  // file goes. If it is absent or names another program, the pending presets are dropped. In
  // "before the program" the pairing names the three-byte program while the two-byte one is on
  // disk, so the old pair stays.
  const Case cases[] = {
      {"before the pairing", &old_program, &old_presets, true, nullptr, false,
       PresetPairing::Forgotten, &old_program, &old_presets},
      {"before the program", &old_program, &old_presets, true, &new_program, true,
       PresetPairing::Forgotten, &old_program, &old_presets},
      {"before the presets' move", &new_program, &old_presets, true, &new_program, true,
       PresetPairing::Completed, &new_program, &new_presets},
      {"before the pairing went", &new_program, &new_presets, false, &new_program, true,
       PresetPairing::Completed, &new_program, &new_presets},
      {"a new program without presets", &new_program, &old_presets, false, &new_program, false,
       PresetPairing::Completed, &new_program, nullptr},
      {"nothing pending", &old_program, &old_presets, false, nullptr, false, PresetPairing::None,
       &old_program, &old_presets},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The cases share one folder; without this a case with no preset or pairing file would find
    // the last one's.
    for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
    write_file(PROGRAM_FILE_NAME, *c.Program);
    if (c.Presets != nullptr) write_file(PRESET_FILE_NAME, *c.Presets);
    if (c.Pending) write_file(PENDING_PRESET_FILE_NAME, new_presets);
    if (c.PairedWith != nullptr) {
      write_file(PRESET_PAIRING_FILE_NAME, pairing_of(*c.PairedWith, c.PairedPresets));
    }
    EXPECT_EQ(settle_pending_presets(), c.Result);
    EXPECT_EQ(read_file(PROGRAM_FILE_NAME), *c.ProgramAfter);
    // Existence is checked apart from contents, since read_file gives empty bytes for a missing
    // file as well as for an empty one.
    EXPECT_EQ(fs::exists(PRESET_FILE_NAME), c.PresetsAfter != nullptr);
    if (c.PresetsAfter != nullptr) {
      EXPECT_EQ(read_file(PRESET_FILE_NAME), *c.PresetsAfter);
    }
    EXPECT_FALSE(fs::exists(PENDING_PRESET_FILE_NAME));
    EXPECT_FALSE(fs::exists(PRESET_PAIRING_FILE_NAME));
  }
}

// A whole download's end leaves the new program, its presets and nothing else.
TEST_F(StoredFiles, AProgramIsStoredWithItsPendingPresets) {
  write_file(PROGRAM_FILE_NAME, {0x01, 0xFE});
  write_file(PRESET_FILE_NAME, record(AREA_M, 20, 1));
  write_file(PENDING_PRESET_FILE_NAME, record(AREA_M, 20, 2));
  // The new program comes from the context's image, while its presets already wait in the pending
  // file.
  install(*ctx, {0x02, 0xFE});
  ASSERT_TRUE(store_program_with_pending_presets(*ctx));
  EXPECT_EQ(read_file(PROGRAM_FILE_NAME), (Bytes{0x02, 0xFE}));
  EXPECT_EQ(read_file(PRESET_FILE_NAME), record(AREA_M, 20, 2));
  // Two entries, the program and its presets, leave no room for a pending, pairing or temporary
  // file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

// The web server asks whether a path names the open upload's page: every
// spelling that opens the same file does, and nothing else.
TEST(PageUploadCovers, EverySpellingOfThePageAndNoOther) {
  PageUpload upload;
  std::snprintf(upload.Path.data(), upload.Path.size(), "%s", "docs/page.html");
  // The path already matches here, so it is the Open flag that makes the answer false.
  EXPECT_FALSE(page_upload_covers(upload, "docs/page.html")) << "no upload open";
  upload.Open = true;
  struct Case {
    const char* Path;
    bool Covered;
  };
  // Repeated slashes, "." parts, backslashes and a leading slash make no difference. Whole names
  // have to match, though: a parent folder, a path below the page, or a name one letter shorter or
  // longer is not covered.
  const Case cases[] = {
      {"docs/page.html", true},   {"docs//page.html", true},  {"./docs/./page.html", true},
      {"docs\\page.html", true},  {"/docs/page.html", true},  {"docs/page.htm", false},
      {"docs/page.html/x", false}, {"docs", false},            {"docs/page.htmlx", false},
      {"doc/page.html", false},    {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(page_upload_covers(upload, c.Path), c.Covered) << c.Path;
}

}  // namespace
