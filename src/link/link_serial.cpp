// The serial line's worker and its two queues.
#include <algorithm>
#include <cstring>
#include <system_error>

#include "link/link.hpp"
#include "platform/sockets.hpp"

namespace {

// Room in In, which holds at most one byte less than its size.
std::uint32_t in_room(const SerialLink& line) { return RECEIVE_QUEUE_SIZE - 1 - line.InCount; }

// Reads what the line has, as far as In has room; true when bytes came.
bool read_line(SerialLink& line) {
  std::size_t room = 0;
  {
    std::lock_guard hold(line.Lock);
    room = std::min<std::size_t>(in_room(line), line.WorkerBuffer.size());
  }
  const std::size_t n = serial_read(line.Port, line.WorkerBuffer.data(), room);
  if (n == 0) return false;
  std::lock_guard hold(line.Lock);
  if (line.InHead + line.InCount + n > line.In.size()) {
    std::memmove(line.In.data(), line.In.data() + line.InHead, line.InCount);
    line.InHead = 0;
  }
  std::memcpy(line.In.data() + line.InHead + line.InCount, line.WorkerBuffer.data(), n);
  line.InCount += static_cast<std::uint32_t>(n);
  return true;
}

// Writes what the line takes of Out. The bytes are copied out under the lock
// and written without it; only the worker takes from Out.
void write_line(SerialLink& line) {
  for (;;) {
    std::size_t chunk = 0;
    {
      std::lock_guard hold(line.Lock);
      chunk = std::min<std::size_t>(line.OutCount, line.WorkerBuffer.size());
      if (chunk > 0) std::memcpy(line.WorkerBuffer.data(), line.Out.data() + line.OutHead, chunk);
    }
    if (chunk == 0) return;
    const long n = serial_write_some(line.Port, line.WorkerBuffer.data(), chunk);
    std::lock_guard hold(line.Lock);
    // A device that fails takes nothing more: what waits is dropped, and new
    // replies are dropped while the queue is full.
    const std::size_t taken = n < 0 ? line.OutCount : static_cast<std::size_t>(n);
    line.OutHead += static_cast<std::uint32_t>(taken);
    line.OutCount -= static_cast<std::uint32_t>(taken);
    if (line.OutCount == 0) line.OutHead = 0;
    if (taken < chunk) return;
  }
}

void serial_worker(SerialLink& line) {
  for (;;) {
    SocketWait items[2];
    items[0].Fd = line.Wake.Read;
    items[0].WantRead = true;
    items[1].Fd = line.Port.Fd;
    {
      std::lock_guard hold(line.Lock);
      items[1].WantRead = in_room(line) >= RECEIVE_CHUNK_SIZE;
      items[1].WantWrite = line.OutCount > 0;
    }
    // A line wanted for nothing is left out, so a hang-up cannot make the
    // worker turn.
    const std::size_t count = items[1].WantRead || items[1].WantWrite ? 2 : 1;
    const int n = wait_sockets(items, count, -1);
    if (line.Stop.load() != 0 || n < 0) return;
    if (items[0].Readable) drain_wake(line.Wake);
    if (count == 1) continue;
    if (items[1].Writable) write_line(line);
    // A hung-up line stays readable with nothing to read: wait a little
    // rather than turn, since a terminal's peer may come back.
    if (items[1].Readable && items[1].WantRead && !read_line(line)) {
      bool woken = false;
      wait_readable(&line.Wake.Read, 1, 10, &woken);
    } else if (items[1].Readable && items[1].WantRead) {
      wake(line.MainWake);
    }
  }
}

}  // namespace

int serial_link_open(SerialLink& line, const char* device, std::int32_t baud,
                     std::int32_t parity, std::int32_t stop_bits) {
  if (serial_open(line.Port, device, baud, parity, 8, stop_bits) != 0) return -1;
  line.InHead = line.InCount = line.OutHead = line.OutCount = 0;
  line.Stop.store(0);
  if (open_wake_pipe(line.Wake) != 0 || open_wake_pipe(line.MainWake) != 0) {
    serial_link_close(line);
    return -1;
  }
  try {
    line.Worker = std::thread(serial_worker, std::ref(line));
  } catch (const std::system_error&) {
    serial_link_close(line);
    return -1;
  }
  return 0;
}

void serial_link_close(SerialLink& line) {
  line.Stop.store(1);
  if (line.Wake.Write >= 0) wake(line.Wake);
  if (line.Worker.joinable()) line.Worker.join();
  serial_close(line.Port);
  close_wake_pipe(line.Wake);
  close_wake_pipe(line.MainWake);
}

bool serial_link_queue(SerialLink& line, const std::uint8_t* bytes, std::size_t count) {
  std::lock_guard hold(line.Lock);
  if (count > SERIAL_OUT_SIZE - line.OutCount) return false;
  if (line.OutHead + line.OutCount + count > SERIAL_OUT_SIZE) {
    std::memmove(line.Out.data(), line.Out.data() + line.OutHead, line.OutCount);
    line.OutHead = 0;
  }
  std::memcpy(line.Out.data() + line.OutHead + line.OutCount, bytes, count);
  line.OutCount += static_cast<std::uint32_t>(count);
  line.Kick = true;
  return true;
}

std::size_t serial_link_peek(SerialLink& line, std::uint8_t* out, std::size_t size) {
  std::lock_guard hold(line.Lock);
  const std::size_t n = std::min<std::size_t>(line.InCount, size);
  std::memcpy(out, line.In.data() + line.InHead, n);
  return n;
}

void serial_link_consume(SerialLink& line, std::size_t count) {
  std::lock_guard hold(line.Lock);
  if (in_room(line) < RECEIVE_CHUNK_SIZE) line.Kick = true;
  line.InHead += static_cast<std::uint32_t>(count);
  line.InCount -= static_cast<std::uint32_t>(count);
  if (line.InCount == 0) line.InHead = 0;
}

void serial_link_kick(SerialLink& line) {
  if (!line.Kick) return;
  line.Kick = false;
  if (line.Wake.Write >= 0) wake(line.Wake);
}
