#include "fieldio/io_devices.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include <modbus/modbus.h>

#include "fieldio/modbus_request.hpp"
#include "memory/bit_write.hpp"
#include "memory/runtime_context.hpp"
#include "platform/sockets.hpp"

namespace {

using WorkerClock = std::chrono::steady_clock;

constexpr int KEEPALIVE_IDLE_S = 5;
constexpr int KEEPALIVE_INTERVAL_S = 1;
constexpr int KEEPALIVE_PROBES = 3;
constexpr std::size_t REPLY_ADU_MAX = 260;
constexpr int RTU_CRC_SIZE = 2;
// Every wait of a worker is cut into slices this long, so a run-time that
// ends is noticed at once, whatever the device's timeout_ms.
constexpr int WAIT_SLICE_MS = 10;

// Lays the blocks end to end in one flat array: counts 8, 16 and 4 get the offsets 0, 8 and 24,
// and the total is 28. Offsets are appended, so at must come in empty.
std::size_t block_points(const std::vector<IoBlock>& blocks, std::vector<std::size_t>& at) {
  std::size_t total = 0;
  for (const IoBlock& b : blocks) {
    at.push_back(total);
    total += b.Count;
  }
  return total;
}

// What only the worker touches.
struct WorkerState {
  modbus_t* Bus = nullptr;  // RTU devices: libmodbus keeps the line and its framing
  int Socket = NO_SOCKET;   // Modbus/TCP devices: framed and checked here
  bool Connected = false;
  std::uint16_t Transaction = 0;        // the id of the last request sent
  std::vector<std::uint16_t> Fresh;     // this poll's reads
  std::vector<std::uint16_t> Outgoing;  // the outputs as taken for this poll
  std::vector<std::uint16_t> Written;   // what the device was last given
  bool WrittenValid = false;            // false until the first write since connecting
  std::array<std::uint8_t, REPLY_ADU_MAX> Reply{};
};

// How long a request may take, and whether the worker must give it up: an
// ending run-time stops a poll at once, but not the final write of zeros.
struct Bound {
  WorkerClock::time_point Deadline;
  const DeviceExchange* Exchange;
  bool FinalWrite;

  bool abandoned() const { return Exchange->Stop || (!FinalWrite && Exchange->Final); }
  // Milliseconds left, rounded up; 0 when the deadline has passed.
  int left_ms() const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - WorkerClock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX));
  }
};

Bound request_bound(const FieldDevice& dev, bool final_write) {
  WorkerClock::time_point deadline =
      WorkerClock::now() + std::chrono::milliseconds(dev.Config.TimeoutMs);
  if (final_write) deadline = std::min(deadline, dev.Exchange.FinalDeadline);
  return Bound{deadline, &dev.Exchange, final_write};
}

// Waits until the socket can be read (or written) within the bound.
PollFailure wait_socket(int fd, bool write, const Bound& b) {
  for (;;) {
    if (b.abandoned()) return PollFailure::Stopped;
    const int left = b.left_ms();
    if (left == 0) return PollFailure::TimedOut;
    const int slice = std::min(left, WAIT_SLICE_MS);
    bool readable = false;
    const int n = write ? wait_writable(fd, slice) : wait_readable(&fd, 1, slice, &readable);
    if (n > 0) return PollFailure::None;
    if (n < 0) return PollFailure::Closed;
  }
}

// All size bytes sent (Write) or received, within the bound: a reply
// trickled out slower than the device's timeout is no reply. A receive of
// nothing is the peer's close.
template <bool Write, typename Byte>
PollFailure transfer_all(int fd, Byte* data, std::size_t size, const Bound& b) {
  std::size_t done = 0;
  while (done < size) {
    long n = 0;
    if constexpr (Write) {
      n = socket_send(fd, data + done, size - done);
    } else {
      n = socket_receive(fd, data + done, size - done);
    }
    if (n > 0 || (Write && n == 0)) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n != IO_WOULD_BLOCK) return Write ? PollFailure::SendFailed : PollFailure::Closed;
    const PollFailure waited = wait_socket(fd, Write, b);
    if (waited != PollFailure::None) return waited;
  }
  return PollFailure::None;
}

PollFailure send_all(int fd, const std::uint8_t* data, std::size_t size, const Bound& b) {
  return transfer_all<true>(fd, data, size, b);
}

PollFailure receive_exact(int fd, std::uint8_t* out, std::size_t size, const Bound& b) {
  return transfer_all<false>(fd, out, size, b);
}

modbus_t* new_rtu_bus(const IoDeviceConfig& d) {
  modbus_t* bus = modbus_new_rtu(d.Serial.c_str(), d.Baud, d.Parity, 8, d.StopBits);
  if (bus == nullptr) return nullptr;
  modbus_set_slave(bus, d.Unit);
  const std::uint32_t us = d.TimeoutMs * 1000u;
  modbus_set_response_timeout(bus, us / 1000000u, us % 1000000u);
  modbus_set_byte_timeout(bus, us / 1000000u, us % 1000000u);
  return bus;
}

bool is_tcp(const FieldDevice& dev) { return dev.Config.Serial.empty(); }

PollFailure connect_tcp(const FieldDevice& dev, WorkerState& w, const Bound& b) {
  const int fd = tcp_connect_start(dev.Config.Host.c_str(), dev.Config.Port);
  if (fd < 0) return PollFailure::NoConnection;
  PollFailure result = wait_socket(fd, true, b);
  if (result == PollFailure::None && socket_connect_result(fd) != 0) {
    result = PollFailure::NoConnection;
  }
  if (result == PollFailure::Closed || result == PollFailure::TimedOut) {
    result = PollFailure::NoConnection;
  }
  if (result != PollFailure::None) {
    socket_close(fd);
    return result;
  }
  set_socket_keepalive(fd, KEEPALIVE_IDLE_S, KEEPALIVE_INTERVAL_S, KEEPALIVE_PROBES);
  w.Socket = fd;
  return PollFailure::None;
}

PollFailure connect_device(const FieldDevice& dev, WorkerState& w, bool final_write) {
  if (w.Connected) return PollFailure::None;
  PollFailure result = PollFailure::NoConnection;
  if (is_tcp(dev)) {
    result = connect_tcp(dev, w, request_bound(dev, final_write));
  } else if (w.Bus != nullptr && modbus_connect(w.Bus) == 0) {
    result = PollFailure::None;
  }
  if (result != PollFailure::None) return result;
  w.Connected = true;
  w.WrittenValid = false;
  return PollFailure::None;
}

// One Modbus/TCP request and its reply. Each request carries its own
// transaction id, and a reply is taken only when its transaction id,
// protocol id, unit id, function and length all fit the request: a device
// that answers twice, late or out of turn can never put one block's values
// into another's variables.
PollFailure transact_tcp(WorkerState& w, const FieldDevice& dev, const std::uint8_t* pdu,
                         std::size_t size, const Bound& b, const std::uint8_t*& reply,
                         std::size_t& reply_size) {
  std::uint8_t request[MBAP_FRAME_MAX];
  const std::uint16_t transaction = ++w.Transaction;
  const std::size_t n = frame_tcp_request(transaction, dev.Config.Unit, pdu, size, request);
  PollFailure result = send_all(w.Socket, request, n, b);
  if (result == PollFailure::None) {
    result = receive_exact(w.Socket, w.Reply.data(), MBAP_HEADER_SIZE, b);
  }
  if (result == PollFailure::None) {
    result = check_tcp_header(w.Reply.data(), transaction, dev.Config.Unit, reply_size);
  }
  if (result == PollFailure::None) {
    result = receive_exact(w.Socket, w.Reply.data() + MBAP_HEADER_SIZE, reply_size, b);
  }
  reply = w.Reply.data() + MBAP_HEADER_SIZE;
  return result;
}

// One RTU request and its reply. libmodbus frames them (with the CRC) and
// keeps the line; the reply is checked here, and what an earlier reply left
// on the line is flushed first, since RTU has no transaction ids.
PollFailure transact_rtu(WorkerState& w, const FieldDevice& dev, const std::uint8_t* pdu,
                         std::size_t size, const Bound& b, const std::uint8_t*& reply,
                         std::size_t& reply_size) {
  std::uint8_t request[1 + MODBUS_PDU_MAX];
  request[0] = dev.Config.Unit;
  std::copy_n(pdu, size, request + 1);
  modbus_flush(w.Bus);
  if (modbus_send_raw_request(w.Bus, request, static_cast<int>(size + 1)) < 0) {
    return PollFailure::SendFailed;
  }
  const int length = modbus_receive_confirmation(w.Bus, w.Reply.data());
  const int header = modbus_get_header_length(w.Bus);
  if (length < 0 || b.left_ms() == 0) return PollFailure::TimedOut;
  if (header < 1 || length - header - RTU_CRC_SIZE < 2) return PollFailure::WrongLength;
  if (w.Reply[static_cast<std::size_t>(header - 1)] != dev.Config.Unit) {
    return PollFailure::WrongUnit;
  }
  reply = w.Reply.data() + header;
  reply_size = static_cast<std::size_t>(length - header - RTU_CRC_SIZE);
  return PollFailure::None;
}

// One request and its checked reply, whose PDU is then at reply.
PollFailure transact(WorkerState& w, const FieldDevice& dev, const std::uint8_t* pdu,
                     std::size_t size, bool final_write, const std::uint8_t*& reply) {
  const Bound b = request_bound(dev, final_write);
  if (b.abandoned()) return PollFailure::Stopped;
  std::size_t reply_size = 0;
  const PollFailure sent = is_tcp(dev) ? transact_tcp(w, dev, pdu, size, b, reply, reply_size)
                                       : transact_rtu(w, dev, pdu, size, b, reply, reply_size);
  return sent != PollFailure::None ? sent : check_reply_pdu(pdu, reply, reply_size);
}

std::uint8_t read_function(ModbusTable t) {
  switch (t) {
    case ModbusTable::Coils: return FC_READ_COILS;
    case ModbusTable::DiscreteInputs: return FC_READ_DISCRETE_INPUTS;
    case ModbusTable::HoldingRegisters: return FC_READ_HOLDING_REGISTERS;
    case ModbusTable::InputRegisters: return FC_READ_INPUT_REGISTERS;
  }
  return 0;
}

PollFailure read_block(WorkerState& w, const FieldDevice& dev, const IoBlock& b,
                       std::uint16_t* out) {
  std::uint8_t pdu[5] = {read_function(b.Table)};
  put_u16be(pdu + 1, b.Address);
  put_u16be(pdu + 3, b.Count);
  const std::uint8_t* reply = nullptr;
  const PollFailure result = transact(w, dev, pdu, sizeof pdu, false, reply);
  if (result != PollFailure::None) return result;
  const bool bits = is_bit_table(b.Table);
  for (std::size_t i = 0; i < b.Count; ++i) {
    out[i] = bits ? std::uint16_t{packed_bit(reply + 2, i)} : get_u16be(reply + 2 + 2 * i);
  }
  return PollFailure::None;
}

PollFailure write_block(WorkerState& w, const FieldDevice& dev, const IoBlock& b,
                        const std::uint16_t* values, bool final_write) {
  std::uint8_t pdu[MODBUS_PDU_MAX] = {};
  const bool bits = b.Table == ModbusTable::Coils;
  pdu[0] = bits ? FC_WRITE_MULTIPLE_COILS : FC_WRITE_MULTIPLE_REGISTERS;
  put_u16be(pdu + 1, b.Address);
  put_u16be(pdu + 3, b.Count);
  const std::size_t bytes = bits ? packed_size(b.Count) : 2u * b.Count;
  pdu[5] = static_cast<std::uint8_t>(bytes);
  if (bits) {
    pack_bits(pdu + 6, b.Count, [&](std::uint32_t i) { return values[i] != 0; });
  } else {
    for (std::size_t i = 0; i < b.Count; ++i) put_u16be(pdu + 6 + 2 * i, values[i]);
  }
  const std::uint8_t* reply = nullptr;
  return transact(w, dev, pdu, 6 + bytes, final_write, reply);
}

bool block_changed(const WorkerState& w, std::size_t at, std::size_t count) {
  return !w.WrittenValid
         || !std::equal(w.Outgoing.begin() + static_cast<std::ptrdiff_t>(at),
                        w.Outgoing.begin() + static_cast<std::ptrdiff_t>(at + count),
                        w.Written.begin() + static_cast<std::ptrdiff_t>(at));
}

// The write blocks from the outputs the main thread left: those that
// changed, or every one when asked (each period, the final write).
PollFailure write_outputs(FieldDevice& dev, WorkerState& w, bool final_write) {
  if (dev.Config.Writes.empty()) return PollFailure::None;
  {
    std::lock_guard hold(dev.Exchange.Lock);
    w.Outgoing = dev.Exchange.Outputs;
  }
  for (std::size_t i = 0; i < dev.Config.Writes.size(); ++i) {
    const IoBlock& b = dev.Config.Writes[i];
    const std::size_t at = dev.WriteAt[i];
    if (!final_write && b.OnChange && !block_changed(w, at, b.Count)) continue;
    const PollFailure result = write_block(w, dev, b, w.Outgoing.data() + at, final_write);
    if (result != PollFailure::None) return result;
    std::copy_n(w.Outgoing.begin() + static_cast<std::ptrdiff_t>(at), b.Count,
                w.Written.begin() + static_cast<std::ptrdiff_t>(at));
  }
  w.WrittenValid = true;
  return PollFailure::None;
}

PollFailure poll_once(FieldDevice& dev, WorkerState& w) {
  const PollFailure connected = connect_device(dev, w, false);
  if (connected != PollFailure::None) return connected;
  for (std::size_t i = 0; i < dev.Config.Reads.size(); ++i) {
    const PollFailure result =
        read_block(w, dev, dev.Config.Reads[i], w.Fresh.data() + dev.ReadAt[i]);
    if (result != PollFailure::None) return result;
  }
  return write_outputs(dev, w, false);
}

// A poll that took longer than its period counts as an error, but the
// device stays online: its values are right, only late.
void publish(FieldDevice& dev, const WorkerState& w, PollFailure failure, std::uint32_t poll_us) {
  std::lock_guard hold(dev.Exchange.Lock);
  DeviceExchange& x = dev.Exchange;
  const bool answered = failure == PollFailure::None;
  if (answered) {
    x.Inputs = w.Fresh;
    ++x.InputsVersion;
    x.PollUs = poll_us;
    if (poll_us > std::uint64_t{dev.Config.PeriodMs} * 1000u) ++x.Errors;
  } else {
    ++x.Errors;
    if (x.Online && dev.Config.ZeroOnLoss) {
      std::fill(x.Inputs.begin(), x.Inputs.end(), std::uint16_t{0});
      ++x.InputsVersion;
    }
  }
  ++x.Polls;
  x.Failure = failure;
  x.Online = answered;
}

void drop_connection(WorkerState& w) {
  if (!w.Connected) return;
  if (w.Socket != NO_SOCKET) socket_close(w.Socket);
  if (w.Bus != nullptr) modbus_close(w.Bus);
  w.Socket = NO_SOCKET;
  w.Connected = false;
}

// The pause before the next poll: the period after an answer, a growing
// pause after failures.
std::uint32_t next_pause(std::uint32_t& failure_pause, bool answered, std::uint32_t period) {
  if (answered) {
    failure_pause = 0;
    return period;
  }
  // The pause doubles from the first value up to the maximum, and one answer resets it. A period
  // longer than the pause wins, so a failing device is not polled more often than a working one.
  failure_pause = failure_pause == 0 ? RECONNECT_PAUSE_FIRST_MS
                                     : std::min(failure_pause * 2, RECONNECT_PAUSE_MAX_MS);
  return std::max(failure_pause, period);
}

// The outputs' safe state before the run-time ends: every write block once,
// connecting first if need be, all within the final deadline.
void write_final_outputs(FieldDevice& dev, WorkerState& w) {
  if (w.Bus != nullptr) {
    // A serial request cannot be cut short: it gets what is left of the budget.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        dev.Exchange.FinalDeadline - WorkerClock::now());
    const auto us = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(left.count(), 1000, std::int64_t{dev.Config.TimeoutMs} * 1000));
    modbus_set_response_timeout(w.Bus, us / 1000000u, us % 1000000u);
  }
  PollFailure result = connect_device(dev, w, true);
  if (result == PollFailure::None) result = write_outputs(dev, w, true);
  std::lock_guard hold(dev.Exchange.Lock);
  dev.Exchange.FinalFailure = result;
}

void run_polls(FieldDevice& dev, WorkerState& w) {
  std::uint32_t failure_pause = 0;
  WorkerClock::time_point next = WorkerClock::now();
  DeviceExchange& x = dev.Exchange;
  std::unique_lock hold(x.Lock);
  while (!x.Stop && !x.Final) {
    hold.unlock();
    const WorkerClock::time_point started = WorkerClock::now();
    const PollFailure failure = poll_once(dev, w);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        WorkerClock::now() - started);
    const bool answered = failure == PollFailure::None;
    if (!answered) drop_connection(w);
    if (failure != PollFailure::Stopped) {
      publish(dev, w, failure,
              static_cast<std::uint32_t>(std::min<std::int64_t>(took.count(), UINT32_MAX)));
    }
    const std::uint32_t pause = next_pause(failure_pause, answered, dev.Config.PeriodMs);
    // Polls keep their period; one that ran late does not make the next ones
    // hurry to catch up.
    const WorkerClock::time_point now = WorkerClock::now();
    next = answered ? std::max(next + std::chrono::milliseconds(pause), now)
                    : now + std::chrono::milliseconds(pause);
    hold.lock();
    x.Wake.wait_until(hold, next, [&] { return x.Stop.load() || x.Final.load(); });
  }
}

void device_worker(FieldDevice& dev) {
  WorkerState w;
  if (!is_tcp(dev)) w.Bus = new_rtu_bus(dev.Config);
  w.Fresh.assign(dev.Exchange.Inputs.size(), 0);
  w.Written.assign(dev.Exchange.Outputs.size(), 0);
  run_polls(dev, w);
  if (dev.Exchange.Final && !dev.Exchange.Stop) write_final_outputs(dev, w);
  drop_connection(w);
  if (w.Bus != nullptr) modbus_free(w.Bus);
}

// Bits go in through write_bit, so programs see their edges; words through
// the memory layer's accessor.
void take_bit_block(RuntimeContext& ctx, const IoBlock& b, const std::uint16_t* values) {
  const std::uint8_t* cells = ctx.BitArea[b.Local.Area] + b.Local.Index;
  for (std::size_t i = 0; i < b.Count; ++i) {
    // Compared with the cell, not with the last value taken, so an input
    // cleared by a cold start or written by someone else follows the device
    // again at once.
    const bool on = values[i] != 0;
    if (((cells[i] & WRITTEN_BIT) != 0) == on) continue;
    write_bit(ctx, b.Local.Area, b.Local.Index + static_cast<std::uint32_t>(i),
              on ? WRITE_SET : WRITE_RESET, OUTSIDE_OFFSET);
  }
}

void take_word_block(RuntimeContext& ctx, const IoBlock& b, const std::uint16_t* values) {
  for (std::size_t i = 0; i < b.Count; ++i) {
    set_value_cell(ctx, b.Local.Area, b.Local.Index + static_cast<std::uint32_t>(i), values[i]);
  }
}

// The status bit is written like an input, so a program can count a
// station's drop-outs on its edge.
void show_status(RuntimeContext& ctx, const FieldDevice& dev) {
  const IoDeviceConfig& c = dev.Config;
  if (c.StatusBit.Given) {
    const std::uint8_t cell = ctx.BitArea[c.StatusBit.At.Area][c.StatusBit.At.Index];
    if (((cell & WRITTEN_BIT) != 0) != dev.Online) {
      write_bit(ctx, c.StatusBit.At.Area, c.StatusBit.At.Index,
                dev.Online ? WRITE_SET : WRITE_RESET, OUTSIDE_OFFSET);
    }
  }
  if (c.StatusWord.Given) {
    set_value_cell(ctx, c.StatusWord.At.Area, c.StatusWord.At.Index,
                   std::min<std::uint32_t>(dev.Errors, 0xFFFFu));
  }
  if (c.PollTimeLong.Given) set_value_cell(ctx, AREA_L, c.PollTimeLong.At.Index, dev.PollUs);
}

void take_device_inputs(RuntimeContext& ctx, FieldDevice& dev) {
  bool fresh = false;
  {
    std::lock_guard hold(dev.Exchange.Lock);
    const DeviceExchange& x = dev.Exchange;
    if (x.InputsVersion != dev.TakenVersion) {
      std::copy(x.Inputs.begin(), x.Inputs.end(), dev.Taken.begin());
      dev.TakenVersion = x.InputsVersion;
      fresh = true;
    }
    dev.Online = x.Online;
    dev.Errors = x.Errors;
    dev.PollUs = x.PollUs;
    dev.Polls = x.Polls;
    dev.Failure = x.Failure;
  }
  for (std::size_t i = 0; i < dev.Config.Reads.size(); ++i) {
    const IoBlock& b = dev.Config.Reads[i];
    const std::uint16_t* values = dev.Taken.data() + dev.ReadAt[i];
    if (is_bit_table(b.Table)) {
      take_bit_block(ctx, b, values);
    } else if (fresh) {
      take_word_block(ctx, b, values);
    }
  }
  show_status(ctx, dev);
}

void give_device_outputs(const RuntimeContext& ctx, FieldDevice& dev, bool zeros) {
  std::lock_guard hold(dev.Exchange.Lock);
  if (zeros) {
    std::fill(dev.Exchange.Outputs.begin(), dev.Exchange.Outputs.end(), std::uint16_t{0});
    return;
  }
  for (std::size_t i = 0; i < dev.Config.Writes.size(); ++i) {
    const IoBlock& b = dev.Config.Writes[i];
    std::uint16_t* out = dev.Exchange.Outputs.data() + dev.WriteAt[i];
    for (std::uint32_t k = 0; k < b.Count; ++k) {
      const std::uint32_t index = b.Local.Index + k;
      out[k] = b.Table == ModbusTable::Coils
                   ? std::uint16_t{(ctx.BitArea[b.Local.Area][index] & STATE_BIT) != 0}
                   : static_cast<std::uint16_t>(value_cell(ctx, b.Local.Area, index));
    }
  }
}

}  // namespace

// Must not run while workers do: clearing the list would destroy running std::thread objects,
// which ends the program.
void prepare_field_devices(FieldDevices& devices, const IoConfig& config) {
  devices.Devices.clear();
  for (const IoDeviceConfig& c : config.Devices) {
    auto dev = std::make_unique<FieldDevice>();
    dev->Config = c;
    const std::size_t inputs = block_points(c.Reads, dev->ReadAt);
    const std::size_t outputs = block_points(c.Writes, dev->WriteAt);
    dev->Exchange.Inputs.assign(inputs, 0);
    dev->Exchange.Outputs.assign(outputs, 0);
    dev->Taken.assign(inputs, 0);
    devices.Devices.push_back(std::move(dev));
  }
}

void start_field_devices(FieldDevices& devices) {
  for (auto& dev : devices.Devices) {
    FieldDevice& d = *dev;
    // The worker keeps a reference to the FieldDevice itself, which stays in place because the
    // list holds it by pointer.
    d.Worker = std::thread([&d] { device_worker(d); });
  }
}

void stop_field_devices(FieldDevices& devices) {
  const auto deadline = WorkerClock::now() + std::chrono::milliseconds(SAFE_OUTPUTS_BUDGET_MS);
  for (auto& dev : devices.Devices) {
    DeviceExchange& x = dev->Exchange;
    std::lock_guard hold(x.Lock);
    if (dev->Config.ZeroOnStop && !dev->Config.Writes.empty()) {
      std::fill(x.Outputs.begin(), x.Outputs.end(), std::uint16_t{0});
      x.FinalDeadline = deadline;
      x.Final = true;
    } else {
      x.Stop = true;
    }
    x.Wake.notify_all();
  }
  for (auto& dev : devices.Devices) {
    if (dev->Worker.joinable()) dev->Worker.join();
  }
}

void take_field_inputs(RuntimeContext& ctx, FieldDevices& devices) {
  for (auto& dev : devices.Devices) take_device_inputs(ctx, *dev);
}

void give_field_outputs(const RuntimeContext& ctx, FieldDevices& devices, bool running) {
  for (auto& dev : devices.Devices) {
    give_device_outputs(ctx, *dev, !running && dev->Config.ZeroOnStop);
  }
}

bool any_zero_on_stop(const FieldDevices& devices) {
  for (const auto& dev : devices.Devices) {
    if (dev->Config.ZeroOnStop && !dev->Config.Writes.empty()) return true;
  }
  return false;
}
