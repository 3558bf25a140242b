#pragma once
// What the end-to-end tests share: temporary directories, free ports,
// deadlines, starting a child (the one place a test forks), running a tool
// to its end, and a run-time on free ports.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace test_support {

using Steady = std::chrono::steady_clock;

struct TempDir {
  std::filesystem::path Path;
  explicit TempDir(const char* prefix = "veltrona-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// A port nobody listens on right now (the system's choice for port 0).
std::uint16_t free_port();

// How long an end-to-end test waits for anything (a start, a reply, an
// exit) before it fails.
constexpr int DEADLINE_MS = 4000;

Steady::time_point after_ms(int ms);
int remaining_ms(Steady::time_point deadline);
int ms_since(Steady::time_point start);
void pause_ms(int ms);

// The whole of a file as text; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// Looks at file every 10 ms until it holds text or deadline_ms have passed;
// what it holds then (a child writing its output there is still running).
std::string wait_for_text(const std::filesystem::path& file, const std::string& text,
                          int deadline_ms = DEADLINE_MS);

struct ToolRun {
  int Status = -1;  // exit status, or 128 + signal
  std::string Out;
  std::string Err;
};

// Runs path with args, its output captured, to its end or the deadline (then
// it is killed and Err says so).
ToolRun run_tool(const char* path, std::vector<std::string> args, int deadline_ms);

// Where a started child's standard streams go. A descriptor of this process
// is duplicated into the child (open it close-on-exec, as make_pipe does, so
// that the child keeps no other copy); a file is made or emptied (appended
// to with AppendFiles); anything not given is /dev/null.
struct ChildStreams {
  int In = -1;
  int Out = -1;
  int Err = -1;
  std::filesystem::path OutFile;
  std::filesystem::path ErrFile;
  bool AppendFiles = false;
  bool ErrToOut = false;  // standard error where standard output goes
  // A session of its own; with ControllingTerminal, In (a terminal) becomes
  // its controlling terminal, as forkpty makes it.
  bool NewSession = false;
  bool ControllingTerminal = false;
  std::vector<std::string> Env;  // NAME=value, added to the environment
  std::uint64_t FileSizeLimit = 0;  // RLIMIT_FSIZE when not 0
};

// Starts path with args (args[0] is the program's name as it sees it) in
// dir (empty: this directory). The child's pid, or -1.
pid_t spawn(const char* path, const std::vector<std::string>& args,
            const std::filesystem::path& dir, const ChildStreams& streams = {});

// A pipe whose ends are closed on exec; false when none can be made.
bool make_pipe(int (&fds)[2]);

// What wait_exit gives for a child still running at its deadline.
constexpr int NOT_EXITED = -1000;

// A child process, killed when it goes out of scope unless it has ended.
struct Child {
  pid_t Pid = -1;
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { kill_now(); }
  // spawn, the pid kept; false when it could not start.
  bool start(const char* path, const std::vector<std::string>& args,
             const std::filesystem::path& dir, const ChildStreams& streams = {});
  void kill_now();
  // Its exit status (128 + signal when killed), or NOT_EXITED after ms.
  // each_wait, when given, runs between two looks (draining its output, say).
  int wait_exit(int ms, void (*each_wait)(Child&) = nullptr);
  bool running() { return Pid > 0 && wait_exit(0) == NOT_EXITED; }
  // SIGTERM, then wait_exit.
  int stop(int ms);
};

// A loopback connection to port whose receive window is as small as the
// system allows, so that what the server sends backs up at once; -1 when it
// cannot be made.
int connect_small_window(std::uint16_t port);

// A loopback connection to port made from source (an address of 127/8, so
// that a server sees clients of their own), the connect bounded by
// limit_ms; -1 when it cannot be made.
int connect_from(const char* source, std::uint16_t port, int limit_ms = 1000);

// Starts path with args (args[0] is the program's name as it sees it) in
// dir, its standard input, output and error on /dev/null. The child's pid,
// or -1.
pid_t spawn_quiet(const char* path, std::vector<std::string> args,
                  const std::filesystem::path& dir);

// The same, its standard output into out_file and its standard error into
// err_file (each made or emptied; an empty path: /dev/null).
pid_t spawn_to_files(const char* path, std::vector<std::string> args,
                     const std::filesystem::path& dir, const std::filesystem::path& out_file,
                     const std::filesystem::path& err_file);

// veltrona-rt: the one place a test starts one, waits for it and ends it.
// It runs in Dir with the link and the web server on free ports (or the
// words a test gives), its console where the test puts it: /dev/null, files,
// pipes or a pseudo-terminal.
struct Rt : Child {
  std::filesystem::path Dir;
  std::uint16_t Port = 0;     // the link's TCP port
  std::uint16_t WebPort = 0;  // the web server's
  int Console = -1;           // a pseudo-terminal's master, when the console is one
  // At the end of the test: SIGTERM and then SIGKILL at the deadline, or,
  // for run-times whose end says nothing to the test, SIGKILL at once.
  bool KillAtEnd = false;

  Rt() = default;
  ~Rt();

  // Ports: with FREE, -IPPORT= and -HTTPP= come first, on Port and WebPort
  // (each chosen now when 0), so that a test's own word later in args wins;
  // with GIVEN, args say where it listens.
  enum class Ports { FREE, GIVEN };

  // New free ports for the next launch, the two never the same.
  void choose_ports();

  // veltrona-rt in dir, args after its name; false when it could not start.
  bool launch(const std::filesystem::path& dir, std::vector<std::string> args,
              const ChildStreams& streams = {}, Ports ports = Ports::FREE);

  // The same with a new pseudo-terminal as standard input and output (its
  // master in Console), in a session of its own; controlling: the terminal
  // is its controlling terminal, as forkpty makes it; not: as a supervisor
  // handing out a pseudo-terminal does. Standard error as streams says.
  bool launch_on_terminal(const std::filesystem::path& dir, std::vector<std::string> args,
                          bool controlling, ChildStreams streams = {}, Ports ports = Ports::FREE);

  // Over TCP, ready once the link accepts a connection; the console on
  // /dev/null (read as an ended input, written without ever waiting).
  bool start(const char* rt_path, const std::filesystem::path& dir, int deadline_ms,
             const std::string& serial_device = "");

  // Looks at file every 2 ms until it holds text or ms have passed; whether
  // it did.
  bool wait_text(const std::filesystem::path& file, const std::string& text,
                 int ms = DEADLINE_MS) const;

  // SIGTERM; its exit status, or SIGKILL at the deadline and NOT_EXITED.
  int stop(int deadline_ms = DEADLINE_MS) {
    const int status = Child::stop(deadline_ms);
    if (status == NOT_EXITED) kill_now();
    return status;
  }
};

}  // namespace test_support
