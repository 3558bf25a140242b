// veltrona-link: a command-line client for the programming link of the
// Veltrona run-time. See --help for the commands.
#include <cstdio>
#include <memory>
#include <string>

#include "client_args.hpp"
#include "client_commands.hpp"
#include "client_io.hpp"
#include "client_stats.hpp"
#include "client_symbols.hpp"
#include "veltrona_version.hpp"

namespace {

// The words of the commands that name variables, checked before anything is
// sent, so a typing error never leaves half of a command done.
struct Words {
  SymbolTable Table;
  std::vector<WatchItem> Reads;
  std::vector<WriteItem> Writes;
  std::vector<NamedWrite> NamedWrites;
};

int parse_words(const ParsedCommand& p, Words& w) {
  const std::string& c = p.Command;
  if (c != "read" && c != "watch" && c != "write" && c != "force") return EXIT_DONE;
  const bool named = !p.Options.Symbols.empty();
  if (named && !read_symbols(p.Options.Symbols, w.Table)) return EXIT_FILE;
  std::string error;
  int r = 0;
  if (c == "read" || c == "watch") r = parse_watch_words(p.Words, named ? &w.Table : nullptr, w.Reads, error);
  else if (c == "force" || named) r = parse_named_writes(p.Words, w.Table, c == "force", w.NamedWrites, error);
  else r = parse_write_words(p.Words, w.Writes, error);
  if (r == 0) return EXIT_DONE;
  std::fprintf(stderr, "veltrona-link: %s\n", error.c_str());
  return EXIT_USAGE;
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

int run_command(LinkSession& s, const ParsedCommand& p, const Words& w) {
  const std::string& c = p.Command;
  const ClientOptions& o = p.Options;
  if (c == "identify") return command_identify(s);
  if (c == "status") return command_status(s, o);
  if (c == "reset-fault") return command_reset_fault(s);
  if (c == "run") return command_run_control(s, RUN_START);
  if (c == "stop") return command_run_control(s, RUN_STOP);
  if (c == "cycle") return command_run_control(s, RUN_ONE_CYCLE);
  if (c == "cold-start") return command_run_control(s, RUN_COLD_START);
  if (c == "download") return command_download(s, o, p.Words[0]);
  if (c == "compare") return command_compare(s, o, p.Words[0]);
  if (c == "readback") return command_readback(s, o, p.Words[0]);
  if (c == "upload") return command_upload(s, o, p.Words[0]);
  if (c == "clear-pages") return command_clear_pages(s);
  if (c == "stats") return command_stats(s, o);
  if (c == "io") return command_io(s, o.IoConf);
  if (c == "read") return command_read(s, w.Reads);
  if (c == "watch") return command_watch(s, o, w.Reads);
  if (c == "force" || !w.NamedWrites.empty()) return command_named_write(s, w.NamedWrites, c == "force");
  return command_write(s, w.Writes);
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
  // Nothing to do is a wrong command line, as for the other tools.
  if (parsed == ARGS_NOTHING) {
    std::fputs("veltrona-link: no command given (veltrona-link --help lists them)\n", stderr);
    return EXIT_USAGE;
  }
  if (parsed != ARGS_OK) {
    std::fprintf(stderr, "veltrona-link: %s\n", error.c_str());
    return EXIT_USAGE;
  }
  auto words = std::make_unique<Words>();
  int r = parse_words(p, *words);
  if (r != EXIT_DONE) return r;
  auto session = std::make_unique<LinkSession>();
  r = open_link(*session, p.Options);
  if (r != EXIT_DONE) return r;
  r = run_command(*session, p, *words);
  close_session(*session);
  return r;
}
