// The real run-time started under a pseudo-terminal (or pipes) in a fresh
// directory. Every wait has a deadline, and a child still alive at the end of
// a test is killed, so a fault shows as a failure, never as a hang.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "image/image_encoder.hpp"
#include "memory/bytes.hpp"
#include "memory/runtime_context.hpp"
#include "platform/sockets.hpp"
#include "support/processes.hpp"

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

using test_support::DEADLINE_MS;
using test_support::NOT_EXITED;
using test_support::remaining_ms;

struct TempDir : test_support::TempDir {
  TempDir() : test_support::TempDir("veltrona-e2e") {}
};

// A running run-time: its process, the descriptor its console output arrives
// on and what has arrived so far (a terminal shows "\n" as "\r\n").
struct Rt : test_support::Rt {
  int Out = -1;  // the pty master (Console), or the read end of the stdout pipe
  int In = -1;   // where keys are written (the master again, or a pipe)
  std::string Seen;

  ~Rt() {
    kill_now();
    // Console, the master, is closed by the wrapper.
    if (In >= 0 && In != Out && In != Console) close(In);
    if (Out >= 0 && Out != Console) close(Out);
  }
};

// A port nobody listens on, so that tests running side by side never meet on
// the web server's port (nor on port 80).
std::string free_http_port_option() {
  const int fd = tcp_listen(0, 1, false);
  const std::uint16_t port = fd >= 0 ? socket_local_port(fd) : 0;
  socket_close(fd);
  return "-HTTPP=" + std::to_string(port);
}

// The run-time's words after its name. Port 0: the link listens wherever
// the system lets it, so runs side by side never meet on one port; a test's
// own -IPPORT= comes later and wins. The console is stdout; what stderr
// tells at start is checked on its own, so it goes to /dev/null here.
std::vector<std::string> rt_words(const std::vector<std::string>& args) {
  std::vector<std::string> words{"-IPPORT=0", free_http_port_option()};
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

// The terminal is stdin and stdout; with controlling, the controlling
// terminal too, as forkpty makes it.
bool start_with_terminal(Rt& rt, const fs::path& dir, const std::vector<std::string>& args,
                         bool controlling) {
  if (!rt.launch_on_terminal(dir, rt_words(args), controlling, {}, Rt::Ports::GIVEN)) return false;
  rt.Out = rt.In = rt.Console;
  return true;
}

bool start_on_pty(Rt& rt, const fs::path& dir, const std::vector<std::string>& args = {}) {
  return start_with_terminal(rt, dir, args, true);
}

// The terminal is stdin and stdout but not the controlling terminal: the
// child starts a session of its own and opens the slave without taking it
// as its controlling terminal.
bool start_in_new_session(Rt& rt, const fs::path& dir) {
  return start_with_terminal(rt, dir, {}, false);
}

// Reads output until Seen holds text (after position from), or the deadline.
bool wait_for(Rt& rt, const std::string& text, std::size_t from = 0, int ms = DEADLINE_MS) {
  const auto deadline = Steady::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (rt.Seen.find(text, from) != std::string::npos) return true;
    pollfd p{rt.Out, POLLIN, 0};
    if (poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(rt.Out, buf, sizeof buf);
    if (n <= 0) return rt.Seen.find(text, from) != std::string::npos;
    rt.Seen.append(buf, static_cast<std::size_t>(n));
  }
}

void send(Rt& rt, const std::string& bytes) {
  ASSERT_EQ(write(rt.In, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Reads away what the child wrote, so it is never held up writing it.
void drain_output(test_support::Child& child) {
  const Rt& rt = static_cast<const Rt&>(child);
  char buf[4096];
  pollfd p{rt.Out, POLLIN, 0};
  if (poll(&p, 1, 5) > 0 && read(rt.Out, buf, sizeof buf) <= 0) test_support::pause_ms(2);
}

// The exit status, or NOT_EXITED when the child is still running at the
// deadline. Unless told not to, output is drained meanwhile.
int wait_exit(Rt& rt, int ms = DEADLINE_MS, bool drain = true) {
  return rt.wait_exit(ms, drain ? drain_output : nullptr);
}

bool still_running(Rt& rt) { return rt.running(); }

tcflag_t line_modes(const Rt& rt) {
  termios t{};
  tcgetattr(rt.Out, &t);
  return t.c_lflag & (ICANON | ECHO);
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> preset(std::uint8_t area, std::uint16_t index, std::uint32_t value) {
  std::vector<std::uint8_t> r(7);
  r[0] = area;
  put_u16le(r.data() + 1, index);
  put_u32le(r.data() + 3, value);
  return r;
}

const std::string LOADED =
    "VELTRONA RT WIN32 CONSOLE LOADED\r\nVELTRONA WEB SERVER INITIALIZED\r\n";
const std::string PROGRAM_LOADED = "veltrona_prog.bin LOADED, SWITCH TO RUN MODE\r\n";

TEST(RunTime, StartsInStopRunsOnRAndEndsOnEsc) {
  TempDir dir;
  Rt rt;
  ASSERT_TRUE(start_on_pty(rt, dir.Path));
  const std::string first = LOADED + "S -   - 0000 - 1\r";
  ASSERT_TRUE(wait_for(rt, first)) << rt.Seen;
  EXPECT_EQ(rt.Seen.substr(0, first.size()), first);
  EXPECT_TRUE(fs::is_directory(dir.Path / "vhtml"));
  EXPECT_EQ(line_modes(rt), 0u) << "keys are read without echo, one at a time";

  // No program: the run lasts one pass, which finds no program.
  const std::size_t before = rt.Seen.size();
  send(rt, "r");
  EXPECT_TRUE(wait_for(rt, "R -   - 0000 - ", before)) << rt.Seen.substr(before);
  EXPECT_TRUE(wait_for(rt, "S - E - 8004 - ", before)) << rt.Seen.substr(before);

  send(rt, "\x1b");
  EXPECT_EQ(wait_exit(rt), 0);
  EXPECT_EQ(line_modes(rt), ICANON | ECHO) << "terminal modes put back";
}

TEST(RunTime, KeysWorkOnATerminalThatIsNotTheControllingOne) {
  TempDir dir;
  Rt rt;
  ASSERT_TRUE(start_in_new_session(rt, dir.Path));
  ASSERT_TRUE(wait_for(rt, "S -   - 0000 - 1\r")) << rt.Seen;
  std::size_t before = rt.Seen.size();
  send(rt, "r");
  EXPECT_TRUE(wait_for(rt, "S - E - 8004 - ", before)) << rt.Seen.substr(before);
  send(rt, "\x1b");
  EXPECT_EQ(wait_exit(rt, DEADLINE_MS, false), 0);
  // What was left unread, then the last line: it ends with a line feed.
  wait_for(rt, "\n\n", 0, 100);
  ASSERT_FALSE(rt.Seen.empty());
  EXPECT_EQ(rt.Seen.substr(rt.Seen.size() - 3), "\r\r\n") << "a new line after the status line";
}

TEST(RunTime, StartTellsWhereItListensAndNamesIgnoredWords) {
  TempDir dir;
  const std::uint16_t taken_port = test_support::free_port();
  const int taken = tcp_listen(taken_port, 1, false);
  ASSERT_GE(taken, 0);
  // -IPORT= is a typing error: ignored as always, but named; the link's port
  // is busy, and the reason shows.
  const test_support::ToolRun r = test_support::run_tool(
      VELTRONA_RT_PATH,
      {"-IPORT=5001", "-HTTP=8084", "-IPPORT=" + std::to_string(taken_port), "-HTTPP=0"},
      DEADLINE_MS);
  socket_close(taken);
  EXPECT_EQ(r.Status, 254);
  EXPECT_NE(r.Err.find("\"-IPORT=5001\" is no option and is ignored"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("\"-HTTP=8084\" is no option"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("link on TCP port " + std::to_string(taken_port)), std::string::npos);
  EXPECT_NE(r.Err.find("the link cannot start: Address already in use"), std::string::npos)
      << r.Err;
}

TEST(RunTime, OwnOptionsWithBadValuesRefuseTheStart) {
  for (const char* word : {"-WATCHDOG=abc", "-CYCLE=10x", "-STATS=", "-COMDEV="}) {
    SCOPED_TRACE(word);
    const test_support::ToolRun r =
        test_support::run_tool(VELTRONA_RT_PATH, {word, "-IPPORT=0", "-HTTPP=0"}, DEADLINE_MS);
    EXPECT_EQ(r.Status, 252);
    EXPECT_NE(r.Out.find(std::string("VELTRONA OPTION ") + word + " REFUSED"), std::string::npos)
        << r.Out;
  }
}

TEST(RunTime, HelpAndVersionGoToStdoutAndExitZero) {
  // -h and -? are whole words; a word beginning with them (-HTTPP=) stays an option.
  for (const char* word : {"--help", "-h", "-?"}) {
    const test_support::ToolRun help =
        test_support::run_tool(VELTRONA_RT_PATH, {"-HTTPP=0", word}, DEADLINE_MS);
    EXPECT_EQ(help.Status, 0) << word;
    EXPECT_NE(help.Out.find("-WATCHDOG=ms"), std::string::npos) << word;
    EXPECT_EQ(help.Err, "") << word;
  }
  const test_support::ToolRun version =
      test_support::run_tool(VELTRONA_RT_PATH, {"--version"}, DEADLINE_MS);
  EXPECT_EQ(version.Status, 0);
  EXPECT_EQ(version.Out.rfind("veltrona-rt 0.", 0), 0u) << version.Out;
}

TEST(RunTime, StopSignalsEndItLikeEsc) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    Rt rt;
    ASSERT_TRUE(start_on_pty(rt, dir.Path));
    ASSERT_TRUE(wait_for(rt, "S -   - 0000 - 1\r"));
    kill(rt.Pid, sig);
    EXPECT_EQ(wait_exit(rt), 0);
    EXPECT_EQ(line_modes(rt), ICANON | ECHO);
  }
}

TEST(RunTime, ArrowAndFunctionKeysDoNotEndIt) {
  TempDir dir;
  Rt rt;
  ASSERT_TRUE(start_on_pty(rt, dir.Path));
  ASSERT_TRUE(wait_for(rt, "S -   - 0000 - 1\r"));
  send(rt, "\x1b[A\x1bOB\x1b[15~");
  std::this_thread::sleep_for(std::chrono::milliseconds(120));  // longer than an Esc wait
  const std::size_t before = rt.Seen.size();
  send(rt, "r");
  EXPECT_TRUE(wait_for(rt, "R -   - 0000 - ", before));
  EXPECT_TRUE(still_running(rt));
}

TEST(RunTime, StoredProgramAndPresetsAtStart) {
  ImageBuilder set_output;  // SET O0, always
  add_action(set_output, SET, Direct, AREA_O, 0);
  add_end(set_output);
  ImageBuilder set_indexed;  // SET O[M100]: faults once M100 is outside the O area
  add_action(set_indexed, SET, Indexed, AREA_O, 100);
  add_end(set_indexed);
  const std::vector<std::uint8_t> bad_opcode{0xB8, 0x00, 0x00, 0x00, 0xFE};

  std::vector<std::uint8_t> broken = preset(AREA_M, 100, 20000);
  const std::vector<std::uint8_t> tail{AREA_M, 1, 0};
  broken.insert(broken.end(), tail.begin(), tail.end());

  struct Case {
    const char* what;
    std::vector<std::uint8_t> program;
    bool with_preset;
    std::vector<std::uint8_t> presets;
    std::string start;  // the output up to and including the first status line
    const char* later;  // the start of a status line that must follow
  };
  const Case cases[] = {
      {"program only", set_output.Bytes, false, {}, LOADED + PROGRAM_LOADED + "R -   - 0000 - 1\r",
       "R -   - 0000 - "},
      {"broken preset file", set_output.Bytes, true, broken,
       LOADED + PROGRAM_LOADED + "PRD FILE EXISTS...ERROR LOAFING veltrona_prd.bin\r\n"
           + "R -   - 0000 - 1\r",
       "R -   - 0000 - "},
      // The preset reaches M100 before the first pass: that is what makes it fault.
      {"good preset file", set_indexed.Bytes, true, preset(AREA_M, 100, 20000),
       LOADED + PROGRAM_LOADED + "PRD FILE EXISTS...veltrona_prd.bin LOADED\r\n"
           + "R -   - 0000 - 1\r",
       "S - E - 8006 - 2\r"},
      {"faulting program", bad_opcode, false, {}, LOADED + PROGRAM_LOADED + "R -   - 0000 - 1\r",
       "S - E - 8001 - 2\r"},
      // An empty program file does not load, so the preset file is not read.
      {"empty program file", {}, true, preset(AREA_M, 100, 1), LOADED + "S -   - 0000 - 1\r",
       "S -   - 0000 - "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir.Path / "veltrona_prog.bin", c.program);
    if (c.with_preset) write_file(dir.Path / "veltrona_prd.bin", c.presets);
    Rt rt;
    ASSERT_TRUE(start_on_pty(rt, dir.Path));
    ASSERT_TRUE(wait_for(rt, c.start)) << rt.Seen;
    EXPECT_EQ(rt.Seen.substr(0, c.start.size()), c.start);
    EXPECT_TRUE(wait_for(rt, c.later, c.start.size())) << rt.Seen;
    send(rt, "\x1b");
    EXPECT_EQ(wait_exit(rt), 0);
  }
}

std::string command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(RunTime, WebPasswordIsHiddenOrRefused) {
  const std::string too_long(64, 'p');
  struct Case {
    std::string word;
    std::string start;
  };
  const Case cases[] = {
      {"-WEBPW=secret", LOADED + "S -   - 0000 - 1\r"},
      {"-WEBPW=" + too_long,
       LOADED + "VELTRONA WEB PASSWORD TOO LONG, AT MOST 63 CHARACTERS: NO PASSWORD SET\r\n"
           + "S -   - 0000 - 1\r"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Rt rt;
    ASSERT_TRUE(start_on_pty(rt, dir.Path, {c.word}));
    ASSERT_TRUE(wait_for(rt, c.start)) << rt.Seen;
    EXPECT_EQ(rt.Seen.substr(0, c.start.size()), c.start);
    const std::string hidden = "-WEBPW=" + std::string(c.word.size() - 7, 'x');
    const std::string line = command_line(rt.Pid);
    const std::size_t http_end = line.find('\0', 22) + 1;
    EXPECT_EQ(line.substr(0, 29), std::string("veltrona-rt\0-IPPORT=0\0-HTTPP=", 29));
    EXPECT_EQ(line.substr(http_end), hidden + '\0');
    send(rt, "\x1b");
    EXPECT_EQ(wait_exit(rt), 0);
  }
}

// stdin a pipe that has ended, stdout a pipe nobody reads: the run-time must
// go on cycling, and so still answer a stop signal, instead of hanging in a
// write of its status line.
TEST(RunTime, AConsoleNobodyReadsDoesNotHoldItUp) {
  TempDir dir;
  int in[2], out[2];
  ASSERT_TRUE(test_support::make_pipe(in));
  ASSERT_TRUE(test_support::make_pipe(out));
  test_support::ChildStreams streams;
  streams.In = in[0];
  streams.Out = out[1];
  Rt rt;
  ASSERT_TRUE(rt.launch(dir.Path, rt_words({}), streams, Rt::Ports::GIVEN));
  rt.Out = out[0];
  close(in[0]);
  close(in[1]);  // the key input ends at once
  ASSERT_TRUE(wait_for(
      rt, "VELTRONA RT WIN32 CONSOLE LOADED\nVELTRONA WEB SERVER INITIALIZED\nS -   - 0000 - 1\n"));
  // Fill the pipe from this side too, so not a byte more fits. The filler
  // opens the pipe anew: a non-blocking flag set on the shared descriptor
  // would make the child's writes non-blocking as well.
  fcntl(out[1], F_SETPIPE_SZ, 4096);
  const int filler =
      open(("/proc/self/fd/" + std::to_string(out[1])).c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(filler, 0);
  while (write(filler, ".", 1) == 1) {
  }
  close(filler);
  close(out[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_TRUE(still_running(rt)) << "the end of the key input must not end it";
  kill(rt.Pid, SIGTERM);
  EXPECT_EQ(wait_exit(rt, 2000, false), 0);
}

}  // namespace
