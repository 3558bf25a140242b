#include "controller/options.hpp"

#include <cstring>
#include <limits>

namespace {

enum OptionId : std::uint8_t {
  OPT_COM,
  OPT_BAUD,
  OPT_PARITY,
  OPT_STOPBIT,
  OPT_SLAVE,
  OPT_IPPORT,
  OPT_HTTPP,
  OPT_WEBPW,
  OPT_COMDEV,
  OPT_WATCHDOG,
  OPT_CYCLE,
  OPT_STATS,
  OPT_BIND,
  OPT_MODBUS,
  OPT_IOCONF,
  OPT_WEBPWFILE,
  OPT_RETAIN,
  OPT_RETAINMS,
};

struct OptionName {
  const char* Name;
  OptionId Id;
};

// Tried in this order; a word takes the first name it starts with.
constexpr OptionName OPTION_NAMES[] = {
    {"-COM=", OPT_COM},         {"-BAUD=", OPT_BAUD},     {"-PARITY=", OPT_PARITY},
    {"-STOPBIT=", OPT_STOPBIT}, {"-SLAVE=", OPT_SLAVE},   {"-IPPORT=", OPT_IPPORT},
    {"-HTTPP=", OPT_HTTPP},     {"-WEBPW=", OPT_WEBPW},   {"-COMDEV=", OPT_COMDEV},
    {"-WATCHDOG=", OPT_WATCHDOG},
    {"-CYCLE=", OPT_CYCLE},     {"-STATS=", OPT_STATS},
    {"-BIND=", OPT_BIND},
    {"-MODBUS=", OPT_MODBUS},   {"-IOCONF=", OPT_IOCONF},   {"-WEBPWFILE=", OPT_WEBPWFILE},
    {"-RETAIN=", OPT_RETAIN},   {"-RETAINMS=", OPT_RETAINMS},
};

// Letter case is compared in ASCII whatever the locale says.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The length of name when word starts with it (case ignored), else 0.
std::size_t matched_length(const char* word, const char* name) {
  std::size_t i = 0;
  for (; name[i] != '\0'; ++i) {
    if (ascii_upper(word[i]) != ascii_upper(name[i])) return 0;  // also stops at word's end
  }
  return i;
}

std::uint8_t low_8_bits(std::int32_t v) {
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) & 0xFFu);
}

std::uint16_t low_16_bits(std::int32_t v) {
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(v) & 0xFFFFu);
}

// The password is taken whole or not at all: a cut one would be a password
// nobody chose.
void take_web_password(StartOptions& options, char* value) {
  const std::size_t length = std::strlen(value);
  options.WebPasswordTooLong = length >= WEB_PASSWORD_SIZE;
  options.WebPassword.fill('\0');
  if (!options.WebPasswordTooLong) std::memcpy(options.WebPassword.data(), value, length);
  std::memset(value, 'x', length);
  options.WebPasswordFile = nullptr;
}

// Later words win, so the file replaces a password given before it.
void take_web_password_file(StartOptions& options, const char* value) {
  options.WebPasswordFile = value[0] == '\0' ? nullptr : value;
  options.WebPasswordTooLong = false;
}

std::uint32_t watchdog_value(std::int32_t v) {
  return v > 0 ? static_cast<std::uint32_t>(v) : std::numeric_limits<std::uint32_t>::max();
}

// An empty value is read as no parity, the setting without the option.
std::int32_t parity_value(const char* value) {
  return value[0] == '\0' ? 'N' : static_cast<unsigned char>(value[0]);
}

// A whole decimal number: an optional sign, at least one digit and nothing
// after them. Past 32 bits the value saturates as decimal_value does.
bool strict_decimal(const char* text, std::int32_t& out) {
  const char* digits = (*text == '+' || *text == '-') ? text + 1 : text;
  if (*digits < '0' || *digits > '9') return false;
  for (const char* p = digits; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  out = decimal_value(text);
  return true;
}

void refuse(StartOptions& options, char* value, std::size_t name_length, const char* why) {
  if (options.RefusedWord != nullptr) return;
  options.RefusedWord = value - name_length;
  options.RefusedWhy = why;
}

// The run-time's own numeric options: 0 and the value, or -1 refused.
int strict_number(StartOptions& options, char* value, std::size_t name_length,
                  std::int32_t& out) {
  if (strict_decimal(value, out)) return 0;
  refuse(options, value, name_length, "NOT A WHOLE DECIMAL NUMBER");
  return -1;
}

void take_strict_option(StartOptions& options, OptionId id, char* value,
                        std::size_t name_length) {
  std::int32_t n = 0;
  if (id == OPT_COMDEV) {
    if (value[0] == '\0') refuse(options, value, name_length, "NO DEVICE NAMED");
    options.ComDevice = value[0] == '\0' ? nullptr : value;
    return;
  }
  if (id == OPT_IOCONF) {
    if (value[0] == '\0') refuse(options, value, name_length, "NO FILE NAMED");
    options.IoConfig = value[0] == '\0' ? nullptr : value;
    return;
  }
  if (id == OPT_RETAIN) {
    // A range read wrongly would bring back values into cells nobody
    // retained, or forget ones somebody did.
    const RetainParse parsed = parse_retain_ranges(value, options.Retain);
    if (parsed != RetainParse::Ok) refuse(options, value, name_length, retain_parse_reason(parsed));
    return;
  }
  if (strict_number(options, value, name_length, n) != 0) return;
  switch (id) {
    case OPT_WATCHDOG: options.WatchdogMs = watchdog_value(n); break;
    case OPT_CYCLE: options.CycleMs = n; break;
    case OPT_STATS:
      options.StatsGiven = true;
      options.StatsAt = n;
      break;
    case OPT_MODBUS:
      options.ModbusGiven = true;
      options.ModbusPort = n;
      break;
    case OPT_RETAINMS:
      if (n < 1 || static_cast<std::uint32_t>(n) > RETAIN_DELAY_MS_MAX) {
        refuse(options, value, name_length, "NOT FROM 1 TO 60000 MS");
        break;
      }
      options.RetainMs = static_cast<std::uint32_t>(n);
      break;
    default: break;
  }
}

void take_option(StartOptions& options, OptionId id, char* value, std::size_t name_length) {
  switch (id) {
    case OPT_COM: options.ComPort = decimal_value(value); break;
    case OPT_BAUD: options.BaudRate = decimal_value(value); break;
    case OPT_PARITY: options.Parity = parity_value(value); break;
    case OPT_STOPBIT: options.StopBits = decimal_value(value); break;
    case OPT_SLAVE: options.SlaveAddress = low_8_bits(decimal_value(value)); break;
    case OPT_IPPORT: options.IpPort = low_16_bits(decimal_value(value)); break;
    case OPT_HTTPP: options.HttpPort = low_16_bits(decimal_value(value)); break;
    case OPT_WEBPW: take_web_password(options, value); break;
    case OPT_COMDEV:
    case OPT_WATCHDOG:
    case OPT_CYCLE:
    case OPT_STATS:
    case OPT_MODBUS:
    case OPT_IOCONF:
    case OPT_RETAIN:
    case OPT_RETAINMS: take_strict_option(options, id, value, name_length); break;
    case OPT_BIND: options.BindAddress = value[0] == '\0' ? nullptr : value; break;
    case OPT_WEBPWFILE: take_web_password_file(options, value); break;
  }
}

void read_word(StartOptions& options, char* word) {
  for (const OptionName& option : OPTION_NAMES) {
    const std::size_t length = matched_length(word, option.Name);
    if (length == 0) continue;
    take_option(options, option.Id, word + length, length);
    return;
  }
}

}  // namespace

bool is_option_word(const char* word) {
  for (const OptionName& option : OPTION_NAMES) {
    if (matched_length(word, option.Name) != 0) return true;
  }
  return false;
}

void read_options(StartOptions& options, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr) read_word(options, argv[i]);
  }
}
