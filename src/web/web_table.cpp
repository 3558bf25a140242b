/*
 * Decides which connection gets an entry, which gives way and which closes next, by scanning
 * WebServer's fixed arrays on each call instead of keeping counts that could go stale. A
 * connection moves from its parking place to an entry in place_parked, and towards its end through
 * schedule_close and next_close. Choices among parked connections rest on a ParkedLook matched to
 * the places by index, so it must describe the same table.
 */
#include "web/web_table.hpp"

std::size_t entries_of(const WebServer& web, std::uint32_t client) {
  std::size_t n = 0;
  for (const WebConnection& c : web.Connections) {
    if (c.State != WebState::Free && c.ClientAddress == client) ++n;
  }
  return n;
}

std::size_t parked_of(const WebServer& web, std::uint32_t client) {
  std::size_t n = 0;
  for (const ParkedConnection& p : web.Parked) {
    if (p.Socket != NO_SOCKET && p.ClientAddress == client) ++n;
  }
  return n;
}

WebConnection* free_entry(WebServer& web) {
  for (WebConnection& c : web.Connections) {
    if (c.State == WebState::Free) return &c;
  }
  return nullptr;
}

void take_entry(WebConnection& c, int fd, std::uint32_t client, std::uint32_t now) {
  c.Socket = fd;
  c.State = WebState::Receiving;
  c.Deadline = now + IDLE_LIMIT_MS;
  c.ClientAddress = client;
  c.OpenedTick = now;
}

namespace {

void start_countdown(WebConnection& c, std::uint32_t now) {
  // Read before State turns to Closing, which no longer tells a failed connection from an answered
  // one.
  const std::uint32_t wait =
      c.State == WebState::Failed ? CLOSE_AFTER_FAILURE_MS : CLOSE_AFTER_REPLY_MS;
  c.State = WebState::Closing;
  c.Deadline = now + wait;
}

}  // namespace

void schedule_close(WebServer& web, WebConnection& c, bool failed, std::uint32_t now) {
  bool other_counting = false;
  for (const WebConnection& other : web.Connections) {
    other_counting = other_counting || other.State == WebState::Closing;
  }
  c.State = failed ? WebState::Failed : WebState::Answered;
  if (!other_counting) start_countdown(c, now);
}

WebConnection* next_close(WebServer& web, std::uint32_t now) {
  WebConnection* waiting = nullptr;
  for (WebConnection& c : web.Connections) {
    // The scan goes on past the first waiting entry, since the one counting down may sit higher:
    // with entry 0 Answered and entry 3 Closing, entry 3 is returned.
    if (c.State == WebState::Closing) return &c;
    if (waiting == nullptr && closing(c)) waiting = &c;
  }
  if (waiting != nullptr) start_countdown(*waiting, now);
  return waiting;
}

bool any_sent(const WebServer& web, const ParkedLook& look) {
  for (std::size_t i = 0; i < WEB_PARKED; ++i) {
    // Sent alone is not enough: place_parked empties places without clearing their flags.
    if (web.Parked[i].Socket != NO_SOCKET && look.Sent[i]) return true;
  }
  return false;
}

WebConnection* entry_to_give_way(WebServer& web, std::uint32_t now) {
  WebConnection* best = nullptr;
  bool best_over = false;
  for (WebConnection& c : web.Connections) {
    if (!sent_nothing(c)) continue;
    const bool over = entries_of(web, c.ClientAddress) > CONNECTIONS_PER_CLIENT;
    // Unsigned subtraction keeps ages right when the tick wraps: opened at 0xFFFFFFF0 and seen at
    // 0x20, an entry is 48 ms old and still stays.
    if (!over && now - c.OpenedTick < IDLE_LIMIT_CROWDED_MS) continue;
    if (best == nullptr || (over && !best_over)
        || (over == best_over && now - c.OpenedTick > now - best->OpenedTick)) {
      best = &c;
      best_over = over;
    }
  }
  return best;
}

ParkedConnection* parked_to_give_way(WebServer& web, const ParkedLook& look,
                                     std::uint32_t now) {
  ParkedConnection* best = nullptr;
  std::size_t best_holds = 0;
  for (std::size_t i = 0; i < WEB_PARKED; ++i) {
    ParkedConnection& p = web.Parked[i];
    if (p.Socket == NO_SOCKET || look.Sent[i]) continue;
    // Counts this place too, so a parked connection's address holds at least 1.
    const std::size_t holds = entries_of(web, p.ClientAddress) + parked_of(web, p.ClientAddress);
    if (best == nullptr || holds > best_holds
        || (holds == best_holds && now - p.ParkedTick > now - best->ParkedTick)) {
      best = &p;
      best_holds = holds;
    }
  }
  return best;
}

namespace {

// The parked connection that is to have the next free entry, or null.
ParkedConnection* next_parked(WebServer& web, const ParkedLook& look, std::uint32_t now) {
  ParkedConnection* best = nullptr;
  bool best_sent = false;
  std::size_t best_holds = 0;
  for (std::size_t i = 0; i < WEB_PARKED; ++i) {
    ParkedConnection& p = web.Parked[i];
    if (p.Socket == NO_SOCKET) continue;
    const bool sent = look.Sent[i];
    const std::size_t holds = entries_of(web, p.ClientAddress);
    // Having sent outranks the share: a request from an address with two entries goes before a
    // silent connection whose address has none.
    const bool better = best == nullptr || (sent && !best_sent)
                     || (sent == best_sent
                         && (holds < best_holds
                             || (holds == best_holds
                                 && now - p.ParkedTick > now - best->ParkedTick)));
    if (better) {
      best = &p;
      best_sent = sent;
      best_holds = holds;
    }
  }
  return best;
}

}  // namespace

void place_parked(WebServer& web, const ParkedLook& look, std::uint32_t now) {
  // Shares are counted anew for each entry. If A has two requests parked and B one, neither
  // holding an entry, A's older request may go first, but B's goes next.
  for (WebConnection* entry = free_entry(web); entry != nullptr; entry = free_entry(web)) {
    ParkedConnection* p = next_parked(web, look, now);
    if (p == nullptr) return;
    take_entry(*entry, p->Socket, p->ClientAddress, now);
    // The entry owns the socket now; left here, it would be picked again for the next free entry.
    p->Socket = NO_SOCKET;
  }
}
