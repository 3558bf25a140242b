#include "shell/console_loop.hpp"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "interp/pass.hpp"
#include "link/link.hpp"
#include "memory/fault.hpp"
#include "memory/runtime_context.hpp"
#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/signals.hpp"
#include "platform/wait_us.hpp"
#include "shell/cycle_schedule.hpp"
#include "shell/cycle_stats.hpp"
#include "shell/keys.hpp"
#include "shell/options.hpp"
#include "shell/run_cycle.hpp"
#include "shell/stored_files.hpp"
#include "web/web_server.hpp"

namespace {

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
};

constexpr std::int32_t CYCLE_MS_MAX = 3600000;

constexpr std::size_t KEY_READ_SIZE = 32;

void print(const char* text) { console_write_all(text, std::strlen(text)); }

void print_with_name(const char* format, const char* name) {
  char text[128];
  const int n = std::snprintf(text, sizeof text, format, name);
  if (n > 0) print(text);
}

void load_stored_program(RuntimeContext& ctx) {
  if (!program_file_exists() || load_program_file(ctx) != 0) return;
  print_with_name("%s LOADED, SWITCH TO RUN MODE\n", PROGRAM_FILE_NAME);
  if (preset_file_exists()) {
    print("PRD FILE EXISTS...");
    print_with_name(load_preset_file(ctx) != 0 ? "ERROR LOAFING %s\n" : "%s LOADED\n",
                    PRESET_FILE_NAME);
  }
  ctx.RunFlag = 1;
}

// A web server that cannot start (its port taken, say) leaves the controller
// running without it.
void start_web_server(Shell& sh) {
  const bool started =
      web_server_init(sh.Web, sh.Options.WebPassword.data(), PAGE_DIRECTORY) == 0
      && web_server_start(sh.Web, sh.Options.HttpPort, sh.Options.BindAddress) == 0;
  print(started ? "VELTRONA WEB SERVER INITIALIZED\n"
                : "VELTRONA WEB SERVER INITILIZATION FAILED\n");
}

// Options that cannot be carried out stop the start before anything is
// opened, so a mistyped range never overwrites a program's variables.
bool options_refused(const StartOptions& o) {
  char text[160];
  if (o.CycleMs < 0 || o.CycleMs > CYCLE_MS_MAX) {
    std::snprintf(text, sizeof text,
                  "VELTRONA CYCLE TIME %d MS REFUSED: 0 (FREE RUNNING) TO %d MS\n",
                  static_cast<int>(o.CycleMs), static_cast<int>(CYCLE_MS_MAX));
    print(text);
    return true;
  }
  if (o.StatsGiven && !stats_range_fits(o.StatsAt)) {
    std::snprintf(text, sizeof text,
                  "VELTRONA STATS AT L%d REFUSED: L%d..L%d MUST FIT IN L0..L%u\n",
                  static_cast<int>(o.StatsAt), static_cast<int>(o.StatsAt),
                  static_cast<int>(o.StatsAt) + static_cast<int>(STATS_FIELD_COUNT),
                  static_cast<unsigned>(AREA_SIZE - 1));
    print(text);
    return true;
  }
  return false;
}

// 0 when started; otherwise the exit status.
int start_up(Shell& sh, int argc, char** argv) {
  read_options(sh.Options, argc, argv);
  if (options_refused(sh.Options)) return -4;
  open_stop_signals(sh.Signals);
  // The controller is made whole or not at all: no context is the failed
  // initialisation.
  sh.Ctx = make_controller();
  if (!sh.Ctx) {
    print("VELTRONA INTERPRETOR INITIALIZATION FAILED\n");
    return -1;
  }
  sh.Ctx->WatchdogMs = sh.Options.WatchdogMs;
  sh.Ctx->Tally = &sh.Faults;
  sh.Link = make_link_state();
  if (link_open(*sh.Link, sh.Options) < 0) {
    print("VELTRONA COMMUNICATION INITIALIZATION FAILED\n");
    return -2;
  }
  if (io_scan(*sh.Ctx) < 0) {
    print("VELTRONA I/O INITIALIZATION FAILED\n");
    return -3;
  }
  print("VELTRONA RT WIN32 CONSOLE LOADED\n");
  start_web_server(sh);
  if (sh.Options.WebPasswordTooLong) {
    print("VELTRONA WEB PASSWORD TOO LONG, AT MOST 63 CHARACTERS: NO PASSWORD SET\n");
  }
  // A page directory that cannot be made leaves the controller able to run;
  // only page uploads and requests fail, and they answer for themselves.
  std::error_code ec;
  std::filesystem::create_directory(PAGE_DIRECTORY, ec);
  load_stored_program(*sh.Ctx);
  open_console_input(sh.Keys);
  reset_cycle_stats(sh.Stats, sh.Faults, tick_us());
  return 0;
}

void show_status(Shell& sh, std::uint32_t now) {
  const RuntimeContext& ctx = *sh.Ctx;
  show_status_line(sh.Status, ctx.RunFlag ? 'R' : 'S', fault_pending(ctx) ? 'E' : ' ',
                   ctx.M[M_FAULT_CODE], sh.PassCounter, now);
}

// True when Esc was pressed.
bool handle_keys(Shell& sh, std::uint32_t now) {
  std::uint8_t bytes[KEY_READ_SIZE];
  std::uint8_t keys[KEY_READ_SIZE + 1];
  const std::size_t count = read_console_keys(sh.Keys, bytes, KEY_READ_SIZE);
  const std::size_t n = decode_keys(sh.Decoder, bytes, count, now, keys);
  for (std::size_t i = 0; i < n; ++i) {
    if (keys[i] == KEY_ESC) return true;
    if (keys[i] == 'R') sh.Ctx->RunFlag = 1;
    if (keys[i] == 'S') sh.Ctx->RunFlag = 0;
  }
  return false;
}

// Looking at the keyboard and the signals costs system calls; once per
// millisecond is as quick as anyone can tell and keeps the pass rate high.
bool stop_requested(Shell& sh, std::uint32_t now) {
  if (now == sh.InputTick) return false;
  sh.InputTick = now;
  return stop_signal_arrived(sh.Signals) || handle_keys(sh, now);
}

int shut_down(Shell& sh) {
  web_server_stop(sh.Web);
  io_scan(*sh.Ctx);
  link_close(*sh.Link);
  fault_hook();
  return 0;
}

// The controller cycle proper, timed for the statistics: two clock readings
// and a few stores, next to a pass that costs far more.
void controller_cycle(Shell& sh) {
  RuntimeContext& ctx = *sh.Ctx;
  const std::uint64_t started = tick_us();
  io_scan(ctx);
  // An image still being downloaded is never run.
  if (link_download_open(*sh.Link)) {
    run_cycle_without_pass(ctx);
  } else {
    run_cycle(ctx);
  }
  io_scan(ctx);
  const std::uint64_t ended = tick_us();
  sh.CycleEndUs = ended;
  record_pass(sh.Stats, started, ended);
  if (sh.Options.StatsGiven) {
    publish_cycle_stats(sh.Stats, sh.Faults, ctx, static_cast<std::uint32_t>(sh.Options.StatsAt),
                        ended);
  }
}

void console_pass(Shell& sh, std::uint32_t now) {
  RuntimeContext& ctx = *sh.Ctx;
  show_status(sh, now);
  ++sh.PassCounter;
  link_poll(ctx, *sh.Link);
  ctx.LoopWord1 = 0;
  ctx.LoopWord2 = 0;
  ctx.LoopWord3 = 200;
  controller_cycle(sh);
  web_server_poll(ctx, sh.Web);
}

// The tick as tick_ms would have read it at the microsecond reading us: the
// same clock, so the free-running loop takes its tick from the cycle's end
// instead of reading the clock a third time each pass.
std::uint32_t tick_of(std::uint64_t us) { return static_cast<std::uint32_t>(us / 1000u); }

int console_loop(Shell& sh) {
  sh.InputTick = tick_ms() - 1;
  std::uint32_t now = tick_ms();
  for (;;) {
    console_pass(sh, now);
    now = tick_of(sh.CycleEndUs);
    if (stop_requested(sh, now)) return shut_down(sh);
  }
}

// Signals, keys, link and web server: everything the loop serves between
// cycles, as one descriptor set.
constexpr std::size_t WAIT_SET_SIZE = 3 + WEB_CONNECTIONS + 1;
constexpr std::size_t WAIT_SIGNALS = 0;
constexpr std::size_t WAIT_KEYS = 1;
constexpr std::size_t WAIT_LINK = 2;
constexpr std::size_t WAIT_WEB = 3;

// The periodic loop's parts for periodic_turn.
struct PeriodicLoop {
  Shell& Sh;

  std::uint64_t now_us() { return tick_us(); }

  void run_cycle(const CycleStart& start) {
    if (start.Overrun) record_overrun(Sh.Stats);
    console_pass(Sh, tick_ms());
  }

  bool stop_requested() { return ::stop_requested(Sh, tick_ms()); }

  // One wait over every source, then each that woke is served. A source
  // that cannot be waited on (-1) is left out by the wait.
  bool wait_and_serve(std::uint64_t timeout_us) {
    int fds[WAIT_SET_SIZE];
    bool readable[WAIT_SET_SIZE] = {};
    fds[WAIT_SIGNALS] = Sh.Signals.Fd;
    fds[WAIT_KEYS] = Sh.Keys.Readable ? 0 : -1;
    fds[WAIT_LINK] = link_wait_descriptor(*Sh.Link);
    std::int32_t web_ms = -1;
    WebWait web_waits[WAIT_SET_SIZE - WAIT_WEB];
    const std::size_t web_count =
        web_wait_descriptors(Sh.Web, tick_ms(), web_waits, WAIT_SET_SIZE - WAIT_WEB, web_ms);
    bool writable[WAIT_SET_SIZE] = {};
    for (std::size_t i = 0; i < web_count; ++i) {
      fds[WAIT_WEB + i] = web_waits[i].Fd;
      writable[WAIT_WEB + i] = web_waits[i].Write;
    }
    const bool web_timer = web_ms >= 0 && std::uint64_t(web_ms) * 1000u < timeout_us;
    const std::uint64_t limit = web_timer ? std::uint64_t(web_ms) * 1000u : timeout_us;
    const int n = wait_ready_us(fds, writable, WAIT_WEB + web_count,
                                static_cast<std::int64_t>(limit), readable);
    if (n < 0) return false;  // the cycle comes at its time all the same
    const std::uint32_t now = tick_ms();
    if (readable[WAIT_SIGNALS] && stop_signal_arrived(Sh.Signals)) return true;
    if (readable[WAIT_KEYS] && handle_keys(Sh, now)) return true;
    if (readable[WAIT_LINK]) {
      link_clear_wake(*Sh.Link);
      link_poll(*Sh.Ctx, *Sh.Link);
    }
    bool web_woke = web_timer && n == 0;
    for (std::size_t i = 0; i < web_count; ++i) web_woke = web_woke || readable[WAIT_WEB + i];
    if (web_woke) web_server_poll(*Sh.Ctx, Sh.Web);
    return false;
  }
};

int periodic_loop(Shell& sh) {
  sh.InputTick = tick_ms() - 1;
  sharpen_timed_waits();  // without it, cycles start some 50 us late on average
  start_schedule(sh.Schedule, static_cast<std::uint64_t>(sh.Options.CycleMs) * 1000u, tick_us());
  PeriodicLoop loop{sh};
  while (!periodic_turn(loop, sh.Schedule)) {
  }
  return shut_down(sh);
}

}  // namespace

int console_main(int argc, char** argv) {
  Shell sh;
  const int status = start_up(sh, argc, argv);
  if (status != 0) return status;
  return sh.Options.CycleMs > 0 ? periodic_loop(sh) : console_loop(sh);
}
