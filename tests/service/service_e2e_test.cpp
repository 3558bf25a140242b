// The run-time as a service runs it: output to files, no terminal, and a
// notification socket played here the way the service manager does it.
// Every wait has a deadline; a child left at the end of a test is killed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "controller/event_log.hpp"
#include "image/image_encoder.hpp"
#include "image/image_format.hpp"
#include "link/link_frame.hpp"
#include "link_session.hpp"
#include "platform/sockets.hpp"
#include "support/processes.hpp"

namespace fs = std::filesystem;
using namespace test_support;

namespace {

using test_support::DEADLINE_MS;

// veltrona-rt in dir, stdout and stderr into files there, keys from a pipe.
struct ServiceRt : Rt {
  int Keys = -1;  // write end of stdin

  ~ServiceRt() {
    kill_now();
    if (Keys >= 0) close(Keys);
  }

  // env: extra NAME=value settings for the child.
  bool start(const fs::path& dir, std::vector<std::string> args,
             const std::vector<std::string>& env = {}) {
    choose_ports();
    int in[2];
    if (!test_support::make_pipe(in)) return false;
    test_support::ChildStreams streams;
    streams.In = in[0];
    streams.OutFile = dir / "stdout.txt";
    streams.ErrFile = dir / "stderr.txt";
    streams.Env = env;
    const bool started = launch(dir, std::move(args), streams);
    close(in[0]);
    if (!started) {
      close(in[1]);
      return false;
    }
    Keys = in[1];
    return true;
  }

  std::string read(const char* name) const {
    std::ifstream f(Dir / name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string out() const { return read("stdout.txt"); }
  std::string err() const { return read("stderr.txt"); }

  // Waits until the event log holds text.
  bool wait_log(const std::string& text, int ms = DEADLINE_MS) const {
    return wait_text(Dir / "stderr.txt", text, ms);
  }

  void key(const char* k) const { ASSERT_EQ(write(Keys, k, 1), 1); }

  // SIGTERM: the exit status.
  int stop() { return Rt::stop(DEADLINE_MS); }
};

// The lines of text, each without its "\n"; a last line without one is kept.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// The event lines whose event word (after the time) starts with event.
std::vector<std::string> events(const std::string& log, const std::string& event) {
  std::vector<std::string> found;
  for (const std::string& line : lines_of(log)) {
    const std::size_t space = line.find(' ');
    if (space != std::string::npos && line.compare(space + 1, event.size(), event) == 0) {
      found.push_back(line);
    }
  }
  return found;
}

// Image bytes: one step whose action jumps back to itself, so a pass never
// ends unless the pass limit cuts it.
std::vector<std::uint8_t> endless_program() {
  ImageBuilder b;
  add_action(b, NOP, WordAcc);
  const std::uint32_t loop = add_action(b, JUMP, Displacement);
  set_displacement(b, loop, 0);
  add_end(b);
  return b.Bytes;
}

// A program that does nothing, each pass.
std::vector<std::uint8_t> idle_program() {
  ImageBuilder b;
  add_action(b, NOP, WordAcc);
  add_end(b);
  return b.Bytes;
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The service manager's end of NOTIFY_SOCKET: a datagram socket by path.
struct NotifySocket {
  int Fd = -1;
  std::string Path;
  explicit NotifySocket(const fs::path& dir) : Path((dir / "notify.sock").string()) {
    Fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", Path.c_str());
    if (bind(Fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      close(Fd);
      Fd = -1;
    }
  }
  ~NotifySocket() {
    if (Fd >= 0) close(Fd);
  }
  // The next message, "" when none came within ms.
  std::string next(int ms) const {
    pollfd p{Fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return "";
    char buf[512];
    const ssize_t n = recv(Fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }
};

// Free running, and with cycles far apart: the loop that waits between them
// must still wake for the watchdog.
TEST(Service, TellsReadyAndFeedsTheWatchdogAtHalfItsTime) {
  for (const char* mode : {"-CYCLE=0", "-CYCLE=1000"}) {
    SCOPED_TRACE(mode);
    TempDir dir("veltrona-service");
    NotifySocket manager(dir.Path);
    ASSERT_GE(manager.Fd, 0);
    ServiceRt rt;
    ASSERT_TRUE(rt.start(dir.Path, {mode},
                         {"NOTIFY_SOCKET=" + manager.Path, "WATCHDOG_USEC=200000"}));
    const std::string first = manager.next(DEADLINE_MS);
    EXPECT_NE(first.find("READY=1"), std::string::npos) << first;
    // The link listens before the ready message goes out.
    const int link = tcp_connect("127.0.0.1", rt.Port);
    EXPECT_GE(link, 0);
    socket_close(link);
    // Pings every 100 ms: about 10 in a second, however fast the loop turns.
    const auto start = Steady::now();
    int pings = 0;
    int longest_gap_ms = 0;
    auto last = start;
    while (ms_since(start) < 1000) {
      const std::string m = manager.next(1000 - ms_since(start));
      if (m.empty()) continue;
      EXPECT_EQ(m, "WATCHDOG=1");
      ++pings;
      longest_gap_ms = std::max(longest_gap_ms, ms_since(last));
      last = Steady::now();
    }
    EXPECT_GE(pings, 6);
    EXPECT_LE(pings, 14);
    EXPECT_LT(longest_gap_ms, 200) << "a gap the manager's watchdog would end it for";
    EXPECT_EQ(rt.stop(), 0);
    std::string m;
    do m = manager.next(DEADLINE_MS); while (m == "WATCHDOG=1");
    EXPECT_EQ(m, "STOPPING=1");
  }
}

// With no pass limit, a program that never ends its pass holds the main loop:
// the ready message still comes, then nothing, so the manager restarts it.
TEST(Service, AHungLoopStopsFeedingTheWatchdog) {
  TempDir dir("veltrona-service");
  write_file(dir.Path / "veltrona_prog.bin", endless_program());
  NotifySocket manager(dir.Path);
  ASSERT_GE(manager.Fd, 0);
  ServiceRt rt;
  ASSERT_TRUE(rt.start(dir.Path, {"-WATCHDOG=0"},
                       {"NOTIFY_SOCKET=" + manager.Path, "WATCHDOG_USEC=100000"}));
  EXPECT_NE(manager.next(DEADLINE_MS).find("READY=1"), std::string::npos);
  EXPECT_EQ(manager.next(600), "") << "pinged while the pass never ends";
}

// The status line into a file: whole lines, only when run mark, fault mark or
// code change. Each kind of event the shell sees goes to the log with its
// cause; a key pressed over and over is told a few times a second, then
// with a count.
TEST(Service, StatusLinesOnChangeOnlyAndAnEventPerChange) {
  TempDir dir("veltrona-service");
  ServiceRt rt;
  ASSERT_TRUE(rt.start(dir.Path, {"-WEBPW=secret"}));
  ASSERT_TRUE(rt.wait_log("program missing file=veltrona_prog.bin"));
  constexpr int PRESSES = 10;
  for (int i = 0; i < PRESSES; ++i) {
    rt.key("R");  // no program: every run faults at once and stops again
    // The next press only once this one has stopped: a key that comes while
    // the controller still runs would be no run.
    const auto stopped = after_ms(DEADLINE_MS);
    while (lines_of(rt.out()).size() < 3u + 2u * static_cast<unsigned>(i + 1)
           && remaining_ms(stopped) > 0) {
      pause_ms(2);
    }
  }
  // Every press is a run, by key; every run ends in a fault and a stop by it.
  // What the budgets held back is counted, so the counts add up once the
  // held lines are out, at the latest a second after the burst.
  auto told = [](const std::string& log, const std::string& event, const std::string& detail) {
    int count = 0;
    for (const std::string& line : events(log, event)) {
      if (line.find(detail) == std::string::npos) continue;
      const std::size_t held = line.find(" (");
      count += held != std::string::npos ? 1 + std::atoi(line.c_str() + held + 2) : 1;
    }
    return count;
  };
  const auto deadline = after_ms(DEADLINE_MS);
  while (told(rt.err(), "stop ", "cause=fault") < PRESSES && remaining_ms(deadline) > 0) pause_ms(5);
  EXPECT_EQ(rt.stop(), 0);

  const std::string log = rt.err();
  const std::vector<std::string> start = events(log, "start ");
  ASSERT_EQ(start.size(), 1u) << log;
  EXPECT_TRUE(std::regex_search(
      start[0], std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d start version=)")))
      << start[0];
  EXPECT_NE(start[0].find("-WEBPW=(set)"), std::string::npos);
  EXPECT_EQ(log.find("secret"), std::string::npos) << "the password shows in the log";
  EXPECT_NE(start[0].find("link=tcp:0.0.0.0:" + std::to_string(rt.Port)), std::string::npos);
  EXPECT_NE(start[0].find("web=0.0.0.0:" + std::to_string(rt.WebPort)), std::string::npos);

  EXPECT_EQ(told(log, "run ", "cause=key"), PRESSES) << log;
  EXPECT_EQ(told(log, "fault ", "code=8004 offset="), PRESSES) << log;
  EXPECT_EQ(told(log, "stop ", "cause=fault"), PRESSES) << log;
  EXPECT_EQ(events(log, "shut-down cause=signal").size(), 1u) << log;
  EXPECT_EQ(log.find("lines lost"), std::string::npos) << log;

  // The start-up messages, then one status line per change: first stop, then
  // for each press run and stop with the fault.
  const std::string out = rt.out();
  EXPECT_EQ(out.find('\r'), std::string::npos);
  const std::vector<std::string> lines = lines_of(out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "VELTRONA RT WIN32 CONSOLE LOADED");
  EXPECT_EQ(lines[1], "VELTRONA WEB SERVER INITIALIZED");
  EXPECT_EQ(lines[2], "S -   - 0000 - 1");
  ASSERT_EQ(lines.size(), 3u + 2u * PRESSES) << out;
  for (int i = 0; i < PRESSES; ++i) {
    EXPECT_EQ(lines[3 + 2 * i].substr(0, 15), i == 0 ? "R -   - 0000 - " : "R - E - 8004 - ")
        << out;
    EXPECT_EQ(lines[4 + 2 * i].substr(0, 15), "S - E - 8004 - ") << out;
  }
}

TEST(Service, LogsAProgramLoadedAndTheWatchdogStoppingIt) {
  TempDir dir("veltrona-service");
  write_file(dir.Path / "veltrona_prog.bin", endless_program());
  ServiceRt rt;
  ASSERT_TRUE(rt.start(dir.Path, {"-WATCHDOG=20"}));
  ASSERT_TRUE(rt.wait_log("stop cause=watchdog")) << rt.err();
  EXPECT_EQ(rt.stop(), 0);
  const std::string log = rt.err();
  EXPECT_EQ(events(log, "program loaded file=veltrona_prog.bin bytes=").size(), 1u) << log;
  EXPECT_EQ(events(log, "run cause=start").size(), 1u) << log;
  EXPECT_EQ(events(log, "fault code=800D").size(), 1u) << log;
}

// The password from a file: set, and nothing of it in the log; a file that
// cannot be read leaves no password and says so, and how to log in.
TEST(Service, TakesTheWebPasswordFromAFile) {
  TempDir dir("veltrona-service");
  {
    std::ofstream f(dir.Path / "pw");
    f << "from-file\n";
  }
  ServiceRt rt;
  ASSERT_TRUE(rt.start(dir.Path, {"-WEBPWFILE=" + (dir.Path / "pw").string()}));
  ASSERT_TRUE(rt.wait_log("start ")) << rt.err();
  EXPECT_NE(rt.err().find("-WEBPW=(set) -WEBPWFILE="), std::string::npos) << rt.err();
  EXPECT_EQ(rt.err().find("from-file"), std::string::npos);
  EXPECT_EQ(rt.err().find("has no password"), std::string::npos);
  EXPECT_EQ(rt.stop(), 0);

  ServiceRt missing;
  fs::create_directory(dir.Path / "second");
  ASSERT_TRUE(missing.start(dir.Path / "second", {"-WEBPWFILE=" + (dir.Path / "none").string()}));
  ASSERT_TRUE(missing.wait_log("start ")) << missing.err();
  EXPECT_NE(missing.out().find("VELTRONA WEB PASSWORD FILE " + (dir.Path / "none").string()
                               + " CANNOT BE READ: NO PASSWORD SET\n"),
            std::string::npos)
      << missing.out();
  EXPECT_NE(missing.err().find("-WEBPW=(none)"), std::string::npos);
  // Said before the first event line: how to give one, and where to log in.
  const std::string err = missing.err();
  const std::size_t told = err.find("the web server has no password");
  EXPECT_LT(told, err.find(" start version=")) << err;
  EXPECT_NE(err.find("-WEBPW= or -WEBPWFILE=; a login is /index.html?password="),
            std::string::npos)
      << err;
  EXPECT_EQ(missing.stop(), 0);
}

// A plain HTTP/1.0 GET from this address: the reply's first line.
std::string http_get(std::uint16_t port, const std::string& path) {
  const int fd = tcp_connect("127.0.0.1", port);
  if (fd < 0) return "";
  const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    socket_close(fd);
    return "";
  }
  std::string reply;
  const auto deadline = after_ms(DEADLINE_MS);
  char buf[1024];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, remaining_ms(deadline)) <= 0) break;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  socket_close(fd);
  return reply.substr(0, reply.find('\r'));
}

// The web server's logins, refused and accepted, each with its client.
TEST(Service, LogsWebLogins) {
  TempDir dir("veltrona-service");
  ServiceRt rt;
  ASSERT_TRUE(rt.start(dir.Path, {"-WEBPW=secret"}));
  ASSERT_TRUE(rt.wait_log("program missing"));
  EXPECT_NE(http_get(rt.WebPort, "/index.html?password=wrong"), "");
  EXPECT_NE(http_get(rt.WebPort, "/index.html?password=secret"), "");
  EXPECT_NE(http_get(rt.WebPort, "/index.html"), "") << "no password given: no login event";
  ASSERT_TRUE(rt.wait_log("web login accepted client=127.0.0.1")) << rt.err();
  EXPECT_EQ(rt.stop(), 0);
  const std::string log = rt.err();
  EXPECT_EQ(events(log, "web login refused client=127.0.0.1").size(), 1u) << log;
  EXPECT_EQ(events(log, "web login accepted client=127.0.0.1").size(), 1u) << log;
  EXPECT_EQ(log.find("wrong"), std::string::npos) << "a given password shows in the log";
}

ToolRun link_tool(std::uint16_t port, std::vector<std::string> args) {
  args.insert(args.begin(), "--port=" + std::to_string(port));
  return run_tool(VELTRONA_LINK_PATH, std::move(args), DEADLINE_MS);
}

// A download whose end names another size than its begin: declined.
int declined_download(std::uint16_t port) {
  LinkSession s;
  init_session(s, 1, DEADLINE_MS);
  if (open_tcp_session(s, "127.0.0.1", port) != SESSION_OK) return -1;
  const std::uint8_t begin[] = {CMD_DOWNLOAD_BEGIN, 4, 0, 0, 0, 'T'};
  const std::uint8_t end[] = {CMD_DOWNLOAD_END, 5, 0, 0, 0, 'T'};
  int code = -1;
  if (transact(s, begin, sizeof begin) == SESSION_OK && transact(s, end, sizeof end) == SESSION_OK) {
    code = reply_code(s);
  }
  close_session(s);
  return code;
}

// A download begun by a client that then goes away.
bool abandoned_download(std::uint16_t port) {
  LinkSession s;
  init_session(s, 1, DEADLINE_MS);
  if (open_tcp_session(s, "127.0.0.1", port) != SESSION_OK) return false;
  const std::uint8_t begin[] = {CMD_DOWNLOAD_BEGIN, 4, 0, 0, 0, 'A'};
  const bool begun = transact(s, begin, sizeof begin) == SESSION_OK;
  close_session(s);
  return begun;
}

// The programming link's events, each with its peer.
TEST(Service, LogsLinkConnectionsAndDownloads) {
  TempDir dir("veltrona-service");
  write_file(dir.Path / "prog.bin", idle_program());
  ServiceRt rt;
  ASSERT_TRUE(rt.start(dir.Path, {"-WEBPW=secret"}));
  ASSERT_TRUE(rt.wait_log("program missing"));
  EXPECT_EQ(link_tool(rt.Port, {"download", (dir.Path / "prog.bin").string()}).Status, 0);
  EXPECT_EQ(link_tool(rt.Port, {"run"}).Status, 0);
  ASSERT_TRUE(rt.wait_log("run cause=link")) << rt.err();
  EXPECT_EQ(declined_download(rt.Port), REPLY_DECLINED);
  ASSERT_TRUE(rt.wait_log("download declined")) << rt.err();
  EXPECT_TRUE(abandoned_download(rt.Port));
  ASSERT_TRUE(rt.wait_log("download dropped")) << rt.err();
  pause_ms(EVENT_REPEAT_MS);  // the last close is told once its second is over
  EXPECT_EQ(rt.stop(), 0);
  const std::string log = rt.err();
  for (const char* event :
       {"download begun peer=127.0.0.1", "download verified peer=127.0.0.1",
        "download stored peer=127.0.0.1", "download declined peer=127.0.0.1",
        "download dropped peer=127.0.0.1 cause=closed",
        "link opened peer=127.0.0.1", "link closed peer=127.0.0.1"}) {
    EXPECT_FALSE(events(log, event).empty()) << event << " missing in\n" << log;
  }
}

// A peer opening and closing link connections twenty times a second keeps
// no other peer out of the log, and the log still reads in time order.
TEST(Service, AFloodingLinkPeerKeepsNoOtherPeerOutOfTheLog) {
  TempDir dir("veltrona-service");
  ServiceRt rt;
  ASSERT_TRUE(rt.start(dir.Path, {}));
  ASSERT_TRUE(rt.wait_log("program missing"));
  std::atomic<bool> done{false};
  std::thread flood([&] {
    while (!done) {
      const int fd = connect_from("127.0.0.20", rt.Port);
      pause_ms(25);
      if (fd >= 0) close(fd);
      pause_ms(25);
    }
  });
  ASSERT_TRUE(rt.wait_log("link closed peer=127.0.0.20")) << rt.err();
  const int own = connect_from("127.0.0.1", rt.Port);
  EXPECT_GE(own, 0);
  const bool opened = rt.wait_log("link opened peer=127.0.0.1 ");
  if (own >= 0) close(own);
  const bool closed = rt.wait_log("link closed peer=127.0.0.1 ");
  done = true;
  flood.join();
  EXPECT_EQ(rt.stop(), 0);
  const std::string log = rt.err();
  EXPECT_TRUE(opened && closed) << log;
  // Every line starts with its time, all in one UTC offset: text order is
  // time order.
  const std::vector<std::string> lines = lines_of(log);
  std::string last;
  for (const std::string& line : lines) {
    if (line.rfind("veltrona-rt:", 0) == 0) continue;
    EXPECT_GE(line.substr(0, 23), last) << line << "\nin\n" << log;
    last = line.substr(0, 23);
  }
}

// A value with a line feed cannot write a line of its own into the log.
TEST(Service, AControlCharacterInAnOptionStaysInItsLine) {
  TempDir dir("veltrona-service");
  ServiceRt rt;
  const std::string fake = "2026-12-18T23:14:28.095+01:00 fault code=8004";
  ASSERT_TRUE(rt.start(dir.Path, {"-COMDEV=/dev/null\n" + fake + "\x1b[31m"}));
  ASSERT_TRUE(rt.wait_log("start ")) << rt.err();
  EXPECT_EQ(rt.stop(), 0);
  const std::string log = rt.err();
  EXPECT_TRUE(events(log, "fault ").empty()) << log;
  EXPECT_NE(log.find("-COMDEV=/dev/null\\x0A" + fake + "\\x1B[31m"), std::string::npos) << log;
}

}  // namespace
