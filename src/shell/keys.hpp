#pragma once
#include <cstddef>
#include <cstdint>

constexpr std::uint8_t KEY_ESC = 27;

// An Esc that no '[' or 'O' follows within this time is the Esc key. The
// bytes of a terminal's escape sequence are written together and arrive
// within a millisecond; a person cannot type the next key that fast.
constexpr std::uint32_t ESC_WAIT_MS = 50;

enum KeyState : std::uint8_t {
  KEYS_GROUND,     // between keys
  KEYS_ESC,        // an Esc came; waiting to see whether a sequence follows
  KEYS_CSI_START,  // Esc '[' came
  KEYS_CSI,        // inside Esc '[' ...: parameters until a final byte
  KEYS_LAST_BYTE,  // Esc 'O' or Esc '[' '[': one more byte ends the sequence
};

// Turns the bytes read from the console into keys. Pure: the caller passes
// the bytes and the tick at which they were read.
struct KeyDecoder {
  std::uint8_t State = KEYS_GROUND;
  std::uint32_t Since = 0;  // tick of the byte that entered the state
};

// Decodes count bytes read at tick now (count may be 0, to let a waiting Esc
// time out). Writes the keys, letters in upper case, to keys, which must hold
// count + 1 entries; returns how many were written. Escape sequences (arrow
// and function keys) give no key.
std::size_t decode_keys(KeyDecoder& d, const std::uint8_t* bytes, std::size_t count,
                        std::uint32_t now, std::uint8_t* keys);
