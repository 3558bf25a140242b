#include "fieldio/field_io.hpp"

IoConfigLoad field_io_configure(FieldIo& io, const char* path,
                                std::array<char, IO_MESSAGE_SIZE>& message) {
  IoConfig config;
  const IoConfigLoad result = load_io_config(path, config, message);
  if (result == IoConfigLoad::Ok) prepare_field_devices(io.Devices, config);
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

void field_io_outputs(const RuntimeContext& ctx, FieldIo& io) {
  if (io.DevicesRunning) give_field_outputs(ctx, io.Devices);
}

WaitPart field_io_add_waits(FieldIo& io, WaitSet& w) { return modbus_add_waits(io.Server, w); }

void field_io_serve(RuntimeContext& ctx, FieldIo& io, const WaitSet& w) {
  modbus_serve(ctx, io.Server, w);
}

void field_io_serve_between_passes(RuntimeContext& ctx, FieldIo& io, std::uint64_t now_us) {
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
  if (io.DevicesRunning) stop_field_devices(io.Devices);
  io.DevicesRunning = false;
  modbus_server_stop(io.Server);
}
