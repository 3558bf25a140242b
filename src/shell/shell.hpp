#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "controller/cycle_stats.hpp"
#include "controller/event_log.hpp"
#include "controller/options.hpp"
#include "controller/retained_store.hpp"
#include "fieldio/field_io.hpp"
#include "link/link.hpp"
#include "memory/fault.hpp"
#include "memory/runtime_context.hpp"
#include "platform/console.hpp"
#include "platform/service_notify.hpp"
#include "platform/signals.hpp"
#include "shell/cycle_schedule.hpp"
#include "shell/keys.hpp"
#include "sparkplug/edge_node.hpp"
#include "web/web_server.hpp"

// The parts of the run-time's main: the start-up sequence (start_up.cpp),
// the event policy (event_policy.cpp) and the two loops (console_loop.cpp).

// Which of "-PRIORITY=" and "-CPU=" the system allowed.
struct RealTimeState {
  bool Fifo = false;
  bool MemoryLocked = false;
  bool Pinned = false;
};

// Everything the console loop keeps, made once in console_main.
struct Shell {
  StartOptions Options;
  std::unique_ptr<RuntimeContext> Ctx;
  std::unique_ptr<LinkState> Link;
  StopSignals Signals;
  ConsoleInput Keys;
  KeyDecoder Decoder;
  StatusLine Status;
  WebServer Web;
  std::uint32_t PassCounter = 1;
  std::uint32_t InputTick = 0;  // tick of the last look at keys and signals
  CycleStats Stats;
  FaultTally Faults;       // counted by raise_fault for the statistics
  std::uint64_t CycleEndUs = 0;  // when the last controller cycle ended
  CycleSchedule Schedule;  // with "-CYCLE=" only
  FieldIo Field;           // with "-MODBUS=" or "-IOCONF=" only
  EdgeNode Mqtt;           // with "-MQTT=" only
  EventLog Log;
  ServiceNotify Notify;
  RealTimeState RealTime;
  // What the event log last told, so each change is logged once with its cause.
  std::uint8_t LoggedRun = 0;
  std::uint32_t LoggedFaults = 0;
  const char* StopCause = "start";  // what the last stop logged gave as its cause
  bool PasswordFileUnreadable = false;
  RetainStore Retain;
  std::uint8_t RetainRun = 0;        // RunFlag at the last retained look
  std::uint32_t RetainFailures = 0;  // store failures already logged
};

// The exit statuses: the described -1 to -3, seen by a POSIX parent as 255
// to 253; the refused options' are the option table's.
constexpr int EXIT_STOPPED = 0;
constexpr int EXIT_NO_INTERPRETER = -1;
constexpr int EXIT_NO_LINK = -2;
constexpr int EXIT_NO_IO = -3;

// Start-up, in the described order. EXIT_STOPPED when started; otherwise
// the exit status.
int start_up(Shell& sh, int argc, char** argv);

// --help, -h, -? and --version answer before anything starts: true when one
// was asked for and answered.
bool asked_for_text(int argc, char** argv);

// Closes everything in the described order; EXIT_STOPPED.
int shut_down(Shell& sh);

// The event policy: what the event log is told, each change once, with its
// cause.
void log_run_change(Shell& sh, const char* cause);
void log_faults(Shell& sh);
void log_retain_failures(Shell& sh);
void log_start(Shell& sh);
// Logs why the run-time ends; true, for the caller to return.
bool shut_down_by(Shell& sh, const char* cause);
