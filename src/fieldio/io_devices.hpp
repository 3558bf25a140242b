#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fieldio/io_config.hpp"

struct RuntimeContext;

// Reconnecting after a failed poll waits this long at first, twice as long
// after each further failure, at most RECONNECT_PAUSE_MAX_MS.
constexpr std::uint32_t RECONNECT_PAUSE_FIRST_MS = 100;
constexpr std::uint32_t RECONNECT_PAUSE_MAX_MS = 3200;

// What a device's worker and the main thread share, under Lock. The worker
// holds the lock only to copy, never while it talks to the device.
struct DeviceExchange {
  std::mutex Lock;
  std::condition_variable Wake;  // ends the worker's pause when Stop is set
  // Set under Lock; also read between two requests of a poll, so a stop
  // waits for one request at most.
  std::atomic<bool> Stop = false;
  std::vector<std::uint16_t> Inputs;   // every read point, in block order (bits 0 or 1)
  std::uint32_t InputsVersion = 0;     // grows with every complete poll
  std::vector<std::uint16_t> Outputs;  // every write point, as of the last cycle's end
  bool Online = false;
  std::uint32_t Errors = 0;
  std::uint32_t PollUs = 0;
};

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
};

struct FieldDevices {
  std::vector<std::unique_ptr<FieldDevice>> Devices;
};

// Sets up every device of config (nothing runs yet).
void prepare_field_devices(FieldDevices& devices, const IoConfig& config);

// Starts one worker per device.
void start_field_devices(FieldDevices& devices);

// Stops and joins the workers; each ends within its device's timeout.
void stop_field_devices(FieldDevices& devices);

// Before a cycle: the newest values each worker received go into their
// variables (bits through write_bit, so programs see edges), and the status
// variables are brought up to date.
void take_field_inputs(RuntimeContext& ctx, FieldDevices& devices);

// After a cycle: the outputs each worker writes are taken from the variables.
void give_field_outputs(const RuntimeContext& ctx, FieldDevices& devices);
