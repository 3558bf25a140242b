#include "shell/console_loop.hpp"

#include <cstdint>

#include "controller/retained_store.hpp"
#include "controller/run_cycle.hpp"
#include "interp/pass.hpp"
#include "platform/clock.hpp"
#include "platform/wait_set.hpp"
#include "shell/shell.hpp"

namespace {

constexpr std::size_t KEY_READ_SIZE = 32;

void show_status(Shell& sh, std::uint32_t now) {
  const RuntimeContext& ctx = *sh.Ctx;
  // While a download is open no program pass runs: the line says so, and
  // goes back to R when the download ends or is dropped.
  const bool passing = ctx.RunFlag && !link_download_open(*sh.Link);
  show_status_line(sh.Status, passing ? 'R' : 'S', fault_pending(ctx) ? 'E' : ' ',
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
    log_run_change(sh, "key");
  }
  return false;
}

// Looking at the keyboard and the signals costs system calls; once per
// millisecond is as quick as anyone can tell and keeps the pass rate high.
bool stop_requested(Shell& sh, std::uint32_t now) {
  if (now == sh.InputTick) return false;
  sh.InputTick = now;
  flush_event_log(sh.Log, now);
  field_io_log_devices(sh.Field);
  log_retain_failures(sh);
  if (stop_signal_arrived(sh.Signals)) return shut_down_by(sh, "signal");
  if (handle_keys(sh, now)) return shut_down_by(sh, "key");
  return false;
}

// The controller cycle proper, timed for the statistics: two clock readings
// and a few stores, next to a pass that costs far more. due_us is the
// periodic cycle's slot, 0 free-running.
void controller_cycle(Shell& sh, std::uint64_t due_us) {
  RuntimeContext& ctx = *sh.Ctx;
  const std::uint64_t started = tick_us();
  if (due_us != 0) record_start_lateness(sh.Stats, started >= due_us ? started - due_us : 0);
  io_scan(ctx);
  field_io_inputs(ctx, sh.Field);
  // An image still being downloaded is never run.
  if (link_download_open(*sh.Link)) {
    run_cycle_without_pass(ctx);
  } else {
    run_cycle(ctx);
  }
  io_scan(ctx);
  field_io_outputs(ctx, sh.Field, link_download_open(*sh.Link), sh.StopCause);
  const std::uint64_t ended = tick_us();
  sh.CycleEndUs = ended;
  record_pass(sh.Stats, started, ended);
  if (sh.Options.StatsGiven) {
    publish_cycle_stats(sh.Stats, sh.Faults, ctx, static_cast<std::uint32_t>(sh.Options.StatsAt),
                        ended);
  }
}

// Between cycles: a stop (by whatever cause) hands its retained values over
// for an immediate write.
void keep_retained(Shell& sh) {
  const RuntimeContext& ctx = *sh.Ctx;
  const bool stopped = sh.RetainRun != 0 && ctx.RunFlag == 0;
  sh.RetainRun = ctx.RunFlag;
  retain_poll(sh.Retain, ctx, stopped);
}

// The controller's own figures among the metrics.
ControllerFigures controller_figures(const Shell& sh) {
  return ControllerFigures{sh.Ctx->RunFlag != 0 && !link_download_open(*sh.Link),
                           sh.Stats.Cycle.Last, sh.Stats.Cycle.Max};
}

void console_pass(Shell& sh, std::uint32_t now, std::uint64_t due_us = 0) {
  RuntimeContext& ctx = *sh.Ctx;
  show_status(sh, now);
  ++sh.PassCounter;
  link_poll(ctx, *sh.Link);
  log_run_change(sh, "link");
  controller_cycle(sh, due_us);
  log_faults(sh);
  keep_retained(sh);
  // Every pass, so a bit that flips and flips back is still seen.
  if (sh.Options.MqttConfig != nullptr) {
    edge_node_between_cycles(sh.Mqtt, ctx, controller_figures(sh), now);
  }
  web_server_poll(ctx, sh.Web);
  field_io_serve_between_passes(ctx, sh.Field, sh.CycleEndUs);
  // Fed from the loop itself, so a pass that never ends starves the service
  // manager's watchdog and the run-time is restarted.
  notify_watchdog(sh.Notify, sh.CycleEndUs);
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

// The periodic loop's parts for periodic_turn.
struct PeriodicLoop {
  Shell& Sh;
  WaitSet Waits;
  std::uint64_t TurnUs = 0;  // the turn's reading, which the time to the cycle is counted from

  std::uint64_t now_us() {
    TurnUs = tick_us();
    return TurnUs;
  }

  void run_cycle(const CycleStart& start) {
    if (start.Overrun) record_overrun(Sh.Stats);
    console_pass(Sh, tick_ms(), start.DueUs);
  }

  bool stop_requested() { return ::stop_requested(Sh, tick_ms()); }

  // One wait over every source, then each that woke is served. A source
  // adds its descriptors and deadline here and reads back its own part.
  bool wait_and_serve(std::uint64_t timeout_us) {
    WaitSet& w = Waits;
    // From the turn's own reading, so the wait ends on the cycle's slot to
    // the microsecond, not as much later as this took.
    const std::uint64_t now = TurnUs;
    wait_set_clear(w, now);
    wait_set_deadline_in(w, timeout_us);
    const std::size_t signals = wait_set_add(w, Sh.Signals.Fd, WaitFor::Read);
    const std::size_t keys = wait_set_add(w, Sh.Keys.Readable ? 0 : -1, WaitFor::Read);
    const WaitPart link = link_add_waits(*Sh.Link, w);
    const WaitPart web = web_add_waits(Sh.Web, tick_of(now), w);
    const WaitPart field = field_io_add_waits(Sh.Field, w);
    // A long cycle period must not outlast the service manager's watchdog.
    wait_set_deadline_in(w, time_to_watchdog_ping(Sh.Notify, now));
    const WaitEnd end = wait_set_wait(w);
    const std::uint64_t woke = tick_us();
    notify_watchdog(Sh.Notify, woke);
    if (end == WaitEnd::Failed) return false;  // the cycle comes at its time all the same
    const std::uint32_t now_ms = tick_of(woke);
    if (wait_set_ready(w, signals) && stop_signal_arrived(Sh.Signals)) {
      return shut_down_by(Sh, "signal");
    }
    if (wait_set_ready(w, keys) && handle_keys(Sh, now_ms)) return shut_down_by(Sh, "key");
    if (wait_part_woke(w, link, woke)) {
      link_clear_wake(*Sh.Link);
      link_poll(*Sh.Ctx, *Sh.Link);
      log_run_change(Sh, "link");
    }
    if (wait_part_woke(w, web, woke)) web_server_poll(*Sh.Ctx, Sh.Web);
    if (wait_part_woke(w, field, woke)) field_io_serve(*Sh.Ctx, Sh.Field, w);
    // A write from outside reaches the retained store without waiting for
    // the next cycle, however long the period.
    keep_retained(Sh);
    return false;
  }
};

int periodic_loop(Shell& sh) {
  sh.InputTick = tick_ms() - 1;
  sharpen_timed_waits();  // without it, cycles start some 50 us late on average
  start_schedule(sh.Schedule, static_cast<std::uint64_t>(sh.Options.CycleMs) * 1000u, tick_us());
  PeriodicLoop loop{sh, {}};
  while (!periodic_turn(loop, sh.Schedule)) {
  }
  return shut_down(sh);
}

}  // namespace

int console_main(int argc, char** argv) {
  if (asked_for_text(argc, argv)) return EXIT_STOPPED;
  Shell sh;
  const int status = start_up(sh, argc, argv);
  if (status != EXIT_STOPPED) {
    // A start that fails after the devices were started still leaves their
    // outputs in the safe state; before that, this does nothing.
    field_io_stop(sh.Field);
    return status;
  }
  return sh.Options.CycleMs > 0 ? periodic_loop(sh) : console_loop(sh);
}
