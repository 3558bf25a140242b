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
    if (c.State == WebState::Closing) return &c;
    if (waiting == nullptr && closing(c)) waiting = &c;
  }
  if (waiting != nullptr) start_countdown(*waiting, now);
  return waiting;
}

namespace {

ParkedConnection* next_parked(WebServer& web, const ParkedLook& look, std::uint32_t now) {
  ParkedConnection* best = nullptr;
  bool best_sent = false;
  for (std::size_t i = 0; i < WEB_PARKED; ++i) {
    ParkedConnection& p = web.Parked[i];
    if (p.Socket == NO_SOCKET || entries_of(web, p.ClientAddress) >= CONNECTIONS_PER_CLIENT) continue;
    const bool sent = look.Sent[i];
    if (best == nullptr || (sent && !best_sent)
        || (sent == best_sent && now - p.ParkedTick > now - best->ParkedTick)) {
      best = &p;
      best_sent = sent;
    }
  }
  return best;
}

}  // namespace

void place_parked(WebServer& web, const ParkedLook& look, std::uint32_t now) {
  for (WebConnection* entry = free_entry(web); entry != nullptr; entry = free_entry(web)) {
    ParkedConnection* p = next_parked(web, look, now);
    if (p == nullptr) return;
    take_entry(*entry, p->Socket, p->ClientAddress, now);
    p->Socket = NO_SOCKET;
  }
}
