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
      return ACCEPT_FAILED;
    }
    // Without keepalive a client that vanished without a word would hold its
    // entry for ever; failing to set it only loses that.
    set_socket_keepalive(fd, WEB_KEEPALIVE_IDLE_S, WEB_KEEPALIVE_INTERVAL_S, WEB_KEEPALIVE_PROBES);
    return fd;
  }
  bool waiting(int fd) {
    bool readable = false;
    return ::wait_readable(&fd, 1, 0, &readable) > 0 && readable;
  }
  long receive(int fd, std::uint8_t* buffer, std::size_t size) {
    return socket_receive(fd, buffer, size);
  }
  long send(int fd, const std::uint8_t* data, std::size_t size) {
    return socket_send(fd, data, size);
  }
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

ListenResult web_server_start(WebServer& web, std::uint16_t port, const char* address) {
  for (WebConnection& c : web.Connections) {
    close_file(c.File);
    c.Socket = NO_SOCKET;
    c.Countdown = COUNTDOWN_UNUSED;
    c.Phase = WEB_RECEIVING;
  }
  for (ParkedConnection& p : web.Parked) p.Socket = NO_SOCKET;
  const int fd = tcp_listen_at(address, port, WEB_LISTEN_BACKLOG, true);
  if (fd >= 0) web.Listener = fd;
  return listen_result(fd);
}

void web_server_poll(RuntimeContext& ctx, WebServer& web) {
  SystemSockets io;
  web_server_poll(io, ctx, web);
}

int web_server_stop(WebServer& web) {
  SystemSockets io;
  return web_server_stop(io, web);
}

namespace {

// Adds to the loop's wait set, keeping the web server's own part.
struct WaitList {
  WaitSet& Set;
  WaitPart Part;

  void add(int fd, bool write) { wait_set_add(Set, fd, write ? WaitFor::Write : WaitFor::Read); }
  // Due within ms from now (0 when already past).
  void due_in(std::uint32_t limit, std::uint32_t passed) {
    const std::uint32_t left = passed < limit ? limit - passed : 0;
    wait_part_deadline(Set, Part, Set.NowUs + std::uint64_t{left} * 1000u);
  }
};

// A reply on its way: its socket's room, or, when it was full in this very
// millisecond (the poll would not try it again yet), the next millisecond;
// and the time at which it would be given up.
void add_sending(WaitList& list, const WebConnection& c, std::uint32_t now) {
  if (c.Blocked && c.BlockedTick == now) list.due_in(1, 0);
  else list.add(c.Socket, true);
  list.due_in(SEND_WAIT_MS, now - c.PhaseTick);
}

void add_receiving(WaitList& list, const WebConnection& c, std::uint32_t now) {
  list.add(c.Socket, false);
  if (c.Phase == WEB_BODY) list.due_in(LATE_BODY_WAIT_MS, now - c.PhaseTick);
  else list.due_in(IDLE_LIMIT_MS, now - c.OpenedTick);
}

// With every entry and parking place taken nothing is accepted, so the
// listener would stay readable; it is watched then only when a connection
// that sent nothing could give way.
void add_listener(WaitList& list, const WebServer& web, std::uint32_t now) {
  if (web.Listener == NO_SOCKET) return;
  bool full = true;
  std::uint32_t oldest_idle = 0;
  bool any_idle = false;
  for (const WebConnection& c : web.Connections) {
    if (c.Socket == NO_SOCKET) full = false;
    if (c.Socket != NO_SOCKET && c.Countdown == COUNTDOWN_OPEN && c.Phase == WEB_RECEIVING) {
      any_idle = true;
      if (now - c.OpenedTick > oldest_idle) oldest_idle = now - c.OpenedTick;
    }
  }
  bool parking_free = false;
  for (const ParkedConnection& p : web.Parked) parking_free = parking_free || p.Socket == NO_SOCKET;
  if (!full || parking_free || (any_idle && oldest_idle >= IDLE_LIMIT_CROWDED_MS)) {
    list.add(web.Listener, false);
  }
  else if (any_idle) list.due_in(IDLE_LIMIT_CROWDED_MS, oldest_idle);
}

}  // namespace

WaitPart web_add_waits(const WebServer& web, std::uint32_t now, WaitSet& w) {
  WaitList list{w, wait_part_begin(w)};
  bool closing = false;
  for (const WebConnection& c : web.Connections) {
    if (c.Socket == NO_SOCKET) continue;
    if (c.Countdown == COUNTDOWN_OPEN && c.Phase == WEB_SENDING) add_sending(list, c, now);
    // Only the first close counts down.
    if (c.Countdown > 0 && !closing) {
      closing = true;
      list.due_in(static_cast<std::uint32_t>(c.Countdown), 0);
    }
  }
  // A parked connection may take an entry at any look.
  for (const ParkedConnection& p : web.Parked) {
    if (p.Socket != NO_SOCKET) list.due_in(1, 0);
  }
  // While a connection counts down to its close the poll takes no request:
  // the readiness of those sockets would only wake the loop for nothing.
  if (!closing) {
    for (const WebConnection& c : web.Connections) {
      if (c.Socket != NO_SOCKET && c.Countdown == COUNTDOWN_OPEN && c.Phase != WEB_SENDING) {
        add_receiving(list, c, now);
      }
    }
    add_listener(list, web, now);
  }
  wait_part_end(w, list.Part);
  return list.Part;
}
