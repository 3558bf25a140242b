#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "link/link_frame.hpp"
#include "platform/serial.hpp"

// One conversation with a controller over TCP or a serial line: send a
// request frame, wait for its reply frame. The controller answers only what
// it is asked, in order, so a reply is simply the next frame from the
// addressed station.
struct LinkSession {
  bool Serial = false;
  int Fd = -1;            // the TCP socket (the serial descriptor is in Port)
  SerialPort Port;
  std::uint8_t Address = 1;
  int TimeoutMs = 1000;
  FrameReceiver Rx{};
  std::vector<std::uint8_t> ReplyStore;  // any reply the 16-bit length allows
  std::vector<std::uint8_t> FrameOut;
  // Bytes received and not yet given to the receiver: a read may carry the
  // start of the next frame (a verified download is answered twice).
  std::vector<std::uint8_t> Pending;
  std::size_t PendingNext = 0;
  std::size_t PendingCount = 0;
};

// Results of the session operations.
constexpr int SESSION_OK = 0;
constexpr int SESSION_NO_HOST = -1;      // the host name does not resolve
constexpr int SESSION_NO_CONNECT = -2;   // the connection or the device open failed
constexpr int SESSION_SEND_FAILED = -3;
constexpr int SESSION_TIMEOUT = -4;      // no reply within TimeoutMs
constexpr int SESSION_CLOSED = -5;       // the controller closed the connection
constexpr int SESSION_TOO_LONG = -6;     // the request does not fit a frame

void init_session(LinkSession& s, std::uint8_t address, int timeout_ms);
int open_tcp_session(LinkSession& s, const char* host, std::uint16_t port);
int open_serial_session(LinkSession& s, const char* device, std::int32_t baud,
                        std::int32_t parity, std::int32_t stop_bits);
void close_session(LinkSession& s);

int send_request(LinkSession& s, const std::uint8_t* payload, std::size_t length);

// Waits for the next complete frame from the addressed station (any station
// when the address is 255). Frames with a wrong checksum and frames of other
// stations are passed over. On SESSION_OK the reply is reply_payload(s),
// reply_length(s) bytes.
int receive_reply(LinkSession& s);

// send_request, then receive_reply.
int transact(LinkSession& s, const std::uint8_t* payload, std::size_t length);

inline const std::uint8_t* reply_payload(const LinkSession& s) { return s.Rx.Payload; }
inline std::size_t reply_length(const LinkSession& s) { return s.Rx.Received; }

// The one-byte reply code of the last reply, or -1 when the reply is longer
// or empty (a data reply).
int reply_code(const LinkSession& s);
