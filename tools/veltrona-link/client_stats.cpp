#include "client_stats.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include "client_commands.hpp"
#include "client_text.hpp"
#include "platform/console.hpp"
#include "platform/signals.hpp"
#include "platform/sockets.hpp"

namespace {

// Label and unit of one figure. An empty Unit marks a plain count, which format_stats tests for.
struct FieldText {
  const char* Name;
  const char* Unit;
};

// By StatsField.
constexpr FieldText FIELD_TEXT[STATS_FIELD_COUNT] = {
    {"passes", ""},
    {"pass time, last", "us"},
    {"pass time, shortest", "us"},
    {"pass time, longest", "us"},
    {"pass time, mean of last 1000", "us"},
    {"cycle time, last", "us"},
    {"cycle time, shortest", "us"},
    {"cycle time, longest", "us"},
    {"cycle time, mean of last 1000", "us"},
    {"overruns", ""},
    {"watchdog faults", ""},
    {"faults raised", ""},
    {"time since start or reset", "ms"},
    {"cycle start lateness, last", "us"},
    {"start lateness, p99 of 10000", "us"},
    {"start lateness, p99.9 of 10000", "us"},
    {"start lateness, largest", "us"},
};

// How long --reset waits for the run-time to take the request: cycles can
// be long, so it is the reply time-out, at least a second.
int reset_wait_ms(const LinkSession& s) { return s.TimeoutMs > 1000 ? s.TimeoutMs : 1000; }

// Fetches the request cell for the polling in request_reset. An empty result counts as 0, and
// value is untouched on failure.
int read_reset_request(LinkSession& s, std::uint16_t first, std::uint32_t& value) {
  std::vector<VariableValue> values;
  const int r = read_range_values(s, VariableRange{AREA_L, first, 1}, values);
  if (r == EXIT_DONE) value = values.empty() ? 0 : values[0].Raw;
  return r;
}

// Writes the request, then polls the same cell until it holds something else; that change is the
// only sign that the request was taken.
int request_reset(LinkSession& s, std::uint16_t first) {
  // Eight bytes is the longest message build_write_variable makes: four of header and four of
  // value for a long.
  std::uint8_t req[8];
  const WriteItem item{AREA_L, first, STATS_RESET_REQUEST};
  const std::string what = "write " + variable_name(AREA_L, first);
  int r = check_done(s, transact(s, req, build_write_variable(item, req)), what);
  if (r != EXIT_DONE) return r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(reset_wait_ms(s));
  for (;;) {
    std::uint32_t value = 0;
    r = read_reset_request(s, first, value);
    if (r != EXIT_DONE) return r;
    if (value != STATS_RESET_REQUEST) return EXIT_DONE;
    // Tested after the read, so the cell is looked at least once, and once more after the last
    // sleep.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::fprintf(stderr,
               "veltrona-link: %s still holds the reset request: is the run-time started "
               "with -STATS=%u?\n",
               variable_name(AREA_L, first).c_str(), static_cast<unsigned>(first));
  return EXIT_FAILED;
}

// In place, the cursor goes up by the number of lines drawn last time and each line is erased
// before it is rewritten, so a shorter text leaves no old characters behind. Otherwise a blank
// line separates the tables.
void show(const std::vector<std::string>& lines, bool in_place, std::size_t shown, bool again) {
  if (in_place) {
    // Skipped for the first table: terminals commonly take a count of 0 as 1 and would move up
    // over an unrelated line.
    if (shown > 0) std::printf("\x1b[%zuA", shown);
    for (const std::string& line : lines) std::printf("\x1b[2K%s", line.c_str());
  } else {
    if (again) std::printf("\n");
    for (const std::string& line : lines) std::fputs(line.c_str(), stdout);
  }
  std::fflush(stdout);
}

}  // namespace

int parse_stats_at(std::string_view text, std::int32_t& first) {
  if (!text.empty() && (text[0] == 'L' || text[0] == 'l')) text.remove_prefix(1);
  std::int64_t n = 0;
  // parse_integer accepts a sign, so this check is what refuses "L-5" and "+5". Hexadecimal still
  // passes: "L0x64" gives 100.
  if (text.empty() || text[0] < '0' || text[0] > '9') return -1;
  if (parse_integer(text, 0, MAX_VARIABLE_INDEX, n) != 0) return -1;
  if (!stats_range_fits(n)) return -2;
  first = static_cast<std::int32_t>(n);
  return 0;
}

std::vector<std::string> format_stats(const std::uint32_t (&values)[STATS_FIELD_COUNT]) {
  std::vector<std::string> lines;
  for (std::uint32_t f = 0; f < STATS_FIELD_COUNT; ++f) {
    char text[96];
    std::snprintf(text, sizeof text, "%-30s %10lu %s\n", FIELD_TEXT[f].Name,
                  static_cast<unsigned long>(values[f]), FIELD_TEXT[f].Unit);
    std::string line = text;
    // No unit: no blank before the line end.
    if (FIELD_TEXT[f].Unit[0] == '\0') line.erase(line.size() - 2, 1);
    lines.push_back(line);
  }
  return lines;
}

int read_stats(LinkSession& s, std::uint16_t first, std::uint32_t (&values)[STATS_FIELD_COUNT]) {
  std::vector<VariableValue> read;
  // Starts one past the request cell. The sum must still be a valid index, which parse_stats_at
  // checks through stats_range_fits.
  const VariableRange range{AREA_L, static_cast<std::uint16_t>(first + 1u), STATS_FIELD_COUNT};
  const int r = read_range_values(s, range, read);
  if (r != EXIT_DONE) return r;
  // A short answer must not reach the copy below, which indexes every field.
  if (read.size() != STATS_FIELD_COUNT) return EXIT_FAILED;
  for (std::uint32_t f = 0; f < STATS_FIELD_COUNT; ++f) values[f] = read[f].Raw;
  return EXIT_DONE;
}

int command_stats(LinkSession& s, const ClientOptions& o) {
  const auto first = static_cast<std::uint16_t>(o.StatsAt);
  if (o.StatsReset) {
    const int r = request_reset(s, first);
    if (r != EXIT_DONE) return r;
    std::printf("statistics reset\n");
  }
  // Ctrl-C is read between refreshes, so the last table stays whole.
  StopSignals stop;
  // Signals are opened for --watch only. If that fails, watching goes on and the wait is given no
  // descriptors.
  const bool have_signals = o.StatsWatch && open_stop_signals(stop) == 0;
  const bool in_place = o.StatsWatch && stdout_is_terminal();
  // A count of 0 repeats until a signal or a failed read.
  const std::uint32_t count = o.StatsWatch ? o.Count : 1;
  std::size_t shown = 0;
  for (std::uint32_t n = 0; count == 0 || n < count; ++n) {
    // Waiting comes before every table but the first, so there is no delay ahead of the first or
    // after the last.
    if (n > 0) {
      bool readable = false;
      wait_readable(&stop.Fd, have_signals ? 1 : 0, o.IntervalMs, &readable);
      if (have_signals && stop_signal_arrived(stop)) break;
    }
    std::uint32_t values[STATS_FIELD_COUNT] = {};
    const int r = read_stats(s, first, values);
    if (r != EXIT_DONE) return r;
    const std::vector<std::string> lines = format_stats(values);
    show(lines, in_place, shown, n > 0);
    shown = lines.size();
  }
  return EXIT_DONE;
}
