/*
 * Exchanges values with remote Modbus devices, one worker thread per device, so that the
 * controller's cycle does not wait for the line. A worker reads its blocks into Fresh, sends the
 * outputs that are due and publishes the result in the device's Exchange; take_field_inputs and
 * give_field_outputs move values between Exchange and the variables. Exchange.Lock guards what
 * both sides touch and is held for copying, not during a request. prepare_field_devices sizes all
 * buffers and must come before start_field_devices; the configuration and the block offsets are
 * then read without the lock, so they must not change while workers run.
 */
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
  // Stays null when libmodbus cannot create the context; connect_bus then fails on each poll and
  // the device counts errors.
  modbus_t* Bus = nullptr;
  bool Connected = false;
  std::vector<std::uint16_t> Fresh;     // this poll's reads
  std::vector<std::uint16_t> Outgoing;  // the outputs as taken for this poll
  std::vector<std::uint16_t> Written;   // what the device was last given
  bool WrittenValid = false;            // false until the first write since connecting
  std::array<std::uint8_t, REPLY_ADU_MAX> Reply{};
};

modbus_t* new_bus(const IoDeviceConfig& d) {
  modbus_t* bus = nullptr;
  if (d.Serial.empty()) {
    const std::string port = std::to_string(d.Port);
    bus = modbus_new_tcp_pi(d.Host.c_str(), port.c_str());
  } else {
    bus = modbus_new_rtu(d.Serial.c_str(), d.Baud, d.Parity, 8, d.StopBits);
  }
  if (bus == nullptr) return nullptr;
  modbus_set_slave(bus, d.Unit);
  // libmodbus wants whole seconds and a rest below 1000000 microseconds: 1500 ms becomes 1 s and
  // 500000 us. The longest configured timeout, 60000 ms, is 60000000 us and fits 32 bits.
  const std::uint32_t us = d.TimeoutMs * 1000u;
  modbus_set_response_timeout(bus, us / 1000000u, us % 1000000u);
  modbus_set_byte_timeout(bus, us / 1000000u, us % 1000000u);
  return bus;
}

bool connect_bus(const FieldDevice& dev, WorkerState& w) {
  if (w.Connected) return true;
  if (w.Bus == nullptr || modbus_connect(w.Bus) != 0) return false;
  if (dev.Config.Serial.empty()) {
    set_socket_keepalive(modbus_get_socket(w.Bus), KEEPALIVE_IDLE_S, KEEPALIVE_INTERVAL_S,
                         KEEPALIVE_PROBES);
  }
  w.Connected = true;
  // The device may have restarted and lost its outputs while it was away, so the blocks written
  // only on change are due again after each connect.
  w.WrittenValid = false;
  return true;
}

// One request and its reply. libmodbus frames them (MBAP or RTU with its
// CRC), keeps the timeouts and the line; the reply is checked here, since
// the library does not compare a Modbus/TCP reply's unit id with the
// request's. A reply for another unit, an exception, another function or a
// short reply fails the poll. The reply PDU's length, or -1.
int transact(WorkerState& w, const FieldDevice& dev, const std::uint8_t* pdu, std::size_t size,
             const std::uint8_t*& reply) {
  // modbus_send_raw_request takes the unit id followed by the PDU and adds the rest of the frame
  // itself.
  std::uint8_t request[1 + MODBUS_PDU_MAX];
  request[0] = dev.Config.Unit;
  std::copy_n(pdu, size, request + 1);
  if (modbus_send_raw_request(w.Bus, request, static_cast<int>(size + 1)) < 0) return -1;
  const int length = modbus_receive_confirmation(w.Bus, w.Reply.data());
  const int header = modbus_get_header_length(w.Bus);
  const int trailer = dev.Config.Serial.empty() ? 0 : RTU_CRC_SIZE;
  // Two registers read make a PDU of 6 bytes. Over TCP 13 bytes arrive, less a header of 7; over
  // RTU 9 arrive, less 1 for the unit id and 2 for the CRC.
  const int reply_size = length - header - trailer;
  if (length < 0 || header < 1 || reply_size < 2) return -1;
  // The unit id is the last header byte in both framings.
  if (w.Reply[static_cast<std::size_t>(header - 1)] != dev.Config.Unit) return -1;
  reply = w.Reply.data() + header;
  // An exception reply has the top bit of the function code set, 0x83 for a request of 0x03, so
  // this comparison catches it too.
  return reply[0] == pdu[0] ? reply_size : -1;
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

bool read_block(WorkerState& w, const FieldDevice& dev, const IoBlock& b, std::uint16_t* out) {
  std::uint8_t pdu[5] = {read_function(b.Table)};
  put_u16be(pdu + 1, b.Address);
  put_u16be(pdu + 3, b.Count);
  const std::uint8_t* reply = nullptr;
  const int n = transact(w, dev, pdu, sizeof pdu, reply);
  const bool bits = is_bit_table(b.Table);
  // Bits are packed eight to a byte and rounded up: 10 coils take 2 bytes, 10 registers take 20.
  const std::size_t bytes = bits ? (b.Count + 7u) / 8u : 2u * b.Count;
  // The test of n comes first because reply is still null when transact fails early.
  if (n < 2 || reply[1] != bytes || static_cast<std::size_t>(n) != 2 + bytes) return false;
  for (std::size_t i = 0; i < b.Count; ++i) {
    // The lowest bit of a byte comes first: point 10 is bit 2 of the second data byte, reply[3].
    out[i] = bits ? static_cast<std::uint16_t>((reply[2 + i / 8] >> (i % 8)) & 1u)
                  : get_u16be(reply + 2 + 2 * i);
  }
  return true;
}

bool write_block(WorkerState& w, const FieldDevice& dev, const IoBlock& b,
                 const std::uint16_t* values) {
  // Starts zeroed because the loop below sets only the bits that are on. The configured limits,
  // 1968 coils or 123 registers, both give 246 data bytes, which with the 6 before them make 252,
  // and the byte count fits its single byte.
  std::uint8_t pdu[MODBUS_PDU_MAX] = {};
  const bool bits = b.Table == ModbusTable::Coils;
  pdu[0] = bits ? FC_WRITE_MULTIPLE_COILS : FC_WRITE_MULTIPLE_REGISTERS;
  put_u16be(pdu + 1, b.Address);
  put_u16be(pdu + 3, b.Count);
  const std::size_t bytes = bits ? (b.Count + 7u) / 8u : 2u * b.Count;
  pdu[5] = static_cast<std::uint8_t>(bytes);
  for (std::size_t i = 0; i < b.Count; ++i) {
    if (!bits) {
      put_u16be(pdu + 6 + 2 * i, values[i]);
    } else if (values[i] != 0) {
      pdu[6 + i / 8] = static_cast<std::uint8_t>(pdu[6 + i / 8] | (1u << (i % 8)));
    }
  }
  const std::uint8_t* reply = nullptr;
  // The reply repeats the address and the quantity.
  return transact(w, dev, pdu, 6 + bytes, reply) == 5 && std::equal(reply + 1, reply + 5, pdu + 1);
}

bool block_changed(const WorkerState& w, std::size_t at, std::size_t count) {
  return !w.WrittenValid
         || !std::equal(w.Outgoing.begin() + static_cast<std::ptrdiff_t>(at),
                        w.Outgoing.begin() + static_cast<std::ptrdiff_t>(at + count),
                        w.Written.begin() + static_cast<std::ptrdiff_t>(at));
}

bool write_outputs(FieldDevice& dev, WorkerState& w) {
  if (dev.Config.Writes.empty()) return true;
  {
    // One copy under the lock gives all blocks of this poll outputs from the same cycle, and the
    // cycle can store new ones while the requests are under way.
    std::lock_guard hold(dev.Exchange.Lock);
    w.Outgoing = dev.Exchange.Outputs;
  }
  for (std::size_t i = 0; i < dev.Config.Writes.size() && !dev.Exchange.Stop; ++i) {
    const IoBlock& b = dev.Config.Writes[i];
    const std::size_t at = dev.WriteAt[i];
    if (b.OnChange && !block_changed(w, at, b.Count)) continue;
    if (!write_block(w, dev, b, w.Outgoing.data() + at)) return false;
    // Noted only after the device has confirmed the block, so Written does not claim a value that
    // was never accepted.
    std::copy_n(w.Outgoing.begin() + static_cast<std::ptrdiff_t>(at), b.Count,
                w.Written.begin() + static_cast<std::ptrdiff_t>(at));
  }
  w.WrittenValid = true;
  return true;
}

// One failed block fails the whole poll: what Fresh has gathered by then is not published, and the
// writes are not tried after a failed read.
bool poll_once(FieldDevice& dev, WorkerState& w) {
  if (!connect_bus(dev, w)) return false;
  for (std::size_t i = 0; i < dev.Config.Reads.size() && !dev.Exchange.Stop; ++i) {
    if (!read_block(w, dev, dev.Config.Reads[i], w.Fresh.data() + dev.ReadAt[i])) return false;
  }
  return write_outputs(dev, w);
}

void publish(FieldDevice& dev, const WorkerState& w, bool answered, std::uint32_t poll_us) {
  std::lock_guard hold(dev.Exchange.Lock);
  DeviceExchange& x = dev.Exchange;
  if (answered) {
    x.Inputs = w.Fresh;
    ++x.InputsVersion;
    x.PollUs = poll_us;
  } else {
    ++x.Errors;
    // Zeroing happens once, at the first failure after an answer. Later failures leave the version
    // alone, so the register blocks are not written again during the outage.
    if (x.Online && dev.Config.ZeroOnLoss) {
      std::fill(x.Inputs.begin(), x.Inputs.end(), std::uint16_t{0});
      ++x.InputsVersion;
    }
  }
  x.Online = answered;
}

// The context is kept, so the next poll can connect again with the same settings.
void drop_connection(WorkerState& w) {
  if (w.Connected) modbus_close(w.Bus);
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

void device_worker(FieldDevice& dev) {
  WorkerState w;
  w.Bus = new_bus(dev.Config);
  w.Fresh.assign(dev.Exchange.Inputs.size(), 0);
  w.Written.assign(dev.Exchange.Outputs.size(), 0);
  std::uint32_t failure_pause = 0;
  WorkerClock::time_point next = WorkerClock::now();
  // Stop is tested with the lock held, and the wait gives the lock up only as it goes to sleep, so
  // a stop request between the two cannot be missed.
  std::unique_lock hold(dev.Exchange.Lock);
  while (!dev.Exchange.Stop) {
    hold.unlock();
    const WorkerClock::time_point started = WorkerClock::now();
    const bool answered = poll_once(dev, w);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        WorkerClock::now() - started);
    if (!answered) drop_connection(w);
    publish(dev, w, answered,
            static_cast<std::uint32_t>(std::min<std::int64_t>(took.count(), UINT32_MAX)));
    const std::uint32_t pause = next_pause(failure_pause, answered, dev.Config.PeriodMs);
    // Polls keep their period; one that ran late does not make the next ones
    // hurry to catch up.
    const WorkerClock::time_point now = WorkerClock::now();
    // With a period of 100 ms, a poll due at 1000 that ends at 1130 sets next to 1130, not 1100;
    // the one after it is due at 1230 at the earliest. After a failure the pause counts from now.
    next = answered ? std::max(next + std::chrono::milliseconds(pause), now)
                    : now + std::chrono::milliseconds(pause);
    hold.lock();
    dev.Exchange.Wake.wait_until(hold, next, [&] { return dev.Exchange.Stop.load(); });
  }
  hold.unlock();
  drop_connection(w);
  if (w.Bus != nullptr) modbus_free(w.Bus);
}

void take_bit_block(RuntimeContext& ctx, const IoBlock& b, const std::uint16_t* values) {
  std::uint8_t* cells = ctx.BitArea[b.Local.Area] + b.Local.Index;
  for (std::size_t i = 0; i < b.Count; ++i) {
    // Compared with the cell, not with the last value taken, so an input
    // cleared by a cold start or written by someone else follows the device
    // again at once.
    const bool on = values[i] != 0;
    // The cell's WRITTEN_BIT is what is compared, and a cell that already agrees is left alone, so
    // write_bit runs only for a difference.
    if (((cells[i] & WRITTEN_BIT) != 0) == on) continue;
    write_bit(ctx, b.Local.Area, b.Local.Index + static_cast<std::uint32_t>(i),
              on ? WRITE_SET : WRITE_RESET, OUTSIDE_OFFSET);
  }
}

void take_word_block(RuntimeContext& ctx, const IoBlock& b, const std::uint16_t* values) {
  std::uint16_t* cells = (b.Local.Area == AREA_M ? ctx.M.data() : ctx.C.data()) + b.Local.Index;
  std::copy_n(values, b.Count, cells);
}

void show_status(RuntimeContext& ctx, const FieldDevice& dev) {
  const IoDeviceConfig& c = dev.Config;
  if (c.StatusBit.Given) {
    ctx.BitArea[c.StatusBit.At.Area][c.StatusBit.At.Index] = dev.Online ? BIT_ON : BIT_OFF;
  }
  if (c.StatusWord.Given) {
    // Held at 65535: 70000 errors would otherwise wrap round and show as 4464.
    const auto errors = static_cast<std::uint16_t>(std::min<std::uint32_t>(dev.Errors, 0xFFFFu));
    (c.StatusWord.At.Area == AREA_M ? ctx.M : ctx.C)[c.StatusWord.At.Index] = errors;
  }
  if (c.PollTimeLong.Given) ctx.L[c.PollTimeLong.At.Index] = dev.PollUs;
}

void take_device_inputs(RuntimeContext& ctx, FieldDevice& dev) {
  bool fresh = false;
  {
    std::lock_guard hold(dev.Exchange.Lock);
    const DeviceExchange& x = dev.Exchange;
    // The version tells whether anything was published since the last cycle; if not, the copy is
    // saved.
    if (x.InputsVersion != dev.TakenVersion) {
      std::copy(x.Inputs.begin(), x.Inputs.end(), dev.Taken.begin());
      dev.TakenVersion = x.InputsVersion;
      fresh = true;
    }
    dev.Online = x.Online;
    dev.Errors = x.Errors;
    dev.PollUs = x.PollUs;
  }
  for (std::size_t i = 0; i < dev.Config.Reads.size(); ++i) {
    const IoBlock& b = dev.Config.Reads[i];
    const std::uint16_t* values = dev.Taken.data() + dev.ReadAt[i];
    // Bit blocks are applied on each cycle, register blocks only after a new publication. A
    // register cell the program overwrites therefore keeps that value until the next answered
    // poll.
    if (is_bit_table(b.Table)) {
      take_bit_block(ctx, b, values);
    } else if (fresh) {
      take_word_block(ctx, b, values);
    }
  }
  show_status(ctx, dev);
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

// All workers are told to stop before the first is joined, so they wind down side by side and the
// wait is that of the slowest, not the sum. Stop stays set, so the devices must be prepared again
// before another start.
void stop_field_devices(FieldDevices& devices) {
  for (auto& dev : devices.Devices) {
    std::lock_guard hold(dev->Exchange.Lock);
    dev->Exchange.Stop = true;
    dev->Exchange.Wake.notify_all();
  }
  for (auto& dev : devices.Devices) {
    if (dev->Worker.joinable()) dev->Worker.join();
  }
}

void take_field_inputs(RuntimeContext& ctx, FieldDevices& devices) {
  for (auto& dev : devices.Devices) take_device_inputs(ctx, *dev);
}

void give_field_outputs(const RuntimeContext& ctx, FieldDevices& devices) {
  for (auto& dev : devices.Devices) {
    std::lock_guard hold(dev->Exchange.Lock);
    for (std::size_t i = 0; i < dev->Config.Writes.size(); ++i) {
      const IoBlock& b = dev->Config.Writes[i];
      std::uint16_t* out = dev->Exchange.Outputs.data() + dev->WriteAt[i];
      if (b.Table == ModbusTable::Coils) {
        const std::uint8_t* cells = ctx.BitArea[b.Local.Area] + b.Local.Index;
        // Reduced to 0 or 1, so that block_changed sees a change of state and not of the cell's
        // other bits.
        for (std::size_t k = 0; k < b.Count; ++k) out[k] = (cells[k] & STATE_BIT) != 0 ? 1 : 0;
      } else {
        const auto& words = b.Local.Area == AREA_M ? ctx.M : ctx.C;
        std::copy_n(words.begin() + b.Local.Index, b.Count, out);
      }
    }
  }
}
