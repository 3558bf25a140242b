// The symbol file: what the program's names are on the controller, read by
// the link tool, the edge node and the diagnostics pages. Its keys and their
// order are fixed by the format's description; new keys may be added, none
// renamed.
#include <nlohmann/json.hpp>

#include "fieldio/modbus_map.hpp"
#include "tools/st/st.hpp"

namespace {

using Json = nlohmann::ordered_json;

constexpr int SYMBOLS_VERSION = 1;

// The area number of an area letter, as the run-time counts areas.
std::uint8_t area_number(char letter) {
  static const char LETTERS[] = "IOUTCMFL";
  for (std::uint8_t a = 0; a < 8; ++a)
    if (LETTERS[a] == letter) return a;
  return 0xFF;
}

const char* table_name(ModbusTable t) {
  switch (t) {
    case ModbusTable::Coils: return "coil";
    case ModbusTable::DiscreteInputs: return "discrete";
    case ModbusTable::HoldingRegisters: return "holding";
    default: return "input";
  }
}

// The Modbus address of a cell, from the server's own address map; a bit
// kept in a word is reached through its word's holding register.
Json modbus_of(const StSymbol& s) {
  const std::uint8_t area = area_number(s.Area);
  for (std::size_t i = 0; i < MODBUS_MAP_ROWS; ++i) {
    const MapRow& row = MODBUS_MAP[i];
    if (row.Area != area) continue;
    const std::uint32_t per_cell = row.Kind == CellKind::Pair ? 2 : 1;
    const std::uint32_t offset = std::uint32_t{s.Index} * per_cell;
    if (offset >= row.Count) continue;
    Json m;
    m["table"] = table_name(row.Table);
    m["address"] = row.First + offset;
    return m;
  }
  return nullptr;
}

Json entry_of(const StSymbol& s) {
  Json e;
  e["name"] = s.Name;
  e["type"] = s.Type;
  e["area"] = std::string(1, s.Area);
  e["index"] = s.Index;
  if (s.Bit >= 0) e["bit"] = s.Bit;
  e["retain"] = s.Retain;
  if (!s.Dims.empty()) {
    Json dims = Json::array();
    for (const auto& [low, high] : s.Dims) dims.push_back(Json::array({low, high}));
    e["dims"] = dims;
    e["stride"] = s.Stride;
  }
  e["modbus"] = modbus_of(s);
  return e;
}

Json range(const StRange& r) { return Json::array({r.First, r.Last}); }

}  // namespace

std::string format_symbols(const StProgram& p, const StOptions& options, const std::vector<std::string>& sources) {
  Json j;
  j["format"] = "veltrona-symbols";
  j["version"] = SYMBOLS_VERSION;
  j["program"] = p.Name;
  j["sources"] = sources;
  j["cycle_ms"] = p.CycleMs >= 0 ? Json(p.CycleMs) : Json(nullptr);
  Json retain = Json::object();
  for (char a : p.RetainAreas) {
    const StRange& r = a == 'M' ? options.Retain.M : a == 'C' ? options.Retain.C : a == 'L' ? options.Retain.L : options.Retain.F;
    retain[std::string(1, a)] = range(r);
  }
  j["retain"] = retain;
  Json symbols = Json::array();
  for (const StSymbol& s : p.Symbols) symbols.push_back(entry_of(s));
  // One key a line and one symbol a line, so that the file reads (and diffs)
  // well; file names come from the command line and need not be UTF-8, so
  // bad bytes are replaced, never thrown over.
  std::string out = "{\n";
  for (auto it = j.begin(); it != j.end(); ++it)
    out += "  \"" + it.key() + "\": " + it.value().dump(-1, ' ', false, Json::error_handler_t::replace) + ",\n";
  out += "  \"symbols\": [";
  for (std::size_t i = 0; i < symbols.size(); ++i)
    out += std::string(i == 0 ? "\n" : ",\n") + "    " + symbols[i].dump(-1, ' ', false, Json::error_handler_t::replace);
  return out + (symbols.empty() ? "]\n}\n" : "\n  ]\n}\n");
}
