// veltrona-link against the real run-time over loopback TCP. Each test starts
// veltrona-rt in a fresh directory on free ports and runs the tool as a user
// would; every wait has a deadline and the run-time is killed at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "image/image_encoder.hpp"
#include "memory/runtime_context.hpp"
#include "platform/sockets.hpp"
#include "support/processes.hpp"

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

using test_support::DEADLINE_MS;

using namespace test_support;

// port 0: the words name the link themselves.
ToolRun link_tool(std::uint16_t port, std::vector<std::string> args) {
  // The port goes in front of the caller's words, so the command and its arguments keep their
  // order behind it.
  if (port != 0) args.insert(args.begin(), "--port=" + std::to_string(port));
  return run_tool(VELTRONA_LINK_PATH, std::move(args), DEADLINE_MS);
}

// Repeats a read until its output holds text: state bits follow writes only
// at the end of a pass.
ToolRun read_until(std::uint16_t port, const std::vector<std::string>& args, const std::string& text) {
  const auto deadline = Steady::now() + std::chrono::milliseconds(DEADLINE_MS);
  ToolRun r;
  // Reads at least once, and at the deadline returns the last result, so that the caller's own
  // check fails with the real output in view.
  do {
    r = link_tool(port, args);
    if (r.Out.find(text) != std::string::npos) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (remaining_ms(deadline) > 0);
  return r;
}

// status shows run or stop on its first line, the fault and program below.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

void write_text(const fs::path& path, const std::string& text) {
  // The temporary stream is closed at the end of this statement, so the text is on disk before a
  // tool is started on it.
  std::ofstream(path) << text;
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  // A file that is missing or cannot be opened gives an empty vector, which then fails a
  // comparison with any real program.
  std::ifstream f(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// SET O0 and INC M7 on every pass; SET O2 while I5 is on.
std::vector<std::uint8_t> test_program() {
  // A condition follows the action it guards: the bit test on I5 applies to SET O2 alone. M7
  // therefore counts passes, which the tests use to tell one pass from several.
  ImageBuilder b;
  add_action(b, SET, Direct, AREA_O, 0);
  add_action(b, INC, Direct, AREA_M, 7);
  add_action(b, SET, Direct, AREA_O, 2);
  add_bit_test(b, CODE_AND, SENSE_STATE, KIND_I, 5);
  add_end(b);
  return b.Bytes;
}

struct LinkE2e : ::testing::Test {
  // Declared before Runtime, so it is destroyed after it: the directory outlives the process that
  // works in it.
  TempDir Dir;
  Rt Runtime;
  fs::path Program;

  void SetUp() override {
    ASSERT_FALSE(Dir.Path.empty());
    // The directory holds no veltrona_prog.bin at this point, so the run-time comes up stopped and
    // without a program. Program is only the tool's input file, under a different name from the
    // run-time's stored copy.
    ASSERT_TRUE(Runtime.start(VELTRONA_RT_PATH, Dir.Path, DEADLINE_MS));
    Program = Dir.Path / "program.bin";
    write_bytes(Program, test_program());
  }
  ToolRun tool(const std::vector<std::string>& args) { return link_tool(Runtime.Port, args); }
  // A failed ASSERT leaves this helper only; the calling test carries on with its next line.
  void download() {
    const ToolRun r = tool({"download", Program.string()});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_NE(r.Out.find("verified and stored"), std::string::npos) << r.Out;
  }
};

TEST_F(LinkE2e, IdentifyAndRunControl) {
  ToolRun r = tool({"identify"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find("WINDOWS32 RTV01"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("896 bytes"), std::string::npos) << r.Out;
  EXPECT_EQ(first_line(tool({"--slave=255", "status"}).Out), "stopped\n");

  r = tool({"stop"});
  EXPECT_EQ(r.Status, 5);
  EXPECT_NE(r.Err.find("REPLY_DECLINED"), std::string::npos) << r.Err;

  download();
  EXPECT_EQ(read_bytes(Dir.Path / "veltrona_prog.bin"), test_program());
  EXPECT_EQ(first_line(tool({"status"}).Out), "stopped\n");  // a download leaves the run state alone
  EXPECT_EQ(tool({"cycle"}).Status, 0);
  EXPECT_EQ(read_until(Runtime.Port, {"read", "O0"}, "O0      1").Status, 0);
  EXPECT_EQ(tool({"read", "M7"}).Out, "M7               1  0x0001\n");  // exactly one pass

  EXPECT_EQ(tool({"run"}).Status, 0);
  // A run of a running controller has what it asked for (the controller
  // still declines it on the link).
  r = tool({"run"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "running (it was already)\n");
  EXPECT_EQ(tool({"cycle"}).Status, 5);
  EXPECT_EQ(first_line(tool({"status"}).Out), "running\n");
  EXPECT_EQ(tool({"cold-start"}).Status, 0);
  EXPECT_EQ(tool({"stop"}).Status, 0);
  EXPECT_EQ(first_line(tool({"status"}).Out), "stopped\n");
}

TEST_F(LinkE2e, DownloadChecksTheImageFirstAndAssemblesASource) {
  download();
  // A text sent as an image: one line however many findings, nothing sent,
  // the stored program and the one in use unchanged.
  const fs::path text = Dir.Path / "motor.bin";
  write_text(text, "    SET O0\n    END\n");
  const fs::path readme = Dir.Path / "README.md";
  write_text(readme, std::string(20000, 'x') + "\n");
  for (const fs::path& p : {text, readme}) {
    const ToolRun r = tool({"download", p.string()});
    EXPECT_EQ(r.Status, 8) << r.Err;
    EXPECT_NE(r.Err.find("not a program image: the file is text"), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find("--force"), std::string::npos) << r.Err;
    EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << r.Err;
  }
  EXPECT_EQ(read_bytes(Dir.Path / "veltrona_prog.bin"), test_program());
  EXPECT_EQ(tool({"compare", Program.string()}).Status, 0);
  // A binary that is no image: ten findings, then how many more.
  const fs::path noise = Dir.Path / "noise.bin";
  std::vector<std::uint8_t> faults;
  for (int i = 0; i < 100; ++i) faults.insert(faults.end(), {0x80, 0x0B, 0x00, 0x00, 0xFF});
  faults.push_back(0xFE);
  write_bytes(noise, faults);
  ToolRun r = tool({"download", noise.string()});
  EXPECT_EQ(r.Status, 8) << r.Err;
  EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 12) << r.Err;
  EXPECT_NE(r.Err.find(" more findings (veltrona-asm check "), std::string::npos) << r.Err;

  // The same text as a source is assembled and sent, whatever the case of
  // its name's end.
  const fs::path source = Dir.Path / "MOTOR.VASM";
  write_text(source, "    SET O0\n    END\n");
  r = tool({"download", source.string()});
  ASSERT_EQ(r.Status, 0) << r.Err;
  ImageBuilder b;
  add_action(b, SET, Direct, AREA_O, 0);
  add_end(b);
  EXPECT_EQ(read_bytes(Dir.Path / "veltrona_prog.bin"), b.Bytes);

  // And a Structured Text source is compiled, its name's end in any case.
  const fs::path st = Dir.Path / "MOTOR.ST";
  write_text(st, "PROGRAM motor\nVAR lamp AT %QX1 : BOOL; END_VAR\n  lamp := TRUE;\nEND_PROGRAM\n");
  r = tool({"download", st.string()});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(read_bytes(Dir.Path / "veltrona_prog.bin"), b.Bytes);
  ASSERT_EQ(tool({"run"}).Status, 0);
  EXPECT_EQ(read_until(Runtime.Port, {"read", "O1"}, "O1      1").Out, "O1      1\n");
  ASSERT_EQ(tool({"stop"}).Status, 0);

  // A source with errors sends nothing; --force sends an unclean image.
  ASSERT_EQ(tool({"download", source.string()}).Status, 0);
  write_text(source, "    STOR M1\n");
  EXPECT_EQ(tool({"download", source.string()}).Status, 8);
  EXPECT_EQ(read_bytes(Dir.Path / "veltrona_prog.bin"), b.Bytes);
  EXPECT_EQ(tool({"--force", "download", text.string()}).Status, 0);
}

TEST_F(LinkE2e, DownloadIntoARunningControllerWarnsOrStopsFirst) {
  download();
  ASSERT_EQ(tool({"run"}).Status, 0);
  ToolRun r = tool({"download", Program.string()});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Err.find("warning: the controller is running"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("--stop-first"), std::string::npos) << r.Err;
  // The warning does not fail the command: the download goes through with status 0 and the program
  // is exchanged while the controller runs.
  EXPECT_EQ(first_line(tool({"status"}).Out), "running\n");

  r = tool({"--stop-first", "download", Program.string()});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Err.find("warning"), std::string::npos) << r.Err;
  EXPECT_NE(r.Out.find("stopped before the download"), std::string::npos) << r.Out;
  // With --stop-first the tool does not start the controller again; that is left to the user.
  EXPECT_EQ(first_line(tool({"status"}).Out), "stopped\n");
}

// RET with an empty call stack faults (800C) while M5 is 1.
TEST_F(LinkE2e, RunReportsAFaultStopAndResetFaultClearsIt) {
  const fs::path source = Dir.Path / "fault.vasm";
  write_text(source, "    RET WA IF M5 = 1\n    END\n");
  ASSERT_EQ(tool({"download", source.string()}).Status, 0);
  ToolRun r = tool({"status"});
  EXPECT_NE(r.Out.find("fault:    none"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find(" bytes, tag "), std::string::npos) << r.Out;

  ASSERT_EQ(tool({"write", "M5=1"}).Status, 0);
  r = tool({"run"});
  EXPECT_EQ(r.Status, 9) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("stopped again on a fault: fault code 800C"), std::string::npos) << r.Out;
  r = tool({"status"});
  EXPECT_EQ(first_line(r.Out), "stopped\n");
  EXPECT_NE(r.Out.find("latched (U12)"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("800C (M21, call stack overflow or return without a call) at offset 0 (L20)"),
            std::string::npos) << r.Out;

  // Still faulting: the reset says the fault came back.
  r = tool({"reset-fault"});
  EXPECT_EQ(r.Status, 9) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("came back"), std::string::npos) << r.Out;

  ASSERT_EQ(tool({"write", "M5=0"}).Status, 0);
  r = tool({"reset-fault"});
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("latched fault: fault code 800C"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("no fault latched"), std::string::npos) << r.Out;
  r = tool({"status"});
  EXPECT_NE(r.Out.find("fault:    none"), std::string::npos) << r.Out;
  r = tool({"run"});
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_EQ(r.Out, "running\n");
}

TEST(LinkTool, HelpAndVersionOnStdout) {
  for (const char* tool_path : {VELTRONA_LINK_PATH, VELTRONA_RT_PATH, VELTRONA_ASM_PATH}) {
    for (const char* word : {"--help", "--version"}) {
      SCOPED_TRACE(std::string(tool_path) + " " + word);
      const ToolRun r = run_tool(tool_path, {word}, DEADLINE_MS);
      EXPECT_EQ(r.Status, 0);
      EXPECT_FALSE(r.Out.empty());
      EXPECT_EQ(r.Err, "");
    }
  }
  EXPECT_NE(run_tool(VELTRONA_LINK_PATH, {"--version"}, DEADLINE_MS).Out.find(" 0."),
            std::string::npos);
  // Nothing to do is a wrong command line, as for the assembler.
  for (const char* tool_path : {VELTRONA_LINK_PATH, VELTRONA_ASM_PATH}) {
    const ToolRun r = run_tool(tool_path, {}, DEADLINE_MS);
    EXPECT_EQ(r.Status, 2) << tool_path;
    EXPECT_NE(r.Err, "") << tool_path;
  }
}

TEST_F(LinkE2e, CompareAndReadBackAcrossARestart) {
  download();
  ToolRun r = tool({"compare", Program.string()});
  EXPECT_EQ(r.Status, 0) << r.Err;
  const fs::path copy = Dir.Path / "copy.bin";
  ASSERT_EQ(tool({"readback", copy.string()}).Status, 0);
  EXPECT_EQ(read_bytes(copy), test_program());

  // Another file: its own identity is not the controller's.
  std::vector<std::uint8_t> other = test_program();
  // Flipping one bit of the first byte changes the file's identity, and it also fixes where the
  // byte comparison below must report the difference: byte 0.
  other[0] ^= 1;
  const fs::path changed = Dir.Path / "other.bin";
  write_bytes(changed, other);
  EXPECT_EQ(tool({"compare", changed.string()}).Status, 5);
  // Same identity by tag, different bytes: the byte comparison finds it.
  ASSERT_EQ(tool({"download", Program.string(), "--tag=v1"}).Status, 0);
  r = tool({"compare", changed.string(), "--tag=v1"});
  // Status 1 means that the bytes were compared and differ; status 5 above means that the
  // controller declined the identity before that.
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Out.find("differs from the controller's program at byte 0"), std::string::npos)
      << r.Out;

  // After a restart the program is back, but its identity is unknown.
  Runtime.stop();
  ASSERT_TRUE(Runtime.start(VELTRONA_RT_PATH, Dir.Path, DEADLINE_MS));
  EXPECT_EQ(tool({"compare", Program.string()}).Status, 5);
  // The option gives the controller the file's identity again, after which the comparison succeeds
  // without a new download.
  EXPECT_EQ(tool({"compare", Program.string(), "--set-identity"}).Status, 0);
  // Without this, the copy from the first readback would satisfy the last check even if the second
  // one wrote nothing.
  fs::remove(copy);
  // Readback managed without a size straight after the download; after the restart the test
  // supplies it.
  const std::string size = std::to_string(test_program().size());
  ASSERT_EQ(tool({"readback", copy.string(), "--size=" + size}).Status, 0);
  EXPECT_EQ(read_bytes(copy), test_program());
}

TEST_F(LinkE2e, WritesForcesAndTables) {
  download();
  ASSERT_EQ(tool({"run"}).Status, 0);
  // An address and its action may be separate words, as in I5 force1, or one word with a blank, as
  // in the release further down.
  ToolRun r = tool({"write", "M5=1234", "F3=2.5", "L2=-5", "T3=1500", "C1=-1", "U100", "set", "I5",
                "force1"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find("write I5: done"), std::string::npos);

  r = read_until(Runtime.Port, {"read", "O0..O7"}, "O0      1  0  1");
  EXPECT_EQ(r.Out, "O0      1  0  1  0  0  0  0  0\n");  // O2 follows the forced I5
  r = tool({"read", "M5", "F3", "L2", "C1", "U100", "I4..I6"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  // The hexadecimal column shows each area's width: M and C have 16 bits (-1 is FFFF), L has 32
  // (-5 is FFFFFFFB). F3 shows its IEEE 754 bits: 2.5 is 1.25 times 2, which gives 40200000.
  EXPECT_EQ(r.Out,
            "M5            1234  0x04D2\n"
            "F3                 2.5  0x40200000\n"
            "L2              -5  0xFFFFFFFB\n"
            "C1              -1  0xFFFF\n"
            "U100    1\n"
            "I4      0  1F 0\n"
            "(F: forced)\n");

  EXPECT_NE(tool({"read", "T3"}).Out.find("preset       1500 ms\n"), std::string::npos);

  ASSERT_EQ(tool({"write", "I5 release"}).Status, 0);
  // Releasing removes the F mark and its legend line, while the input keeps the value 1 it was
  // forced to. The exact match proves both.
  EXPECT_EQ(read_until(Runtime.Port, {"read", "I5"}, "I5      1\n").Out, "I5      1\n");

  // A long range comes in several reads and still lands in one table.
  r = tool({"read", "U0..U9999"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  // 10000 bits in rows of eight make 1250 lines, so a row broken where two reads meet, or a
  // repeated heading, would change the count.
  EXPECT_EQ(std::count(r.Out.begin(), r.Out.end(), '\n'), 1250);  // rows of eight

  r = tool({"watch", "M7", "--count=3", "--interval=20"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  // Each sample prints the name M7 once, so counting the letter M counts the samples.
  EXPECT_EQ(std::count(r.Out.begin(), r.Out.end(), 'M'), 3);
}

// The test program counts passes in M7 and sets O0 and O2 (I5 forced on).
TEST_F(LinkE2e, NamesOfASymbolFileAreReadWrittenAndForced) {
  const fs::path symbols = Dir.Path / "test.sym";
  write_text(symbols, R"({"format": "veltrona-symbols", "version": 1, "program": "test",
    "sources": ["test.st"], "symbols": [
    {"name": "passes", "type": "INT", "area": "M", "index": 7, "retain": false},
    {"name": "Pump.Running", "type": "BOOL", "area": "M", "index": 20, "bit": 3, "retain": false},
    {"name": "pump.level", "type": "REAL", "area": "F", "index": 3, "retain": false},
    {"name": "lamps", "type": "BOOL", "area": "O", "index": 0, "retain": false, "dims": [[1, 3]]},
    {"name": "start", "type": "BOOL", "area": "I", "index": 5, "retain": false}]})");
  const std::string with = "--symbols=" + symbols.string();
  download();
  ASSERT_EQ(tool({"run"}).Status, 0);
  ASSERT_EQ(tool({"write", "M20=0x0101"}).Status, 0);

  ToolRun r = tool({"write", with, "pump.running=TRUE", "PUMP.LEVEL=2.5"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "write pump.running (M20.3): done\nwrite PUMP.LEVEL (F3): done\n");
  // The other bits of the word stay as they were.
  EXPECT_EQ(tool({"read", "M20"}).Out, "M20            265  0x0109\n");
  ASSERT_EQ(tool({"force", with, "start=1"}).Status, 0);

  // A whole array or instance stands for its elements or members, named as
  // declared; names and cells mix on one line.
  r = read_until(Runtime.Port, {"read", with, "lamps", "pump", "M20"}, "lamps[3]                 O2        1");
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "lamps[1]                 O0        1\n"
            "lamps[2]                 O1        0\n"
            "lamps[3]                 O2        1\n"
            "Pump.Running             M20.3     1\n"
            "pump.level               F3        2.5\n"
            "M20            265  0x0109\n");
  r = tool({"watch", with, "passes", "--count=2", "--interval=20"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out.rfind("passes                   M7        ", 0), 0u) << r.Out;
  EXPECT_NE(r.Out.find("\npasses                   M7        "), std::string::npos) << r.Out;

  // Refused before anything is sent: a value the type does not take, a
  // name the file does not have, an index outside the bounds, a bit in a
  // word forced, and a symbol file that is none.
  struct Case {
    std::vector<std::string> Args;
    int Status;
    std::string Says;
  };
  const Case cases[] = {
      {{"write", with, "passes=40000", "pump.level=1"}, 2, "INT takes -32768 to 32767"},
      {{"read", with, "pump.speed"}, 2, "no name of the symbol file"},
      {{"read", with, "lamps[4]"}, 2, "no name of the symbol file"},
      {{"force", with, "pump.running=1"}, 2, "cannot be forced"},
      {{"read", "--symbols=" + Program.string(), "passes"}, 7, Program.string() + ": "},
  };
  for (const Case& c : cases) {
    r = tool(c.Args);
    EXPECT_EQ(r.Status, c.Status) << c.Args[2] << ": " << r.Err;
    EXPECT_NE(r.Err.find(c.Says), std::string::npos) << c.Args[2] << ": " << r.Err;
  }
  EXPECT_EQ(tool({"read", "F3"}).Out, "F3                 2.5  0x40200000\n");
}

// A run-time started without the stations' file publishes nothing into the
// variables the file names: the table says so instead of showing stations
// that were never polled.
TEST_F(LinkE2e, IoWithoutTheRunTimesStationsSaysSo) {
  const fs::path conf = Dir.Path / "io.toml";
  write_text(conf, "[[device]]\nname = \"press\"\nhost = \"127.0.0.1\"\nport = 1502\n"
                   "status_bit = \"U200\"\nstatus_word = \"M200\"\npoll_time = \"L200\"\n"
                   "[[device.read]]\ntable = \"coils\"\naddress = 0\ncount = 1\nto = \"I100\"\n");
  ToolRun r = tool({"io", "--conf", conf.string()});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find("\npress "), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("note: every figure is 0"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("-IOCONF=" + conf.string()), std::string::npos) << r.Out;
  // Figures that move are taken as a polled station.
  ASSERT_EQ(tool({"write", "L200=1234"}).Status, 0);
  r = tool({"io", "--conf", conf.string()});
  EXPECT_NE(r.Out.find("1234 us"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.find("note:"), std::string::npos) << r.Out;
}

TEST_F(LinkE2e, RefusalsGiveTheirOwnStatus) {
  struct Case {
    std::vector<std::string> Args;
    int Status;
    const char* Says;
  };
  // Exit statuses tell the causes apart: 4 for a rejected reply, 5 for a declined one, 7 for a
  // local path that cannot be used, 2 for a command line that makes no sense. The compare is
  // declined because this test never downloads a program.
  const Case cases[] = {
      {{"read", "T99..T100"}, 4, "REPLY_REJECTED"},
      {{"write", "T100=5"}, 4, "REPLY_REJECTED"},
      {{"compare", Program.string()}, 5, "REPLY_DECLINED"},
      {{"upload", (Dir.Path / "missing").string()}, 7, "neither a file nor a folder"},
      {{"read", "M5..U7"}, 2, "same area"},
      {{"write", "M5"}, 2, "needs a value"},
      {{"bogus"}, 2, "unknown command"},
  };
  for (const Case& c : cases) {
    const ToolRun r = tool(c.Args);
    EXPECT_EQ(r.Status, c.Status) << c.Args[0] << ": " << r.Err;
    EXPECT_NE(r.Err.find(c.Says), std::string::npos) << c.Args[0] << ": " << r.Err;
  }

  // Nobody listening, and a listener that never answers.
  EXPECT_EQ(link_tool(free_port(), {"identify"}).Status, 3);
  // The listener never accepts, yet the kernel completes the connection. The tool therefore
  // connects and then waits for a reply in vain: status 6, not the 3 of a refused connection.
  const int silent = tcp_listen(0, 4, false);
  ASSERT_GE(silent, 0);
  const ToolRun r = link_tool(socket_local_port(silent), {"--timeout=100", "identify"});
  EXPECT_EQ(r.Status, 6);
  EXPECT_NE(r.Err.find("no answer within 100 ms"), std::string::npos) << r.Err;
  socket_close(silent);
}

TEST_F(LinkE2e, UploadAndClearPages) {
  const fs::path site = Dir.Path / "site";
  fs::create_directories(site / "img");
  std::vector<std::uint8_t> big(2000);
  // The file is longer than the 896 bytes that identify reports over TCP. Byte 896 is 6272 mod 256
  // = 128 while byte 0 is 0, so data landing 896 bytes out of place would not compare equal.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  write_bytes(site / "index.html", {'<', 'p', '>'});
  write_bytes(site / "img" / "logo.bin", big);
  ToolRun r = tool({"upload", site.string()});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find("uploaded 2 files"), std::string::npos) << r.Out;
  // Paths are kept relative to the uploaded folder: img/logo.bin appears directly under vhtml,
  // without the name site.
  EXPECT_EQ(read_bytes(Dir.Path / "vhtml" / "img" / "logo.bin"), big);

  // Three bytes in blocks of two make a full block and a final one of a single byte.
  r = tool({"upload", (site / "index.html").string(), "--as=start.htm", "--block=2"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(read_bytes(Dir.Path / "vhtml" / "start.htm"), (std::vector<std::uint8_t>{'<', 'p', '>'}));
  // The name would climb out of vhtml; status 4 is the one that goes with a rejected reply.
  EXPECT_EQ(tool({"upload", (site / "index.html").string(), "--as=../x"}).Status, 4);

  ASSERT_EQ(tool({"clear-pages"}).Status, 0);
  EXPECT_FALSE(fs::exists(Dir.Path / "vhtml" / "index.html"));
  EXPECT_FALSE(fs::exists(Dir.Path / "vhtml" / "start.htm"));
  EXPECT_TRUE(fs::exists(Dir.Path / "vhtml" / "img"));  // folders stay
}

// Two pseudo-terminal pairs joined at their masters make a null-modem cable:
// the run-time opens one slave, the tool the other.
struct SerialCable {
  int Master[2] = {-1, -1};
  // The slave ends stay open here for the life of the cable. On Linux a master whose slave has no
  // opener reports a hang-up, which would otherwise happen between two runs of the tool.
  int Slave[2] = {-1, -1};
  std::string Name[2];
  // Atomic because the destructor sets it while the relay thread reads it.
  std::atomic<bool> Stop{false};
  std::thread Relay;

  bool open_cable() {
    for (int i = 0; i < 2; ++i) {
      char name[128];
      // On failure the descriptors already opened stay in the arrays for the destructor to close,
      // and no thread has been started.
      if (openpty(&Master[i], &Slave[i], name, nullptr, nullptr) != 0) return false;
      Name[i] = name;
    }
    Relay = std::thread([this] { relay(); });
    return true;
  }
  void relay() {
    pollfd p[2] = {{Master[0], POLLIN, 0}, {Master[1], POLLIN, 0}};
    while (!Stop) {
      // The 20 ms limit bounds how long the destructor waits for the thread to notice Stop on a
      // quiet line.
      if (poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if ((p[i].revents & POLLIN) == 0) continue;
        char buf[4096];
        const ssize_t n = read(Master[i], buf, sizeof buf);
        // Whatever arrives at one master is written to the other, since 1 - i is the opposite
        // index. An incomplete write ends the relay, and the line then stays silent.
        if (n > 0 && write(Master[1 - i], buf, static_cast<std::size_t>(n)) != n) return;
      }
    }
  }
  ~SerialCable() {
    Stop = true;
    // The thread must be finished before the descriptors are closed, or it could poll and read
    // closed ones. It is not joinable if open_cable failed, and join would then throw.
    if (Relay.joinable()) Relay.join();
    for (int i = 0; i < 2; ++i) {
      if (Master[i] >= 0) close(Master[i]);
      if (Slave[i] >= 0) close(Slave[i]);
    }
  }
};

TEST(LinkToolSerial, IdentifyDownloadAndReadOverASerialLine) {
  TempDir dir;
  // Declared before the run-time, so the cable is taken down only after the run-time object has
  // been destroyed.
  SerialCable cable;
  ASSERT_TRUE(cable.open_cable());
  Rt rt;
  ASSERT_TRUE(rt.start(VELTRONA_RT_PATH, dir.Path, DEADLINE_MS, cable.Name[0]));
  const std::string device = "--device=" + cable.Name[1];
  // The run-time opens its line at start: ask until it answers.
  ToolRun r;
  const auto deadline = Steady::now() + std::chrono::milliseconds(DEADLINE_MS);
  do {
    // The short timeout lets an unanswered attempt give up after about 200 ms, so many attempts
    // fit within the deadline.
    r = link_tool(0, {device, "--timeout=200", "identify"});
  } while (r.Status != 0 && remaining_ms(deadline) > 0);
  ASSERT_EQ(r.Status, 0) << r.Err;
  // The same query over TCP reports 896 bytes; the serial line has the smaller figure, and the
  // download below uses it as its block size.
  EXPECT_NE(r.Out.find("256 bytes"), std::string::npos) << r.Out;

  const fs::path program = dir.Path / "program.bin";
  write_bytes(program, test_program());
  r = link_tool(0, {device, "download", program.string()});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find("blocks of 256"), std::string::npos) << r.Out;
  ASSERT_EQ(link_tool(0, {device, "write", "M9=-2"}).Status, 0);
  EXPECT_EQ(link_tool(0, {device, "read", "M9"}).Out, "M9              -2  0xFFFE\n");
  // No station 2 is on this line, so the request meets silence and not a refusal: status 6.
  EXPECT_EQ(link_tool(0, {device, "--slave=2", "--timeout=100", "status"}).Status, 6);
}

}  // namespace
