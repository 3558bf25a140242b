/*
 * Turns a TOML file into an IoConfig, or into one message naming the first problem and its line.
 * load_io_config reads the file whole, has toml++ parse it and passes the root to take_devices,
 * which works down through each device's connection, timing, status and block tables. These
 * helpers share one Checker and return false once something is refused, so a caller only hands the
 * false on. An absent optional key leaves the value the caller started with, which is how defaults
 * survive. Once every device is accepted, a last pass adds warnings about overlapping reads.
 */
#include "fieldio/io_config.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <cstring>
#include <string_view>

#include <toml++/toml.h>

#include "memory/runtime_context.hpp"
#include "platform/read_only_file.hpp"

namespace {

// Protocol limits on the quantity of one request, by table and direction.
constexpr std::int64_t READ_BITS_MAX = 2000;
constexpr std::int64_t READ_REGISTERS_MAX = 125;
// Both write limits come to 246 data bytes: 1968 / 8 for bits, 123 * 2 for registers. write_block
// puts them behind 6 bytes of header and stores their number in one byte.
constexpr std::int64_t WRITE_BITS_MAX = 1968;
constexpr std::int64_t WRITE_REGISTERS_MAX = 123;
// Bounds timeout_ms as well as period_ms. Code that turns either into microseconds in 32 bits
// relies on it: 60000 * 1000 still fits.
constexpr std::int64_t PERIOD_MS_MAX = 60000;
constexpr std::int64_t UNIT_MAX = 255;

// The first problem found, with the line it is on; the rest of the file is
// not looked at once there is one.
struct Checker {
  // Borrowed, like Message: both belong to the caller of load_io_config and must outlive the
  // checker.
  const char* Path;
  std::array<char, IO_MESSAGE_SIZE>& Message;
  bool Failed = false;

  // The result is false in every case, so that a check can record its problem and leave with one
  // return statement.
  bool fail(const toml::node& at, const std::string& problem) {
    return fail_at_line(at.source().begin.line, problem);
  }
  bool fail_at_line(std::uint32_t line, const std::string& problem) {
    if (!Failed) {
      // A problem longer than the buffer is cut to fit, terminator included.
      std::snprintf(Message.data(), Message.size(), "%s:%u: %s", Path, line, problem.c_str());
    }
    Failed = true;
    return false;
  }
};

// These two also serve take_variable as its fits argument. Areas T, F and L belong to neither
// group, so no block can use them.
bool is_bit_area(std::uint8_t area) { return area == AREA_I || area == AREA_O || area == AREA_U; }
bool is_word_area(std::uint8_t area) { return area == AREA_M || area == AREA_C; }

// An integer key within [min, max]; absent keeps out as it is. False on a
// refused value (recorded).
bool take_integer(Checker& ck, const toml::table& t, const char* key, std::int64_t min,
                  std::int64_t max, std::int64_t& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return true;
  // value_exact does not convert: 100.0, "100" and true are all refused where 100 is meant.
  const auto v = n->value_exact<std::int64_t>();
  if (!v) return ck.fail(*n, std::string(key) + " must be an integer");
  // Both ends are allowed. The test is made in 64 bits, so callers can narrow the result
  // afterwards without losing digits.
  if (*v < min || *v > max) {
    return ck.fail(*n, std::string(key) + " must be " + std::to_string(min) + " to "
                           + std::to_string(max));
  }
  out = *v;
  return true;
}

// A text key; absent keeps out as it is.
bool take_text(Checker& ck, const toml::table& t, const char* key, std::string& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return true;
  const auto v = n->value_exact<std::string>();
  if (!v) return ck.fail(*n, std::string(key) + " must be a string");
  // An empty string is accepted here. Callers that start with an empty out, as for name and table,
  // cannot tell it from an absent key and refuse both alike.
  out = *v;
  return true;
}

// Absent leaves Given false and is no error. A name must first parse, then pass fits, which checks
// only the area; what completes the message when it does not.
bool take_variable(Checker& ck, const toml::table& t, const char* key, bool (*fits)(std::uint8_t),
                   const char* what, IoOptionalVariable& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return true;
  const auto v = n->value_exact<std::string>();
  IoVariable var;
  if (!v || !parse_io_variable(v->c_str(), var)) {
    return ck.fail(*n, std::string(key) + " must name a variable, like \"M200\"");
  }
  if (!fits(var.Area)) return ck.fail(*n, std::string(key) + " must be " + what);
  out.Given = true;
  out.At = var;
  return true;
}

// Refusing unknown keys keeps a misspelt optional key, say "period" for "period_ms", from silently
// leaving the default in force. A new key must be added to the caller's list before it can be
// read.
bool keys_known(Checker& ck, const toml::table& t, std::initializer_list<std::string_view> keys) {
  for (const auto& [key, node] : t) {
    bool known = false;
    for (std::string_view k : keys) known = known || key.str() == k;
    if (!known) return ck.fail(node, "unknown key " + std::string(key.str()));
  }
  return true;
}

// Spelling and case must match exactly. An unknown name leaves out as it was.
bool parse_table_name(std::string_view text, ModbusTable& out) {
  if (text == "coils") out = ModbusTable::Coils;
  else if (text == "discrete_inputs") out = ModbusTable::DiscreteInputs;
  else if (text == "holding_registers") out = ModbusTable::HoldingRegisters;
  else if (text == "input_registers") out = ModbusTable::InputRegisters;
  else return false;
  return true;
}

// The table must be settled first: holding registers allow 125 in a read but 123 in a write, coils
// 2000 and 1968.
std::int64_t count_limit(ModbusTable t, bool write) {
  if (write) return is_bit_table(t) ? WRITE_BITS_MAX : WRITE_REGISTERS_MAX;
  return is_bit_table(t) ? READ_BITS_MAX : READ_REGISTERS_MAX;
}

bool take_block_table(Checker& ck, const toml::table& t, bool write, IoBlock& b) {
  std::string name;
  if (!take_text(ck, t, "table", name)) return false;
  if (name.empty()) return ck.fail(t, "table missing");
  const bool known = parse_table_name(name, b.Table);
  // An unknown name leaves b.Table at its default, Coils, which would pass this test; known is
  // what refuses it.
  const bool allowed = !write || b.Table == ModbusTable::Coils
                       || b.Table == ModbusTable::HoldingRegisters;
  if (!known || !allowed) {
    return ck.fail(*t.get("table"),
                   write ? "table must be coils or holding_registers for a write"
                         : "table must be coils, discrete_inputs, holding_registers or "
                           "input_registers");
  }
  return true;
}

// Needs b.Table and b.Count already filled in: the table decides which areas fit, the count where
// the block ends.
bool take_block_local(Checker& ck, const toml::table& t, bool write, IoBlock& b) {
  const char* key = write ? "from" : "to";
  const toml::node* n = t.get(key);
  if (n == nullptr) return ck.fail(t, std::string(key) + " missing");
  const auto v = n->value_exact<std::string>();
  if (!v || !parse_io_variable(v->c_str(), b.Local)) {
    return ck.fail(*n, std::string(key) + " must name a variable, like \"I0\"");
  }
  const bool bits = is_bit_table(b.Table);
  if (bits ? !is_bit_area(b.Local.Area) : !is_word_area(b.Local.Area)) {
    return ck.fail(*n, std::string(key) + (bits ? " must be an I, O or U bit for a bit table"
                                                : " must be an M or C word for a register table"));
  }
  // The sum is one past the last variable used, so it may equal AREA_SIZE: index 10 with count 4
  // uses 10 to 13 and gives 14.
  if (std::uint32_t{b.Local.Index} + b.Count > AREA_SIZE) {
    return ck.fail(*n, std::string(key) + " plus count runs past the end of the area");
  }
  return true;
}

bool take_block(Checker& ck, const toml::node& node, bool write, IoBlock& b) {
  const toml::table* t = node.as_table();
  if (t == nullptr) return ck.fail(node, "each read and write must be a table");
  // Only the key of this direction is listed, so a "to" in a write or a "from" in a read is
  // refused as unknown.
  if (!keys_known(ck, *t, {"table", "address", "count", write ? "from" : "to", "when"})) return false;
  // keys_known lets "when" through for reads too, so that they get this clearer message.
  if (!write && t->get("when") != nullptr) return ck.fail(*t->get("when"), "when is for writes");
  if (!take_block_table(ck, *t, write, b)) return false;
  // -1 marks a missing address, since 0 is a valid one. For count, 0 can do the same because the
  // smallest accepted value is 1.
  std::int64_t address = -1;
  std::int64_t count = 0;
  if (!take_integer(ck, *t, "address", 0, 65535, address)) return false;
  if (address < 0) return ck.fail(*t, "address missing");
  if (!take_integer(ck, *t, "count", 1, count_limit(b.Table, write), count)) return false;
  if (count == 0) return ck.fail(*t, "count missing");
  // The last address used is address + count - 1. Address 65535 with count 1 gives 65536 and
  // passes; with count 2 it is refused.
  if (address + count > 65536) return ck.fail(*t->get("count"), "address plus count past 65535");
  b.Address = static_cast<std::uint16_t>(address);
  b.Count = static_cast<std::uint16_t>(count);
  // Must come after Count is stored, or the end-of-area check would work with a count of 0.
  if (!take_block_local(ck, *t, write, b)) return false;
  std::string when = "change";
  if (!take_text(ck, *t, "when", when)) return false;
  // The default passes this test, so a refused value came from the file and the "when" node
  // exists. The same holds for parity, on_loss and on_stop below.
  if (when != "change" && when != "period") {
    return ck.fail(*t->get("when"), "when must be \"change\" or \"period\"");
  }
  b.OnChange = when == "change";
  b.Line = t->source().begin.line;
  return true;
}

bool take_blocks(Checker& ck, const toml::table& t, bool write, std::vector<IoBlock>& out) {
  const char* key = write ? "write" : "read";
  const toml::node* n = t.get(key);
  // A device may have only reads or only writes; take_device refuses one that has neither.
  if (n == nullptr) return true;
  const toml::array* list = n->as_array();
  if (list == nullptr) return ck.fail(*n, std::string(key) + " must be [[device." + key + "]] tables");
  if (list->size() > IO_BLOCKS_MAX) return ck.fail(*n, std::string("too many ") + key + " tables");
  for (const toml::node& item : *list) {
    // A new block for each table, so nothing carries over from the one before.
    IoBlock b;
    if (!take_block(ck, item, write, b)) return false;
    out.push_back(b);
  }
  return true;
}

bool take_connection(Checker& ck, const toml::table& t, IoDeviceConfig& d) {
  if (!take_text(ck, t, "host", d.Host) || !take_text(ck, t, "serial", d.Serial)) return false;
  // Equal means both given or both left out, and either is refused. An empty string counts as left
  // out.
  if (d.Host.empty() == d.Serial.empty()) {
    return ck.fail(t, "give either host (Modbus/TCP) or serial (RTU)");
  }
  // Wide copies that start from the defaults. They go back into the narrower fields only after
  // every range has been checked.
  std::int64_t port = d.Port, baud = d.Baud, stop_bits = d.StopBits;
  if (!take_integer(ck, t, "port", 1, 65535, port)
      || !take_integer(ck, t, "baud", 1, 4000000, baud)
      || !take_integer(ck, t, "stop_bits", 1, 2, stop_bits)) {
    return false;
  }
  // Presence counts, not the value: even baud = 19200, the default, is refused for a device with a
  // host.
  for (const char* serial_key : {"baud", "parity", "stop_bits"}) {
    if (!d.Host.empty() && t.get(serial_key) != nullptr) {
      return ck.fail(*t.get(serial_key), std::string(serial_key) + " is for serial devices");
    }
  }
  if (!d.Serial.empty() && t.get("port") != nullptr) {
    return ck.fail(*t.get("port"), "port is for Modbus/TCP devices");
  }
  std::string parity = "N";
  if (!take_text(ck, t, "parity", parity)) return false;
  if (parity != "N" && parity != "E" && parity != "O") {
    return ck.fail(*t.get("parity"), "parity must be \"N\", \"E\" or \"O\"");
  }
  d.Port = static_cast<std::uint16_t>(port);
  d.Baud = static_cast<std::int32_t>(baud);
  d.StopBits = static_cast<std::int32_t>(stop_bits);
  // The check above leaves only one-letter strings, so the first character is the whole value.
  d.Parity = parity[0];
  return true;
}

bool take_timing(Checker& ck, const toml::table& t, IoDeviceConfig& d) {
  std::int64_t unit = d.Unit, period = d.PeriodMs, timeout = d.TimeoutMs;
  if (!take_integer(ck, t, "unit", 0, UNIT_MAX, unit)
      || !take_integer(ck, t, "period_ms", 1, PERIOD_MS_MAX, period)
      || !take_integer(ck, t, "timeout_ms", 1, PERIOD_MS_MAX, timeout)) {
    return false;
  }
  d.Unit = static_cast<std::uint8_t>(unit);
  d.PeriodMs = static_cast<std::uint32_t>(period);
  d.TimeoutMs = static_cast<std::uint32_t>(timeout);
  // The default is decided here: ZeroOnLoss is assigned below whether or not the key is given, so
  // changing its initializer in IoDeviceConfig alone has no effect. on_stop, parity and when work
  // the same way.
  std::string on_loss = "hold";
  if (!take_text(ck, t, "on_loss", on_loss)) return false;
  if (on_loss != "hold" && on_loss != "zero") {
    return ck.fail(*t.get("on_loss"), "on_loss must be \"hold\" or \"zero\"");
  }
  d.ZeroOnLoss = on_loss == "zero";
  std::string on_stop = "zero";
  if (!take_text(ck, t, "on_stop", on_stop)) return false;
  if (on_stop != "hold" && on_stop != "zero") {
    return ck.fail(*t.get("on_stop"), "on_stop must be \"zero\" or \"hold\"");
  }
  d.ZeroOnStop = on_stop == "zero";
  return true;
}

bool take_status(Checker& ck, const toml::table& t, IoDeviceConfig& d) {
  return take_variable(ck, t, "status_bit", is_bit_area, "an I, O or U bit", d.StatusBit)
         && take_variable(ck, t, "status_word", is_word_area, "an M or C word", d.StatusWord)
         && take_variable(
             ck, t, "poll_time", [](std::uint8_t a) { return a == AREA_L; }, "an L long",
             d.PollTimeLong);
}

// A device's name goes into messages, the event log and the link tool's
// table: a control character in it (a line feed, an escape sequence, a C1
// control as UTF-8) is kept as "\xNN", so a name can never forge a line or
// colour a terminal.
std::string escape_controls(const std::string& name) {
  std::string out;
  // Read as unsigned, bytes from 0x80 up are not mistaken for values below 0x20, so ordinary UTF-8
  // letters pass unchanged.
  const auto* c = reinterpret_cast<const std::uint8_t*>(name.c_str());
  for (std::size_t i = 0; i < name.size(); ++i) {
    // U+0080 to U+009F are encoded as C2 80 to C2 9F. C2 85 comes out as "\xC2\x85", while C2 A0
    // is kept as it is.
    const bool c1 = c[i] == 0xC2 && i + 1 < name.size() && c[i + 1] >= 0x80 && c[i + 1] <= 0x9F;
    if (c[i] >= 0x20 && c[i] != 0x7F && !c1) {
      out += name[i];
      continue;
    }
    for (std::size_t k = 0; k < (c1 ? 2u : 1u); ++k) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(c[i + k]));
      out += hex;
    }
    // The second byte of a C1 pair has been written already and must not be looked at again.
    i += c1 ? 1 : 0;
  }
  return out;
}

bool take_device(Checker& ck, const toml::node& node, IoDeviceConfig& d) {
  const toml::table* t = node.as_table();
  if (t == nullptr) return ck.fail(node, "each device must be a [[device]] table");
  if (!keys_known(ck, *t, {"name", "host", "serial", "port", "baud", "parity", "stop_bits",
                           "unit", "period_ms", "timeout_ms", "on_loss", "on_stop", "status_bit",
                           "status_word", "poll_time", "read", "write"})) {
    return false;
  }
  if (!take_text(ck, *t, "name", d.Name)) return false;
  if (d.Name.empty()) return ck.fail(*t, "name missing");
  d.Name = escape_controls(d.Name);
  if (!take_connection(ck, *t, d) || !take_timing(ck, *t, d) || !take_status(ck, *t, d)
      || !take_blocks(ck, *t, false, d.Reads) || !take_blocks(ck, *t, true, d.Writes)) {
    return false;
  }
  if (d.Reads.empty() && d.Writes.empty()) return ck.fail(*t, "a device needs a read or a write");
  return true;
}

bool take_devices(Checker& ck, const toml::table& root, IoConfig& config) {
  if (!keys_known(ck, root, {"device"})) return false;
  const toml::node* n = root.get("device");
  const toml::array* list = n == nullptr ? nullptr : n->as_array();
  if (list == nullptr || list->empty()) return ck.fail_at_line(1, "no [[device]] table");
  if (list->size() > IO_DEVICES_MAX) return ck.fail(*n, "too many devices");
  for (const toml::node& item : *list) {
    IoDeviceConfig d;
    if (!take_device(ck, item, d)) return false;
    for (const IoDeviceConfig& other : config.Devices) {
      // Names are compared after escape_controls, in the form in which messages show them.
      if (other.Name == d.Name) return ck.fail(item, "device name " + d.Name + " given twice");
    }
    // Devices accepted before a later one fails stay in config, so its contents are usable only
    // after Ok.
    config.Devices.push_back(std::move(d));
  }
  return true;
}

// The position of a letter is the area's number, so LETTERS must stay equal to the one in
// parse_io_variable. An area given as "B" is shown as "U".
std::string variable_text(std::uint8_t area, std::uint32_t index) {
  static constexpr char LETTERS[] = "IOUTCMFL";
  return std::string(1, LETTERS[area]) + std::to_string(index);
}

// Two read blocks that fill the same variables make them change with every
// poll between the two devices' values: allowed, but told.
void warn_overlapping_reads(const char* path, IoConfig& config) {
  // Pointers into config.Devices, which must not change while they are in use; the loops below
  // only add to Warnings.
  std::vector<const IoBlock*> reads;
  for (const IoDeviceConfig& d : config.Devices) {
    for (const IoBlock& b : d.Reads) reads.push_back(&b);
  }
  for (std::size_t i = 0; i < reads.size(); ++i) {
    // Each pair is looked at once, and the warning carries the line of the block that comes later
    // in config, whether or not both belong to one device.
    for (std::size_t k = 0; k < i; ++k) {
      const IoBlock& a = *reads[k];
      const IoBlock& b = *reads[i];
      // Blocks that only touch do not overlap: 0 to 7 and 8 to 15 pass without a warning.
      if (a.Local.Area != b.Local.Area || a.Local.Index >= b.Local.Index + b.Count
          || b.Local.Index >= a.Local.Index + a.Count) {
        continue;
      }
      const std::uint32_t first = std::max(a.Local.Index, b.Local.Index);
      // M100 with count 10 and M105 with count 10 give first 105 and last min(110, 115) - 1 = 109,
      // shown as "M105..M109".
      const std::uint32_t last = std::min(a.Local.Index + a.Count, b.Local.Index + b.Count) - 1;
      config.Warnings.push_back(std::string(path) + ":" + std::to_string(b.Line) + ": read writes "
                                + variable_text(b.Local.Area, first) + ".."
                                + variable_text(b.Local.Area, last)
                                + ", which the read at line " + std::to_string(a.Line)
                                + " writes too");
    }
  }
}

// The whole of a regular file: a directory opens for reading too, and a
// pipe would hold the start up.
bool read_whole_file(const char* path, std::string& text) {
  ReadOnlyFile file;
  std::uint64_t length = 0;
  // The length is checked before it is narrowed to size_t for the resize.
  if (open_regular_file(file, path, length) != 0 || length > text.max_size()) return false;
  text.resize(static_cast<std::size_t>(length));
  auto* bytes = reinterpret_cast<std::uint8_t*>(text.data());
  // Fewer bytes than the length found on opening count as a failure, so a partly read file is
  // never parsed.
  return read_file_bytes(file, bytes, text.size()) == text.size();
}

}  // namespace

// Takes either case and writes out only on success: "m200" becomes area 5, the position of M in
// LETTERS, and index 200.
bool parse_io_variable(const char* text, IoVariable& out) {
  static constexpr char LETTERS[] = "IOUTCMFL";
  char letter = text[0];
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter == 'B') letter = 'U';
  // strchr would find the terminator of LETTERS for '\0', so empty text is caught first. The test
  // below then stops before it reads text[1].
  const char* found = letter == '\0' ? nullptr : std::strchr(LETTERS, letter);
  if (found == nullptr || text[1] == '\0') return false;
  std::uint32_t index = 0;
  for (const char* p = text + 1; *p != '\0'; ++p) {
    // At most five digits, leading zeros included, which keeps index from overflowing: "M00200" is
    // M200, "M000200" is refused.
    if (*p < '0' || *p > '9' || p - text > 5) return false;
    index = index * 10u + static_cast<std::uint32_t>(*p - '0');
  }
  const auto area = static_cast<std::uint8_t>(found - LETTERS);
  if (index >= (area == AREA_T ? TIMER_COUNT : AREA_SIZE)) return false;
  out.Area = area;
  out.Index = static_cast<std::uint16_t>(index);
  return true;
}

IoConfigLoad load_io_config(const char* path, IoConfig& config,
                            std::array<char, IO_MESSAGE_SIZE>& message) {
  Checker ck{path, message};
  // Cleared first, so loading again into the same config replaces the old devices and warnings.
  config.Devices.clear();
  config.Warnings.clear();
  std::string text;
  if (!read_whole_file(path, text)) {
    std::snprintf(message.data(), message.size(), "%s: cannot be read", path);
    return IoConfigLoad::CannotRead;
  }
  // The library reports syntax errors by throwing; they stop here.
  try {
    const toml::table root = toml::parse(text, std::string_view(path));
    if (!take_devices(ck, root, config)) return IoConfigLoad::Invalid;
    warn_overlapping_reads(path, config);
  } catch (const toml::parse_error& e) {
    // Parsing comes before any check, so no earlier problem is recorded and this one does reach
    // message.
    ck.fail_at_line(e.source().begin.line, std::string(e.description()));
    return IoConfigLoad::Invalid;
  }
  return IoConfigLoad::Ok;
}
