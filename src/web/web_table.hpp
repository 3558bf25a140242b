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

// Whether a parked connection has sent something.
bool any_sent(const WebServer& web, const ParkedLook& look);

// The entry that gives way to a parked request when none is free: one that
// has sent nothing, of an address beyond its share (whatever its age), else
// the longest open of those that have had IDLE_LIMIT_CROWDED_MS. Null when
// none may.
WebConnection* entry_to_give_way(WebServer& web, std::uint32_t now);

// The parked connection that gives its place to a newcomer when none is
// free: of those that have sent nothing, one of the address that holds most
// (entries and places), the longest parked of those. Null when every parked
// connection has sent something.
ParkedConnection* parked_to_give_way(WebServer& web, const ParkedLook& look,
                                     std::uint32_t now);

// Free entries go to parked connections: those that have sent something
// first, then those whose address holds fewest entries, then the longest
// parked; so an address goes beyond its share only with an entry for which
// no other address has a request waiting.
void place_parked(WebServer& web, const ParkedLook& look, std::uint32_t now);
