// Faults around the stored files, with the real binary: files that cannot be
// written, kills in the middle of downloads, and damaged files at start.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "controller/stored_files.hpp"
#include "robust_support.hpp"

namespace robust {
namespace {

enum class Block { FileSizeLimit, DirectoryRemoved, DirectoryReadOnly };

// Where the stored program cannot be written, the download is still taken
// into memory and runs; only the store is refused.
TEST(Faults, AStoreThatFailsIsRejectedAndTheProgramInMemoryRuns) {
  struct Case {
    const char* Name;
    Block How;
  };
  const Case cases[] = {
      {"files cannot grow past 1 KB", Block::FileSizeLimit},
      {"working directory removed", Block::DirectoryRemoved},
      {"working directory read-only", Block::DirectoryReadOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Permissions do not stop root; the other two cases do.
    if (c.How == Block::DirectoryReadOnly && geteuid() == 0) continue;
    TempDir dir;
    const Bytes first = marked_program(1);
    write_bytes(dir.Path / PROGRAM_FILE_NAME, first);
    Rt rt;
    if (c.How == Block::FileSizeLimit) rt.FileSizeLimit = 1024;
    start_rt(rt, dir.Path);
    const int fd = connect_to(rt.Port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(passing(fd, 7));
    ASSERT_EQ(m_value(fd, 8), 1);
    std::error_code ec;
    if (c.How == Block::DirectoryRemoved) fs::remove_all(dir.Path, ec);
    if (c.How == Block::DirectoryReadOnly) {
      fs::permissions(dir.Path, fs::perms::owner_read | fs::perms::owner_exec, ec);
    }
    const Bytes second = marked_program(2, 600);  // about 2.4 KB: past the limit
    ASSERT_TRUE(send_download(fd, second));
    EXPECT_EQ(read_payload(fd), VERIFIED);
    EXPECT_EQ(read_payload(fd), REJECTED);
    EXPECT_TRUE(passing(fd, 7));
    EXPECT_EQ(m_value(fd, 8), 2);
    // A second attempt fares the same: nothing was left half done.
    ASSERT_TRUE(send_download(fd, second));
    EXPECT_EQ(read_payload(fd), VERIFIED);
    EXPECT_EQ(read_payload(fd), REJECTED);
    EXPECT_TRUE(passing(fd, 7));
    EXPECT_TRUE(still_running(rt));
    socket_close(fd);
    EXPECT_EQ(stop_rt(rt), 0);
  }
}

// Killed at any moment of a download, the run-time finds at the next start
// either the program it had or the one being downloaded, whole.
TEST(Faults, KilledDuringDownloadsEveryRestartFindsAWholeProgram) {
  constexpr int KILLS = 20;
  TempDir dir;
  std::mt19937 random(20261218);
  std::vector<Bytes> images;
  for (int k = 0; k < KILLS; ++k) {
    images.push_back(marked_program(static_cast<std::uint16_t>(100 + k), (k * 397) % 1500));
  }
  int found_new = 0;
  int expected_mark = -1;  // no program yet
  Bytes on_disk;
  const fs::path stored = dir.Path / PROGRAM_FILE_NAME;
  for (int k = 0; k < KILLS; ++k) {
    SCOPED_TRACE(k);
    Rt rt;
    const int fd = start_connected(rt, dir.Path);
    ASSERT_GE(fd, 0);
    if (expected_mark >= 0) {
      ASSERT_TRUE(passing(fd, 7));
      EXPECT_EQ(m_value(fd, 8), expected_mark);
    }
    // Most kills land in the store after the last block; some earlier.
    const Bytes& image = images[static_cast<std::size_t>(k)];
    if (random() % 4 == 0) {
      const auto size = static_cast<std::uint32_t>(image.size());
      ASSERT_EQ(round_trip(fd, cat({{CMD_DOWNLOAD_BEGIN}, u32(size), {'r', 't'}})), DONE);
      send_bytes(fd, frame_of(cat({{CMD_DOWNLOAD_BLOCK}, u32(0), u32(100),
                                   Bytes(image.begin(), image.begin() + 100)})));
    } else {
      ASSERT_TRUE(send_download(fd, image));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    rt.kill_now();
    socket_close(fd);
    const Bytes now = file_bytes(stored);
    ASSERT_TRUE(now == image || now == on_disk) << "a program file that is neither whole one";
    if (now == image) {
      ++found_new;
      expected_mark = 100 + k;
    }
    on_disk = now;
  }
  // Both outcomes happened, or the kills did not land where they should.
  EXPECT_GT(found_new, 0);
  EXPECT_LT(found_new, KILLS);
}

Bytes preset(std::uint8_t area, std::uint16_t index, std::uint32_t value) {
  return cat({{area}, u16(index), u32(value)});
}

// Damaged stored files at start: the run-time says what it could not load,
// and runs and answers either way.
TEST(Faults, DamagedStoredFilesAtStart) {
  const Bytes good = marked_program(5);
  Bytes garbage(4096);
  std::mt19937 random(7);
  for (std::uint8_t& b : garbage) b = static_cast<std::uint8_t>(random());
  const Bytes two = cat({preset(AREA_M, 20, 11), preset(AREA_M, 21, 12)});
  struct Case {
    const char* Name;
    bool HasProgram;
    Bytes Program;
    bool HasPresets;
    Bytes Presets;
    const char* Console;  // a line start-up must print
    bool Runs;            // the program passes
    int M20;              // M20 after start (-1: not looked at)
  };
  const Case cases[] = {
      {"preset file cut inside a record", true, good, true, Bytes(two.begin(), two.end() - 3),
       "PRD FILE EXISTS...ERROR LOAFING veltrona_prd.bin\n", true, 11},
      {"preset file of one byte", true, good, true, Bytes{AREA_M},
       "PRD FILE EXISTS...ERROR LOAFING veltrona_prd.bin\n", true, 0},
      {"preset records of bad areas and indexes", true, good, true,
       cat({preset(9, 1, 1), preset(AREA_M, 60000, 1), preset(AREA_I, 1, 1), preset(AREA_M, 20, 3)}),
       "PRD FILE EXISTS...veltrona_prd.bin LOADED\n", true, 3},
      {"empty preset file", true, good, true, Bytes{},
       "PRD FILE EXISTS...veltrona_prd.bin LOADED\n", true, 0},
      {"garbage program file", true, garbage, false, {},
       "veltrona_prog.bin LOADED, SWITCH TO RUN MODE\n", false, -1},
      {"empty program file", true, Bytes{}, true, two, "VELTRONA RT WIN32 CONSOLE LOADED\n", false,
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    if (c.HasProgram) write_bytes(dir.Path / PROGRAM_FILE_NAME, c.Program);
    if (c.HasPresets) write_bytes(dir.Path / PRESET_FILE_NAME, c.Presets);
    Rt rt;
    start_rt(rt, dir.Path);
    const int fd = connect_to(rt.Port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(wait_console(rt, c.Console)) << console_of(rt);
    const Bytes status = round_trip(fd, {CMD_RUN_CONTROL, RUN_STATUS});
    EXPECT_EQ(status.size(), 2u);
    if (c.Runs) {
      EXPECT_TRUE(passing(fd, 7));
    }
    if (c.M20 >= 0) {
      EXPECT_EQ(m_value(fd, 20), c.M20);
    }
    // Whatever was loaded, a good download replaces it.
    ASSERT_TRUE(send_download(fd, good));
    EXPECT_EQ(read_payload(fd), VERIFIED);
    EXPECT_EQ(read_payload(fd), DONE);
    ASSERT_EQ(round_trip(fd, {CMD_RUN_CONTROL, RUN_START}).empty(), false);
    EXPECT_TRUE(passing(fd, 7));
    EXPECT_EQ(m_value(fd, 8), 5);
    socket_close(fd);
    EXPECT_EQ(stop_rt(rt), 0);
  }
}

// Kills aimed just after a download's end, where the program and its presets
// are stored one after the other: every restart finds a program with its own
// presets, and no pending preset file is left behind. The kills go on until
// both outcomes (the old pair, the new pair) have been seen, within a bound.
TEST(Faults, KilledAfterADownloadEveryProgramStartsWithItsOwnPresets) {
  constexpr int KILLS_LEAST = 60;
  constexpr int KILLS_MOST = 300;
  TempDir dir;
  write_bytes(dir.Path / PROGRAM_FILE_NAME, marked_program(1000));
  write_bytes(dir.Path / PRESET_FILE_NAME, preset(AREA_M, 20, 1000));
  std::mt19937 random(20261231);
  constexpr std::uint32_t WINDOW_LEAST_US = 4000;
  constexpr std::uint32_t WINDOW_MOST_US = 500000;
  std::uint32_t window_us = WINDOW_LEAST_US;
  std::uint32_t last_us = 0;
  int found_new = 0;
  int found_old = 0;
  for (int k = 0; k < KILLS_MOST && (k < KILLS_LEAST || found_new == 0 || found_old == 0); ++k) {
    SCOPED_TRACE(k);
    // Each round downloads program mark k with the preset M20 = k.
    const auto mark = static_cast<std::uint16_t>(k);
    Rt rt;
    const int fd = start_connected(rt, dir.Path);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(passing(fd, 7));
    const int m8 = m_value(fd, 8);
    EXPECT_EQ(m_value(fd, 20), m8) << "a program started with another program's presets";
    EXPECT_FALSE(fs::exists(dir.Path / PENDING_PRESET_FILE_NAME));
    if (k > 0 && m8 == k - 1) {
      ++found_new;
      window_us = std::max(WINDOW_LEAST_US, std::min(window_us, 2 * last_us + 1));
    }
    if (k > 0 && m8 != k - 1) {
      ++found_old;
      window_us = std::min(WINDOW_MOST_US, window_us + window_us / 4);
    }
    const Bytes image = marked_program(mark, k % 7);
    const auto size = static_cast<std::uint32_t>(image.size());
    ASSERT_EQ(round_trip(fd, cat({{CMD_DOWNLOAD_BEGIN}, u32(size), {'r', 't'}})), DONE);
    ASSERT_EQ(round_trip(fd, cat({{CMD_DOWNLOAD_BLOCK}, u32(0), u32(size), image})), DONE);
    ASSERT_EQ(round_trip(fd, cat({{CMD_WRITE_VARIABLE, AREA_M}, u16(20), u16(mark)})), DONE);
    ASSERT_TRUE(send_bytes(fd, frame_of(cat({{CMD_DOWNLOAD_END}, u32(size), {'r', 't'}}))));
    // The stores take from microseconds (a disk cache) to tens of
    // milliseconds (a busy disk): the kills fall within a window that starts
    // at 4 ms and follows where the stores end on this machine, wider while
    // only the old pair comes back, narrower once the new one does.
    const std::uint32_t us = static_cast<std::uint32_t>(random() % window_us);
    if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
    rt.kill_now();
    socket_close(fd);
    last_us = us;
  }
  // Both outcomes happened, or the kills did not land where they should.
  EXPECT_GT(found_new, 0);
  EXPECT_GT(found_old, 0);
}

}  // namespace
}  // namespace robust
