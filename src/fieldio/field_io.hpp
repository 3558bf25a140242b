#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "fieldio/io_config.hpp"
#include "fieldio/io_devices.hpp"
#include "fieldio/modbus_server.hpp"

struct RuntimeContext;

// The field input/output: the Modbus/TCP server and the remote I/O devices.
// With neither configured every call does nothing, and nothing is opened.
struct FieldIo {
  ModbusServer Server;
  FieldDevices Devices;
  bool DevicesRunning = false;
};

// Reads and checks the device file (see load_io_config) and prepares its
// devices; nothing is started.
IoConfigLoad field_io_configure(FieldIo& io, const char* path,
                                std::array<char, IO_MESSAGE_SIZE>& message);

// Starts one worker per configured device.
void field_io_start_devices(FieldIo& io);

// Before run_cycle: the devices' newest inputs into the variables.
void field_io_inputs(RuntimeContext& ctx, FieldIo& io);

// After run_cycle: the outputs for the devices taken from the variables.
void field_io_outputs(const RuntimeContext& ctx, FieldIo& io);

// Between cycles: answers the Modbus/TCP server's requests.
void field_io_serve(RuntimeContext& ctx, FieldIo& io);

// Stops the workers and closes the server.
void field_io_stop(FieldIo& io);
