/*
 * Lets a test spell out a binary message as plain vectors: cat joins u16 and u32 fields with
 * literal bytes, frame_of wraps the result for the link, and file_bytes and write_bytes move whole
 * images to and from disk.
 */
#pragma once
// Byte strings for the tests: little-endian fields, joined parts, frames,
// whole files.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <vector>

#include "link/link_frame.hpp"

namespace test_support {

using Bytes = std::vector<std::uint8_t>;

// Shifts pick the bytes, so the host's own byte order does not matter: 0x1234 gives 34 12.
inline Bytes u16(std::uint16_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}
inline Bytes u32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The request frame of a payload, to the given station.
inline Bytes frame_of(const Bytes& payload, std::uint8_t address = 1) {
  // Room for the largest result comes first, then the vector is cut to the length encode_frame
  // returns. The size is narrowed to 16 bits, so a payload may hold at most 65535 bytes.
  Bytes out(payload.size() + FRAME_OVERHEAD);
  out.resize(encode_frame(address, payload.data(), static_cast<std::uint16_t>(payload.size()),
                          out.data(), out.size()));
  return out;
}

inline Bytes file_bytes(const std::filesystem::path& path) {
  // A file that cannot be opened gives an empty vector, just as an empty file does.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace test_support
