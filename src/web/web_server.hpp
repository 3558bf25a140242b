#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/sockets.hpp"
#include "web/web_http.hpp"
#include "web/web_login.hpp"

struct RuntimeContext;

constexpr std::size_t WEB_CONNECTIONS = 4;
constexpr int WEB_LISTEN_BACKLOG = 4;
constexpr std::size_t PAGE_DIRECTORY_MAX = 255;

// Countdowns of a WebConnection, in milliseconds.
constexpr std::int32_t COUNTDOWN_UNUSED = 0;     // an entry never used
constexpr std::int32_t COUNTDOWN_OPEN = -1;      // waiting for its request
constexpr std::int32_t COUNTDOWN_ANSWERED = 10;  // the reply has gone; close soon
constexpr std::int32_t COUNTDOWN_FAILED = 1;     // the receive failed or the peer closed

// Browsers open spare connections that may never carry a request; with only
// four entries, those would lock every client out without a limit.
constexpr std::uint32_t IDLE_LIMIT_MS = 2000;
// Everything the web server does holds up the controller's cycle, so its two
// waits are bounded: a POST body that did not come with its head, and a send
// the client does not take.
constexpr int LATE_BODY_WAIT_MS = 50;
constexpr std::uint32_t SEND_WAIT_MS = 200;

struct WebConnection {
  int Socket = NO_SOCKET;  // NO_SOCKET: the entry is free
  std::int32_t Countdown = COUNTDOWN_UNUSED;
  std::uint32_t ClientAddress = 0;  // IPv4, network byte order, as accept gives it
  std::uint32_t OpenedTick = 0;     // when it was accepted
};

// Everything the web server keeps; made once and passed to every call.
struct WebServer {
  int Listener = NO_SOCKET;
  std::array<WebConnection, WEB_CONNECTIONS> Connections{};
  std::uint32_t PollClock = 0;  // tick of the previous poll; 0 before the first
  // The tick of the last look at the sockets (accept and receives), and
  // whether there has been one.
  std::uint32_t LookTick = 0;
  bool Looked = false;
  std::array<char, PASSWORD_SIZE> Password{};
  WebLoginTable Logins{};
  std::array<char, PAGE_DIRECTORY_MAX + 1> PageDirectory{};
  // One request, one reply and one file path at a time: each request is
  // received and answered whole within one call of the request handler.
  std::array<char, REQUEST_SIZE> Request{};
  std::array<std::uint8_t, REPLY_SIZE> Reply{};
  std::array<char, POST_REPLY_SIZE> PostReply{};
  PostValues Values{};
  std::array<char, FILE_PATH_MAX + 1> FilePath{};
  // The reply being sent met its bound: nothing more is sent, and the
  // connection is closed at once.
  bool SendFailed = false;
};

// Sets the password (empty or null: none, so nobody can log in) and the page
// directory. 0; -1 the directory name is longer than PAGE_DIRECTORY_MAX or
// the password than 63 characters (then neither is set).
int web_server_init(WebServer& web, const char* password, const char* page_directory);

// Opens the listener on address (null: every local address). 0; -1 the
// socket cannot be created; -2 bind fails; -3 listen fails; -4 the address
// does not resolve.
int web_server_start(WebServer& web, std::uint16_t port, const char* address = nullptr);

// One turn of the web server: closes, accepts, receives and answers. Called
// once per main-loop pass.
void web_server_poll(RuntimeContext& ctx, WebServer& web);

// For a main loop that waits between cycles: the descriptors whose
// readiness web_server_poll would act on (at most room of them, put in fds),
// and in wait_ms how soon it must be called even if none gets ready (-1: no
// need). Returns how many descriptors were put.
std::size_t web_wait_descriptors(const WebServer& web, int* fds, std::size_t room,
                                 std::int32_t& wait_ms);

// Closes the listener and any connection still open. 0.
int web_server_stop(WebServer& web);
