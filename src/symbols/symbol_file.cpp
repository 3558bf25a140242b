/*
 * Reads a JSON symbol file into a table and translates between symbol names and cells. Loading
 * checks the header first, then each entry in turn, and stops at the first mistake with the reason
 * in why. An array stays one entry whose elements are numbered from 0, the last index running
 * fastest; lookups turn written indexes into that number, listings turn it back into text, and
 * both get the cell from element_cell. Cells point back at their entry, so the table must outlive
 * them and its entries must not move.
 */
#include "symbols/symbol_file.hpp"

#include <array>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

constexpr int SYMBOL_VERSION = 1;
// The position of a letter is the area number used throughout: T is 3, C is 4, M is 5. Reordering
// them would break the numeric tests below.
constexpr std::array<char, 8> AREA_LETTERS = {'I', 'O', 'U', 'T', 'C', 'M', 'F', 'L'};
// Timers have 100 cells, every other area 10000: a symbol past them names nothing.
constexpr std::uint32_t area_count(std::uint8_t area) { return area == 3 ? 100 : 10000; }
// Beyond this an array is not something a program of 10000-cell areas can hold.
constexpr std::uint64_t MAX_ELEMENTS = 160000;

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool starts_with_text(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && same_text(s.substr(0, prefix.size()), prefix);
}

// "B" is another spelling of "U". Letters must be capitals, and area is left alone on failure.
bool area_of(const Json& v, std::uint8_t& area) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.size() != 1) return false;
  char c = s[0] == 'B' ? 'U' : s[0];
  for (std::size_t i = 0; i < AREA_LETTERS.size(); ++i)
    if (AREA_LETTERS[i] == c) {
      area = static_cast<std::uint8_t>(i);
      return true;
    }
  return false;
}

bool int_in(const Json& v, std::int64_t low, std::int64_t high, std::int64_t& out) {
  if (!v.is_number_integer()) return false;
  // A number too large for int64 would turn negative when read as one: 18446744073709551615 would
  // become -1 and could pass a negative low. It is replaced by high + 1, which the range test
  // refuses, so high must stay below INT64_MAX.
  std::int64_t x = v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(high)
                       ? high + 1
                       : v.get<std::int64_t>();
  if (x < low || x > high) return false;
  out = x;
  return true;
}

const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::uint64_t element_count(const SymbolEntry& e) {
  std::uint64_t n = 1;
  for (const SymbolBounds& d : e.Dims) {
    // Widened before subtracting, since bounds of the full 32-bit range overflow an int. n is at
    // most MAX_ELEMENTS before each step, so the product fits in 64 bits.
    n *= static_cast<std::uint64_t>(static_cast<std::int64_t>(d.High) - d.Low + 1);
    if (n > MAX_ELEMENTS) return MAX_ELEMENTS + 1;
  }
  return n;
}

// Stride counts bits for a bit symbol and cells otherwise. From index 100, bit 14, stride 1,
// element 3 is bit 17, so it lands on index 101, bit 1. k must be below element_count, the range
// read_entry has checked against the area.
SymbolCell element_cell(const SymbolEntry& e, std::uint64_t k) {
  SymbolCell c;
  c.Area = e.Area;
  c.Entry = &e;
  if (e.Bit >= 0) {
    std::uint64_t bit = static_cast<std::uint64_t>(e.Bit) + k * e.Stride;
    c.Index = static_cast<std::uint16_t>(e.Index + bit / 16);
    c.Bit = static_cast<std::int8_t>(bit % 16);
  } else {
    c.Index = static_cast<std::uint16_t>(e.Index + k * e.Stride);
  }
  return c;
}

// Takes one to eight [low, high] pairs, both ends included. Passing low as the lower limit for
// high means that no dimension is empty; [5, 5] has one element.
bool read_dims(const Json& v, SymbolEntry& e) {
  if (!v.is_array() || v.empty() || v.size() > 8) return false;
  for (const Json& d : v) {
    std::int64_t low = 0, high = 0;
    if (!d.is_array() || d.size() != 2 || !int_in(d[0], INT32_MIN, INT32_MAX, low) ||
        !int_in(d[1], low, INT32_MAX, high))
      return false;
    e.Dims.push_back({static_cast<std::int32_t>(low), static_cast<std::int32_t>(high)});
  }
  return true;
}

// The keys every entry has, then the optional ones; false names the key at fault.
bool read_entry(const Json& j, SymbolEntry& e, std::string& key) {
  std::int64_t n = 0;
  const Json* v = nullptr;
  if (!j.is_object()) return key = "entry", false;
  if (!(v = member(j, "name")) || !v->is_string() || v->get_ref<const std::string&>().empty())
    return key = "name", false;
  e.Name = v->get<std::string>();
  if (!(v = member(j, "type")) || !v->is_string()) return key = "type", false;
  e.Type = v->get<std::string>();
  if (!(v = member(j, "area")) || !area_of(*v, e.Area)) return key = "area", false;
  // The area has to be read before this, because it sets the limit: 99 for T, 9999 for the others.
  if (!(v = member(j, "index")) || !int_in(*v, 0, area_count(e.Area) - 1, n)) return key = "index", false;
  e.Index = static_cast<std::uint16_t>(n);
  if ((v = member(j, "bit"))) {
    if (!int_in(*v, 0, 15, n) || (e.Area != 4 && e.Area != 5)) return key = "bit", false;
    e.Bit = static_cast<std::int8_t>(n);
  }
  if ((v = member(j, "retain"))) {
    if (!v->is_boolean()) return key = "retain", false;
    e.Retain = v->get<bool>();
  }
  // A type_name that is not a string is ignored, not refused.
  if ((v = member(j, "type_name")) && v->is_string()) e.TypeName = v->get<std::string>();
  if ((v = member(j, "dims")) && !read_dims(*v, e)) return key = "dims", false;
  if ((v = member(j, "stride"))) {
    if (!int_in(*v, 1, 160000, n)) return key = "stride", false;
    e.Stride = static_cast<std::uint32_t>(n);
  }
  std::uint64_t count = element_count(e);
  if (count > MAX_ELEMENTS) return key = "dims", false;
  SymbolCell last = element_cell(e, count - 1);
  // Computed again in 64 bits, because element_cell narrows to 16 and could wrap back into the
  // area. The last element has the highest index, so testing it covers the whole array: 10 cells
  // from F9990 end at 9999 and pass, 11 reach 10000 and are refused.
  std::uint64_t last_index = e.Bit >= 0 ? e.Index + (e.Bit + (count - 1) * e.Stride) / 16
                                        : e.Index + (count - 1) * e.Stride;
  if (last_index >= area_count(e.Area) || last.Index != last_index) return key = "dims", false;
  return true;
}

// Each key is an area letter with an inclusive pair: "M": [0, 99] keeps First 0 and Last 99. On
// failure out may already hold earlier ranges.
bool read_retain(const Json& v, std::vector<SymbolRange>& out) {
  if (!v.is_object()) return false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    SymbolRange r;
    std::int64_t first = 0, last = 0;
    if (!area_of(Json(it.key()), r.Area)) return false;
    const Json& pair = it.value();
    if (!pair.is_array() || pair.size() != 2 || !int_in(pair[0], 0, area_count(r.Area) - 1, first) ||
        !int_in(pair[1], first, area_count(r.Area) - 1, last))
      return false;
    r.First = static_cast<std::uint16_t>(first);
    r.Last = static_cast<std::uint16_t>(last);
    out.push_back(r);
  }
  return true;
}

// The order decides the answer: a foreign file is NotSymbols before its version matters, and a
// newer version is turned away before its other keys are judged by the rules of this one.
SymbolLoad read_header(const Json& j, SymbolTable& table, std::string& why) {
  const Json* v = member(j, "format");
  if (!v || !v->is_string() || v->get_ref<const std::string&>() != "veltrona-symbols")
    return why = "no \"format\": \"veltrona-symbols\"", SymbolLoad::NotSymbols;
  std::int64_t version = 0;
  if (!(v = member(j, "version")) || !int_in(*v, 1, INT32_MAX, version))
    return why = "version", SymbolLoad::BadEntry;
  if (version > SYMBOL_VERSION)
    return why = "version " + std::to_string(version), SymbolLoad::NewerVersion;
  if ((v = member(j, "program")) && v->is_string()) table.Program = v->get<std::string>();
  if ((v = member(j, "sources")) && v->is_array())
    for (const Json& s : *v)
      if (s.is_string()) table.Sources.push_back(s.get<std::string>());
  std::int64_t cycle = 0;
  // A null cycle_ms counts as absent, while 0 is a valid value.
  if ((v = member(j, "cycle_ms")) && !v->is_null()) {
    if (!int_in(*v, 0, UINT32_MAX, cycle)) return why = "cycle_ms", SymbolLoad::BadEntry;
    table.CycleMs = static_cast<std::uint32_t>(cycle);
  }
  if ((v = member(j, "retain")) && !read_retain(*v, table.Retain))
    return why = "retain", SymbolLoad::BadEntry;
  return SymbolLoad::Ok;
}

// "[3]" or "[1, 2]" at the start of s, as a linear element number; s moves past it.
bool read_indexes(std::string_view& s, const SymbolEntry& e, std::uint64_t& k) {
  if (s.empty() || s[0] != '[') return false;
  s.remove_prefix(1);
  k = 0;
  for (std::size_t d = 0; d < e.Dims.size(); ++d) {
    while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
    std::int64_t i = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
    if (ec != std::errc{} || i < e.Dims[d].Low || i > e.Dims[d].High) return false;
    s.remove_prefix(static_cast<std::size_t>(end - s.data()));
    while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
    // The bracket may close only after the last dimension, so too few or too many indexes match
    // nothing.
    char want = d + 1 == e.Dims.size() ? ']' : ',';
    if (s.empty() || s[0] != want) return false;
    s.remove_prefix(1);
    std::uint64_t size = static_cast<std::uint64_t>(static_cast<std::int64_t>(e.Dims[d].High) - e.Dims[d].Low + 1);
    // With bounds [1, 3] and [0, 4], "[2, 3]" gives 1 after the first index and 1 * 5 + 3 = 8
    // after the second.
    k = k * size + static_cast<std::uint64_t>(i - e.Dims[d].Low);
  }
  return true;
}

// "[]" in an entry's name marks where the indexes go: "Motor[].Speed" matches "motor[3].speed".
// Without it they follow the whole name. An array named without indexes does not match, and k
// means something only on true.
bool match_entry(const SymbolEntry& e, std::string_view name, std::uint64_t& k) {
  k = 0;
  if (e.Dims.empty()) return same_text(e.Name, name);
  std::string_view full = e.Name;
  std::size_t at = full.find("[]");
  std::string_view prefix = at == std::string_view::npos ? full : full.substr(0, at);
  std::string_view suffix = at == std::string_view::npos ? std::string_view{} : full.substr(at + 2);
  if (!starts_with_text(name, prefix)) return false;
  name.remove_prefix(prefix.size());
  return read_indexes(name, e, k) && same_text(name, suffix);
}

// The element number k written out as indexes, in the entry's name.
std::string element_name(const SymbolEntry& e, std::uint64_t k) {
  std::vector<std::int64_t> idx(e.Dims.size());
  // Undoes read_indexes from the last dimension backwards. With bounds [1, 3] and [0, 4], 8 leaves
  // 8 % 5 = 3 and 8 / 5 = 1, which gives "[2,3]".
  for (std::size_t d = e.Dims.size(); d-- > 0;) {
    std::uint64_t size = static_cast<std::uint64_t>(static_cast<std::int64_t>(e.Dims[d].High) - e.Dims[d].Low + 1);
    idx[d] = e.Dims[d].Low + static_cast<std::int64_t>(k % size);
    k /= size;
  }
  std::string text = "[";
  for (std::size_t d = 0; d < idx.size(); ++d) text += (d ? "," : "") + std::to_string(idx[d]);
  text += "]";
  std::size_t at = e.Name.find("[]");
  if (at == std::string::npos) return e.Name + text;
  return e.Name.substr(0, at) + text + e.Name.substr(at + 2);
}

}  // namespace

// The table is reset first, but after a failure it can hold the header and the entries read so
// far, so the result must be checked before using it.
SymbolLoad parse_symbols(std::string_view text, SymbolTable& table, std::string& why) {
  table = SymbolTable{};
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return why = "not JSON", SymbolLoad::NotJson;
  if (!j.is_object()) return why = "not an object", SymbolLoad::NotSymbols;
  SymbolLoad head = read_header(j, table, why);
  if (head != SymbolLoad::Ok) return head;
  const Json* list = member(j, "symbols");
  if (!list || !list->is_array()) return why = "symbols", SymbolLoad::BadEntry;
  table.Entries.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    SymbolEntry e;
    std::string key;
    if (!read_entry((*list)[i], e, key)) {
      why = "symbol " + std::to_string(i + 1) + ": " + key;
      return SymbolLoad::BadEntry;
    }
    table.Entries.push_back(std::move(e));
  }
  return SymbolLoad::Ok;
}

SymbolLoad load_symbol_file(const std::string& path, SymbolTable& table, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return why = path + ": cannot be read", SymbolLoad::CannotRead;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return why = path + ": cannot be read", SymbolLoad::CannotRead;
  SymbolLoad r = parse_symbols(text, table, why);
  if (r != SymbolLoad::Ok) why = path + ": " + why;
  return r;
}

const char* symbol_load_text(SymbolLoad result) {
  switch (result) {
    case SymbolLoad::Ok: return "loaded";
    case SymbolLoad::CannotRead: return "cannot be read";
    case SymbolLoad::NotJson: return "not JSON";
    case SymbolLoad::NotSymbols: return "not a symbol file";
    case SymbolLoad::NewerVersion: return "written by a newer compiler";
    case SymbolLoad::BadEntry: return "has a wrong value";
  }
  return "?";
}

// Entries are tried in file order and the first match wins, so a later duplicate is never found.
// cell is left alone on false.
bool find_symbol(const SymbolTable& table, std::string_view name, SymbolCell& cell) {
  while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  for (const SymbolEntry& e : table.Entries) {
    std::uint64_t k = 0;
    if (match_entry(e, name, k)) {
      cell = element_cell(e, k);
      return true;
    }
  }
  return false;
}

// limit applies to the whole list, array elements included. Nothing tells the caller that it was
// cut short.
std::vector<NamedCell> list_symbol_cells(const SymbolTable& table, std::size_t limit) {
  std::vector<NamedCell> out;
  for (const SymbolEntry& e : table.Entries) {
    if (e.Dims.empty()) {
      if (out.size() >= limit) return out;
      out.push_back({e.Name, element_cell(e, 0)});
      continue;
    }
    std::uint64_t count = element_count(e);
    for (std::uint64_t k = 0; k < count; ++k) {
      if (out.size() >= limit) return out;
      out.push_back({element_name(e, k), element_cell(e, k)});
    }
  }
  return out;
}

std::string cell_text(const SymbolCell& cell) {
  // The mask keeps the subscript within the eight letters. Area 5, index 100, bit 3 gives
  // "M100.3"; an area written as "B" comes out as "U".
  std::string text(1, AREA_LETTERS[cell.Area & 7]);
  text += std::to_string(cell.Index);
  if (cell.Bit >= 0) text += "." + std::to_string(cell.Bit);
  return text;
}
