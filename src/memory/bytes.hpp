#pragma once
#include <bit>
#include <cstdint>

// Every multi-byte value of the image, the stored files and the link is
// little-endian and may stand at any offset: read and write it byte by byte.
constexpr std::uint16_t get_u16le(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(std::uint16_t{p[0]} | std::uint16_t{p[1]} << 8);
}

constexpr std::uint32_t get_u32le(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16
       | std::uint32_t{p[3]} << 24;
}

inline float get_f32le(const std::uint8_t* p) { return std::bit_cast<float>(get_u32le(p)); }

constexpr void put_u16le(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

constexpr void put_u32le(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// first + count <= size, without forming a sum that could wrap: offsets and
// lengths from outside are checked this way where they arrive.
constexpr bool range_fits(std::uint32_t first, std::uint32_t count, std::uint32_t size) {
  return count <= size && first <= size - count;
}
