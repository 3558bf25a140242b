/*
 * Speaks the systemd notification protocol for a main loop that passes in its own clock. Opening
 * fills the record from the environment, and the other calls work from that record alone. An
 * interval of zero stands for no watchdog throughout, so without a socket or a watchdog no ping
 * falls due. Sending ready or a ping moves the time from which the next one is counted.
 */
#include "platform/service_notify.hpp"

#include <cstdlib>
#include <limits>

#include <systemd/sd-daemon.h>

void open_service_notify(ServiceNotify& notify, std::uint64_t now_us) {
  notify = ServiceNotify{};
  const char* socket_path = std::getenv("NOTIFY_SOCKET");
  notify.Active = socket_path != nullptr && socket_path[0] != '\0';
  if (!notify.Active) return;
  // Checks WATCHDOG_PID as well: a watchdog meant for another process of the
  // service is not ours to feed.
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0) notify.WatchdogUs = usec;
  notify.PingEveryUs = watchdog_ping_interval_us(notify.WatchdogUs);
  notify.LastPingUs = now_us;
}

// A time of 30000000 gives 15000000. A time of 1 halves to 0, which would mean no watchdog, so it
// is raised to 1.
std::uint64_t watchdog_ping_interval_us(std::uint64_t watchdog_us) {
  if (watchdog_us == 0) return 0;
  const std::uint64_t half = watchdog_us / 2u;
  return half > 0 ? half : 1u;
}

bool watchdog_ping_due(const ServiceNotify& notify, std::uint64_t now_us) {
  return notify.PingEveryUs != 0 && now_us - notify.LastPingUs >= notify.PingEveryUs;
}

std::uint64_t time_to_watchdog_ping(const ServiceNotify& notify, std::uint64_t now_us) {
  if (notify.PingEveryUs == 0) return std::numeric_limits<std::uint64_t>::max();
  // Unsigned, so now_us must come from the same clock as LastPingUs and not lie before it, or the
  // difference wraps to a huge value. With an interval of 500 and 200 gone by, 300 remain.
  const std::uint64_t since = now_us - notify.LastPingUs;
  return since >= notify.PingEveryUs ? 0 : notify.PingEveryUs - since;
}

void notify_ready(ServiceNotify& notify, std::uint64_t now_us) {
  if (!notify.Active) return;
  // The first ping goes with the ready message.
  sd_notify(0, notify.PingEveryUs != 0 ? "READY=1\nWATCHDOG=1" : "READY=1");
  notify.LastPingUs = now_us;
}

void notify_watchdog(ServiceNotify& notify, std::uint64_t now_us) {
  if (!watchdog_ping_due(notify, now_us)) return;
  sd_notify(0, "WATCHDOG=1");
  notify.LastPingUs = now_us;
}

void notify_stopping(const ServiceNotify& notify) {
  if (notify.Active) sd_notify(0, "STOPPING=1");
}
