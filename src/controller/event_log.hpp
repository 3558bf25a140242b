#pragma once
#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

// The event log: one line per event on stderr, "<ISO 8601 time> <event>
// <details>", for whoever runs the controller unattended (a journal, a file).
// It is written only when stderr is not a terminal, so the console a person
// watches shows the start-up messages and the status line alone.
//
// Each kind of event is limited to one line a second: the ones that come
// sooner are counted, and the next line of that kind (or, once the second is
// over, a line of its own) says how many were suppressed. A line stderr
// cannot take at once is dropped and counted as well, so a stalled log never
// holds up a controller cycle. Storage is this record; nothing is allocated.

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
  Count
};
constexpr std::size_t EVENT_KIND_COUNT = static_cast<std::size_t>(EventKind::Count);

constexpr std::uint32_t EVENT_REPEAT_MS = 1000;
constexpr std::size_t EVENT_LINE_SIZE = 512;

struct EventRate {
  bool Seen = false;            // a line of this kind has been written
  std::uint32_t LastMs = 0;     // tick of that line
  std::uint32_t Suppressed = 0; // lines held back since
};

struct EventLog {
  bool Enabled = false;
  std::array<EventRate, EVENT_KIND_COUNT> Rates{};
  std::uint32_t SuppressedTotal = 0;  // over every kind, so the flush costs nothing when 0
  std::uint32_t Lost = 0;             // lines stderr could not take
};

// Enables the log when stderr is not a terminal.
void open_event_log(EventLog& log);

// What the rate limit says about one line of kind at tick now.
struct EventAdmission {
  bool Write = false;
  std::uint32_t Suppressed = 0;  // lines of this kind held back before this one
};
EventAdmission admit_event(EventLog& log, EventKind kind, std::uint32_t now);

// Writes one event line, printf-style details after the event word, when the
// log is enabled and the rate limit lets it through.
void log_event(EventLog& log, EventKind kind, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Writes the "suppressed" lines of kinds whose second has passed since their
// last line. Called from the main loop, so a burst that ended is still told.
void flush_event_log(EventLog& log, std::uint32_t now);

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
