#include "shell/shell.hpp"

#include <cstdio>

#include "platform/serial.hpp"
#include "platform/sockets.hpp"
#include "veltrona_version.hpp"

// Logs a change of run or stop since the last one logged, with what made it.
void log_run_change(Shell& sh, const char* cause) {
  const std::uint8_t run = sh.Ctx->RunFlag ? 1 : 0;
  if (run == sh.LoggedRun) return;
  sh.LoggedRun = run;
  if (run == 0) sh.StopCause = cause;
  log_event(sh.Log, run ? EventKind::Run : EventKind::Stop, "cause=%s", cause);
}

// Logs the faults the last cycle raised: the code and offset of the last one,
// and the pass it happened in.
void log_faults(Shell& sh) {
  const std::uint32_t raised = sh.Faults.Raised - sh.LoggedFaults;
  if (raised == 0) return;
  sh.LoggedFaults = sh.Faults.Raised;
  const RuntimeContext& ctx = *sh.Ctx;
  log_event(sh.Log, EventKind::Fault, "code=%4.4X offset=%ld cycle=%u count=%u",
            static_cast<unsigned>(ctx.M[M_FAULT_CODE]), static_cast<long>(ctx.L[L_FAULT_OFFSET]),
            static_cast<unsigned>(sh.PassCounter - 1), static_cast<unsigned>(raised));
  log_run_change(sh, ctx.M[M_FAULT_CODE] == FAULT_WATCHDOG ? "watchdog" : "fault");
}

// Logs each retained store that could not be written since the last look.
void log_retain_failures(Shell& sh) {
  std::uint32_t writes = 0;
  std::uint32_t failures = 0;
  retain_counts(sh.Retain, writes, failures);
  if (failures == sh.RetainFailures) return;
  sh.RetainFailures = failures;
  log_event(sh.Log, EventKind::Retained, "not written file=%s failures=%u", RETAIN_FILE_NAME,
            static_cast<unsigned>(failures));
}

namespace {

// Where the link and the web server listen, as the start event tells it.
void describe_listeners(const Shell& sh, char* text, std::size_t cap) {
  const char* link_bound = link_bind_address(sh.Options);
  const char* web_bound = web_bind_address(sh.Options);
  std::size_t size = 0;
  if (sh.Options.ComPort != 0) {
    char device[64] = "?";
    if (sh.Options.ComDevice != nullptr) {
      std::snprintf(device, sizeof device, "%s", sh.Options.ComDevice);
    } else {
      serial_device_name(sh.Options.ComPort, device, sizeof device);
    }
    size = append_text(text, cap, 0, "link=serial:%s", device);
  } else {
    size = append_text(text, cap, 0, "link=tcp:%s:%u", link_bound != nullptr ? link_bound : "0.0.0.0",
                       static_cast<unsigned>(socket_local_port(sh.Link->Server.Listener)));
  }
  if (sh.Web.Listener >= 0) {
    append_text(text, cap, size, " web=%s:%u", web_bound != nullptr ? web_bound : "0.0.0.0",
                static_cast<unsigned>(socket_local_port(sh.Web.Listener)));
  } else {
    append_text(text, cap, size, " web=none");
  }
}

// What "-PRIORITY=" and "-CPU=" came to, when given: " realtime=fifo:80
// memory=locked cpu=2", each "refused" when the system refused it.
void describe_real_time(const Shell& sh, char* text, std::size_t cap) {
  const StartOptions& o = sh.Options;
  const RealTimeState& rt = sh.RealTime;
  text[0] = '\0';
  std::size_t size = 0;
  if (o.PriorityGiven) {
    if (rt.Fifo) {
      size = append_text(text, cap, size, " realtime=fifo:%d", static_cast<int>(o.Priority));
    } else {
      size = append_text(text, cap, size, " realtime=refused");
    }
    size = append_text(text, cap, size, " memory=%s", rt.MemoryLocked ? "locked" : "refused");
  }
  if (o.CpuGiven) {
    if (rt.Pinned) {
      append_text(text, cap, size, " cpu=%d", static_cast<int>(o.Cpu));
    } else {
      append_text(text, cap, size, " cpu=refused");
    }
  }
}

}  // namespace

void log_start(Shell& sh) {
  char options[400];
  format_options_in_effect(sh.Options, options, sizeof options);
  char listeners[128];
  describe_listeners(sh, listeners, sizeof listeners);
  char real_time[96];
  describe_real_time(sh, real_time, sizeof real_time);
  log_event(sh.Log, EventKind::Start, "version=%s options=\"%s\" %s%s", VELTRONA_VERSION,
            options, listeners, real_time);
}

// Logs why the run-time ends; true, for the caller to return.
bool shut_down_by(Shell& sh, const char* cause) {
  log_event(sh.Log, EventKind::ShutDown, "cause=%s", cause);
  return true;
}
