#include "controller/event_log.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/clock.hpp"
#include "platform/console.hpp"

namespace {

constexpr const char* EVENT_NAMES[EVENT_KIND_COUNT] = {
    "start", "program", "run", "stop", "fault",
    "download begun", "download verified", "download stored", "download declined",
    "download not stored", "download dropped",
    "link opened", "link closed", "web login accepted", "web login refused", "shut-down",
    "device online", "device offline", "outputs safe", "modbus server failed",
};

std::size_t index_of(EventKind kind) { return static_cast<std::size_t>(kind); }

// Appends to a line being built; text beyond the line's end is cut, and the
// line always keeps room for its line feed.
struct LineText {
  char Text[EVENT_LINE_SIZE];
  std::size_t Size = 0;

  // One byte stays free for the "\n".
  void vappend(const char* format, va_list args) {
    Size = vappend_text(Text, sizeof Text - 1, Size, format, args);
  }

  void append(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    vappend(format, args);
    va_end(args);
  }
};

void start_line(LineText& line, EventKind kind) {
  char time[ISO_TIME_SIZE];
  format_iso_time_now(time);
  line.append("%s %s", time, event_name(kind));
}

void finish_line(EventLog& log, LineText& line) {
  if (log.Lost > 0) line.append(" (%u lines lost)", static_cast<unsigned>(log.Lost));
  line.Text[line.Size++] = '\n';
  if (error_try_write(line.Text, line.Size)) {
    log.Lost = 0;
  } else {
    ++log.Lost;
  }
}

void write_suppressed(EventLog& log, EventKind kind, std::uint32_t count) {
  LineText line;
  start_line(line, kind);
  line.append(" (%u similar suppressed)", static_cast<unsigned>(count));
  finish_line(log, line);
}

void peer_text(std::uint32_t peer, char* text) {
  if (peer == 0) {
    std::snprintf(text, 16, "serial");
  } else {
    ipv4_text(peer, text);
  }
}

EventKind download_kind(DownloadStep step) {
  switch (step) {
    case DownloadStep::Begun: return EventKind::DownloadBegun;
    case DownloadStep::Verified: return EventKind::DownloadVerified;
    case DownloadStep::Stored: return EventKind::DownloadStored;
    case DownloadStep::Declined: return EventKind::DownloadDeclined;
    case DownloadStep::NotStored: return EventKind::DownloadNotStored;
  }
  return EventKind::DownloadNotStored;
}

}  // namespace

void open_event_log(EventLog& log) {
  log = EventLog{};
  log.Enabled = !stderr_is_terminal();
}

const char* event_name(EventKind kind) {
  const std::size_t i = index_of(kind);
  return i < EVENT_KIND_COUNT ? EVENT_NAMES[i] : "event";
}

EventAdmission admit_event(EventLog& log, EventKind kind, std::uint32_t now) {
  EventRate& rate = log.Rates[index_of(kind)];
  if (rate.Seen && now - rate.LastMs < EVENT_REPEAT_MS) {
    ++rate.Suppressed;
    ++log.SuppressedTotal;
    return EventAdmission{false, 0};
  }
  const EventAdmission admitted{true, rate.Suppressed};
  log.SuppressedTotal -= rate.Suppressed;
  rate = EventRate{true, now, 0};
  return admitted;
}

void log_event(EventLog& log, EventKind kind, const char* format, ...) {
  if (!log.Enabled) return;
  const EventAdmission admitted = admit_event(log, kind, tick_ms());
  if (!admitted.Write) return;
  LineText line;
  start_line(line, kind);
  line.append(" ");
  va_list args;
  va_start(args, format);
  line.vappend(format, args);
  va_end(args);
  if (admitted.Suppressed > 0) {
    line.append(" (%u similar suppressed)", static_cast<unsigned>(admitted.Suppressed));
  }
  finish_line(log, line);
}

void flush_event_log(EventLog& log, std::uint32_t now) {
  if (log.SuppressedTotal == 0) return;
  for (std::size_t i = 0; i < EVENT_KIND_COUNT; ++i) {
    EventRate& rate = log.Rates[i];
    if (rate.Suppressed == 0 || now - rate.LastMs < EVENT_REPEAT_MS) continue;
    const std::uint32_t count = rate.Suppressed;
    log.SuppressedTotal -= count;
    // The report counts as this kind's line: the next event of the kind waits
    // its second like any other.
    rate = EventRate{true, now, 0};
    if (log.Enabled) write_suppressed(log, static_cast<EventKind>(i), count);
  }
}

void ipv4_text(std::uint32_t address, char* text) {
  unsigned char b[4];
  std::memcpy(b, &address, sizeof b);  // network byte order: the first octet first
  std::snprintf(text, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

void log_download(EventLog& log, DownloadStep step, std::uint32_t peer) {
  char text[16];
  peer_text(peer, text);
  log_event(log, download_kind(step), "peer=%s", text);
}

void log_download_dropped(EventLog& log, std::uint32_t peer, bool silent) {
  char text[16];
  peer_text(peer, text);
  log_event(log, EventKind::DownloadDropped, "peer=%s cause=%s", text,
            silent ? "silent" : "closed");
}

void log_link_connection(EventLog& log, bool opened, std::uint32_t peer, std::uint32_t slot) {
  char text[16];
  peer_text(peer, text);
  log_event(log, opened ? EventKind::LinkOpened : EventKind::LinkClosed, "peer=%s slot=%u", text,
            static_cast<unsigned>(slot));
}

void log_web_login(EventLog& log, bool accepted, std::uint32_t client) {
  char text[16];
  ipv4_text(client, text);
  log_event(log, accepted ? EventKind::WebLoginAccepted : EventKind::WebLoginRefused, "client=%s",
            text);
}

std::size_t vappend_text(char* out, std::size_t cap, std::size_t size, const char* format,
                         va_list args) {
  if (size + 1 >= cap) return size;
  const int n = std::vsnprintf(out + size, cap - size, format, args);
  if (n <= 0) return size;
  const std::size_t room = cap - size - 1;
  return size + (static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room);
}

std::size_t append_text(char* out, std::size_t cap, std::size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  size = vappend_text(out, cap, size, format, args);
  va_end(args);
  return size;
}
