#include "client_symbols.hpp"

#include <cstdio>

#include "client_commands.hpp"

namespace {

// An array of a million elements given by its name alone must not read for
// minutes: more elements than this are refused.
constexpr std::size_t ARRAY_WORD_LIMIT = 4096;
// How many cells of the file a bare name's search looks through.
constexpr std::size_t LISTED_LIMIT = 200000;

struct TypeRange {
  const char* Type;
  std::int64_t Min;
  std::int64_t Max;
};

constexpr TypeRange TYPE_RANGES[] = {
    {"SINT", -128, 127},       {"USINT", 0, 255},           {"BYTE", 0, 255},
    {"INT", -32768, 32767},    {"UINT", 0, 65535},          {"WORD", 0, 65535},
    {"DINT", -2147483648LL, 2147483647LL}, {"UDINT", 0, 4294967295LL},
    {"DWORD", 0, 4294967295LL}, {"TIME", 0, 4294967295LL},
};

const TypeRange* type_range(const std::string& type) {
  for (const TypeRange& t : TYPE_RANGES) {
    if (type == t.Type) return &t;
  }
  return nullptr;
}

bool is_bit(const SymbolCell& c) { return c.Bit >= 0 || is_bit_area(c.Area); }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// Every element or member a bare name stands for ("levels" for
// levels[1]..levels[8], "pump" for pump.speed and pump.running), in the
// file's order.
std::vector<NamedCell> cells_below(const SymbolTable& table, std::string_view name) {
  const std::string element = lower(name) + "[";
  const std::string member = lower(name) + ".";
  std::vector<NamedCell> out;
  for (NamedCell& c : list_symbol_cells(table, LISTED_LIMIT)) {
    const std::string n = lower(c.Name);
    if (n.compare(0, element.size(), element) == 0 || n.compare(0, member.size(), member) == 0) {
      out.push_back(std::move(c));
      if (out.size() > ARRAY_WORD_LIMIT) break;
    }
  }
  return out;
}

std::string hex_text(std::uint32_t v, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "16#%0*X", digits, static_cast<unsigned>(v));
  return text;
}

// A cell's value as its entry's type takes it.
std::string typed_value(const NamedCell& c, std::uint32_t raw) {
  const std::string type = c.Cell.Entry ? c.Cell.Entry->Type : std::string();
  if (c.Cell.Bit >= 0) return std::to_string((raw >> c.Cell.Bit) & 1u);
  if (is_bit_area(c.Cell.Area)) return std::to_string(raw & 1u);
  if (c.Cell.Area == AREA_F) return float_text(raw);
  if (c.Cell.Area == AREA_T) return std::to_string(raw) + " ms remaining";
  if (type == "SINT") return std::to_string(static_cast<std::int8_t>(raw & 0xFF));
  if (type == "USINT") return std::to_string(raw & 0xFF);
  if (type == "BYTE") return std::to_string(raw & 0xFF) + " (" + hex_text(raw & 0xFF, 2) + ")";
  if (type == "UINT") return std::to_string(raw & 0xFFFF);
  if (type == "WORD") return std::to_string(raw & 0xFFFF) + " (" + hex_text(raw & 0xFFFF, 4) + ")";
  if (type == "UDINT") return std::to_string(raw);
  if (type == "DWORD") return std::to_string(raw) + " (" + hex_text(raw, 8) + ")";
  if (type == "TIME") return std::to_string(raw) + " ms";
  if (c.Cell.Area == AREA_L) return std::to_string(static_cast<std::int32_t>(raw));
  return std::to_string(static_cast<std::int16_t>(raw & 0xFFFF));
}

int read_cell(LinkSession& s, const SymbolCell& c, std::uint32_t& raw) {
  std::vector<VariableValue> values;
  const int r = read_range_values(s, VariableRange{c.Area, c.Index, 1}, values);
  if (r == EXIT_DONE) raw = values.empty() ? 0 : values[0].Raw;
  return r;
}

// The value text of a write to a name, by its type. 0, or -1 with why.
int typed_write_value(const SymbolCell& c, std::string_view text, std::uint32_t& value,
                      std::string& why) {
  if (is_bit(c)) {
    const std::string t = lower(text);
    if (t == "1" || t == "true") value = 1;
    else if (t == "0" || t == "false") value = 0;
    else {
      why = "a BOOL takes 0, 1, TRUE or FALSE";
      return -1;
    }
    return 0;
  }
  if (c.Area == AREA_T) {
    why = "a timer's cell is its remaining time; write its preset as T" + std::to_string(c.Index)
        + "=MS";
    return -1;
  }
  if (c.Area == AREA_F || !c.Entry) {
    if (parse_write_value(c.Area, text, value) == 0) return 0;
    why = c.Area == AREA_F ? "a REAL takes a decimal number" : "not a value this cell takes";
    return -1;
  }
  const TypeRange* range = type_range(c.Entry ? c.Entry->Type : std::string());
  std::int64_t n = 0;
  const std::int64_t min = range ? range->Min : -32768;
  const std::int64_t max = range ? range->Max : 65535;
  if (parse_integer(text, min, max, n) != 0) {
    why = (c.Entry ? c.Entry->Type : std::string("the cell")) + " takes " + std::to_string(min)
        + " to " + std::to_string(max);
    return -1;
  }
  const auto bits = static_cast<std::uint64_t>(n);
  value = static_cast<std::uint32_t>(c.Area == AREA_L ? bits & 0xFFFFFFFFu : bits & 0xFFFFu);
  return 0;
}

}  // namespace

bool read_symbols(const std::string& path, SymbolTable& table) {
  std::string why;
  const SymbolLoad r = load_symbol_file(path, table, why);
  if (r == SymbolLoad::Ok) return true;
  std::fprintf(stderr, "veltrona-link: %s: %s%s%s\n", path.c_str(), symbol_load_text(r),
               why.empty() ? "" : ": ", why.c_str());
  return false;
}

int parse_watch_words(const std::vector<std::string>& words, const SymbolTable* table,
                      std::vector<WatchItem>& out, std::string& error) {
  for (const std::string& w : words) {
    WatchItem item;
    const int r = parse_variable_range(w, item.Range);
    if (r == 0) {
      out.push_back(item);
      continue;
    }
    SymbolCell cell;
    if (table && find_symbol(*table, w, cell)) {
      item.Named = true;
      item.Cells.push_back(NamedCell{w, cell});
      out.push_back(std::move(item));
      continue;
    }
    if (table) {
      item.Cells = cells_below(*table, w);
      if (item.Cells.size() > ARRAY_WORD_LIMIT) {
        error = "\"" + w + "\" has more than " + std::to_string(ARRAY_WORD_LIMIT)
              + " elements; name a range of them instead";
        return -1;
      }
      if (!item.Cells.empty()) {
        item.Named = true;
        out.push_back(std::move(item));
        continue;
      }
    }
    error = "\"" + w + "\" is no variable range"
          + (r == -3   ? std::string(" (an index is above 9999)")
             : r == -5 ? std::string(" (both ends must name the same area)")
             : r == -6 ? std::string(" (the end comes before the start)")
                       : std::string(" (a range is a name like M10, or M10..M19)"))
          + (table ? " and no name of the symbol file" : "");
    return -1;
  }
  return 0;
}

std::string named_line(const NamedCell& cell, std::uint32_t raw) {
  char text[256];
  std::snprintf(text, sizeof text, "%-24s %-9s %s\n", cell.Name.c_str(),
                cell_text(cell.Cell).c_str(), typed_value(cell, raw).c_str());
  return text;
}

int read_watch_items(LinkSession& s, const std::vector<WatchItem>& items,
                     std::vector<std::string>& lines) {
  for (const WatchItem& item : items) {
    if (!item.Named) {
      const int r = read_ranges(s, {item.Range}, lines);
      if (r != EXIT_DONE) return r;
      continue;
    }
    for (const NamedCell& c : item.Cells) {
      std::uint32_t raw = 0;
      const int r = read_cell(s, c.Cell, raw);
      if (r != EXIT_DONE) return r;
      lines.push_back(named_line(c, raw));
    }
  }
  return EXIT_DONE;
}

int parse_named_writes(const std::vector<std::string>& words, const SymbolTable& table, bool force,
                       std::vector<NamedWrite>& out, std::string& error) {
  for (const std::string& w : words) {
    const std::size_t equals = w.find('=');
    if (equals == std::string::npos) {
      error = "\"" + w + "\": write NAME=VALUE" + (force ? " (1, 0 or release)" : "");
      return -1;
    }
    NamedWrite nw;
    nw.Name = w.substr(0, equals);
    const std::string_view value = std::string_view(w).substr(equals + 1);
    VariableRef ref{};
    if (parse_variable_ref(nw.Name, ref) == 0) {
      nw.Cell.Area = ref.Area;
      nw.Cell.Index = ref.Index;
    } else if (!find_symbol(table, nw.Name, nw.Cell)) {
      error = "\"" + nw.Name + "\" is neither a variable name nor a name of the symbol file";
      return -1;
    }
    std::string why;
    if (force) {
      if (nw.Cell.Bit >= 0 || !is_bit_area(nw.Cell.Area)) {
        error = "\"" + nw.Name + "\" (" + cell_text(nw.Cell) + ") cannot be forced: only I, O "
              "and U bits can";
        return -1;
      }
      const std::string v = lower(value);
      if (v == "release") nw.Value = WRITE_RELEASE;
      else if (typed_write_value(nw.Cell, value, nw.Value, why) == 0) {
        nw.Value = nw.Value != 0 ? WRITE_FORCE_1 : WRITE_FORCE_0;
      } else {
        error = "\"" + w + "\": force takes 1, 0 or release";
        return -1;
      }
    } else if (typed_write_value(nw.Cell, value, nw.Value, why) != 0) {
      error = "\"" + w + "\": " + why;
      return -1;
    }
    out.push_back(nw);
  }
  return 0;
}

int command_named_write(LinkSession& s, const std::vector<NamedWrite>& writes, bool force) {
  std::uint8_t req[8];
  for (const NamedWrite& w : writes) {
    WriteItem item{w.Cell.Area, w.Cell.Index, w.Value};
    // A BOOL kept in a word is written as the word with its bit changed;
    // a change the program makes to the other bits between the read and
    // the write is lost (the link writes whole words only).
    if (w.Cell.Bit >= 0) {
      std::uint32_t word = 0;
      const int r = read_cell(s, w.Cell, word);
      if (r != EXIT_DONE) return r;
      const std::uint32_t mask = 1u << w.Cell.Bit;
      item.Value = (w.Value != 0 ? word | mask : word & ~mask) & 0xFFFFu;
    }
    const std::string what = (force ? "force " : "write ") + w.Name
                           + (w.Name == cell_text(w.Cell) ? "" : " (" + cell_text(w.Cell) + ")");
    const int r = check_done(s, transact(s, req, build_write_variable(item, req)), what);
    if (r != EXIT_DONE) return r;
    std::printf("%s: done\n", what.c_str());
  }
  return EXIT_DONE;
}
