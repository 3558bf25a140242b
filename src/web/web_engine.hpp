#pragma once
// The web server's work over a socket layer given as a type: the run-time
// uses the system's sockets, the tests a scripted fake. An Io provides
//   int  accept(int listener, std::uint32_t& peer)    fd; ACCEPT_NONE_WAITING; ACCEPT_FAILED
//   bool waiting(int fd)           whether input waits (on a listener: a connection)
//   long receive(int fd, std::uint8_t* buf, std::size_t n)  > 0; 0 closed; IO_WOULD_BLOCK; IO_FAILED
//   long send(int fd, const std::uint8_t* data, std::size_t n) >= 0 taken; IO_WOULD_BLOCK; IO_FAILED
//   void close(int fd)
// None of them waits: every connection is a small state machine (request so
// far, reply still to go, close countdown) that each poll moves on as far as
// its socket lets it, so no client can hold the main loop.
#include <cstdio>
#include <cstring>

#include "controller/event_log.hpp"
#include "memory/runtime_context.hpp"
#include "platform/clock.hpp"
#include "platform/page_files.hpp"
#include "web/web_http.hpp"
#include "web/web_login.hpp"
#include "web/web_server.hpp"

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
  c.Phase = WEB_RECEIVING;
  c.OutLength = 0;
  c.OutSent = 0;
  c.FileLeft = 0;
  close_file(c.File);
}

// The reply the connection is to send: these bytes first (at most
// WEB_OUT_SIZE), then file_length bytes of its File.
inline void start_reply(WebConnection& c, const void* bytes, std::size_t length,
                        std::uint64_t file_length, std::uint32_t now) {
  std::memcpy(c.Out.data(), bytes, length);
  c.OutLength = length;
  c.OutSent = 0;
  c.FileLeft = file_length;
  c.Phase = WEB_SENDING;
  c.PhaseTick = now;
  c.Blocked = false;
}

inline void start_text_reply(WebConnection& c, const char* text, std::uint32_t now) {
  start_reply(c, text, std::strlen(text), 0, now);
}

// Opens the file at path inside the page directory and starts its reply,
// head and contents, or the not-found reply.
inline void start_file_reply(WebServer& web, WebConnection& c, const char* path,
                             std::uint32_t now) {
  const std::size_t directory_length = std::strlen(web.PageDirectory.data());
  std::uint64_t length = 0;
  const char* page = path + directory_length + 1;
  if ((web.Upload != nullptr && page_upload_covers(*web.Upload, page))
      || open_page_file(web.PageDirectory.data(), page, c.File, length) != 0) {
    start_text_reply(c, NOT_FOUND_REPLY, now);
    return;
  }
  char head[REPLY_SIZE];
  const int n = std::snprintf(head, sizeof head,
                              "HTTP/1.0 200 OK\r\nContent-Length: %llu\r\nContent-Type: %s\r\n\r\n",
                              static_cast<unsigned long long>(length), content_type_for(path));
  start_reply(c, head, static_cast<std::size_t>(n), length, now);
}

// The file path of the password page.
inline int password_page_path(WebServer& web) {
  return map_page_path(web.PageDirectory.data(), PASSWORD_PAGE, sizeof PASSWORD_PAGE - 1,
                       web.FilePath);
}

inline void start_password_page(WebServer& web, WebConnection& c, std::uint32_t now) {
  if (password_page_path(web) != 0) {
    start_text_reply(c, NOT_FOUND_REPLY, now);
    return;
  }
  start_file_reply(web, c, web.FilePath.data(), now);
}

inline void handle_get(WebServer& web, WebConnection& c, std::uint32_t now) {
  const GetTarget target = get_target(c.Request.data());
  LoginAttempt attempt = LoginAttempt::None;
  const int login = web_login_step(web.Logins, web.Password, c.ClientAddress, target.Query,
                                   target.QueryLength, now, &attempt);
  if (attempt != LoginAttempt::None && web.Log != nullptr) {
    log_web_login(*web.Log, attempt == LoginAttempt::Accepted, c.ClientAddress);
  }
  if (login != 0) {
    start_password_page(web, c, now);
    return;
  }
  if (map_page_path(web.PageDirectory.data(), target.Path, target.PathLength, web.FilePath) != 0) {
    start_text_reply(c, NOT_FOUND_REPLY, now);
    return;
  }
  start_file_reply(web, c, web.FilePath.data(), now);
}

// Carries out a POST whose body is in (or, empty, given up on).
inline void finish_post(RuntimeContext& ctx, WebServer& web, WebConnection& c, char* body,
                        std::uint32_t now) {
  carry_out_items(ctx, body, web.Values);
  const std::size_t length = format_post_reply(web.Values, web.PostReply);
  start_reply(c, web.PostReply.data(), length, 0, now);
}

inline void handle_post(RuntimeContext& ctx, WebServer& web, WebConnection& c,
                        std::uint32_t now) {
  char* request = c.Request.data();
  // A page of another site must not make the operator's browser write
  // variables with the operator's login.
  if (!post_from_same_site(request)) {
    start_text_reply(c, NOT_FOUND_REPLY, now);
    return;
  }
  if (login_touch(web.Logins, c.ClientAddress, now) != 0) {
    start_password_page(web, c, now);
    return;
  }
  char* body = find_post_body(request);
  if (body == nullptr) {
    start_text_reply(c, BAD_REQUEST_REPLY, now);
    return;
  }
  const auto used = static_cast<std::size_t>(body - request);
  if (*body == '\0' && used < REQUEST_SIZE - 1) {
    // The body did not come with the head: later polls look for it.
    c.Phase = WEB_BODY;
    c.PhaseTick = now;
    c.BodyAt = used;
    return;
  }
  finish_post(ctx, web, c, body, now);
}

// Answers the request in c.Request (zero-terminated, changed in place): its
// reply is started, or a POST waits for its body. Always 1: the connection is
// closed shortly after its reply.
inline int handle_web_request(RuntimeContext& ctx, WebServer& web, WebConnection& c) {
  const std::uint32_t now = read_tick(ctx.Time);
  switch (request_method(c.Request.data())) {
    case REQUEST_GET: handle_get(web, c, now); break;
    case REQUEST_POST: handle_post(ctx, web, c, now); break;
    default: break;  // no reply at all
  }
  return 1;
}

// The next chunk of the file into the connection's buffer. false when the
// file reads short (it shrank meanwhile): it cannot fill the length the head
// announced, so the reply ends there.
inline bool refill_from_file(WebConnection& c) {
  const std::size_t chunk =
      c.FileLeft < WEB_OUT_SIZE ? static_cast<std::size_t>(c.FileLeft) : WEB_OUT_SIZE;
  if (read_file_bytes(c.File, c.Out.data(), chunk) != chunk) return false;
  c.OutLength = chunk;
  c.OutSent = 0;
  c.FileLeft -= chunk;
  return true;
}

constexpr int SEND_GOING = 0;   // more to send at a later poll
constexpr int SEND_DONE = 1;    // the whole reply has gone
constexpr int SEND_FAILED = 2;  // given up: error, short file, or no progress

// Sends what the socket takes of the reply, reading at most
// SEND_CHUNKS_PER_POLL chunks of the file.
template <typename Io>
int advance_reply(Io& io, WebConnection& c, std::uint32_t now) {
  int chunks = 0;
  for (;;) {
    if (c.OutSent == c.OutLength) {
      if (c.FileLeft == 0) return SEND_DONE;
      if (chunks == SEND_CHUNKS_PER_POLL) return SEND_GOING;
      if (!refill_from_file(c)) return SEND_FAILED;
      ++chunks;
    }
    const std::size_t asked = c.OutLength - c.OutSent;
    const long n = io.send(c.Socket, c.Out.data() + c.OutSent, asked);
    if (n < -1) return SEND_FAILED;
    if (n > 0) {
      c.OutSent += static_cast<std::size_t>(n);
      c.PhaseTick = now;
    }
    if (n <= 0 || static_cast<std::size_t>(n) < asked) {
      // The socket is full: try again at a later millisecond.
      c.Blocked = true;
      c.BlockedTick = now;
      return now - c.PhaseTick >= SEND_WAIT_MS ? SEND_FAILED : SEND_GOING;
    }
  }
}

// Moves a sending connection on, unless its socket was full in this very
// millisecond; a finished reply starts the close countdown, a failed one
// closes the connection at once.
template <typename Io>
void serve_sending(Io& io, WebServer& web, WebConnection& c, std::uint32_t now) {
  if (c.Blocked && c.BlockedTick == now) return;
  c.Blocked = false;
  switch (advance_reply(io, c, now)) {
    case SEND_DONE:
      close_file(c.File);
      c.Phase = WEB_RECEIVING;
      c.Countdown = COUNTDOWN_ANSWERED;
      break;
    case SEND_FAILED: free_connection(io, web, c); break;
    default: break;
  }
}

template <typename Io>
void serve_sends(Io& io, WebServer& web, std::uint32_t now) {
  for (WebConnection& c : web.Connections) {
    if (c.Socket != NO_SOCKET && c.Countdown == COUNTDOWN_OPEN && c.Phase == WEB_SENDING) {
      serve_sending(io, web, c, now);
    }
  }
}

// Only the first connection waiting to close is counted down, and while one
// waits no request is taken: true when this poll was spent on it.
template <typename Io>
bool handle_pending_close(Io& io, WebServer& web, std::uint32_t elapsed) {
  for (WebConnection& c : web.Connections) {
    if (c.Socket == NO_SOCKET || c.Countdown <= 0) continue;
    const auto left = static_cast<std::uint32_t>(c.Countdown);
    if (left > elapsed) c.Countdown = static_cast<std::int32_t>(left - elapsed);
    else free_connection(io, web, c);
    return true;
  }
  return false;
}

inline bool sent_nothing(const WebConnection& c) {
  return c.Socket != NO_SOCKET && c.Countdown == COUNTDOWN_OPEN && c.Phase == WEB_RECEIVING;
}

inline std::size_t entries_of(const WebServer& web, std::uint32_t client) {
  std::size_t n = 0;
  for (const WebConnection& c : web.Connections) {
    if (c.Socket != NO_SOCKET && c.ClientAddress == client) ++n;
  }
  return n;
}

inline WebConnection* free_entry(WebServer& web) {
  for (WebConnection& c : web.Connections) {
    if (c.Socket == NO_SOCKET) return &c;
  }
  return nullptr;
}

inline void take_entry(WebConnection& c, int fd, std::uint32_t client, std::uint32_t now) {
  c.Socket = fd;
  c.Countdown = COUNTDOWN_OPEN;
  c.ClientAddress = client;
  c.OpenedTick = now;
  c.Phase = WEB_RECEIVING;
}

template <typename Io>
void unpark(Io& io, WebServer& web, ParkedConnection& p) {
  close_web_socket(io, web, p.Socket);
  p.Socket = NO_SOCKET;
}

// What the parked connections are at this look: Sent[i] whether parking
// place i holds one that has sent something (its request, or its close).
struct ParkedLook {
  std::array<bool, WEB_PARKED> Sent{};
};

// Closes the parked connections that waited IDLE_LIMIT_MS, and notes which
// of the others have sent something.
template <typename Io>
ParkedLook look_at_parked(Io& io, WebServer& web, std::uint32_t now) {
  ParkedLook look;
  for (std::size_t i = 0; i < WEB_PARKED; ++i) {
    ParkedConnection& p = web.Parked[i];
    if (p.Socket == NO_SOCKET) continue;
    if (now - p.ParkedTick >= IDLE_LIMIT_MS) unpark(io, web, p);
    else look.Sent[i] = io.waiting(p.Socket);
  }
  return look;
}

// The parked connection that is to have the next free entry: one whose
// address is below its share, those that have sent something first, then
// the longest parked. Null when none may.
inline ParkedConnection* next_parked(WebServer& web, const ParkedLook& look, std::uint32_t now) {
  ParkedConnection* best = nullptr;
  bool best_sent = false;
  for (std::size_t i = 0; i < WEB_PARKED; ++i) {
    ParkedConnection& p = web.Parked[i];
    if (p.Socket == NO_SOCKET || entries_of(web, p.ClientAddress) >= CONNECTIONS_PER_CLIENT) continue;
    const bool sent = look.Sent[i];
    if (best == nullptr || (sent && !best_sent)
        || (sent == best_sent && now - p.ParkedTick > now - best->ParkedTick)) {
      best = &p;
      best_sent = sent;
    }
  }
  return best;
}

// With every entry taken and a client waiting that has sent its request (or
// one in the backlog), the entry that has sent nothing for longest gives way,
// once it has had IDLE_LIMIT_CROWDED_MS.
template <typename Io>
void make_room(Io& io, WebServer& web, const ParkedLook& look, std::uint32_t now) {
  WebConnection* oldest = nullptr;
  for (WebConnection& c : web.Connections) {
    if (c.Socket == NO_SOCKET) return;
    if (sent_nothing(c) && now - c.OpenedTick >= IDLE_LIMIT_CROWDED_MS
        && (oldest == nullptr || now - c.OpenedTick > now - oldest->OpenedTick)) {
      oldest = &c;
    }
  }
  if (oldest == nullptr) return;
  bool wanted = false;
  for (std::size_t i = 0; i < WEB_PARKED; ++i) wanted = wanted || look.Sent[i];
  if (wanted || io.waiting(web.Listener)) free_connection(io, web, *oldest);
}

// Free entries go to parked connections as next_parked orders them.
inline void place_parked(WebServer& web, const ParkedLook& look, std::uint32_t now) {
  for (WebConnection* entry = free_entry(web); entry != nullptr; entry = free_entry(web)) {
    ParkedConnection* p = next_parked(web, look, now);
    if (p == nullptr) return;
    take_entry(*entry, p->Socket, p->ClientAddress, now);
    p->Socket = NO_SOCKET;
  }
}

// A free parking place; when none is, the place of the longest parked
// connection that has sent nothing for IDLE_LIMIT_CROWDED_MS is freed for
// the newcomer. Null when every place is still wanted.
template <typename Io>
ParkedConnection* parking_place(Io& io, WebServer& web, const ParkedLook& look,
                                std::uint32_t now) {
  ParkedConnection* idle = nullptr;
  for (std::size_t i = 0; i < WEB_PARKED; ++i) {
    ParkedConnection& p = web.Parked[i];
    if (p.Socket == NO_SOCKET) return &p;
    if (!look.Sent[i] && now - p.ParkedTick >= IDLE_LIMIT_CROWDED_MS
        && (idle == nullptr || now - p.ParkedTick > now - idle->ParkedTick)) {
      idle = &p;
    }
  }
  if (idle != nullptr) unpark(io, web, *idle);
  return idle;
}

inline std::size_t parked_of(const WebServer& web, std::uint32_t client) {
  std::size_t n = 0;
  for (const ParkedConnection& p : web.Parked) {
    if (p.Socket != NO_SOCKET && p.ClientAddress == client) ++n;
  }
  return n;
}

// Takes what waits in the listen backlog, as long as there is an entry or a
// parking place for it, at most ACCEPTS_PER_LOOK per look: each accept costs
// several system calls, and clients that reconnect as fast as they are
// closed must not make the poll long.
template <typename Io>
void accept_connections(Io& io, WebServer& web, const ParkedLook& look, std::uint32_t now) {
  for (std::size_t n = 0; n < ACCEPTS_PER_LOOK; ++n) {
    WebConnection* entry = free_entry(web);
    ParkedConnection* place = nullptr;
    if (entry == nullptr) {
      if (!io.waiting(web.Listener)) return;
      place = parking_place(io, web, look, now);
      if (place == nullptr) return;  // they wait in the backlog
    }
    std::uint32_t peer = 0;
    const int fd = io.accept(web.Listener, peer);
    if (fd < 0) return;
    if (entry != nullptr && entries_of(web, peer) < CONNECTIONS_PER_CLIENT) {
      take_entry(*entry, fd, peer, now);
      continue;
    }
    if (place == nullptr) place = parking_place(io, web, look, now);
    if (place == nullptr || parked_of(web, peer) >= PARKED_PER_CLIENT) {
      io.close(fd);
      continue;
    }
    *place = ParkedConnection{fd, peer, now};
  }
}

template <typename Io>
void accept_connection(Io& io, WebServer& web, std::uint32_t now) {
  if (web.Listener == NO_SOCKET) return;
  const ParkedLook look = look_at_parked(io, web, now);
  make_room(io, web, look, now);
  place_parked(web, look, now);
  accept_connections(io, web, look, now);
}

// A connection's receive: its request, or for WEB_BODY the late body behind
// the head.
template <typename Io>
void receive_request(Io& io, RuntimeContext& ctx, WebServer& web, WebConnection& c,
                     std::uint32_t now) {
  const std::size_t at = c.Phase == WEB_BODY ? c.BodyAt : 0;
  std::memset(c.Request.data() + at, 0, REQUEST_SIZE - at);
  const bool ended = web_receive(io, c.Socket, c.Request.data() + at, REQUEST_SIZE - 1 - at)
                     != WebReceive::Ok;
  if (c.Phase == WEB_BODY) {
    // A failed receive, or none within the wait, leaves the body empty.
    if (ended || c.Request[at] != '\0' || now - c.PhaseTick >= LATE_BODY_WAIT_MS) {
      finish_post(ctx, web, c, c.Request.data() + at, now);
    }
  } else if (ended) {
    c.Countdown = COUNTDOWN_FAILED;
    return;
  } else if (c.Request[0] != '\0') {
    if (handle_web_request(ctx, web, c) == 1 && c.Phase == WEB_RECEIVING) {
      c.Countdown = COUNTDOWN_ANSWERED;  // a request that gets no reply
    }
  } else if (now - c.OpenedTick >= IDLE_LIMIT_MS) {
    free_connection(io, web, c);
    return;
  }
  if (c.Phase == WEB_SENDING) serve_sending(io, web, c, now);
}

template <typename Io>
void receive_requests(Io& io, RuntimeContext& ctx, WebServer& web, std::uint32_t now) {
  for (WebConnection& c : web.Connections) {
    if (c.Socket == NO_SOCKET || c.Countdown != COUNTDOWN_OPEN || c.Phase == WEB_SENDING) continue;
    receive_request(io, ctx, web, c, now);
  }
}

template <typename Io>
void web_server_poll(Io& io, RuntimeContext& ctx, WebServer& web) {
  const std::uint32_t now = read_tick(ctx.Time);
  if (web.PollClock == 0) web.PollClock = now;
  const std::uint32_t elapsed = now - web.PollClock;
  web.PollClock = now;
  serve_sends(io, web, now);
  if (handle_pending_close(io, web, elapsed)) return;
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
int web_server_stop(Io& io, WebServer& web) {
  if (web.Listener != NO_SOCKET) io.close(web.Listener);
  web.Listener = NO_SOCKET;
  for (WebConnection& c : web.Connections) {
    if (c.Socket != NO_SOCKET) io.close(c.Socket);
    c.Socket = NO_SOCKET;
    close_file(c.File);
  }
  for (ParkedConnection& p : web.Parked) {
    if (p.Socket != NO_SOCKET) io.close(p.Socket);
    p.Socket = NO_SOCKET;
  }
  return 0;
}
