#include <gtest/gtest.h>

#include <string>

#include "web_fixture.hpp"

namespace {

// A server with one logged-in client and a page to fetch.
struct PollFixture : WebFixture {
  PollFixture() {
    Pages.put("a.html", "A");
    log_in(CLIENT);
  }
  int connect(const std::string& request = "") {
    int fd = -1;
    Io.connect(CLIENT, &fd).Incoming = request;
    return fd;
  }
  // Polls a millisecond later: the sockets are looked at once per millisecond.
  void poll() { poll_after(1); }
  void poll_after(std::uint32_t ms) {
    Ctx->Time.ManualMs += ms;
    WebFixture::poll();
  }
  WebConnection& entry(std::size_t i) { return Web->Connections[i]; }
};

const char* GET_A = "GET /a.html HTTP/1.0\r\n\r\n";

TEST(Poll, AnsweredConnectionClosesAfterTenMilliseconds) {
  PollFixture f;
  const int fd = f.connect(GET_A);
  f.poll();  // the first poll sees no time pass, accepts and answers
  EXPECT_EQ(f.Io.Sockets[fd].Sent, file_reply("A", "text/html"));
  EXPECT_EQ(f.entry(0).Countdown, COUNTDOWN_ANSWERED);
  EXPECT_EQ(f.entry(0).ClientAddress, CLIENT);

  const int waiting = f.connect(GET_A);
  f.poll_after(4);
  f.poll_after(5);
  EXPECT_FALSE(f.Io.Sockets[fd].Closed);
  EXPECT_EQ(f.entry(0).Countdown, 1);
  EXPECT_EQ(f.Io.Accepts, 1) << "nothing is accepted while a close is pending";
  f.poll_after(1);
  EXPECT_TRUE(f.Io.Sockets[fd].Closed);
  EXPECT_EQ(f.entry(0).Socket, NO_SOCKET);
  f.poll();
  EXPECT_EQ(f.Io.Sockets[waiting].Sent, file_reply("A", "text/html"));
}

TEST(Poll, TwoAnsweredInOnePollCloseOneAfterTheOther) {
  PollFixture f;
  // One accept per poll: both connect before either sends.
  const int first = f.connect();
  f.poll();
  const int second = f.connect();
  f.poll();
  f.Io.Sockets[first].Incoming = GET_A;
  f.Io.Sockets[second].Incoming = GET_A;
  f.poll();
  EXPECT_EQ(f.entry(0).Countdown, COUNTDOWN_ANSWERED);
  EXPECT_EQ(f.entry(1).Countdown, COUNTDOWN_ANSWERED);
  f.poll_after(10);
  EXPECT_TRUE(f.Io.Sockets[first].Closed);
  EXPECT_FALSE(f.Io.Sockets[second].Closed);
  EXPECT_EQ(f.entry(1).Countdown, COUNTDOWN_ANSWERED) << "its countdown had not run meanwhile";
  f.poll_after(10);
  EXPECT_TRUE(f.Io.Sockets[second].Closed);
}

TEST(Poll, PeerCloseErrorsAndEmptyRequests) {
  PollFixture f;
  for (const bool error : {false, true}) {
    int fd = -1;
    FakeSocket& s = f.Io.connect(CLIENT, &fd);
    s.PeerClosed = !error;
    s.Error = error;
    f.poll();
    EXPECT_EQ(f.entry(0).Countdown, COUNTDOWN_FAILED);
    f.WebFixture::poll();
    EXPECT_FALSE(f.Io.Sockets[fd].Closed) << "no time has passed";
    f.poll_after(1);
    EXPECT_TRUE(f.Io.Sockets[fd].Closed);
  }
  const int zero = f.connect(std::string("\0GET /a.html", 12));
  f.poll();
  EXPECT_EQ(f.Io.Sockets[zero].Sent, "") << "a request whose first byte is zero is not handled";
  EXPECT_EQ(f.entry(0).Countdown, COUNTDOWN_OPEN);
}

TEST(Poll, FourIdleConnectionsHoldTheRestOffForTwoSeconds) {
  PollFixture f;
  int idle[4];
  for (int& fd : idle) {
    fd = f.connect();
    f.poll();
  }
  const int later = f.connect(GET_A);
  f.poll_after(1995);  // the first was accepted 1998 ms ago
  EXPECT_EQ(f.Io.Accepts, 4) << "no entry free, so no accept";
  EXPECT_EQ(f.Io.Sockets[later].Sent, "");
  EXPECT_FALSE(f.Io.Sockets[idle[0]].Closed);
  f.poll_after(5);
  for (const int fd : idle) EXPECT_TRUE(f.Io.Sockets[fd].Closed) << fd;
  f.poll();
  EXPECT_EQ(f.Io.Sockets[later].Sent, file_reply("A", "text/html"));
}

TEST(Poll, AFailedSendClosesAtOnce) {
  PollFixture f;
  int fd = -1;
  FakeSocket& s = f.Io.connect(CLIENT, &fd);
  s.Incoming = GET_A;
  s.NeverWritable = true;
  f.poll();
  EXPECT_TRUE(f.Io.Sockets[fd].Closed);
  EXPECT_EQ(f.entry(0).Socket, NO_SOCKET);
}

TEST(Poll, UnreadInputIsReadAwayBeforeTheClose) {
  PollFixture f;
  const int fd = f.connect(std::string(GET_A) + std::string(3000, 'x'));
  f.poll();
  f.poll_after(10);
  EXPECT_TRUE(f.Io.Sockets[fd].Closed);
  EXPECT_EQ(f.Io.Sockets[fd].Incoming, "");
}

TEST(Poll, SocketsAreLookedAtOncePerMillisecond) {
  PollFixture f;
  const int fd = f.connect();
  f.poll();
  const int receives = f.Io.Sockets[fd].Receives;
  f.WebFixture::poll();
  f.WebFixture::poll();
  EXPECT_EQ(f.Io.Accepts, 1);
  EXPECT_EQ(f.Io.Sockets[fd].Receives, receives);
  f.Io.Sockets[fd].Incoming = GET_A;
  f.poll();
  EXPECT_EQ(f.Io.Sockets[fd].Sent, file_reply("A", "text/html"));
}

TEST(Poll, WithoutAListenerNothingHappens) {
  PollFixture f;
  f.Web->Listener = NO_SOCKET;
  f.connect(GET_A);
  f.poll();
  EXPECT_EQ(f.Io.Accepts, 0);
  EXPECT_EQ(web_server_stop(f.Io, *f.Web), 0);
}

}  // namespace
