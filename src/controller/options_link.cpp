// The programming link's options.
#include "controller/option_rows.hpp"

namespace {

// The described options read leniently, as a C decimal conversion does, cut
// to the width they are stored in.
OptionTake take_com(StartOptions& o, char* v) {
  o.ComPort = decimal_value(v);
  return OptionTake::Ok;
}
OptionTake take_baud(StartOptions& o, char* v) {
  o.BaudRate = decimal_value(v);
  return OptionTake::Ok;
}
// An empty value is read as no parity, the setting without the option.
OptionTake take_parity(StartOptions& o, char* v) {
  o.Parity = v[0] == '\0' ? 'N' : static_cast<unsigned char>(v[0]);
  return OptionTake::Ok;
}
OptionTake take_stopbit(StartOptions& o, char* v) {
  o.StopBits = decimal_value(v);
  return OptionTake::Ok;
}
OptionTake take_slave(StartOptions& o, char* v) {
  // Only the low eight bits are stored, so -SLAVE=257 gives address 1 and no value is refused.
  o.SlaveAddress = low_8_bits(decimal_value(v));
  return OptionTake::Ok;
}
OptionTake take_ipport(StartOptions& o, char* v) {
  // Cut to sixteen bits in the same way: -IPPORT=70000 is stored as 4464, since 70000 - 65536 =
  // 4464.
  o.IpPort = low_16_bits(decimal_value(v));
  return OptionTake::Ok;
}
// The one link option that can refuse its value: when text_or_null yields null there is no device
// to open. ComDevice has been overwritten by then, so an earlier -COMDEV= does not survive the
// refusal.
OptionTake take_comdev(StartOptions& o, char* v) {
  o.ComDevice = text_or_null(v);
  return o.ComDevice != nullptr ? OptionTake::Ok : OptionTake::NoDevice;
}

bool show_com(const StartOptions& o, char* out, std::size_t cap) { return show_number(o.ComPort, out, cap); }
bool show_baud(const StartOptions& o, char* out, std::size_t cap) { return show_number(o.BaudRate, out, cap); }
bool show_parity(const StartOptions& o, char* out, std::size_t cap) {
  // Parity holds a single character code while show_text takes a string, so the letter gets a
  // terminator in a local buffer.
  const char text[2] = {static_cast<char>(o.Parity), '\0'};
  return show_text(text, out, cap);
}
bool show_stopbit(const StartOptions& o, char* out, std::size_t cap) { return show_number(o.StopBits, out, cap); }
bool show_slave(const StartOptions& o, char* out, std::size_t cap) { return show_number(o.SlaveAddress, out, cap); }
bool show_ipport(const StartOptions& o, char* out, std::size_t cap) { return show_number(o.IpPort, out, cap); }
bool show_comdev(const StartOptions& o, char* out, std::size_t cap) { return show_text(o.ComDevice, out, cap); }

// The last field is 0 where the taker returns Ok for every value and EXIT_OPTIONS_REFUSED for
// take_comdev. Defaults named in the help are plain text and set nothing.
constexpr OptionRow ROWS[] = {
    {"-COM=", "n", "serial port number; 0 (default) selects the TCP link", take_com, show_com, 0},
    {"-BAUD=", "n", "serial speed (115200)", take_baud, show_baud, 0},
    {"-PARITY=", "c", "serial parity letter N, O, E, M or S (N)", take_parity, show_parity, 0},
    {"-STOPBIT=", "n", "serial stop bits (1)", take_stopbit, show_stopbit, 0},
    {"-SLAVE=", "n", "this controller's link address (1)", take_slave, show_slave, 0},
    {"-IPPORT=", "n", "TCP port of the programming link (5000)", take_ipport, show_ipport, 0},
    {"-COMDEV=", "path", "serial device to open instead of the one -COM= names", take_comdev,
     show_comdev, EXIT_OPTIONS_REFUSED},
};

}  // namespace

// The table has static storage, so the span stays valid after the return.
std::span<const OptionRow> link_option_rows() { return ROWS; }
