/*
 * Frames a request PDU for Modbus/TCP and judges what comes back in two steps: first the
 * fixed-size header, which tells how many PDU bytes follow, then those bytes against the request
 * they answer. No function here keeps state or does any input or output, so the transaction number
 * and the buffers are the caller's. Each check returns at its first mismatch, so the order of the
 * tests decides which reason is reported.
 */
#include "fieldio/modbus_client.hpp"

#include <algorithm>

#include "fieldio/modbus_map.hpp"
#include "fieldio/modbus_request.hpp"

const char* poll_failure_name(PollFailure failure) {
  switch (failure) {
    case PollFailure::None: return "none";
    case PollFailure::NoConnection: return "no-connection";
    case PollFailure::SendFailed: return "send-failed";
    case PollFailure::TimedOut: return "timed-out";
    case PollFailure::Closed: return "closed";
    case PollFailure::WrongTransaction: return "wrong-transaction";
    case PollFailure::WrongProtocol: return "wrong-protocol";
    case PollFailure::WrongUnit: return "wrong-unit";
    case PollFailure::WrongFunction: return "wrong-function";
    case PollFailure::WrongLength: return "wrong-length";
    case PollFailure::WrongEcho: return "wrong-echo";
    case PollFailure::Exception: return "exception";
    case PollFailure::Stopped: return "stopped";
  }
  return "unknown";
}

std::size_t frame_tcp_request(std::uint16_t transaction, std::uint8_t unit,
                              const std::uint8_t* pdu, std::size_t size, std::uint8_t* out) {
  put_u16be(out, transaction);
  put_u16be(out + 2, 0);
  // The unit id counts too: a 5-byte read request gives 6 here and a frame of 12 bytes.
  put_u16be(out + 4, static_cast<std::uint32_t>(size + 1));
  out[6] = unit;
  std::copy_n(pdu, size, out + MBAP_HEADER_SIZE);
  return MBAP_HEADER_SIZE + size;
}

PollFailure check_tcp_header(const std::uint8_t* header, std::uint16_t transaction,
                             std::uint8_t unit, std::size_t& pdu_size) {
  if (get_u16be(header) != transaction) return PollFailure::WrongTransaction;
  if (get_u16be(header + 2) != 0) return PollFailure::WrongProtocol;
  const std::uint32_t length = get_u16be(header + 4);
  if (length < MBAP_LENGTH_MIN || length > MBAP_LENGTH_MAX) return PollFailure::WrongLength;
  if (header[6] != unit) return PollFailure::WrongUnit;
  // Takes off the unit id, already read with the header: a length of 7 leaves 6 PDU bytes.
  pdu_size = length - 1;
  return PollFailure::None;
}

PollFailure check_reply_pdu(const std::uint8_t* request, const std::uint8_t* reply,
                            std::size_t reply_size) {
  const std::uint8_t function = request[0];
  if (reply_size < 2) return PollFailure::WrongLength;
  // Tested before the plain function code, since an exception to function 3 arrives as 0x83 and
  // would otherwise count as WrongFunction.
  if (reply[0] == (function | 0x80u)) {
    return reply_size == 2 ? PollFailure::Exception : PollFailure::WrongLength;
  }
  if (reply[0] != function) return PollFailure::WrongFunction;
  const std::uint32_t count = get_u16be(request + 3);
  switch (function) {
    case FC_READ_COILS:
    case FC_READ_DISCRETE_INPUTS:
    case FC_READ_HOLDING_REGISTERS:
    case FC_READ_INPUT_REGISTERS: {
      // Ten bits need 2 bytes, ten registers 20; both the reply's own byte count and its real size
      // must agree.
      const std::size_t bytes = function <= FC_READ_DISCRETE_INPUTS ? packed_size(count)
                                                                    : 2u * std::size_t{count};
      return reply[1] == bytes && reply_size == 2 + bytes ? PollFailure::None
                                                          : PollFailure::WrongLength;
    }
    default:
      // The multiple writes repeat the address and the quantity.
      if (reply_size != 5) return PollFailure::WrongLength;
      return std::equal(reply + 1, reply + 5, request + 1) ? PollFailure::None
                                                           : PollFailure::WrongEcho;
  }
}
