/*
 * Links the controller's cycle to the remote devices and the Modbus server, and tells the event
 * log when either changes state. Inputs are taken before a pass and outputs given after it, both
 * only while DevicesRunning is set, which needs a successful configure with at least one device
 * and then a start. The server is served apart from that, from the caller's wait or by a
 * rate-limited look between passes. OutputsSafe and each device's Logged remember the last state,
 * so that the log gets changes rather than every cycle.
 */
#include "fieldio/field_io.hpp"

#include "controller/event_log.hpp"
#include "memory/fault.hpp"
#include "memory/runtime_context.hpp"

namespace {

// Why the program's outputs are not going out, for the event log.
const char* safe_outputs_cause(const RuntimeContext& ctx, bool download_open,
                               const char* stop_cause) {
  // The order decides: an open download hides a pending fault, and a fault hides the caller's stop
  // cause.
  if (download_open) return "download";
  if (fault_pending(ctx)) return ctx.M[M_FAULT_CODE] == FAULT_WATCHDOG ? "watchdog" : "fault";
  return stop_cause != nullptr ? stop_cause : "stop";
}

std::size_t zero_device_count(const FieldDevices& devices) {
  std::size_t n = 0;
  for (const auto& dev : devices.Devices) {
    // A device without writes has no outputs to zero, so it is not counted even when ZeroOnStop is
    // set.
    n += dev->Config.ZeroOnStop && !dev->Config.Writes.empty() ? 1 : 0;
  }
  return n;
}

// After the final write: the devices that did not take their zeros.
void log_final_outputs(FieldIo& io) {
  if (io.Log == nullptr || !any_zero_on_stop(io.Devices)) return;
  char unanswered[EVENT_LINE_SIZE / 2] = "";
  std::size_t size = 0;
  for (const auto& dev : io.Devices.Devices) {
    if (!dev->Config.ZeroOnStop || dev->Config.Writes.empty()) continue;
    if (dev->Exchange.FinalFailure == PollFailure::None) continue;
    size = append_text(unanswered, sizeof unanswered, size, "%s%s(%s)", size == 0 ? "" : ",",
                       dev->Config.Name.c_str(), poll_failure_name(dev->Exchange.FinalFailure));
  }
  log_event(*io.Log, EventKind::OutputsSafe, "cause=shut-down devices=%zu unanswered=%s",
            zero_device_count(io.Devices), size == 0 ? "none" : unanswered);
}

}  // namespace

IoConfigLoad field_io_configure(FieldIo& io, const char* path,
                                std::array<char, IO_MESSAGE_SIZE>& message) {
  IoConfig config;
  const IoConfigLoad result = load_io_config(path, config, message);
  // Devices are prepared only from a file that loaded Ok, but the warnings below are kept whatever
  // the result.
  if (result == IoConfigLoad::Ok) prepare_field_devices(io.Devices, config);
  io.ConfigWarnings = config.Warnings;
  return result;
}

void field_io_start_devices(FieldIo& io) {
  if (io.Devices.Devices.empty()) return;
  start_field_devices(io.Devices);
  io.DevicesRunning = true;
}

void field_io_inputs(RuntimeContext& ctx, FieldIo& io) {
  if (io.DevicesRunning) take_field_inputs(ctx, io.Devices);
}

void field_io_outputs(const RuntimeContext& ctx, FieldIo& io, bool download_open,
                      const char* stop_cause) {
  if (!io.DevicesRunning) return;
  const bool running = ctx.RunFlag != 0 && !download_open;
  give_field_outputs(ctx, io.Devices, running);
  // Without a zero-on-stop device this stays false, so stopping logs no safe state.
  const bool safe = !running && any_zero_on_stop(io.Devices);
  if (safe && !io.OutputsSafe && io.Log != nullptr) {
    log_event(*io.Log, EventKind::OutputsSafe, "cause=%s devices=%zu",
              safe_outputs_cause(ctx, download_open, stop_cause), zero_device_count(io.Devices));
  }
  // Stored on every call: a return to run clears it, and the next stop is logged again.
  io.OutputsSafe = safe;
}

WaitPart field_io_add_waits(FieldIo& io, WaitSet& w) { return modbus_add_waits(io.Server, w); }

void field_io_serve(RuntimeContext& ctx, FieldIo& io, const WaitSet& w) {
  modbus_serve(ctx, io.Server, w);
}

void field_io_serve_between_passes(RuntimeContext& ctx, FieldIo& io, std::uint64_t now_us) {
  // With LookUs at 100, a call at 119 returns and one at 120 looks. The subtraction is unsigned,
  // so a time before LookUs wraps to a huge difference and looks too.
  if (io.Server.Listener == NO_SOCKET || now_us - io.LookUs < SERVER_LOOK_US) return;
  io.LookUs = now_us;
  // A look that never waits: the wait set with its deadline now.
  WaitSet w;
  wait_set_clear(w, now_us);
  modbus_add_waits(io.Server, w);
  wait_set_deadline(w, now_us);
  if (wait_set_wait(w) != WaitEnd::Failed) modbus_serve(ctx, io.Server, w);
}

void field_io_stop(FieldIo& io) {
  if (io.DevicesRunning) {
    // Must come before the log call, which reads the FinalFailure left by the final write.
    stop_field_devices(io.Devices);
    log_final_outputs(io);
  }
  // A second stop therefore skips the devices and does not log their final outputs again.
  io.DevicesRunning = false;
  modbus_server_stop(io.Server);
}

void field_io_log_devices(FieldIo& io) {
  if (io.Log == nullptr) return;
  for (auto& dev : io.Devices.Devices) {
    FieldDevice& d = *dev;
    // A device is told from its first poll on, so one that never answered
    // since the start is in the log at once.
    if (d.Polls == 0) continue;
    const DeviceLogged now = d.Online ? DeviceLogged::Online : DeviceLogged::Offline;
    // Only a change gets past here; further errors in the same state add no line.
    if (now == d.Logged) continue;
    d.Logged = now;
    if (d.Online) {
      log_event(*io.Log, EventKind::DeviceOnline, "name=%s errors=%u", d.Config.Name.c_str(),
                static_cast<unsigned>(d.Errors));
    } else {
      log_event(*io.Log, EventKind::DeviceOffline, "name=%s errors=%u reason=%s",
                d.Config.Name.c_str(), static_cast<unsigned>(d.Errors),
                poll_failure_name(d.Failure));
    }
  }
}

void field_io_log_server_failure(FieldIo& io, std::uint16_t port, ListenResult result) {
  if (io.Log == nullptr) return;
  log_event(*io.Log, EventKind::ModbusFailed, "port=%u reason=\"%s\"", unsigned{port},
            listen_result_text(result));
}
