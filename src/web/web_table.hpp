#pragma once
// The bookkeeping of the connection table and the parking places: who holds
// what, who is next. No socket is touched here; the poll does that.
#include <array>
#include <cstddef>
#include <cstdint>

#include "web/web_server.hpp"

// How many entries the client holds.
std::size_t entries_of(const WebServer& web, std::uint32_t client);

// How many parking places the client holds.
std::size_t parked_of(const WebServer& web, std::uint32_t client);

// The lowest free entry, or null.
WebConnection* free_entry(WebServer& web);

// The entry takes an accepted connection at tick now.
void take_entry(WebConnection& c, int fd, std::uint32_t client, std::uint32_t now);

// Whether the connection has sent nothing yet (it holds its entry idle).
inline bool sent_nothing(const WebConnection& c) { return c.State == WebState::Receiving; }

// Whether the connection waits to be closed, its turn come or not.
inline bool closing(const WebConnection& c) {
  return c.State == WebState::Answered || c.State == WebState::Failed
      || c.State == WebState::Closing;
}

// The connection is to be closed after its reply (or, failed, sooner): it
// counts down at once when no other does, else it waits its turn.
void schedule_close(WebServer& web, WebConnection& c, bool failed, std::uint32_t now);

// The connection whose close is due next: the one counting down, else the
// lowest that waits, which then starts counting at now. Null when none waits.
WebConnection* next_close(WebServer& web, std::uint32_t now);

// What the parked connections are at this look: Sent[i] whether parking
// place i holds one that has sent something (its request, or its close).
struct ParkedLook {
  std::array<bool, WEB_PARKED> Sent{};
};

// Free entries go to parked connections: one whose address is below its
// share, those that have sent something first, then the longest parked.
void place_parked(WebServer& web, const ParkedLook& look, std::uint32_t now);
