// The memory transport, for tests and fuzzing: requests come from an input
// buffer and replies go to an output buffer, with no device at all.
#include <algorithm>
#include <cstring>

#include "link/link.hpp"

void link_open_memory(LinkState& link, std::uint8_t slave_address) {
  link.Kind = LINK_MEMORY;
  link.SlaveAddress = slave_address;
  link.Memory.InputHead = 0;
  link.Memory.InputCount = 0;
  link.Memory.OutputCount = 0;
}

bool memory_link_input(LinkState& link, const std::uint8_t* bytes, std::size_t count) {
  MemoryTransport& m = link.Memory;
  if (m.InputHead + m.InputCount + count > m.Input.size()) {
    std::memmove(m.Input.data(), m.Input.data() + m.InputHead, m.InputCount);
    m.InputHead = 0;
  }
  if (m.InputCount + count > m.Input.size()) return false;
  std::memcpy(m.Input.data() + m.InputHead + m.InputCount, bytes, count);
  m.InputCount += count;
  return true;
}

std::size_t memory_peek(LinkState& link, const std::uint8_t*& data) {
  data = link.Memory.Input.data() + link.Memory.InputHead;
  return link.Memory.InputCount;
}

void memory_consume(LinkState& link, std::size_t count) {
  link.Memory.InputHead += count;
  link.Memory.InputCount -= count;
}

// Bytes beyond the output buffer are counted but dropped.
bool memory_send(LinkState& link, const std::uint8_t* frame, std::size_t size) {
  MemoryTransport& m = link.Memory;
  const std::size_t room = m.Output.size() - std::min(m.OutputCount, m.Output.size());
  std::memcpy(m.Output.data() + (m.Output.size() - room), frame, std::min(room, size));
  m.OutputCount += size;
  return true;
}
