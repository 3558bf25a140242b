#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "controller/stored_files.hpp"
#include "platform/host_names.hpp"
#include "platform/read_only_file.hpp"
#include "platform/sockets.hpp"
#include "platform/wait_set.hpp"
#include "web/web_http.hpp"
#include "web/web_login.hpp"

struct EventLog;
struct RuntimeContext;

constexpr std::size_t WEB_CONNECTIONS = 4;
// Room for the connects of a burst between two looks at the listener,
// which takes them all at each look.
constexpr int WEB_LISTEN_BACKLOG = 128;
constexpr std::size_t PAGE_DIRECTORY_MAX = 255;

// After its reply a connection is closed this many milliseconds later, or
// sooner after a failed receive or the peer's close. Only one connection
// counts down at a time, and while it does no request is taken: the others
// wait their turn, their time not yet running.
constexpr std::uint32_t CLOSE_AFTER_REPLY_MS = 10;
constexpr std::uint32_t CLOSE_AFTER_FAILURE_MS = 1;

// Browsers open spare connections that may never carry a request; with only
// four entries, those would lock every client out without a limit.
constexpr std::uint32_t IDLE_LIMIT_MS = 2000;
// While all entries are taken and another client has its request waiting, a
// connection that has sent nothing for this long gives way to it; short
// enough that such a client is served within 100 ms.
constexpr std::uint32_t IDLE_LIMIT_CROWDED_MS = 50;
// An address's share is CONNECTIONS_PER_CLIENT of the entries: served at
// the same time whatever other clients do. It may hold all of them while no
// other address has a request waiting; beyond its share, an entry that has
// sent nothing gives way at once when another address wants it (one with a
// reply on its way finishes it first). Connections are taken from the
// listen backlog as they come, so that it never fills and the kernel never
// drops a client's connect, and wait, unread, in WEB_PARKED parking places
// until an entry is free for them: those that have sent their request
// first, then those whose address holds fewest entries, then the longest
// waiting. One address parks at most PARKED_PER_CLIENT (a browser fetching
// a page's files side by side); a connection beyond that is closed
// unserved, and when every place is taken a newcomer takes the place of one
// that has sent nothing, of the address that holds most. A parked
// connection goes after IDLE_LIMIT_MS.
constexpr std::size_t CONNECTIONS_PER_CLIENT = 2;
constexpr std::size_t WEB_PARKED = 48;
constexpr std::size_t PARKED_PER_CLIENT = 4;
constexpr std::size_t ACCEPTS_PER_LOOK = 16;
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

// Where a connection is, and what its Deadline means there: the tick by
// which the poll must look at it again, whether its socket gets ready or not.
enum class WebState : std::uint8_t {
  Free,       // no connection
  Receiving,  // waiting for its request; closed as idle at the deadline
  Body,       // a POST head came without its body; the body is given up at the deadline
  Sending,    // its reply is on the way; given up at the deadline unless the client takes more
  SendFull,   // its socket took no more; tried again at the deadline
  Answered,   // waits its turn to count down CLOSE_AFTER_REPLY_MS
  Failed,     // waits its turn to count down CLOSE_AFTER_FAILURE_MS
  Closing,    // the one counting down: closed at the deadline
};

// Whether tick now has reached deadline; ticks wrap, and a deadline is never
// further than half the tick's range away.
constexpr bool tick_reached(std::uint32_t now, std::uint32_t deadline) {
  return static_cast<std::int32_t>(now - deadline) >= 0;
}

constexpr std::size_t WEB_OUT_SIZE =
    SEND_CHUNK_SIZE > POST_REPLY_SIZE ? SEND_CHUNK_SIZE : POST_REPLY_SIZE;

struct WebConnection {
  WebState State = WebState::Free;
  std::uint32_t Deadline = 0;
  int Socket = NO_SOCKET;           // the connection's socket unless Free
  std::uint32_t ClientAddress = 0;  // IPv4, network byte order, as accept gives it
  std::uint32_t OpenedTick = 0;     // when it was accepted
  std::uint32_t ProgressTick = 0;   // Sending, SendFull: when the client last took a byte
  // The request so far: its head, and behind it a late POST body.
  std::array<char, REQUEST_SIZE> Request{};
  std::size_t BodyAt = 0;  // Body: where in Request the body goes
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
  // The tick of the last look at the sockets (accept and receives), and
  // whether there has been one.
  std::uint32_t LookTick = 0;
  bool Looked = false;
  std::array<char, PASSWORD_SIZE> Password{};
  // The names a request's Host may give for a POST or a password query to
  // be carried out: "localhost", the listen address, the machine's own names
  // and addresses, and those the operator allowed.
  HostNames Hosts{};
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
  // The page an upload is writing is not served until its end; null: no
  // uploads to mind.
  const PageUpload* Upload = nullptr;
};

// Sets the password (empty or null: none, so nobody can log in) and the page
// directory. 0; -1 the directory name is longer than PAGE_DIRECTORY_MAX or
// the password than 63 characters (then neither is set).
int web_server_init(WebServer& web, const char* password, const char* page_directory);

enum class HostListResult {
  Ok,
  BadName,  // an empty name, or one longer than HOST_NAME_LENGTH_MAX
  TooMany,  // more names than the list holds
};

// Adds the names of a comma-separated list (such as
// "hmi.plant.local,10.0.0.5,[fd00::5]") to those a Host may give.
HostListResult web_allow_hosts(WebServer& web, const char* list);

// Opens the listener on address (null: every local address), and takes the
// address and the machine's own names and addresses as names a Host may
// give.
ListenResult web_server_start(WebServer& web, std::uint16_t port, const char* address = nullptr);

// One turn of the web server: closes, accepts, receives and answers. Called
// once per main-loop pass.
void web_server_poll(RuntimeContext& ctx, WebServer& web);

// For a main loop that waits between cycles, at tick now: adds the
// descriptors whose readiness web_server_poll would act on, and how soon it
// must be called even if none gets ready. The loop polls the web server when
// the part returned woke (wait_part_woke).
WaitPart web_add_waits(const WebServer& web, std::uint32_t now, WaitSet& w);

// Closes the listener and any connection still open.
void web_server_stop(WebServer& web);
