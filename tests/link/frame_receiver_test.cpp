/*
 * Checks the framing of the link from single bytes up to whole polls. The first tests call the
 * encoder and the receiver directly with a small store and hand-made tick values. The later ones
 * feed byte streams into an in-memory link for station 1, poll it and decode what comes out. Time
 * moves only when a test changes it, so the limits around a silence are exact.
 */
#include <gtest/gtest.h>

#include "link_test_support.hpp"

namespace {

// Start byte, address, length low byte first, payload and checksum. The checksum is the inverted
// low byte of the sum of what precedes it: 5A + 01 + 01 + 00 + 00 = 5C, which inverts to A3.
const Bytes IDENTIFY_FRAME{0x5A, 0x01, 0x01, 0x00, 0x00, 0xA3};
const Bytes IDENTIFY_TCP_REPLY{0x5A, 0x01, 0x14, 0x00, 0x00, 0x80, 0x03, 0x04, 0x57,
                               0x49, 0x4E, 0x44, 0x4F, 0x57, 0x53, 0x33, 0x32, 0x20,
                               0x52, 0x54, 0x56, 0x30, 0x31, 0x00, 0xFC};

TEST(FrameEncoding, WorkedFramesByteForByte) {
  struct Case {
    std::uint8_t address;
    Bytes payload;
    Bytes frame;
  };
  const Case cases[] = {
      {1, {0x00}, {0x5A, 0x01, 0x01, 0x00, 0x00, 0xA3}},
      {1, {0xFF}, {0x5A, 0x01, 0x01, 0x00, 0xFF, 0xA4}},
      {1, {0xFE}, {0x5A, 0x01, 0x01, 0x00, 0xFE, 0xA5}},
      {1, {0x80}, {0x5A, 0x01, 0x01, 0x00, 0x80, 0x23}},
      {255, {0x01, 0x80}, {0x5A, 0xFF, 0x02, 0x00, 0x01, 0x80, 0x23}},
      {1, {0x00, 0x01}, {0x5A, 0x01, 0x02, 0x00, 0x00, 0x01, 0xA1}},
  };
  for (const Case& c : cases) EXPECT_EQ(frame_of(c.payload, c.address), c.frame);
  // A length of 0x0102 goes low byte first; a frame that does not fit is not written.
  Bytes big(0x0102);
  const Bytes big_frame = frame_of(big);
  EXPECT_EQ(Bytes(big_frame.begin() + 2, big_frame.begin() + 4), (Bytes{0x02, 0x01}));
  std::uint8_t out[5];
  // One payload byte needs six bytes with its framing, one more than the buffer holds, and a
  // return of 0 reports that.
  EXPECT_EQ(encode_frame(1, big.data(), 1, out, sizeof out), 0u);
}

TEST(FrameReceiver, ReportsEachWayAFrameEnds) {
  // Four bytes set the limit that the table probes: a payload of 4 still completes and one of 5 is
  // oversize.
  std::uint8_t store[4];
  struct Case {
    const char* name;
    Bytes bytes;
    int last;
  };
  const Case cases[] = {
      {"complete", {0x5A, 0x01, 0x01, 0x00, 0x00, 0xA3}, FRAME_COMPLETE},
      {"bad checksum", {0x5A, 0x01, 0x01, 0x00, 0x00, 0xA4}, FRAME_BAD},
      {"fills the store exactly", frame_of(Bytes(4, 7)), FRAME_COMPLETE},
      {"one byte over the store", frame_of(Bytes(5, 7)), FRAME_OVERSIZE},
      {"noise outside a frame", {0x11}, FRAME_NOISE},
  };
  for (const Case& c : cases) {
    FrameReceiver rx{};
    init_frame_receiver(rx, store, sizeof store);
    int result = -1;
    // Only the result of the last byte is kept. The oversize case therefore shows that the
    // receiver follows the frame to its end before it reports, rather than stopping at the byte
    // that did not fit.
    for (std::uint8_t byte : c.bytes) result = frame_receive_byte(rx, byte, 5);
    EXPECT_EQ(result, c.last) << c.name;
    EXPECT_EQ(rx.State, RX_IDLE) << c.name;
  }
}

TEST(FrameReceiver, GapOf200MsEndsAPartialFrameAcrossTheTickWrap) {
  std::uint8_t store[8];
  FrameReceiver rx{};
  init_frame_receiver(rx, store, sizeof store);
  EXPECT_FALSE(frame_gap_check(rx, 0));  // idle: nothing to end
  // The tick count wraps 16 ms after this byte, so the checks fall at ticks 183 and 184. Elapsed
  // time has to be an unsigned 32-bit difference, or the gap would be misjudged here.
  frame_receive_byte(rx, FRAME_START, 0xFFFFFFF0u);
  EXPECT_FALSE(frame_gap_check(rx, 0xFFFFFFF0u + 199u));
  EXPECT_EQ(rx.State, RX_ADDRESS);
  EXPECT_TRUE(frame_gap_check(rx, 0xFFFFFFF0u + 200u));
  EXPECT_EQ(rx.State, RX_IDLE);
}

TEST(LinkPoll, AnswersTheIdentificationFrameByteForByte) {
  LinkBench b;
  feed(b, IDENTIFY_FRAME);
  link_poll(*b.Ctx, *b.Link);
  EXPECT_EQ(take_output(b), IDENTIFY_TCP_REPLY);
}

TEST(LinkPoll, AnswersOnlyGoodFramesForThisStation) {
  const Bytes good = IDENTIFY_FRAME;
  Bytes bad = good;
  bad.back() = 0xA4;
  struct Case {
    const char* name;
    Bytes stream;
    std::size_t replies;
  };
  const Case cases[] = {
      {"good", good, 1},
      {"bad checksum, then good", cat({bad, good}), 1},
      {"other station", frame_of({CMD_IDENTIFY}, 2), 0},
      {"any station", frame_of({CMD_IDENTIFY}, 255), 1},
      {"two in one chunk", cat({good, frame_of({CMD_RUN_CONTROL, RUN_STATUS})}), 2},
      {"payload of 1280 fits", frame_of(cat({{CMD_NOP}, Bytes(1279, 0)})), 1},
      {"payload of 1281 dropped, tail consumed, next answered",
       cat({frame_of(cat({{CMD_NOP}, Bytes(1280, FRAME_START)})), good}), 1},
  };
  // A single poll has to work through the whole stream, including a good frame behind a bad or
  // oversize one. The oversize payload is full of start bytes, so a receiver that gave up early
  // would take its tail for new frames.
  for (const Case& c : cases) {
    LinkBench b;
    feed(b, c.stream);
    link_poll(*b.Ctx, *b.Link);
    const Bytes raw = take_output(b);
    const std::vector<Bytes> replies = payloads_of(raw);
    ASSERT_EQ(replies.size(), c.replies) << c.name;
    if (c.replies > 0) {
      EXPECT_EQ(raw[1], 1) << c.name << ": the reply carries our own address";
    }
    if (c.replies == 2) {
      EXPECT_EQ(replies[1], (Bytes{REPLY_DONE, 0})) << c.name;
    }
  }
}

TEST(LinkPoll, OtherStationsRequestIsNotCarriedOut) {
  LinkBench b;
  feed(b, frame_of({CMD_RUN_CONTROL, RUN_START}, 2));
  link_poll(*b.Ctx, *b.Link);
  EXPECT_EQ(b.Ctx->RunFlag, 0u);
}

// A poll ends at a byte outside a frame, so three stray bytes use up three polls and the fourth
// answers the request.
TEST(LinkPoll, EachStrayByteCostsOnePoll) {
  LinkBench b;
  feed(b, cat({{0x11, 0x22, 0x33}, IDENTIFY_FRAME}));
  for (int poll = 0; poll < 3; ++poll) {
    link_poll(*b.Ctx, *b.Link);
    EXPECT_TRUE(take_output(b).empty()) << poll;
  }
  link_poll(*b.Ctx, *b.Link);
  EXPECT_EQ(payloads_of(take_output(b)).size(), 1u);
}

TEST(LinkPoll, SilenceOf200MsInsideAFrameDropsIt) {
  const Bytes frame = IDENTIFY_FRAME;
  // The split falls inside the length field, so the receiver is left waiting for the high length
  // byte.
  const Bytes head(frame.begin(), frame.begin() + 3);
  const Bytes tail(frame.begin() + 3, frame.end());
  for (std::uint32_t pause : {199u, 200u}) {
    LinkBench b;
    feed(b, head);
    link_poll(*b.Ctx, *b.Link);
    b.Ctx->Time.ManualMs += pause;
    link_poll(*b.Ctx, *b.Link);  // nothing waiting: the gap check
    feed(b, tail);
    // After a drop the three tail bytes are noise and cost one poll each. Four polls clear them
    // with one to spare, so the next frame starts clean.
    for (int poll = 0; poll < 4; ++poll) link_poll(*b.Ctx, *b.Link);
    EXPECT_EQ(payloads_of(take_output(b)).size(), pause < 200 ? 1u : 0u) << pause;
    // After a dropped frame, its tail went as noise and the next frame is whole.
    feed(b, frame);
    link_poll(*b.Ctx, *b.Link);
    EXPECT_EQ(payloads_of(take_output(b)).size(), 1u) << pause;
  }
}

TEST(LinkPoll, DeclaredLengthZeroTakesBytesUntilASilence) {
  LinkBench b;
  // The valid frame behind the zero length is swallowed as part of the first one, hence no reply.
  // Only the silence of 200 ms brings the receiver back to idle.
  feed(b, cat({{0x5A, 0x01, 0x00, 0x00}, IDENTIFY_FRAME}));
  link_poll(*b.Ctx, *b.Link);
  EXPECT_TRUE(take_output(b).empty());
  b.Ctx->Time.ManualMs += 200;
  link_poll(*b.Ctx, *b.Link);
  feed(b, IDENTIFY_FRAME);
  link_poll(*b.Ctx, *b.Link);
  EXPECT_EQ(payloads_of(take_output(b)).size(), 1u);
}

}  // namespace
