#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/host_names.hpp"

struct RuntimeContext;

// A request is what one receive brought: at most 1023 bytes and a zero.
constexpr std::size_t REQUEST_SIZE = 1024;
// File chunks and reply heads go through a buffer of this size.
constexpr std::size_t REPLY_SIZE = 1024;
// The longest file path: the page directory, a "/" and the requested path.
constexpr std::size_t FILE_PATH_MAX = 511;
// The longest values text of a post reply.
constexpr std::size_t VALUES_MAX = 1023;
// A post reply holds its head and the whole values text.
constexpr std::size_t POST_REPLY_SIZE = VALUES_MAX + 128;

constexpr char NOT_FOUND_REPLY[] =
    "HTTP/1.0 404 Not Found\r\nContent-Length: 54\r\nContent-Type: text/html\r\n\r\n"
    "<html><head><title>404 Not Found</title></head></html>";
constexpr char BAD_REQUEST_REPLY[] = "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
constexpr char PASSWORD_PAGE[] = "password.html";

constexpr int REQUEST_OTHER = 0;
constexpr int REQUEST_GET = 1;
constexpr int REQUEST_POST = 2;

// REQUEST_GET or REQUEST_POST when the text begins with "GET " or "POST "
// (either case); REQUEST_OTHER for anything else, which gets no reply.
int request_method(const char* request);

// The path and query of a GET request, as slices of the request text.
struct GetTarget {
  const char* Path;  // without its leading "/"; "index.html" for the root
  std::size_t PathLength;
  const char* Query;  // after "?", or null when there is none
  std::size_t QueryLength;
};

// Splits a request that begins with "GET ".
GetTarget get_target(const char* request);

// The file path of a requested path: the page directory, "/", then the path
// with "\" turned into "/". 0; -1 the path is refused (a ".." segment, a ":",
// or a file path longer than FILE_PATH_MAX). Nothing the request holds can
// lead out of the page directory.
int map_page_path(const char* page_directory, const char* path, std::size_t path_length,
                  std::array<char, FILE_PATH_MAX + 1>& file_path);

// The content type by the end of the file's name.
const char* content_type_for(const char* file_name);

// Where the body of a POST starts: after the first empty line and any CR and
// LF that follow it. Null when the head has no empty line.
char* find_post_body(char* request);

// Whether a browser marks the request as sent for a page of another site:
// "Sec-Fetch-Site: cross-site", or an Origin header (without one, a Referer)
// that names another host and port than the Host header (compared without
// regard to case, ":80" being the default), an Origin of "null" (a sandboxed
// or file page), or either of them without a Host header. A request with
// none of these headers (a tool, an HTTP/1.0 client) is not.
bool from_other_site(const char* request);

// What the Host header of a request names.
enum class HostCheck {
  None,     // there is no Host header
  Ours,     // one Host header whose host part is one of ours (the port is not looked at)
  Foreign,  // another host, an unreadable value, or two Host headers
};

// The Host header against the names and addresses this controller answers
// to. A page of a name that an attacker made resolve to this controller
// (DNS rebinding) sends that name: its Origin then matches its Host, so only
// the Host itself tells.
HostCheck check_host(const char* request, const HostNames& ours);

struct PostValues {
  std::array<char, VALUES_MAX + 1> Text;
  std::size_t Length;
};

// Carries out the items of a POST body (";" between items, the body changed
// in place): write items are applied, read items answered in order, joined by
// ";". Once an answer would take the text past VALUES_MAX, it and every later
// answer are left out, so the answers that are there stand where the page
// expects them; the later write items are still carried out.
void carry_out_items(RuntimeContext& ctx, char* body, PostValues& values);

// The post reply, head and values, into reply; its length.
std::size_t format_post_reply(const PostValues& values,
                              std::array<char, POST_REPLY_SIZE>& reply);
