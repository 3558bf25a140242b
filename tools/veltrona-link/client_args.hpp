#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The command line of veltrona-link: options anywhere, then a command and
// its words.
struct ClientOptions {
  std::string Host = "127.0.0.1";
  std::uint16_t Port = 5000;
  std::string Device;             // a serial device; empty means TCP
  std::int32_t Baud = 115200;
  std::int32_t Parity = 'N';
  std::int32_t StopBits = 1;
  std::uint8_t Slave = 1;         // the station addressed; 255 any
  int TimeoutMs = 1000;
  std::uint32_t Count = 0;        // watch: refreshes; 0 until Ctrl-C
  int IntervalMs = 500;           // watch: time between refreshes
  std::string Tag;                // download/compare/readback: identity tag; empty: from content
  std::int64_t Size = -1;         // readback: program size to set first; -1 not given
  std::string As;                 // upload of one file: the name on the controller
  std::uint32_t Block = 0;        // transfer block size; 0: the one the controller names
  bool SetIdentity = false;       // compare: set the identity from the file first
  std::int32_t StatsAt = -1;      // stats: the reset request's index in L; -1 not given
  bool StatsWatch = false;        // stats: refresh in place
  bool StatsReset = false;        // stats: reset the figures first
  std::string IoConf;             // io: the run-time's -IOCONF= file
  bool Force = false;             // download: send an image the checker finds faults in
  bool StopFirst = false;         // download: stop a running controller first
  std::string Map;                // status: a source map written by veltrona-st --map; upload: sent beside the pages
  std::string Symbols;            // read, watch, write, force: names from this symbol file; upload: sent beside the pages
};

struct ParsedCommand {
  ClientOptions Options;
  std::string Command;
  std::vector<std::string> Words;
};

constexpr int ARGS_OK = 0;
constexpr int ARGS_HELP = 1;
constexpr int ARGS_VERSION = 2;
constexpr int ARGS_NOTHING = 3;  // no command and no option asking for help or the version
constexpr int ARGS_ERROR = -1;

// ARGS_OK, ARGS_HELP when help was asked for, ARGS_NOTHING when no command
// was given,
// ARGS_VERSION for --version, or
// ARGS_ERROR with the reason in error: an unknown option or command, a bad
// option value, or the wrong number of words for the command.
int parse_command_line(int argc, const char* const* argv, ParsedCommand& out, std::string& error);

// The text --help prints.
const char* help_text();
