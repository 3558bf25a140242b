#include "fieldio/modbus_server.hpp"

#include <cstring>

#include "fieldio/modbus_map.hpp"
#include "fieldio/modbus_request.hpp"

namespace {

constexpr int LISTEN_BACKLOG = 8;
constexpr std::size_t MBAP_SIZE = 7;  // transaction, protocol, length, unit
// The length field counts the unit id and the PDU.
constexpr std::uint32_t MBAP_LENGTH_MIN = 2;
constexpr std::uint32_t MBAP_LENGTH_MAX = 1 + MODBUS_PDU_MAX;
// A peer that vanished without a word is found out within about 16 s.
constexpr int KEEPALIVE_IDLE_S = 10;
constexpr int KEEPALIVE_INTERVAL_S = 2;
constexpr int KEEPALIVE_PROBES = 3;
// Retrying a send the socket did not take.
constexpr std::uint64_t SEND_RETRY_US = 1000;

void close_connection(ModbusConnection& c) {
  socket_close(c.Socket);
  c.Socket = NO_SOCKET;
  c.ReceivedCount = 0;
  c.UnsentCount = 0;
}

// Appends one answered frame: the request's header with the reply's length.
bool queue_reply(ModbusConnection& c, const std::uint8_t* header, const std::uint8_t* pdu,
                 std::size_t pdu_size) {
  if (MBAP_SIZE + pdu_size > MODBUS_SEND_QUEUE - c.UnsentCount) return false;
  std::uint8_t* out = c.Unsent.data() + c.UnsentCount;
  const std::size_t length = pdu_size + 1;
  out[0] = header[0];
  out[1] = header[1];
  out[2] = 0;
  out[3] = 0;
  out[4] = static_cast<std::uint8_t>(length >> 8);
  out[5] = static_cast<std::uint8_t>(length & 0xFFu);
  out[6] = header[6];  // the unit id is not looked at, only given back
  std::memcpy(out + MBAP_SIZE, pdu, pdu_size);
  c.UnsentCount += MBAP_SIZE + pdu_size;
  return true;
}

void drop_received(ModbusConnection& c, std::size_t n) {
  std::memmove(c.Received.data(), c.Received.data() + n, c.ReceivedCount - n);
  c.ReceivedCount -= n;
}

// False when the connection is to be closed.
bool receive_some(ModbusConnection& c) {
  const std::size_t room = MODBUS_RECEIVE_QUEUE - c.ReceivedCount;
  if (room == 0) return true;  // the queue is worked off before more is taken
  const long n = socket_receive(c.Socket, c.Received.data() + c.ReceivedCount, room);
  if (n == IO_WOULD_BLOCK) return true;
  if (n <= 0) return false;
  c.ReceivedCount += static_cast<std::size_t>(n);
  return true;
}

// False when the connection is to be closed.
bool send_some(ModbusConnection& c) {
  if (c.UnsentCount == 0) return true;
  const long n = socket_send(c.Socket, c.Unsent.data(), c.UnsentCount);
  if (n == IO_WOULD_BLOCK) return true;
  if (n < 0) return false;
  const std::size_t sent = static_cast<std::size_t>(n);
  std::memmove(c.Unsent.data(), c.Unsent.data() + sent, c.UnsentCount - sent);
  c.UnsentCount -= sent;
  return true;
}

ModbusConnection* free_connection(ModbusServer& server) {
  for (ModbusConnection& c : server.Connections) {
    if (c.Socket == NO_SOCKET) return &c;
  }
  return nullptr;
}

void accept_waiting(ModbusServer& server) {
  for (std::size_t i = 0; i < MODBUS_ACCEPTS_PER_LOOK; ++i) {
    std::uint32_t peer = 0;
    const int fd = tcp_accept(server.Listener, peer);
    if (fd < 0) return;
    ModbusConnection* c = free_connection(server);
    if (c == nullptr || set_socket_nonblocking(fd, true) != 0) {
      socket_close(fd);  // the table is full: a ninth client is turned away
      continue;
    }
    set_socket_keepalive(fd, KEEPALIVE_IDLE_S, KEEPALIVE_INTERVAL_S, KEEPALIVE_PROBES);
    c->Socket = fd;
  }
}

}  // namespace

bool answer_queued_requests(RuntimeContext& ctx, ModbusConnection& c, std::size_t limit) {
  std::uint8_t reply[MODBUS_PDU_MAX];
  for (std::size_t answered = 0; answered < limit; ++answered) {
    if (c.ReceivedCount < MBAP_SIZE) return true;
    const std::uint8_t* frame = c.Received.data();
    const std::uint32_t length = get_u16be(frame + 4);
    if (get_u16be(frame + 2) != 0 || length < MBAP_LENGTH_MIN || length > MBAP_LENGTH_MAX) {
      return false;  // not Modbus/TCP: nothing after it could be trusted
    }
    const std::size_t frame_size = 6 + length;
    if (c.ReceivedCount < frame_size) return true;
    const std::size_t n = answer_modbus_request(ctx, frame + MBAP_SIZE, length - 1, reply);
    if (!queue_reply(c, frame, reply, n)) return false;
    drop_received(c, frame_size);
  }
  return true;
}

ListenResult modbus_server_start(ModbusServer& server, std::uint16_t port, const char* address) {
  const int fd = tcp_listen_at(address, port, LISTEN_BACKLOG, true);
  if (fd >= 0) server.Listener = fd;
  return listen_result(fd);
}

void modbus_serve(RuntimeContext& ctx, ModbusServer& server, const WaitSet& w) {
  if (server.Listener == NO_SOCKET) return;
  for (ModbusConnection& c : server.Connections) {
    if (c.Socket == NO_SOCKET) continue;
    const bool alive = (!wait_set_ready(w, c.WaitSlot) || receive_some(c))
                       && answer_queued_requests(ctx, c, MODBUS_REQUESTS_PER_LOOK)
                       && send_some(c);
    if (!alive) close_connection(c);
  }
  if (wait_set_ready(w, server.ListenerSlot)) accept_waiting(server);
}

WaitPart modbus_add_waits(ModbusServer& server, WaitSet& w) {
  WaitPart part = wait_part_begin(w);
  if (server.Listener == NO_SOCKET) return part;
  server.ListenerSlot = wait_set_add(w, server.Listener, WaitFor::Read);
  for (ModbusConnection& c : server.Connections) {
    c.WaitSlot = WAIT_NO_SLOT;
    if (c.Socket == NO_SOCKET) continue;
    c.WaitSlot = wait_set_add(w, c.Socket, WaitFor::Read);
    // Requests left over from the last look, or replies not yet taken, need
    // another look whether or not more bytes arrive.
    if (c.ReceivedCount >= MBAP_SIZE) wait_part_deadline(w, part, w.NowUs);
    if (c.UnsentCount > 0) wait_part_deadline(w, part, w.NowUs + SEND_RETRY_US);
  }
  wait_part_end(w, part);
  return part;
}

void modbus_server_stop(ModbusServer& server) {
  for (ModbusConnection& c : server.Connections) {
    if (c.Socket != NO_SOCKET) close_connection(c);
  }
  if (server.Listener != NO_SOCKET) socket_close(server.Listener);
  server.Listener = NO_SOCKET;
}
