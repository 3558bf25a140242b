// The client's side of a conversation, against a station played by the test
// over loopback TCP: which frames count as the reply, and what happens when
// none comes.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "link/link_frame.hpp"
#include "link_session.hpp"
#include "platform/sockets.hpp"

namespace {

// Plays the station's end of a link inside the test's own process: it listens on a port the system
// picks, connects Client to it and accepts that connection as Peer. A constructor cannot use
// ASSERT, so a failed step leaves Peer at -1 and each test that builds a Station checks Peer
// first. Sent bytes wait in the socket until the client reads them, so a test can queue its frames
// and then call receive_reply on the same thread.
struct Station {
  int Listener = -1;
  int Peer = -1;
  std::unique_ptr<LinkSession> Client = std::make_unique<LinkSession>();

  explicit Station(std::uint8_t address = 1, int timeout_ms = 300) {
    Listener = tcp_listen(0, 1, false);
    init_session(*Client, address, timeout_ms);
    if (Listener < 0) return;
    // The connect can finish before tcp_accept runs because the kernel completes the handshake for
    // a listening socket, which lets one thread play both ends.
    if (open_tcp_session(*Client, "127.0.0.1", socket_local_port(Listener)) != SESSION_OK) return;
    std::uint32_t peer_address = 0;
    Peer = tcp_accept(Listener, peer_address);
  }
  ~Station() {
    close_session(*Client);
    if (Peer >= 0) socket_close(Peer);
    if (Listener >= 0) socket_close(Listener);
  }
  void send_frame(std::uint8_t address, std::vector<std::uint8_t> payload, bool corrupt = false) {
    std::vector<std::uint8_t> frame(payload.size() + FRAME_OVERHEAD);
    encode_frame(address, payload.data(), static_cast<std::uint16_t>(payload.size()),
                 frame.data(), frame.size());
    // The last byte of a frame is its checksum, so adding one makes it wrong whatever the payload;
    // the cast wraps 0xFF to 0x00.
    if (corrupt) frame.back() = static_cast<std::uint8_t>(frame.back() + 1);
    send_bytes(frame);
  }
  void send_bytes(const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(socket_send_all(Peer, bytes.data(), bytes.size()), 0);
  }
  std::vector<std::uint8_t> reply() const {
    return std::vector<std::uint8_t>(reply_payload(*Client),
                                     reply_payload(*Client) + reply_length(*Client));
  }
};

TEST(LinkSession, RequestGoesOutAsOneAddressedFrame) {
  Station st(7);
  ASSERT_GE(st.Peer, 0);
  const std::uint8_t payload[] = {0x01, 0x80};
  ASSERT_EQ(send_request(*st.Client, payload, sizeof payload), SESSION_OK);
  std::uint8_t got[16] = {};
  bool readable = false;
  ASSERT_EQ(wait_readable(&st.Peer, 1, 1000, &readable), 1);
  // The buffer is larger than the frame, so stray bytes after it would raise the count above 7.
  ASSERT_EQ(socket_receive(st.Peer, got, sizeof got), 7);
  // The worked request frame, addressed to station 7 instead of 255.
  const std::uint8_t expected[] = {0x5A, 0x07, 0x02, 0x00, 0x01, 0x80,
                                   0x1B};
  // The checksum is 0xFF less the low byte of the sum before it: 5A+07+02+00+01+80 = E4, and FF-E4
  // = 1B.
  EXPECT_EQ(std::vector<std::uint8_t>(got, got + 7), std::vector<std::uint8_t>(expected, expected + 7));
}

TEST(LinkSession, PassesOverNoiseBadFramesAndOtherStations) {
  Station st(1);
  ASSERT_GE(st.Peer, 0);
  st.send_bytes({0x11, 0x22});
  st.send_frame(1, {REPLY_REJECTED}, true);
  st.send_frame(2, {REPLY_DECLINED});
  st.send_frame(1, {REPLY_DONE, 0x01});
  // One call has to pass over everything queued above; stopping early would return REPLY_REJECTED
  // or REPLY_DECLINED instead.
  ASSERT_EQ(receive_reply(*st.Client), SESSION_OK);
  EXPECT_EQ(st.reply(), (std::vector<std::uint8_t>{REPLY_DONE, 0x01}));
}

TEST(LinkSession, AnyStationWhenAddressedTo255) {
  Station st(ADDRESS_ANY);
  ASSERT_GE(st.Peer, 0);
  st.send_frame(9, {REPLY_DONE});
  ASSERT_EQ(receive_reply(*st.Client), SESSION_OK);
  EXPECT_EQ(reply_code(*st.Client), REPLY_DONE);
  // The session keeps the address of the station that answered, not the 255 that was asked for.
  EXPECT_EQ(st.Client->Rx.Address, 9);
}

TEST(LinkSession, TwoRepliesInOneChunkAreTakenInTurn) {
  Station st(1);
  ASSERT_GE(st.Peer, 0);
  // A verified download end is answered twice, often in one segment.
  std::vector<std::uint8_t> both = {0x5A, 0x01, 0x01, 0x00, 0x80, 0x23,
                                    0x5A, 0x01, 0x01, 0x00, 0x00, 0xA3};
  // A single send makes it likely that both frames arrive together, so the first receive_reply
  // must keep the bytes it did not use for the second call.
  st.send_bytes(both);
  ASSERT_EQ(receive_reply(*st.Client), SESSION_OK);
  EXPECT_EQ(reply_code(*st.Client), REPLY_VERIFIED);
  ASSERT_EQ(receive_reply(*st.Client), SESSION_OK);
  EXPECT_EQ(reply_code(*st.Client), REPLY_DONE);
}

TEST(LinkSession, LongReplyAndSplitDelivery) {
  Station st(1);
  ASSERT_GE(st.Peer, 0);
  std::vector<std::uint8_t> payload(2050, 0xA5);
  payload[0] = REPLY_DONE;
  std::vector<std::uint8_t> frame(payload.size() + FRAME_OVERHEAD);
  encode_frame(1, payload.data(), static_cast<std::uint16_t>(payload.size()), frame.data(),
               frame.size());
  // The length 2050 is 0x0802, sent low byte first, so a cut after three bytes (5A 01 02) splits
  // the length field itself.
  st.send_bytes(std::vector<std::uint8_t>(frame.begin(), frame.begin() + 3));
  st.send_bytes(std::vector<std::uint8_t>(frame.begin() + 3, frame.end()));
  ASSERT_EQ(receive_reply(*st.Client), SESSION_OK);
  EXPECT_EQ(st.reply(), payload);
}

TEST(LinkSession, SilenceTimesOutAndCloseIsSeen) {
  Station st(1, 100);
  ASSERT_GE(st.Peer, 0);
  st.send_bytes({0x5A, 0x01});  // a frame that never ends
  EXPECT_EQ(receive_reply(*st.Client), SESSION_TIMEOUT);
  socket_close(st.Peer);
  // Stops the destructor from closing the same descriptor number a second time.
  st.Peer = -1;
  EXPECT_EQ(receive_reply(*st.Client), SESSION_CLOSED);
}

TEST(LinkSession, RefusesWhatNoFrameHolds) {
  Station st(1);
  ASSERT_GE(st.Peer, 0);
  std::vector<std::uint8_t> huge(FRAME_MAX_PAYLOAD + 1, 0);
  EXPECT_EQ(send_request(*st.Client, huge.data(), huge.size()), SESSION_TOO_LONG);
}

TEST(LinkSession, NoStationListening) {
  const int l = tcp_listen(0, 1, false);
  ASSERT_GE(l, 0);
  // Taking a port from a listener and closing it gives a port where a connection is refused.
  const std::uint16_t port = socket_local_port(l);
  socket_close(l);
  auto s = std::make_unique<LinkSession>();
  init_session(*s, 1, 100);
  EXPECT_EQ(open_tcp_session(*s, "127.0.0.1", port), SESSION_NO_CONNECT);
  // The .invalid top-level domain is reserved and never resolves, so the failure comes from the
  // name lookup and not from the connect.
  EXPECT_EQ(open_tcp_session(*s, "no-such-host.invalid", port), SESSION_NO_HOST);
}

}  // namespace
