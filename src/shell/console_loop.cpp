#include "shell/console_loop.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "controller/cycle_stats.hpp"
#include "controller/event_log.hpp"
#include "controller/options.hpp"
#include "controller/retained_store.hpp"
#include "controller/run_cycle.hpp"
#include "controller/stored_files.hpp"
#include "fieldio/field_io.hpp"
#include "interp/pass.hpp"
#include "link/link.hpp"
#include "memory/fault.hpp"
#include "memory/runtime_context.hpp"
#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/serial.hpp"
#include "platform/service_notify.hpp"
#include "platform/signals.hpp"
#include "platform/sockets.hpp"
#include "platform/wait_us.hpp"
#include "shell/cycle_schedule.hpp"
#include "shell/keys.hpp"
#include "shell/options_text.hpp"
#include "shell/password_file.hpp"
#include "veltrona_version.hpp"
#include "web/web_server.hpp"

namespace {

// Everything the console loop keeps, made once in console_main.
struct Shell {
  StartOptions Options;
  std::unique_ptr<RuntimeContext> Ctx;
  std::unique_ptr<LinkState> Link;
  StopSignals Signals;
  ConsoleInput Keys;
  KeyDecoder Decoder;
  StatusLine Status;
  WebServer Web;
  std::uint32_t PassCounter = 1;
  std::uint32_t InputTick = 0;  // tick of the last look at keys and signals
  CycleStats Stats;
  FaultTally Faults;       // counted by raise_fault for the statistics
  std::uint64_t CycleEndUs = 0;  // when the last controller cycle ended
  CycleSchedule Schedule;  // with "-CYCLE=" only
  FieldIo Field;           // with "-MODBUS=" or "-IOCONF=" only
  EventLog Log;
  ServiceNotify Notify;
  // What the event log last told, so each change is logged once with its cause.
  std::uint8_t LoggedRun = 0;
  std::uint32_t LoggedFaults = 0;
  bool PasswordFileUnreadable = false;
  std::array<bool, IO_DEVICES_MAX> LoggedOnline{};  // per remote I/O device
  RetainStore Retain;
  std::uint8_t RetainRun = 0;        // RunFlag at the last retained look
  std::uint32_t RetainFailures = 0;  // store failures already logged
};

constexpr std::int32_t CYCLE_MS_MAX = 3600000;

constexpr std::size_t KEY_READ_SIZE = 32;

void print(const char* text) { console_write_all(text, std::strlen(text)); }

void print_with_name(const char* format, const char* name) {
  char text[512];
  const int n = std::snprintf(text, sizeof text, format, name);
  if (n > 0) print(text);
}

void load_stored_program(Shell& sh, PresetNames& named) {
  RuntimeContext& ctx = *sh.Ctx;
  const PresetPairing settled = settle_pending_presets();
  if (settled != PresetPairing::None) {
    log_event(sh.Log, EventKind::Program, "pending presets %s file=%s",
              settled == PresetPairing::Completed ? "taken" : "forgotten",
              PENDING_PRESET_FILE_NAME);
  }
  if (!program_file_exists()) {
    log_event(sh.Log, EventKind::Program, "missing file=%s", PROGRAM_FILE_NAME);
    return;
  }
  if (load_program_file(ctx) != ProgramLoad::Ok) {
    log_event(sh.Log, EventKind::Program, "unreadable file=%s", PROGRAM_FILE_NAME);
    return;
  }
  // Spelt as it must stay, like every start-up message: people and scripts match it.
  print_with_name("%s LOADED, SWITCH TO RUN MODE\n", PROGRAM_FILE_NAME);
  const char* presets = "none";
  if (preset_file_exists()) {
    // Spelt as it must stay, "LOAFING" included.
    print("PRD FILE EXISTS...");
    const bool loaded = load_preset_file(ctx, &named) == PresetLoad::Ok;
    print_with_name(loaded ? "%s LOADED\n" : "ERROR LOAFING %s\n", PRESET_FILE_NAME);
    presets = loaded ? "loaded" : "unreadable";
  }
  log_event(sh.Log, EventKind::Program, "loaded file=%s bytes=%u presets=%s", PROGRAM_FILE_NAME,
            static_cast<unsigned>(ctx.ImageSize), presets);
  ctx.RunFlag = 1;
}

// The retained values come after the program and its presets; a store that
// is refused is said so, on the console and in the log, and loads nothing.
void load_retained_values(Shell& sh, const PresetNames& named) {
  RuntimeContext& ctx = *sh.Ctx;
  char ranges[160];
  retain_ranges_text(sh.Options.Retain, ranges, sizeof ranges);
  if (!retain_prepare(sh.Retain, sh.Options.Retain, sh.Options.RetainMs)) {
    print("VELTRONA RETAINED VALUES CANNOT BE KEPT: NO MEMORY\n");
    return;
  }
  const RetainLoaded loaded = load_retained(sh.Retain, ctx, named);
  char text[192];
  if (loaded.Result == RetainLoad::Loaded) {
    std::snprintf(text, sizeof text, "%s LOADED, %u RETAINED VALUES\n", RETAIN_FILE_NAME,
                  static_cast<unsigned>(loaded.Cells));
    print(text);
  } else if (loaded.Result != RetainLoad::Missing) {
    std::snprintf(text, sizeof text, "%s REFUSED (%s): RETAINED VALUES START AT ZERO\n",
                  RETAIN_FILE_NAME, retain_load_reason(loaded.Result));
    print(text);
  }
  log_event(sh.Log, EventKind::Retained, "%s file=%s cells=%u ranges=%s program=%s",
            retain_load_reason(loaded.Result), RETAIN_FILE_NAME,
            static_cast<unsigned>(loaded.Cells), ranges,
            loaded.SameProgram ? "same" : "other");
  retain_start(sh.Retain, ctx);
  sh.RetainRun = ctx.RunFlag;
}

// Between cycles: a stop (by whatever cause) hands its retained values over
// for an immediate write.
void keep_retained(Shell& sh) {
  const RuntimeContext& ctx = *sh.Ctx;
  const bool stopped = sh.RetainRun != 0 && ctx.RunFlag == 0;
  sh.RetainRun = ctx.RunFlag;
  retain_poll(sh.Retain, ctx, stopped);
}

void log_retain_failures(Shell& sh) {
  std::uint32_t writes = 0;
  std::uint32_t failures = 0;
  retain_counts(sh.Retain, writes, failures);
  if (failures == sh.RetainFailures) return;
  sh.RetainFailures = failures;
  log_event(sh.Log, EventKind::Retained, "not written file=%s failures=%u", RETAIN_FILE_NAME,
            static_cast<unsigned>(failures));
}

// Logs a change of run or stop since the last one logged, with what made it.
void log_run_change(Shell& sh, const char* cause) {
  const std::uint8_t run = sh.Ctx->RunFlag ? 1 : 0;
  if (run == sh.LoggedRun) return;
  sh.LoggedRun = run;
  log_event(sh.Log, run ? EventKind::Run : EventKind::Stop, "cause=%s", cause);
}

// Logs the faults the last cycle raised: the code and offset of the last one,
// and the pass it happened in.
void log_faults(Shell& sh) {
  const std::uint32_t raised = sh.Faults.Raised - sh.LoggedFaults;
  if (raised == 0) return;
  sh.LoggedFaults = sh.Faults.Raised;
  const RuntimeContext& ctx = *sh.Ctx;
  log_event(sh.Log, EventKind::Fault, "code=%4.4X offset=%ld cycle=%u count=%u",
            static_cast<unsigned>(ctx.M[M_FAULT_CODE]), static_cast<long>(ctx.L[L_FAULT_OFFSET]),
            static_cast<unsigned>(sh.PassCounter - 1), static_cast<unsigned>(raised));
  log_run_change(sh, ctx.M[M_FAULT_CODE] == FAULT_WATCHDOG ? "watchdog" : "fault");
}

// Where the link and the web server listen, as the start event tells it.
void describe_listeners(const Shell& sh, char* text, std::size_t cap) {
  const char* bound = sh.Options.BindAddress != nullptr ? sh.Options.BindAddress : "0.0.0.0";
  std::size_t size = 0;
  if (sh.Options.ComPort != 0) {
    char device[64] = "?";
    if (sh.Options.ComDevice != nullptr) {
      std::snprintf(device, sizeof device, "%s", sh.Options.ComDevice);
    } else {
      serial_device_name(sh.Options.ComPort, device, sizeof device);
    }
    size = append_text(text, cap, 0, "link=serial:%s", device);
  } else {
    size = append_text(text, cap, 0, "link=tcp:%s:%u", bound,
                       static_cast<unsigned>(socket_local_port(sh.Link->Server.Listener)));
  }
  if (sh.Web.Listener >= 0) {
    append_text(text, cap, size, " web=%s:%u", bound,
                static_cast<unsigned>(socket_local_port(sh.Web.Listener)));
  } else {
    append_text(text, cap, size, " web=none");
  }
}

void log_start(Shell& sh) {
  char options[320];
  format_options_in_effect(sh.Options, options, sizeof options);
  char listeners[128];
  describe_listeners(sh, listeners, sizeof listeners);
  log_event(sh.Log, EventKind::Start, "version=%s options=\"%s\" %s", VELTRONA_VERSION,
            options, listeners);
}

// The password file replaces any "-WEBPW=" given before it; one that cannot
// be read or is too long leaves no password at all.
void read_password_file(Shell& sh) {
  if (sh.Options.WebPasswordFile == nullptr) return;
  switch (read_web_password_file(sh.Options.WebPasswordFile, sh.Options.WebPassword)) {
    case PasswordFileRead::Ok: break;
    case PasswordFileRead::CannotOpen: sh.PasswordFileUnreadable = true; break;
    case PasswordFileRead::TooLong: sh.Options.WebPasswordTooLong = true; break;
  }
}

const char* listen_address(const StartOptions& o) {
  return o.BindAddress != nullptr ? o.BindAddress : "every address";
}

// Where the link will be, on stderr, so a mistyped option shows at once.
void tell_link(const StartOptions& o) {
  if (o.ComPort == 0) {
    std::fprintf(stderr, "veltrona-rt: link on TCP port %u (%s)\n",
                 static_cast<unsigned>(o.IpPort), listen_address(o));
    return;
  }
  char name[64] = "?";
  const char* device = o.ComDevice;
  if (device == nullptr && serial_device_name(o.ComPort, name, sizeof name) == 0) device = name;
  std::fprintf(stderr, "veltrona-rt: link on serial device %s at %d baud\n",
               device != nullptr ? device : name, static_cast<int>(o.BaudRate));
}

// The reason the operating system gave, taken right after the failed call.
void tell_failure(const char* what, int error) {
  std::fprintf(stderr, "veltrona-rt: %s: %s\n", what,
               error != 0 ? std::strerror(error) : "no reason given");
}

// A web server that cannot start (its port taken, say) leaves the controller
// running without it.
void start_web_server(Shell& sh) {
  const StartOptions& o = sh.Options;
  std::fprintf(stderr, "veltrona-rt: web server on port %u (%s)\n",
               static_cast<unsigned>(o.HttpPort), listen_address(o));
  errno = 0;
  const bool started = web_server_init(sh.Web, o.WebPassword.data(), PAGE_DIRECTORY) == 0
                       && web_server_start(sh.Web, o.HttpPort, o.BindAddress) == 0;
  const int error = errno;
  // Spelt as it must stay, "INITILIZATION" included.
  print(started ? "VELTRONA WEB SERVER INITIALIZED\n"
                : "VELTRONA WEB SERVER INITILIZATION FAILED\n");
  if (!started) tell_failure("the web server cannot start", error);
}

// Words that match no option are ignored, as they always were; naming them
// shows a mistyped option ("-IPORT=") before anyone wonders about the port.
void warn_ignored_words(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr || is_option_word(argv[i])) continue;
    std::fprintf(stderr,
                 "veltrona-rt: warning: \"%s\" is no option and is ignored (options: -COM= "
                 "-BAUD= -PARITY= -STOPBIT= -SLAVE= -IPPORT= -HTTPP= -WEBPW= -COMDEV= "
                 "-WATCHDOG= -CYCLE= -STATS= -BIND= -MODBUS= -IOCONF= -WEBPWFILE=; --help)\n",
                 argv[i]);
  }
}

// Options that cannot be carried out stop the start before anything is
// opened, so a mistyped range never overwrites a program's variables.
bool options_refused(const StartOptions& o) {
  char text[160];
  if (o.RefusedWord != nullptr) {
    std::snprintf(text, sizeof text, "VELTRONA OPTION %.60s REFUSED: %s\n", o.RefusedWord,
                  o.RefusedWhy);
    print(text);
    return true;
  }
  if (o.CycleMs < 0 || o.CycleMs > CYCLE_MS_MAX) {
    std::snprintf(text, sizeof text,
                  "VELTRONA CYCLE TIME %d MS REFUSED: 0 (FREE RUNNING) TO %d MS\n",
                  static_cast<int>(o.CycleMs), static_cast<int>(CYCLE_MS_MAX));
    print(text);
    return true;
  }
  if (o.StatsGiven && !stats_range_fits(o.StatsAt)) {
    std::snprintf(text, sizeof text,
                  "VELTRONA STATS AT L%d REFUSED: L%d..L%d MUST FIT IN L0..L%u\n",
                  static_cast<int>(o.StatsAt), static_cast<int>(o.StatsAt),
                  static_cast<int>(o.StatsAt) + static_cast<int>(STATS_FIELD_COUNT),
                  static_cast<unsigned>(AREA_SIZE - 1));
    print(text);
    return true;
  }
  return false;
}

LinkConfig link_config(const StartOptions& o) {
  return LinkConfig{o.ComPort, o.ComDevice, o.BaudRate, o.Parity, o.StopBits, o.SlaveAddress,
                    o.IpPort, o.BindAddress};
}

// The exit statuses: the described -1 to -3, seen by a POSIX parent as 255
// to 253, and the refused options' -4 (252).
constexpr int EXIT_STOPPED = 0;
constexpr int EXIT_NO_INTERPRETER = -1;
constexpr int EXIT_NO_LINK = -2;
constexpr int EXIT_NO_IO = -3;
constexpr int EXIT_OPTIONS_REFUSED = -4;
constexpr int EXIT_IO_CONFIG_REFUSED = -5;  // the "-IOCONF=" file (251)

// A device file with a mistake stops the start before anything is opened, as
// a refused option does: a controller running half its I/O is worse than
// one not started.
int field_io_refused(Shell& sh) {
  char text[IO_MESSAGE_SIZE + 64];
  const StartOptions& o = sh.Options;
  if (o.ModbusGiven && (o.ModbusPort < 1 || o.ModbusPort > 65535)) {
    std::snprintf(text, sizeof text, "VELTRONA MODBUS PORT %d REFUSED: 1 TO 65535\n",
                  static_cast<int>(o.ModbusPort));
    print(text);
    return EXIT_OPTIONS_REFUSED;
  }
  if (o.IoConfig == nullptr) return 0;
  std::array<char, IO_MESSAGE_SIZE> message{};
  if (field_io_configure(sh.Field, o.IoConfig, message) == IoConfigLoad::Ok) return 0;
  std::snprintf(text, sizeof text, "VELTRONA I/O CONFIGURATION REFUSED: %s\n", message.data());
  print(text);
  return EXIT_IO_CONFIG_REFUSED;
}

// Like the web server, a Modbus server that cannot start leaves the
// controller running without it.
void start_field_io(Shell& sh) {
  const StartOptions& o = sh.Options;
  if (o.ModbusGiven) {
    char text[128];
    const auto port = static_cast<std::uint16_t>(o.ModbusPort);
    std::fprintf(stderr, "veltrona-rt: Modbus server on port %u (%s)\n", unsigned{port},
                 listen_address(o));
    errno = 0;
    const ModbusStart started = modbus_server_start(sh.Field.Server, port, o.BindAddress);
    const int error = errno;
    if (started == ModbusStart::Ok) {
      std::snprintf(text, sizeof text, "VELTRONA MODBUS SERVER ON PORT %u\n", unsigned{port});
    } else {
      std::snprintf(text, sizeof text, "VELTRONA MODBUS SERVER ON PORT %u FAILED: %s\n",
                    unsigned{port}, modbus_start_reason(started));
    }
    print(text);
    if (started != ModbusStart::Ok) tell_failure("the Modbus server cannot start", error);
  }
  field_io_start_devices(sh.Field);
}

// The controller, the link and the input/output hook, in the described
// order: each failure has its own message and exit status.
int open_controller_and_link(Shell& sh) {
  // The controller is made whole or not at all: no context is the failed
  // initialisation.
  sh.Ctx = make_controller();
  if (!sh.Ctx) {
    // Spelt as it must stay, "INTERPRETOR" included.
    print("VELTRONA INTERPRETOR INITIALIZATION FAILED\n");
    return EXIT_NO_INTERPRETER;
  }
  sh.Ctx->WatchdogMs = sh.Options.WatchdogMs;
  sh.Ctx->Tally = &sh.Faults;
  sh.Link = make_link_state();
  sh.Link->Log = &sh.Log;
  sh.Web.Log = &sh.Log;
  tell_link(sh.Options);
  errno = 0;
  if (link_open(*sh.Link, link_config(sh.Options)) != LinkOpen::Ok) {
    const int error = errno;
    // Spelt as it must stay.
    print("VELTRONA COMMUNICATION INITIALIZATION FAILED\n");
    tell_failure("the link cannot start", error);
    return EXIT_NO_LINK;
  }
  if (io_scan(*sh.Ctx) < 0) {
    // Spelt as it must stay.
    print("VELTRONA I/O INITIALIZATION FAILED\n");
    return EXIT_NO_IO;
  }
  return EXIT_STOPPED;
}

// What may fail without ending the start: the web server, field I/O, the
// password, the page directory.
void start_servers(Shell& sh) {
  // Spelt as it must stay.
  print("VELTRONA RT WIN32 CONSOLE LOADED\n");
  start_web_server(sh);
  start_field_io(sh);
  if (sh.Options.WebPasswordTooLong) {
    // Spelt as it must stay.
    print("VELTRONA WEB PASSWORD TOO LONG, AT MOST 63 CHARACTERS: NO PASSWORD SET\n");
  }
  if (sh.PasswordFileUnreadable) {
    print_with_name("VELTRONA WEB PASSWORD FILE %s CANNOT BE READ: NO PASSWORD SET\n",
                    sh.Options.WebPasswordFile);
  }
  log_start(sh);
  // A page directory that cannot be made leaves the controller able to run;
  // only page uploads and requests fail, and they answer for themselves.
  std::error_code ec;
  std::filesystem::create_directory(PAGE_DIRECTORY, ec);
}

// EXIT_STOPPED when started; otherwise the exit status.
int start_up(Shell& sh, int argc, char** argv) {
  read_options(sh.Options, argc, argv);
  open_event_log(sh.Log);
  warn_ignored_words(argc, argv);
  if (options_refused(sh.Options)) return EXIT_OPTIONS_REFUSED;
  if (const int refused = field_io_refused(sh)) return refused;
  read_password_file(sh);
  open_stop_signals(sh.Signals);
  if (const int failed = open_controller_and_link(sh); failed != EXIT_STOPPED) return failed;
  start_servers(sh);
  {
    // Some 5 KB for a moment: which cells the presets named.
    auto named = std::make_unique<PresetNames>();
    load_stored_program(sh, *named);
    load_retained_values(sh, *named);
  }
  log_run_change(sh, "start");
  open_console_input(sh.Keys);
  open_status_line(sh.Status);
  reset_cycle_stats(sh.Stats, sh.Faults, tick_us());
  open_service_notify(sh.Notify, tick_us());
  notify_ready(sh.Notify, tick_us());
  return EXIT_STOPPED;
}

void show_status(Shell& sh, std::uint32_t now) {
  const RuntimeContext& ctx = *sh.Ctx;
  // While a download is open no program pass runs: the line says so, and
  // goes back to R when the download ends or is dropped.
  const bool passing = ctx.RunFlag && !link_download_open(*sh.Link);
  show_status_line(sh.Status, passing ? 'R' : 'S', fault_pending(ctx) ? 'E' : ' ',
                   ctx.M[M_FAULT_CODE], sh.PassCounter, now);
}

// True when Esc was pressed.
bool handle_keys(Shell& sh, std::uint32_t now) {
  std::uint8_t bytes[KEY_READ_SIZE];
  std::uint8_t keys[KEY_READ_SIZE + 1];
  const std::size_t count = read_console_keys(sh.Keys, bytes, KEY_READ_SIZE);
  const std::size_t n = decode_keys(sh.Decoder, bytes, count, now, keys);
  for (std::size_t i = 0; i < n; ++i) {
    if (keys[i] == KEY_ESC) return true;
    if (keys[i] == 'R') sh.Ctx->RunFlag = 1;
    if (keys[i] == 'S') sh.Ctx->RunFlag = 0;
    log_run_change(sh, "key");
  }
  return false;
}

// Logs each remote I/O device that came online or went offline since the
// last look.
void log_device_changes(Shell& sh) {
  const auto& devices = sh.Field.Devices.Devices;
  for (std::size_t i = 0; i < devices.size() && i < IO_DEVICES_MAX; ++i) {
    const FieldDevice& d = *devices[i];
    if (d.Online == sh.LoggedOnline[i]) continue;
    sh.LoggedOnline[i] = d.Online;
    log_event(sh.Log, d.Online ? EventKind::DeviceOnline : EventKind::DeviceOffline,
              "name=%s errors=%u", d.Config.Name.c_str(), static_cast<unsigned>(d.Errors));
  }
}

// Logs why the run-time ends; true, for the caller to return.
bool shut_down_by(Shell& sh, const char* cause) {
  log_event(sh.Log, EventKind::ShutDown, "cause=%s", cause);
  return true;
}

// Looking at the keyboard and the signals costs system calls; once per
// millisecond is as quick as anyone can tell and keeps the pass rate high.
bool stop_requested(Shell& sh, std::uint32_t now) {
  if (now == sh.InputTick) return false;
  sh.InputTick = now;
  flush_event_log(sh.Log, now);
  log_device_changes(sh);
  log_retain_failures(sh);
  if (stop_signal_arrived(sh.Signals)) return shut_down_by(sh, "signal");
  if (handle_keys(sh, now)) return shut_down_by(sh, "key");
  return false;
}

int shut_down(Shell& sh) {
  notify_stopping(sh.Notify);
  // The status line ends in a carriage return only; the shell's prompt
  // must not overwrite the last one. A console nobody reads does not hold
  // up the exit for it. Off a terminal every status line has its own.
  if (sh.Status.Terminal) console_try_write("\n", 1);
  web_server_stop(sh.Web);
  field_io_stop(sh.Field);
  retain_close(sh.Retain, *sh.Ctx);
  io_scan(*sh.Ctx);
  link_close(*sh.Link);
  fault_hook();
  return EXIT_STOPPED;
}

// The controller cycle proper, timed for the statistics: two clock readings
// and a few stores, next to a pass that costs far more.
void controller_cycle(Shell& sh) {
  RuntimeContext& ctx = *sh.Ctx;
  const std::uint64_t started = tick_us();
  io_scan(ctx);
  field_io_inputs(ctx, sh.Field);
  // An image still being downloaded is never run.
  if (link_download_open(*sh.Link)) {
    run_cycle_without_pass(ctx);
  } else {
    run_cycle(ctx);
  }
  io_scan(ctx);
  field_io_outputs(ctx, sh.Field);
  const std::uint64_t ended = tick_us();
  sh.CycleEndUs = ended;
  record_pass(sh.Stats, started, ended);
  if (sh.Options.StatsGiven) {
    publish_cycle_stats(sh.Stats, sh.Faults, ctx, static_cast<std::uint32_t>(sh.Options.StatsAt),
                        ended);
  }
}

void console_pass(Shell& sh, std::uint32_t now) {
  RuntimeContext& ctx = *sh.Ctx;
  show_status(sh, now);
  ++sh.PassCounter;
  link_poll(ctx, *sh.Link);
  log_run_change(sh, "link");
  ctx.LoopWord1 = 0;
  ctx.LoopWord2 = 0;
  ctx.LoopWord3 = 200;
  controller_cycle(sh);
  log_faults(sh);
  keep_retained(sh);
  web_server_poll(ctx, sh.Web);
  field_io_serve_between_passes(ctx, sh.Field, sh.CycleEndUs);
  // Fed from the loop itself, so a pass that never ends starves the service
  // manager's watchdog and the run-time is restarted.
  notify_watchdog(sh.Notify, sh.CycleEndUs);
}

// The tick as tick_ms would have read it at the microsecond reading us: the
// same clock, so the free-running loop takes its tick from the cycle's end
// instead of reading the clock a third time each pass.
std::uint32_t tick_of(std::uint64_t us) { return static_cast<std::uint32_t>(us / 1000u); }

int console_loop(Shell& sh) {
  sh.InputTick = tick_ms() - 1;
  std::uint32_t now = tick_ms();
  for (;;) {
    console_pass(sh, now);
    now = tick_of(sh.CycleEndUs);
    if (stop_requested(sh, now)) return shut_down(sh);
  }
}

// Signals, keys, link and web server: everything the loop serves between
// cycles, as one descriptor set.
constexpr std::size_t WAIT_SET_SIZE = 3 + WEB_CONNECTIONS + 1 + 1 + MODBUS_CONNECTIONS;
constexpr std::size_t WAIT_SIGNALS = 0;
constexpr std::size_t WAIT_KEYS = 1;
constexpr std::size_t WAIT_LINK = 2;
constexpr std::size_t WAIT_WEB = 3;

// The periodic loop's parts for periodic_turn.
struct PeriodicLoop {
  Shell& Sh;

  std::uint64_t now_us() { return tick_us(); }

  void run_cycle(const CycleStart& start) {
    if (start.Overrun) record_overrun(Sh.Stats);
    console_pass(Sh, tick_ms());
  }

  bool stop_requested() { return ::stop_requested(Sh, tick_ms()); }

  // One wait over every source, then each that woke is served. A source
  // that cannot be waited on (-1) is left out by the wait.
  bool wait_and_serve(std::uint64_t timeout_us) {
    int fds[WAIT_SET_SIZE];
    bool readable[WAIT_SET_SIZE] = {};
    fds[WAIT_SIGNALS] = Sh.Signals.Fd;
    fds[WAIT_KEYS] = Sh.Keys.Readable ? 0 : -1;
    fds[WAIT_LINK] = link_wait_descriptor(*Sh.Link);
    std::int32_t web_ms = -1;
    WebWait web_waits[WAIT_SET_SIZE - WAIT_WEB];
    const std::size_t web_count =
        web_wait_descriptors(Sh.Web, tick_ms(), web_waits, WAIT_SET_SIZE - WAIT_WEB, web_ms);
    bool writable[WAIT_SET_SIZE] = {};
    for (std::size_t i = 0; i < web_count; ++i) {
      fds[WAIT_WEB + i] = web_waits[i].Fd;
      writable[WAIT_WEB + i] = web_waits[i].Write;
    }
    const bool web_timer = web_ms >= 0 && std::uint64_t(web_ms) * 1000u < timeout_us;
    std::uint64_t limit = web_timer ? std::uint64_t(web_ms) * 1000u : timeout_us;
    const std::size_t modbus_at = WAIT_WEB + web_count;
    std::int32_t modbus_ms = -1;
    const std::size_t modbus_count = modbus_wait_descriptors(
        Sh.Field.Server, fds + modbus_at, WAIT_SET_SIZE - modbus_at, modbus_ms);
    const bool modbus_timer = modbus_ms >= 0 && std::uint64_t(modbus_ms) * 1000u < limit;
    if (modbus_timer) limit = std::uint64_t(modbus_ms) * 1000u;
    // A long cycle period must not outlast the service manager's watchdog.
    const std::uint64_t ping_us = time_to_watchdog_ping(Sh.Notify, tick_us());
    if (ping_us < limit) limit = ping_us;
    const int n = wait_ready_us(fds, writable, modbus_at + modbus_count,
                                static_cast<std::int64_t>(limit), readable);
    notify_watchdog(Sh.Notify, tick_us());
    if (n < 0) return false;  // the cycle comes at its time all the same
    const std::uint32_t now = tick_ms();
    if (readable[WAIT_SIGNALS] && stop_signal_arrived(Sh.Signals)) return shut_down_by(Sh, "signal");
    if (readable[WAIT_KEYS] && handle_keys(Sh, now)) return shut_down_by(Sh, "key");
    if (readable[WAIT_LINK]) {
      link_clear_wake(*Sh.Link);
      link_poll(*Sh.Ctx, *Sh.Link);
      log_run_change(Sh, "link");
    }
    bool web_woke = web_timer && n == 0;
    for (std::size_t i = 0; i < web_count; ++i) web_woke = web_woke || readable[WAIT_WEB + i];
    if (web_woke) web_server_poll(*Sh.Ctx, Sh.Web);
    bool modbus_woke = modbus_timer;
    for (std::size_t i = 0; i < modbus_count; ++i) {
      modbus_woke = modbus_woke || readable[modbus_at + i];
    }
    if (modbus_woke) field_io_serve(*Sh.Ctx, Sh.Field);
    return false;
  }
};

int periodic_loop(Shell& sh) {
  sh.InputTick = tick_ms() - 1;
  sharpen_timed_waits();  // without it, cycles start some 50 us late on average
  start_schedule(sh.Schedule, static_cast<std::uint64_t>(sh.Options.CycleMs) * 1000u, tick_us());
  PeriodicLoop loop{sh};
  while (!periodic_turn(loop, sh.Schedule)) {
  }
  return shut_down(sh);
}

constexpr const char* HELP_TEXT =
    "usage: veltrona-rt [options]\n"
    "\n"
    "The soft controller: serves the programming link and the web server, runs the\n"
    "stored program (veltrona_prog.bin in the working directory). Keys: R run,\n"
    "S stop, Esc end.\n"
    "\n"
    "  -COM=n        serial port number; 0 (default) selects the TCP link\n"
    "  -BAUD=n       serial speed (115200)\n"
    "  -PARITY=c     serial parity letter N, O, E, M or S (N)\n"
    "  -STOPBIT=n    serial stop bits (1)\n"
    "  -SLAVE=n      this controller's link address (1)\n"
    "  -IPPORT=n     TCP port of the programming link (5000)\n"
    "  -HTTPP=n      TCP port of the web server (80)\n"
    "  -WEBPW=text   web password, at most 63 characters (none)\n"
    "  -COMDEV=path  serial device to open instead of the one -COM= names\n"
    "  -WATCHDOG=ms  longest program pass; 0 or negative: no limit (1000)\n"
    "  -CYCLE=ms     one cycle every so many ms, 0 to 3600000; 0 back to back (0)\n"
    "  -STATS=n      cycle statistics into L[n+1]..L[n+13], L[n] the reset request\n"
    "  -BIND=addr    local address the listeners bind to (every address)\n"
    "  -MODBUS=port  a Modbus/TCP server on the variables, on the -BIND= address\n"
    "  -IOCONF=file  remote I/O stations polled over Modbus, from a TOML file;\n"
    "                a file with a mistake refuses the start (exit status 251)\n"
    "  -WEBPWFILE=path  read the web password from this file instead\n"
    "  --help        this text;  --version  the version\n"
    "\n"
    "Option names are matched ignoring case. A word that is no option is ignored\n"
    "with a warning; a bad value of -COMDEV=, -WATCHDOG=, -CYCLE=, -STATS=,\n"
    "-MODBUS= or -IOCONF= refuses the start (exit status 252).\n";

// --help and --version answer before anything starts; no option name
// begins with "--", so neither ever meant anything else.
int asked_for_text(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    if (std::strcmp(argv[i], "--help") == 0) {
      print(HELP_TEXT);
      return 1;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      print("veltrona-rt ");
      print(VELTRONA_VERSION);
      print("\n");
      return 1;
    }
  }
  return 0;
}

}  // namespace

int console_main(int argc, char** argv) {
  if (asked_for_text(argc, argv) != 0) return EXIT_STOPPED;
  Shell sh;
  const int status = start_up(sh, argc, argv);
  if (status != EXIT_STOPPED) return status;
  return sh.Options.CycleMs > 0 ? periodic_loop(sh) : console_loop(sh);
}
