// The address map and the exceptions, against the engine in process.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "fieldio/modbus_request.hpp"
#include "fieldio/modbus_server.hpp"
#include "interp/pass.hpp"
#include "memory/bit_write.hpp"
#include "memory/runtime_context.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Known values in every row of the map.
std::unique_ptr<RuntimeContext> make_fixture() {
  // Values sit at both ends of the areas, so an address off by one or mapped to the neighbouring
  // area gives a different answer.
  auto ctx = make_controller();
  ctx->O[5] = BIT_ON;
  ctx->O[9999] = BIT_ON;
  ctx->U[3] = BIT_ON;
  ctx->I[7] = BIT_ON;
  ctx->I[8] = WRITTEN_BIT;  // written this pass: reads give the state bit, 0
  ctx->TimerBits[2] = BIT_ON;
  ctx->TimerBits[99] = BIT_ON;
  ctx->M[0] = 0x1234;
  ctx->M[9999] = 0xBEEF;
  ctx->C[0] = 7;
  ctx->C[9999] = 0xFFFF;
  // Four different bytes, so swapped words or swapped bytes show up in the reply.
  ctx->L[0] = 0x11223344;
  ctx->L[9999] = 0xCAFEF00D;
  ctx->F[1] = 1.5f;
  ctx->F[9999] = -2.0f;
  return ctx;
}

// Works on the bare PDU, function code first, without the Modbus/TCP header. Only the bytes the
// call reports are returned, so comparisons also check the reply's length.
Bytes answer(RuntimeContext& ctx, const Bytes& pdu) {
  std::uint8_t reply[MODBUS_PDU_MAX];
  const std::size_t n = answer_modbus_request(ctx, pdu.data(), pdu.size(), reply);
  return Bytes(reply, reply + n);
}

struct Case {
  const char* What;
  Bytes Request;
  Bytes Reply;
};

TEST(ModbusRequest, AddressMapReads) {
  // A read request is function, address and count, the last two high byte first. For coils O
  // starts at 0 and U at 10000, so 0x2713, or 10003, is U3. For registers M starts at 0, C at
  // 10000, L at 20000 and F at 40000; L and F take two registers each, so L9999 is at 20000 + 2 *
  // 9999 = 39998, or 0x9C3E.
  const Case cases[] = {
      {"coil O5", {1, 0, 5, 0, 1}, {1, 1, 1}},
      {"coils O5..O12", {1, 0, 5, 0, 8}, {1, 1, 0x01}},
      {"coil O9999, last of O", {1, 0x27, 0x0F, 0, 1}, {1, 1, 1}},
      {"coil U3 at 10003", {1, 0x27, 0x13, 0, 1}, {1, 1, 1}},
      {"coil U9999 at 19999", {1, 0x4E, 0x1F, 0, 1}, {1, 1, 0}},
      {"discrete I7, I8 state only", {2, 0, 7, 0, 2}, {2, 1, 0x01}},
      {"timer bit T2 at 10002", {2, 0x27, 0x12, 0, 1}, {2, 1, 1}},
      {"timer bit T99 at 10099", {2, 0x27, 0x73, 0, 1}, {2, 1, 1}},
      {"M0", {3, 0, 0, 0, 1}, {3, 2, 0x12, 0x34}},
      {"M9999", {3, 0x27, 0x0F, 0, 1}, {3, 2, 0xBE, 0xEF}},
      {"C0 at 10000", {3, 0x27, 0x10, 0, 1}, {3, 2, 0, 7}},
      {"C9999 at 19999", {3, 0x4E, 0x1F, 0, 1}, {3, 2, 0xFF, 0xFF}},
      {"L0 high word first", {3, 0x4E, 0x20, 0, 2}, {3, 4, 0x11, 0x22, 0x33, 0x44}},
      {"L0 low half alone", {3, 0x4E, 0x21, 0, 1}, {3, 2, 0x33, 0x44}},
      {"L9999 at 39998", {3, 0x9C, 0x3E, 0, 2}, {3, 4, 0xCA, 0xFE, 0xF0, 0x0D}},
      {"F1 at 40002", {3, 0x9C, 0x42, 0, 2}, {3, 4, 0x3F, 0xC0, 0, 0}},
      {"F9999 at 59998", {3, 0xEA, 0x5E, 0, 2}, {3, 4, 0xC0, 0, 0, 0}},
      {"input registers show M0", {4, 0, 0, 0, 1}, {4, 2, 0x12, 0x34}},
      {"input registers show F1", {4, 0x9C, 0x42, 0, 2}, {4, 4, 0x3F, 0xC0, 0, 0}},
  };
  for (const Case& c : cases) {
    auto ctx = make_fixture();
    EXPECT_EQ(answer(*ctx, c.Request), c.Reply) << c.What;
  }
}

TEST(ModbusRequest, Exceptions) {
  // An exception reply is the function code with 0x80 added, then the reason: function 43 is 0x2B
  // and comes back as 0xAB. An empty request is answered as function 0. Nine coils need two value
  // bytes, so a byte count of 1 is refused. The pair at 0xEA5F starts on 59999, the last register,
  // and its second half falls outside.
  const Case cases[] = {
      {"unknown function 7", {7}, {0x87, ILLEGAL_FUNCTION}},
      {"unknown function 43", {43, 14, 1, 0}, {0xAB, ILLEGAL_FUNCTION}},
      {"empty request", {}, {0x80, ILLEGAL_FUNCTION}},
      {"coils across O and U", {1, 0x27, 0x0F, 0, 2}, {0x81, ILLEGAL_DATA_ADDRESS}},
      {"coil 20000", {1, 0x4E, 0x20, 0, 1}, {0x81, ILLEGAL_DATA_ADDRESS}},
      {"discrete input 10100", {2, 0x27, 0x74, 0, 1}, {0x82, ILLEGAL_DATA_ADDRESS}},
      {"registers across M and C", {3, 0x27, 0x0F, 0, 2}, {0x83, ILLEGAL_DATA_ADDRESS}},
      {"register 60000", {3, 0xEA, 0x60, 0, 1}, {0x83, ILLEGAL_DATA_ADDRESS}},
      {"register 65535", {4, 0xFF, 0xFF, 0, 1}, {0x84, ILLEGAL_DATA_ADDRESS}},
      {"zero coils", {1, 0, 0, 0, 0}, {0x81, ILLEGAL_DATA_VALUE}},
      {"2001 coils", {1, 0, 0, 0x07, 0xD1}, {0x81, ILLEGAL_DATA_VALUE}},
      {"126 registers", {3, 0, 0, 0, 126}, {0x83, ILLEGAL_DATA_VALUE}},
      {"short read request", {3, 0, 0, 0}, {0x83, ILLEGAL_DATA_VALUE}},
      {"coil value 0x1234", {5, 0, 0, 0x12, 0x34}, {0x85, ILLEGAL_DATA_VALUE}},
      {"coil 20000 written", {5, 0x4E, 0x20, 0xFF, 0}, {0x85, ILLEGAL_DATA_ADDRESS}},
      {"register 60000 written", {6, 0xEA, 0x60, 0, 1}, {0x86, ILLEGAL_DATA_ADDRESS}},
      {"byte count not the quantity's", {15, 0, 0, 0, 9, 1, 0xFF}, {0x8F, ILLEGAL_DATA_VALUE}},
      {"values missing", {15, 0, 0, 0, 8, 1}, {0x8F, ILLEGAL_DATA_VALUE}},
      {"1969 coils written", {15, 0, 0, 0x07, 0xB1, 247}, {0x8F, ILLEGAL_DATA_VALUE}},
      {"124 registers written", {16, 0, 0, 0, 124, 248}, {0x90, ILLEGAL_DATA_VALUE}},
      {"register pair past 59999", {16, 0xEA, 0x5F, 0, 2, 4, 0, 0, 0, 0},
       {0x90, ILLEGAL_DATA_ADDRESS}},
      {"read-write, write outside", {23, 0, 0, 0, 1, 0xEA, 0x60, 0, 1, 2, 0, 0},
       {0x97, ILLEGAL_DATA_ADDRESS}},
      {"read-write, 122 written", {23, 0, 0, 0, 1, 0, 0, 0, 122, 244}, {0x97, ILLEGAL_DATA_VALUE}},
  };
  for (const Case& c : cases) {
    auto ctx = make_fixture();
    EXPECT_EQ(answer(*ctx, c.Request), c.Reply) << c.What;
  }
}

TEST(ModbusRequest, LimitsOfOneRequestAreServed) {
  auto ctx = make_fixture();
  // Two bytes of function and byte count, then 2000 / 8 = 250 bytes of coils; 125 registers of two
  // bytes fill the same space.
  EXPECT_EQ(answer(*ctx, {1, 0, 0, 0x07, 0xD0}).size(), 2u + 250u);  // 2000 coils
  EXPECT_EQ(answer(*ctx, {3, 0, 0, 0, 125}).size(), 2u + 250u);
  Bytes write = {16, 0, 0, 0, 123, 246};
  // 123 registers need 246 value bytes, matching the byte count above; M122 is the last one
  // written.
  write.resize(write.size() + 246, 0xAB);
  EXPECT_EQ(answer(*ctx, write), Bytes({16, 0, 0, 0, 123}));
  EXPECT_EQ(ctx->M[122], 0xABAB);
}

// A coil write goes through write_bit: the written bit now, the state bit
// (what reads give) once the pass commits, with its edge.
TEST(ModbusRequest, CoilWritesAreBitWrites) {
  auto ctx = make_fixture();
  EXPECT_EQ(answer(*ctx, {5, 0, 0, 0xFF, 0}), Bytes({5, 0, 0, 0xFF, 0}));
  EXPECT_EQ(ctx->O[0], WRITTEN_BIT);
  // The write is already stored, but a read reports the state bit, which stays 0 until
  // commit_changes runs.
  EXPECT_EQ(answer(*ctx, {1, 0, 0, 0, 1}), Bytes({1, 1, 0}));
  commit_changes(*ctx);
  EXPECT_EQ(ctx->O[0] & (STATE_BIT | PREVIOUS_BIT), STATE_BIT);  // a rising edge
  EXPECT_EQ(answer(*ctx, {1, 0, 0, 0, 1}), Bytes({1, 1, 1}));
  // 0x271A is 10010, so the write starts at U10. Bits go lowest first: 0xFF sets U10 to U17, and
  // 0x02 leaves U18 off and sets U19.
  EXPECT_EQ(answer(*ctx, {15, 0x27, 0x1A, 0, 10, 2, 0xFF, 0x02}),
            Bytes({15, 0x27, 0x1A, 0, 10}));  // U10..U19
  for (int i = 10; i <= 17; ++i) EXPECT_EQ(ctx->U[i] & WRITTEN_BIT, WRITTEN_BIT) << i;
  EXPECT_EQ(ctx->U[18] & WRITTEN_BIT, 0);
  EXPECT_EQ(ctx->U[19] & WRITTEN_BIT, WRITTEN_BIT);
  // O5 starts on in the fixture, so this shows that writing 0 clears the written bit.
  EXPECT_EQ(answer(*ctx, {5, 0, 5, 0, 0}), Bytes({5, 0, 5, 0, 0}));
  EXPECT_EQ(ctx->O[5] & WRITTEN_BIT, 0);
}

TEST(ModbusRequest, RegisterWrites) {
  auto ctx = make_fixture();
  EXPECT_EQ(answer(*ctx, {6, 0x27, 0x10, 0xFF, 0xFE}), Bytes({6, 0x27, 0x10, 0xFF, 0xFE}));
  EXPECT_EQ(ctx->C[0], 0xFFFE);
  // One half of a pair leaves the other.
  answer(*ctx, {6, 0x4E, 0x21, 0xAA, 0xAA});
  // 0x4E21 is register 20001, the low half of L0, so 0x11223344 becomes 0x1122AAAA; the next write
  // at 20000 replaces the high half.
  EXPECT_EQ(ctx->L[0], 0x1122AAAAu);
  answer(*ctx, {6, 0x4E, 0x20, 0x55, 0x55});
  EXPECT_EQ(ctx->L[0], 0x5555AAAAu);
  // 0x9C40 is 40000, where F0 starts; the words 0x3F80 and 0x0000 together are the bit pattern of
  // 1.0f.
  EXPECT_EQ(answer(*ctx, {16, 0x9C, 0x40, 0, 2, 4, 0x3F, 0x80, 0, 0}),
            Bytes({16, 0x9C, 0x40, 0, 2}));
  EXPECT_EQ(ctx->F[0], 1.0f);
  // Read-write writes first, so the read shows the new value.
  EXPECT_EQ(answer(*ctx, {23, 0, 0, 0, 2, 0, 1, 0, 1, 2, 0x55, 0x55}),
            Bytes({23, 4, 0x12, 0x34, 0x55, 0x55}));
  EXPECT_EQ(ctx->M[1], 0x5555);
}

// Frames on a connection: pipelined requests, a frame in pieces, and bytes
// that are no Modbus/TCP.
TEST(ModbusFraming, QueuedRequests) {
  auto ctx = make_fixture();
  ModbusConnection c;
  // The header holds a transaction id, protocol id 0 and a length that counts the unit byte and
  // the PDU: 1 + 5 = 6 here. The third frame promises 6 but only 2 of those bytes have arrived.
  const Bytes two = {0, 1, 0, 0, 0, 6, 9, 3, 0, 0, 0, 1,    // M0, unit 9
                     0, 2, 0, 0, 0, 6, 0xFF, 3, 0, 0, 0, 1,  // again, unit 255
                     0, 3, 0, 0, 0, 6, 1, 3};                // the start of a third
  std::copy(two.begin(), two.end(), c.Received.begin());
  c.ReceivedCount = two.size();
  // Both complete frames must be answered in this one call, so the test relies on the limit being
  // at least 2.
  ASSERT_TRUE(answer_queued_requests(*ctx, c, MODBUS_REQUESTS_PER_LOOK));
  // Each reply repeats its request's transaction id and unit, in the order received; its length 5
  // is the unit byte plus a four-byte PDU.
  const Bytes replies = {0, 1, 0, 0, 0, 5, 9, 3, 2, 0x12, 0x34,
                         0, 2, 0, 0, 0, 5, 0xFF, 3, 2, 0x12, 0x34};
  EXPECT_EQ(Bytes(c.Unsent.begin(), c.Unsent.begin() + static_cast<long>(c.UnsentCount)),
            replies);
  // The unfinished frame's 8 bytes must stay queued, or its remaining bytes could not complete it
  // later.
  EXPECT_EQ(c.ReceivedCount, 8u);  // the third waits for its rest

  struct Bad {
    const char* What;
    Bytes Frame;
  };
  // Length 1 leaves no room for a function code after the unit byte, and 255 is more than a unit
  // byte and the largest PDU of 253. These two are refused from the header alone, without waiting
  // for more bytes.
  const Bad bad[] = {
      {"protocol id 1", {0, 1, 0, 1, 0, 6, 1, 3, 0, 0, 0, 1}},
      {"length 1", {0, 1, 0, 0, 0, 1, 1}},
      {"length 255", {0, 1, 0, 0, 0, 0xFF, 1}},
  };
  for (const Bad& b : bad) {
    ModbusConnection d;
    std::copy(b.Frame.begin(), b.Frame.end(), d.Received.begin());
    d.ReceivedCount = b.Frame.size();
    EXPECT_FALSE(answer_queued_requests(*ctx, d, MODBUS_REQUESTS_PER_LOOK)) << b.What;
  }
}

// A client that sends but never reads fills its send queue and is dropped.
TEST(ModbusFraming, FullSendQueueClosesTheConnection) {
  auto ctx = make_fixture();
  ModbusConnection c;
  const Bytes read125 = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 125};
  bool alive = true;
  // Nothing takes bytes out of Unsent, so each round adds a reply of 7 + 2 + 250 = 259 bytes.
  // Twenty rounds would need 5180 bytes; the queue must refuse before that, and the bound keeps
  // the loop finite if it does not.
  for (int i = 0; i < 20 && alive; ++i) {
    std::copy(read125.begin(), read125.end(), c.Received.begin());
    c.ReceivedCount = read125.size();
    alive = answer_queued_requests(*ctx, c, 1);
  }
  EXPECT_FALSE(alive);
}

}  // namespace
