/*
 * Carries requests to a controller and replies back through one LinkSession, with the same framing
 * over a TCP socket or a serial port. A request is encoded into FrameOut and sent whole; arriving
 * bytes go through Pending into the receiver Rx until it completes a frame. init_session sizes
 * these buffers, so it and one of the opens must come before any transfer. Bytes behind a
 * completed frame stay in Pending for the next receive_reply.
 */
#include "link_session.hpp"

#include "platform/clock.hpp"
#include "platform/sockets.hpp"

namespace {

constexpr std::size_t PENDING_SIZE = 8192;

// Fills Pending with what has arrived, waiting at most wait_ms. SESSION_OK
// when bytes came, SESSION_TIMEOUT when none did, SESSION_CLOSED when the
// connection ended.
int fill_pending(LinkSession& s, int wait_ms) {
  // The buffer is refilled from its start, so this may run only after take_frame has used up every
  // pending byte; receive_reply keeps that order.
  s.PendingNext = 0;
  s.PendingCount = 0;
  if (s.Serial) {
    // Bytes may already sit in the port's own buffer, where poll cannot see
    // them: take those before waiting on the descriptor.
    s.PendingCount = serial_read(s.Port, s.Pending.data(), s.Pending.size());
    if (s.PendingCount > 0) return SESSION_OK;
    bool readable = false;
    if (wait_readable(&s.Port.Fd, 1, wait_ms, &readable) <= 0) return SESSION_TIMEOUT;
    s.PendingCount = serial_read(s.Port, s.Pending.data(), s.Pending.size());
    return s.PendingCount > 0 ? SESSION_OK : SESSION_TIMEOUT;
  }
  bool readable = false;
  const int ready = wait_readable(&s.Fd, 1, wait_ms, &readable);
  if (ready == 0) return SESSION_TIMEOUT;
  if (ready < 0) return SESSION_CLOSED;
  const long n = socket_receive(s.Fd, s.Pending.data(), s.Pending.size());
  // Here -1 means nothing yet and lets receive_reply go on waiting, while 0 or any other negative
  // result ends the wait as closed.
  if (n == -1) return SESSION_TIMEOUT;
  if (n <= 0) return SESSION_CLOSED;
  s.PendingCount = static_cast<std::size_t>(n);
  return SESSION_OK;
}

bool from_addressed_station(const LinkSession& s) {
  return s.Address == ADDRESS_ANY || s.Rx.Address == s.Address;
}

// Feeds pending bytes to the receiver until a wanted frame is complete.
bool take_frame(LinkSession& s, std::uint32_t now) {
  while (s.PendingNext < s.PendingCount) {
    const int r = frame_receive_byte(s.Rx, s.Pending[s.PendingNext++], now);
    // A completed frame from another station is passed over, and the loop goes on with the bytes
    // behind it.
    if (r == FRAME_COMPLETE && from_addressed_station(s)) return true;
  }
  return false;
}

}  // namespace

void init_session(LinkSession& s, std::uint8_t address, int timeout_ms) {
  s.Address = address;
  s.TimeoutMs = timeout_ms;
  s.ReplyStore.assign(FRAME_MAX_PAYLOAD, 0);
  s.FrameOut.assign(FRAME_MAX_SIZE, 0);
  s.Pending.assign(PENDING_SIZE, 0);
  s.PendingNext = s.PendingCount = 0;
  // The receiver is given the address of ReplyStore's bytes, so the vector must not be resized
  // afterwards.
  init_frame_receiver(s.Rx, s.ReplyStore.data(), static_cast<std::uint32_t>(s.ReplyStore.size()));
}

int open_tcp_session(LinkSession& s, const char* host, std::uint16_t port) {
  s.Serial = false;
  const int fd = tcp_connect(host, port);
  if (fd == -1) return SESSION_NO_HOST;
  if (fd < 0) return SESSION_NO_CONNECT;
  s.Fd = fd;
  return SESSION_OK;
}

int open_serial_session(LinkSession& s, const char* device, std::int32_t baud,
                        std::int32_t parity, std::int32_t stop_bits) {
  s.Serial = true;
  return serial_open(s.Port, device, baud, parity, 8, stop_bits) == 0 ? SESSION_OK
                                                                      : SESSION_NO_CONNECT;
}

void close_session(LinkSession& s) {
  if (s.Serial) {
    serial_close(s.Port);
  } else if (s.Fd >= 0) {
    socket_close(s.Fd);
    s.Fd = -1;
  }
}

int send_request(LinkSession& s, const std::uint8_t* payload, std::size_t length) {
  // Must precede the cast to 16 bits, which would turn a length of 65537 into 1.
  if (length > FRAME_MAX_PAYLOAD) return SESSION_TOO_LONG;
  const std::size_t size = encode_frame(s.Address, payload, static_cast<std::uint16_t>(length),
                                        s.FrameOut.data(), s.FrameOut.size());
  if (size == 0) return SESSION_TOO_LONG;
  const int r = s.Serial ? serial_write(s.Port, s.FrameOut.data(), size)
                         : socket_send_all(s.Fd, s.FrameOut.data(), size);
  return r == 0 ? SESSION_OK : SESSION_SEND_FAILED;
}

int receive_reply(LinkSession& s) {
  const std::uint32_t started = tick_ms();
  for (;;) {
    if (take_frame(s, tick_ms())) return SESSION_OK;
    // Unsigned subtraction survives a wrap of the tick counter: from 0xFFFFFFF0 to 0x10 is 32 ms.
    // With a timeout of 1000 and 300 elapsed, the next wait is at most 700, so stray bytes don't
    // restart the timeout.
    const std::uint32_t elapsed = tick_ms() - started;
    if (elapsed >= static_cast<std::uint32_t>(s.TimeoutMs)) return SESSION_TIMEOUT;
    const int r = fill_pending(s, s.TimeoutMs - static_cast<int>(elapsed));
    if (r == SESSION_CLOSED) return r;
  }
}

int transact(LinkSession& s, const std::uint8_t* payload, std::size_t length) {
  const int r = send_request(s, payload, length);
  return r == SESSION_OK ? receive_reply(s) : r;
}

int reply_code(const LinkSession& s) {
  return reply_length(s) == 1 ? reply_payload(s)[0] : -1;
}
