#pragma once
#include <cstdint>

// Telling a service manager how the run-time is doing: ready once started,
// alive from the main loop, stopping on the way out. Only when the manager
// asked for it by handing a notification socket in NOTIFY_SOCKET; otherwise
// every call here does nothing.
struct ServiceNotify {
  bool Active = false;           // a notification socket was given
  std::uint64_t WatchdogUs = 0;  // the manager's watchdog time; 0 when it keeps none
  std::uint64_t PingEveryUs = 0; // how often the main loop says it is alive
  std::uint64_t LastPingUs = 0;
};

// Reads the manager's settings from the environment.
void open_service_notify(ServiceNotify& notify, std::uint64_t now_us);

// Half the manager's watchdog time, so that one late ping never costs a
// restart; 0 for no watchdog.
std::uint64_t watchdog_ping_interval_us(std::uint64_t watchdog_us);

// True when the main loop is to ping the watchdog at now_us.
bool watchdog_ping_due(const ServiceNotify& notify, std::uint64_t now_us);

// Microseconds until the next ping is due (0: due now); the largest value
// when there is no watchdog. For a loop that waits between cycles.
std::uint64_t time_to_watchdog_ping(const ServiceNotify& notify, std::uint64_t now_us);

// "READY=1": start-up is over and the controller is serving.
void notify_ready(ServiceNotify& notify, std::uint64_t now_us);

// "WATCHDOG=1" when one is due. Called from the main loop, so a loop that
// hangs stops the pings and the manager restarts the run-time.
void notify_watchdog(ServiceNotify& notify, std::uint64_t now_us);

// "STOPPING=1": shut-down has begun.
void notify_stopping(const ServiceNotify& notify);
