#pragma once
#include <cstddef>
#include <cstdint>

struct RuntimeContext;

// The four Modbus tables. Input registers show the holding registers read-only,
// so both share one row set of the address map.
enum class ModbusTable : std::uint8_t { Coils, DiscreteInputs, HoldingRegisters, InputRegisters };

inline bool is_bit_table(ModbusTable t) {
  return t == ModbusTable::Coils || t == ModbusTable::DiscreteInputs;
}

// Modbus puts the high byte first, in addresses, counts and registers alike.
constexpr std::uint16_t get_u16be(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(std::uint32_t{p[0]} << 8 | p[1]);
}

constexpr void put_u16be(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>((v >> 8) & 0xFFu);
  p[1] = static_cast<std::uint8_t>(v & 0xFFu);
}

// Bits travel eight to a byte, the first in the lowest bit of the first byte;
// the unused high bits of the last byte are 0.
constexpr std::size_t packed_size(std::uint32_t bits) { return (std::size_t{bits} + 7u) / 8u; }

constexpr bool packed_bit(const std::uint8_t* bytes, std::size_t i) {
  return ((bytes[i / 8] >> (i % 8)) & 1u) != 0;
}

// Packs count bits, the i-th on when bit_on(i), into packed_size(count) bytes.
template <typename BitOn>
void pack_bits(std::uint8_t* bytes, std::uint32_t count, BitOn bit_on) {
  for (std::size_t i = 0; i < packed_size(count); ++i) bytes[i] = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (bit_on(i)) bytes[i / 8] = static_cast<std::uint8_t>(bytes[i / 8] | (1u << (i % 8)));
  }
}

// How one Modbus address maps onto a cell.
enum class CellKind : std::uint8_t {
  Bit,   // a BitCell: reads give the state bit, writes go through write_bit
  Word,  // a 16-bit C or M cell
  Pair,  // one half of a 32-bit L or F cell, high word at the even address
};

// One row of the address map: Count Modbus addresses from First, one (or, for
// pairs, half a) variable of Area each from index 0.
struct MapRow {
  ModbusTable Table;
  std::uint32_t First;
  std::uint32_t Count;
  std::uint8_t Area;
  CellKind Kind;
};

// The address map, the one place that says which Modbus address is which
// variable.
extern const MapRow MODBUS_MAP[];
extern const std::size_t MODBUS_MAP_ROWS;

// The row that holds all of [address, address + count), or null when the span
// starts outside every row or runs past the end of its row.
const MapRow* find_map_row(ModbusTable table, std::uint32_t address, std::uint32_t count);

// Reads and writes of one address inside row (the caller found the row).
bool read_map_bit(const RuntimeContext& ctx, const MapRow& row, std::uint32_t address);
void write_map_bit(RuntimeContext& ctx, const MapRow& row, std::uint32_t address, bool value);
std::uint16_t read_map_register(const RuntimeContext& ctx, const MapRow& row,
                                std::uint32_t address);
void write_map_register(RuntimeContext& ctx, const MapRow& row, std::uint32_t address,
                        std::uint16_t value);
