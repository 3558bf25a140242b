/*
 * Checks the status line's text and timing and the pacing of watchdog pings. The current time is
 * passed in as a number, so the tests need no waiting and can place it just before or on a limit.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/console.hpp"

namespace {

TEST(StatusLine, Format) {
  char text[STATUS_TEXT_SIZE];
  struct Case {
    char mark, fault;
    std::uint16_t code;
    std::uint32_t counter;
    const char* line;
  };
  // A blank fault mark keeps its column, the code is four upper-case hex digits, and the counter
  // may reach its full ten digits.
  const Case cases[] = {
      {'S', ' ', 0, 1, "S -   - 0000 - 1\r"},
      {'R', 'E', 0x800d, 4294967295u, "R - E - 800D - 4294967295\r"},
  };
  for (const Case& c : cases) {
    const std::size_t n = format_status_line(text, c.mark, c.fault, c.code, c.counter);
    EXPECT_EQ(std::string(text, n), c.line);
  }
  // The last argument replaces the carriage return, which lets a terminal overwrite the line in
  // place.
  const std::size_t n = format_status_line(text, 'R', 'E', 0x800d, 4294967295u, '\n');
  EXPECT_EQ(std::string(text, n), "R - E - 800D - 4294967295\n");
}

TEST(StatusLine, WhenALineIsDue) {
  const StatusLine none;
  const StatusLine last{true, 'R', ' ', 0, 1000, false, 0};
  // A line refused at 1010 is not tried again within that millisecond, even if the mark has
  // changed.
  const StatusLine refused{true, 'R', ' ', 0, 1000, true, 1010};
  const StatusLine quiet{true, 'R', ' ', 0, 1000, false, 0, false};
  const StatusLine quiet_none{false, 0, 0, 0, 0, false, 0, false};
  struct Case {
    const char* what;
    const StatusLine& line;
    char mark, fault;
    std::uint16_t code;
    std::uint32_t now;
    bool due;
  };
  // Limits are inclusive. In the wrapped case the tick passes zero, but unsigned subtraction still
  // yields STATUS_INTERVAL_MS.
  const Case cases[] = {
      {"first line", none, 'S', ' ', 0, 0, true},
      {"nothing changed, too soon", last, 'R', ' ', 0, 1000 + STATUS_INTERVAL_MS - 1, false},
      {"nothing changed, interval over", last, 'R', ' ', 0, 1000 + STATUS_INTERVAL_MS, true},
      {"mark changed", last, 'S', ' ', 0, 1001, true},
      {"fault mark changed", last, 'R', 'E', 0, 1001, true},
      {"code changed", last, 'R', ' ', 0x8004, 1001, true},
      {"refused this millisecond", refused, 'S', ' ', 0, 1010, false},
      {"refused earlier", refused, 'S', ' ', 0, 1011, true},
      {"tick wrapped", StatusLine{true, 'R', ' ', 0, 0xFFFFFFF0u, false, 0}, 'R', ' ', 0,
       0xFFFFFFF0u + STATUS_INTERVAL_MS, true},
      // Not a terminal: changes at once, otherwise one line a minute.
      {"quiet, first line", quiet_none, 'S', ' ', 0, 0, true},
      {"quiet, nothing changed", quiet, 'R', ' ', 0, 1000 + STATUS_QUIET_INTERVAL_MS - 1, false},
      {"quiet, the minute is over", quiet, 'R', ' ', 0, 1000 + STATUS_QUIET_INTERVAL_MS, true},
      {"quiet, mark changed", quiet, 'S', ' ', 0, 1001, true},
      {"quiet, fault mark changed", quiet, 'R', 'E', 0, 1001, true},
      {"quiet, code changed", quiet, 'R', ' ', 0x8004, 1001, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(status_line_due(c.line, c.mark, c.fault, c.code, c.now), c.due);
  }
}

}  // namespace

#include "platform/service_notify.hpp"

namespace {

TEST(ServiceNotify, TheWatchdogIsFedAtHalfItsTime) {
  EXPECT_EQ(watchdog_ping_interval_us(0), 0u);
  // Half of 1 rounds down to 0, which would mean no watchdog, so 1 is expected.
  EXPECT_EQ(watchdog_ping_interval_us(1), 1u);
  EXPECT_EQ(watchdog_ping_interval_us(10000000), 5000000u);
  ServiceNotify n;
  EXPECT_FALSE(watchdog_ping_due(n, 1u << 30)) << "no watchdog, no pings";
  n.PingEveryUs = 100;
  n.LastPingUs = 1000;
  EXPECT_FALSE(watchdog_ping_due(n, 1099));
  EXPECT_TRUE(watchdog_ping_due(n, 1100));
  // The ping is due at 1000 + 100 = 1100, hence 70 left at 1030. Once overdue the wait is 0 and
  // does not wrap, and without a watchdog it is the largest value, so it never shortens another
  // wait.
  EXPECT_EQ(time_to_watchdog_ping(n, 1030), 70u);
  EXPECT_EQ(time_to_watchdog_ping(n, 1200), 0u);
  EXPECT_EQ(time_to_watchdog_ping(ServiceNotify{}, 5), UINT64_MAX);
}

}  // namespace
