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
  // Only this worker adds to In and the main thread only takes from it, so
  // the room found above is still there.
  return append_to_queue(line.In, line.InHead, line.InCount, line.WorkerBuffer.data(), n,
                         RECEIVE_QUEUE_SIZE - 1);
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

bool serial_link_open(SerialLink& line, const char* device, std::int32_t baud,
                      std::int32_t parity, std::int32_t stop_bits) {
  if (serial_open(line.Port, device, baud, parity, 8, stop_bits) != 0) return false;
  line.InHead = line.InCount = line.OutHead = line.OutCount = 0;
  line.Stop.store(0);
  if (open_wake_pipe(line.Wake) != 0 || open_wake_pipe(line.MainWake) != 0) {
    serial_link_close(line);
    return false;
  }
  try {
    line.Worker = std::thread(serial_worker, std::ref(line));
  } catch (const std::system_error&) {
    serial_link_close(line);
    return false;
  }
  return true;
}

void serial_link_close(SerialLink& line) {
  line.Stop.store(1);
  if (line.Wake.Write >= 0) wake(line.Wake);
  if (line.Worker.joinable()) line.Worker.join();
  serial_close(line.Port);
  close_wake_pipe(line.Wake);
  close_wake_pipe(line.MainWake);
}

// The framing's operations on the line.
std::size_t serial_peek(LinkState& link, const std::uint8_t*& data) {
  SerialLink& line = link.Serial;
  data = link.Stage.data();
  std::lock_guard hold(line.Lock);
  const std::size_t n = std::min<std::size_t>(line.InCount, link.Stage.size());
  std::memcpy(link.Stage.data(), line.In.data() + line.InHead, n);
  return n;
}

void serial_consume(LinkState& link, std::size_t count) {
  SerialLink& line = link.Serial;
  std::lock_guard hold(line.Lock);
  if (in_room(line) < RECEIVE_CHUNK_SIZE) line.Kick = true;
  line.InHead += static_cast<std::uint32_t>(count);
  line.InCount -= static_cast<std::uint32_t>(count);
  if (line.InCount == 0) line.InHead = 0;
}

// A reply that does not fit beside those waiting is dropped whole.
bool serial_send(LinkState& link, const std::uint8_t* frame, std::size_t size) {
  SerialLink& line = link.Serial;
  std::lock_guard hold(line.Lock);
  if (!append_to_queue(line.Out, line.OutHead, line.OutCount, frame, size)) return false;
  line.Kick = true;
  return true;
}

void serial_end_of_poll(LinkState& link, bool work_left) {
  SerialLink& line = link.Serial;
  if (line.Kick && line.Wake.Write >= 0) wake(line.Wake);
  line.Kick = false;
  if (work_left && line.MainWake.Write >= 0) wake(line.MainWake);
}
