// The Modbus server's eight places under clients that hold them: in process,
// on loopback, each client from its own 127.0.0.x address, the time from the
// context's manual clock.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fieldio/modbus_server.hpp"
#include "interp/pass.hpp"
#include "memory/runtime_context.hpp"
#include "platform/clock.hpp"
#include "platform/wait_set.hpp"
#include "support/processes.hpp"

namespace {

// A read of holding register 0.
constexpr std::uint8_t READ_M0[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};

struct Rig {
  std::unique_ptr<RuntimeContext> Ctx = make_controller();
  ModbusServer Server;
  std::uint16_t Port = 0;
  std::vector<int> Clients;

  Rig() {
    Ctx->Time.Manual = true;
    Ctx->Time.ManualMs = 1000;
    EXPECT_EQ(modbus_server_start(Server, 0, "127.0.0.1"), ListenResult::Ok);
    Port = socket_local_port(Server.Listener);
  }
  ~Rig() {
    for (const int fd : Clients) close(fd);
    modbus_server_stop(Server);
  }
  void at(std::uint32_t ms) { Ctx->Time.ManualMs = 1000 + ms; }

  // One look of the server that does not wait.
  void look() {
    WaitSet w;
    wait_set_clear(w, tick_us());
    modbus_add_waits(Server, w);
    wait_set_deadline(w, w.NowUs);
    if (wait_set_wait(w) != WaitEnd::Failed) modbus_serve(*Ctx, Server, w);
  }

  // Connects from source and lets the server take the connection in.
  int client(const char* source) {
    const int fd = test_support::connect_from(source, Port);
    Clients.push_back(fd);
    for (int i = 0; i < 5; ++i) {
      look();
      test_support::pause_ms(2);
    }
    return fd;
  }

  // Polls the server until fd can be read, then reads it: what came (0 the
  // connection closed), or -1 when nothing came within looks polls (2 ms each).
  long answer(int fd, int looks = 500) {
    for (int i = 0; i < looks; ++i) {
      look();
      bool readable = false;
      if (wait_readable(&fd, 1, 2, &readable) == 1) {
        std::uint8_t reply[260];
        return recv(fd, reply, sizeof reply, 0);
      }
    }
    return -1;
  }

  // count clients, each from an address of its own from 127.0.0.10 up.
  std::vector<int> clients_apart(int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
      const std::string source = "127.0.0." + std::to_string(10 + i);
      fds.push_back(client(source.c_str()));
    }
    return fds;
  }

  // A request sent, and its reply of 11 bytes came.
  bool served(int fd) {
    return send(fd, READ_M0, sizeof READ_M0, MSG_NOSIGNAL) == sizeof READ_M0 && answer(fd) == 11;
  }
  bool closed(int fd) { return answer(fd) == 0; }
};

// One address holds every place: a newcomer from another address takes the
// place of one of its connections, up to the newcomer's share; beyond it,
// the newcomer is turned away while nobody idles.
TEST(ModbusPlaces, AnAddressHoldingEveryPlaceGivesWayUpToEachOthersShare) {
  Rig rig;
  std::vector<int> greedy;
  for (int i = 0; i < 8; ++i) {
    rig.at(static_cast<std::uint32_t>(i));  // the first is the longest idle
    greedy.push_back(rig.client("127.0.0.2"));
    ASSERT_TRUE(rig.served(greedy.back())) << i;
  }
  rig.at(100);
  const int first = rig.client("127.0.0.3");
  EXPECT_TRUE(rig.served(first));
  EXPECT_TRUE(rig.closed(greedy[0]));
  const int second = rig.client("127.0.0.3");
  EXPECT_TRUE(rig.served(second));
  EXPECT_TRUE(rig.closed(greedy[1]));
  const int third = rig.client("127.0.0.3");
  EXPECT_TRUE(rig.closed(third));
  for (std::size_t i = 2; i < greedy.size(); ++i) EXPECT_TRUE(rig.served(greedy[i])) << i;
}

// Eight addresses, one place each: nobody gives way until one of them has
// sent no complete request for the idle time.
TEST(ModbusPlaces, AnIdleConnectionGivesWayWhenItsPlaceIsWanted) {
  Rig rig;
  const std::vector<int> held = rig.clients_apart(8);
  for (std::size_t i = 0; i < held.size(); ++i) ASSERT_TRUE(rig.served(held[i])) << i;
  rig.at(MODBUS_IDLE_MS - 1);
  ASSERT_TRUE(rig.served(held[3]));  // busy, so never the one to give way
  EXPECT_TRUE(rig.closed(rig.client("127.0.0.30")));
  rig.at(MODBUS_IDLE_MS);
  const int newcomer = rig.client("127.0.0.30");
  EXPECT_TRUE(rig.served(newcomer));
  int gone = 0;
  for (const int fd : held) gone += rig.served(fd) ? 0 : 1;
  EXPECT_EQ(gone, 1);
  EXPECT_TRUE(rig.served(held[3]));
}

// A connection that sends no request at all (or only half of one) gives
// way much sooner: a client sends its first request at once.
TEST(ModbusPlaces, AConnectionThatNeverSentARequestGivesWaySooner) {
  Rig rig;
  const std::vector<int> held = rig.clients_apart(8);
  for (std::size_t i = 1; i < held.size(); ++i) ASSERT_TRUE(rig.served(held[i])) << i;
  ASSERT_EQ(send(held[0], READ_M0, 9, MSG_NOSIGNAL), 9);  // half a request only
  rig.at(MODBUS_FIRST_REQUEST_MS - 1);
  EXPECT_TRUE(rig.closed(rig.client("127.0.0.30")));
  rig.at(MODBUS_FIRST_REQUEST_MS);
  EXPECT_TRUE(rig.served(rig.client("127.0.0.30")));
  EXPECT_TRUE(rig.closed(held[0]));
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_TRUE(rig.served(held[i])) << i;
}

// A request begun has MODBUS_FRAME_MS to complete; one completed in time,
// even in pieces, is answered.
TEST(ModbusPlaces, AHalfRequestClosesItsConnectionWhenOverdue) {
  Rig rig;
  const int slow = rig.client("127.0.0.2");
  ASSERT_EQ(send(slow, READ_M0, 5, MSG_NOSIGNAL), 5);
  EXPECT_EQ(rig.answer(slow, 25), -1);  // polls the server while nothing comes
  rig.at(MODBUS_FRAME_MS - 1);
  ASSERT_EQ(send(slow, READ_M0 + 5, 4, MSG_NOSIGNAL), 4);
  EXPECT_EQ(rig.answer(slow, 25), -1);
  ASSERT_EQ(send(slow, READ_M0 + 9, 3, MSG_NOSIGNAL), 3);
  EXPECT_EQ(rig.answer(slow), 11);
  // Its next request begins its own time.
  ASSERT_EQ(send(slow, READ_M0, 9, MSG_NOSIGNAL), 9);
  EXPECT_EQ(rig.answer(slow, 25), -1);
  rig.at(2 * MODBUS_FRAME_MS - 2);
  EXPECT_EQ(rig.answer(slow, 25), -1);
  rig.at(2 * MODBUS_FRAME_MS - 1);
  EXPECT_TRUE(rig.closed(slow));
}

// What the wait between two cycles asks for: a whole request left over needs
// a look at once, half a request only a look when it is overdue, so a peer
// holding half a frame never makes the loop spin.
TEST(ModbusPlaces, TheWaitLooksAtOnceOnlyForAWholeRequest) {
  constexpr std::uint64_t NEVER = WAIT_FOR_EVER;
  struct Case {
    const char* name;
    std::size_t requests;  // whole requests queued
    std::size_t bytes;     // and the first bytes of one more
    std::uint32_t later_ms;
    std::uint64_t in_us;   // the deadline asked for, after the wait's time
  } cases[] = {
      {"nothing queued", 0, 0, 0, NEVER},
      {"less than a header", 0, 5, 0, MODBUS_FRAME_MS * 1000u},
      {"a header and half a body", 0, 8, 0, MODBUS_FRAME_MS * 1000u},
      {"one byte short, later", 0, 11, 400, (MODBUS_FRAME_MS - 400) * 1000u},
      {"overdue", 0, 8, MODBUS_FRAME_MS, 0},
      {"one whole left after a look's share", MODBUS_REQUESTS_PER_LOOK + 1, 0, 0, 0},
      {"a whole one answered, half left", 1, 8, 0, MODBUS_FRAME_MS * 1000u},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.client("127.0.0.2");
    ModbusConnection* conn = nullptr;
    for (ModbusConnection& x : rig.Server.Connections) {
      if (x.Socket != NO_SOCKET) conn = &x;
    }
    ASSERT_NE(conn, nullptr) << c.name;
    for (std::size_t i = 0; i < c.requests; ++i) {
      std::memcpy(conn->Received.data() + conn->ReceivedCount, READ_M0, sizeof READ_M0);
      conn->ReceivedCount += sizeof READ_M0;
    }
    std::memcpy(conn->Received.data() + conn->ReceivedCount, READ_M0, c.bytes);
    conn->ReceivedCount += c.bytes;
    const std::uint32_t now = rig.Ctx->Time.ManualMs;
    ASSERT_TRUE(answer_queued_requests(*rig.Ctx, *conn, MODBUS_REQUESTS_PER_LOOK, now)) << c.name;
    WaitSet w;
    wait_set_clear(w, std::uint64_t{now + c.later_ms} * 1000u);
    const WaitPart part = modbus_add_waits(rig.Server, w);
    EXPECT_EQ(part.DeadlineUs, c.in_us == NEVER ? NEVER : w.NowUs + c.in_us) << c.name;
  }
}

}  // namespace
