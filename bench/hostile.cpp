// Hostile load on the real run-time, loopback only and bounded in time. Each
// scenario starts a fresh run-time, lets it run with well-behaved clients
// only (the idle figure), then sets the scenario's hostile peers on it. Both
// phases read the run-time's own "-STATS=" figures; the report gives the
// longest cycle of each, the longest time the program's pass counter stood
// still, and whether every well-behaved request was answered, and answered
// right.
//
//   hostile [seconds] [scenario ...]   (default 3 s per scenario, every scenario)
//   hostile --list
//
// Exit 0 when, in every scenario, every well-behaved request was answered
// right and the pass counter never stood still for a second. The cycle
// figures are printed, never judged: the machine may be shared.

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hostile.hpp"
#include "link_session.hpp"
#include "memory/runtime_context.hpp"
#include "platform/sockets.hpp"
#include "support/processes.hpp"
#include "tools/asm/asm.hpp"

namespace fs = std::filesystem;
using test_support::Steady;

namespace {

// L5 counts the program's passes; the cycle figures start at L101.
constexpr const char* PROGRAM = "INC L5\n";
constexpr std::uint16_t PASS_COUNTER = 5;
constexpr std::uint32_t STATS_FIRST = 100;
constexpr std::uint32_t STATS_CYCLE_MAX = STATS_FIRST + 1 + 7;  // STATS_CYCLE_MAX_US
constexpr const char* PASSWORD = "hostile";
// One well-behaved link client: with the fifteen of the flood, the sixteen
// connections the link admits are all taken.
constexpr int CHECKERS = 1;
constexpr int REPLY_WAIT_MS = 3000;  // a well-behaved request unanswered this long is lost
constexpr int IDLE_MS = 1500;

std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16
       | std::uint32_t{p[3]} << 24;
}

// What the well-behaved clients saw, reset between the phases.
struct Watch {
  std::atomic<std::uint64_t> Asked{0};
  std::atomic<std::uint64_t> Lost{0};
  std::atomic<std::uint64_t> Wrong{0};
  std::atomic<std::uint64_t> WebAsked{0};
  std::atomic<std::uint64_t> WebLost{0};
  std::atomic<std::int64_t> LongestReplyMs{0};
  std::atomic<std::int64_t> LongestStandstillMs{0};
  std::atomic<int> Stop{0};
};

void note_max(std::atomic<std::int64_t>& at, std::int64_t v) {
  std::int64_t old = at.load();
  while (v > old && !at.compare_exchange_weak(old, v)) {
  }
}

bool open_session(LinkSession& s, const HostileTarget& t) {
  init_session(s, 1, REPLY_WAIT_MS);
  return open_tcp_session(s, "127.0.0.1", t.LinkPort) == SESSION_OK;
}

// One request on the session; false when no reply came in time.
bool timed_transact(Watch& w, LinkSession& s, const std::uint8_t* req, std::size_t n) {
  const auto start = Steady::now();
  const int r = transact(s, req, n);
  note_max(w.LongestReplyMs, test_support::ms_since(start));
  w.Asked.fetch_add(1);
  if (r == SESSION_OK) return true;
  w.Lost.fetch_add(1);
  return false;
}

// Writes its own word, reads it back, and checks that the reply is the one
// to its own request: a reply meant for another client shows here. It also
// reads the program's pass counter and keeps the longest time it stood still.
void checker(Watch& w, const HostileTarget& t, int id) {
  LinkSession s;
  bool open = false;
  std::uint32_t last = 0;
  auto since = Steady::now();
  const auto word = static_cast<std::uint16_t>(500 + id);
  std::uint16_t value = static_cast<std::uint16_t>(id * 1000);
  while (w.Stop.load() == 0) {
    if (!open && !(open = open_session(s, t))) {
      w.Lost.fetch_add(1);
      test_support::pause_ms(100);
      continue;
    }
    ++value;
    const std::uint8_t write[] = {CMD_WRITE_VARIABLE, AREA_M, static_cast<std::uint8_t>(word & 0xFF),
                                  static_cast<std::uint8_t>(word >> 8),
                                  static_cast<std::uint8_t>(value & 0xFF),
                                  static_cast<std::uint8_t>(value >> 8)};
    const std::uint8_t read[] = {CMD_READ_AREA, AREA_M, static_cast<std::uint8_t>(word & 0xFF),
                                 static_cast<std::uint8_t>(word >> 8), 1, 0};
    bool ok = timed_transact(w, s, write, sizeof write);
    if (ok && reply_code(s) != REPLY_DONE) w.Wrong.fetch_add(1);
    ok = ok && timed_transact(w, s, read, sizeof read);
    if (ok) {
      const std::uint8_t* p = reply_payload(s);
      if (reply_length(s) != 3 || p[0] != REPLY_DONE || (p[1] | p[2] << 8) != value) {
        w.Wrong.fetch_add(1);
      }
    }
    const std::uint8_t passes[] = {CMD_READ_AREA, AREA_L, PASS_COUNTER, 0, 1, 0};
    ok = ok && timed_transact(w, s, passes, sizeof passes);
    if (ok && reply_length(s) == 5) {
      const std::uint32_t n = get_u32(reply_payload(s) + 1);
      if (n != last) {
        last = n;
        since = Steady::now();
      }
    } else if (ok) {
      w.Wrong.fetch_add(1);
    }
    note_max(w.LongestStandstillMs, test_support::ms_since(since));
    if (!ok) {
      // A lost reply leaves the connection out of step: start again.
      close_session(s);
      open = false;
    }
    test_support::pause_ms(5);
  }
  if (open) close_session(s);
}

// An HTTP exchange on its own connection; true when a whole 200 reply came,
// and then body holds what came after its head.
bool http_exchange(const HostileTarget& t, const std::string& request, std::string& body) {
  const int fd = tcp_connect("127.0.0.1", t.WebPort);
  if (fd < 0) return false;
  std::string reply;
  bool closed = false;
  if (socket_send_all(fd, reinterpret_cast<const std::uint8_t*>(request.data()), request.size())
      == 0) {
    const auto deadline = test_support::after_ms(REPLY_WAIT_MS);
    std::uint8_t buf[4096];
    while (test_support::remaining_ms(deadline) > 0) {
      bool readable = false;
      if (wait_readable(&fd, 1, test_support::remaining_ms(deadline), &readable) <= 0) break;
      const long r = socket_receive(fd, buf, sizeof buf);
      if (r == -1) continue;
      if (r <= 0) {
        closed = r == 0;
        break;
      }
      reply.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(r));
    }
  }
  socket_close(fd);
  const std::size_t head_end = reply.find("\r\n\r\n");
  if (!closed || reply.rfind("HTTP/1.0 200", 0) != 0 || head_end == std::string::npos) return false;
  body = reply.substr(head_end + 4);
  return true;
}

bool http_ok(const HostileTarget& t, const std::string& request) {
  std::string body;
  return http_exchange(t, request, body);
}

std::string post(const std::string& items) {
  return "POST /index.html HTTP/1.0\r\nContent-Length: " + std::to_string(items.size())
       + "\r\n\r\n" + items;
}

// The operator's page, asked for every 100 ms while logged in.
void web_checker(Watch& w, const HostileTarget& t) {
  http_ok(t, std::string("GET /index.html?password=") + t.Password + " HTTP/1.0\r\n\r\n");
  while (w.Stop.load() == 0) {
    w.WebAsked.fetch_add(1);
    if (!http_ok(t, "GET /index.html HTTP/1.0\r\n\r\n")) w.WebLost.fetch_add(1);
    test_support::pause_ms(100);
  }
}

void reset_watch(Watch& w) {
  w.Asked = 0;
  w.Lost = 0;
  w.Wrong = 0;
  w.WebAsked = 0;
  w.WebLost = 0;
  w.LongestReplyMs = 0;
  w.LongestStandstillMs = 0;
}

// The longest cycle since the last reset, in microseconds, and a reset
// request for the next phase; -1 when the run-time does not answer. Asked
// over the web, whose login the web checker keeps, so that the figures come
// whatever the link is put through.
long long longest_cycle_and_reset(const HostileTarget& t) {
  std::string body;
  const std::string item = "L" + std::to_string(STATS_CYCLE_MAX) + "(%u)";
  long long us = -1;
  if (http_exchange(t, post(item), body)) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(body.c_str(), &end, 10);
    if (end != body.c_str()) us = static_cast<long long>(v);
  }
  http_ok(t, post("L" + std::to_string(STATS_FIRST) + "=1"));
  return us;
}

struct Started {
  pid_t Pid = -1;
  int SerialMaster = -1;
};

// A run-time in dir on the target's ports; with serial, its link is the
// slave side of a new pseudo-terminal whose master the target gets.
Started start_rt(HostileTarget& t, bool serial) {
  Started st;
  std::string device;
  if (serial) {
    int slave = -1;
    char name[128];
    if (openpty(&st.SerialMaster, &slave, name, nullptr, nullptr) != 0) return st;
    termios tio{};
    tcgetattr(st.SerialMaster, &tio);
    cfmakeraw(&tio);
    tcsetattr(st.SerialMaster, TCSANOW, &tio);
    close(slave);
    device = name;
    t.SerialMaster = st.SerialMaster;
  }
  const std::string com = serial ? "-COM=1" : "-COM=0";
  const std::string link = serial ? "-COMDEV=" + device : "-IPPORT=" + std::to_string(t.LinkPort);
  const std::string web = "-HTTPP=" + std::to_string(t.WebPort);
  const std::string stats = "-STATS=" + std::to_string(STATS_FIRST);
  const std::string password = std::string("-WEBPW=") + t.Password;
  std::vector<std::string> args = {"veltrona-rt", com, link, web, stats, password};
  if (t.ModbusPort != 0) {
    args.push_back("-MODBUS=" + std::to_string(t.ModbusPort));
    args.push_back("-CYCLE=10");
  }
  if (t.BrokerPort != 0) args.push_back(std::string("-MQTT=") + MQTT_NODE_FILE);
  st.Pid = test_support::spawn_quiet(VELTRONA_RT_PATH, args, t.Dir);
  t.Pid = st.Pid;
  return st;
}

bool wait_ready(const HostileTarget& t) {
  const auto deadline = test_support::after_ms(5000);
  while (test_support::remaining_ms(deadline) > 0) {
    if (http_ok(t, std::string("GET /index.html?password=") + t.Password + " HTTP/1.0\r\n\r\n")
        && longest_cycle_and_reset(t) >= 0) {
      return true;
    }
    test_support::pause_ms(20);
  }
  return false;
}

void stop_rt(Started& st) {
  if (st.Pid > 0) {
    kill(st.Pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 400 && waitpid(st.Pid, &status, WNOHANG) == 0; ++i) usleep(10000);
    if (waitpid(st.Pid, &status, WNOHANG) == 0) {
      kill(st.Pid, SIGKILL);
      waitpid(st.Pid, &status, 0);
    }
  }
  if (st.SerialMaster >= 0) close(st.SerialMaster);
}

bool prepare_dir(const fs::path& dir) {
  std::vector<std::uint8_t> image;
  std::vector<AsmError> errors;
  if (assemble(PROGRAM, image, errors) != 0) return false;
  std::ofstream(dir / "veltrona_prog.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  fs::create_directories(dir / "vhtml");
  std::ofstream(dir / "vhtml" / "index.html") << "<html>operator</html>";
  std::ofstream(dir / "vhtml" / "password.html") << "<html>password</html>";
  return true;
}

struct Phase {
  long long LongestCycleUs = -1;
  std::uint64_t Asked = 0, Lost = 0, Wrong = 0, WebAsked = 0, WebLost = 0;
  std::int64_t LongestReplyMs = 0, StandstillMs = 0;
};

Phase take_phase(Watch& w, const HostileTarget& t) {
  Phase p;
  p.LongestCycleUs = longest_cycle_and_reset(t);
  p.Asked = w.Asked;
  p.Lost = w.Lost;
  p.Wrong = w.Wrong;
  p.WebAsked = w.WebAsked;
  p.WebLost = w.WebLost;
  p.LongestReplyMs = w.LongestReplyMs;
  p.StandstillMs = w.LongestStandstillMs;
  reset_watch(w);
  return p;
}

// A serial scenario's run-time has no TCP link: its only checker is the web
// server's. In a download scenario no program pass runs while the download
// is open, by design, so the pass counter may stand still.
bool serial_scenario(const HostileScenario& s) { return std::strncmp(s.Name, "serial", 6) == 0; }
bool download_scenario(const HostileScenario& s) {
  return std::strncmp(s.Name, "download", 8) == 0;
}

bool run_scenario(const HostileScenario& sc, int seconds) {
  test_support::TempDir dir("veltrona-hostile");
  if (!prepare_dir(dir.Path)) return false;
  HostileTarget t;
  t.LinkPort = test_support::free_port();
  t.WebPort = test_support::free_port();
  t.Dir = dir.Path;
  t.Password = PASSWORD;
  if (std::strncmp(sc.Name, "modbus", 6) == 0) t.ModbusPort = test_support::free_port();
  const bool serial = serial_scenario(sc);
  if (std::strncmp(sc.Name, "mqtt", 4) == 0) {
    t.BrokerPort = test_support::free_port();
    if (!write_mqtt_node_file(t)) return false;
  }
  Started st = start_rt(t, serial);
  if (st.Pid < 0 || !wait_ready(t)) {
    std::printf("%-18s the run-time did not start\n", sc.Name);
    stop_rt(st);
    return false;
  }
  Watch w;
  std::vector<std::thread> good;
  if (!serial) {
    for (int i = 0; i < CHECKERS; ++i) good.emplace_back(checker, std::ref(w), std::cref(t), i);
  }
  good.emplace_back(web_checker, std::ref(w), std::cref(t));
  test_support::pause_ms(300);
  longest_cycle_and_reset(t);
  reset_watch(w);
  test_support::pause_ms(IDLE_MS);
  const Phase idle = take_phase(w, t);

  std::atomic<int> stop{0};
  std::thread hostile(sc.Run, std::cref(t), std::cref(stop));
  test_support::pause_ms(seconds * 1000);
  const Phase attack = take_phase(w, t);
  stop = 1;
  hostile.join();
  w.Stop = 1;
  for (std::thread& th : good) th.join();
  int status = 0;
  const bool alive = waitpid(st.Pid, &status, WNOHANG) == 0;
  stop_rt(st);

  const bool still_ok = download_scenario(sc) || attack.StandstillMs < 1000;
  const bool ok = alive && attack.Lost == 0 && attack.Wrong == 0 && attack.WebLost == 0
               && still_ok && (serial || attack.Asked > 0) && attack.WebAsked > 0
               && attack.LongestCycleUs >= 0;
  std::printf("%-18s %9lld %9lld %8lld %7lld %6llu/%-4llu %5llu %6llu/%-3llu %7lld  %s\n", sc.Name,
              idle.LongestCycleUs, attack.LongestCycleUs,
              attack.LongestCycleUs - idle.LongestCycleUs,
              static_cast<long long>(attack.StandstillMs),
              static_cast<unsigned long long>(attack.Asked),
              static_cast<unsigned long long>(attack.Lost),
              static_cast<unsigned long long>(attack.Wrong),
              static_cast<unsigned long long>(attack.WebAsked),
              static_cast<unsigned long long>(attack.WebLost),
              static_cast<long long>(attack.LongestReplyMs),
              !alive ? "DIED" : ok ? "ok" : "FAILED");
  std::fflush(stdout);
  return ok;
}

std::vector<const HostileScenario*> all_scenarios() {
  std::vector<const HostileScenario*> all;
  for (std::size_t i = 0; i < LINK_SCENARIO_COUNT; ++i) all.push_back(&LINK_SCENARIOS[i]);
  for (std::size_t i = 0; i < WEB_SCENARIO_COUNT; ++i) all.push_back(&WEB_SCENARIOS[i]);
  for (std::size_t i = 0; i < MODBUS_SCENARIO_COUNT; ++i) all.push_back(&MODBUS_SCENARIOS[i]);
  for (std::size_t i = 0; i < MQTT_SCENARIO_COUNT; ++i) all.push_back(&MQTT_SCENARIOS[i]);
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 3;
  std::vector<const HostileScenario*> chosen;
  const std::vector<const HostileScenario*> all = all_scenarios();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--list" || a == "--help") {
      std::printf("usage: hostile [seconds] [scenario ...]\n");
      for (const HostileScenario* s : all) std::printf("  %-18s %s\n", s->Name, s->What);
      return 0;
    }
    if (!a.empty() && a.find_first_not_of("0123456789") == std::string::npos) {
      seconds = std::atoi(a.c_str());
      continue;
    }
    const auto it = std::find_if(all.begin(), all.end(),
                                 [&](const HostileScenario* s) { return a == s->Name; });
    if (it == all.end()) {
      std::fprintf(stderr, "hostile: no scenario %s (see --list)\n", a.c_str());
      return 2;
    }
    chosen.push_back(*it);
  }
  if (seconds <= 0 || seconds > 3600) {
    std::fprintf(stderr, "hostile: seconds from 1 to 3600\n");
    return 2;
  }
  if (chosen.empty()) chosen = all;
  std::printf("%-18s %9s %9s %8s %7s %11s %5s %10s %7s\n", "scenario", "idle [us]", "under [us]",
              "diff", "still", "link asked/lost", "wrong", "web/lost", "reply");
  std::printf("%-18s %9s %9s %8s %7s %11s %5s %10s %7s\n", "", "max cycle", "max cycle", "[us]",
              "[ms]", "", "", "", "max [ms]");
  bool ok = true;
  for (const HostileScenario* s : chosen) ok = run_scenario(*s, seconds) && ok;
  std::printf("hostile: %s\n", ok ? "every well-behaved client answered right, the scan never stopped"
                                  : "FAILED");
  return ok ? 0 : 1;
}
