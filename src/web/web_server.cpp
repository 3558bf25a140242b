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
  void readable(const int* fds, std::size_t n, bool* out) {
    if (::wait_readable(fds, n, 0, out) < 0) {
      for (std::size_t i = 0; i < n; ++i) out[i] = false;
    }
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
  add_host_name(web.Hosts, "localhost", 9);
  return 0;
}

HostListResult web_allow_hosts(WebServer& web, const char* list) {
  for (const char* name = list; name != nullptr && *name != '\0';) {
    const char* comma = std::strchr(name, ',');
    const std::size_t length = comma ? static_cast<std::size_t>(comma - name) : std::strlen(name);
    switch (add_host_name(web.Hosts, name, length)) {
      case HostNameAdd::TooLong: return HostListResult::BadName;
      case HostNameAdd::Full: return HostListResult::TooMany;
      case HostNameAdd::Added:
      case HostNameAdd::Known: break;
    }
    name = comma ? comma + 1 : name + length;
  }
  return HostListResult::Ok;
}

ListenResult web_server_start(WebServer& web, std::uint16_t port, const char* address) {
  for (WebConnection& c : web.Connections) {
    close_file(c.File);
    c.Socket = NO_SOCKET;
    c.State = WebState::Free;
  }
  for (ParkedConnection& p : web.Parked) p.Socket = NO_SOCKET;
  const int fd = tcp_listen_at(address, port, WEB_LISTEN_BACKLOG, true);
  if (fd < 0) return listen_result(fd);
  // Gathered once here: the kernel's own lists, nothing that waits.
  if (address != nullptr && *address != '\0') add_host_name(web.Hosts, address, std::strlen(address));
  add_own_host_names(web.Hosts);
  web.Listener = fd;
  return listen_result(fd);
}

void web_server_poll(RuntimeContext& ctx, WebServer& web) {
  SystemSockets io;
  web_server_poll(io, ctx, web);
}

void web_server_stop(WebServer& web) {
  SystemSockets io;
  web_server_stop(io, web);
}

namespace {

// Adds to the loop's wait set, keeping the web server's own part.
struct WaitList {
  WaitSet& Set;
  WaitPart Part;

  void add(int fd, bool write) { wait_set_add(Set, fd, write ? WaitFor::Write : WaitFor::Read); }
  // Due at tick deadline (at once when already past).
  void due_at(std::uint32_t deadline, std::uint32_t now) {
    const std::uint32_t left = tick_reached(now, deadline) ? 0 : deadline - now;
    wait_part_deadline(Set, Part, Set.NowUs + std::uint64_t{left} * 1000u);
  }
};

// A reply on its way: its socket's room, or, when it was full at this very
// millisecond, the next millisecond; and the time at which it would be
// given up.
void add_sending(WaitList& list, const WebConnection& c, std::uint32_t now) {
  if (c.State == WebState::Sending) list.add(c.Socket, true);
  list.due_at(c.Deadline, now);
}

void add_receiving(WaitList& list, const WebConnection& c, std::uint32_t now) {
  list.add(c.Socket, false);
  list.due_at(c.Deadline, now);
}

// Whatever waits in the backlog is taken at the next look.
void add_listener(WaitList& list, const WebServer& web) {
  if (web.Listener != NO_SOCKET) list.add(web.Listener, false);
}

}  // namespace

WaitPart web_add_waits(const WebServer& web, std::uint32_t now, WaitSet& w) {
  WaitList list{w, wait_part_begin(w)};
  bool counting = false;
  bool waiting_close = false;
  for (const WebConnection& c : web.Connections) {
    if (c.State == WebState::Sending || c.State == WebState::SendFull) add_sending(list, c, now);
    if (c.State == WebState::Closing) {
      counting = true;
      list.due_at(c.Deadline, now);
    }
    waiting_close = waiting_close || closing(c);
  }
  // A close whose turn has come starts to count at the next poll.
  if (waiting_close && !counting) list.due_at(now, now);
  // A parked connection may take an entry at any look.
  for (const ParkedConnection& p : web.Parked) {
    if (p.Socket != NO_SOCKET) list.due_at(now + 1, now);
  }
  // While a connection counts down to its close the poll takes no request:
  // the readiness of those sockets would only wake the loop for nothing.
  if (!waiting_close) {
    for (const WebConnection& c : web.Connections) {
      if (c.State == WebState::Receiving || c.State == WebState::Body) add_receiving(list, c, now);
    }
    add_listener(list, web);
  }
  wait_part_end(w, list.Part);
  return list.Part;
}
