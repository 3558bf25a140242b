#include "shell/keys.hpp"

namespace {

constexpr std::uint8_t CSI_FINAL_FIRST = 0x40;  // '@'
constexpr std::uint8_t CSI_FINAL_LAST = 0x7E;   // '~'
constexpr std::uint8_t CSI_PARAMETER_FIRST = 0x20;

std::uint8_t upper(std::uint8_t c) {
  return (c >= 'a' && c <= 'z') ? static_cast<std::uint8_t>(c - 'a' + 'A') : c;
}

void enter(KeyDecoder& d, std::uint8_t state, std::uint32_t now) {
  d.State = state;
  d.Since = now;
}

// A byte between keys: a key of its own, or the start of an Esc.
std::size_t ground_byte(KeyDecoder& d, std::uint8_t c, std::uint32_t now, std::uint8_t* keys) {
  if (c == KEY_ESC) {
    enter(d, KEYS_ESC, now);
    return 0;
  }
  keys[0] = upper(c);
  return 1;
}

std::size_t after_esc(KeyDecoder& d, std::uint8_t c, std::uint32_t now, std::uint8_t* keys) {
  if (c == '[') {
    enter(d, KEYS_CSI_START, now);
    return 0;
  }
  if (c == 'O') {
    enter(d, KEYS_LAST_BYTE, now);
    return 0;
  }
  // Anything else means the Esc stood alone.
  keys[0] = KEY_ESC;
  d.State = KEYS_GROUND;
  return 1 + ground_byte(d, c, now, keys + 1);
}

std::size_t in_sequence(KeyDecoder& d, std::uint8_t c, std::uint32_t now, std::uint8_t* keys) {
  if (c == KEY_ESC) {
    enter(d, KEYS_ESC, now);
    return 0;
  }
  // The Linux console's function keys are Esc '[' '[' and one letter.
  if (d.State == KEYS_CSI_START && c == '[') {
    enter(d, KEYS_LAST_BYTE, now);
    return 0;
  }
  if (c >= CSI_PARAMETER_FIRST && c < CSI_FINAL_FIRST) {
    enter(d, KEYS_CSI, now);
    return 0;
  }
  d.State = KEYS_GROUND;
  if (c >= CSI_FINAL_FIRST && c <= CSI_FINAL_LAST) return 0;
  // Not part of any sequence: the sequence was broken off; the byte counts.
  return ground_byte(d, c, now, keys);
}

void last_byte(KeyDecoder& d, std::uint8_t c, std::uint32_t now) {
  if (c == KEY_ESC) {
    enter(d, KEYS_ESC, now);
    return;
  }
  d.State = KEYS_GROUND;
}

// A state left waiting too long ends: an Esc alone is the Esc key, and a
// sequence broken off must not swallow the next key typed.
std::size_t time_out(KeyDecoder& d, std::uint32_t now, std::uint8_t* keys) {
  if (d.State == KEYS_GROUND || now - d.Since < ESC_WAIT_MS) return 0;
  const bool lone_esc = d.State == KEYS_ESC;
  d.State = KEYS_GROUND;
  if (!lone_esc) return 0;
  keys[0] = KEY_ESC;
  return 1;
}

std::size_t decode_byte(KeyDecoder& d, std::uint8_t c, std::uint32_t now, std::uint8_t* keys) {
  switch (d.State) {
    case KEYS_ESC: return after_esc(d, c, now, keys);
    case KEYS_CSI_START:
    case KEYS_CSI: return in_sequence(d, c, now, keys);
    case KEYS_LAST_BYTE: last_byte(d, c, now); return 0;
    default: return ground_byte(d, c, now, keys);
  }
}

}  // namespace

std::size_t decode_keys(KeyDecoder& d, const std::uint8_t* bytes, std::size_t count,
                        std::uint32_t now, std::uint8_t* keys) {
  std::size_t written = time_out(d, now, keys);
  for (std::size_t i = 0; i < count; ++i) written += decode_byte(d, bytes[i], now, keys + written);
  return written;
}
