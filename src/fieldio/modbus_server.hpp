#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/sockets.hpp"
#include "platform/wait_set.hpp"

struct RuntimeContext;

constexpr std::size_t MODBUS_CONNECTIONS = 8;
// A request is at most 260 bytes on the wire; the queues hold a few, so a
// client that sends requests back to back is served without waiting, and one
// that does not read its replies fills its queue and loses its connection.
constexpr std::size_t MODBUS_RECEIVE_QUEUE = 1040;
constexpr std::size_t MODBUS_SEND_QUEUE = 2080;
// The most requests one connection has answered per look, so eight busy
// clients cost a bounded time between two cycles.
constexpr std::size_t MODBUS_REQUESTS_PER_LOOK = 4;
constexpr std::size_t MODBUS_ACCEPTS_PER_LOOK = 4;
// Eight places shared by every client, with no password: while all are
// taken and another client wants one, a connection that has sent no complete
// request for MODBUS_IDLE_MS gives way to it, and so does one that has sent
// none at all within MODBUS_FIRST_REQUEST_MS of being accepted (a client
// sends its first request at once); failing that, an address
// holding more than MODBUS_CONNECTIONS_PER_CLIENT gives up its longest idle
// one to an address holding fewer. An address may use all eight while
// nobody else wants them. A request begun and not completed within
// MODBUS_FRAME_MS closes its connection: on a working network a Modbus/TCP
// frame arrives whole, and a half one would hold its place for ever.
constexpr std::size_t MODBUS_CONNECTIONS_PER_CLIENT = 2;
constexpr std::uint32_t MODBUS_IDLE_MS = 5000;
constexpr std::uint32_t MODBUS_FIRST_REQUEST_MS = 200;
constexpr std::uint32_t MODBUS_FRAME_MS = 1000;

struct ModbusConnection {
  int Socket = NO_SOCKET;  // NO_SOCKET: the entry is free
  std::uint32_t Client = 0;       // IPv4 address, network byte order, as accept gives it
  std::uint32_t RequestTick = 0;  // when it was accepted or last sent a complete request
  bool Served = false;            // it has sent a complete request
  bool Partial = false;           // a request begun and not complete since PartialTick
  std::uint32_t PartialTick = 0;
  std::array<std::uint8_t, MODBUS_RECEIVE_QUEUE> Received{};
  std::size_t ReceivedCount = 0;
  std::array<std::uint8_t, MODBUS_SEND_QUEUE> Unsent{};
  std::size_t UnsentCount = 0;
  std::size_t WaitSlot = WAIT_NO_SLOT;  // its slot in the last wait set it was added to
};

// The Modbus/TCP server: a listener and its connections, all non-blocking and
// served on the main thread between two cycles.
struct ModbusServer {
  int Listener = NO_SOCKET;
  std::array<ModbusConnection, MODBUS_CONNECTIONS> Connections{};
  std::size_t ListenerSlot = WAIT_NO_SLOT;
};

// Opens the listener on address (null: every local address) and port.
ListenResult modbus_server_start(ModbusServer& server, std::uint16_t port, const char* address);

// Adds the listener and every connection to w (their slots kept in the
// server), and a deadline when queued requests or replies need a look
// whether or not a socket gets ready.
WaitPart modbus_add_waits(ModbusServer& server, WaitSet& w);

// One look after a wait on w, which modbus_add_waits filled: accepts when the
// listener is ready, receives from the ready connections, answers the
// complete requests (a bounded number per connection) and sends what each
// socket takes, and closes the connections whose half request is overdue;
// the time is ctx's clock. Never waits.
void modbus_serve(RuntimeContext& ctx, ModbusServer& server, const WaitSet& w);

// Closes the listener and every connection.
void modbus_server_stop(ModbusServer& server);

// Answers every complete request waiting in c's receive queue, up to limit,
// appending the replies to its send queue; now is the tick, for the idle and
// half-request times. False when the connection must be closed: a frame that
// is no Modbus/TCP frame, or a send queue that is full.
bool answer_queued_requests(RuntimeContext& ctx, ModbusConnection& c, std::size_t limit,
                            std::uint32_t now = 0);

// Whether c's receive queue holds a whole request (or bytes that are no
// Modbus/TCP frame, which close it): only then is there work without new
// bytes.
bool request_complete(const ModbusConnection& c);
