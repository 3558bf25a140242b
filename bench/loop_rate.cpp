// The console loop's pass rate and the run-time's resident memory, measured on
// the real binary: it runs in a fresh directory with an empty program (the
// end marker alone) under a pseudo-terminal, as on a console, for about two
// seconds. The rate comes from the pass counter of the status lines it
// prints; then Esc must end it with status 0.
//
//   loop_rate [seconds]

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr double PASS_RATE_TARGET = 500000.0;
constexpr double RSS_TARGET_KIB = 6.0 * 1024.0;
constexpr int EXIT_WAIT_MS = 5000;

double now_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int core_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

// A TCP port nobody listens on right now, so the run-time's link and web
// listeners do not collide with anything else running on the machine.
int free_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
      && getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(s);
  return port;
}

// Status lines are "%c - %c - %4.4X - %u\r"; `line` is the text before the
// carriage return.
bool parse_status(const std::string& line, std::uint32_t& counter) {
  if (line.size() < 16) return false;  // "R -   - 0000 - 1"
  if ((line[0] != 'R' && line[0] != 'S') || line.compare(1, 3, " - ") != 0) return false;
  if (line.compare(5, 3, " - ") != 0 || line.compare(12, 3, " - ") != 0) return false;
  std::uint64_t v = 0;
  for (std::size_t i = 15; i < line.size(); ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(line[i] - '0');
    if (v > 0xFFFFFFFFu) return false;
  }
  counter = static_cast<std::uint32_t>(v);
  return true;
}

// What the console shows, read as it comes.
struct ConsoleReader {
  std::string Current;      // text since the last line end
  std::string FirstText;    // the start-up messages, for the report
  std::string LastStatus;
  bool Seen = false;
  std::uint32_t FirstCounter = 0;
  double FirstTime = 0;
  std::uint32_t LastCounter = 0;
  double LastTime = 0;
  std::uint64_t Bytes = 0;
};

void take_bytes(ConsoleReader& r, const char* data, std::size_t n, double at) {
  r.Bytes += n;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = data[i];
    if (c != '\r' && c != '\n') {
      if (r.Current.size() < 256) r.Current.push_back(c);
      continue;
    }
    std::uint32_t counter = 0;
    if (c == '\r' && parse_status(r.Current, counter)) {
      if (!r.Seen) {
        r.Seen = true;
        r.FirstCounter = counter;
        r.FirstTime = at;
      }
      r.LastCounter = counter;
      r.LastTime = at;
      r.LastStatus = r.Current;
    } else if (!r.Current.empty() && r.FirstText.size() < 2000) {
      r.FirstText += r.Current + "\n";
    }
    r.Current.clear();
  }
}

// Reads whatever the console has for up to `ms` milliseconds. False when the
// terminal has closed (the process has ended).
bool drain(int master, ConsoleReader& r, int ms) {
  static char buffer[1 << 16];
  const double until = now_seconds() + ms / 1000.0;
  for (;;) {
    const double left = until - now_seconds();
    if (left <= 0) return true;
    pollfd p{master, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left * 1000.0) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got > 0) take_bytes(r, buffer, static_cast<std::size_t>(got), now_seconds());
    else if (got == 0 || (errno != EAGAIN && errno != EINTR)) return false;
  }
}

long resident_kib(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(f);
  return kib;
}

bool write_empty_program(const std::string& dir) {
  const std::string path = dir + "/veltrona_prog.bin";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const unsigned char end_marker = 0xFE;
  const bool ok = std::fwrite(&end_marker, 1, 1, f) == 1;
  return std::fclose(f) == 0 && ok;
}

void remove_dir(const std::string& dir) {
  for (const char* name : {"veltrona_prog.bin", "veltrona_prd.bin"}) {
    unlink((dir + "/" + name).c_str());
  }
  rmdir(dir.c_str());
}

struct SummaryRow {
  const char* Figure;
  std::string Value;
  const char* Target;
  bool Met;
};

// The table for people, then the same rows as lines that run_all.sh collects.
void print_rows(const SummaryRow* rows, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    std::printf("  %-40s %14s  %-10s %s\n", rows[i].Figure, rows[i].Value.c_str(), rows[i].Target,
                rows[i].Met ? "yes" : "NO");
  }
  std::printf("\n");
  for (std::size_t i = 0; i < count; ++i) {
    std::printf("SUMMARY|%s|%s|%s|%s\n", rows[i].Figure, rows[i].Value.c_str(), rows[i].Target,
                rows[i].Met ? "yes" : "NO");
  }
}

// Waits up to `ms` for the child to end, reading the console meanwhile so
// that it never blocks on a full terminal. The exit status, or -1000 when it
// did not end in time.
int wait_exit(pid_t pid, int master, ConsoleReader& r, int ms) {
  const double until = now_seconds() + ms / 1000.0;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return WIFSIGNALED(status) ? -WTERMSIG(status) : -999;
    }
    if (now_seconds() >= until) return -1000;
    drain(master, r, 10);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int cores = core_count();
  std::printf("cores (nproc): %d\nrun-time: %s\n", cores, VELTRONA_RT_PATH);

  char pattern[] = "/tmp/veltrona-loop-XXXXXX";
  const char* dir_name = mkdtemp(pattern);
  if (!dir_name) {
    std::perror("loop_rate: mkdtemp");
    return 1;
  }
  const std::string dir = dir_name;
  if (!write_empty_program(dir)) {
    std::fprintf(stderr, "loop_rate: cannot write the program file in %s\n", dir.c_str());
    remove_dir(dir);
    return 1;
  }
  const std::string link_port = "-IPPORT=" + std::to_string(free_port());
  const std::string web_port = "-HTTPP=" + std::to_string(free_port());

  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) {
    std::perror("loop_rate: forkpty");
    remove_dir(dir);
    return 1;
  }
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    execl(VELTRONA_RT_PATH, "veltrona-rt", link_port.c_str(), web_port.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

  ConsoleReader reader;
  const double started = now_seconds();
  const bool open = drain(master, reader, static_cast<int>(seconds * 1000.0));
  const long rss = open ? resident_kib(pid) : -1;
  const double ran = now_seconds() - started;

  int status = -1000;
  if (open) {
    const char esc = 27;
    if (write(master, &esc, 1) != 1) std::perror("loop_rate: sending Esc");
  }
  status = wait_exit(pid, master, reader, EXIT_WAIT_MS);
  if (status == -1000) {
    std::fprintf(stderr, "loop_rate: veltrona-rt did not end within %d ms of Esc; killing it\n",
                 EXIT_WAIT_MS);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  close(master);
  remove_dir(dir);

  if (!reader.FirstText.empty()) std::printf("start-up output:\n%s", reader.FirstText.c_str());
  std::printf("console output: %llu bytes in %.2f s\n",
              static_cast<unsigned long long>(reader.Bytes), ran);
  if (!reader.Seen || reader.LastTime <= reader.FirstTime) {
    std::printf("no status lines to measure: veltrona-rt %s (status %d) without running the "
                "console loop; the loop may not be in this binary yet\n",
                open ? "kept running" : "ended", status);
    const SummaryRow rows[] = {
        {"console loop passes per second", "n/a", ">= 500000", false},
        {"run-time resident memory (VmRSS)", "n/a", "<= 6 MiB", false},
        {"exit status after Esc", std::to_string(status), "0", status == 0},
    };
    print_rows(rows, std::size(rows));
    return 2;
  }
  const double rate = static_cast<double>(reader.LastCounter - reader.FirstCounter)
                    / (reader.LastTime - reader.FirstTime);
  std::printf("last status line: \"%s\"\n", reader.LastStatus.c_str());
  std::printf("pass counter %u -> %u in %.3f s\n", reader.FirstCounter, reader.LastCounter,
              reader.LastTime - reader.FirstTime);
  char rate_text[32];
  std::snprintf(rate_text, sizeof rate_text, "%.0f /s", rate);
  char rss_text[32];
  std::snprintf(rss_text, sizeof rss_text, "%.2f MiB", static_cast<double>(rss) / 1024.0);
  const SummaryRow rows[] = {
      {"console loop passes per second", rate_text, ">= 500000", rate >= PASS_RATE_TARGET},
      {"run-time resident memory (VmRSS)", rss < 0 ? "n/a" : rss_text, "<= 6 MiB",
       rss >= 0 && static_cast<double>(rss) <= RSS_TARGET_KIB},
      {"exit status after Esc", std::to_string(status), "0", status == 0},
  };
  std::printf("\nSummary (%d cores)\n", cores);
  print_rows(rows, std::size(rows));
  return 0;
}
