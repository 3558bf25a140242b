#pragma once
// Answering a request: everything between the bytes a connection received
// and the bytes it is to send, with no socket in sight. The poll hands a
// connection's request here and sends what is left in the connection.
#include <cstdint>

#include "web/web_server.hpp"

struct RuntimeContext;

// Answers the request in c.Request (zero-terminated, changed in place) at
// tick now: its reply is started (Sending), or a POST whose body did not come
// with its head waits for it (Body). A request that gets no reply at all
// leaves the connection Receiving.
void handle_web_request(RuntimeContext& ctx, WebServer& web, WebConnection& c, std::uint32_t now);

// Carries out a POST whose body is in (or, empty, given up on) and starts
// its reply.
void finish_post(RuntimeContext& ctx, WebServer& web, WebConnection& c, char* body,
                 std::uint32_t now);

// The next chunk of the reply's file into the connection's buffer. false
// when the file reads short (it shrank meanwhile): it cannot fill the length
// the head announced, so the reply ends there.
bool refill_from_file(WebConnection& c);
