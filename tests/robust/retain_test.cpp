// Retained values and the watchdog's recovery, with the real binary: kills at
// random moments, the working folder before and after, and a fault caused by
// an input that is fixed afterwards.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <random>

#include "controller/retained_store.hpp"
#include "controller/stored_files.hpp"
#include "memory/fault.hpp"
#include "robust_support.hpp"

namespace robust {
namespace {

// Counts its passes into L8000, a retained cell of the default range.
Bytes retained_counter() {
  ImageBuilder b;
  add_action(b, INC, Direct, AREA_L, 8000);
  add_end(b);
  return b.Bytes;
}

// The value of L index, or -1 when the read failed.
std::int64_t l_value(int fd, std::uint16_t index) {
  const Bytes r = round_trip(fd, cat({{CMD_READ_AREA, AREA_L}, u16(index), u16(1)}));
  if (r.size() != 5 || r[0] != REPLY_DONE) return -1;
  return std::int64_t{r[1]} | std::int64_t{r[2]} << 8 | std::int64_t{r[3]} << 16
       | std::int64_t{r[4]} << 24;
}

Bytes write_l(std::uint16_t index, std::uint32_t value) {
  return cat({{CMD_WRITE_VARIABLE, AREA_L}, u16(index), u32(value)});
}

// Loops for as long as I7 is on, then counts its passes in M7: with a
// watchdog, I7 on is a fault stop.
Bytes loop_while_i7() {
  ImageBuilder b;
  const std::uint32_t loop = add_action(b, JUMP, Displacement);
  add_bit_test(b, CODE_AND, SENSE_STATE, KIND_I, 7);
  set_displacement(b, loop, loop);
  add_action(b, INC, Direct, AREA_M, 7);
  add_end(b);
  return b.Bytes;
}

// veltrona-link against rt, as an engineer would use it.
test_support::ToolRun link_tool(const Rt& rt, std::vector<std::string> args) {
  args.insert(args.begin(), "--port=" + std::to_string(rt.Port));
  return test_support::run_tool(VELTRONA_LINK_PATH, args, 15000);
}

// Every file of the folder with its bytes and inode: a store written again,
// even with the same bytes, has a new inode.
using Folder = std::map<std::string, std::pair<Bytes, ino_t>>;
Folder folder_of(const fs::path& dir) {
  Folder files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    files[fs::relative(e.path(), dir).string()] = {file_bytes(e.path()), st.st_ino};
  }
  return files;
}

// SIGKILL at 100 moments: the value after each restart is at least what was
// read 300 ms before the kill, and the store always loads.
TEST(Retain, ACountSurvivesKillsAtRandomMoments) {
  constexpr int KILLS = 100;
  TempDir dir;
  write_bytes(dir.Path / PROGRAM_FILE_NAME, retained_counter());
  std::mt19937 random(20261231);
  std::int64_t before_kill = 0;
  for (int k = 0; k < KILLS; ++k) {
    SCOPED_TRACE(k);
    Rt rt;
    const int fd = start_connected(rt, dir.Path, {"-CYCLE=1"});
    ASSERT_GE(fd, 0);
    const std::int64_t at_start = l_value(fd, 8000);
    ASSERT_GE(at_start, before_kill) << "a value older than 300 ms came back";
    if (k > 0) {
      EXPECT_TRUE(wait_console(rt, "veltrona_ret.bin LOADED")) << console_of(rt);
    }
    before_kill = l_value(fd, 8000);
    ASSERT_GE(before_kill, 0);
    pause_ms(300 + static_cast<int>(random() % 60));
    rt.kill_now();
    socket_close(fd);
  }
  EXPECT_GT(before_kill, 0);
}

// Nothing retained changed: the folder is file for file what it was. A
// change writes the store; the same values again leave it as it is; a
// cleared value stays cleared at the next start.
TEST(Retain, TheStoreIsWrittenOnlyForChanges) {
  TempDir dir;
  write_bytes(dir.Path / PROGRAM_FILE_NAME, marked_program(3));
  fs::create_directory(dir.Path / PAGE_DIRECTORY);
  const Folder at_first = folder_of(dir.Path);
  {
    Rt rt;
    start_rt(rt, dir.Path);
    const int fd = connect_to(rt.Port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(passing(fd, 7));
    ASSERT_EQ(round_trip(fd, {CMD_RUN_CONTROL, RUN_STOP}), DONE);
    ASSERT_EQ(round_trip(fd, write_l(7999, 5)), DONE);  // just outside the range
    ASSERT_EQ(round_trip(fd, {CMD_RUN_CONTROL, RUN_START}), DONE);
    socket_close(fd);
    EXPECT_EQ(stop_rt(rt), 0);
  }
  EXPECT_EQ(folder_of(dir.Path), at_first);
  const fs::path store = dir.Path / RETAIN_FILE_NAME;
  {
    Rt rt;
    start_rt(rt, dir.Path);
    const int fd = connect_to(rt.Port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(round_trip(fd, write_l(8000, 41)), DONE);
    const auto deadline = deadline_in(DEADLINE_MS);
    while (!fs::exists(store) && remaining_ms(deadline) > 0) pause_ms(2);
    EXPECT_TRUE(fs::exists(store)) << "the change did not reach the disk";
    socket_close(fd);
    EXPECT_EQ(stop_rt(rt), 0);
  }
  const Folder with_store = folder_of(dir.Path);
  {
    Rt rt;
    start_rt(rt, dir.Path);
    const int fd = connect_to(rt.Port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(l_value(fd, 8000), 41);
    ASSERT_EQ(round_trip(fd, write_l(8000, 41)), DONE);  // the same value
    ASSERT_TRUE(passing(fd, 7));
    socket_close(fd);
    EXPECT_EQ(stop_rt(rt), 0);
  }
  EXPECT_EQ(folder_of(dir.Path), with_store) << "an unchanged store was written again";
  // Cleared with the link tool's ordinary write, the value stays cleared.
  {
    Rt rt;
    start_rt(rt, dir.Path);
    const int fd = connect_to(rt.Port);
    ASSERT_GE(fd, 0);
    EXPECT_NE(link_tool(rt, {"read", "L8000"}).Out.find(" 41 "), std::string::npos);
    const test_support::ToolRun cleared = link_tool(rt, {"write", "L8000=0"});
    EXPECT_EQ(cleared.Status, 0) << cleared.Out << cleared.Err;
    socket_close(fd);
    EXPECT_EQ(stop_rt(rt), 0);  // the shut-down writes what is pending
  }
  Rt rt;
  start_rt(rt, dir.Path);
  const int fd = connect_to(rt.Port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(l_value(fd, 8000), 0) << "a cleared value came back";
  socket_close(fd);
  EXPECT_EQ(stop_rt(rt), 0);
}

// A stop, by the link or by a fault, writes what changed at once, without
// waiting out the gap between writes (a minute here).
TEST(Retain, AStopOrAFaultStopWritesAtOnce) {
  const Bytes program = loop_while_i7();
  struct Case {
    const char* Name;
    Bytes Stop;  // the request that stops the controller
  };
  const Case cases[] = {
      {"stop over the link", {CMD_RUN_CONTROL, RUN_STOP}},
      {"watchdog fault", cat({{CMD_WRITE_VARIABLE, AREA_I}, u16(7), {1}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    write_bytes(dir.Path / PROGRAM_FILE_NAME, program);
    const std::vector<std::string> args{"-RETAIN=L8000", "-RETAINMS=60000", "-WATCHDOG=100"};
    const fs::path store = dir.Path / RETAIN_FILE_NAME;
    {
      Rt rt;
      const int fd = start_connected(rt, dir.Path, args);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(passing(fd, 7));
      // The first change goes at once; the next would wait half a minute.
      ASSERT_EQ(round_trip(fd, write_l(8000, 1)), DONE);
      const auto first = deadline_in(DEADLINE_MS);
      while (!fs::exists(store) && remaining_ms(first) > 0) pause_ms(2);
      const Bytes written = file_bytes(store);
      ASSERT_FALSE(written.empty());
      ASSERT_EQ(round_trip(fd, write_l(8000, 2)), DONE);
      ASSERT_EQ(round_trip(fd, c.Stop), DONE);
      const auto deadline = deadline_in(DEADLINE_MS);
      while (file_bytes(store) == written && remaining_ms(deadline) > 0) pause_ms(2);
      EXPECT_NE(file_bytes(store), written) << "the stop did not write the change";
      rt.kill_now();
      socket_close(fd);
    }
    Rt rt;
    const int fd = start_connected(rt, dir.Path, args);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(l_value(fd, 8000), 2);
    socket_close(fd);
    EXPECT_EQ(stop_rt(rt), 0);
  }
}

// A store cut short or damaged is refused, said so, and loads nothing; the
// first change replaces it whole.
TEST(Retain, ADamagedStoreIsRefusedAtStart) {
  TempDir dir;
  write_bytes(dir.Path / PROGRAM_FILE_NAME, marked_program(3));
  {
    Rt rt;
    start_rt(rt, dir.Path, {"-RETAIN=L8000-L8001"});
    const int fd = connect_to(rt.Port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(round_trip(fd, write_l(8001, 77)), DONE);
    socket_close(fd);
    EXPECT_EQ(stop_rt(rt), 0);
  }
  const Bytes good = file_bytes(dir.Path / RETAIN_FILE_NAME);
  ASSERT_FALSE(good.empty());
  Bytes flipped = good;
  flipped[flipped.size() / 2] ^= 0x10;
  const Bytes cut(good.begin(), good.end() - 1);
  for (const Bytes& bad : {flipped, cut}) {
    write_bytes(dir.Path / RETAIN_FILE_NAME, bad);
    Rt rt;
    start_rt(rt, dir.Path, {"-RETAIN=L8000-L8001"});
    const int fd = connect_to(rt.Port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(wait_console(rt, "veltrona_ret.bin REFUSED")) << console_of(rt);
    EXPECT_EQ(l_value(fd, 8001), 0);
    socket_close(fd);
    EXPECT_EQ(stop_rt(rt), 0);
  }
}

// A loop that runs while I7 is on: with I7 written off again, one
// reset-fault gets the controller out of the watchdog fault.
TEST(Watchdog, AFaultFromAnInputClearsWithOneResetOnceItIsFixed) {
  const Bytes program = loop_while_i7();
  TempDir dir;
  write_bytes(dir.Path / PROGRAM_FILE_NAME, program);
  Rt rt;
  start_rt(rt, dir.Path, {"-WATCHDOG=100"});
  const int fd = connect_to(rt.Port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(passing(fd, 7));
  const std::string port = "--port=" + std::to_string(rt.Port);
  auto tool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), port);
    return test_support::run_tool(VELTRONA_LINK_PATH, args, 15000);
  };
  ASSERT_EQ(tool({"write", "I7=1"}).Status, 0);
  const auto deadline = deadline_in(DEADLINE_MS);
  while (m_value(fd, M_FAULT_CODE) != FAULT_WATCHDOG && remaining_ms(deadline) > 0) pause_ms(5);
  ASSERT_EQ(m_value(fd, M_FAULT_CODE), FAULT_WATCHDOG);
  ASSERT_EQ(tool({"write", "I7=0"}).Status, 0);
  const test_support::ToolRun reset = tool({"reset-fault"});
  EXPECT_EQ(reset.Status, 0) << reset.Out << reset.Err;
  const test_support::ToolRun run = tool({"run"});
  EXPECT_EQ(run.Status, 0) << run.Out << run.Err;
  EXPECT_TRUE(passing(fd, 7));
  socket_close(fd);
  EXPECT_EQ(stop_rt(rt), 0);
}

}  // namespace
}  // namespace robust
