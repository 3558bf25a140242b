#include "web/web_request.hpp"

#include <cstdio>
#include <cstring>

#include "controller/event_log.hpp"
#include "platform/page_files.hpp"
#include "web/web_http.hpp"
#include "web/web_login.hpp"

namespace {

// The reply the connection is to send: these bytes first (at most
// WEB_OUT_SIZE), then file_length bytes of its File.
void start_reply(WebConnection& c, const void* bytes, std::size_t length,
                 std::uint64_t file_length, std::uint32_t now) {
  std::memcpy(c.Out.data(), bytes, length);
  c.OutLength = length;
  c.OutSent = 0;
  c.FileLeft = file_length;
  c.State = WebState::Sending;
  c.ProgressTick = now;
  c.Deadline = now + SEND_WAIT_MS;
}

void start_text_reply(WebConnection& c, const char* text, std::uint32_t now) {
  start_reply(c, text, std::strlen(text), 0, now);
}

// Opens the file at path inside the page directory and starts its reply,
// head and contents, or the not-found reply.
void start_file_reply(WebServer& web, WebConnection& c, const char* path, std::uint32_t now) {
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

void start_password_page(WebServer& web, WebConnection& c, std::uint32_t now) {
  if (map_page_path(web.PageDirectory.data(), PASSWORD_PAGE, sizeof PASSWORD_PAGE - 1,
                    web.FilePath)
      != 0) {
    start_text_reply(c, NOT_FOUND_REPLY, now);
    return;
  }
  start_file_reply(web, c, web.FilePath.data(), now);
}

// Whether a POST or a password query is to be carried out for its sender:
// not when it names another host (an attacker's name resolved to this
// controller), nor when a browser sent it for a page of another site.
bool host_refused(const WebServer& web, const char* request) {
  return check_host(request, web.Hosts) == HostCheck::Foreign;
}

void handle_get(WebServer& web, WebConnection& c, std::uint32_t now) {
  const char* request = c.Request.data();
  const GetTarget target = get_target(request);
  const char* query = target.Query;
  std::size_t query_length = target.QueryLength;
  if (is_password_query(query, query_length)) {
    if (host_refused(web, request)) {
      start_text_reply(c, NOT_FOUND_REPLY, now);
      return;
    }
    // An image of another site's page pointing here must neither log the
    // operator out nor count as a guess: the page is served as without it.
    if (from_other_site(request)) {
      query = nullptr;
      query_length = 0;
    }
  }
  LoginAttempt attempt = LoginAttempt::None;
  const int login = web_login_step(web.Logins, web.Password, c.ClientAddress, query, query_length,
                                   now, &attempt);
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

void handle_post(RuntimeContext& ctx, WebServer& web, WebConnection& c, std::uint32_t now) {
  char* request = c.Request.data();
  // A page of another site must not make the operator's browser write
  // variables with the operator's login.
  if (host_refused(web, request) || from_other_site(request)) {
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
    c.State = WebState::Body;
    c.Deadline = now + LATE_BODY_WAIT_MS;
    c.BodyAt = used;
    return;
  }
  finish_post(ctx, web, c, body, now);
}

}  // namespace

void finish_post(RuntimeContext& ctx, WebServer& web, WebConnection& c, char* body,
                 std::uint32_t now) {
  carry_out_items(ctx, body, web.Values);
  const std::size_t length = format_post_reply(web.Values, web.PostReply);
  start_reply(c, web.PostReply.data(), length, 0, now);
}

void handle_web_request(RuntimeContext& ctx, WebServer& web, WebConnection& c, std::uint32_t now) {
  switch (request_method(c.Request.data())) {
    case REQUEST_GET: handle_get(web, c, now); break;
    case REQUEST_POST: handle_post(ctx, web, c, now); break;
    default: break;  // no reply at all
  }
}

bool refill_from_file(WebConnection& c) {
  const std::size_t chunk =
      c.FileLeft < WEB_OUT_SIZE ? static_cast<std::size_t>(c.FileLeft) : WEB_OUT_SIZE;
  if (read_file_bytes(c.File, c.Out.data(), chunk) != chunk) return false;
  c.OutLength = chunk;
  c.OutSent = 0;
  c.FileLeft -= chunk;
  return true;
}
