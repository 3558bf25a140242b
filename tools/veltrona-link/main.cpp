// veltrona-link: a command-line client for the programming link of the
// Veltrona run-time. See --help for the commands.
#include <cstdio>
#include <memory>
#include <string>

#include "client_args.hpp"
#include "client_commands.hpp"
#include "client_io.hpp"
#include "client_stats.hpp"
#include "veltrona_version.hpp"

namespace {

// Stops at the first word that is no range and reports only that one. Ranges of earlier words are
// already in the vector by then, so callers must drop it unless the result is EXIT_DONE.
int parse_ranges(const std::vector<std::string>& words, std::vector<VariableRange>& ranges) {
  for (const std::string& w : words) {
    VariableRange range{};
    const int r = parse_variable_range(w, range);
    if (r == 0) {
      ranges.push_back(range);
      continue;
    }
    // Codes -1, -2 and -4 share the last, general text; M10..T12, for example, gives -5 and the
    // text about the same area.
    std::fprintf(stderr, "veltrona-link: \"%s\" is no variable range (%s)\n", w.c_str(),
                 r == -3 ? "an index is above 9999"
                 : r == -5 ? "both ends must name the same area"
                 : r == -6 ? "the end comes before the start"
                           : "a range is a name like M10, or M10..M19");
    return EXIT_USAGE;
  }
  return EXIT_DONE;
}

// A device name takes precedence: when one is given, host and port are not used, and a failed
// serial open does not fall back to TCP. init_session comes first because it sets the address, the
// timeout and the buffers that later transfers need.
int open_link(LinkSession& s, const ClientOptions& o) {
  init_session(s, o.Slave, o.TimeoutMs);
  if (!o.Device.empty()) {
    if (open_serial_session(s, o.Device.c_str(), o.Baud, o.Parity, o.StopBits) == SESSION_OK) {
      return EXIT_DONE;
    }
    std::fprintf(stderr, "veltrona-link: cannot open the serial device %s at %d baud\n",
                 o.Device.c_str(), static_cast<int>(o.Baud));
    return EXIT_NO_CONNECTION;
  }
  const int r = open_tcp_session(s, o.Host.c_str(), o.Port);
  if (r == SESSION_OK) return EXIT_DONE;
  std::fprintf(stderr, "veltrona-link: %s %s (port %u)\n",
               r == SESSION_NO_HOST ? "cannot resolve" : "cannot connect to", o.Host.c_str(),
               static_cast<unsigned>(o.Port));
  return EXIT_NO_CONNECTION;
}

int run_command(LinkSession& s, const ParsedCommand& p) {
  const std::string& c = p.Command;
  const ClientOptions& o = p.Options;
  if (c == "identify") return command_identify(s);
  if (c == "status") return command_status(s, o);
  if (c == "reset-fault") return command_reset_fault(s);
  if (c == "run") return command_run_control(s, RUN_START);
  if (c == "stop") return command_run_control(s, RUN_STOP);
  if (c == "cycle") return command_run_control(s, RUN_ONE_CYCLE);
  if (c == "cold-start") return command_run_control(s, RUN_COLD_START);
  // This and the next three commands read Words[0] without a check, so the parsed command must
  // hold at least one word for them.
  if (c == "download") return command_download(s, o, p.Words[0]);
  if (c == "compare") return command_compare(s, o, p.Words[0]);
  if (c == "readback") return command_readback(s, o, p.Words[0]);
  if (c == "upload") return command_upload(s, o, p.Words[0]);
  if (c == "clear-pages") return command_clear_pages(s);
  if (c == "stats") return command_stats(s, o);
  if (c == "io") return command_io(s, o.IoConf);
  std::vector<VariableRange> ranges;
  if (c == "read") {
    const int r = parse_ranges(p.Words, ranges);
    return r != EXIT_DONE ? r : command_read(s, ranges);
  }
  if (c == "watch") {
    const int r = parse_ranges(p.Words, ranges);
    return r != EXIT_DONE ? r : command_watch(s, o, ranges);
  }
  // Whatever matched no name above is handled as a write. A new command therefore needs its own
  // test before this point, or its words would be parsed as write items.
  std::vector<WriteItem> items;
  std::string error;
  if (parse_write_words(p.Words, items, error) != 0) {
    std::fprintf(stderr, "veltrona-link: %s\n", error.c_str());
    return EXIT_USAGE;
  }
  return command_write(s, items);
}

// Words are checked before anything is sent, so a typing error never
// leaves half of a command done.
int check_words_first(const ParsedCommand& p) {
  // Only the verdict is kept; run_command parses the same words again to get the values. Commands
  // other than these three pass unchecked.
  if (p.Command == "read" || p.Command == "watch") {
    std::vector<VariableRange> ranges;
    return parse_ranges(p.Words, ranges);
  }
  if (p.Command == "write") {
    std::vector<WriteItem> items;
    std::string error;
    if (parse_write_words(p.Words, items, error) != 0) {
      std::fprintf(stderr, "veltrona-link: %s\n", error.c_str());
      return EXIT_USAGE;
    }
  }
  return EXIT_DONE;
}

}  // namespace

int main(int argc, char** argv) {
  ParsedCommand p;
  std::string error;
  const int parsed = parse_command_line(argc, argv, p, error);
  if (parsed == ARGS_VERSION) {
    std::printf("veltrona-link %s\n", VELTRONA_VERSION);
    return EXIT_DONE;
  }
  if (parsed == ARGS_HELP) {
    std::fputs(help_text(), stdout);
    return EXIT_DONE;
  }
  if (parsed != ARGS_OK) {
    std::fprintf(stderr, "veltrona-link: %s\n", error.c_str());
    return EXIT_USAGE;
  }
  // Runs before the link is opened, so a mistyped range ends with EXIT_USAGE even when the
  // controller cannot be reached.
  int r = check_words_first(p);
  if (r != EXIT_DONE) return r;
  // The pointer frees the session's memory on every return, but Fd is a plain number and its
  // socket stays open until close_session. Any return added after a successful open_link must
  // therefore close the session first.
  auto session = std::make_unique<LinkSession>();
  r = open_link(*session, p.Options);
  if (r != EXIT_DONE) return r;
  // The command's result is held in r across the close, so it becomes the exit status.
  r = run_command(*session, p);
  close_session(*session);
  return r;
}
