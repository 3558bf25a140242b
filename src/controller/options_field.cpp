// The field I/O's options.
#include "controller/option_rows.hpp"

namespace {

// The port is kept as given, so the start can refuse 0 or a value past 65535.
OptionTake take_modbus(StartOptions& o, char* v) {
  // A refused value leaves both fields as an earlier word set them; "70000" is taken here, as only
  // the digits are checked.
  const OptionTake taken = strict_number(v, o.ModbusPort);
  if (taken == OptionTake::Ok) o.ModbusGiven = true;
  return taken;
}
OptionTake take_ioconf(StartOptions& o, char* v) {
  // Stored before the check, so a later empty value also drops the file named earlier.
  o.IoConfig = text_or_null(v);
  return o.IoConfig != nullptr ? OptionTake::Ok : OptionTake::NoFile;
}

bool show_modbus(const StartOptions& o, char* out, std::size_t cap) {
  // The flag, not the number, decides: a given 0 is still shown.
  return o.ModbusGiven && show_number(o.ModbusPort, out, cap);
}
bool show_ioconf(const StartOptions& o, char* out, std::size_t cap) { return show_text(o.IoConfig, out, cap); }

// The "=" ends the match: "-MODBUSBIND=" differs from "-MODBUS=" there, so neither takes the
// other's words.
constexpr OptionRow ROWS[] = {
    {"-MODBUS=", "port", "a Modbus/TCP server on the variables (-MODBUSBIND= address)",
     take_modbus, show_modbus, EXIT_OPTIONS_REFUSED},
    {"-IOCONF=", "file",
     "remote I/O stations polled over Modbus, from a TOML file;\n"
     "a file unreadable or with a mistake: exit status 251",
     take_ioconf, show_ioconf, EXIT_OPTIONS_REFUSED},
};

}  // namespace

std::span<const OptionRow> field_option_rows() { return ROWS; }
