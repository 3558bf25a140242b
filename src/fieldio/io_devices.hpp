#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fieldio/io_config.hpp"
#include "fieldio/modbus_client.hpp"

struct RuntimeContext;

// Reconnecting after a failed poll waits this long at first, twice as long
// after each further failure, at most RECONNECT_PAUSE_MAX_MS.
constexpr std::uint32_t RECONNECT_PAUSE_FIRST_MS = 100;
constexpr std::uint32_t RECONNECT_PAUSE_MAX_MS = 3200;
// At shut-down the "zero" devices are given their zeros within this time in
// all, whatever they do; then the run-time ends.
constexpr std::uint32_t SAFE_OUTPUTS_BUDGET_MS = 500;

// What a device's worker and the main thread share, under Lock. The worker
// holds the lock only to copy, never while it talks to the device.
struct DeviceExchange {
  std::mutex Lock;
  std::condition_variable Wake;  // ends the worker's pause when Stop is set
  // Set under Lock; also read between two requests of a poll, so a stop
  // waits for one request at most.
  std::atomic<bool> Stop = false;
  // Set under Lock at shut-down for a "zero" device instead of Stop: the
  // worker gives up its poll, writes Outputs (zeros) to every write block
  // once, before FinalDeadline, records how in FinalFailure and ends.
  std::atomic<bool> Final = false;
  std::chrono::steady_clock::time_point FinalDeadline{};
  PollFailure FinalFailure = PollFailure::Stopped;
  std::vector<std::uint16_t> Inputs;   // every read point, in block order (bits 0 or 1)
  std::uint32_t InputsVersion = 0;     // grows with every complete poll
  std::vector<std::uint16_t> Outputs;  // every write point, as of the last cycle's end
  bool Online = false;
  std::uint32_t Errors = 0;
  std::uint32_t PollUs = 0;
  std::uint32_t Polls = 0;                  // polls ended, answered or not
  PollFailure Failure = PollFailure::None;  // why the last one failed
};

// What the event log last told of a device.
enum class DeviceLogged : std::uint8_t { Nothing, Online, Offline };

// One device: its configuration, the place of each block's points, the
// exchange with its worker, and the main thread's copy of the inputs.
struct FieldDevice {
  IoDeviceConfig Config;
  std::vector<std::size_t> ReadAt;   // first point of each read block
  std::vector<std::size_t> WriteAt;  // first point of each write block
  DeviceExchange Exchange;
  std::thread Worker;
  // The main thread's side: the newest inputs taken, and the figures shown.
  std::vector<std::uint16_t> Taken;
  std::uint32_t TakenVersion = 0;
  bool Online = false;
  std::uint32_t Errors = 0;
  std::uint32_t PollUs = 0;
  std::uint32_t Polls = 0;
  PollFailure Failure = PollFailure::None;
  DeviceLogged Logged = DeviceLogged::Nothing;
};

struct FieldDevices {
  std::vector<std::unique_ptr<FieldDevice>> Devices;
};

// Sets up every device of config (nothing runs yet).
void prepare_field_devices(FieldDevices& devices, const IoConfig& config);

// Starts one worker per device.
void start_field_devices(FieldDevices& devices);

// Stops and joins the workers. Each "zero" device is first written zeros
// to every write block, all within SAFE_OUTPUTS_BUDGET_MS; the others end
// at once (a worker in the middle of a serial request ends with it).
void stop_field_devices(FieldDevices& devices);

// Before a cycle: the newest values each worker received go into their
// variables (bits through write_bit, so programs see edges), and the status
// variables are brought up to date.
void take_field_inputs(RuntimeContext& ctx, FieldDevices& devices);

// After a cycle: the outputs each worker writes are taken from the variables
// while the controller runs (running); while it does not, a "zero" device
// is given zeros instead and a "hold" device the variables as they are.
void give_field_outputs(const RuntimeContext& ctx, FieldDevices& devices, bool running);

// Whether any device goes to zeros while the controller does not run.
bool any_zero_on_stop(const FieldDevices& devices);
