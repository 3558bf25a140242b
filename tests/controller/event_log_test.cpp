// The event log's budgets, held lines and escapes, at times the test gives,
// with stderr caught in a file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "controller/event_log.hpp"

namespace {

// Stderr goes into a file of its own while this lives.
struct CaughtStderr {
  std::string Path;
  int Saved = -1;

  CaughtStderr() {
    char name[] = "/tmp/veltrona-event-log-XXXXXX";
    const int fd = mkstemp(name);
    Path = name;
    std::fflush(stderr);
    Saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~CaughtStderr() {
    dup2(Saved, STDERR_FILENO);
    close(Saved);
    unlink(Path.c_str());
  }
  std::vector<std::string> lines() const {
    std::ifstream in(Path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

// Wall times the lines show as "@<tick>", zero-padded so that text order is
// time order.
EventTime at(std::uint32_t ms) {
  EventTime t;
  t.TickMs = ms;
  std::snprintf(t.Wall.data(), t.Wall.size(), "@%07u", static_cast<unsigned>(ms));
  return t;
}

std::string wall(std::uint32_t ms) { return at(ms).Wall.data(); }

// How many events a line stands for: itself and what it says it counts.
unsigned told(const std::string& line) {
  const std::size_t held = line.find(" (");
  return held == std::string::npos ? 1u : 1u + static_cast<unsigned>(std::atoi(line.c_str() + held + 2));
}

bool in_time_order(const std::vector<std::string>& lines) {
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].substr(0, 8) < lines[i - 1].substr(0, 8)) return false;
  }
  return true;
}

// A peer opening and closing twenty times a second for three seconds, and
// two others connecting once in between: each of theirs is in the log at its
// own time, the log reads in time order, and the counts add up.
TEST(EventLog, AFloodingPeerKeepsNoOtherPeerOut) {
  CaughtStderr caught;
  EventLog log;
  unsigned flood = 0;
  for (std::uint32_t ms = 0; ms < 3000; ms += 50) {
    log_event_at(log, EventKind::LinkOpened, at(ms), "peer=127.0.0.20 slot=1");
    log_event_at(log, EventKind::LinkClosed, at(ms + 10), "peer=127.0.0.20 slot=1");
    flood += 2;
    if (ms == 1200) log_event_at(log, EventKind::LinkOpened, at(ms + 20), "peer=10.0.0.7 slot=2");
    if (ms == 1250) log_event_at(log, EventKind::LinkClosed, at(ms + 20), "peer=10.0.0.7 slot=2");
    if (ms == 2000) log_event_at(log, EventKind::LinkOpened, at(ms + 15), "peer=serial slot=0");
    flush_event_log(log, ms + 20);
  }
  flush_event_log(log, 5000);
  const std::vector<std::string> lines = caught.lines();
  EXPECT_TRUE(in_time_order(lines)) << ::testing::PrintToString(lines);
  std::vector<std::string> others;
  unsigned flooded = 0;
  for (const std::string& line : lines) {
    if (line.find("127.0.0.20") != std::string::npos) {
      flooded += told(line);
    } else {
      others.push_back(line);
    }
  }
  EXPECT_EQ(flooded, flood);
  const std::vector<std::string> expected = {wall(1220) + " link opened peer=10.0.0.7 slot=2",
                                             wall(1270) + " link closed peer=10.0.0.7 slot=2",
                                             wall(2015) + " link opened peer=serial slot=0"};
  EXPECT_EQ(others, expected);
  // The flood is told in few lines: about one written and one held a second
  // per kind, and one more around each of the others' lines.
  EXPECT_LE(lines.size(), 2u * 2u * 3u + 2u * 3u + 3u);
}

// Run, stop and fault lines are budgeted per cause and come a few a second
// before they are held: a burst of runs by the link keeps the stop by a
// fault whole, at its own time. A held line is written before any later
// line, with the time of the first it counts.
TEST(EventLog, HeldLinesKeepTheirCauseAndTimeAndComeBeforeLaterLines) {
  CaughtStderr caught;
  EventLog log;
  for (std::uint32_t ms = 0; ms < 8; ++ms) log_event_at(log, EventKind::Run, at(ms), "cause=link");
  log_event_at(log, EventKind::Fault, at(9), "code=8004 offset=3 cycle=7 count=1");
  log_event_at(log, EventKind::Stop, at(9), "cause=fault");
  log_event_at(log, EventKind::Run, at(10), "cause=link");
  flush_event_log(log, 1004);
  EXPECT_EQ(caught.lines().size(), 8u) << "held for a second only";
  flush_event_log(log, 1010);
  std::vector<std::string> expected;
  for (std::uint32_t ms = 0; ms < EVENT_BUDGET_STATE; ++ms) {
    expected.push_back(wall(ms) + " run cause=link");
  }
  expected.push_back(wall(5) + " run cause=link (2 similar suppressed until " + wall(7) + ")");
  expected.push_back(wall(9) + " fault code=8004 offset=3 cycle=7 count=1");
  expected.push_back(wall(9) + " stop cause=fault");
  expected.push_back(wall(10) + " run cause=link");
  EXPECT_EQ(caught.lines(), expected);
}

// One kind writes at most its budget a second, however many peers it comes
// from; the rest are counted in a line of the kind without details, and the
// budgets come back with the next second, also across the tick's wrap.
TEST(EventLog, AKindPastItsBudgetIsCountedWithoutDetails) {
  CaughtStderr caught;
  EventLog log;
  const std::uint32_t t0 = 0xFFFFFF00u;
  for (std::uint32_t i = 0; i < EVENT_KIND_BUDGET + 3; ++i) {
    log_event_at(log, EventKind::WebLoginRefused, at(t0 + i), "client=10.0.1.%u",
                 static_cast<unsigned>(i));
  }
  log_event_at(log, EventKind::WebLoginRefused, at(t0 + EVENT_REPEAT_MS), "client=10.0.2.1");
  const std::vector<std::string> lines = caught.lines();
  ASSERT_EQ(lines.size(), EVENT_KIND_BUDGET + 2u);
  EXPECT_EQ(lines[EVENT_KIND_BUDGET], wall(t0 + EVENT_KIND_BUDGET)
                                          + " web login refused (3 similar suppressed until "
                                          + wall(t0 + EVENT_KIND_BUDGET + 2) + ")");
  EXPECT_EQ(lines.back(), wall(t0 + EVENT_REPEAT_MS) + " web login refused client=10.0.2.1");
}

// No field can start a line of its own or send a terminal a control
// sequence: a device name with a line feed and a colour escape stays one
// line, shown escaped.
TEST(EventLog, ControlCharactersAreEscapedInEveryField) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"plain name=a.b-c", "plain name=a.b-c"},
      {"a\nb", "a\\x0Ab"},
      {"\x1b[31mred\r\t", "\\x1B[31mred\\x0D\\x09"},
      {"back\\x0a", "back\\x0a"},  // a backslash is no control: kept as it stands
      {"del\x7f", "del\\x7F"},
      {"c1 \xc2\x9b" "31m", "c1 \\xC2\\x9B31m"},
      {"\xc3\xa9t\xc2\xa0", "\xc3\xa9t\xc2\xa0"},  // letters and a no-break space are no controls
  };
  for (const Case& c : cases) {
    char out[64];
    EXPECT_EQ(escape_control(c.text, out, sizeof out), std::strlen(c.shown)) << c.text;
    EXPECT_STREQ(out, c.shown);
  }
  // An escape that does not fit whole is left out with what follows.
  char small[6];
  EXPECT_EQ(escape_control("ab\ncd", small, sizeof small), 2u);
  EXPECT_STREQ(small, "ab");

  CaughtStderr caught;
  EventLog log;
  log_event_at(log, EventKind::DeviceOffline, at(0), "name=%s errors=%u",
               "pump\n2026-12-18T23:14:28.095+01:00 fault code=8004\x1b[31m", 1u);
  const std::vector<std::string> lines = caught.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], wall(0) + " device offline name=pump\\x0A2026-12-18T23:14:28.095+01:00 "
                                "fault code=8004\\x1B[31m errors=1");
}

}  // namespace
