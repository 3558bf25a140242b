// The web server's options.
#include <cstring>

#include "controller/option_rows.hpp"
#include "platform/host_names.hpp"

namespace {

OptionTake take_httpp(StartOptions& o, char* v) {
  o.HttpPort = low_16_bits(decimal_value(v));
  return OptionTake::Ok;
}

// The password is taken whole or not at all: a cut one would be a password
// nobody chose. The value is overwritten so it does not show in process
// listings.
OptionTake take_webpw(StartOptions& o, char* v) {
  const std::size_t length = std::strlen(v);
  o.WebPasswordTooLong = length >= WEB_PASSWORD_SIZE;
  o.WebPassword.fill('\0');
  if (!o.WebPasswordTooLong) std::memcpy(o.WebPassword.data(), v, length);
  std::memset(v, 'x', length);
  o.WebPasswordFile = nullptr;
  return OptionTake::Ok;
}

// Later words win, so the file replaces a password given before it.
OptionTake take_webpwfile(StartOptions& o, char* v) {
  o.WebPasswordFile = text_or_null(v);
  o.WebPasswordTooLong = false;
  return OptionTake::Ok;
}

// Each name of the list must be one the web server can hold; a trailing
// comma ends the list.
OptionTake take_webhost(StartOptions& o, char* v) {
  for (const char* name = v; *name != '\0';) {
    const char* comma = std::strchr(name, ',');
    const std::size_t length = comma ? static_cast<std::size_t>(comma - name) : std::strlen(name);
    if (length == 0 || length > HOST_NAME_LENGTH_MAX) return OptionTake::OutOfRange;
    name = comma ? comma + 1 : name + length;
  }
  o.WebHosts = text_or_null(v);
  return OptionTake::Ok;
}

bool show_httpp(const StartOptions& o, char* out, std::size_t cap) { return show_number(o.HttpPort, out, cap); }
// Whether there is a password, never the password.
bool show_webpw(const StartOptions& o, char* out, std::size_t cap) {
  return show_text(o.WebPassword[0] != '\0' ? "(set)" : "(none)", out, cap);
}
bool show_webpwfile(const StartOptions& o, char* out, std::size_t cap) {
  return show_text(o.WebPasswordFile, out, cap);
}

bool show_webhost(const StartOptions& o, char* out, std::size_t cap) {
  return show_text(o.WebHosts, out, cap);
}

constexpr OptionRow ROWS[] = {
    {"-HTTPP=", "n", "TCP port of the web server (80)", take_httpp, show_httpp, 0},
    {"-WEBPW=", "text", "web password, at most 63 characters (none)", take_webpw, show_webpw, 0},
    {"-WEBPWFILE=", "path", "read the web password from this file instead", take_webpwfile,
     show_webpwfile, 0},
    {"-WEBHOST=", "names", "further names and addresses a POST's Host may give,\n"
     "comma-separated (the machine's own and localhost)", take_webhost, show_webhost,
     EXIT_OPTIONS_REFUSED},
};

}  // namespace

std::span<const OptionRow> web_option_rows() { return ROWS; }
