#include "web/web_server.hpp"

#include <cstring>

#include "platform/sockets.hpp"
#include "web/web_engine.hpp"

namespace {

// The system's sockets in the form the web engine calls them.
struct SystemSockets {
  int accept(int listener, std::uint32_t& peer) {
    const int fd = tcp_accept(listener, peer);
    if (fd < 0) return fd;
    // An accepted socket does not take the listener's non-blocking mode here.
    if (set_socket_nonblocking(fd, true) != 0) {
      socket_close(fd);
      return -2;
    }
    return fd;
  }
  long receive(int fd, std::uint8_t* buffer, std::size_t size) {
    return socket_receive(fd, buffer, size);
  }
  long send(int fd, const std::uint8_t* data, std::size_t size) {
    return socket_send(fd, data, size);
  }
  int wait_readable(int fd, int ms) {
    bool readable = false;
    const int n = ::wait_readable(&fd, 1, ms, &readable);
    return n < 0 ? -1 : (n > 0 && readable ? 1 : 0);
  }
  int wait_writable(int fd, int ms) { return ::wait_writable(fd, ms); }
  void close(int fd) { socket_close(fd); }
};

bool copy_text(char* to, std::size_t room, const char* from) {
  const std::size_t n = from ? std::strlen(from) : 0;
  if (n >= room) return false;
  if (n > 0) std::memcpy(to, from, n);
  to[n] = '\0';
  return true;
}

}  // namespace

int web_server_init(WebServer& web, const char* password, const char* page_directory) {
  const std::size_t p = password ? std::strlen(password) : 0;
  const std::size_t d = page_directory ? std::strlen(page_directory) : 0;
  if (p >= PASSWORD_SIZE || d > PAGE_DIRECTORY_MAX) return -1;
  copy_text(web.Password.data(), web.Password.size(), password);
  copy_text(web.PageDirectory.data(), web.PageDirectory.size(), page_directory);
  return 0;
}

int web_server_start(WebServer& web, std::uint16_t port, const char* address) {
  for (WebConnection& c : web.Connections) c = WebConnection{};
  const int fd = tcp_listen_at(address, port, WEB_LISTEN_BACKLOG, true);
  if (fd < 0) return fd;
  web.Listener = fd;
  return 0;
}

void web_server_poll(RuntimeContext& ctx, WebServer& web) {
  SystemSockets io;
  web_server_poll(io, ctx, web);
}

int web_server_stop(WebServer& web) {
  SystemSockets io;
  return web_server_stop(io, web);
}

std::size_t web_wait_descriptors(const WebServer& web, int* fds, std::size_t room,
                                 std::int32_t& wait_ms) {
  wait_ms = -1;
  // While a connection counts down to its close the poll does nothing else,
  // so readiness would only wake the loop for nothing.
  for (const WebConnection& c : web.Connections) {
    if (c.Socket == NO_SOCKET || c.Countdown <= 0) continue;
    wait_ms = c.Countdown;
    return 0;
  }
  std::size_t n = 0;
  bool entry_free = false;
  for (const WebConnection& c : web.Connections) {
    if (c.Socket == NO_SOCKET) {
      entry_free = true;
    } else if (c.Countdown == COUNTDOWN_OPEN && n < room) {
      fds[n++] = c.Socket;
    }
  }
  // A full table accepts nothing: the listener would stay readable.
  if (entry_free && web.Listener != NO_SOCKET && n < room) fds[n++] = web.Listener;
  return n;
}
