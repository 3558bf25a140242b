#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "fieldio/io_config.hpp"
#include "fieldio/io_devices.hpp"
#include "fieldio/modbus_server.hpp"

struct EventLog;
struct RuntimeContext;

// The field input/output: the Modbus/TCP server and the remote I/O devices.
// With neither configured every call does nothing, and nothing is opened.
struct FieldIo {
  ModbusServer Server;
  FieldDevices Devices;
  bool DevicesRunning = false;
  std::uint64_t LookUs = 0;  // when the server's sockets were last looked at
  // Whether the "zero" devices were last given zeros rather than the
  // program's outputs, so the event log tells each change to the safe state
  // once.
  bool OutputsSafe = false;
  // The device file's warnings, for the start to tell.
  std::vector<std::string> ConfigWarnings;
  // Where the devices' and the server's events are told; null tells nobody.
  EventLog* Log = nullptr;
};

// A look at the server's sockets costs a system call, about three times an
// empty pass; looked at on every pass, they would cut the free-running pass
// rate by that much. At most once in this many microseconds (about one pass
// of a real program) costs a few per cent and keeps the answers quicker than
// a plain libmodbus server's.
constexpr std::uint64_t SERVER_LOOK_US = 20;

// Reads and checks the device file (see load_io_config) and prepares its
// devices; nothing is started.
IoConfigLoad field_io_configure(FieldIo& io, const char* path,
                                std::array<char, IO_MESSAGE_SIZE>& message);

// Starts one worker per configured device.
void field_io_start_devices(FieldIo& io);

// Before run_cycle: the devices' newest inputs into the variables.
void field_io_inputs(RuntimeContext& ctx, FieldIo& io);

// After run_cycle: the outputs for the devices taken from the variables.
// While the controller is not in run (RunFlag clear, or a download open:
// download_open), a device with on_stop = "zero" is given zeros instead, so
// a stopped program never leaves a plant's outputs on; a single cycle run
// while stopped changes nothing for it. The event log is told once each
// time the outputs go to that safe state, with why: the download, the
// fault or watchdog, or else stop_cause (what stopped the controller: "key",
// "link", ...).
void field_io_outputs(const RuntimeContext& ctx, FieldIo& io, bool download_open,
                      const char* stop_cause);

// For a loop that waits between cycles: what the Modbus/TCP server waits for.
WaitPart field_io_add_waits(FieldIo& io, WaitSet& w);

// After that wait: answers the Modbus/TCP server's requests.
void field_io_serve(RuntimeContext& ctx, FieldIo& io, const WaitSet& w);

// The same between two free-running passes, now_us being the time: at most
// once in SERVER_LOOK_US.
void field_io_serve_between_passes(RuntimeContext& ctx, FieldIo& io, std::uint64_t now_us);

// Stops the workers and closes the server. The "zero" devices are written
// zeros once first, within SAFE_OUTPUTS_BUDGET_MS in all; the event log names
// each that did not take them.
void field_io_stop(FieldIo& io);

// Tells the event log of each device that answered or failed for the first
// time, or changed between the two, since the last call.
void field_io_log_devices(FieldIo& io);

// Tells the event log that the Modbus server did not start, and why.
void field_io_log_server_failure(FieldIo& io, std::uint16_t port, ListenResult result);
