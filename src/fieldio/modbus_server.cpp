#include "fieldio/modbus_server.hpp"

#include <cstring>

#include "fieldio/modbus_map.hpp"
#include "fieldio/modbus_request.hpp"
#include "memory/runtime_context.hpp"
#include "platform/clock.hpp"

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

void close_connection(ModbusConnection& c) {
  socket_close(c.Socket);
  c.Socket = NO_SOCKET;
  c.ReceivedCount = 0;
  c.UnsentCount = 0;
  c.Partial = false;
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

std::size_t connections_of(const ModbusServer& server, std::uint32_t client) {
  std::size_t n = 0;
  for (const ModbusConnection& c : server.Connections) {
    n += c.Socket != NO_SOCKET && c.Client == client ? 1 : 0;
  }
  return n;
}

// Of the connections that pass, the one that sent its last complete request
// longest ago.
template <typename Pass>
ModbusConnection* longest_idle(ModbusServer& server, std::uint32_t now, Pass pass) {
  ModbusConnection* found = nullptr;
  for (ModbusConnection& c : server.Connections) {
    if (c.Socket == NO_SOCKET || !pass(c)) continue;
    if (found == nullptr || now - c.RequestTick > now - found->RequestTick) found = &c;
  }
  return found;
}

// The connection that gives way to a newcomer from client when every place
// is taken, or null when none has to.
ModbusConnection* giving_way(ModbusServer& server, std::uint32_t client, std::uint32_t now) {
  ModbusConnection* idle = longest_idle(server, now, [&](const ModbusConnection& c) {
    return now - c.RequestTick >= (c.Served ? MODBUS_IDLE_MS : MODBUS_FIRST_REQUEST_MS);
  });
  if (idle != nullptr) return idle;
  if (connections_of(server, client) >= MODBUS_CONNECTIONS_PER_CLIENT) return nullptr;
  std::size_t most = MODBUS_CONNECTIONS_PER_CLIENT;
  std::uint32_t greedy = 0;
  bool found = false;
  for (const ModbusConnection& c : server.Connections) {
    const std::size_t held = connections_of(server, c.Client);
    if (held > most) {
      most = held;
      greedy = c.Client;
      found = true;
    }
  }
  if (!found) return nullptr;
  return longest_idle(server, now, [&](const ModbusConnection& c) { return c.Client == greedy; });
}

ModbusConnection* place_for(ModbusServer& server, std::uint32_t client, std::uint32_t now) {
  for (ModbusConnection& c : server.Connections) {
    if (c.Socket == NO_SOCKET) return &c;
  }
  ModbusConnection* c = giving_way(server, client, now);
  if (c != nullptr) close_connection(*c);
  return c;
}

void accept_waiting(ModbusServer& server, std::uint32_t now) {
  for (std::size_t i = 0; i < MODBUS_ACCEPTS_PER_LOOK; ++i) {
    std::uint32_t peer = 0;
    const int fd = tcp_accept(server.Listener, peer);
    if (fd < 0) return;
    ModbusConnection* c = place_for(server, peer, now);
    if (c == nullptr || set_socket_nonblocking(fd, true) != 0) {
      socket_close(fd);  // every place is rightly taken: the newcomer is turned away
      continue;
    }
    set_socket_keepalive(fd, KEEPALIVE_IDLE_S, KEEPALIVE_INTERVAL_S, KEEPALIVE_PROBES);
    c->Socket = fd;
    c->Client = peer;
    c->RequestTick = now;
    c->Served = false;
    c->Partial = false;
  }
}

bool header_valid(const std::uint8_t* frame) {
  const std::uint32_t length = get_u16be(frame + 4);
  return get_u16be(frame + 2) == 0 && length >= MBAP_LENGTH_MIN && length <= MBAP_LENGTH_MAX;
}

bool answer_complete_requests(RuntimeContext& ctx, ModbusConnection& c, std::size_t limit,
                              std::uint32_t now) {
  std::uint8_t reply[MODBUS_PDU_MAX];
  for (std::size_t answered = 0; answered < limit; ++answered) {
    if (c.ReceivedCount < MBAP_SIZE) return true;
    const std::uint8_t* frame = c.Received.data();
    // Not Modbus/TCP: nothing after it could be trusted.
    if (!header_valid(frame)) return false;
    const std::uint32_t length = get_u16be(frame + 4);
    const std::size_t frame_size = 6 + length;
    if (c.ReceivedCount < frame_size) return true;
    const std::size_t n = answer_modbus_request(ctx, frame + MBAP_SIZE, length - 1, reply);
    if (!queue_reply(c, frame, reply, n)) return false;
    drop_received(c, frame_size);
    c.RequestTick = now;
    c.Served = true;
    c.Partial = false;
  }
  return true;
}

// A connection whose half request has waited too long.
bool request_overdue(const ModbusConnection& c, std::uint32_t now) {
  return c.Partial && now - c.PartialTick >= MODBUS_FRAME_MS;
}

// Microseconds until c's half request is overdue, the tick being now.
std::uint64_t until_overdue_us(const ModbusConnection& c, std::uint32_t now) {
  const std::uint32_t waited = now - c.PartialTick;
  return waited >= MODBUS_FRAME_MS ? 0 : std::uint64_t{MODBUS_FRAME_MS - waited} * 1000u;
}

}  // namespace

bool answer_queued_requests(RuntimeContext& ctx, ModbusConnection& c, std::size_t limit,
                            std::uint32_t now) {
  if (!answer_complete_requests(ctx, c, limit, now)) return false;
  // What is left is the start of a request: it has its time to complete.
  if (c.ReceivedCount > 0 && !request_complete(c) && !c.Partial) {
    c.Partial = true;
    c.PartialTick = now;
  }
  return true;
}

bool request_complete(const ModbusConnection& c) {
  if (c.ReceivedCount < MBAP_SIZE) return false;
  const std::uint8_t* frame = c.Received.data();
  return !header_valid(frame) || c.ReceivedCount >= 6u + get_u16be(frame + 4);
}

ListenResult modbus_server_start(ModbusServer& server, std::uint16_t port, const char* address) {
  const int fd = tcp_listen_at(address, port, LISTEN_BACKLOG, true);
  if (fd >= 0) server.Listener = fd;
  return listen_result(fd);
}

void modbus_serve(RuntimeContext& ctx, ModbusServer& server, const WaitSet& w) {
  if (server.Listener == NO_SOCKET) return;
  const std::uint32_t now = read_tick(ctx.Time);
  for (ModbusConnection& c : server.Connections) {
    if (c.Socket == NO_SOCKET) continue;
    const bool alive = (!wait_set_ready(w, c.WaitSlot) || receive_some(c))
                       && answer_queued_requests(ctx, c, MODBUS_REQUESTS_PER_LOOK, now)
                       && send_some(c) && !request_overdue(c, now);
    if (!alive) close_connection(c);
  }
  if (wait_set_ready(w, server.ListenerSlot)) accept_waiting(server, now);
}

WaitPart modbus_add_waits(ModbusServer& server, WaitSet& w) {
  WaitPart part = wait_part_begin(w);
  if (server.Listener == NO_SOCKET) return part;
  server.ListenerSlot = wait_set_add(w, server.Listener, WaitFor::Read);
  // The tick of the wait set's time: the same clock as tick_ms.
  const auto now = static_cast<std::uint32_t>(w.NowUs / 1000u);
  for (ModbusConnection& c : server.Connections) {
    c.WaitSlot = WAIT_NO_SLOT;
    if (c.Socket == NO_SOCKET) continue;
    // Replies not yet taken wait for room to send them; the receive that
    // follows a wake finds out whether there are new bytes as well.
    c.WaitSlot = wait_set_add(w, c.Socket, c.UnsentCount > 0 ? WaitFor::Write : WaitFor::Read);
    // A whole request left over from the last look needs another look at
    // once; half a request only when it is due to be given up, or the loop
    // would spin until its rest comes.
    if (request_complete(c)) wait_part_deadline(w, part, w.NowUs);
    if (c.Partial) wait_part_deadline(w, part, w.NowUs + until_overdue_us(c, now));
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
