#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "controller/retained_store.hpp"
#include "memory/decimal_text.hpp"

// The web password buffer: 63 characters and the NUL.
constexpr std::size_t WEB_PASSWORD_SIZE = 64;

// One listener's own address ("-LINKBIND=", "-WEBBIND=", "-MODBUSBIND=")
// instead of "-BIND="'s: not given, the listener takes "-BIND="'s; given
// empty, every address. Points into the argument vector.
struct ListenerBind {
  bool Given = false;
  const char* Address = nullptr;  // null: every address
};

// The settings of the command line, read once at start.
struct StartOptions {
  std::int32_t ComPort = 0;        // "-COM=": serial port number; 0 selects the TCP link
  std::int32_t BaudRate = 115200;  // "-BAUD="
  std::int32_t Parity = 'N';       // "-PARITY=": the parity letter as typed
  std::int32_t StopBits = 1;       // "-STOPBIT="
  std::uint8_t SlaveAddress = 1;   // "-SLAVE=": this controller's link address
  std::uint16_t IpPort = 5000;     // "-IPPORT=": TCP port of the programming link
  std::uint16_t HttpPort = 80;     // "-HTTPP=": TCP port of the web server
  std::array<char, WEB_PASSWORD_SIZE> WebPassword{};  // "-WEBPW=": empty means none
  // The last "-WEBPW=" value was longer than 63 characters and was refused.
  bool WebPasswordTooLong = false;
  // "-WEBPWFILE=": the file the start-up reads the web password from; null
  // when not given, or when a later "-WEBPW=" overrides it. Points into the
  // argument vector.
  const char* WebPasswordFile = nullptr;
  // "-WEBHOST=": further names and addresses, comma-separated, by which
  // browsers reach the web server (a POST must name one of them or the
  // machine's own); null when not given. Points into the argument vector.
  const char* WebHosts = nullptr;
  // "-COMDEV=": the serial device to open instead of the one the port number
  // names; null when not given or given empty. Points into the argument
  // vector, which lives as long as the process.
  const char* ComDevice = nullptr;
  // "-WATCHDOG=": the longest pass in milliseconds. 0 or a negative value
  // asks for no limit and is kept as the largest the tick can measure.
  std::uint32_t WatchdogMs = 1000;
  // "-CYCLE=": the cycle period in milliseconds; 0 runs the cycles back to
  // back. A negative value is kept as given so the start can refuse it.
  std::int32_t CycleMs = 0;
  // "-STATS=": the cycle statistics go into the long variables from
  // L[StatsAt] on (L[StatsAt] the reset request); not written without it.
  bool StatsGiven = false;
  std::int32_t StatsAt = 0;
  // "-PRIORITY=": the main loop's SCHED_FIFO priority, 1 to 99, and the
  // process's memory locked; only with "-CYCLE=". Kept as given so the start
  // can refuse it.
  bool PriorityGiven = false;
  std::int32_t Priority = 0;
  // "-CPU=": the processor the main loop's thread is pinned to.
  bool CpuGiven = false;
  std::int32_t Cpu = 0;
  // "-BIND=": the local address both listeners bind to; null (not given or
  // empty) means every address. Points into the argument vector.
  const char* BindAddress = nullptr;
  ListenerBind LinkBind;    // "-LINKBIND=": the programming link's (TCP)
  ListenerBind WebBind;     // "-WEBBIND=": the web server's
  ListenerBind ModbusBind;  // "-MODBUSBIND=": the Modbus/TCP server's
  // "-MODBUS=": the port of the Modbus/TCP server, on the "-BIND=" address;
  // no server without it. Kept as given so the start can refuse 0 or a value
  // past 65535.
  bool ModbusGiven = false;
  std::int32_t ModbusPort = 0;
  // "-IOCONF=": the remote I/O device file; null when not given (an empty
  // value is refused). Points into the argument vector.
  const char* IoConfig = nullptr;
  // "-MQTT=": the edge node's file; null when not given (an empty value is
  // refused). Points into the argument vector.
  const char* MqttConfig = nullptr;
  // "-RETAIN=": the retained cells, by default where the Structured Text
  // compiler places VAR RETAIN variables; "none" retains nothing.
  RetainRanges Retain = default_retain_ranges();
  // "-RETAINMS=": how long a changed retained value may wait for the disk.
  std::uint32_t RetainMs = RETAIN_DELAY_MS_DEFAULT;
  // The first word of the run-time's own options whose value cannot be
  // taken ("-WATCHDOG=abc"), and why; null when every value was good. A
  // value read wrongly would run the controller with a setting nobody chose,
  // so the start is refused.
  const char* RefusedWord = nullptr;
  const char* RefusedWhy = nullptr;
  int RefusedStatus = 0;  // the refused option's exit status
};

// The address each listener binds to: its own when given, else "-BIND="'s;
// null means every address.
const char* link_bind_address(const StartOptions& options);
const char* web_bind_address(const StartOptions& options);
const char* modbus_bind_address(const StartOptions& options);

// The exit statuses an option can end the start with (a POSIX parent sees
// 256 plus the value).
constexpr int EXIT_OPTIONS_REFUSED = -4;    // a value that cannot be taken (252)
constexpr int EXIT_IO_CONFIG_REFUSED = -5;  // the "-IOCONF=" or "-MQTT=" file (251)

// How taking one option's value went; each refusal has its words in
// option_take_text.
enum class OptionTake { Ok, NotANumber, NoDevice, NoFile, OutOfRange, NoRanges };
const char* option_take_text(OptionTake result);

// One option, spelt once: how it is matched, read, explained and shown.
struct OptionRow {
  const char* Name;   // "-COM=": a word starting with it (case ignored) is this option
  const char* Value;  // what --help shows after the name ("n", "path")
  const char* Help;   // the help text; a "\n" starts a further line
  // Takes the value (the rest of the word, writable: "-WEBPW=" overwrites it).
  OptionTake (*Take)(StartOptions& options, char* value);
  // Writes the value as the start event shows it; false when the option is
  // left out of the event (an optional one not given).
  bool (*Show)(const StartOptions& options, char* out, std::size_t cap);
  // The exit status when Take refuses the value; 0: it never does.
  int RefusedStatus;
};

// The rows, a group per subsystem: tried in this order, shown by --help and
// in the start event in this order. A new option is one row in its
// subsystem's group (src/controller/options_<group>.cpp).
constexpr std::size_t OPTION_GROUPS = 7;
std::span<const OptionRow> option_group(std::size_t group);

// Reads the words after argv[0]. Each is compared, ignoring case, with the
// start of each option name ("=" included) in turn; a match takes the rest of
// the word as its value, later words override earlier ones, and other words
// are ignored. The run-time's own options ("-COMDEV=", "-WATCHDOG=",
// "-CYCLE=", "-STATS=", ...) are read strictly: a value that is not a whole
// decimal number (or an empty device) sets RefusedWord. Every "-WEBPW="
// value is overwritten in argv once read, so the password does not show in
// process listings.
void read_options(StartOptions& options, int argc, char** argv);

// True when word starts with one of the option names (case ignored), so
// read_options takes it; the others are ignored, and the start names them.
bool is_option_word(const char* word);

// The options in effect as words a user could type again, for the start
// event: every setting with its value, "-WEBPW=" as "(set)" or "(none)" so
// the password itself is never shown, the optional ones only when given.
// Into text (cap bytes, NUL-terminated, cut when too small); its length.
std::size_t format_options_in_effect(const StartOptions& options, char* text, std::size_t cap);

// The option lines of --help and what a refused value costs, from the rows.
// Into text like format_options_in_effect; its length.
std::size_t format_option_help(char* text, std::size_t cap);

