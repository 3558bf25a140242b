#pragma once
#include <cstddef>
#include <cstdint>

// The frame that carries every request of the programming environment and
// every reply of the run-time, both ways alike:
//   0x5A, address, length (16 bits, low byte first), payload, checksum
// where the checksum is the complement of the 8-bit sum of every byte before
// it. Nothing here touches the controller or a transport, so the run-time and
// the command-line client share it.

constexpr std::uint8_t FRAME_START = 0x5A;
constexpr std::uint8_t ADDRESS_ANY = 255;         // a request for whichever station hears it
constexpr std::size_t FRAME_HEADER_SIZE = 4;      // start, address, two length bytes
constexpr std::size_t FRAME_OVERHEAD = 5;         // header and checksum
constexpr std::uint32_t FRAME_MAX_PAYLOAD = 65535;
constexpr std::size_t FRAME_MAX_SIZE = FRAME_MAX_PAYLOAD + FRAME_OVERHEAD;
// The run-time keeps at most this much of a request; longer ones are dropped.
constexpr std::uint32_t PAYLOAD_STORE_SIZE = 1280;
// A silence this long inside a frame ends it unanswered.
constexpr std::uint32_t FRAME_GAP_MS = 200;

// Command codes: the first payload byte of a request.
constexpr std::uint8_t CMD_IDENTIFY = 0x00;
constexpr std::uint8_t CMD_RUN_CONTROL = 0x01;
constexpr std::uint8_t CMD_READ_AREA = 0x02;
constexpr std::uint8_t CMD_WRITE_VARIABLE = 0x03;
constexpr std::uint8_t CMD_DOWNLOAD_BEGIN = 0x04;
constexpr std::uint8_t CMD_DOWNLOAD_BLOCK = 0x05;
constexpr std::uint8_t CMD_DOWNLOAD_END = 0x06;
constexpr std::uint8_t CMD_SET_IDENTITY = 0x07;
constexpr std::uint8_t CMD_READ_BLOCK = 0x08;
constexpr std::uint8_t CMD_COMPARE_IDENTITY = 0x09;
constexpr std::uint8_t CMD_FILE_BEGIN = 0x80;
constexpr std::uint8_t CMD_FILE_BLOCK = 0x81;
constexpr std::uint8_t CMD_FILE_END = 0x82;
constexpr std::uint8_t CMD_NOP = 0x83;
constexpr std::uint8_t CMD_CLEAR_FILES = 0x84;

// Sub-codes of CMD_RUN_CONTROL (payload offset 1).
constexpr std::uint8_t RUN_STOP = 0x00;
constexpr std::uint8_t RUN_START = 0x01;
constexpr std::uint8_t RUN_ONE_CYCLE = 0x02;
constexpr std::uint8_t RUN_COLD_START = 0x03;
constexpr std::uint8_t RUN_STATUS = 0x80;

// Reply codes: a whole one-byte payload, or the first byte of a data reply.
constexpr std::uint8_t REPLY_DONE = 0x00;
constexpr std::uint8_t REPLY_REJECTED = 0xFF;
constexpr std::uint8_t REPLY_DECLINED = 0xFE;
constexpr std::uint8_t REPLY_VERIFIED = 0x80;

// Identification reply: REPLY_DONE, block size (16 bits), code, 16-byte string.
constexpr std::uint16_t LINK_BLOCK_SIZE_SERIAL = 256;
constexpr std::uint16_t LINK_BLOCK_SIZE_TCP = 896;
constexpr std::uint8_t IDENTIFICATION_CODE = 4;
constexpr const char* IDENTIFICATION_STRING = "WINDOWS32 RTV01";
constexpr std::size_t IDENTIFICATION_STRING_SIZE = 16;  // with its terminating zero
constexpr std::size_t IDENTIFY_REPLY_SIZE = 4 + IDENTIFICATION_STRING_SIZE;

// CMD_READ_AREA: bits 0..6 of offset 1 are the area code, bit 7 asks for the
// force state of bit variables. Code 8 reads the timer presets.
constexpr std::uint8_t AREA_CODE_MASK = 0x7F;
constexpr std::uint8_t WITH_FORCE_STATE = 0x80;
constexpr std::uint8_t AREA_TIMER_PRESETS = 8;
constexpr std::uint32_t READ_MAX_BITS = 8192;       // bit variables per read
constexpr std::uint32_t READ_MAX_VALUE_BYTES = 1024; // count x 4 for the word areas

// Request layouts (offsets into the payload).
constexpr std::size_t IDENTITY_MIN_PAYLOAD = 6;   // code, size (4), tag of 1..12 bytes
constexpr std::size_t IDENTITY_MAX_PAYLOAD = 17;
constexpr std::size_t IDENTITY_TAG_OFFSET = 5;
constexpr std::size_t IDENTITY_TAG_MAX = 12;
constexpr std::size_t BLOCK_DATA_OFFSET = 9;      // code, offset (4), length (4), bytes
constexpr std::size_t READ_BLOCK_PAYLOAD = 9;
constexpr std::size_t FILE_NAME_OFFSET = 5;       // code, size (4), name of 1..260 bytes
constexpr std::size_t FILE_BEGIN_MIN_PAYLOAD = 6;
constexpr std::size_t FILE_BEGIN_MAX_PAYLOAD = 265;
constexpr std::size_t READ_AREA_PAYLOAD = 6;
// A download announcing more than this is refused like a buffer that cannot be had.
constexpr std::uint32_t DOWNLOAD_MAX_SIZE = 16u * 1024u * 1024u;

// The complement of the 8-bit sum of count bytes.
std::uint8_t frame_checksum(const std::uint8_t* bytes, std::size_t count);

// Writes the header and the checksum around the length payload bytes that
// already stand at frame + FRAME_HEADER_SIZE; the frame's size (length + 5).
std::size_t close_frame(std::uint8_t* frame, std::uint8_t address, std::uint16_t length);

// Writes the frame for payload into out. Its length (length + 5), or 0 when it
// does not fit in out_size.
std::size_t encode_frame(std::uint8_t address, const std::uint8_t* payload, std::uint16_t length,
                         std::uint8_t* out, std::size_t out_size);

// Receiver states.
constexpr std::uint8_t RX_IDLE = 0;
constexpr std::uint8_t RX_ADDRESS = 1;
constexpr std::uint8_t RX_LENGTH_LOW = 2;
constexpr std::uint8_t RX_LENGTH_HIGH = 3;
constexpr std::uint8_t RX_PAYLOAD = 4;
constexpr std::uint8_t RX_CHECKSUM = 5;

// Assembles frames from bytes, one byte at a time. The payload storage is the
// owner's (Payload, Capacity), so the run-time keeps requests to its payload
// store while a client can take replies of any length.
struct FrameReceiver {
  std::uint8_t State;
  std::uint8_t Address;
  std::uint8_t Sum;             // 8-bit sum of the frame's bytes so far
  bool Overflow;                // a payload byte did not fit: the frame is dropped
  std::uint16_t DeclaredLength;
  std::uint32_t Received;       // payload bytes taken so far
  std::uint32_t LastByteMs;     // tick at which the last byte of the frame came
  std::uint8_t* Payload;
  std::uint32_t Capacity;
};

// What one byte did.
constexpr int FRAME_PENDING = 0;    // taken into the frame being received
constexpr int FRAME_NOISE = 1;      // not a start byte outside a frame: dropped
constexpr int FRAME_COMPLETE = 2;   // checksum right: Address, Payload and Received hold it
constexpr int FRAME_BAD = 3;        // the frame ended with a wrong checksum
constexpr int FRAME_OVERSIZE = 4;   // the frame ended, but its payload did not fit

// A receiver in RX_IDLE on the given storage.
void init_frame_receiver(FrameReceiver& rx, std::uint8_t* payload, std::uint32_t capacity);

// Takes one byte that arrived at tick now; one of the FRAME_ results above.
int frame_receive_byte(FrameReceiver& rx, std::uint8_t byte, std::uint32_t now);

// Called when a byte is wanted and none is waiting: a silence of FRAME_GAP_MS
// or more inside a frame drops it. True when a partial frame was dropped.
bool frame_gap_check(FrameReceiver& rx, std::uint32_t now);
