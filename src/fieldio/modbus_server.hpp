#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/sockets.hpp"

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
};

// The Modbus/TCP server: a listener and its connections, all non-blocking and
// served on the main thread between two cycles.
struct ModbusServer {
  int Listener = NO_SOCKET;
  std::array<ModbusConnection, MODBUS_CONNECTIONS> Connections{};
};

// Results of modbus_server_start.
enum class ModbusStart { Ok, NoSocket, CannotBind, CannotListen, UnknownAddress };

// Opens the listener on address (null: every local address) and port.
ModbusStart modbus_server_start(ModbusServer& server, std::uint16_t port, const char* address);

// Why a start failed, as text for the start-up message.
const char* modbus_start_reason(ModbusStart result);

// One look: accepts, receives, answers the complete requests (a bounded
// number per connection) and sends what each socket takes. Never waits.
void modbus_server_poll(RuntimeContext& ctx, ModbusServer& server);

// For a loop that waits between cycles: the descriptors whose readiness
// modbus_server_poll acts on (at most room, put in fds), and in wait_ms how
// soon it must be called even if none gets ready (-1: no need). The count put.
std::size_t modbus_wait_descriptors(const ModbusServer& server, int* fds, std::size_t room,
                                    std::int32_t& wait_ms);

// Closes the listener and every connection.
void modbus_server_stop(ModbusServer& server);

// Answers every complete request waiting in c's receive queue, up to limit,
// appending the replies to its send queue. False when the connection must be
// closed: a frame that is no Modbus/TCP frame, or a send queue that is full.
bool answer_queued_requests(RuntimeContext& ctx, ModbusConnection& c, std::size_t limit);
