#pragma once
// What the end-to-end tests share: temporary directories, free ports,
// deadlines, running a tool to its end, and a run-time on free ports.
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

Steady::time_point after_ms(int ms);
int remaining_ms(Steady::time_point deadline);
int ms_since(Steady::time_point start);
void pause_ms(int ms);

struct ToolRun {
  int Status = -1;  // exit status, or 128 + signal
  std::string Out;
  std::string Err;
};

// Runs path with args, its output captured, to its end or the deadline (then
// it is killed and Err says so).
ToolRun run_tool(const char* path, std::vector<std::string> args, int deadline_ms);

// veltrona-rt in dir with its console on /dev/null (read as an ended input,
// written without ever waiting), the link on a free port or a serial device,
// the web server on a free port.
struct Rt {
  pid_t Pid = -1;
  std::uint16_t Port = 0;  // the link's TCP port
  Rt() = default;
  Rt(const Rt&) = delete;
  Rt& operator=(const Rt&) = delete;
  ~Rt() { stop(); }
  // Over TCP, ready once the link accepts a connection.
  bool start(const char* rt_path, const std::filesystem::path& dir, int deadline_ms,
             const std::string& serial_device = "");
  // SIGTERM, then SIGKILL at the deadline.
  void stop(int deadline_ms = 4000);
};

}  // namespace test_support
