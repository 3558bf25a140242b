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

struct ModbusConnection {
  int Socket = NO_SOCKET;  // NO_SOCKET: the entry is free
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
// socket takes. Never waits.
void modbus_serve(RuntimeContext& ctx, ModbusServer& server, const WaitSet& w);

// Closes the listener and every connection.
void modbus_server_stop(ModbusServer& server);

// Answers every complete request waiting in c's receive queue, up to limit,
// appending the replies to its send queue. False when the connection must be
// closed: a frame that is no Modbus/TCP frame, or a send queue that is full.
bool answer_queued_requests(RuntimeContext& ctx, ModbusConnection& c, std::size_t limit);
