// veltrona-st as a user runs it: its command line, the files it writes or
// leaves alone, and compiled programs downloaded with veltrona-link into a
// real veltrona-rt on free ports and read back over the link.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/processes.hpp"
#include "tools/st/st.hpp"

namespace fs = std::filesystem;
using namespace test_support;

namespace {

constexpr int TOOL_DEADLINE_MS = test_support::DEADLINE_MS;

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ToolRun st(const std::vector<std::string>& args) { return run_tool(VELTRONA_ST_PATH, args, TOOL_DEADLINE_MS); }

const char* const MOTOR = R"(PROGRAM motor
VAR
  start AT %IX0 : BOOL;
  stop AT %IX1 : BOOL;
  running AT %QX0 : BOOL;
  starts AT %MW100 : INT;
  speed AT %MD10 : DINT := 1500;
  latch : SR;
  edge : R_TRIG;
END_VAR
  latch(S1 := start AND NOT stop, R := stop, Q1 => running);
  edge(CLK := start);
  IF edge.Q THEN
    starts := starts + 1;
  END_IF;
END_PROGRAM
)";

TEST(Tool, BuildsWithListingAndMapAndWritesNothingOnError) {
  TempDir dir;
  const fs::path source = dir.Path / "motor.st";
  write_text(source, MOTOR);
  const fs::path image = dir.Path / "motor.bin";
  const fs::path map = dir.Path / "motor.map";
  ToolRun r = st({"build", source.string(), "-o", image.string(), "--map", map.string(), "--listing"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find("STORE L10"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("motor.st:14"), std::string::npos) << r.Out;
  ASSERT_TRUE(fs::exists(image));
  // The map names the source line of the step at an offset.
  std::string file;
  const std::string map_text = read_text(map);
  bool found = false;
  for (std::uint32_t offset = 0; offset < fs::file_size(image) && !found; offset += 4)
    found = map_lookup(map_text, offset, file) == 14;
  EXPECT_TRUE(found) << map_text;
  EXPECT_EQ(file, source.string());

  // Without an output named, the image goes beside the source.
  fs::remove(image);
  ASSERT_EQ(st({"build", source.string()}).Status, 0);
  EXPECT_TRUE(fs::exists(image));
  const fs::path symbols = dir.Path / "motor.sym";
  ASSERT_EQ(st({"build", source.string(), "--symbols", symbols.string()}).Status, 0);
  EXPECT_NE(read_text(symbols).find(R"({"name":"speed","type":"DINT","area":"L","index":10,"retain":false,)"),
            std::string::npos)
      << read_text(symbols);

  const fs::path broken = dir.Path / "broken.st";
  write_text(broken, "PROGRAM b\nVAR x : INT; END_VAR\nx := y;\nx := TRUE;\nEND_PROGRAM\n");
  const fs::path none = dir.Path / "broken.bin";
  r = st({"build", broken.string(), "-o", none.string(), "--map", (dir.Path / "broken.map").string(), "--symbols",
          (dir.Path / "broken.sym").string()});
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Err.find("broken.st:3:6: error: 'y' is not declared"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("broken.st:4:6: error: expected INT, found BOOL"), std::string::npos) << r.Err;
  EXPECT_FALSE(fs::exists(none));
  EXPECT_FALSE(fs::exists(dir.Path / "broken.map"));
  EXPECT_FALSE(fs::exists(dir.Path / "broken.sym"));
}

// A program, its block and its configuration in three files: one image
// beside the first, the task's cycle printed, the map and the messages
// naming each file by its own lines.
TEST(Tool, BuildsSeveralFilesAsOneProgram) {
  TempDir dir;
  const fs::path main_st = dir.Path / "main.st", lib = dir.Path / "lib.st", cell = dir.Path / "cell.st";
  write_text(main_st, "PROGRAM main\nVAR m : Latch; go AT %IX0 : BOOL; lamp AT %QX0 : BOOL; END_VAR\n"
                      "m(set := go, q => lamp);\nEND_PROGRAM\n");
  write_text(lib, "FUNCTION_BLOCK Latch\nVAR_INPUT set : BOOL; END_VAR\nVAR_OUTPUT q : BOOL; END_VAR\n"
                  "IF set THEN\n  q := TRUE;\nEND_IF;\nEND_FUNCTION_BLOCK\n");
  write_text(cell, "CONFIGURATION cell\nTASK fast(INTERVAL := T#5ms);\nPROGRAM run WITH fast : main;\nEND_CONFIGURATION\n");
  const fs::path map = dir.Path / "main.map";
  ToolRun r = st({"build", main_st.string(), lib.string(), cell.string(), "--map", map.string(), "-o",
                  (dir.Path / "main.bin").string()});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Err.find("cell.st:2:6: note: the task runs every 5 ms: start the run-time with -CYCLE=5"), std::string::npos)
      << r.Err;
  EXPECT_NE(read_text(map).find(" " + lib.string() + ":5"), std::string::npos) << read_text(map);
  EXPECT_TRUE(fs::exists(dir.Path / "main.bin"));

  write_text(lib, "FUNCTION_BLOCK Latch\nVAR_INPUT set : BOOL; END_VAR\nVAR_OUTPUT q : BOOL; END_VAR\n"
                  "q := nothing;\nEND_FUNCTION_BLOCK\n");
  r = st({"build", main_st.string(), lib.string(), cell.string(), "-o", (dir.Path / "none.bin").string()});
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Err.find(lib.string() + ":4:6: error: 'nothing' is not declared"), std::string::npos) << r.Err;
  EXPECT_FALSE(fs::exists(dir.Path / "none.bin"));
}

// check: a library of blocks and functions is accepted (a VAR_EXTERNAL
// there names a global of the program to come) and nothing is written; a fault in a block nothing uses is found by check and by build.
TEST(Tool, ChecksALibraryAndTheBlocksNothingUses) {
  TempDir dir;
  const fs::path lib = dir.Path / "lib.st";
  write_text(lib, "FUNCTION_BLOCK Motor\nVAR_INPUT start, stop : BOOL; END_VAR\nVAR_OUTPUT run : BOOL; END_VAR\n"
                  "VAR_IN_OUT hours : DINT; END_VAR\nVAR_EXTERNAL limit : DINT; END_VAR\nrun := (start OR run) AND NOT stop AND hours < limit;\n"
                  "IF run THEN hours := hours + 1; END_IF;\nEND_FUNCTION_BLOCK\n"
                  "FUNCTION Clamp : INT\nVAR_INPUT v, lo, hi : INT; END_VAR\nClamp := MIN(MAX(v, lo), hi);\nEND_FUNCTION\n");
  ToolRun r = st({"check", lib.string()});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(fs::directory_iterator(dir.Path)->path(), lib);  // nothing beside it
  r = st({"build", lib.string()});
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Err.find("error: no PROGRAM"), std::string::npos) << r.Err;

  const fs::path main_st = dir.Path / "main.st";
  write_text(main_st, "PROGRAM main\nVAR n AT %MW100 : INT; END_VAR\nn := Clamp(n + 1, 0, 10);\nEND_PROGRAM\n");
  write_text(lib, "FUNCTION_BLOCK Unused\nVAR_OUTPUT q : BOOL; END_VAR\nq := 1 + missing;\nEND_FUNCTION_BLOCK\n"
                  "FUNCTION Clamp : INT\nVAR_INPUT v, lo, hi : INT; END_VAR\nClamp := MIN(MAX(v, lo), hi);\nEND_FUNCTION\n");
  for (const char* command : {"check", "build"}) {
    r = st({command, main_st.string(), lib.string()});
    EXPECT_EQ(r.Status, 1) << command;
    EXPECT_EQ(r.Err, lib.string() + ":3:10: error: 'missing' is not declared\n") << command;
  }
  EXPECT_FALSE(fs::exists(dir.Path / "main.bin"));
}

TEST(Tool, AnswersHelpVersionAndBadArguments) {
  ToolRun r = st({"--help"});
  EXPECT_EQ(r.Status, 0);
  // The program's own name, not the path it was started by, and the build
  // command's options in the one help.
  EXPECT_NE(r.Out.find("Usage: veltrona-st "), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("--symbols"), std::string::npos) << r.Out;
  r = st({"--version"});
  EXPECT_EQ(r.Status, 0);
  EXPECT_NE(r.Out.find("veltrona-st"), std::string::npos) << r.Out;
  EXPECT_EQ(st({"build"}).Status, 2);
  EXPECT_EQ(st({"build", "/nonexistent/x.st", "-o", "/tmp/x.bin"}).Status, 2);
  EXPECT_EQ(st({"build", "x.st", "-o", "x.bin", "--alloc", "9000-100"}).Status, 2);
  EXPECT_EQ(st({"build", "x.st", "--retain", "Q1-2"}).Status, 2);
}

// The link's read table, one number per row (bits 0/1, words signed).
std::vector<std::int64_t> numbers(const std::string& table) {
  std::vector<std::int64_t> out;
  std::istringstream lines(table);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string w;
    words >> w;
    while (words >> w)
      if ((w[0] >= '0' && w[0] <= '9') || (w[0] == '-' && w.size() > 1)) out.push_back(std::strtoll(w.c_str(), nullptr, 10));
  }
  return out;
}

TEST(Tool, CompiledProgramRunsInTheRunTime) {
  TempDir dir;
  const fs::path source = dir.Path / "motor.st";
  write_text(source, MOTOR);
  const fs::path image = dir.Path / "motor.bin";
  ASSERT_EQ(st({"build", source.string(), "-o", image.string()}).Status, 0);
  Rt rt;
  ASSERT_TRUE(rt.start(VELTRONA_RT_PATH, dir.Path, TOOL_DEADLINE_MS));
  auto link = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "--port=" + std::to_string(rt.Port));
    return run_tool(VELTRONA_LINK_PATH, args, TOOL_DEADLINE_MS);
  };
  ToolRun r = link({"download", image.string()});
  ASSERT_EQ(r.Status, 0) << r.Err;
  ASSERT_EQ(link({"run"}).Status, 0);
  // Each link request is answered between passes: a write is seen by the next.
  auto value = [&](const std::string& name) {
    const std::vector<std::int64_t> v = numbers(link({"read", name}).Out);
    return v.empty() ? std::int64_t{-999999} : v[0];
  };
  EXPECT_EQ(value("L10"), 1500);  // the initial value, set on the first pass
  EXPECT_EQ(value("O0"), 0);
  ASSERT_EQ(link({"write", "I0=1"}).Status, 0);
  ASSERT_EQ(link({"write", "I0=0"}).Status, 0);
  EXPECT_EQ(value("O0"), 1);
  EXPECT_EQ(value("M100"), 1);
  ASSERT_EQ(link({"write", "I1=1"}).Status, 0);
  ASSERT_EQ(link({"write", "I1=0"}).Status, 0);
  EXPECT_EQ(value("O0"), 0);
  ASSERT_EQ(link({"write", "I0=1"}).Status, 0);
  ASSERT_EQ(link({"write", "I0=0"}).Status, 0);
  EXPECT_EQ(value("M100"), 2);
}

// The link tool compiles a .st itself; a fault's offset names its source
// line through the map veltrona-st wrote for the same text.
TEST(Tool, LinkDownloadsStructuredTextAndNamesTheFaultLine) {
  TempDir dir;
  const fs::path source = dir.Path / "flicker.st";
  // Every change of an output is listed for the pass end; 2000 in one pass
  // overflow the list, a fault of the step that inverts the lamp.
  write_text(source, "PROGRAM flicker\nVAR\n  lamp AT %QX0 : BOOL;\n  i : INT;\nEND_VAR\n"
                     "FOR i := 1 TO 2000 DO\n  lamp := NOT lamp;\nEND_FOR;\nEND_PROGRAM\n");
  const fs::path map = dir.Path / "flicker.map";
  ASSERT_EQ(st({"build", source.string(), "--map", map.string()}).Status, 0);
  Rt rt;
  ASSERT_TRUE(rt.start(VELTRONA_RT_PATH, dir.Path, TOOL_DEADLINE_MS));
  auto link = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "--port=" + std::to_string(rt.Port));
    return run_tool(VELTRONA_LINK_PATH, args, TOOL_DEADLINE_MS);
  };
  ToolRun r = link({"download", source.string()});
  ASSERT_EQ(r.Status, 0) << r.Err;
  link({"run"});
  r = link({"status", "--map", map.string()});
  EXPECT_NE(r.Out.find("stopped"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("source:   " + source.string() + ":7 "), std::string::npos) << r.Out;
  // A text that does not compile is not sent.
  const fs::path broken = dir.Path / "broken.st";
  write_text(broken, "PROGRAM b\nVAR x : INT; END_VAR\nx := TRUE;\nEND_PROGRAM\n");
  r = link({"download", broken.string()});
  EXPECT_NE(r.Status, 0);
  EXPECT_NE(r.Err.find("broken.st:3:6: error:"), std::string::npos) << r.Err;
}

}  // namespace
