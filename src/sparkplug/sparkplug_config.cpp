/*
 * Turns the text of a TOML file into a SparkplugConfig, or into one message that names the file
 * and line of the first problem. Loading reads the whole text, and parsing then takes the tables
 * in a fixed order: mqtt, sparkplug, then the metrics, whose missing cells come from the symbol
 * file. The take functions share a Checker and return false once it has written a message, so the
 * chained calls stop there. Later steps lean on earlier ones: the password needs the username, and
 * the client id falls back on the node id.
 */
#include "sparkplug/sparkplug_config.hpp"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include <toml++/toml.h>

#include "memory/runtime_context.hpp"
#include "symbols/symbol_file.hpp"

namespace {

// libmosquitto refuses a shorter keep-alive; 5 s notices a silent broker quickly enough.
constexpr std::int64_t KEEPALIVE_S_MIN = 5;
constexpr std::int64_t KEEPALIVE_S_MAX = 3600;
// One hour. Like the other limits given to take_integer, it has to fit 32 unsigned bits, because
// the value is narrowed after the check.
constexpr std::int64_t PUBLISH_MS_MAX = 3600000;

// The first problem found, with its line; nothing after it is looked at.
struct Checker {
  const char* Path;
  // The caller's buffer, written only when something fails; a text too long for it is cut and
  // still ends in a null.
  std::array<char, MQTT_MESSAGE_SIZE>& Message;

  // Returns false in every case, so a caller can report and give up in one return statement. A
  // result looks like "node.toml:7: brokers missing".
  bool fail_at(std::uint32_t line, const std::string& problem) {
    std::snprintf(Message.data(), Message.size(), "%s:%u: %s", Path, line, problem.c_str());
    return false;
  }
  // For a key that is absent there is no node to point at, so callers pass the table that should
  // hold it and the message gives the line where that table begins.
  bool fail(const toml::node& at, const std::string& problem) {
    return fail_at(at.source().begin.line, problem);
  }
};

// Refuses a misspelt key, which would otherwise pass unnoticed and leave the setting at its
// default. The comparison is case-sensitive.
bool keys_known(Checker& ck, const toml::table& t, std::initializer_list<std::string_view> keys) {
  for (const auto& [key, node] : t) {
    bool known = false;
    for (std::string_view k : keys) known = known || key.str() == k;
    if (!known) return ck.fail(node, "unknown key " + std::string(key.str()));
  }
  return true;
}

// An absent key counts as success and leaves out as it was, so defaults survive; a caller that
// requires the key has to check for it. value_exact does not convert, so a number is refused as
// text.
bool take_text(Checker& ck, const toml::table& t, const char* key, std::string& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return true;
  const auto v = n->value_exact<std::string>();
  if (!v) return ck.fail(*n, std::string(key) + " must be a string");
  out = *v;
  return true;
}

// Absent keys keep the default, as in take_text. A float such as 5.0 is refused too, since only a
// TOML integer matches exactly. Both limits are inclusive.
bool take_integer(Checker& ck, const toml::table& t, const char* key, std::int64_t min,
                  std::int64_t max, std::uint32_t& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return true;
  const auto v = n->value_exact<std::int64_t>();
  if (!v || *v < min || *v > max) {
    return ck.fail(*n, std::string(key) + " must be an integer from " + std::to_string(min)
                           + " to " + std::to_string(max));
  }
  out = static_cast<std::uint32_t>(*v);
  return true;
}

// Group, node and host ids stand in topics: a separator or a wildcard in one
// would put the node's messages under another node's name.
bool take_id(Checker& ck, const toml::table& t, const char* key, bool required,
             std::string& out) {
  if (!take_text(ck, t, key, out)) return false;
  const toml::node* n = t.get(key);
  if (out.empty()) {
    // An optional id may be left out, but one that is written as "" is an error, so that an empty
    // id here can only mean it was not given.
    if (!required && n == nullptr) return true;
    return n != nullptr ? ck.fail(*n, std::string(key) + " must not be empty")
                        : ck.fail(t, std::string(key) + " missing");
  }
  // n is not null here as long as out came in empty: its text can then only have come from the
  // key.
  if (out.find_first_of("/+#") != std::string::npos) {
    return ck.fail(*n, std::string(key) + " must not hold '/', '+' or '#'");
  }
  return true;
}

bool parse_broker(std::string_view text, BrokerAddress& out) {
  // The last colon splits the text, so a host may hold colons itself: "::1:1883" gives host "::1"
  // and port 1883. A colon at position 0 would leave an empty host and is refused.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  unsigned port = 0;
  const char* first = text.data() + colon + 1;
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(first, last, port);
  // end must reach last, or "1883x" would pass as 1883. The range is checked on the wider
  // unsigned, so 70000 is refused here and not wrapped by the 16-bit cast below.
  if (error != std::errc{} || end != last || port < 1 || port > 65535) return false;
  out.Host = std::string(text.substr(0, colon));
  out.Port = static_cast<std::uint16_t>(port);
  return true;
}

// Keeps the brokers in file order, which matters because EdgeNode::Broker is an index into this
// list. The message spells out the limit, so it has to change together with MQTT_BROKERS_MAX.
bool take_brokers(Checker& ck, const toml::table& mqtt, SparkplugConfig& c) {
  const toml::node* n = mqtt.get("brokers");
  if (n == nullptr) return ck.fail(mqtt, "brokers missing");
  const toml::array* list = n->as_array();
  if (list == nullptr || list->empty() || list->size() > MQTT_BROKERS_MAX) {
    return ck.fail(*n, "brokers must be a list of 1 to 8 \"host:port\" strings");
  }
  for (const toml::node& item : *list) {
    const auto text = item.value_exact<std::string>();
    BrokerAddress b;
    if (!text || !parse_broker(*text, b)) {
      return ck.fail(item, "a broker must be \"host:port\", port 1 to 65535");
    }
    c.Brokers.push_back(b);
  }
  return true;
}

// A path in the file is taken from the file's own folder, so the file and
// what it names can move together.
std::string beside(const char* path, const std::string& name) {
  // An empty name stays empty, because it means "not configured"; joined to the folder it would
  // become the folder's own path. With the file at /etc/plc/node.toml, "ca.pem" becomes
  // /etc/plc/ca.pem.
  if (name.empty() || name.front() == '/') return name;
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  return (folder / name).string();
}

bool read_whole(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  // The input stream is tested, not s: copying an empty file sets the fail bit on s, yet an empty
  // file is a good read that gives an empty text.
  return !in.bad();
}

// The password file holds the password; one line end after it is not part of
// it. Messages name the file, never what is in it.
bool take_password(Checker& ck, const toml::table& mqtt, const char* path, SparkplugConfig& c) {
  std::string file;
  if (!take_text(ck, mqtt, "password_file", file)) return false;
  const toml::node* n = mqtt.get("password_file");
  if (n == nullptr) return true;
  // Works only because take_mqtt takes the username before it calls this.
  if (c.Username.empty()) return ck.fail(*n, "password_file needs username");
  std::string text;
  if (!read_whole(beside(path, file), text)) {
    return ck.fail(*n, "password_file " + file + " cannot be read");
  }
  // The line feed goes first and then the carriage return, so a Windows line end is removed whole.
  // Only one line end goes: of two line feeds, the first stays and counts as part of the password.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.size() > MQTT_PASSWORD_MAX) {
    return ck.fail(*n, "the password in " + file + " is longer than 255 characters");
  }
  c.Password = text;
  return true;
}

bool take_tls(Checker& ck, const toml::table& mqtt, const char* path, SparkplugConfig& c) {
  if (!take_text(ck, mqtt, "tls_ca_file", c.TlsCaFile)
      || !take_text(ck, mqtt, "tls_cert_file", c.TlsCertFile)
      || !take_text(ck, mqtt, "tls_key_file", c.TlsKeyFile)) {
    return false;
  }
  // True when exactly one of the two is given; both or neither is fine.
  if (c.TlsCertFile.empty() != c.TlsKeyFile.empty()) {
    return ck.fail(mqtt, "tls_cert_file and tls_key_file go together");
  }
  if (!c.TlsCertFile.empty() && c.TlsCaFile.empty()) {
    return ck.fail(mqtt, "a client certificate needs tls_ca_file");
  }
  // Holds pointers to the config's own strings, so the loop below replaces each configured path
  // with its resolved form in place.
  struct Named { const char* Key; std::string* Value; };
  for (const Named f : {Named{"tls_ca_file", &c.TlsCaFile}, Named{"tls_cert_file", &c.TlsCertFile},
                        Named{"tls_key_file", &c.TlsKeyFile}}) {
    if (f.Value->empty()) continue;
    *f.Value = beside(path, *f.Value);
    if (!std::filesystem::is_regular_file(*f.Value)) {
      // The key is surely present: its value was not empty, and the check above skipped those that
      // were.
      return ck.fail(*mqtt.get(f.Key), std::string(f.Key) + " " + *f.Value + " cannot be read");
    }
  }
  return true;
}

bool take_mqtt(Checker& ck, const toml::table& root, const char* path, SparkplugConfig& c) {
  const toml::node* n = root.get("mqtt");
  if (n == nullptr || !n->is_table()) return ck.fail_at(1, "[mqtt] missing");
  const toml::table& t = *n->as_table();
  return keys_known(ck, t, {"brokers", "client_id", "username", "password_file", "keepalive_s",
                            "tls_ca_file", "tls_cert_file", "tls_key_file"})
         && take_brokers(ck, t, c) && take_text(ck, t, "client_id", c.ClientId)
         && take_text(ck, t, "username", c.Username) && take_password(ck, t, path, c)
         && take_integer(ck, t, "keepalive_s", KEEPALIVE_S_MIN, KEEPALIVE_S_MAX, c.KeepaliveS)
         && take_tls(ck, t, path, c);
}

bool take_sparkplug(Checker& ck, const toml::table& root, const char* path,
                    SparkplugConfig& c) {
  const toml::node* n = root.get("sparkplug");
  if (n == nullptr || !n->is_table()) return ck.fail_at(1, "[sparkplug] missing");
  const toml::table& t = *n->as_table();
  if (!keys_known(ck, t, {"group_id", "edge_node_id", "primary_host_id", "publish_ms",
                          "store_max", "symbols"})
      || !take_id(ck, t, "group_id", true, c.GroupId)
      || !take_id(ck, t, "edge_node_id", true, c.EdgeNodeId)
      || !take_id(ck, t, "primary_host_id", false, c.PrimaryHostId)
      || !take_integer(ck, t, "publish_ms", 1, PUBLISH_MS_MAX, c.PublishMs)
      || !take_integer(ck, t, "store_max", 0, STORE_MAX_LIMIT, c.StoreMax)
      || !take_text(ck, t, "symbols", c.SymbolsPath)) {
    return false;
  }
  c.SymbolsPath = beside(path, c.SymbolsPath);
  // Needs both names already read: client_id by take_mqtt, which take_all runs first, and
  // edge_node_id just above.
  if (c.ClientId.empty()) c.ClientId = c.EdgeNodeId;
  return true;
}

struct TypeName { const char* Name; SpType Type; };
// Read in both directions, by parse_type from name to type and by sp_type_name back. A type added
// here also belongs in the message of take_metric_cell, which lists the names.
constexpr TypeName TYPE_NAMES[] = {
    {"Boolean", SpType::Boolean}, {"Int8", SpType::Int8},     {"UInt8", SpType::UInt8},
    {"Int16", SpType::Int16},     {"UInt16", SpType::UInt16}, {"Int32", SpType::Int32},
    {"UInt32", SpType::UInt32},   {"Float", SpType::Float},
};

bool parse_type(std::string_view text, SpType& out) {
  for (const TypeName& t : TYPE_NAMES) {
    if (text == t.Name) {
      out = t.Type;
      return true;
    }
  }
  return false;
}

// Runs when at least one of variable and type is given, and then insists on both, so a metric with
// only a type is told that its variable is missing. The cell is parsed before the type because the
// last check needs the two together.
bool take_metric_cell(Checker& ck, const toml::table& t, MetricConfig& m) {
  std::string variable;
  std::string type;
  if (!take_text(ck, t, "variable", variable) || !take_text(ck, t, "type", type)) return false;
  if (t.get("variable") == nullptr) return ck.fail(t, "variable missing");
  if (!parse_sp_cell(variable, m.Cell)) {
    return ck.fail(*t.get("variable"), "variable must name a cell, like \"O0\", \"M100.3\" or \"F2\"");
  }
  if (t.get("type") == nullptr) return ck.fail(t, "type missing");
  if (!parse_type(type, m.Type)) {
    return ck.fail(*t.get("type"), "type must be Boolean, Int8, UInt8, Int16, UInt16, Int32, "
                                   "UInt32 or Float");
  }
  if (!type_fits_cell(m.Type, m.Cell)) {
    return ck.fail(*t.get("type"), "type " + type + " does not fit " + variable);
  }
  return true;
}

bool take_metric(Checker& ck, const toml::node& node, MetricConfig& m) {
  const toml::table* t = node.as_table();
  if (t == nullptr) return ck.fail(node, "each metric must be a table");
  if (!keys_known(ck, *t, {"name", "variable", "type", "deadband", "writable"})) return false;
  // Kept for take_symbols, which works on the finished list and no longer has the TOML node when
  // it reports a problem.
  m.Line = node.source().begin.line;
  if (!take_text(ck, *t, "name", m.Name)) return false;
  if (m.Name.empty()) return ck.fail(node, "name missing");
  // A listed name that is also a symbol takes the symbol's cell: decided
  // once the symbol file is read, so the cell keys may be absent here.
  m.FromSymbol = t->get("variable") == nullptr && t->get("type") == nullptr;
  if (!m.FromSymbol && !take_metric_cell(ck, *t, m)) return false;
  if (const toml::node* d = t->get("deadband")) {
    // value, unlike value_exact, converts, so a deadband may be written as 5 as well as 5.0. The
    // test is put as "not 0 or more" so that NaN fails it too; v < 0 would let NaN through.
    const auto v = d->value<double>();
    if (!v || !(*v >= 0)) return ck.fail(*d, "deadband must be a number, 0 or more");
    m.Deadband = *v;
  }
  if (const toml::node* w = t->get("writable")) {
    const auto v = w->value_exact<bool>();
    if (!v) return ck.fail(*w, "writable must be true or false");
    m.Writable = *v;
  }
  return true;
}

// Ignores case for the letters A to Z only, whatever the locale: "Motor_1" equals "MOTOR_1", while
// accented letters must match byte for byte.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

struct SymbolType { const char* Name; SpType Type; };
// Several symbol types share one wire type, for example BYTE and USINT. A symbol whose type is not
// here is passed over when the whole file is taken in, but is an error when a listed metric relies
// on it.
constexpr SymbolType SYMBOL_TYPES[] = {
    {"BOOL", SpType::Boolean}, {"SINT", SpType::Int8},    {"USINT", SpType::UInt8},
    {"BYTE", SpType::UInt8},   {"INT", SpType::Int16},    {"UINT", SpType::UInt16},
    {"WORD", SpType::UInt16},  {"DINT", SpType::Int32},   {"UDINT", SpType::UInt32},
    {"DWORD", SpType::UInt32}, {"REAL", SpType::Float},   {"TIME", SpType::UInt32},
};

bool symbol_type(std::string_view name, SpType& out) {
  for (const SymbolType& s : SYMBOL_TYPES) {
    if (name == s.Name) {
      out = s.Type;
      return true;
    }
  }
  return false;
}

SpCell cell_of(const SymbolCell& s) { return SpCell{s.Area, s.Index, s.Bit}; }

// Every variable of the symbol file becomes a metric under its own name;
// a listed metric of the same name (with no cell of its own) gives it its
// deadband and makes it writable.
bool take_symbols(Checker& ck, std::uint32_t line, SparkplugConfig& c) {
  // Without a symbol file, a metric listed by name alone can never get a cell, so the first such
  // metric ends the load.
  if (c.SymbolsPath.empty()) {
    for (const MetricConfig& m : c.Metrics) {
      if (m.FromSymbol) return ck.fail_at(m.Line, "variable missing (no symbol file names it)");
    }
    return true;
  }
  SymbolTable table;
  std::string why;
  const SymbolLoad loaded = load_symbol_file(c.SymbolsPath, table, why);
  if (loaded != SymbolLoad::Ok) {
    return ck.fail_at(line, "symbols " + c.SymbolsPath + ": " + symbol_load_text(loaded)
                                + (why.empty() ? "" : ": " + why));
  }
  // Listed metrics get their cells first; the loop after this one only adds symbols that no entry
  // has claimed. An unknown name and an unsupported type give the same message.
  for (MetricConfig& m : c.Metrics) {
    if (!m.FromSymbol) continue;
    SymbolCell cell;
    if (!find_symbol(table, m.Name, cell) || !symbol_type(cell.Entry->Type, m.Type)) {
      return ck.fail_at(m.Line, "variable missing (" + m.Name + " is no symbol of the file)");
    }
    m.Cell = cell_of(cell);
  }
  for (const NamedCell& named : list_symbol_cells(table, METRICS_MAX + 1)) {
    bool listed = false;
    // Compares with every metric so far, including symbols just added, so no name enters twice. A
    // listed metric with its own cell also keeps its name, and the symbol is left out. The scan is
    // over before push_back, which may move the vector's elements.
    for (const MetricConfig& m : c.Metrics) listed = listed || same_name(m.Name, named.Name);
    MetricConfig m;
    if (listed || !symbol_type(named.Cell.Entry->Type, m.Type)) continue;
    m.Name = named.Name;
    m.Cell = cell_of(named.Cell);
    // These metrics have no line of their own, so they carry the one handed in, that of the
    // symbols key.
    m.Line = line;
    c.Metrics.push_back(m);
  }
  return true;
}

bool take_metrics(Checker& ck, const toml::table& root, SparkplugConfig& c) {
  if (const toml::node* n = root.get("metric")) {
    const toml::array* list = n->as_array();
    if (list == nullptr) return ck.fail(*n, "metric must be [[metric]] tables");
    for (const toml::node& item : *list) {
      MetricConfig m;
      if (!take_metric(ck, item, m)) return false;
      // Names that differ only in case count as the same metric here, just as they do when matched
      // against symbols.
      for (const MetricConfig& other : c.Metrics) {
        if (same_name(other.Name, m.Name)) return ck.fail(item, "metric " + m.Name + " twice");
      }
      c.Metrics.push_back(m);
    }
  }
  const toml::node* sp = root.get("sparkplug");
  // Neither pointer is checked because take_sparkplug, which runs earlier in take_all, has already
  // refused a file without this table.
  const toml::node* sym = sp->as_table()->get("symbols");
  if (!take_symbols(ck, sym != nullptr ? sym->source().begin.line : 1, c)) return false;
  // Counted only now, since the symbols add to the list. ChangeRecord holds a metric's index in 16
  // bits, so METRICS_MAX plus CONTROLLER_METRICS has to stay within that range.
  if (c.Metrics.size() > METRICS_MAX) {
    return ck.fail_at(1, "more than " + std::to_string(METRICS_MAX) + " metrics");
  }
  return true;
}

bool take_all(Checker& ck, const toml::table& root, const char* path, SparkplugConfig& c) {
  return keys_known(ck, root, {"mqtt", "sparkplug", "metric"}) && take_mqtt(ck, root, path, c)
         && take_sparkplug(ck, root, path, c) && take_metrics(ck, root, c);
}

}  // namespace

bool parse_sp_cell(const std::string& text, SpCell& cell) {
  // A letter's position is its area number, so this order must match the AREA_ constants: T is at
  // 3 and has to equal AREA_T.
  static constexpr std::string_view LETTERS = "IOUTCMFL";
  if (text.size() < 2) return false;
  char letter = text[0];
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  const std::size_t area = LETTERS.find(letter);
  if (area == std::string_view::npos) return false;
  const char* first = text.data() + 1;
  const char* last = text.data() + text.size();
  unsigned index = 0;
  // For "M100.3" this reads 100 and leaves end on the dot; the part below then reads bit 3. For
  // "O0" end reaches last and bit stays -1, which means the whole cell.
  auto [end, error] = std::from_chars(first, last, index);
  if (error != std::errc{} || end == first) return false;
  const unsigned count = area == AREA_T ? TIMER_COUNT : AREA_SIZE;
  if (index >= count) return false;
  int bit = -1;
  if (end != last) {
    // Only a word's bit has a ".b": one of its 16.
    if (*end != '.' || (area != AREA_M && area != AREA_C)) return false;
    unsigned b = 0;
    const auto [bit_end, bit_error] = std::from_chars(end + 1, last, b);
    // Refuses "M100." with no digit, "M100.3x" with something after it, and bit 16 and up. cell is
    // written only after every check, so a failed parse leaves it untouched.
    if (bit_error != std::errc{} || bit_end != last || end + 1 == last || b > 15) return false;
    bit = static_cast<int>(b);
  }
  cell = SpCell{static_cast<std::uint8_t>(area), static_cast<std::uint16_t>(index),
                static_cast<std::int8_t>(bit)};
  return true;
}

// Keeps a metric from claiming more than its cell holds. Boolean needs a single bit or a timer,
// whose state bit read_cell then reports; Float goes only with F cells. The 32-bit integers need L
// or T, so Int32 fits L5 but not M5, while the narrower ones also fit M and C.
bool type_fits_cell(SpType type, const SpCell& cell) {
  const bool bit_cell = cell.Bit >= 0 || cell.Area <= AREA_U;
  if (type == SpType::Boolean) return bit_cell || cell.Area == AREA_T;
  if (bit_cell) return false;
  if (type == SpType::Float) return cell.Area == AREA_F;
  if (cell.Area == AREA_F) return false;
  const bool wide = type == SpType::Int32 || type == SpType::UInt32;
  return !wide || cell.Area == AREA_L || cell.Area == AREA_T;
}

const char* sp_type_name(SpType type) {
  for (const TypeName& t : TYPE_NAMES) {
    if (t.Type == type) return t.Name;
  }
  return "Int64";
}

SparkplugConfigLoad parse_sparkplug_config(const std::string& text, const char* path,
                                           SparkplugConfig& config,
                                           std::array<char, MQTT_MESSAGE_SIZE>& message) {
  Checker ck{path, message};
  // Starts from defaults, so nothing of an earlier load remains. On Invalid the config may be
  // partly filled and is not for use.
  config = SparkplugConfig{};
  // The library reports syntax errors by throwing; they stop here.
  try {
    const toml::table root = toml::parse(text, std::string_view(path));
    if (!take_all(ck, root, path, config)) return SparkplugConfigLoad::Invalid;
  } catch (const toml::parse_error& e) {
    ck.fail_at(e.source().begin.line, std::string(e.description()));
    return SparkplugConfigLoad::Invalid;
  }
  return SparkplugConfigLoad::Ok;
}

SparkplugConfigLoad load_sparkplug_config(const char* path, SparkplugConfig& config,
                                          std::array<char, MQTT_MESSAGE_SIZE>& message) {
  std::string text;
  if (!read_whole(path, text)) {
    std::snprintf(message.data(), message.size(), "%s:0: cannot be read", path);
    return SparkplugConfigLoad::CannotRead;
  }
  return parse_sparkplug_config(text, path, config, message);
}
