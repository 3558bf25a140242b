/*
 * Answers one request PDU from the controller's memory: the function code picks a handler, which
 * checks size, quantity and addresses, then reads or writes cells through the address map and
 * builds the reply. Every handler finishes its checks before its first write, so a refused request
 * changes no variable. Each path returns the size of the reply, an exception being a reply of two
 * bytes. The state touched is the RuntimeContext passed in; no function here takes a lock.
 */
#include "fieldio/modbus_request.hpp"

#include "fieldio/modbus_map.hpp"
#include "memory/runtime_context.hpp"

namespace {

// Quantity limits of the protocol: what fits in one reply or request PDU.
constexpr std::uint32_t READ_BITS_MAX = 2000;
// 125 registers are 250 value bytes, which keeps the reply's one-byte count from overflowing, as
// 2000 packed bits do.
constexpr std::uint32_t READ_REGISTERS_MAX = 125;
constexpr std::uint32_t WRITE_BITS_MAX = 1968;
constexpr std::uint32_t WRITE_REGISTERS_MAX = 123;
// Two below the plain write, as the read address and quantity take four more bytes: 10 + 242
// equals 6 + 246.
constexpr std::uint32_t READ_WRITE_WRITE_MAX = 121;
constexpr std::uint16_t COIL_ON = 0xFF00;
constexpr std::uint16_t COIL_OFF = 0x0000;

std::size_t exception_reply(std::uint8_t function, std::uint8_t code, std::uint8_t* reply) {
  reply[0] = static_cast<std::uint8_t>(function | 0x80u);
  reply[1] = code;
  return 2;
}

// The request as it arrived, with its function code first.
struct Request {
  const std::uint8_t* Pdu;
  std::size_t Size;
  // Needs a Size of at least 1, which answer_modbus_request makes sure of before it builds a
  // Request.
  std::uint8_t Function() const { return Pdu[0]; }
  // Counts 16-bit words after the function code: Word(0) is bytes 1 and 2, Word(1) bytes 3 and 4.
  // Nothing is bounded here, so a handler tests Size first.
  std::uint16_t Word(std::size_t at) const { return get_u16be(Pdu + 1 + 2 * at); }
};

// A checked request is answered; a failed check answers with an exception.
// Checks run in the protocol's order: quantity and form first (DATA VALUE),
// then the addresses (DATA ADDRESS).
struct Check {
  std::uint8_t Exception = 0;
  // Set when Exception is 0, so a handler must look at Exception before it follows this pointer.
  const MapRow* Row = nullptr;
};

// The whole span has to lie in one row of the map: two coils starting at a row's last address are
// refused even though the first exists. An empty span is refused before the lookup, which does not
// test for it.
Check check_span(ModbusTable table, std::uint32_t address, std::uint32_t count,
                 std::uint32_t max) {
  Check c;
  if (count == 0 || count > max) {
    c.Exception = ILLEGAL_DATA_VALUE;
  } else {
    c.Row = find_map_row(table, address, count);
    if (c.Row == nullptr) c.Exception = ILLEGAL_DATA_ADDRESS;
  }
  return c;
}

void read_bits(const RuntimeContext& ctx, const MapRow& row, std::uint32_t address,
               std::uint32_t count, std::uint8_t* out) {
  pack_bits(out, count, [&](std::uint32_t i) { return read_map_bit(ctx, row, address + i); });
}

// A 32-bit cell fills two registers, high half first, so a span that starts at an odd offset
// begins with a low half.
void read_registers(const RuntimeContext& ctx, const MapRow& row, std::uint32_t address,
                    std::uint32_t count, std::uint8_t* out) {
  for (std::uint32_t i = 0; i < count; ++i) {
    put_u16be(out + 2 * i, read_map_register(ctx, row, address + i));
  }
}

// A 32-bit cell takes two calls, each keeping the other half, so a span that covers just one of
// its registers leaves the rest of the cell as it was.
void write_registers(RuntimeContext& ctx, const MapRow& row, std::uint32_t address,
                     std::uint32_t count, const std::uint8_t* values) {
  for (std::uint32_t i = 0; i < count; ++i) {
    write_map_register(ctx, row, address + i, get_u16be(values + 2 * i));
  }
}

ModbusTable read_table(std::uint8_t function) {
  switch (function) {
    case FC_READ_COILS: return ModbusTable::Coils;
    case FC_READ_DISCRETE_INPUTS: return ModbusTable::DiscreteInputs;
    case FC_READ_HOLDING_REGISTERS: return ModbusTable::HoldingRegisters;
    // Stands for function 4, as the dispatcher sends only the four read functions here.
    default: return ModbusTable::InputRegisters;
  }
}

std::size_t answer_read(const RuntimeContext& ctx, const Request& r, std::uint8_t* reply) {
  if (r.Size != 5) return exception_reply(r.Function(), ILLEGAL_DATA_VALUE, reply);
  const bool bits = r.Function() <= FC_READ_DISCRETE_INPUTS;
  const std::uint32_t address = r.Word(0);
  const std::uint32_t count = r.Word(1);
  const Check c = check_span(read_table(r.Function()), address, count,
                             bits ? READ_BITS_MAX : READ_REGISTERS_MAX);
  if (c.Exception != 0) return exception_reply(r.Function(), c.Exception, reply);
  reply[0] = r.Function();
  // 10 coils give 2 bytes, 10 registers 20; the quantity check above holds this to 250, so the
  // cast below loses nothing.
  const std::uint32_t bytes = bits ? static_cast<std::uint32_t>(packed_size(count)) : 2 * count;
  reply[1] = static_cast<std::uint8_t>(bytes);
  if (bits) {
    read_bits(ctx, *c.Row, address, count, reply + 2);
  } else {
    read_registers(ctx, *c.Row, address, count, reply + 2);
  }
  return 2 + bytes;
}

// Single writes answer with an echo of the request.
std::size_t echo(const Request& r, std::uint8_t* reply) {
  // The multiple writes use this too: their first five bytes are function, address and quantity,
  // so the byte count and values stay out of the reply.
  for (std::size_t i = 0; i < 5; ++i) reply[i] = r.Pdu[i];
  return 5;
}

std::size_t answer_write_coil(RuntimeContext& ctx, const Request& r, std::uint8_t* reply) {
  if (r.Size != 5) return exception_reply(r.Function(), ILLEGAL_DATA_VALUE, reply);
  const std::uint16_t value = r.Word(1);
  // Only the two defined words pass; a value of 1, for instance, is refused rather than taken as
  // on.
  if (value != COIL_ON && value != COIL_OFF) {
    return exception_reply(r.Function(), ILLEGAL_DATA_VALUE, reply);
  }
  const Check c = check_span(ModbusTable::Coils, r.Word(0), 1, 1);
  if (c.Exception != 0) return exception_reply(r.Function(), c.Exception, reply);
  write_map_bit(ctx, *c.Row, r.Word(0), value == COIL_ON);
  return echo(r, reply);
}

std::size_t answer_write_register(RuntimeContext& ctx, const Request& r, std::uint8_t* reply) {
  if (r.Size != 5) return exception_reply(r.Function(), ILLEGAL_DATA_VALUE, reply);
  const Check c = check_span(ModbusTable::HoldingRegisters, r.Word(0), 1, 1);
  if (c.Exception != 0) return exception_reply(r.Function(), c.Exception, reply);
  write_map_register(ctx, *c.Row, r.Word(0), r.Word(1));
  return echo(r, reply);
}

// Multiple writes: address, quantity, byte count, values; the byte count must
// be the one the quantity needs and the values must all be there.
bool multiple_write_well_formed(const Request& r, std::uint32_t bytes_needed) {
  return r.Size >= 6 && r.Pdu[5] == bytes_needed && r.Size == 6 + bytes_needed;
}

std::size_t answer_write_coils(RuntimeContext& ctx, const Request& r, std::uint8_t* reply) {
  // Must come before the words and the byte count at index 5 are read.
  if (r.Size < 6) return exception_reply(r.Function(), ILLEGAL_DATA_VALUE, reply);
  const std::uint32_t address = r.Word(0);
  const std::uint32_t count = r.Word(1);
  // For 10 coils the byte count must be 2 and the whole request 8 bytes.
  if (count == 0 || count > WRITE_BITS_MAX || !multiple_write_well_formed(r, static_cast<std::uint32_t>(packed_size(count)))) {
    return exception_reply(r.Function(), ILLEGAL_DATA_VALUE, reply);
  }
  const Check c = check_span(ModbusTable::Coils, address, count, WRITE_BITS_MAX);
  if (c.Exception != 0) return exception_reply(r.Function(), c.Exception, reply);
  for (std::uint32_t i = 0; i < count; ++i) {
    write_map_bit(ctx, *c.Row, address + i, packed_bit(r.Pdu + 6, i));
  }
  return echo(r, reply);
}

std::size_t answer_write_registers(RuntimeContext& ctx, const Request& r, std::uint8_t* reply) {
  if (r.Size < 6) return exception_reply(r.Function(), ILLEGAL_DATA_VALUE, reply);
  const std::uint32_t address = r.Word(0);
  const std::uint32_t count = r.Word(1);
  // For 3 registers the byte count must be 6 and the whole request 12 bytes.
  if (count == 0 || count > WRITE_REGISTERS_MAX || !multiple_write_well_formed(r, 2 * count)) {
    return exception_reply(r.Function(), ILLEGAL_DATA_VALUE, reply);
  }
  // The quantity has already passed, so only the address can fail here.
  const Check c = check_span(ModbusTable::HoldingRegisters, address, count, WRITE_REGISTERS_MAX);
  if (c.Exception != 0) return exception_reply(r.Function(), c.Exception, reply);
  write_registers(ctx, *c.Row, address, count, r.Pdu + 6);
  return echo(r, reply);
}

// Read and write in one: the write is done first, so the read shows it.
std::size_t answer_read_write(RuntimeContext& ctx, const Request& r, std::uint8_t* reply) {
  if (r.Size < 10) return exception_reply(r.Function(), ILLEGAL_DATA_VALUE, reply);
  const std::uint32_t read_address = r.Word(0);
  const std::uint32_t read_count = r.Word(1);
  const std::uint32_t write_address = r.Word(2);
  const std::uint32_t write_count = r.Word(3);
  const std::uint32_t bytes = 2 * write_count;
  // The size test above makes index 9 readable. Two registers need a byte count of 4 and 14 bytes
  // in all; an oversized quantity cannot match, as its doubled value is kept in 32 bits.
  const bool well_formed = r.Pdu[9] == bytes && r.Size == 10 + bytes;
  if (read_count == 0 || read_count > READ_REGISTERS_MAX || write_count == 0
      || write_count > READ_WRITE_WRITE_MAX || !well_formed) {
    return exception_reply(r.Function(), ILLEGAL_DATA_VALUE, reply);
  }
  const Check w = check_span(ModbusTable::HoldingRegisters, write_address, write_count,
                             READ_WRITE_WRITE_MAX);
  const Check rd = check_span(ModbusTable::HoldingRegisters, read_address, read_count,
                              READ_REGISTERS_MAX);
  // Both spans are judged before anything is written, so a bad read address also stops the write.
  // The quantities were checked above, which leaves the address as the one possible reason.
  if (w.Exception != 0 || rd.Exception != 0) {
    return exception_reply(r.Function(), ILLEGAL_DATA_ADDRESS, reply);
  }
  write_registers(ctx, *w.Row, write_address, write_count, r.Pdu + 10);
  reply[0] = r.Function();
  reply[1] = static_cast<std::uint8_t>(2 * read_count);
  read_registers(ctx, *rd.Row, read_address, read_count, reply + 2);
  return 2 + 2 * read_count;
}

}  // namespace

// The reply buffer needs room for 252 bytes, the largest read reply: function, byte count and 250
// bytes of values.
std::size_t answer_modbus_request(RuntimeContext& ctx, const std::uint8_t* pdu,
                                  std::size_t pdu_size, std::uint8_t* reply) {
  // With no function code to repeat, the exception goes out under 0, as 0x80.
  if (pdu_size == 0) return exception_reply(0, ILLEGAL_FUNCTION, reply);
  const Request r{pdu, pdu_size};
  switch (r.Function()) {
    case FC_READ_COILS:
    case FC_READ_DISCRETE_INPUTS:
    case FC_READ_HOLDING_REGISTERS:
    case FC_READ_INPUT_REGISTERS: return answer_read(ctx, r, reply);
    case FC_WRITE_SINGLE_COIL: return answer_write_coil(ctx, r, reply);
    case FC_WRITE_SINGLE_REGISTER: return answer_write_register(ctx, r, reply);
    case FC_WRITE_MULTIPLE_COILS: return answer_write_coils(ctx, r, reply);
    case FC_WRITE_MULTIPLE_REGISTERS: return answer_write_registers(ctx, r, reply);
    case FC_READ_WRITE_REGISTERS: return answer_read_write(ctx, r, reply);
    default: return exception_reply(r.Function(), ILLEGAL_FUNCTION, reply);
  }
}
