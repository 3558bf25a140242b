#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/read_only_file.hpp"
#include "platform/sockets.hpp"
#include "platform/wait_set.hpp"
#include "web/web_http.hpp"
#include "web/web_login.hpp"

struct EventLog;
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
// While all entries are taken and another client waits to be accepted, a
// connection that has sent nothing for this long gives way to it.
constexpr std::uint32_t IDLE_LIMIT_CROWDED_MS = 200;
// No client address holds more than CONNECTIONS_PER_CLIENT of the entries,
// so one host (a tool that reconnects, a browser's spare connections) cannot
// keep the others out. Connections are taken from the listen backlog as they
// come and wait, unread, in WEB_PARKED parking places until an entry is free
// for them (their address below its share): those that have sent their
// request first, then the longest waiting. One address parks at most
// PARKED_PER_CLIENT (a browser fetching a page's files side by side gets
// them two at a time); a connection beyond that is closed unserved. A parked
// connection goes after IDLE_LIMIT_MS, or after IDLE_LIMIT_CROWDED_MS when it
// has sent nothing and its place is wanted.
constexpr std::size_t CONNECTIONS_PER_CLIENT = 2;
constexpr std::size_t WEB_PARKED = 16;
constexpr std::size_t PARKED_PER_CLIENT = 4;
constexpr std::size_t ACCEPTS_PER_LOOK = 4;
// A POST body that did not come with its head is still taken when it comes
// within this time; the loop looks again at later polls, never waits.
constexpr std::uint32_t LATE_BODY_WAIT_MS = 50;
// A reply the client takes nothing of for this long is given up.
constexpr std::uint32_t SEND_WAIT_MS = 200;
// A file goes out through the connection's own buffer of this size, and one
// poll reads at most SEND_CHUNKS_PER_POLL chunks for a connection, so a fast
// client gets its file at tens of megabytes a second without any one poll
// growing long.
constexpr std::size_t SEND_CHUNK_SIZE = 8192;
constexpr int SEND_CHUNKS_PER_POLL = 1;
// TCP keepalive on accepted connections: a client that vanished without a
// word frees its entry after about 30 + 3 x 10 seconds.
constexpr int WEB_KEEPALIVE_IDLE_S = 30;
constexpr int WEB_KEEPALIVE_INTERVAL_S = 10;
constexpr int WEB_KEEPALIVE_PROBES = 3;

// Where an open connection is (its Countdown is COUNTDOWN_OPEN meanwhile).
constexpr int WEB_RECEIVING = 0;  // waiting for its request
constexpr int WEB_BODY = 1;       // a POST head came without its body
constexpr int WEB_SENDING = 2;    // its reply is on the way

constexpr std::size_t WEB_OUT_SIZE =
    SEND_CHUNK_SIZE > POST_REPLY_SIZE ? SEND_CHUNK_SIZE : POST_REPLY_SIZE;

struct WebConnection {
  int Socket = NO_SOCKET;  // NO_SOCKET: the entry is free
  std::int32_t Countdown = COUNTDOWN_UNUSED;
  std::uint32_t ClientAddress = 0;  // IPv4, network byte order, as accept gives it
  std::uint32_t OpenedTick = 0;     // when it was accepted
  int Phase = WEB_RECEIVING;
  // WEB_BODY: when the head came. WEB_SENDING: when the client last took a byte.
  std::uint32_t PhaseTick = 0;
  // The last send would have blocked at tick BlockedTick: it is tried again
  // at a later millisecond, not at every pass.
  bool Blocked = false;
  std::uint32_t BlockedTick = 0;
  // The request so far: its head, and behind it a late POST body.
  std::array<char, REQUEST_SIZE> Request{};
  std::size_t BodyAt = 0;  // WEB_BODY: where in Request the body goes
  // The bytes on their way: Out[OutSent, OutLength), then FileLeft bytes of File.
  std::array<std::uint8_t, WEB_OUT_SIZE> Out{};
  std::size_t OutLength = 0;
  std::size_t OutSent = 0;
  ReadOnlyFile File;
  std::uint64_t FileLeft = 0;
};

// A connection accepted and not read yet, waiting for an entry.
struct ParkedConnection {
  int Socket = NO_SOCKET;  // NO_SOCKET: the place is free
  std::uint32_t ClientAddress = 0;
  std::uint32_t ParkedTick = 0;
};

// Everything the web server keeps; made once and passed to every call.
struct WebServer {
  int Listener = NO_SOCKET;
  std::array<WebConnection, WEB_CONNECTIONS> Connections{};
  std::array<ParkedConnection, WEB_PARKED> Parked{};
  std::uint32_t PollClock = 0;  // tick of the previous poll; 0 before the first
  // The tick of the last look at the sockets (accept and receives), and
  // whether there has been one.
  std::uint32_t LookTick = 0;
  bool Looked = false;
  std::array<char, PASSWORD_SIZE> Password{};
  WebLoginTable Logins{};
  std::array<char, PAGE_DIRECTORY_MAX + 1> PageDirectory{};
  // Scratch for one request at a time: whatever outlives the request handler
  // is in its connection.
  std::array<std::uint8_t, REPLY_SIZE> Drain{};
  std::array<char, POST_REPLY_SIZE> PostReply{};
  PostValues Values{};
  std::array<char, FILE_PATH_MAX + 1> FilePath{};
  // Where logins are told; null tells nobody.
  EventLog* Log = nullptr;
};

// Sets the password (empty or null: none, so nobody can log in) and the page
// directory. 0; -1 the directory name is longer than PAGE_DIRECTORY_MAX or
// the password than 63 characters (then neither is set).
int web_server_init(WebServer& web, const char* password, const char* page_directory);

// Opens the listener on address (null: every local address).
ListenResult web_server_start(WebServer& web, std::uint16_t port, const char* address = nullptr);

// One turn of the web server: closes, accepts, receives and answers. Called
// once per main-loop pass.
void web_server_poll(RuntimeContext& ctx, WebServer& web);

// For a main loop that waits between cycles, at tick now: adds the
// descriptors whose readiness web_server_poll would act on, and how soon it
// must be called even if none gets ready. The loop polls the web server when
// the part returned woke (wait_part_woke).
WaitPart web_add_waits(const WebServer& web, std::uint32_t now, WaitSet& w);

// Closes the listener and any connection still open. 0.
int web_server_stop(WebServer& web);
