/*
 * Writes the start options as one line, piece by piece into the caller's buffer; optional settings
 * appear only when their pointer or flag is set.
 */
#include "shell/options_text.hpp"

#include "controller/event_log.hpp"

#include <cstdarg>
#include <limits>

namespace {

struct Text {
  char* Out;
  std::size_t Cap;
  std::size_t Size = 0;

  // The implicit this is argument 1, so the attribute counts format as 2 and the values from 3.
  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    Size = vappend_text(Out, Cap, Size, format, args);
    va_end(args);
  }
};

// The pass limit as it was typed: no limit was given as 0.
long watchdog_text(std::uint32_t ms) {
  // The largest value means no limit: 4294967295 gives 0, while 500 stays 500.
  return ms == std::numeric_limits<std::uint32_t>::max() ? 0L : static_cast<long>(ms);
}

}  // namespace

std::size_t format_options_in_effect(const StartOptions& o, char* out, std::size_t cap) {
  // Without room for even the NUL, out stays untouched.
  if (cap == 0) return 0;
  out[0] = '\0';
  Text t{out, cap};
  const bool password = o.WebPassword[0] != '\0';
  t.add("-COM=%d -BAUD=%d -PARITY=%c -STOPBIT=%d -SLAVE=%u -IPPORT=%u -HTTPP=%u -WEBPW=%s",
        static_cast<int>(o.ComPort), static_cast<int>(o.BaudRate),
        static_cast<char>(o.Parity), static_cast<int>(o.StopBits),
        static_cast<unsigned>(o.SlaveAddress), static_cast<unsigned>(o.IpPort),
        static_cast<unsigned>(o.HttpPort), password ? "(set)" : "(none)");
  if (o.WebPasswordFile != nullptr) t.add(" -WEBPWFILE=%s", o.WebPasswordFile);
  if (o.ComDevice != nullptr) t.add(" -COMDEV=%s", o.ComDevice);
  t.add(" -WATCHDOG=%ld -CYCLE=%d", watchdog_text(o.WatchdogMs), static_cast<int>(o.CycleMs));
  // The flag decides, so a given StatsAt of 0 is still printed.
  if (o.StatsGiven) t.add(" -STATS=%d", static_cast<int>(o.StatsAt));
  if (o.BindAddress != nullptr) t.add(" -BIND=%s", o.BindAddress);
  return t.Size;
}
