#pragma once
#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "platform/clock.hpp"

// The event log: one line per event on stderr, "<ISO 8601 time> <event>
// <details>", for whoever runs the controller unattended (a journal, a file).
// It is written only when stderr is not a terminal, so the console a person
// watches shows the start-up messages and the status line alone.
//
// What an event is about is the first word of its details (its peer, client,
// device, cause or fault code), and each kind of event about one thing has a
// budget of EVENT_BUDGET lines a second (run, stop and fault lines
// EVENT_BUDGET_STATE), so a peer that floods the log keeps nobody else out of
// it, and a stop keeps its cause when a flood of other stops came before it.
// Beyond its budget the first event held back is kept whole, its own time
// and details, and the ones after it are counted; that line, ending in
// "(<n> similar suppressed until <time of the last>)", is written before any
// later line, and by the first flush a second after it happened. So the log
// reads in the order things happened, and no line carries a later time than
// the event it tells. One kind writes at most EVENT_KIND_BUDGET lines a second
// whatever they are about; beyond that, its events are only counted, in a
// line of the kind without details.
//
// Control characters in the details are written as "\xNN" (as device names
// already are), so no field can start a line of its own or drive a
// terminal. A line stderr cannot take at once is dropped and counted, so a
// stalled log never holds up a controller cycle. Storage is this record;
// nothing is allocated.

enum class EventKind : std::uint8_t {
  Start,
  Program,
  Run,
  Stop,
  Fault,
  DownloadBegun,
  DownloadVerified,
  DownloadStored,
  DownloadDeclined,
  DownloadNotStored,
  DownloadDropped,
  LinkOpened,
  LinkClosed,
  WebLoginAccepted,
  WebLoginRefused,
  ShutDown,
  DeviceOnline,
  DeviceOffline,
  OutputsSafe,
  ModbusFailed,
  MqttConnected,
  MqttBirth,
  MqttDeath,
  MqttRebirthAsked,
  MqttCommandRefused,
  MqttStoreFull,
  Retained,
  PageDropped,
  Count
};
constexpr std::size_t EVENT_KIND_COUNT = static_cast<std::size_t>(EventKind::Count);

constexpr std::uint32_t EVENT_REPEAT_MS = 1000;  // the window of every budget
constexpr std::uint32_t EVENT_BUDGET = 1;
constexpr std::uint32_t EVENT_BUDGET_STATE = 5;  // run, stop, fault
constexpr std::uint32_t EVENT_KIND_BUDGET = 16;
// Budgets of one kind about one thing kept at once; when they are all in
// use, the one unused longest is given up.
constexpr std::size_t EVENT_BUDGETS = 32;
constexpr std::size_t EVENT_LINE_SIZE = 512;

// When an event happened: the tick for the budgets, the wall-clock time for
// its line.
struct EventTime {
  std::uint32_t TickMs = 0;
  std::array<char, ISO_TIME_SIZE> Wall{};
};
EventTime event_time_now();

// Lines written within one budget's second.
struct EventWindow {
  bool Started = false;
  std::uint32_t StartMs = 0;
  std::uint32_t Written = 0;
};

// Events held back since the log's last line: the first whole, the rest
// counted.
struct EventHeld {
  std::uint32_t Count = 0;  // 0: none held
  std::uint32_t FirstMs = 0;
  std::array<char, ISO_TIME_SIZE> FirstWall{};
  std::array<char, ISO_TIME_SIZE> LastWall{};
  std::array<char, EVENT_LINE_SIZE> Details{};  // the first one's, escaped
};

// One kind of event about one thing.
struct EventBudget {
  bool Used = false;
  EventKind Kind = EventKind::Start;
  std::uint32_t About = 0;   // a hash of the first word of the details
  std::uint32_t LastMs = 0;  // its last event, to give up the one unused longest
  EventWindow Window;
  EventHeld Held;
};

// One kind, whatever its events are about.
struct EventKindBudget {
  EventWindow Window;
  EventHeld Held;  // counted only: its details stay empty
};

struct EventLog {
  bool Enabled = false;
  std::array<EventBudget, EVENT_BUDGETS> Budgets{};
  std::array<EventKindBudget, EVENT_KIND_COUNT> Kinds{};
  std::uint32_t HeldOpen = 0;  // budgets and kinds holding events: the flush costs nothing at 0
  std::uint32_t HeldSinceMs = 0;  // tick of the oldest event held
  std::uint32_t Lost = 0;      // lines stderr could not take
};

// Enables the log when stderr is not a terminal.
void open_event_log(EventLog& log);

// Writes one event line, printf-style details after the event word, when the
// log is enabled and the budgets let it through.
void log_event(EventLog& log, EventKind kind, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The same at a time given (the log need not be enabled).
void log_event_at(EventLog& log, EventKind kind, const EventTime& at, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Writes what was held back once the first of it is a second old. Called
// from the main loop, so a burst that ended is still told.
void flush_event_log(EventLog& log, std::uint32_t now);

// Copies text into out (cap bytes, NUL-terminated) with every control
// character (C0, DEL, and C1 in UTF-8) as "\xNN"; an escape that does not
// fit whole is left out with everything after it.
// The length written.
std::size_t escape_control(const char* text, char* out, std::size_t cap);

// The words the log uses for each event kind ("run", "link opened", ...).
const char* event_name(EventKind kind);

// "a.b.c.d" of an IPv4 address in network byte order, into text (at least
// 16 bytes).
void ipv4_text(std::uint32_t address, char* text);

// The calls the programming link and the web server make. The peer is an IPv4
// address in network byte order, or 0 for the serial line (shown as "serial").
enum class DownloadStep : std::uint8_t { Begun, Verified, Stored, Declined, NotStored };
void log_download(EventLog& log, DownloadStep step, std::uint32_t peer);
// An open download given up: its connection closed, or it heard nothing for
// too long (silent).
void log_download_dropped(EventLog& log, std::uint32_t peer, bool silent);
void log_link_connection(EventLog& log, bool opened, std::uint32_t peer, std::uint32_t slot);
void log_web_login(EventLog& log, bool accepted, std::uint32_t client);

// Appends printf-style text to out (cap bytes) after its first size bytes,
// keeping the NUL; what does not fit is cut. The new size.
std::size_t vappend_text(char* out, std::size_t cap, std::size_t size, const char* format,
                         va_list args);
std::size_t append_text(char* out, std::size_t cap, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
