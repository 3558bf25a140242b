#pragma once
// The web server's work over a socket layer given as a type: the run-time
// uses the system's sockets, the tests a scripted fake. An Io provides
//   int  accept(int listener, std::uint32_t& peer)    fd; ACCEPT_NONE_WAITING; ACCEPT_FAILED
//   bool waiting(int fd)           whether input waits (on a listener: a connection)
//   void readable(const int* fds, std::size_t n, bool* out)  waiting() for n sockets at once
//   long receive(int fd, std::uint8_t* buf, std::size_t n)  > 0; 0 closed; IO_WOULD_BLOCK; IO_FAILED
//   long send(int fd, const std::uint8_t* data, std::size_t n) >= 0 taken; IO_WOULD_BLOCK; IO_FAILED
//   void close(int fd)
// None of them waits: every connection is a small state machine (request so
// far, reply still to go, close countdown) that each poll moves on as far as
// its socket lets it, so no client can hold the main loop.
#include <cstring>

#include "memory/runtime_context.hpp"
#include "platform/clock.hpp"
#include "web/web_request.hpp"
#include "web/web_server.hpp"
#include "web/web_table.hpp"

enum class WebReceive {
  Ok,      // bytes arrived, or nothing is waiting yet
  Closed,  // the peer closed
  Failed,  // the receive failed
};

template <typename Io>
WebReceive web_receive(Io& io, int socket, char* buffer, std::size_t size) {
  const long n = io.receive(socket, reinterpret_cast<std::uint8_t*>(buffer), size);
  if (n > 0 || n == IO_WOULD_BLOCK) return WebReceive::Ok;
  return n == 0 ? WebReceive::Closed : WebReceive::Failed;
}

// Closes a connection. Unread input is read away first: a close with input
// left unread resets the connection, and the reset would throw away the end
// of a reply the client has not read yet.
template <typename Io>
void close_web_socket(Io& io, WebServer& web, int socket) {
  constexpr int DRAIN_READS = 16;
  for (int i = 0; i < DRAIN_READS; ++i) {
    if (io.receive(socket, web.Drain.data(), web.Drain.size()) <= 0) break;
  }
  io.close(socket);
}

// Everything a connection held goes with it; the entry is free.
template <typename Io>
void free_connection(Io& io, WebServer& web, WebConnection& c) {
  close_web_socket(io, web, c.Socket);
  c.Socket = NO_SOCKET;
  c.State = WebState::Free;
  c.OutLength = 0;
  c.OutSent = 0;
  c.FileLeft = 0;
  close_file(c.File);
}

enum class SendProgress {
  Going,   // more to send at a later poll
  Done,    // the whole reply has gone
  Failed,  // given up: error, short file, or no progress
};

// Sends what the socket takes of the reply, reading at most
// SEND_CHUNKS_PER_POLL chunks of the file.
template <typename Io>
SendProgress advance_reply(Io& io, WebConnection& c, std::uint32_t now) {
  int chunks = 0;
  for (;;) {
    if (c.OutSent == c.OutLength) {
      if (c.FileLeft == 0) return SendProgress::Done;
      if (chunks == SEND_CHUNKS_PER_POLL) return SendProgress::Going;
      if (!refill_from_file(c)) return SendProgress::Failed;
      ++chunks;
    }
    const std::size_t asked = c.OutLength - c.OutSent;
    const long n = io.send(c.Socket, c.Out.data() + c.OutSent, asked);
    if (n < IO_WOULD_BLOCK) return SendProgress::Failed;
    if (n > 0) {
      c.OutSent += static_cast<std::size_t>(n);
      c.ProgressTick = now;
    }
    if (n <= 0 || static_cast<std::size_t>(n) < asked) {
      if (now - c.ProgressTick >= SEND_WAIT_MS) return SendProgress::Failed;
      // The socket is full: trying again within this millisecond would
      // only cost system calls.
      c.State = WebState::SendFull;
      c.Deadline = now + 1;
      return SendProgress::Going;
    }
  }
}

// Moves a sending connection on; a finished reply starts the close
// countdown, a failed one closes the connection at once.
template <typename Io>
void serve_sending(Io& io, WebServer& web, WebConnection& c, std::uint32_t now) {
  c.State = WebState::Sending;
  switch (advance_reply(io, c, now)) {
    case SendProgress::Done:
      close_file(c.File);
      schedule_close(web, c, false, now);
      break;
    case SendProgress::Failed: free_connection(io, web, c); break;
    case SendProgress::Going:
      if (c.State == WebState::Sending) c.Deadline = c.ProgressTick + SEND_WAIT_MS;
      break;
  }
}

template <typename Io>
void serve_sends(Io& io, WebServer& web, std::uint32_t now) {
  for (WebConnection& c : web.Connections) {
    const bool due = c.State == WebState::Sending
                  || (c.State == WebState::SendFull && tick_reached(now, c.Deadline));
    if (due) serve_sending(io, web, c, now);
  }
}

// One connection at a time counts down to its close, and while one does no
// request is taken: true when this poll was spent on it.
template <typename Io>
bool handle_pending_close(Io& io, WebServer& web, std::uint32_t now) {
  WebConnection* c = next_close(web, now);
  if (c == nullptr) return false;
  if (tick_reached(now, c->Deadline)) {
    free_connection(io, web, *c);
    next_close(web, now);  // the next one's time starts to run
  }
  return true;
}

template <typename Io>
void unpark(Io& io, WebServer& web, ParkedConnection& p) {
  close_web_socket(io, web, p.Socket);
  p.Socket = NO_SOCKET;
}

// Closes the parked connections that waited IDLE_LIMIT_MS, and notes which
// of the others have sent something (one system call for all of them).
template <typename Io>
ParkedLook look_at_parked(Io& io, WebServer& web, std::uint32_t now) {
  ParkedLook look;
  std::array<int, WEB_PARKED> fds{};
  std::array<std::size_t, WEB_PARKED> place{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < WEB_PARKED; ++i) {
    ParkedConnection& p = web.Parked[i];
    if (p.Socket == NO_SOCKET) continue;
    if (now - p.ParkedTick >= IDLE_LIMIT_MS) {
      unpark(io, web, p);
      continue;
    }
    fds[n] = p.Socket;
    place[n++] = i;
  }
  std::array<bool, WEB_PARKED> sent{};
  if (n > 0) io.readable(fds.data(), n, sent.data());
  for (std::size_t k = 0; k < n; ++k) look.Sent[place[k]] = sent[k];
  return look;
}

// With every entry taken and a parked client that has sent its request, an
// entry that has sent nothing gives way: at once when its address holds
// more than its share, else once it has had IDLE_LIMIT_CROWDED_MS.
template <typename Io>
void make_room(Io& io, WebServer& web, const ParkedLook& look, std::uint32_t now) {
  if (free_entry(web) != nullptr || !any_sent(web, look)) return;
  if (WebConnection* idle = entry_to_give_way(web, now)) free_connection(io, web, *idle);
}

// A parking place for a newcomer from client: a free one; when none is, the
// place of the parked connection that has sent nothing and whose address
// holds most, the longest parked of those. Null when every place holds a
// request: the newcomer is closed.
template <typename Io>
ParkedConnection* parking_place(Io& io, WebServer& web, const ParkedLook& look,
                                std::uint32_t now) {
  for (ParkedConnection& p : web.Parked) {
    if (p.Socket == NO_SOCKET) return &p;
  }
  ParkedConnection* victim = parked_to_give_way(web, look, now);
  if (victim != nullptr) unpark(io, web, *victim);
  return victim;
}

// Takes what waits in the listen backlog, at most ACCEPTS_PER_LOOK per look
// (each accept costs several system calls, and clients that reconnect as
// fast as they are closed must not make the poll long), so that the backlog
// never fills and the kernel never drops a newcomer's connect. A newcomer
// takes a free entry when its address is below its share, else a parking
// place; one whose address already parks PARKED_PER_CLIENT is closed. How
// many were parked.
template <typename Io>
std::size_t accept_connections(Io& io, WebServer& web, const ParkedLook& look,
                               std::uint32_t now) {
  std::size_t parked = 0;
  for (std::size_t n = 0; n < ACCEPTS_PER_LOOK; ++n) {
    std::uint32_t peer = 0;
    const int fd = io.accept(web.Listener, peer);
    if (fd < 0) break;
    WebConnection* entry = free_entry(web);
    if (entry != nullptr && entries_of(web, peer) < CONNECTIONS_PER_CLIENT) {
      take_entry(*entry, fd, peer, now);
      continue;
    }
    ParkedConnection* place =
        parked_of(web, peer) < PARKED_PER_CLIENT ? parking_place(io, web, look, now) : nullptr;
    if (place == nullptr) {
      io.close(fd);
      continue;
    }
    *place = ParkedConnection{fd, peer, now};
    ++parked;
  }
  return parked;
}

template <typename Io>
void accept_connection(Io& io, WebServer& web, std::uint32_t now) {
  if (web.Listener == NO_SOCKET) return;
  ParkedLook look = look_at_parked(io, web, now);
  // A newcomer's request is usually there by the time it is accepted: it is
  // looked at in the same poll.
  if (accept_connections(io, web, look, now) > 0) look = look_at_parked(io, web, now);
  make_room(io, web, look, now);
  place_parked(web, look, now);
}

// A connection's receive: its request, or in Body the late body behind the
// head.
template <typename Io>
void receive_request(Io& io, RuntimeContext& ctx, WebServer& web, WebConnection& c,
                     std::uint32_t now) {
  const bool body = c.State == WebState::Body;
  const std::size_t at = body ? c.BodyAt : 0;
  std::memset(c.Request.data() + at, 0, REQUEST_SIZE - at);
  const bool ended = web_receive(io, c.Socket, c.Request.data() + at, REQUEST_SIZE - 1 - at)
                     != WebReceive::Ok;
  if (body) {
    // A failed receive, or none within the wait, leaves the body empty.
    if (ended || c.Request[at] != '\0' || tick_reached(now, c.Deadline)) {
      finish_post(ctx, web, c, c.Request.data() + at, now);
    }
  } else if (ended) {
    schedule_close(web, c, true, now);
    return;
  } else if (c.Request[0] != '\0') {
    handle_web_request(ctx, web, c, now);
    if (c.State == WebState::Receiving) schedule_close(web, c, false, now);  // no reply
  } else if (tick_reached(now, c.Deadline)) {
    free_connection(io, web, c);
    return;
  }
  if (c.State == WebState::Sending) serve_sending(io, web, c, now);
}

template <typename Io>
void receive_requests(Io& io, RuntimeContext& ctx, WebServer& web, std::uint32_t now) {
  for (WebConnection& c : web.Connections) {
    if (c.State == WebState::Receiving || c.State == WebState::Body) {
      receive_request(io, ctx, web, c, now);
    }
  }
}

template <typename Io>
void web_server_poll(Io& io, RuntimeContext& ctx, WebServer& web) {
  const std::uint32_t now = read_tick(ctx.Time);
  serve_sends(io, web, now);
  if (handle_pending_close(io, web, now)) return;
  // A look at the sockets costs system calls, which would cost the idle loop
  // most of its pass rate; once per millisecond is as quick as any client
  // can tell.
  if (web.Looked && now == web.LookTick) return;
  web.Looked = true;
  web.LookTick = now;
  accept_connection(io, web, now);
  receive_requests(io, ctx, web, now);
}

template <typename Io>
void web_server_stop(Io& io, WebServer& web) {
  if (web.Listener != NO_SOCKET) io.close(web.Listener);
  web.Listener = NO_SOCKET;
  for (WebConnection& c : web.Connections) {
    if (c.State != WebState::Free) io.close(c.Socket);
    c.Socket = NO_SOCKET;
    c.State = WebState::Free;
    close_file(c.File);
  }
  for (ParkedConnection& p : web.Parked) {
    if (p.Socket != NO_SOCKET) io.close(p.Socket);
    p.Socket = NO_SOCKET;
  }
}
