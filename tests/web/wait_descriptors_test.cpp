#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "web/web_server.hpp"

namespace {

// Which descriptors a waiting main loop is given, and when it must poll the
// web server without any of them getting ready.
TEST(WebAddWaits, ListsWhatThePollWouldActOn) {
  constexpr std::uint32_t NOW = 10000;
  struct Entry {
    int socket;
    WebState state;
    std::int32_t due = 2000;  // its deadline, in ms from NOW
    std::uint32_t age = 0;    // since it was accepted
  };
  struct Wait {
    int Fd;
    bool Write;
  };
  struct Case {
    const char* name;
    int listener;
    std::vector<Entry> entries;  // the rest stay free
    std::vector<Wait> waits;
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
    // The part starts after what other sources added before it.
    constexpr std::uint64_t CLEARED_US = 5000000;
    WaitSet w;
    wait_set_clear(w, CLEARED_US);
    wait_set_add(w, 3, WaitFor::Read);
    const WaitPart part = web_add_waits(*web, NOW, w);
    EXPECT_EQ(part.First, 1u) << c.name;
    ASSERT_EQ(part.Count, c.waits.size()) << c.name;
    for (std::size_t i = 0; i < part.Count; ++i) {
      EXPECT_EQ(w.Fds[1 + i], c.waits[i].Fd) << c.name << " " << i;
      EXPECT_EQ(w.Interest[1 + i] == WaitFor::Write, c.waits[i].Write) << c.name << " " << i;
    }
    const std::uint64_t deadline =
        c.wait_ms < 0 ? WAIT_FOR_EVER : CLEARED_US + std::uint64_t(c.wait_ms) * 1000u;
    EXPECT_EQ(part.DeadlineUs, deadline) << c.name;
    EXPECT_EQ(w.DeadlineUs, deadline) << c.name;
  }
}

}  // namespace
