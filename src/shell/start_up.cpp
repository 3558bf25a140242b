#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "controller/event_log.hpp"
#include "controller/run_cycle.hpp"
#include "controller/stored_files.hpp"
#include "interp/pass.hpp"
#include "platform/clock.hpp"
#include "platform/realtime.hpp"
#include "platform/serial.hpp"
#include "platform/sockets.hpp"
#include "shell/password_file.hpp"
#include "shell/shell.hpp"
#include "veltrona_version.hpp"

namespace {

constexpr std::int32_t CYCLE_MS_MAX = 3600000;

void print(const char* text) { console_write_all(text, std::strlen(text)); }

void print_with_name(const char* format, const char* name) {
  char text[512];
  const int n = std::snprintf(text, sizeof text, format, name);
  if (n > 0) print(text);
}

void load_stored_program(Shell& sh, PresetNames& named) {
  RuntimeContext& ctx = *sh.Ctx;
  // What a download's end left half done is settled first; the program's
  // one event says how.
  const PresetPairing settled = settle_pending_presets();
  const char* pending = settled == PresetPairing::None        ? ""
                        : settled == PresetPairing::Completed ? " pending-presets=taken"
                                                              : " pending-presets=forgotten";
  if (!program_file_exists()) {
    log_event(sh.Log, EventKind::Program, "missing file=%s%s", PROGRAM_FILE_NAME, pending);
    return;
  }
  if (load_program_file(ctx) != ProgramLoad::Ok) {
    log_event(sh.Log, EventKind::Program, "unreadable file=%s%s", PROGRAM_FILE_NAME, pending);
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
  log_event(sh.Log, EventKind::Program, "loaded file=%s bytes=%u presets=%s%s", PROGRAM_FILE_NAME,
            static_cast<unsigned>(ctx.ImageSize), presets, pending);
  ctx.RunFlag = 1;
}

// The retained values come after the program and its presets; a store that
// is refused is said so, on the console and in the log, and loads nothing.
void load_retained_values(Shell& sh, const PresetNames& named) {
  RuntimeContext& ctx = *sh.Ctx;
  char ranges[RETAIN_TEXT_SIZE];
  retain_ranges_text(sh.Options.Retain, ranges, sizeof ranges);
  if (!sh.Retain.Ready) {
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

const char* listen_address(const char* address) {
  return address != nullptr ? address : "every address";
}

// Where the link will be, on stderr, so a mistyped option shows at once.
void tell_link(const StartOptions& o) {
  if (o.ComPort == 0) {
    std::fprintf(stderr, "veltrona-rt: link on TCP port %u (%s)\n",
                 static_cast<unsigned>(o.IpPort), listen_address(link_bind_address(o)));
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
               static_cast<unsigned>(o.HttpPort), listen_address(web_bind_address(o)));
  const bool ready = web_server_init(sh.Web, o.WebPassword.data(), PAGE_DIRECTORY) == 0;
  // Before the machine's own names, so that the operator's fit first.
  if (ready && web_allow_hosts(sh.Web, o.WebHosts) != HostListResult::Ok) {
    std::fprintf(stderr, "veltrona-rt: warning: -WEBHOST= names more than the web server holds;"
                         " a POST naming the rest is refused\n");
  }
  errno = 0;
  const bool started =
      ready && web_server_start(sh.Web, o.HttpPort, web_bind_address(o)) == ListenResult::Ok;
  const int error = errno;
  // Spelt as it must stay, "INITILIZATION" included.
  print(started ? "VELTRONA WEB SERVER INITIALIZED\n"
                : "VELTRONA WEB SERVER INITILIZATION FAILED\n");
  if (!started) {
    tell_failure("the web server cannot start", error);
    return;
  }
  // Without a password every page answers the password page: a new user
  // would wonder why "/" never shows the operator page.
  if (o.WebPassword[0] == '\0') {
    std::fprintf(stderr,
                 "veltrona-rt: the web server has no password, so every page answers "
                 "password.html: set one with -WEBPW= or -WEBPWFILE=; a login is "
                 "/index.html?password=...\n");
  }
}

// Every option's name, for the warning about a word that is none.
void print_option_names() {
  for (std::size_t g = 0; g < OPTION_GROUPS; ++g) {
    for (const OptionRow& row : option_group(g)) std::fprintf(stderr, " %s", row.Name);
  }
}

// Words that match no option are ignored, as they always were; naming them
// shows a mistyped option ("-IPORT=") before anyone wonders about the port.
void warn_ignored_words(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr || is_option_word(argv[i])) continue;
    std::fprintf(stderr, "veltrona-rt: warning: \"%s\" is no option and is ignored (options:",
                 argv[i]);
    print_option_names();
    std::fprintf(stderr, "; --help)\n");
  }
}

// "-COMDEV=" names the device of a serial link; without "-COM=" the link
// is TCP and the device is never opened, which nobody would guess.
void warn_unused_options(const StartOptions& o) {
  if (o.ComDevice != nullptr && o.ComPort == 0) {
    // Escaped as in the event log: standard error is the log.
    char device[256];
    escape_control(o.ComDevice, device, sizeof device);
    std::fprintf(stderr,
                 "veltrona-rt: warning: -COMDEV=%s is used only with -COM=<n> (a serial link); "
                 "without -COM= the link is TCP on port %u\n",
                 device, static_cast<unsigned>(o.IpPort));
  }
}

// Options that cannot be carried out stop the start before anything is
// opened, so a mistyped range never overwrites a program's variables. The
// exit status, or 0 when every option can be carried out.
int options_refused(const StartOptions& o) {
  char text[160];
  if (o.RefusedWord != nullptr) {
    std::snprintf(text, sizeof text, "VELTRONA OPTION %.60s REFUSED: %s\n", o.RefusedWord,
                  o.RefusedWhy);
    print(text);
    return o.RefusedStatus;
  }
  if (o.CycleMs < 0 || o.CycleMs > CYCLE_MS_MAX) {
    std::snprintf(text, sizeof text,
                  "VELTRONA CYCLE TIME %d MS REFUSED: 0 (FREE RUNNING) TO %d MS\n",
                  static_cast<int>(o.CycleMs), static_cast<int>(CYCLE_MS_MAX));
    print(text);
    return EXIT_OPTIONS_REFUSED;
  }
  if (o.PriorityGiven
      && (o.Priority < REALTIME_PRIORITY_MIN || o.Priority > REALTIME_PRIORITY_MAX)) {
    std::snprintf(text, sizeof text, "VELTRONA PRIORITY %d REFUSED: %d TO %d\n",
                  static_cast<int>(o.Priority), REALTIME_PRIORITY_MIN, REALTIME_PRIORITY_MAX);
    print(text);
    return EXIT_OPTIONS_REFUSED;
  }
  // A real-time loop that never sleeps would take a processor from
  // everything else on it, the link's and the web server's workers included.
  if (o.PriorityGiven && o.CycleMs == 0) {
    std::snprintf(text, sizeof text,
                  "VELTRONA PRIORITY %d REFUSED: ONLY WITH -CYCLE= (A FREE-RUNNING LOOP NEVER "
                  "SLEEPS)\n",
                  static_cast<int>(o.Priority));
    print(text);
    return EXIT_OPTIONS_REFUSED;
  }
  if (o.StatsGiven && !stats_range_fits(o.StatsAt)) {
    std::snprintf(text, sizeof text,
                  "VELTRONA STATS AT L%d REFUSED: L%d..L%d MUST FIT IN L0..L%u\n",
                  static_cast<int>(o.StatsAt), static_cast<int>(o.StatsAt),
                  static_cast<int>(o.StatsAt) + static_cast<int>(STATS_FIELD_COUNT),
                  static_cast<unsigned>(AREA_SIZE - 1));
    print(text);
    return EXIT_OPTIONS_REFUSED;
  }
  return 0;
}

LinkConfig link_config(const StartOptions& o) {
  return LinkConfig{o.ComPort,     o.ComDevice, o.BaudRate,           o.Parity,
                    o.StopBits,    o.SlaveAddress, o.IpPort,         link_bind_address(o),
                    o.CycleMs > 0};
}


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
  if (field_io_configure(sh.Field, o.IoConfig, message) == IoConfigLoad::Ok) {
    for (const std::string& warning : sh.Field.ConfigWarnings) {
      std::fprintf(stderr, "veltrona-rt: warning: %s\n", warning.c_str());
    }
    return 0;
  }
  std::snprintf(text, sizeof text, "VELTRONA I/O CONFIGURATION REFUSED: %s\n", message.data());
  print(text);
  return EXIT_IO_CONFIG_REFUSED;
}

// The edge node's file is checked before anything is opened, like the
// device file: a controller reporting half its metrics is worse than none.
int mqtt_refused(Shell& sh) {
  if (sh.Options.MqttConfig == nullptr) return 0;
  std::array<char, MQTT_MESSAGE_SIZE> message{};
  if (edge_node_configure(sh.Mqtt, sh.Options.MqttConfig, message) == SparkplugConfigLoad::Ok) {
    return 0;
  }
  char text[MQTT_MESSAGE_SIZE + 64];
  std::snprintf(text, sizeof text, "VELTRONA MQTT CONFIGURATION REFUSED: %s\n", message.data());
  print(text);
  return EXIT_IO_CONFIG_REFUSED;
}

// The node connects in the background; no broker at start is no failure,
// the changes wait in its store.
void start_edge_node(Shell& sh) {
  if (sh.Options.MqttConfig == nullptr) return;
  const SparkplugConfig& c = sh.Mqtt.Config;
  std::fprintf(stderr, "veltrona-rt: MQTT edge node %s/%s, %zu metrics, first broker %s:%u\n",
               c.GroupId.c_str(), c.EdgeNodeId.c_str(), sh.Mqtt.Table.Metrics.size(),
               c.Brokers[0].Host.c_str(), unsigned{c.Brokers[0].Port});
  char text[160];
  const EdgeNodeStart started = edge_node_start(sh.Mqtt, &sh.Log, tick_ms());
  std::snprintf(text, sizeof text, "VELTRONA MQTT EDGE NODE %s\n",
                started == EdgeNodeStart::Ok ? "STARTED"
                : started == EdgeNodeStart::BadTls ? "FAILED: TLS FILES REFUSED"
                                                   : "FAILED: NO CLIENT");
  print(text);
}

// Like the web server, a Modbus server that cannot start leaves the
// controller running without it; the result, for the event log.
ListenResult start_field_io(Shell& sh) {
  const StartOptions& o = sh.Options;
  ListenResult started = ListenResult::Ok;
  if (o.ModbusGiven) {
    char text[128];
    const auto port = static_cast<std::uint16_t>(o.ModbusPort);
    std::fprintf(stderr, "veltrona-rt: Modbus server on port %u (%s)\n", unsigned{port},
                 listen_address(modbus_bind_address(o)));
    errno = 0;
    started = modbus_server_start(sh.Field.Server, port, modbus_bind_address(o));
    const int error = errno;
    if (started == ListenResult::Ok) {
      std::snprintf(text, sizeof text, "VELTRONA MODBUS SERVER ON PORT %u\n", unsigned{port});
    } else {
      std::snprintf(text, sizeof text, "VELTRONA MODBUS SERVER ON PORT %u FAILED: %s\n",
                    unsigned{port}, listen_result_text(started));
    }
    print(text);
    if (started != ListenResult::Ok) tell_failure("the Modbus server cannot start", error);
  }
  field_io_start_devices(sh.Field);
  return started;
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
  sh.Web.Upload = &sh.Link->Transfer.Upload;
  sh.Field.Log = &sh.Log;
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
// password, the page directory. How the Modbus server's start went, for the
// event log once the start line is out.
ListenResult start_servers(Shell& sh) {
  // Spelt as it must stay.
  print("VELTRONA RT WIN32 CONSOLE LOADED\n");
  start_web_server(sh);
  const ListenResult modbus = start_field_io(sh);
  start_edge_node(sh);
  if (sh.Options.WebPasswordTooLong) {
    // Spelt as it must stay.
    print("VELTRONA WEB PASSWORD TOO LONG, AT MOST 63 CHARACTERS: NO PASSWORD SET\n");
  }
  if (sh.PasswordFileUnreadable) {
    print_with_name("VELTRONA WEB PASSWORD FILE %s CANNOT BE READ: NO PASSWORD SET\n",
                    sh.Options.WebPasswordFile);
  }
  // A page directory that cannot be made leaves the controller able to run;
  // only page uploads and requests fail, and they answer for themselves.
  std::error_code ec;
  std::filesystem::create_directory(PAGE_DIRECTORY, ec);
  // An upload the last run-time never ended left a half page.
  char page[PAGE_UPLOAD_PATH_SIZE];
  if (settle_open_upload(page, sizeof page)) {
    log_event(sh.Log, EventKind::PageDropped, "page=%s cause=start", page);
  }
  return modbus;
}

// Why a real-time setting was refused, with what would allow it; a value
// not negative follows what ("processor 3").
void tell_refused(const char* what, int value, const RealtimeStep& step, const char* limit_text,
                  const char* remedy, const char* going_on) {
  char named[48];
  if (value >= 0) {
    std::snprintf(named, sizeof named, "%s %d", what, value);
  } else {
    std::snprintf(named, sizeof named, "%s", what);
  }
  char limit[96] = "";
  if (step.Limit >= 0) std::snprintf(limit, sizeof limit, limit_text, static_cast<long long>(step.Limit));
  std::fprintf(stderr, "veltrona-rt: %s refused: %s%s (%s); %s\n", named,
               std::strerror(step.Error), limit, remedy, going_on);
}

// The main loop's thread only, after every worker has started: threads
// inherit the policy and the processor set, so the link's, the web
// server's and the devices' workers keep the normal ones. Refusals are
// told and the start goes on without them.
void enter_real_time(Shell& sh) {
  const StartOptions& o = sh.Options;
  RealTimeState& rt = sh.RealTime;
  if (o.PriorityGiven) {
    const RealtimeStep locked = lock_process_memory();
    rt.MemoryLocked = locked.ok();
    if (locked.MappedBytes != 0) {
      std::fprintf(stderr,
                   "veltrona-rt: locking the memory refused: the process maps %llu MiB, more than "
                   "half the machine's %llu MiB (a sanitizer build?); the memory stays unlocked\n",
                   static_cast<unsigned long long>(locked.MappedBytes >> 20),
                   static_cast<unsigned long long>(locked.MemoryBytes >> 20));
    } else if (!locked.ok()) {
      tell_refused("locking the memory", -1, locked, ": the locked-memory limit is %lld bytes",
                   "LimitMEMLOCK=infinity in the unit, ulimit -l unlimited or CAP_IPC_LOCK",
                   "the memory stays unlocked");
    }
  }
  if (o.CpuGiven) {
    const RealtimeStep pinned = pin_thread_to_cpu(o.Cpu);
    rt.Pinned = pinned.ok();
    if (!pinned.ok()) {
      tell_refused("processor", static_cast<int>(o.Cpu), pinned, "%lld",
                   "not one this process may run on", "the main loop is not pinned");
    }
  }
  if (o.PriorityGiven) {
    const RealtimeStep fifo = make_thread_fifo(o.Priority);
    rt.Fifo = fifo.ok();
    if (!fifo.ok()) {
      tell_refused("real-time priority", static_cast<int>(o.Priority), fifo,
                   ": the real-time priority limit is %lld",
                   "LimitRTPRIO= in the unit, ulimit -r or CAP_SYS_NICE",
                   "the main loop keeps the normal policy");
    }
  }
  if (rt.Fifo || rt.Pinned) {
    std::fprintf(stderr, "veltrona-rt: main loop");
    if (rt.Fifo) {
      std::fprintf(stderr, " under SCHED_FIFO at priority %d, memory %s",
                   static_cast<int>(o.Priority), rt.MemoryLocked ? "locked" : "not locked");
    }
    if (rt.Pinned) std::fprintf(stderr, "%s on processor %d", rt.Fifo ? "," : "", static_cast<int>(o.Cpu));
    std::fprintf(stderr, "\n");
  }
}

constexpr const char* HELP_HEAD =
    "usage: veltrona-rt [options]\n"
    "\n"
    "The soft controller: serves the programming link and the web server, runs the\n"
    "stored program (veltrona_prog.bin in the working directory). Keys: R run,\n"
    "S stop, Esc end.\n"
    "\n"
    "  --help, -h, -?  this text;  --version  the version\n";

constexpr std::size_t HELP_SIZE = 8192;

void print_help() {
  print(HELP_HEAD);
  char text[HELP_SIZE];
  format_option_help(text, sizeof text);
  print(text);
}


}  // namespace

int start_up(Shell& sh, int argc, char** argv) {
  read_options(sh.Options, argc, argv);
  open_event_log(sh.Log);
  warn_ignored_words(argc, argv);
  warn_unused_options(sh.Options);
  if (const int refused = options_refused(sh.Options)) return refused;
  if (const int refused = field_io_refused(sh)) return refused;
  if (const int refused = mqtt_refused(sh)) return refused;
  read_password_file(sh);
  open_stop_signals(sh.Signals);
  // The retained store's writer starts here, before the link's and the web
  // server's threads; what it writes comes only after the load below.
  retain_prepare(sh.Retain, sh.Options.Retain, sh.Options.RetainMs);
  if (const int failed = open_controller_and_link(sh); failed != EXIT_STOPPED) return failed;
  const ListenResult modbus = start_servers(sh);
  enter_real_time(sh);
  log_start(sh);
  if (modbus != ListenResult::Ok) {
    field_io_log_server_failure(sh.Field, static_cast<std::uint16_t>(sh.Options.ModbusPort), modbus);
  }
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

int shut_down(Shell& sh) {
  notify_stopping(sh.Notify);
  // The status line ends in a carriage return only; the shell's prompt
  // must not overwrite the last one. A console nobody reads does not hold
  // up the exit for it. Off a terminal every status line has its own.
  if (sh.Status.Terminal) console_try_write("\n", 1);
  web_server_stop(sh.Web);
  field_io_stop(sh.Field);
  edge_node_stop(sh.Mqtt);
  retain_close(sh.Retain, *sh.Ctx);
  io_scan(*sh.Ctx);
  link_close(*sh.Link);
  fault_hook();
  return EXIT_STOPPED;
}

// --help and --version answer before anything starts; no option name
// begins with "--", and none is "-h" or "-?", so none ever meant anything
// else. Whole words only: options are matched by their start, and "-HTTPP="
// must stay the web port.
bool asked_for_text(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0
        || std::strcmp(argv[i], "-?") == 0) {
      print_help();
      return true;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      print("veltrona-rt ");
      print(VELTRONA_VERSION);
      print("\n");
      return true;
    }
  }
  return false;
}
