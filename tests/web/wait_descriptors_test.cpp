#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "web/web_server.hpp"

namespace {

// Which descriptors a waiting main loop is given, and when it must poll the
// web server without any of them getting ready.
TEST(WebWaitDescriptors, ListsWhatThePollWouldActOn) {
  constexpr std::uint32_t NOW = 10000;
  struct Entry {
    int socket;
    WebState state;
    std::int32_t due = 2000;  // its deadline, in ms from NOW
    std::uint32_t age = 0;    // since it was accepted
  };
  struct Case {
    const char* name;
    int listener;
    std::vector<Entry> entries;  // the rest stay free
    std::vector<WebWait> waits;
    std::int32_t wait_ms;
    std::size_t parked = 0;  // parking places taken (by sockets 50 and up)
  };
  const bool R = false;
  const bool W = true;
  constexpr WebState RECEIVING = WebState::Receiving;
  constexpr WebState SENDING = WebState::Sending;
  const Case cases[] = {
      {"idle: the listener", 7, {}, {{7, R}}, -1},
      {"not started", NO_SOCKET, {}, {}, -1},
      {"open connections, then the listener; the idle limit",
       7, {{10, RECEIVING, 1500, 500}, {11, RECEIVING}}, {{10, R}, {11, R}, {7, R}}, 1500},
      {"a full table still parks newcomers",
       7, {{10, RECEIVING, 1950, 50}, {11, RECEIVING}, {12, RECEIVING}, {13, RECEIVING}},
       {{10, R}, {11, R}, {12, R}, {13, R}, {7, R}}, 1950},
      {"a full table and full parking: newcomers are still taken",
       7, {{10, RECEIVING, 1950, 50}, {11, RECEIVING}, {12, RECEIVING}, {13, RECEIVING}},
       {{10, R}, {11, R}, {12, R}, {13, R}, {7, R}}, 1, WEB_PARKED},
      {"a full table with one that could give way",
       7, {{10, RECEIVING, 1700, 300}, {11, SENDING, 200}, {12, SENDING, 200}, {13, SENDING, 200}},
       {{11, W}, {12, W}, {13, W}, {10, R}, {7, R}}, 200},
      {"a late body and a reply on its way",
       7, {{10, WebState::Body, 30}, {11, SENDING, 50}}, {{11, W}, {10, R}, {7, R}}, 30},
      {"a parked connection may take an entry at the next look",
       7, {{10, RECEIVING}}, {{10, R}, {7, R}}, 1, 1},
      {"a full socket in this millisecond is tried at the next",
       7, {{11, WebState::SendFull, 1}}, {{7, R}}, 1},
      {"a deadline passed is due at once", 7, {{10, RECEIVING, -5}}, {{10, R}, {7, R}}, 0},
      // While one connection counts down to its close no request is taken:
      // only its time and the replies on their way matter.
      {"a close counting down", 7,
       {{10, RECEIVING}, {11, WebState::Closing, 6}, {12, SENDING, 200}, {13, WebState::Answered}},
       {{12, W}}, 6},
      {"a close whose turn has come", 7, {{10, RECEIVING}, {11, WebState::Failed}}, {}, 0},
  };
  for (const Case& c : cases) {
    auto web = std::make_unique<WebServer>();
    web->Listener = c.listener;
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      WebConnection& e = web->Connections[i];
      e.Socket = c.entries[i].socket;
      e.State = c.entries[i].state;
      e.Deadline = NOW + static_cast<std::uint32_t>(c.entries[i].due);
      e.OpenedTick = NOW - c.entries[i].age;
    }
    for (std::size_t i = 0; i < c.parked; ++i) {
      web->Parked[i].Socket = static_cast<int>(50 + i);
      web->Parked[i].ParkedTick = NOW;
    }
    WebWait waits[WEB_CONNECTIONS + 1] = {};
    std::int32_t wait_ms = 0;
    const std::size_t n = web_wait_descriptors(*web, NOW, waits, WEB_CONNECTIONS + 1, wait_ms);
    ASSERT_EQ(n, c.waits.size()) << c.name;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(waits[i].Fd, c.waits[i].Fd) << c.name << " " << i;
      EXPECT_EQ(waits[i].Write, c.waits[i].Write) << c.name << " " << i;
    }
    EXPECT_EQ(wait_ms, c.wait_ms) << c.name;
  }
}

}  // namespace
