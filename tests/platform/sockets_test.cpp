/*
 * Exercises the socket calls on real loopback connections, with client and server ends in one
 * process. Each test listens on port 0, asks which port the kernel chose, connects to it and
 * closes what it opened. Waits come before reads that need data, because bytes or a close sent by
 * one end take a moment to reach the other.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/sockets.hpp"

namespace {

TEST(Sockets, LoopbackRoundTripAndPortOwnership) {
  const int listener = tcp_listen(0, 4, true);
  ASSERT_GE(listener, 0);
  const std::uint16_t port = socket_local_port(listener);
  ASSERT_NE(port, 0);
  EXPECT_EQ(tcp_listen(port, 4, true), LISTEN_CANNOT_BIND);  // a second listener on the port fails to bind

  std::uint32_t peer = 0;
  EXPECT_EQ(tcp_accept(listener, peer), -1);  // nothing waiting
  const int client = tcp_connect("127.0.0.1", port);
  ASSERT_GE(client, 0);
  bool ready = false;
  ASSERT_EQ(wait_readable(&listener, 1, 2000, &ready), 1);
  const int server = tcp_accept(listener, peer);
  ASSERT_GE(server, 0);
  EXPECT_EQ(peer, 0x0100007Fu);  // 127.0.0.1 in network byte order

  const std::uint8_t hello[] = {1, 2, 3};
  EXPECT_EQ(socket_send_all(client, hello, sizeof hello), 0);
  ASSERT_EQ(wait_readable(&server, 1, 2000, &ready), 1);
  std::uint8_t got[8] = {};
  EXPECT_EQ(socket_receive(server, got, sizeof got), 3);
  EXPECT_EQ(std::memcmp(got, hello, 3), 0);
  // With the three bytes already taken, a blocking receive would hang here; non-blocking, it
  // returns -1, distinct from the 0 that marks a closed peer.
  ASSERT_EQ(set_socket_nonblocking(server, true), 0);
  EXPECT_EQ(socket_receive(server, got, sizeof got), -1);

  socket_close(client);
  // A peer's close also counts as readable, which is how the wait ends with no bytes to deliver.
  ASSERT_EQ(wait_readable(&server, 1, 2000, &ready), 1);
  EXPECT_EQ(socket_receive(server, got, sizeof got), 0);
  // The first send may still be accepted before the peer's reset arrives, so the sum can reach 3
  // at most twice over, 6; the point is that the process survives.
  EXPECT_LT(socket_send(server, hello, sizeof hello) + socket_send(server, hello, 3), 7);  // no SIGPIPE
  socket_close(server);
  socket_close(listener);
}

TEST(Sockets, ListenerOnOneAddressTakesNoOtherAndUnknownNamesFail) {
  // All of 127/8 is loopback here, so two local addresses need no set-up.
  const int listener = tcp_listen_at("127.0.0.2", 0, 4, false);
  ASSERT_GE(listener, 0);
  const std::uint16_t port = socket_local_port(listener);
  const int inside = tcp_connect("127.0.0.2", port);
  EXPECT_GE(inside, 0);
  EXPECT_EQ(tcp_connect("127.0.0.1", port), -2);
  socket_close(inside);
  socket_close(listener);

  // 300 does not fit in an address byte, whose largest value is 255.
  EXPECT_EQ(tcp_listen_at("300.1.1.1", 0, 4, false), LISTEN_NO_ADDRESS);
  const int every = tcp_listen_at("", 0, 4, false);  // empty: every address
  ASSERT_GE(every, 0);
  const int other = tcp_connect("127.0.0.3", socket_local_port(every));
  EXPECT_GE(other, 0);
  socket_close(other);
  socket_close(every);
}

// A vanished peer is found out by keepalive; the times set are the ones
// that take effect, and the waits see what each socket is ready for.
TEST(Sockets, KeepaliveTimesAndReadWriteWaits) {
  const int listener = tcp_listen(0, 4, false);
  const int client = tcp_connect("127.0.0.1", socket_local_port(listener));
  std::uint32_t peer = 0;
  const int server = tcp_accept(listener, peer);
  ASSERT_GE(server, 0);
  // Probing starts after 20 idle seconds, then 3 probes 10 seconds apart: a vanished peer is given
  // up after about 50 seconds.
  ASSERT_EQ(set_socket_keepalive(server, 20, 10, 3), 0);
  const auto option = [&](int level, int name) {
    // Starting at -1 keeps a failed getsockopt from matching an expected value.
    int v = -1;
    socklen_t n = sizeof v;
    getsockopt(server, level, name, &v, &n);
    return v;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 20);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);

  SocketWait w[2];
  w[0].Fd = server;
  w[0].WantRead = true;
  w[1].Fd = client;
  w[1].WantWrite = true;
  // Nothing was sent to the server end, while the client's send buffer is empty, so just one of
  // the two is ready.
  EXPECT_EQ(wait_sockets(w, 2, 1000), 1);
  EXPECT_FALSE(w[0].Readable);
  EXPECT_TRUE(w[1].Writable);
  socket_close(client);
  socket_close(server);
  socket_close(listener);
}

}  // namespace
