#include <gtest/gtest.h>

#include <vector>

#include "web/web_server.hpp"

namespace {

// Which descriptors a waiting main loop is given, and when it must poll the
// web server without any of them getting ready.
TEST(WebWaitDescriptors, ListsWhatThePollWouldActOn) {
  struct Entry {
    int socket;
    std::int32_t countdown;
  };
  struct Case {
    const char* name;
    int listener;
    std::vector<Entry> entries;  // the rest stay free
    std::vector<int> fds;
    std::int32_t wait_ms;
  };
  const Case cases[] = {
      {"idle: the listener", 7, {}, {7}, -1},
      {"not started", NO_SOCKET, {}, {}, -1},
      {"open connections, then the listener",
       7, {{10, COUNTDOWN_OPEN}, {11, COUNTDOWN_OPEN}}, {10, 11, 7}, -1},
      {"a full table leaves the listener out",
       7, {{10, COUNTDOWN_OPEN}, {11, COUNTDOWN_OPEN}, {12, COUNTDOWN_OPEN}, {13, COUNTDOWN_OPEN}},
       {10, 11, 12, 13}, -1},
      // While one connection counts down to its close the poll does nothing
      // else: only its time matters.
      {"a close counting down", 7, {{10, COUNTDOWN_OPEN}, {11, 6}}, {}, 6},
  };
  for (const Case& c : cases) {
    WebServer web;
    web.Listener = c.listener;
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      web.Connections[i].Socket = c.entries[i].socket;
      web.Connections[i].Countdown = c.entries[i].countdown;
    }
    int fds[WEB_CONNECTIONS + 1] = {};
    std::int32_t wait_ms = 0;
    const std::size_t n = web_wait_descriptors(web, fds, WEB_CONNECTIONS + 1, wait_ms);
    EXPECT_EQ(std::vector<int>(fds, fds + n), c.fds) << c.name;
    EXPECT_EQ(wait_ms, c.wait_ms) << c.name;
  }
}

}  // namespace
