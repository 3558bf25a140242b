/*
 * Runs child processes for end-to-end tests and gives them temporary directories, ports and
 * deadlines. Starting a program ends in spawn, which forks, wires the standard streams and execs;
 * run_tool adds pipes and collects their output, while Child keeps the pid and Rt builds the
 * run-time's arguments on top. Waiting is done by polling against a steady-clock time point, so
 * one deadline can cover several steps. Pid is the shared state: it is positive while a child
 * still has to be waited for and returns to -1 once it has been reaped.
 */
#include "processes.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/sockets.hpp"

namespace test_support {

namespace fs = std::filesystem;

TempDir::TempDir(const char* prefix) {
  // mkdtemp overwrites the six X's in place, so name must be a writable buffer. On failure Path
  // stays empty, and the destructor then removes nothing.
  std::string name = "/tmp/" + std::string(prefix) + "-XXXXXX";
  if (mkdtemp(name.data()) != nullptr) Path = name;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!Path.empty()) fs::remove_all(Path, ec);
}

// The servers the tests start listen on ports below the system's ephemeral
// range (32768..60999 on Linux), from which every outgoing connection of the
// tests takes its own port: a port found free in that range may be a
// client's a moment later, before the server binds it. Each process starts
// at a random point of the span and goes on from there, so two asks in a row
// never get the same number and two processes seldom meet.
constexpr std::uint32_t TEST_PORT_FIRST = 20000;
// The ports run from 20000 to 31999, all below 32768.
constexpr std::uint32_t TEST_PORT_SPAN = 12000;

std::uint16_t free_port() {
  static std::uint32_t next = std::random_device{}() % TEST_PORT_SPAN;
  for (std::uint32_t tries = 0; tries < TEST_PORT_SPAN; ++tries) {
    // next moves on whether or not the port is free, and the remainder wraps it: 11999 gives port
    // 31999, 12000 gives 20000 again.
    const auto port = static_cast<std::uint16_t>(TEST_PORT_FIRST + next++ % TEST_PORT_SPAN);
    const int l = tcp_listen(port, 1, false);
    if (l < 0) continue;
    socket_close(l);
    return port;
  }
  const int l = tcp_listen(0, 1, false);  // the whole span taken: any free port
  if (l < 0) return 0;
  const std::uint16_t port = socket_local_port(l);
  socket_close(l);
  return port;
}

Steady::time_point after_ms(int ms) { return Steady::now() + std::chrono::milliseconds(ms); }

int remaining_ms(Steady::time_point deadline) {
  // The cast drops fractions, so less than one millisecond left counts as 0. The result is never
  // negative, which matters to collect: poll would take a negative timeout as waiting without
  // limit.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

int ms_since(Steady::time_point start) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count());
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string wait_for_text(const std::filesystem::path& file, const std::string& text,
                          int deadline_ms) {
  const auto deadline = after_ms(deadline_ms);
  // The file is read once even with a deadline of 0. The last text read is returned whether or not
  // it holds the wanted text, so the caller has to check it.
  std::string got = read_text(file);
  while (got.find(text) == std::string::npos && remaining_ms(deadline) > 0) {
    pause_ms(10);
    got = read_text(file);
  }
  return got;
}

namespace {

// Reads both pipes to their end or the deadline.
void collect(int out, int err, ToolRun& r, Steady::time_point deadline) {
  // Both pipes are watched together. Reading one to its end first could hang: a child blocked on
  // the other, full pipe would never close the first.
  pollfd p[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  std::string* into[2] = {&r.Out, &r.Err};
  int open_count = 2;
  while (open_count > 0 && remaining_ms(deadline) > 0) {
    if (poll(p, 2, remaining_ms(deadline)) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // A closed writer is reported through revents without being asked for; the read below then
      // returns 0.
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        // poll skips a negative descriptor, so a finished pipe no longer wakes the loop. The
        // descriptor itself is closed by run_tool.
        p[i].fd = -1;
        --open_count;
      }
    }
  }
}

// Waits for pid until the deadline, then kills it. Its wait status.
int reap(pid_t pid, Steady::time_point deadline, bool& killed) {
  int status = 0;
  killed = false;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (remaining_ms(deadline) == 0) {
      kill(pid, SIGKILL);
      // This wait blocks, but SIGKILL cannot be caught. It fills in status and leaves no zombie
      // behind.
      waitpid(pid, &status, 0);
      killed = true;
      break;
    }
    pause_ms(2);
  }
  return status;
}

}  // namespace

ToolRun run_tool(const char* path, std::vector<std::string> args, int deadline_ms) {
  ToolRun r;
  int out[2];
  int err[2];
  if (!make_pipe(out)) return r;
  if (!make_pipe(err)) {
    close(out[0]);
    close(out[1]);
    return r;
  }
  args.insert(args.begin(), path);
  ChildStreams streams;
  streams.Out = out[1];
  streams.Err = err[1];
  const pid_t pid = spawn(path, args, {}, streams);
  // The parent must drop its write ends before collecting: while it held them, the pipes would
  // never reach their end and every run would last until the deadline.
  close(out[1]);
  close(err[1]);
  const auto deadline = after_ms(deadline_ms);
  if (pid > 0) collect(out[0], err[0], r, deadline);
  close(out[0]);
  close(err[0]);
  if (pid < 0) return r;
  bool killed = false;
  // The deadline is the one collect used, so a tool that closes its output but keeps running gets
  // just the time left.
  const int status = reap(pid, deadline, killed);
  if (killed) r.Err += "[killed at the deadline]";
  // An exit status is passed through; a tool killed by SIGKILL (9) gives 128 + 9 = 137.
  r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

Rt::~Rt() {
  if (KillAtEnd) {
    kill_now();
  } else {
    stop();
  }
  // Closed after the child has ended, because closing the master hangs up the terminal and could
  // end the run-time by SIGHUP first. ~Child runs after this and finds Pid already cleared.
  if (Console >= 0) close(Console);
}

void Rt::choose_ports() {
  Port = free_port();
  // Two quick asks may get the same number.
  WebPort = free_port();
  for (int i = 0; i < 10 && WebPort == Port; ++i) WebPort = free_port();
}

bool Rt::launch(const fs::path& dir, std::vector<std::string> args, const ChildStreams& streams,
                Ports ports) {
  Dir = dir;
  if (ports == Ports::FREE) {
    // Ports already set are kept, so launching the same object again listens on the same numbers.
    if (Port == 0 || WebPort == 0) choose_ports();
    args.insert(args.begin(),
                {"-IPPORT=" + std::to_string(Port), "-HTTPP=" + std::to_string(WebPort)});
  }
  args.insert(args.begin(), "veltrona-rt");
  return Child::start(VELTRONA_RT_PATH, args, dir, streams);
}

bool Rt::launch_on_terminal(const fs::path& dir, std::vector<std::string> args, bool controlling,
                            ChildStreams streams, Ports ports) {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
  // Neither end stays open in the child past exec but the one it is given.
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  streams.In = slave;
  streams.Out = slave;
  streams.NewSession = true;
  streams.ControllingTerminal = controlling;
  const bool started = launch(dir, std::move(args), streams, ports);
  // The child has its own copies. With this one closed, reading the master can report the hangup
  // once the child's side is gone.
  close(slave);
  if (!started) {
    close(master);
    return false;
  }
  // A console from an earlier launch is given up only once the new one has started.
  if (Console >= 0) close(Console);
  Console = master;
  return true;
}

bool Rt::start(const char* rt_path, const fs::path& dir, int deadline_ms,
               const std::string& serial_device) {
  Dir = dir;
  // One deadline spans all the attempts; a retry does not get fresh time.
  const auto deadline = after_ms(deadline_ms);
  // A port found free may be taken by another test before the run-time binds
  // it: the run-time then ends at once (254, the link cannot start), and new
  // ports are tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    choose_ports();
    const std::string link = serial_device.empty() ? "-IPPORT=" + std::to_string(Port)
                                                   : "-COMDEV=" + serial_device;
    const std::string web = "-HTTPP=" + std::to_string(WebPort);
    const char* com = serial_device.empty() ? "-COM=0" : "-COM=1";
    if (!Child::start(rt_path, {"veltrona-rt", com, link, web}, dir)) return false;
    // On a serial device there is no link port to probe, so success here means started, not ready.
    if (!serial_device.empty()) return true;
    int status = NOT_EXITED;
    while (remaining_ms(deadline) > 0) {
      // A single look without waiting. It also reaps an ended child, so the next attempt can
      // overwrite Pid without losing a process.
      status = wait_exit(0);
      if (status != NOT_EXITED) break;
      const int fd = tcp_connect("127.0.0.1", Port);
      if (fd >= 0) {
        socket_close(fd);
        return true;
      }
      pause_ms(10);
    }
    // Another exit status, or NOT_EXITED at the deadline, is not a port clash and ends the
    // attempts. A child still running is left to stop or the destructor.
    if (status != 254) return false;
  }
  return false;
}

bool Rt::wait_text(const fs::path& file, const std::string& text, int ms) const {
  const auto deadline = after_ms(ms);
  for (;;) {
    if (read_text(file).find(text) != std::string::npos) return true;
    if (remaining_ms(deadline) <= 0) return false;
    pause_ms(2);
  }
}

int connect_small_window(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int small = 1024;
  // Set before connect, since TCP settles its window scaling in the handshake.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int connect_from(const char* source, std::uint16_t port, int limit_ms) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. On Linux the send
  // timeout also bounds connect.
  timeval limit{limit_ms / 1000, (limit_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The source port is left at 0, so bind fixes the address and the system picks the port.
  if (inet_pton(AF_INET, source, &from.sin_addr) != 1
      || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0
      || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

namespace {

// In the child: fd onto target, or /dev/null when fd is -1.
void put_stream(int fd, int target) {
  if (fd < 0) {
    fd = open("/dev/null", (target == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (fd < 0) return;
  }
  // dup2 clears close-on-exec on the target, so the stream survives execv while the copy it came
  // from closes there.
  if (fd != target) dup2(fd, target);
}

int open_file(const fs::path& path, bool append) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
}

}  // namespace

pid_t spawn(const char* path, const std::vector<std::string>& args, const fs::path& dir,
            const ChildStreams& s) {
  // Everything the child needs is made before the fork: after it, only
  // calls that are safe in a child of a threaded process.
  std::vector<char*> argv;
  // The pointers reach into args, which must stay unchanged until the fork; the child then has its
  // own copy of that memory.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int out_file = s.OutFile.empty() ? -1 : open_file(s.OutFile, s.AppendFiles);
  const int err_file = s.ErrFile.empty() ? -1 : open_file(s.ErrFile, s.AppendFiles);
  // A file that opened wins over a descriptor. For standard error, ErrToOut comes before both.
  const int out = out_file >= 0 ? out_file : s.Out;
  const int err = s.ErrToOut ? out : (err_file >= 0 ? err_file : s.Err);
  const pid_t pid = fork();
  if (pid == 0) {
    // A failure after the fork shows as exit status 120 to 123, not as a pid of -1. setsid comes
    // first because only a session leader can take a controlling terminal.
    if (s.NewSession && setsid() < 0) _exit(122);
    if (s.ControllingTerminal && ioctl(s.In, TIOCSCTTY, 0) != 0) _exit(123);
    // Each is taken to a number past the three first, so that moving one
    // never overwrites another still to be moved.
    const int in_copy = s.In >= 0 ? fcntl(s.In, F_DUPFD_CLOEXEC, 3) : -1;
    const int out_copy = out >= 0 ? fcntl(out, F_DUPFD_CLOEXEC, 3) : -1;
    const int err_copy = err >= 0 ? fcntl(err, F_DUPFD_CLOEXEC, 3) : -1;
    put_stream(in_copy, STDIN_FILENO);
    put_stream(out_copy, STDOUT_FILENO);
    put_stream(err_copy, STDERR_FILENO);
    // From here a relative program path is resolved in dir, whereas the output files were opened
    // by the parent from its own directory.
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(120);
    for (const std::string& e : s.Env) putenv(const_cast<char*>(e.c_str()));
    if (s.FileSizeLimit != 0) {
      const rlimit limit{s.FileSizeLimit, s.FileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    execv(path, argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run or be written twice.
    _exit(121);
  }
  if (out_file >= 0) close(out_file);
  if (err_file >= 0) close(err_file);
  return pid;
}

// pipe2 sets the flag as it makes the pipe, leaving no moment in which another thread's fork and
// exec could inherit an end.
bool make_pipe(int (&fds)[2]) { return pipe2(fds, O_CLOEXEC) == 0; }

pid_t spawn_quiet(const char* path, std::vector<std::string> args, const fs::path& dir) {
  return spawn(path, args, dir);
}

pid_t spawn_to_files(const char* path, std::vector<std::string> args, const fs::path& dir,
                     const fs::path& out_file, const fs::path& err_file) {
  ChildStreams streams;
  streams.OutFile = out_file;
  streams.ErrFile = err_file;
  return spawn(path, args, dir, streams);
}

bool Child::start(const char* path, const std::vector<std::string>& args, const fs::path& dir,
                  const ChildStreams& streams) {
  Pid = spawn(path, args, dir, streams);
  // True means the fork worked. A program that cannot be executed is seen later, as exit status
  // 121 from wait_exit.
  return Pid > 0;
}

void Child::kill_now() {
  if (Pid <= 0) return;
  kill(Pid, SIGKILL);
  waitpid(Pid, nullptr, 0);
  // Clearing Pid makes a second call harmless and keeps a later signal from reaching an unrelated
  // process given the same number.
  Pid = -1;
}

int Child::wait_exit(int ms, void (*each_wait)(Child&)) {
  const auto deadline = after_ms(ms);
  for (;;) {
    int status = 0;
    // Checked on each turn, since each_wait may itself end the child. The exit status is given
    // once; asking again after that returns NOT_EXITED.
    if (Pid <= 0) return NOT_EXITED;
    if (waitpid(Pid, &status, WNOHANG) == Pid) {
      Pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (remaining_ms(deadline) == 0) return NOT_EXITED;
    // each_wait takes the place of the pause, so one that returns at once makes this loop spin.
    if (each_wait != nullptr) each_wait(*this);
    else pause_ms(2);
  }
}

int Child::stop(int ms) {
  if (Pid <= 0) return NOT_EXITED;
  kill(Pid, SIGTERM);
  // A child that outlasts ms is left running with Pid kept; Rt::stop adds the kill.
  return wait_exit(ms);
}

}  // namespace test_support
