#pragma once
// The web server's work over a socket layer given as a type: the run-time
// uses the system's sockets, the tests a scripted fake. An Io provides
//   int  accept(int listener, std::uint32_t& peer)    fd; -1 none waiting; -2 error
//   long receive(int fd, std::uint8_t* buf, std::size_t n)  > 0; 0 closed; -1 none; -2 error
//   long send(int fd, const std::uint8_t* data, std::size_t n) >= 0 taken; -1 would block; -2 error
//   int  wait_readable(int fd, int ms)   1 readable; 0 time-out; -1 error
//   int  wait_writable(int fd, int ms)   1 writable; 0 time-out; -1 error
//   void close(int fd)
#include <cstdio>
#include <cstring>

#include "memory/runtime_context.hpp"
#include "platform/clock.hpp"
#include "platform/read_only_file.hpp"
#include "web/web_http.hpp"
#include "web/web_login.hpp"
#include "web/web_server.hpp"

// 0 bytes arrived or nothing is waiting; -1 receive error; -2 the peer closed.
template <typename Io>
int web_receive(Io& io, int socket, char* buffer, std::size_t size) {
  const long n = io.receive(socket, reinterpret_cast<std::uint8_t*>(buffer), size);
  if (n > 0 || n == -1) return 0;
  return n == 0 ? -2 : -1;
}

// Sends all length bytes, taking the rest of partial sends. A send that
// would block is retried while the socket becomes writable, for at most
// SEND_WAIT_MS in all; past that, or on an error, the reply is given up
// (SendFailed) and nothing more is sent on it. The count sent, or -1.
template <typename Io>
long web_send(Io& io, RuntimeContext& ctx, WebServer& web, int socket, const void* data,
              std::size_t length) {
  if (web.SendFailed) return -1;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  std::uint32_t waited = 0;
  while (done < length) {
    const long n = io.send(socket, bytes + done, length - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < -1 || waited >= SEND_WAIT_MS) {
      web.SendFailed = true;
      return -1;
    }
    const std::uint32_t start = read_tick(ctx.Time);
    const int ready = io.wait_writable(socket, static_cast<int>(SEND_WAIT_MS - waited));
    const std::uint32_t spent = read_tick(ctx.Time) - start;
    // Each wait counts at least a millisecond, so a socket that claims to be
    // writable and still takes nothing cannot hold the loop for ever.
    waited += spent > 0 ? spent : 1u;
    if (ready < 0) {
      web.SendFailed = true;
      return -1;
    }
  }
  return static_cast<long>(done);
}

template <typename Io>
long web_send_text(Io& io, RuntimeContext& ctx, WebServer& web, int socket, const char* text) {
  return web_send(io, ctx, web, socket, text, std::strlen(text));
}

// Closes a connection. Unread input is read away first: a close with input
// left unread resets the connection, and the reset would throw away the end
// of a reply the client has not read yet.
template <typename Io>
void close_web_socket(Io& io, WebServer& web, int socket) {
  constexpr int DRAIN_READS = 16;
  for (int i = 0; i < DRAIN_READS; ++i) {
    if (io.receive(socket, web.Reply.data(), web.Reply.size()) <= 0) break;
  }
  io.close(socket);
}

// Sends the file at path, head and contents, or the not-found reply.
template <typename Io>
void serve_file(Io& io, RuntimeContext& ctx, WebServer& web, int socket, const char* path) {
  ReadOnlyFile file;
  std::uint64_t length = 0;
  if (open_regular_file(file, path, length) != 0) {
    web_send_text(io, ctx, web, socket, NOT_FOUND_REPLY);
    return;
  }
  char* head = reinterpret_cast<char*>(web.Reply.data());
  std::snprintf(head, web.Reply.size(),
                "HTTP/1.0 200 OK\r\nContent-Length: %llu\r\nContent-Type: %s\r\n\r\n",
                static_cast<unsigned long long>(length), content_type_for(path));
  web_send_text(io, ctx, web, socket, head);
  for (std::uint64_t offset = 0; offset < length && !web.SendFailed; offset += REPLY_SIZE) {
    const std::uint64_t left = length - offset;
    const std::size_t chunk = left < REPLY_SIZE ? static_cast<std::size_t>(left) : REPLY_SIZE;
    // A file that reads short (it shrank meanwhile) cannot fill the length
    // the head announced: the reply ends there and the connection closes.
    if (read_file_bytes(file, web.Reply.data(), chunk) != chunk) {
      web.SendFailed = true;
      break;
    }
    web_send(io, ctx, web, socket, web.Reply.data(), chunk);
  }
}

// The file path of the password page.
inline int password_page_path(WebServer& web) {
  return map_page_path(web.PageDirectory.data(), PASSWORD_PAGE, sizeof PASSWORD_PAGE - 1,
                       web.FilePath);
}

template <typename Io>
void serve_password_page(Io& io, RuntimeContext& ctx, WebServer& web, int socket) {
  if (password_page_path(web) != 0) {
    web_send_text(io, ctx, web, socket, NOT_FOUND_REPLY);
    return;
  }
  serve_file(io, ctx, web, socket, web.FilePath.data());
}

template <typename Io>
void handle_get(Io& io, RuntimeContext& ctx, WebServer& web, int socket, std::uint32_t client,
                const char* request) {
  const GetTarget target = get_target(request);
  const std::uint32_t now = read_tick(ctx.Time);
  if (web_login_step(web.Logins, web.Password, client, target.Query, target.QueryLength, now)
      != 0) {
    serve_password_page(io, ctx, web, socket);
    return;
  }
  if (map_page_path(web.PageDirectory.data(), target.Path, target.PathLength, web.FilePath) != 0) {
    web_send_text(io, ctx, web, socket, NOT_FOUND_REPLY);
    return;
  }
  serve_file(io, ctx, web, socket, web.FilePath.data());
}

// A body that did not come with its head gets one bounded wait and one
// receive into the rest of the request buffer, which the poll cleared.
template <typename Io>
void receive_late_body(Io& io, int socket, char* request, char* body) {
  const auto used = static_cast<std::size_t>(body - request);
  if (used >= REQUEST_SIZE - 1) return;
  if (io.wait_readable(socket, LATE_BODY_WAIT_MS) <= 0) return;
  web_receive(io, socket, body, REQUEST_SIZE - 1 - used);
}

template <typename Io>
void handle_post(Io& io, RuntimeContext& ctx, WebServer& web, int socket, std::uint32_t client,
                 char* request) {
  if (login_touch(web.Logins, client, read_tick(ctx.Time)) != 0) {
    serve_password_page(io, ctx, web, socket);
    return;
  }
  char* body = find_post_body(request);
  if (body == nullptr) {
    web_send_text(io, ctx, web, socket, BAD_REQUEST_REPLY);
    return;
  }
  if (*body == '\0') receive_late_body(io, socket, request, body);
  carry_out_items(ctx, body, web.Values);
  const std::size_t length = format_post_reply(web.Values, web.PostReply);
  web_send(io, ctx, web, socket, web.PostReply.data(), length);
}

// Answers one request. request is zero-terminated, at most REQUEST_SIZE - 1
// bytes, inside web.Request (a late POST body is received behind it), and may
// be changed. Always 1: the connection is closed shortly afterwards.
template <typename Io>
int handle_web_request(Io& io, RuntimeContext& ctx, WebServer& web, int socket,
                       std::uint32_t client, char* request) {
  switch (request_method(request)) {
    case REQUEST_GET: handle_get(io, ctx, web, socket, client, request); break;
    case REQUEST_POST: handle_post(io, ctx, web, socket, client, request); break;
    default: break;  // no reply at all
  }
  return 1;
}

template <typename Io>
void free_connection(Io& io, WebServer& web, WebConnection& c) {
  close_web_socket(io, web, c.Socket);
  c.Socket = NO_SOCKET;
}

// Only the first connection waiting to close is counted down, and while one
// waits nothing else happens: true when this poll was spent on it.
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

// While all entries are taken nothing is accepted: clients wait in the
// listen backlog.
template <typename Io>
void accept_connection(Io& io, WebServer& web, std::uint32_t now) {
  if (web.Listener == NO_SOCKET) return;
  for (WebConnection& c : web.Connections) {
    if (c.Socket != NO_SOCKET) continue;
    std::uint32_t peer = 0;
    const int fd = io.accept(web.Listener, peer);
    if (fd >= 0) c = WebConnection{fd, COUNTDOWN_OPEN, peer, now};
    return;
  }
}

template <typename Io>
void receive_requests(Io& io, RuntimeContext& ctx, WebServer& web, std::uint32_t now) {
  for (WebConnection& c : web.Connections) {
    if (c.Socket == NO_SOCKET || c.Countdown != COUNTDOWN_OPEN) continue;
    web.Request.fill('\0');
    if (web_receive(io, c.Socket, web.Request.data(), REQUEST_SIZE - 1) != 0) {
      c.Countdown = COUNTDOWN_FAILED;
    } else if (web.Request[0] != '\0') {
      web.SendFailed = false;
      if (handle_web_request(io, ctx, web, c.Socket, c.ClientAddress, web.Request.data()) == 1) {
        c.Countdown = COUNTDOWN_ANSWERED;
      }
      if (web.SendFailed) free_connection(io, web, c);
    } else if (now - c.OpenedTick >= IDLE_LIMIT_MS) {
      free_connection(io, web, c);
    }
  }
}

template <typename Io>
void web_server_poll(Io& io, RuntimeContext& ctx, WebServer& web) {
  const std::uint32_t now = read_tick(ctx.Time);
  if (web.PollClock == 0) web.PollClock = now;
  const std::uint32_t elapsed = now - web.PollClock;
  web.PollClock = now;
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
  }
  return 0;
}
