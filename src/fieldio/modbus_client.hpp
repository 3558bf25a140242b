#pragma once
#include <cstddef>
#include <cstdint>

// The remote I/O client's side of the protocol: requests framed for
// Modbus/TCP, and the check of every reply against the request it answers.

// Why a poll of a device failed. Every request of a poll must be answered
// in full and right; the first that is not ends the poll with its reason.
enum class PollFailure : std::uint8_t {
  None,
  NoConnection,      // the connection cannot be made (or the line opened)
  SendFailed,        // the request could not be sent
  TimedOut,          // no complete reply within the device's timeout_ms
  Closed,            // the device closed the connection
  WrongTransaction,  // a reply with another request's transaction id
  WrongProtocol,     // a protocol id other than 0
  WrongUnit,         // a reply from another unit id
  WrongFunction,     // a reply to another function
  WrongLength,       // a length that does not fit the request
  WrongEcho,         // a write's reply that does not repeat its address and quantity
  Exception,         // the device answered with an exception
  Stopped,           // the run-time is ending; not the device's fault
};

// The word the event log gives a failure.
const char* poll_failure_name(PollFailure failure);

// The MBAP header: transaction id, protocol id, length, unit id.
constexpr std::size_t MBAP_HEADER_SIZE = 7;
// The length field counts the unit id and the PDU.
constexpr std::uint32_t MBAP_LENGTH_MIN = 2;
constexpr std::uint32_t MBAP_LENGTH_MAX = 254;
// The largest Modbus/TCP frame.
constexpr std::size_t MBAP_FRAME_MAX = 6 + MBAP_LENGTH_MAX;

// Frames pdu (size bytes, at most 253) for Modbus/TCP into out (room for
// MBAP_FRAME_MAX); the frame's size.
std::size_t frame_tcp_request(std::uint16_t transaction, std::uint8_t unit,
                              const std::uint8_t* pdu, std::size_t size, std::uint8_t* out);

// The header of a reply to the request of transaction: None with pdu_size
// set to the PDU bytes that follow, or why the reply is not taken. The
// transaction id and the protocol are checked before the length is trusted,
// so a stale reply is never read as if it were this one.
PollFailure check_tcp_header(const std::uint8_t* header, std::uint16_t transaction,
                             std::uint8_t unit, std::size_t& pdu_size);

// A reply PDU against the request PDU it answers (function 1 to 4, 15, 16):
// its function, its length and, for writes, the echo of address and quantity.
PollFailure check_reply_pdu(const std::uint8_t* request, const std::uint8_t* reply,
                            std::size_t reply_size);
