#include "fieldio/modbus_map.hpp"

#include "memory/bit_write.hpp"
#include "memory/runtime_context.hpp"

// Input registers are the holding registers, so their rows are looked up
// under HoldingRegisters and only the access differs.
const MapRow MODBUS_MAP[] = {
    {ModbusTable::Coils, 0, AREA_SIZE, AREA_O, CellKind::Bit},
    {ModbusTable::Coils, 10000, AREA_SIZE, AREA_U, CellKind::Bit},
    {ModbusTable::DiscreteInputs, 0, AREA_SIZE, AREA_I, CellKind::Bit},
    {ModbusTable::DiscreteInputs, 10000, TIMER_COUNT, AREA_T, CellKind::Bit},
    {ModbusTable::HoldingRegisters, 0, AREA_SIZE, AREA_M, CellKind::Word},
    {ModbusTable::HoldingRegisters, 10000, AREA_SIZE, AREA_C, CellKind::Word},
    {ModbusTable::HoldingRegisters, 20000, 2 * AREA_SIZE, AREA_L, CellKind::Pair},
    {ModbusTable::HoldingRegisters, 40000, 2 * AREA_SIZE, AREA_F, CellKind::Pair},
};
const std::size_t MODBUS_MAP_ROWS = sizeof MODBUS_MAP / sizeof MODBUS_MAP[0];

// The first row that contains the start address decides, so a span never continues into a
// following row. The subtraction from Count cannot wrap because offset is already below it. A
// count of 0 passes, so callers reject it beforehand.
const MapRow* find_map_row(ModbusTable table, std::uint32_t address, std::uint32_t count) {
  const ModbusTable rows = table == ModbusTable::InputRegisters ? ModbusTable::HoldingRegisters
                                                                : table;
  for (std::size_t i = 0; i < MODBUS_MAP_ROWS; ++i) {
    const MapRow& row = MODBUS_MAP[i];
    if (row.Table != rows || address < row.First) continue;
    const std::uint32_t offset = address - row.First;
    if (offset >= row.Count) continue;
    return count <= row.Count - offset ? &row : nullptr;
  }
  return nullptr;
}

// Bits read as their state bit, the value an ordinary test sees; bits are
// written through write_bit and every other cell through the memory layer's
// accessors, so edges, forcing and the cell layout are the same for every
// writer.
bool read_map_bit(const RuntimeContext& ctx, const MapRow& row, std::uint32_t address) {
  return (ctx.BitArea[row.Area][address - row.First] & STATE_BIT) != 0;
}

void write_map_bit(RuntimeContext& ctx, const MapRow& row, std::uint32_t address, bool value) {
  write_bit(ctx, row.Area, address - row.First, value ? WRITE_SET : WRITE_RESET, OUTSIDE_OFFSET);
}

std::uint16_t read_map_register(const RuntimeContext& ctx, const MapRow& row,
                                std::uint32_t address) {
  const std::uint32_t offset = address - row.First;
  if (row.Kind == CellKind::Word) return static_cast<std::uint16_t>(value_cell(ctx, row.Area, offset));
  const std::uint32_t value = value_cell(ctx, row.Area, offset / 2);
  return static_cast<std::uint16_t>(offset % 2 == 0 ? value >> 16 : value & 0xFFFFu);
}

void write_map_register(RuntimeContext& ctx, const MapRow& row, std::uint32_t address,
                        std::uint16_t value) {
  const std::uint32_t offset = address - row.First;
  if (row.Kind == CellKind::Word) {
    set_value_cell(ctx, row.Area, offset, value);
    return;
  }
  // Writing one half keeps the other: a client may set an L or F cell one
  // register at a time.
  const std::uint32_t index = offset / 2;
  const std::uint32_t old = value_cell(ctx, row.Area, index);
  set_value_cell(ctx, row.Area, index,
                 offset % 2 == 0 ? (old & 0xFFFFu) | std::uint32_t{value} << 16
                                 : (old & 0xFFFF0000u) | value);
}
