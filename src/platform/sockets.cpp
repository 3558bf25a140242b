/*
 * Wraps the system's IPv4 TCP calls so that callers get a descriptor, a byte count or a negative
 * code and need not read errno. Listeners come from tcp_listen_at, with tcp_listen as its
 * every-address case; clients come from tcp_connect, or from tcp_connect_start followed by a wait
 * for writability and socket_connect_result. On a connection, socket_receive and socket_send make
 * one transfer each, while socket_send_all loops over socket_send and wait_writable. No state is
 * kept between calls, so the caller owns each returned descriptor and has to close it.
 */
#include "platform/sockets.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

int set_socket_nonblocking(int fd, bool nonblocking) {
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
  // O_NONBLOCK is changed.
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return -1;
  const int wanted = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, wanted) < 0 ? -1 : 0;
}

// The first refusal ends the call, so -1 can leave keepalive on with some of the system's default
// times. With idle_s 10, interval_s 5 and probes 3, a silent peer is given up after about 10 + 3 *
// 5 = 25 seconds.
int set_socket_keepalive(int fd, int idle_s, int interval_s, int probes) {
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0) return -1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s) < 0) return -1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s) < 0) return -1;
  return setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) < 0 ? -1 : 0;
}

namespace {

// The IPv4 address a name or dotted text stands for, in network byte order.
bool resolve_ipv4(const char* host, in_addr& out) {
  // Dotted text is converted here and never reaches the resolver.
  if (inet_pton(AF_INET, host, &out) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
  sockaddr_in address{};
  // Only the first address found is used, copied out before the list that holds it is freed.
  std::memcpy(&address, found->ai_addr, sizeof address);
  freeaddrinfo(found);
  out = address.sin_addr;
  return true;
}

}  // namespace

int tcp_listen(std::uint16_t port, int backlog, bool nonblocking) {
  return tcp_listen_at(nullptr, port, backlog, nonblocking);
}

int tcp_listen_at(const char* host, std::uint16_t port, int backlog, bool nonblocking) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // Resolving comes before the socket is made, so this return has no descriptor to close.
  if (host != nullptr && host[0] != '\0' && !resolve_ipv4(host, address.sin_addr)) return LISTEN_NO_ADDRESS;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return LISTEN_NO_SOCKET;
  const int on = 1;
  // Has to come before bind, where the option takes effect: old connections in TIME_WAIT then do
  // not keep the port taken.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    close(fd);
    return LISTEN_CANNOT_BIND;
  }
  if (listen(fd, backlog) < 0 || (nonblocking && set_socket_nonblocking(fd, true) < 0)) {
    close(fd);
    return LISTEN_CANNOT_LISTEN;
  }
  return fd;
}

ListenResult listen_result(int fd_or_code) {
  if (fd_or_code >= 0) return ListenResult::Ok;
  switch (fd_or_code) {
    case LISTEN_CANNOT_BIND: return ListenResult::CannotBind;
    case LISTEN_CANNOT_LISTEN: return ListenResult::CannotListen;
    case LISTEN_NO_ADDRESS: return ListenResult::NoAddress;
    // LISTEN_NO_SOCKET and any negative value without a case of its own end here.
    default: return ListenResult::NoSocket;
  }
}

const char* listen_result_text(ListenResult result) {
  switch (result) {
    case ListenResult::Ok: return "STARTED";
    case ListenResult::NoSocket: return "NO SOCKET";
    case ListenResult::CannotBind: return "PORT IN USE OR NOT PERMITTED";
    case ListenResult::CannotListen: return "CANNOT LISTEN";
    case ListenResult::NoAddress: return "BIND ADDRESS DOES NOT RESOLVE";
  }
  return "UNKNOWN";
}

int tcp_accept(int listener, std::uint32_t& peer_address) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  // On Linux the new socket does not inherit O_NONBLOCK from the listener, so the connection
  // starts out blocking.
  const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  // An interrupted call, or a connection aborted before it was taken, says nothing against the
  // listener, so both count as nobody waiting. Running out of descriptors, for one, is
  // ACCEPT_FAILED.
  if (fd < 0) return (would_block(errno) || errno == EINTR || errno == ECONNABORTED) ? ACCEPT_NONE_WAITING
                                                                                 : ACCEPT_FAILED;
  peer_address = peer.sin_addr.s_addr;
  const int on = 1;
  // Turns off Nagle's algorithm, so a small message is not held back until earlier data is
  // acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

namespace {

// The IPv4 address of host (dotted or a name) with port; false when it does
// not resolve.
bool resolve_ipv4(const char* host, std::uint16_t port, sockaddr_in& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
  std::memcpy(&address, found->ai_addr, sizeof address);
  freeaddrinfo(found);
  // The lookup was given no service, so the port has to be filled in after the copy.
  address.sin_port = htons(port);
  return true;
}

void set_no_delay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

int tcp_connect(const char* host, std::uint16_t port) {
  sockaddr_in address{};
  if (!resolve_ipv4(host, port, address)) return CONNECT_NO_HOST;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return CONNECT_FAILED;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    close(fd);
    return CONNECT_FAILED;
  }
  set_no_delay(fd);
  return fd;
}

int tcp_connect_start(const char* host, std::uint16_t port) {
  sockaddr_in address{};
  if (!resolve_ipv4(host, port, address)) return CONNECT_NO_HOST;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return CONNECT_FAILED;
  // EINPROGRESS is the normal answer: the handshake goes on in the kernel. A connection made at
  // once takes the same path.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0
      && errno != EINPROGRESS) {
    close(fd);
    return CONNECT_FAILED;
  }
  set_no_delay(fd);
  return fd;
}

int socket_connect_result(int fd) {
  int error = 0;
  socklen_t size = sizeof error;
  // Reading SO_ERROR also clears it, so a second call could return 0 after a failure; ask once per
  // connection.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
    return CONNECT_FAILED;
  }
  return 0;
}

long socket_receive(int fd, std::uint8_t* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = recv(fd, buffer, size, 0);
    if (n > 0) return static_cast<long>(n);
    // A size of 0 would also end here and look like a closed peer.
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    return would_block(errno) ? IO_WOULD_BLOCK : IO_FAILED;
  }
}

long socket_send(int fd, const std::uint8_t* data, std::size_t size) {
  for (;;) {
    // MSG_NOSIGNAL turns the SIGPIPE of a closed peer into an EPIPE error, whatever the process
    // does with that signal.
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return would_block(errno) ? IO_WOULD_BLOCK : IO_FAILED;
  }
}

int socket_send_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const long n = socket_send(fd, data, size);
    if (n == IO_WOULD_BLOCK) {
      // No time limit applies here: a peer that stops reading holds the caller until there is room
      // or the connection fails.
      if (wait_writable(fd, -1) < 0) return IO_FAILED;
      continue;
    }
    if (n < 0) return IO_FAILED;
    // A send may take only part: if 600 of 1000 bytes went, the next round starts at byte 600 with
    // 400 left.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

void socket_close(int fd) {
  // Negative values are skipped, so NO_SOCKET or a failure code may be passed.
  if (fd >= 0) close(fd);
}

std::uint16_t socket_local_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) < 0) return 0;
  return ntohs(address.sin_port);
}

int wait_readable(const int* fds, std::size_t count, int timeout_ms, bool* readable) {
  SocketWait items[64];
  if (count > 64) return -1;
  for (std::size_t i = 0; i < count; ++i) {
    items[i].Fd = fds[i];
    items[i].WantRead = true;
  }
  const int n = wait_sockets(items, count, timeout_ms);
  // On an error readable is left as it was; on a time-out its entries become false.
  for (std::size_t i = 0; i < count && n >= 0; ++i) readable[i] = items[i].Readable;
  return n;
}

int wait_writable(int fd, int timeout_ms) {
  pollfd polled{fd, POLLOUT, 0};
  int n = 0;
  // A retry after a signal starts again with the full timeout_ms, so the wait can last longer than
  // that.
  do {
    n = poll(&polled, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  return n > 0 ? 1 : 0;
}

int wait_sockets(SocketWait* items, std::size_t count, int timeout_ms) {
  pollfd polled[64];
  if (count > 64) return -1;
  for (std::size_t i = 0; i < count; ++i) {
    const short events = static_cast<short>((items[i].WantRead ? POLLIN : 0)
                                            | (items[i].WantWrite ? POLLOUT : 0));
    // poll ignores a negative descriptor and gives it no events, so such an item never shows
    // ready.
    polled[i] = pollfd{items[i].Fd, events, 0};
  }
  int n = 0;
  do {
    n = poll(polled, count, timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  for (std::size_t i = 0; i < count; ++i) {
    const short r = polled[i].revents;
    // poll reports POLLHUP and POLLERR unasked, so an item that wants only to write can still come
    // back Readable.
    items[i].Readable = (r & (POLLIN | POLLHUP | POLLERR)) != 0;
    items[i].Writable = (r & (POLLOUT | POLLERR)) != 0;
  }
  return n;
}
