/*
 * Builds and parses link frames: start byte, address, two length bytes, payload and one checksum
 * byte. Outgoing payloads are wrapped by close_frame, either directly in place or after
 * encode_frame has copied them. Incoming bytes go one at a time through frame_receive_byte, which
 * keeps its position in a FrameReceiver between calls. A frame cut off midway would leave that
 * state waiting, so frame_gap_check returns it to idle after a silence.
 */
#include "link/link_frame.hpp"

// Inverted sum modulo 256: bytes 0x90 and 0x80 add up to 0x110, kept as 0x10, and give 0xEF.
std::uint8_t frame_checksum(const std::uint8_t* bytes, std::size_t count) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
  return static_cast<std::uint8_t>(~sum);
}

// The payload must already lie behind the header, because the checksum covers everything before
// its own last byte. The buffer needs length + FRAME_OVERHEAD bytes.
std::size_t close_frame(std::uint8_t* frame, std::uint8_t address, std::uint16_t length) {
  frame[0] = FRAME_START;
  frame[1] = address;
  frame[2] = static_cast<std::uint8_t>(length & 0xFFu);
  frame[3] = static_cast<std::uint8_t>(length >> 8);
  const std::size_t size = std::size_t{length} + FRAME_OVERHEAD;
  frame[size - 1] = frame_checksum(frame, size - 1);
  return size;
}

std::size_t encode_frame(std::uint8_t address, const std::uint8_t* payload, std::uint16_t length,
                         std::uint8_t* out, std::size_t out_size) {
  // A frame that does not fit gives 0 before anything is written to out.
  if (std::size_t{length} + FRAME_OVERHEAD > out_size) return 0;
  for (std::size_t i = 0; i < length; ++i) out[FRAME_HEADER_SIZE + i] = payload[i];
  return close_frame(out, address, length);
}

// The receiver keeps a pointer to the caller's payload store, which must stay valid as long as the
// receiver is used.
void init_frame_receiver(FrameReceiver& rx, std::uint8_t* payload, std::uint32_t capacity) {
  rx = FrameReceiver{};
  rx.State = RX_IDLE;
  rx.Payload = payload;
  rx.Capacity = capacity;
}

namespace {

void add_to_sum(FrameReceiver& rx, std::uint8_t byte) {
  rx.Sum = static_cast<std::uint8_t>(rx.Sum + byte);
}

int take_payload_byte(FrameReceiver& rx, std::uint8_t byte) {
  // A byte past the store is not kept, but the frame still runs to its
  // declared end, so its tail is not mistaken for the start of another.
  if (rx.Received < rx.Capacity) {
    rx.Payload[rx.Received] = byte;
  } else {
    rx.Overflow = true;
  }
  ++rx.Received;
  add_to_sum(rx, byte);
  // A declared length of 0 never matches here: such a frame takes bytes
  // until a silence ends it.
  if (rx.Received == rx.DeclaredLength) rx.State = RX_CHECKSUM;
  return FRAME_PENDING;
}

int take_checksum(FrameReceiver& rx, std::uint8_t byte) {
  rx.State = RX_IDLE;
  // Tested before the checksum, so an overlong frame is reported as oversize even when its
  // checksum is wrong.
  if (rx.Overflow) return FRAME_OVERSIZE;
  return byte == static_cast<std::uint8_t>(~rx.Sum) ? FRAME_COMPLETE : FRAME_BAD;
}

}  // namespace

int frame_receive_byte(FrameReceiver& rx, std::uint8_t byte, std::uint32_t now) {
  switch (rx.State) {
    case RX_IDLE:
      if (byte != FRAME_START) return FRAME_NOISE;
      rx.Sum = FRAME_START;
      rx.Overflow = false;
      rx.State = RX_ADDRESS;
      break;
    case RX_ADDRESS:
      rx.Address = byte;
      add_to_sum(rx, byte);
      rx.State = RX_LENGTH_LOW;
      break;
    case RX_LENGTH_LOW:
      rx.DeclaredLength = byte;
      add_to_sum(rx, byte);
      rx.State = RX_LENGTH_HIGH;
      break;
    case RX_LENGTH_HIGH:
      // The low byte came first: 0x34 then 0x12 gives 0x1234, 4660 bytes.
      rx.DeclaredLength = static_cast<std::uint16_t>(rx.DeclaredLength | std::uint16_t{byte} << 8);
      rx.Received = 0;
      add_to_sum(rx, byte);
      rx.State = RX_PAYLOAD;
      break;
    case RX_PAYLOAD:
      take_payload_byte(rx, byte);
      break;
    default:
      return take_checksum(rx, byte);
  }
  rx.LastByteMs = now;
  return FRAME_PENDING;
}

bool frame_gap_check(FrameReceiver& rx, std::uint32_t now) {
  if (rx.State == RX_IDLE) return false;
  // Unsigned subtraction stays right when the tick wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
  if (static_cast<std::uint32_t>(now - rx.LastByteMs) < FRAME_GAP_MS) return false;
  rx.State = RX_IDLE;
  return true;
}
