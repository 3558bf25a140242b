#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "link_test_support.hpp"

namespace {

void event(LinkServer& s, std::uint8_t kind, std::uint32_t slot, const Bytes& data = {}) {
  queue_link_event(s, LinkEvent{kind, slot, 0x0100007F, static_cast<std::uint32_t>(data.size()),
                                data.data()});
}

// What a slot's queue holds now, without taking it; -1 when it holds
// nothing for that generation's connection.
int queued(LinkServer& s, std::uint32_t slot, std::uint32_t generation = 0) {
  static Bytes store(RECEIVE_QUEUE_SIZE);
  const std::size_t n = slot_peek(s, slot, generation, store.data(), store.size());
  return s.Slots[slot].Connected ? static_cast<int>(n) : -1;
}

// The oldest byte, taken; -1 when there is none.
int take_byte(LinkServer& s, std::uint32_t slot, std::uint32_t generation = 0) {
  std::uint8_t byte = 0;
  if (slot_peek(s, slot, generation, &byte, 1) == 0) return -1;
  slot_consume(s, slot, generation, 1);
  return byte;
}

TEST(ReceiveQueue, ChunksFillAQueueUpTo65535BytesAndNoFurther) {
  auto link = make_link_state();
  LinkServer& s = link->Server;
  event(s, LINK_CONNECTED, 3);
  EXPECT_EQ(queued(s, 3), 0);
  event(s, LINK_DATA, 3, Bytes(4096, 0x11));
  event(s, LINK_DATA, 3, Bytes(65535 - 4096 - 1, 0x22));
  event(s, LINK_DATA, 3, {0x33});  // exactly 65535: kept
  EXPECT_EQ(queued(s, 3), 65535);
  event(s, LINK_DATA, 3, {0x44});  // 65536: dropped whole
  EXPECT_EQ(queued(s, 3), 65535);
  EXPECT_EQ(take_byte(s, 3), 0x11);
  // Taking makes room again, and the queue keeps its order across the move.
  event(s, LINK_DATA, 3, {0x55});
  EXPECT_EQ(queued(s, 3), 65535);
  int last = -1, before = -1;
  for (int n; (n = take_byte(s, 3)) >= 0;) {
    before = last;
    last = n;
  }
  EXPECT_EQ(before, 0x33);
  EXPECT_EQ(last, 0x55);
}

TEST(ReceiveQueue, AClosedSlotDeliversNothingAndANewConnectionStartsEmpty) {
  auto link = make_link_state();
  link->Kind = LINK_TCP;
  LinkServer& s = link->Server;
  const auto connected = [&] {
    std::vector<std::uint32_t> slots;
    for (std::uint32_t i = 0; i < CONNECTION_SLOTS; ++i) {
      if (s.Slots[i].Connected) slots.push_back(i);
    }
    return slots;
  };
  EXPECT_EQ(connected(), std::vector<std::uint32_t>{});
  event(s, LINK_CONNECTED, 2);
  event(s, LINK_CONNECTED, 9);
  EXPECT_EQ(connected(), (std::vector<std::uint32_t>{2, 9}));
  event(s, LINK_DATA, 2, {1, 2, 3});
  link->Current = 2;
  const std::uint8_t* data = nullptr;
  EXPECT_EQ(transport_peek(*link, data), 3u);
  event(s, LINK_CLOSED, 2);
  EXPECT_EQ(queued(s, 2), -1);
  EXPECT_EQ(take_byte(s, 2), -1);
  EXPECT_EQ(transport_peek(*link, data), 0u);
  EXPECT_EQ(connected(), std::vector<std::uint32_t>{9});
  event(s, LINK_CONNECTED, 2);
  EXPECT_EQ(queued(s, 2), 0);
}

}  // namespace

namespace {

// A reply is tied to the connection that asked: once its slot holds another
// connection, the reply goes nowhere.
TEST(ReplyQueue, AReplyForAConnectionThatHasGoneIsDropped) {
  auto link = make_link_state();
  LinkServer& s = link->Server;
  event(s, LINK_CONNECTED, 3);
  s.Slots[3].Socket = 99;  // no socket behind it: a send fails and the reply stays queued
  s.Slots[3].Generation = 5;
  const Bytes reply{1, 2, 3};
  EXPECT_FALSE(queue_reply(s, 3, 4, reply.data(), reply.size()));
  EXPECT_EQ(s.Slots[3].OutCount, 0u);
  EXPECT_TRUE(queue_reply(s, 3, 5, reply.data(), reply.size()));
  EXPECT_EQ(s.Slots[3].OutCount, 3u);
  event(s, LINK_CLOSED, 3);
  event(s, LINK_CONNECTED, 3);
  s.Slots[3].Generation = 6;
  EXPECT_FALSE(queue_reply(s, 3, 5, reply.data(), reply.size()));
  EXPECT_EQ(s.Slots[3].OutCount, 0u);
  EXPECT_EQ(slot_send_room(s, 3), SEND_QUEUE_SIZE);
  s.Slots[3].Socket = -1;
}

// A reply with nothing queued before it goes out at once. Once the socket
// takes no more, the rest waits for the worker, and so does every later reply,
// however small, so the peer reads them in order.
TEST(ReplyQueue, AReplyGoesOutAtOnceUnlessAnotherWaitsBeforeIt) {
  auto link = make_link_state();
  LinkServer& s = link->Server;
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  event(s, LINK_CONNECTED, 3);
  s.Slots[3].Socket = pair[0];
  const Bytes first{1, 2, 3};
  EXPECT_TRUE(queue_reply(s, 3, 0, first.data(), first.size()));
  EXPECT_EQ(s.Slots[3].OutCount, 0u);
  std::uint8_t got[8] = {};
  ASSERT_EQ(read(pair[1], got, sizeof got), 3);
  EXPECT_EQ(Bytes(got, got + 3), first);

  const Bytes big(FRAME_MAX_SIZE, 0x55);
  for (int i = 0; i < 1000 && s.Slots[3].OutCount == 0; ++i) {
    ASSERT_TRUE(queue_reply(s, 3, 0, big.data(), big.size()));
  }
  const std::uint32_t waiting = s.Slots[3].OutCount;
  ASSERT_GT(waiting, 0u);
  ASSERT_LT(waiting, static_cast<std::uint32_t>(big.size()) + 1);
  const Bytes last{9};
  EXPECT_TRUE(queue_reply(s, 3, 0, last.data(), last.size()));
  EXPECT_EQ(s.Slots[3].OutCount, waiting + 1);
  EXPECT_EQ(s.Slots[3].Out[s.Slots[3].OutHead + waiting], 9);
  s.Slots[3].Socket = -1;
  close(pair[0]);
  close(pair[1]);
}

}  // namespace
