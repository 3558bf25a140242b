/*
 * Turns an argument list into a command, its words and a set of options, or into an error text,
 * and holds the help text that describes them. One pass over the arguments sorts each into a plain
 * word, a flag or an option with a value; number ranges are checked as the values are read. Only
 * when that pass ends without an error are help and version answered and the command's word count
 * compared with a table. Nothing is opened or sent here: file, device and host names are only
 * stored.
 */
#include "client_args.hpp"

#include <string_view>

#include "client_stats.hpp"
#include "client_text.hpp"
#include "link/link_frame.hpp"

namespace {

// The counts leave out the command itself and the options: "download prog.bin --block=64" has one
// word. Both bounds are included, so equal bounds demand exactly that number.
struct CommandShape {
  const char* Name;
  std::size_t MinWords;
  std::size_t MaxWords;
};

// Stands for "no upper limit" in the table, so that the range test needs no special case for
// commands that take a list.
constexpr std::size_t MANY = 100000;

// A command without a row here is refused as unknown, so a new one needs a row as well as its
// lines in help_text. "help" has no row because parse_command_line answers it before the table is
// searched. The names differ from each other, so the order of the rows does not matter.
constexpr CommandShape COMMANDS[] = {
    {"identify", 0, 0},   {"status", 0, 0},    {"run", 0, 0},        {"stop", 0, 0},
    {"cycle", 0, 0},      {"cold-start", 0, 0}, {"download", 1, 1},  {"compare", 1, 1},
    {"readback", 1, 1},   {"read", 1, MANY},   {"write", 1, MANY},   {"watch", 1, MANY},
    {"force", 1, MANY},
    {"upload", 1, 1},     {"clear-pages", 0, 0}, {"stats", 0, 0},
    {"reset-fault", 0, 0}, {"io", 0, 0},
};

// Folds the result codes of parse_integer into yes or no; text that is no number and a number out
// of range therefore end in the same "bad value" message.
bool set_number(std::string_view text, std::int64_t min, std::int64_t max, std::int64_t& out) {
  return parse_integer(text, min, max, out) == 0;
}

// Options that take a value; the value either follows "=" or is the next word.
int take_value_option(ClientOptions& o, std::string_view name, std::string_view value,
                      std::string& error) {
  // Wide enough for the largest limit below, 0xFFFFFFFF for --count, which a signed 32-bit number
  // could not hold. Each limit is chosen so that an accepted value fits the narrower field it is
  // cast to.
  std::int64_t n = 0;
  bool ok = true;
  if (name == "host" || name == "H") {
    o.Host = value;
    // An empty value can get this far, since "--host=" counts as having one; it is refused here
    // rather than stored as a setting.
    ok = !value.empty();
  } else if (name == "port" || name == "p") {
    ok = set_number(value, 1, 65535, n);
    // The field is written before ok is tested at the end, so a refused value may leave something
    // else in it. The options count only when the parse did not return ARGS_ERROR.
    o.Port = static_cast<std::uint16_t>(n);
  } else if (name == "device" || name == "d") {
    o.Device = value;
    ok = !value.empty();
  } else if (name == "baud") {
    ok = set_number(value, 1, 4000000, n);
    o.Baud = static_cast<std::int32_t>(n);
  } else if (name == "parity") {
    // The length is tested first because value[0] needs a character to read. Only the capital
    // letters match: "--parity=e" is refused.
    ok = value.size() == 1 && std::string_view("NOEMS").find(value[0]) != std::string_view::npos;
    if (ok) o.Parity = value[0];
  } else if (name == "stop-bits") {
    ok = set_number(value, 1, 2, n);
    o.StopBits = static_cast<std::int32_t>(n);
  } else if (name == "slave" || name == "s") {
    ok = set_number(value, 0, 255, n);
    o.Slave = static_cast<std::uint8_t>(n);
  } else if (name == "timeout" || name == "t") {
    // The upper limit is ten minutes. Zero is refused here, while --interval below accepts it.
    ok = set_number(value, 1, 600000, n);
    o.TimeoutMs = static_cast<int>(n);
  } else if (name == "count" || name == "n") {
    ok = set_number(value, 0, 0xFFFFFFFF, n);
    o.Count = static_cast<std::uint32_t>(n);
  } else if (name == "interval" || name == "i") {
    ok = set_number(value, 0, 3600000, n);
    o.IntervalMs = static_cast<int>(n);
  } else if (name == "tag") {
    o.Tag = value;
    // The length is counted in bytes, so a UTF-8 character outside ASCII uses up more than one
    // place of the tag.
    ok = !value.empty() && value.size() <= IDENTITY_TAG_MAX;
  } else if (name == "size") {
    ok = set_number(value, 0, DOWNLOAD_MAX_SIZE, n);
    o.Size = n;
  } else if (name == "as") {
    o.As = value;
    ok = !value.empty();
  } else if (name == "map") {
    o.Map = value;
    ok = !value.empty();
  } else if (name == "symbols") {
    o.Symbols = value;
    ok = !value.empty();
  } else if (name == "block") {
    // A block request is 9 bytes of header and the block, and the
    // controller keeps requests of up to 1280 bytes.
    ok = set_number(value, 1, PAYLOAD_STORE_SIZE - BLOCK_DATA_OFFSET, n);
    // By the figures above the largest block is 1280 - 9 = 1271 bytes; 1272 is refused here.
    o.Block = static_cast<std::uint32_t>(n);
  } else if (name == "conf") {
    o.IoConf = value;
    ok = !value.empty();
  } else if (name == "at") {
    std::int32_t first = 0;
    const int r = parse_stats_at(value, first);
    // This result gets a message of its own, as the number alone does not tell the user why a cell
    // near the end of the area is refused. Other failures fall through to the general "bad value"
    // message.
    if (r == -2) {
      error = "--at ";
      error += value;
      error += ": the reset request and its 13 figures must fit in L0..L9999";
      return ARGS_ERROR;
    }
    ok = r == 0;
    o.StatsAt = first;
  } else {
    error = "unknown option --";
    error += name;
    return ARGS_ERROR;
  }
  if (!ok) {
    // Built up with += because value and name are string views, which std::string appends but,
    // before C++26, does not join with +. The name is shown with two dashes whatever was typed:
    // "-p 0" gives: bad value "0" for --p.
    error = "bad value \"";
    error += value;
    error += "\" for --";
    error += name;
    return ARGS_ERROR;
  }
  return ARGS_OK;
}

// The names that stand alone and must not swallow the next word: in "--force prog.bin" the file
// stays a word. "watch" and "force" are also commands, but those come without a dash and never
// reach this test.
bool is_flag(std::string_view name) {
  return name == "help" || name == "h" || name == "set-identity" || name == "watch"
      || name == "reset" || name == "version" || name == "force" || name == "stop-first";
}

// Runs after the whole line is read, so "stats --at=L9000" and "--at=L9000 stats" are judged
// alike. Options are checked only for the two commands that cannot do without one; an option the
// command has no use for is not an error.
int check_words(const ParsedCommand& p, std::string& error) {
  for (const CommandShape& c : COMMANDS) {
    if (p.Command != c.Name) continue;
    // A negative StatsAt means that --at was not given. This is tested before the word count, so
    // "stats x" without --at is told about the missing option first.
    if (p.Command == "stats" && p.Options.StatsAt < 0) {
      error = "\"stats\" needs --at L<n>, the -STATS= value of the run-time";
      return ARGS_ERROR;
    }
    if (p.Command == "io" && p.Options.IoConf.empty()) {
      error = "\"io\" needs --conf FILE, the run-time's -IOCONF= file";
      return ARGS_ERROR;
    }
    if (p.Words.size() >= c.MinWords && p.Words.size() <= c.MaxWords) return ARGS_OK;
    error = "wrong number of words for \"" + p.Command + "\" (see --help)";
    return ARGS_ERROR;
  }
  error = "unknown command \"" + p.Command + "\" (see --help)";
  return ARGS_ERROR;
}

}  // namespace

// Expects a fresh `out`: the command is taken only while Command is empty, words are appended and
// flags are only ever switched on. When an option with a value is repeated, the last one wins.
// `error` is written only when ARGS_ERROR is returned. Reading starts at 1 because argv[0] is the
// program's own name.
int parse_command_line(int argc, const char* const* argv, ParsedCommand& out, std::string& error) {
  bool options_end = false;
  bool help = false;
  bool version = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    // The size test keeps the reads of word[0] and word[1] within the word and makes a lone "-" a
    // plain word. A word that starts with a dash, such as a file named "-a.bin", must come after
    // "--"; "C2=-1" needs no such care.
    if (options_end || word.size() < 2 || word[0] != '-') {
      if (out.Command.empty()) out.Command = word;
      else out.Words.emplace_back(word);
      continue;
    }
    // Only the first "--" ends the options; a second one is already a plain word by the test
    // above.
    if (word == "--") {
      options_end = true;
      continue;
    }
    // "--name=value", "--name value", "-x value" and "-x=value".
    std::string_view name = word.substr(word[1] == '-' ? 2 : 1);
    std::string_view value;
    // The split is at the first "=", so a value may hold more of them: "--tag=a=b" gives the tag
    // "a=b". A value joined on without "=" is not split off: "-p5000" is looked up as an option
    // named "p5000" and refused.
    const std::size_t equals = name.find('=');
    const bool has_value = equals != std::string_view::npos;
    if (has_value) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    // A flag given a value, as in "--force=1", goes on to take_value_option, which knows no such
    // name and reports an unknown option.
    if (is_flag(name) && !has_value) {
      // Must be kept in step with is_flag: a name added there without a branch here would end in
      // the last else and show the help.
      if (name == "set-identity") out.Options.SetIdentity = true;
      else if (name == "watch") out.Options.StatsWatch = true;
      else if (name == "reset") out.Options.StatsReset = true;
      else if (name == "force") out.Options.Force = true;
      else if (name == "stop-first") out.Options.StopFirst = true;
      else if (name == "version") version = true;
      else help = true;
      continue;
    }
    if (!has_value) {
      // Comes before the name is looked up, so a misspelt option at the end of the line is
      // reported as lacking a value, not as unknown.
      if (i + 1 >= argc) {
        error = "option ";
        error += word;
        error += " needs a value";
        return ARGS_ERROR;
      }
      // The next word is taken whatever it looks like, even with a dash in front: "--tag --force"
      // sets the tag to "--force". Moving i on keeps the loop from reading it again as a word or
      // option.
      value = argv[++i];
    }
    // The first bad option ends the parse, so "--port=0 --help" is an error and not a request for
    // help.
    if (take_value_option(out.Options, name, value, error) != ARGS_OK) return ARGS_ERROR;
  }
  // Version goes before help, and both before the command is checked, so "--help" works beside an
  // unknown command or a wrong number of words.
  if (version) return ARGS_VERSION;
  if (help || out.Command == "help") return ARGS_HELP;
  if (out.Command.empty()) return ARGS_NOTHING;
  return check_words(out, error);
}

// The limits and option names are repeated by hand from the code above, so a change there must be
// made here too. The raw string is printed as it stands and ends at the first closing parenthesis
// followed directly by a double quote, so the text must not contain that pair. It is static: the
// caller does not free it.
const char* help_text() {
  return R"(veltrona-link: drive a Veltrona run-time over its programming link.

Usage: veltrona-link [options] COMMAND [words...]

Connection options:
  -H, --host=HOST       TCP host of the run-time (default 127.0.0.1)
  -p, --port=N          TCP port of the link (default 5000, the run-time's -IPPORT=)
  -d, --device=PATH     use a serial line instead of TCP, e.g. /dev/ttyUSB0
      --baud=N          serial baud rate (default 115200)
      --parity=N|O|E|M|S  serial parity (default N)
      --stop-bits=1|2   serial stop bits (default 1)
  -s, --slave=N         station address to send to, 0..255 (default 1, the
                        run-time's -SLAVE=; 255 asks whichever station hears)
  -t, --timeout=MS      longest wait for each reply (default 1000)
  -h, --help            this text
      --version         the version of the tools

Commands:
  identify              show the station's identification and link block size
                          veltrona-link identify
  status                show run or stop, the fault mark (U12), fault code
                        (M21) and offset (L20), and the program identity
                        (size and tag, as set by the last download)
      --map=FILE        name the source line of the fault offset, from the
                        map of veltrona-st build --map
                          veltrona-link status --map motor.map
  run | stop            switch the controller to run or to stop; run looks
                        again after a few cycles and reports a stop on a
                        fault with its code and offset; a run of a running
                        controller is done (exit 0)
  reset-fault           clear a latched fault: reset U12 and the fault class
                        bits U9 and U10, clear M21 and L20, and run the two
                        passes the reset takes to show (stopped controller);
                        says what it did and whether the fault came back
  cycle                 run exactly one program cycle (only while stopped)
  cold-start            request a cold start before the next cycle
  download FILE         download a program image, verify it and have the
                        controller store it in its program file; a progress
                        bar shows on a terminal. A FILE.vasm is assembled
                        and a FILE.st compiled (as veltrona-st does)
                        first (either case); the image must pass the checker's rules
                        (veltrona-asm check), else nothing is sent. The end
                        of a download cold-starts the controller: outputs
                        and internal bits cleared, timers reloaded from
                        their presets; a running one goes on running
                          veltrona-link download prog.bin
      --force           send an image the checker finds faults in
      --stop-first      stop a running controller before the download (it
                        stays stopped: run starts it)
      --tag=TEXT        identity tag, 1..12 characters (default: eight hex
                        digits of a hash of the file, so compare finds it)
      --block=N         bytes per block (default: the station's block size)
  compare FILE          check that the controller holds FILE: its identity
                        (size and tag), then its bytes read back one by one
                          veltrona-link compare prog.bin
      --set-identity    after a restart the identity is unknown: set it from
                        FILE first, then compare the bytes
  readback FILE         read the loaded program back into FILE (its size is
                        that of the last download or identity set)
                          veltrona-link readback copy.bin
      --size=N          set the identity to N bytes (tag --tag, default
                        "readback") first, e.g. after a restart
  read RANGE...         read variables and print them as a table; a range is
                        a name (M10) or two (M10..M19 or M10..19). Bits show
                        in rows of eight with F behind a forced one; C and M
                        as signed numbers and hex, L likewise, F as numbers,
                        T as remaining time and preset
                          veltrona-link read M10..M19 U100..U131 F3 T0..T3
  write ITEM...         write variables: NAME=VALUE for words (M5=1234,
                        C2=-1, M6=0xFF), longs (L3=100000), floats (F3=2.5)
                        and timer presets in ms (T4=1500); for bits I, O, U
                        (B is U) NAME=0|1 or NAME WORD with the word set,
                        reset, invert, force1, force0 or release
                          veltrona-link write M5=1234 F3=2.5 "U100 set"
                          veltrona-link write I5 force1 U7 release
  force NAME=1|0|release...  force an I, O or U bit to 1 or 0, or release it
                          veltrona-link force I5=1 O3=release
      --symbols=FILE    read, watch, write and force also take the names of a
                        symbol file (veltrona-st build --symbols) and print
                        each name beside its cell; a name of an array or an
                        instance alone stands for all its elements or members.
                        A BOOL kept in a word is written by reading the word
                        and writing it back with the bit changed
                          veltrona-link read --symbols=pump.sym pump.speed valve[3].open
                          veltrona-link write --symbols=pump.sym pump.speed=1500 valve[3].open=1
  watch RANGE...        read the ranges again and again, refreshing in place
                          veltrona-link watch M10..M13 U0..U15 --count=20
  -n, --count=N         number of refreshes (default 0: until Ctrl-C)
  -i, --interval=MS     time between refreshes (default 500)
  upload PATH           upload one page file, or every file below a folder
                        (names relative to it), into the page directory
                          veltrona-link upload index.html --as=start.html
                          veltrona-link upload site/
      --as=NAME         the name of a single uploaded file (default: its
                        own name)
      --conf=FILE       also upload diag/io.json, the description of the
                        remote I/O stations of the run-time's -IOCONF=FILE
                        that the diagnostics pages show
      --symbols=FILE    also upload a symbol file as diag/program.sym (names
                        on the trend and watch pages)
      --map=FILE        also upload a source map as diag/program.map (the
                        fault's source line on the status page)
                          veltrona-link upload build/hmi/ --conf=io.toml --symbols=pump.sym
  clear-pages           delete every file of the page directory
  stats --at=L<n>       show the cycle statistics of a run-time started with
                        -STATS=<n>: passes, pass and cycle times (last,
                        shortest, longest, mean of the last 1000, in
                        microseconds), overruns, watchdog faults, faults and
                        the time since start or reset
                          veltrona-link stats --at=L9000 --watch
      --watch           refresh the table in place (--count, --interval)
      --reset           reset the figures first
  io --conf=FILE        show each remote I/O device of a run-time started with
                        -IOCONF=FILE: online or offline, last poll time and
                        error count, from the variables the file names; says
                        so when every figure is 0, as without -IOCONF=
                          veltrona-link io --conf=io.toml

Variable names: one letter of I O U B T C M F L (either case), then the
index 0..9999 (T: 0..99); leading zeros are allowed.

Exit status: 0 done; 1 unexpected reply or compare found a difference;
2 bad command line; 3 cannot connect or open the device; 4 the controller
refused the request (REPLY_REJECTED); 5 the controller declined it
(REPLY_DECLINED: wrong run state or identity differs); 6 no answer within
the time-out or the connection closed; 7 a local file cannot be read or
written; 8 the download was refused: the source has errors or the image
faults (--force); 9 the controller stopped on a fault (run, reset-fault).
)";
}
