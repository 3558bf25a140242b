/*
 * Takes a request apart as zero-terminated text and builds the answer to a post. For a GET the
 * text is cut into path and query, and the path is checked and turned into a file path. For a POST
 * the body is found behind the head, its items are carried out in order, and the collected answers
 * are then framed as a reply. Two header checks tell whether a request comes from another site's
 * page and whether it names this host. The slices point into the caller's request text, so that
 * must outlive them.
 */
#include "web/web_http.hpp"

#include <cstdio>
#include <cstring>

#include "web/web_items.hpp"

namespace {

// Folds the text alone, so prefix must be given in capitals. A text shorter than prefix ends the
// loop at its zero, which matches no prefix character.
bool starts_without_case(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    char c = *text;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != *prefix) return false;
  }
  return true;
}

// The backslash counts because map_page_path later turns it into "/": "..\x" would otherwise pass
// the check and become "../x".
bool is_separator(char c) { return c == '/' || c == '\\'; }

// A ".." segment or a ":" anywhere could name a place outside the page
// directory (a parent, or a drive on systems that have them).
bool path_refused(const char* path, std::size_t length) {
  std::size_t segment_start = 0;
  // Runs one step past the last character so that the final segment is checked too: in "a/.." the
  // segment starts at 2, and i = 4 closes it with length 2.
  for (std::size_t i = 0; i <= length; ++i) {
    if (i < length && path[i] == ':') return true;
    if (i == length || is_separator(path[i])) {
      if (i - segment_start == 2 && path[segment_start] == '.' && path[segment_start + 1] == '.') {
        return true;
      }
      segment_start = i + 1;
    }
  }
  return false;
}

// Not zero-terminated: use Length. A header that is there with an empty value has a non-null Text
// and Length 0, which callers tell apart from an absent one.
struct Slice {
  const char* Text = nullptr;  // null: absent
  std::size_t Length = 0;
};

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_without_case(Slice a, Slice b) {
  if (a.Length != b.Length) return false;
  for (std::size_t i = 0; i < a.Length; ++i) {
    if (upper(a.Text[i]) != upper(b.Text[i])) return false;
  }
  return true;
}

Slice trimmed(const char* from, const char* to) {
  while (from < to && (*from == ' ' || *from == '\t')) ++from;
  while (to > from && (to[-1] == ' ' || to[-1] == '\t')) --to;
  return Slice{from, static_cast<std::size_t>(to - from)};
}

// The head's header lines called name (name given with its ":"): the first
// one's value, trimmed, and how many there are. Only the head is searched,
// never the body behind it.
struct Header {
  Slice Value;
  int Count = 0;
};

// Starts at the first line break, so the request line is never taken for a header. A last line
// without a line break still counts, up to the text's zero.
Header find_header(const char* request, const char* name) {
  const std::size_t name_length = std::strlen(name);
  Header found;
  const char* line = std::strstr(request, "\r\n");
  while (line != nullptr) {
    line += 2;
    const char* end = std::strstr(line, "\r\n");
    const char* stop = end ? end : line + std::strlen(line);
    if (stop == line) break;  // the empty line: the head ends
    if (static_cast<std::size_t>(stop - line) >= name_length
        && same_without_case(Slice{line, name_length}, Slice{name, name_length})) {
      // Later headers of the same name raise Count but leave the first value in place; check_host
      // relies on the count to refuse doubles.
      if (found.Count++ == 0) found.Value = trimmed(line + name_length, stop);
    }
    line = end;
  }
  return found;
}

Slice header_value(const char* request, const char* name) {
  return find_header(request, name).Value;
}

bool all_digits(const char* from, const char* to) {
  for (; from < to; ++from) {
    if (*from < '0' || *from > '9') return false;
  }
  return true;
}

// The host part of a Host header's value ("name", "name:port", "[v6]" or
// "[v6]:port"); absent when the value has no such form.
Slice host_part(Slice value) {
  // Needs a value that is present. "[::1]:80" gives "::1" without its brackets, "plc:8080" gives
  // "plc".
  const char* end = value.Text + value.Length;
  if (value.Length > 0 && value.Text[0] == '[') {
    const void* close = std::memchr(value.Text, ']', value.Length);
    if (close == nullptr) return Slice{};
    const char* after = static_cast<const char*>(close) + 1;
    if (after != end && (*after != ':' || !all_digits(after + 1, end))) return Slice{};
    return Slice{value.Text + 1, static_cast<std::size_t>(after - 1 - (value.Text + 1))};
  }
  const void* colon = std::memchr(value.Text, ':', value.Length);
  const char* host_end = colon ? static_cast<const char*>(colon) : end;
  // The first colon must begin the port, so an IPv6 address without brackets is refused: what
  // follows its first colon is not all digits.
  if (colon != nullptr && !all_digits(host_end + 1, end)) return Slice{};
  return Slice{value.Text, static_cast<std::size_t>(host_end - value.Text)};
}

// The host and port of an address such as "http://host:port/path".
Slice address_authority(Slice address) {
  const char* end = address.Text + address.Length;
  const char* at = address.Text;
  for (const char* p = at; p + 2 < end; ++p) {
    if (p[0] == ':' && p[1] == '/' && p[2] == '/') {
      at = p + 3;
      break;
    }
  }
  if (at == address.Text) return Slice{};  // no scheme: no site can be told
  const char* stop = at;
  while (stop < end && *stop != '/' && *stop != '?' && *stop != '#') ++stop;
  return Slice{at, static_cast<std::size_t>(stop - at)};
}

// ":80" is what an address without a port means.
Slice without_default_port(Slice s) {
  // "plc:80" becomes "plc", while "plc:8080" ends in "080" and stays whole.
  if (s.Length >= 3 && std::memcmp(s.Text + s.Length - 3, ":80", 3) == 0) s.Length -= 3;
  return s;
}

struct ContentType {
  const char* Ending;
  const char* Type;
};

// The first matching row wins, so "htm" stands before "html" harmlessly:
// "page.html" does not end in "htm".
constexpr ContentType CONTENT_TYPES[] = {
    {"gif", "image/gif"},        {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},      {"png", "image/png"},
    {"zip", "image/zip"},        {"gz", "image/gz"},
    {"tar", "image/tar"},        {"htm", "text/html"},
    {"html", "text/html"},       {"css", "text/css"},
    {"js", "application/javascript"}, {"json", "application/json"},
    {"svg", "image/svg+xml"},    {"txt", "text/plain"},
    {"ico", "image/x-icon"},
};

}  // namespace

int request_method(const char* request) {
  if (starts_without_case(request, "GET ")) return REQUEST_GET;
  if (starts_without_case(request, "POST ")) return REQUEST_POST;
  return REQUEST_OTHER;
}

// "GET /a.html?x=1 HTTP/1.0" gives the path "a.html" (6) and the query "x=1" (3). A "?" with
// nothing behind it gives a non-null query of length 0.
GetTarget get_target(const char* request) {
  const char* after = request + 4;  // past "GET "
  if (after[0] == '/' && after[1] == ' ') return GetTarget{"index.html", 10, nullptr, 0};
  // The character after "GET " (normally "/") is dropped.
  const char* path = after[0] != '\0' ? after + 1 : after;
  const char* end = std::strchr(path, ' ');
  const std::size_t length = end ? static_cast<std::size_t>(end - path) : std::strlen(path);
  const void* mark = std::memchr(path, '?', length);
  if (mark == nullptr) return GetTarget{path, length, nullptr, 0};
  const auto path_length = static_cast<std::size_t>(static_cast<const char*>(mark) - path);
  return GetTarget{path, path_length, path + path_length + 1, length - path_length - 1};
}

int map_page_path(const char* page_directory, const char* path, std::size_t path_length,
                  std::array<char, FILE_PATH_MAX + 1>& file_path) {
  if (path_refused(path, path_length)) return -1;
  const std::size_t directory_length = std::strlen(page_directory);
  // The first test must come first: it keeps the subtraction from wrapping below zero. A directory
  // of 10 characters leaves 500 for the path: 10 + 1 + 500 = 511, and the zero fills the array. A
  // refusal leaves file_path untouched.
  if (directory_length >= FILE_PATH_MAX || path_length > FILE_PATH_MAX - directory_length - 1) {
    return -1;
  }
  std::memcpy(file_path.data(), page_directory, directory_length);
  file_path[directory_length] = '/';
  char* out = file_path.data() + directory_length + 1;
  for (std::size_t i = 0; i < path_length; ++i) out[i] = path[i] == '\\' ? '/' : path[i];
  out[path_length] = '\0';
  return 0;
}

const char* content_type_for(const char* file_name) {
  const std::size_t length = std::strlen(file_name);
  for (const ContentType& row : CONTENT_TYPES) {
    const std::size_t n = std::strlen(row.Ending);
    // The length test keeps the comparison from starting before the name. Case matters here,
    // unlike in the header checks.
    if (length >= n && std::memcmp(file_name + length - n, row.Ending, n) == 0) return row.Type;
  }
  return "application/octet-stream";
}

bool from_other_site(const char* request) {
  const Slice fetch_site = header_value(request, "Sec-Fetch-Site:");
  // Any other value of this header settles nothing; Origin and Referer then decide.
  if (same_without_case(fetch_site, Slice{"cross-site", 10})) return true;
  const Slice origin = header_value(request, "Origin:");
  const Slice referer = header_value(request, "Referer:");
  if (origin.Text == nullptr && referer.Text == nullptr) return false;
  const Slice named = address_authority(origin.Text != nullptr ? origin : referer);
  const Slice host = header_value(request, "Host:");
  // An Origin of "null" has no "://", so named is absent and the request counts as foreign.
  if (named.Text == nullptr || host.Text == nullptr || host.Length == 0) return true;
  return !same_without_case(without_default_port(named), without_default_port(host));
}

HostCheck check_host(const char* request, const HostNames& ours) {
  const Header host = find_header(request, "Host:");
  if (host.Count == 0) return HostCheck::None;
  if (host.Count > 1) return HostCheck::Foreign;
  const Slice name = host_part(host.Value);
  // An empty value, ":80" and "[]" all yield a host part of length 0.
  if (name.Text == nullptr || name.Length == 0) return HostCheck::Foreign;
  return has_host_name(ours, name.Text, name.Length) ? HostCheck::Ours : HostCheck::Foreign;
}

char* find_post_body(char* request) {
  char* blank = std::strstr(request, "\r\n\r\n");
  if (blank == nullptr) return nullptr;
  // An empty body gives a pointer to the text's zero, not null.
  char* body = blank + 4;
  while (*body == '\r' || *body == '\n') ++body;
  return body;
}

void carry_out_items(RuntimeContext& ctx, char* body, PostValues& values) {
  values.Length = 0;
  // Length cannot tell whether a ";" is due, because an empty answer adds nothing to it; without
  // this flag the answers after it would move up one place.
  bool answered = false;
  bool full = false;
  ValueText answer{};
  for (char* item = body;;) {
    char* end = std::strchr(item, ';');
    const bool last = end == nullptr;
    if (!last) *end = '\0';
    // An "=" anywhere makes the item a write, which adds no answer. Items run in body order, so a
    // read behind a write is rendered after it.
    if (std::strchr(item, '=') != nullptr) {
      write_variable_item(ctx, item);
    } else if (!full) {
      render_variable_item(ctx, item, answer);
      const std::size_t needed = answer.Length + (answered ? 1 : 0);
      // Length never passes VALUES_MAX, so the subtraction cannot wrap. With 1020 used, an answer
      // of 3 needs 4 with its ";" but 3 are left: full is set and stays set.
      if (needed > VALUES_MAX - values.Length) {
        full = true;
      } else {
        if (answered) values.Text[values.Length++] = ';';
        std::memcpy(values.Text.data() + values.Length, answer.Text.data(), answer.Length);
        values.Length += answer.Length;
        answered = true;
      }
    }
    if (last) break;
    item = end + 1;
  }
  values.Text[values.Length] = '\0';
}

std::size_t format_post_reply(const PostValues& values,
                              std::array<char, POST_REPLY_SIZE>& reply) {
  const int n = std::snprintf(reply.data(), reply.size(),
                              "HTTP/1.0 200 OK\r\nContent-Length: %zu\r\nContent-Type: text/html\r\n\r\n",
                              values.Length);
  // The head is under 100 bytes and the values at most VALUES_MAX: the room
  // was sized for both, so nothing is ever cut.
  const auto head = static_cast<std::size_t>(n);
  // Overwrites the zero that snprintf left, so the reply is not zero-terminated and the returned
  // length is its one measure.
  std::memcpy(reply.data() + head, values.Text.data(), values.Length);
  return head + values.Length;
}
