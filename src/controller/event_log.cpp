/*
 * Limits, escapes and writes event lines to stderr. An event goes through vlog_event_at, which
 * checks the budget of its subject and that of its kind, then either writes a line or holds the
 * event back. Held events leave through write_held, ahead of the next line, when a budget holding
 * events is reused, or from flush_event_log when nothing else comes. All state sits in the
 * caller's EventLog and is changed without a lock, so calls on one log must not overlap.
 */
#include "controller/event_log.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/clock.hpp"
#include "platform/console.hpp"

namespace {

// Indexed by the value of EventKind, so the order must match the enum. A name left out at the end
// would compile and leave a null pointer.
constexpr const char* EVENT_NAMES[EVENT_KIND_COUNT] = {
    "start", "program", "run", "stop", "fault",
    "download begun", "download verified", "download stored", "download declined",
    "download not stored", "download dropped",
    "link opened", "link closed", "web login accepted", "web login refused", "shut-down",
    "device online", "device offline", "outputs safe", "modbus server failed",
    "mqtt connected", "mqtt birth", "mqtt death", "mqtt rebirth asked", "mqtt command refused",
    "mqtt store full",
    "retained", "page dropped",
};

std::size_t index_of(EventKind kind) { return static_cast<std::size_t>(kind); }

// Appends to a line being built; text beyond the line's end is cut, and the
// line always keeps room for its line feed.
struct LineText {
  char Text[EVENT_LINE_SIZE];
  std::size_t Size = 0;

  // One byte stays free for the "\n".
  void append(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    // With a limit of 511, Size ends at 510 at most; the line feed then takes the place of the
    // NUL, and the line is written by length.
    Size = vappend_text(Text, sizeof Text - 1, Size, format, args);
    va_end(args);
  }
};

// "<time> <event>[ <details>][ (<n> similar suppressed until <time>)]",
// then what was lost before it.
void write_line(EventLog& log, const char* wall, EventKind kind, const char* details,
                std::uint32_t more, const char* until) {
  LineText line;
  line.append("%s %s", wall, event_name(kind));
  if (details[0] != '\0') line.append(" %s", details);
  if (more > 0) line.append(" (%u similar suppressed until %s)", static_cast<unsigned>(more), until);
  // The count goes out with the next line and is cleared only if that line is taken. After two
  // refused lines the third says "(2 lines lost)"; if it is refused too, the count becomes 3.
  if (log.Lost > 0) line.append(" (%u lines lost)", static_cast<unsigned>(log.Lost));
  line.Text[line.Size++] = '\n';
  if (error_try_write(line.Text, line.Size)) {
    log.Lost = 0;
  } else {
    ++log.Lost;
  }
}

// A second after its start the window begins again.
void renew(EventWindow& w, std::uint32_t now) {
  // The unsigned difference stays right when the tick wraps. Started tells a fresh window from one
  // that began at tick 0.
  if (w.Started && now - w.StartMs < EVENT_REPEAT_MS) return;
  w = EventWindow{true, now, 0};
}

std::uint32_t budget_of(EventKind kind) {
  return kind == EventKind::Run || kind == EventKind::Stop || kind == EventKind::Fault
             ? EVENT_BUDGET_STATE
             : EVENT_BUDGET;
}

// FNV-1a over the first word of the details: what the event is about.
std::uint32_t about_of(const char* details) {
  std::uint32_t h = 2166136261u;
  for (const char* c = details; *c != '\0' && *c != ' '; ++c) {
    h = (h ^ static_cast<std::uint8_t>(*c)) * 16777619u;
  }
  return h;
}

void hold(EventLog& log, EventHeld& held, const EventTime& at, const char* details) {
  // Only the first event leaves its details and time; later ones add to the count and move
  // LastWall. HeldOpen counts the holders, not the events.
  if (held.Count == 0) {
    held.FirstMs = at.TickMs;
    held.FirstWall = at.Wall;
    std::snprintf(held.Details.data(), held.Details.size(), "%s", details);
    // Everything held goes out together, so the first held since is the oldest.
    if (log.HeldOpen == 0) log.HeldSinceMs = at.TickMs;
    ++log.HeldOpen;
  }
  ++held.Count;
  held.LastWall = at.Wall;
}

// The held events whose first is oldest at tick now (Held null when none
// is): a budget's, whose first is written whole, or a kind's, all counted.
struct OldestHeld {
  EventHeld* Held = nullptr;
  EventKind Kind = EventKind::Start;
  bool Whole = false;
};

OldestHeld oldest_held(EventLog& log, std::uint32_t now) {
  OldestHeld oldest;
  auto look = [&](EventHeld& held, EventKind kind, bool whole) {
    if (held.Count == 0) return;
    // Compares ages instead of ticks, so the order holds across a wrap. At equal age the one
    // looked at first stays, budgets before kinds.
    if (oldest.Held != nullptr && now - held.FirstMs <= now - oldest.Held->FirstMs) return;
    oldest = OldestHeld{&held, kind, whole};
  };
  for (EventBudget& b : log.Budgets) {
    if (b.Used) look(b.Held, b.Kind, true);
  }
  for (std::size_t i = 0; i < EVENT_KIND_COUNT; ++i) {
    look(log.Kinds[i].Held, static_cast<EventKind>(i), false);
  }
  return oldest;
}

// Writes everything held back, oldest first: it all happened after the log's
// last line and before the line about to come.
void write_held(EventLog& log, std::uint32_t now) {
  for (OldestHeld o = oldest_held(log, now); o.Held != nullptr; o = oldest_held(log, now)) {
    EventHeld& held = *o.Held;
    // A budget's first event is the line itself, so 4 held give "(3 similar suppressed ...)" and a
    // single one gives no suffix. A kind's line stands for no event in particular and counts all
    // 4.
    write_line(log, held.FirstWall.data(), o.Kind, o.Whole ? held.Details.data() : "",
               o.Whole ? held.Count - 1 : held.Count, held.LastWall.data());
    // Takes this holder out of the next search; without it the loop would not end.
    held.Count = 0;
  }
  log.HeldOpen = 0;
}

EventBudget* find_budget(EventLog& log, EventKind kind, std::uint32_t about) {
  for (EventBudget& b : log.Budgets) {
    if (b.Used && b.Kind == kind && b.About == about) return &b;
  }
  return nullptr;
}

// A free budget, or the one unused longest, whose held events are written
// first.
EventBudget& take_budget(EventLog& log, EventKind kind, std::uint32_t about, std::uint32_t now) {
  EventBudget* taken = &log.Budgets[0];
  for (EventBudget& b : log.Budgets) {
    if (!b.Used) {
      taken = &b;
      break;
    }
    // LastMs also moves for events that are held back, so a busy subject is not the one given up.
    if (now - b.LastMs > now - taken->LastMs) taken = &b;
  }
  // Reusing the budget would lose its held events. Everything held is written, not just this
  // one's, to keep the log in time order.
  if (taken->Held.Count > 0) write_held(log, now);
  *taken = EventBudget{};
  taken->Used = true;
  taken->Kind = kind;
  taken->About = about;
  return *taken;
}

void vlog_event_at(EventLog& log, EventKind kind, const EventTime& at, const char* format,
                   va_list args) {
  // A kind out of range would index past log.Kinds.
  if (index_of(kind) >= EVENT_KIND_COUNT) return;
  char raw[EVENT_LINE_SIZE];
  std::vsnprintf(raw, sizeof raw, format, args);
  char details[EVENT_LINE_SIZE];
  // Escaping comes before the hash and the hold, so lines written later from held details are
  // escaped as well.
  escape_control(raw, details, sizeof details);
  const std::uint32_t now = at.TickMs;
  EventKindBudget& k = log.Kinds[index_of(kind)];
  renew(k.Window, now);
  const std::uint32_t about = about_of(details);
  EventBudget* b = find_budget(log, kind, about);
  // Once the kind's budget is spent, a new subject is only counted and takes no budget, so a flood
  // of new subjects cannot push out the known ones.
  if (b == nullptr && k.Window.Written >= EVENT_KIND_BUDGET) {
    hold(log, k.Held, at, "");
    return;
  }
  if (b == nullptr) b = &take_budget(log, kind, about, now);
  renew(b->Window, now);
  b->LastMs = now;
  // With a budget of 1, events at 0, 10, 20 and 30 ms write the first and hold three. A flush from
  // 1010 ms on writes the event of 10 ms with "(2 similar suppressed until ...)".
  if (b->Window.Written >= budget_of(kind) || k.Window.Written >= EVENT_KIND_BUDGET) {
    hold(log, b->Held, at, details);
    return;
  }
  write_held(log, now);
  write_line(log, at.Wall.data(), kind, details, 0, "");
  // Only direct lines count against the budgets; those from write_held do not.
  ++b->Window.Written;
  ++k.Window.Written;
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
  // Reached only by a value outside the enum, as the switch returns for each named step.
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

EventTime event_time_now() {
  EventTime at;
  at.TickMs = tick_ms();
  format_iso_time_now(at.Wall.data());
  return at;
}

void log_event(EventLog& log, EventKind kind, const char* format, ...) {
  // Tested first, so a disabled log does not even read the clock.
  if (!log.Enabled) return;
  const EventTime at = event_time_now();
  va_list args;
  va_start(args, format);
  vlog_event_at(log, kind, at, format, args);
  va_end(args);
}

void log_event_at(EventLog& log, EventKind kind, const EventTime& at, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog_event_at(log, kind, at, format, args);
  va_end(args);
}

void flush_event_log(EventLog& log, std::uint32_t now) {
  // HeldSinceMs keeps an old tick when nothing is held, so HeldOpen must be tested before it.
  if (log.HeldOpen == 0 || now - log.HeldSinceMs < EVENT_REPEAT_MS) return;
  write_held(log, now);
}

std::size_t escape_control(const char* text, char* out, std::size_t cap) {
  if (cap == 0) return 0;
  std::size_t size = 0;
  // Read as unsigned, so bytes from 0x80 up compare correctly. Looking at c[1] stays within the
  // text: after 0xC2 there is at least the NUL.
  for (const auto* c = reinterpret_cast<const std::uint8_t*>(text); *c != 0; ++c) {
    // C1 controls come as 0xC2 0x80..0x9F in UTF-8; both bytes are shown.
    const std::size_t bytes = c[0] == 0xC2 && c[1] >= 0x80 && c[1] <= 0x9F ? 2 : 1;
    // Room for two escapes of 4 characters and a NUL: 0xC2 0x9B becomes "\xC2\x9B".
    char piece[9];
    std::size_t n = 0;
    if (*c < 0x20 || *c == 0x7F || bytes == 2) {
      for (std::size_t i = 0; i < bytes; ++i) {
        n += static_cast<std::size_t>(
            std::snprintf(piece + n, sizeof piece - n, "\\x%02X", static_cast<unsigned>(c[i])));
      }
    } else {
      piece[n++] = static_cast<char>(*c);
    }
    // Stopping at equality keeps the last byte for the NUL: with 1 byte written, a 4-character
    // escape needs a cap of 6.
    if (size + n >= cap) break;
    std::memcpy(out + size, piece, n);
    size += n;
    c += bytes - 1;
  }
  out[size] = '\0';
  return size;
}

void ipv4_text(std::uint32_t address, char* text) {
  unsigned char b[4];
  // Copying the bytes keeps their order in memory, so the text is the same on hosts of either byte
  // order.
  std::memcpy(b, &address, sizeof b);  // network byte order: the first octet first
  std::snprintf(text, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

void log_download(EventLog& log, DownloadStep step, std::uint32_t peer) {
  char text[16];
  peer_text(peer, text);
  // The peer comes first because the first word picks the budget; each peer is thus limited on its
  // own.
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
  // vsnprintf returns the length the whole text would have had, so the result is limited to what
  // fits: cap 511, size 500 and 30 characters give 510.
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
