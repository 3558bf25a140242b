#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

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
  EXPECT_EQ(f.entry(0).State, WebState::Closing);
  EXPECT_EQ(f.entry(0).Deadline, f.Ctx->Time.ManualMs + CLOSE_AFTER_REPLY_MS);
  EXPECT_EQ(f.entry(0).ClientAddress, CLIENT);

  const int waiting = f.connect(GET_A);
  f.poll_after(4);
  f.poll_after(5);
  EXPECT_FALSE(f.Io.Sockets[fd].Closed);
  EXPECT_EQ(f.entry(0).Deadline - f.Ctx->Time.ManualMs, 1u);
  EXPECT_EQ(f.Io.Accepts, 2) << "the first look took one and found no more; none since";
  f.poll_after(1);
  EXPECT_TRUE(f.Io.Sockets[fd].Closed);
  EXPECT_EQ(f.entry(0).State, WebState::Free);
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
  EXPECT_EQ(f.entry(0).State, WebState::Closing);
  EXPECT_EQ(f.entry(1).State, WebState::Answered) << "waits its turn";
  f.poll_after(10);
  EXPECT_TRUE(f.Io.Sockets[first].Closed);
  EXPECT_FALSE(f.Io.Sockets[second].Closed);
  EXPECT_EQ(f.entry(1).State, WebState::Closing);
  EXPECT_EQ(f.entry(1).Deadline, f.Ctx->Time.ManualMs + CLOSE_AFTER_REPLY_MS)
      << "its countdown had not run meanwhile";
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
    EXPECT_EQ(f.entry(0).State, WebState::Closing);
    EXPECT_EQ(f.entry(0).Deadline, f.Ctx->Time.ManualMs + CLOSE_AFTER_FAILURE_MS);
    f.WebFixture::poll();
    EXPECT_FALSE(f.Io.Sockets[fd].Closed) << "no time has passed";
    f.poll_after(1);
    EXPECT_TRUE(f.Io.Sockets[fd].Closed);
  }
  const int zero = f.connect(std::string("\0GET /a.html", 12));
  f.poll();
  EXPECT_EQ(f.Io.Sockets[zero].Sent, "") << "a request whose first byte is zero is not handled";
  EXPECT_EQ(f.entry(0).State, WebState::Receiving);
}

TEST(Poll, IdleConnectionsAreClosedAfterTwoSeconds) {
  PollFixture f;
  int idle[4];
  for (std::uint32_t i = 0; i < 4; ++i) {
    f.Io.connect(CLIENT + (i << 24), &idle[i]);
    f.poll();
  }
  f.poll_after(IDLE_LIMIT_MS - 4);  // the first was accepted 1999 ms ago
  for (const int fd : idle) EXPECT_FALSE(f.Io.Sockets[fd].Closed) << fd;
  f.poll_after(4);
  for (const int fd : idle) EXPECT_TRUE(f.Io.Sockets[fd].Closed) << fd;
}

TEST(Poll, AReplyWithoutProgressForTheSendBoundIsGivenUp) {
  PollFixture f;
  int fd = -1;
  FakeSocket& s = f.Io.connect(CLIENT, &fd);
  s.Incoming = GET_A;
  s.NeverWritable = true;
  f.poll();
  f.poll_after(SEND_WAIT_MS - 1);
  EXPECT_FALSE(f.Io.Sockets[fd].Closed);
  f.poll_after(1);
  EXPECT_TRUE(f.Io.Sockets[fd].Closed);
  EXPECT_EQ(f.entry(0).State, WebState::Free);
}

// A client that reads slowly gets its file a piece at a time, as its socket
// takes it; meanwhile the poll returns at once and serves the others.
TEST(Poll, ASlowReaderGetsItsFileWhileOthersAreServed) {
  PollFixture f;
  std::string big(200 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  f.Pages.put("big.bin", big);
  int slow = -1;
  FakeSocket& s = f.Io.connect(CLIENT, &slow);
  s.Incoming = "GET /big.bin HTTP/1.0\r\n\r\n";
  s.Room = 1000;
  f.poll();
  EXPECT_EQ(s.Sent.size(), 1000u);
  const int quick = f.connect(GET_A);
  f.poll();
  EXPECT_EQ(f.Io.Sockets[quick].Sent, file_reply("A", "text/html"));
  // The slow reader takes 4000 bytes a millisecond from now on: never the
  // bound's 200 ms without progress, whatever the close countdown does.
  for (int i = 0; i < 2000 && !s.Closed; ++i) {
    s.Room = 4000;
    f.poll();
  }
  EXPECT_TRUE(s.Sent == file_reply(big, "application/octet-stream")) << s.Sent.size();
}

// A fast client gets at most SEND_CHUNKS_PER_POLL chunks of a file per poll,
// so no one poll grows long, and the file comes whole.
TEST(Poll, AFastClientsFileGoesInBoundedPieces) {
  PollFixture f;
  const std::string big(1024 * 1024, 'b');
  f.Pages.put("big.bin", big);
  int fd = -1;
  FakeSocket& s = f.Io.connect(CLIENT, &fd);
  s.Incoming = "GET /big.bin HTTP/1.0\r\n\r\n";
  const std::size_t head = file_reply(big, "application/octet-stream").size() - big.size();
  f.poll();
  EXPECT_EQ(s.Sent.size(), head + SEND_CHUNKS_PER_POLL * SEND_CHUNK_SIZE);
  f.WebFixture::poll();  // the same millisecond: a socket that took all is served again at once
  EXPECT_EQ(s.Sent.size(), head + 2 * SEND_CHUNKS_PER_POLL * SEND_CHUNK_SIZE);
  for (int i = 0; i < 1000 && s.Sent.size() < head + big.size(); ++i) f.WebFixture::poll();
  EXPECT_TRUE(s.Sent == file_reply(big, "application/octet-stream")) << s.Sent.size();
}

// A POST body that comes apart from its head is taken when it comes within
// the bound, without the poll ever waiting for it.
TEST(Poll, ALateBodyIsLookedForAtLaterPolls) {
  for (const std::uint32_t late : {1u, LATE_BODY_WAIT_MS, LATE_BODY_WAIT_MS + 1}) {
    SCOPED_TRACE(late);
    PollFixture f;
    f.Ctx->M[1] = 4;
    int fd = -1;
    FakeSocket& s = f.Io.connect(CLIENT, &fd);
    s.Incoming = "POST / HTTP/1.0\r\n\r\n";
    s.LateBody = "M1;M2=3";
    s.LateBodyAtMs = f.Ctx->Time.ManualMs + 1 + late;
    f.poll();
    EXPECT_EQ(s.Sent, "");
    const int other = f.connect(GET_A);
    f.poll();
    EXPECT_EQ(f.Io.Sockets[other].Sent, file_reply("A", "text/html")) << "served meanwhile";
    for (int i = 0; i < 100 && s.Sent.empty(); ++i) f.poll();
    const bool taken = late <= LATE_BODY_WAIT_MS;
    EXPECT_EQ(s.Sent, post_reply(taken ? "4" : "0"));
    EXPECT_EQ(f.Ctx->M[2], taken ? 3 : 0);
  }
}

// One address may hold all four entries while no other address wants one;
// it parks four more, and a connection beyond that is closed unserved. Once
// another address has a request waiting, an entry beyond the first address's
// share that has sent nothing gives way at once, whatever its age.
TEST(Poll, OneAddressHoldsEveryEntryUntilAnotherWantsOne) {
  PollFixture f;
  int idle[WEB_CONNECTIONS + PARKED_PER_CLIENT];
  for (int& fd : idle) {
    f.Io.connect(CLIENT, &fd);
    f.poll();
  }
  for (std::size_t i = 0; i < WEB_CONNECTIONS; ++i) {
    EXPECT_EQ(f.entry(i).State, WebState::Receiving) << i;
    EXPECT_EQ(f.entry(i).ClientAddress, CLIENT) << i;
  }
  EXPECT_EQ(parked_of(*f.Web, CLIENT), PARKED_PER_CLIENT);
  int beyond = -1;
  f.Io.connect(CLIENT, &beyond).Incoming = GET_A;
  f.poll();
  EXPECT_TRUE(f.Io.Sockets[beyond].Closed) << "past the address's parking places";
  for (const int fd : idle) EXPECT_FALSE(f.Io.Sockets[fd].Closed) << fd;

  f.log_in(OTHER_CLIENT);
  int other = -1;
  f.Io.connect(OTHER_CLIENT, &other).Incoming = GET_A;
  f.poll();
  EXPECT_EQ(f.Io.Sockets[other].Sent, file_reply("A", "text/html")) << "served in the same poll";
  EXPECT_TRUE(f.Io.Sockets[idle[0]].Closed) << "the longest open beyond the share gave way";
  for (std::size_t i = 1; i < std::size(idle); ++i) EXPECT_FALSE(f.Io.Sockets[idle[i]].Closed) << i;
  f.poll_after(CLOSE_AFTER_REPLY_MS);  // the reply's close
  f.poll();
  EXPECT_EQ(entries_of(*f.Web, CLIENT), WEB_CONNECTIONS) << "a parked one took the entry back";
}

// Idle clients from more addresses than there are entries and parking
// places, reconnecting as fast as they are dropped, never keep a client
// with a request out: it is accepted at once and served within 100 ms.
TEST(Poll, IdleClientsFromManyAddressesNeverKeepARequestOut) {
  PollFixture f;
  constexpr std::uint32_t ADDRESSES = WEB_CONNECTIONS + WEB_PARKED + 8;
  auto address = [](std::uint32_t i) { return 0x0000000Au | ((i + 1) << 8); };
  std::vector<int> fds;
  for (std::uint32_t round = 0; round < 3; ++round) {
    for (std::uint32_t i = 0; i < ADDRESSES; ++i) {
      int fd = -1;
      f.Io.connect(address(i), &fd);
      fds.push_back(fd);
    }
    for (int i = 0; i < 30; ++i) f.poll();
  }
  EXPECT_TRUE(f.Io.Waiting.empty()) << "the backlog is taken as it comes";
  std::size_t open = 0;
  for (const int fd : fds) open += !f.Io.Sockets[fd].Closed;
  EXPECT_EQ(open, WEB_CONNECTIONS + WEB_PARKED) << "every place taken";
  f.log_in(OTHER_CLIENT);
  for (const std::uint32_t wait : {0u, IDLE_LIMIT_CROWDED_MS}) {
    SCOPED_TRACE(wait);
    f.poll_after(wait);
    EXPECT_EQ(f.request(GET_A, OTHER_CLIENT, 60 + static_cast<int>(wait)),
              file_reply("A", "text/html"));
    EXPECT_LE(f.FirstByteMs, 100u);
  }
}

// A connection that has sent nothing gives way sooner once the table is full
// and another client waits.
TEST(Poll, IdleConnectionsGiveWayWhenOthersWait) {
  PollFixture f;
  int idle[4];
  for (std::uint32_t i = 0; i < 4; ++i) {
    f.Io.connect(CLIENT + (i << 24), &idle[i]);
    f.poll();
  }
  f.poll_after(IDLE_LIMIT_CROWDED_MS);
  for (const int fd : idle) EXPECT_FALSE(f.Io.Sockets[fd].Closed) << "nobody waits: they stay";
  constexpr std::uint32_t FIFTH = 0x0500007F;
  f.log_in(FIFTH);
  int fifth = -1;
  f.Io.connect(FIFTH, &fifth).Incoming = GET_A;
  f.poll();
  EXPECT_TRUE(f.Io.Sockets[idle[0]].Closed) << "the oldest idle one gave way";
  EXPECT_FALSE(f.Io.Sockets[idle[1]].Closed);
  EXPECT_EQ(f.Io.Sockets[fifth].Sent, file_reply("A", "text/html"));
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
  EXPECT_EQ(f.Io.Accepts, 2) << "one, then none waiting";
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
  web_server_stop(f.Io, *f.Web);
}

}  // namespace
