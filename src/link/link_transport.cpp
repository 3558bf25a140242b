// The two transports behind one set of calls, and the TCP server's workers.
// The workers touch only the connection table, always under its lock; all
// protocol work stays on the main thread.
#include <algorithm>
#include <cstring>
#include <system_error>

#include "link/link.hpp"
#include "platform/sockets.hpp"
#include "shell/options.hpp"

namespace {

// A reply to a client that does not read is given up after this long
// without progress, so one stuck client cannot hold up the controller.
constexpr int SEND_STALL_MS = 1000;
constexpr int ACCEPT_RETRY_MS = 10;

void clear_slot(ConnectionSlot& s) {
  s.Socket = NO_SOCKET;
  s.Connected = 0;
  s.Head = 0;
  s.Queued = 0;
}

std::uint32_t slot_bit(std::uint32_t slot) { return std::uint32_t{1} << slot; }

void accept_one(LinkServer& server) {
  std::uint32_t peer = 0;
  const int fd = tcp_accept(server.Listener, peer);
  if (fd == -2) {
    // An accept that keeps failing (no descriptors left, say) leaves the
    // listener readable: wait a little before the next try instead of
    // turning on it, while staying ready for the stop.
    bool woken = false;
    wait_readable(&server.AcceptWake.Read, 1, ACCEPT_RETRY_MS, &woken);
    return;
  }
  if (fd < 0) return;
  set_socket_nonblocking(fd, true);
  {
    std::lock_guard hold(server.TableLock);
    for (std::uint32_t i = 0; i < CONNECTION_SLOTS; ++i) {
      ConnectionSlot& s = server.Slots[i];
      if (s.Socket != NO_SOCKET) continue;
      s.PeerAddress = peer;
      queue_link_event(server, LinkEvent{LINK_CONNECTED, i, peer, 0, nullptr});
      s.Socket = fd;
      ++s.Generation;
      wake(server.ReceiveWake);
      return;
    }
  }
  // Every slot is taken: the client learns it at once instead of waiting
  // for answers that never come.
  socket_close(fd);
}

void accept_worker(LinkServer& server) {
  for (;;) {
    const int fds[2] = {server.AcceptWake.Read, server.Listener};
    bool readable[2] = {false, false};
    const int n = wait_readable(fds, 2, -1, readable);
    if (server.AcceptStop.load() != 0 || n < 0) return;
    if (readable[1]) accept_one(server);
  }
}

void end_connection(LinkServer& server, std::uint32_t slot, int fd) {
  std::lock_guard hold(server.TableLock);
  ConnectionSlot& s = server.Slots[slot];
  if (s.Socket != fd) return;
  socket_close(fd);
  queue_link_event(server, LinkEvent{LINK_CLOSED, slot, s.PeerAddress, 0, nullptr});
  s.Socket = NO_SOCKET;
}

void receive_from(LinkServer& server, std::uint32_t slot, int fd) {
  const long n = socket_receive(fd, server.ReceiveBuffer.data(), server.ReceiveBuffer.size());
  if (n == -1) return;  // nothing after all
  if (n <= 0) {
    end_connection(server, slot, fd);
    return;
  }
  std::lock_guard hold(server.TableLock);
  ConnectionSlot& s = server.Slots[slot];
  if (s.Socket != fd) return;
  queue_link_event(server, LinkEvent{LINK_DATA, slot, s.PeerAddress,
                                     static_cast<std::uint32_t>(n), server.ReceiveBuffer.data()});
}

void receive_worker(LinkServer& server) {
  for (;;) {
    int fds[CONNECTION_SLOTS + 1];
    std::uint32_t slots[CONNECTION_SLOTS + 1];
    bool readable[CONNECTION_SLOTS + 1] = {};
    std::size_t count = 1;
    fds[0] = server.ReceiveWake.Read;
    {
      std::lock_guard hold(server.TableLock);
      for (std::uint32_t i = 0; i < CONNECTION_SLOTS; ++i) {
        if (server.Slots[i].Socket == NO_SOCKET) continue;
        fds[count] = server.Slots[i].Socket;
        slots[count++] = i;
      }
    }
    // Waits on every connection at once: one idle client never holds up
    // another, and nothing turns while all are quiet.
    const int n = wait_readable(fds, count, -1, readable);
    if (server.ReceiveStop.load() != 0 || n < 0) return;
    if (readable[0]) drain_wake(server.ReceiveWake);
    for (std::size_t k = 1; k < count; ++k) {
      if (readable[k]) receive_from(server, slots[k], fds[k]);
    }
  }
}

void stop_workers(LinkServer& server) {
  server.AcceptStop.store(1);
  server.ReceiveStop.store(1);
  if (server.AcceptWake.Write >= 0) wake(server.AcceptWake);
  if (server.ReceiveWake.Write >= 0) wake(server.ReceiveWake);
  if (server.AcceptWorker.joinable()) server.AcceptWorker.join();
  if (server.ReceiveWorker.joinable()) server.ReceiveWorker.join();
}

// Starts a worker; false when the system has no thread to give. The thread
// constructor reports that by throwing, which is caught here and nowhere
// else.
template <typename Worker>
bool start_worker(std::thread& thread, Worker worker, LinkServer& server) {
  try {
    thread = std::thread(worker, std::ref(server));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace

int queue_link_event(LinkServer& server, const LinkEvent& event) {
  ConnectionSlot& s = server.Slots[event.Slot];
  switch (event.Kind) {
    case LINK_CONNECTED:
      s.Connected = 1;
      s.Head = 0;
      s.Queued = 0;
      server.Pending.fetch_and(~slot_bit(event.Slot));
      break;
    case LINK_DATA:
      // A chunk that does not fit is dropped whole; what is queued stays.
      if (std::uint64_t{s.Queued} + event.Length >= RECEIVE_QUEUE_SIZE) break;
      if (s.Head + s.Queued + event.Length > RECEIVE_QUEUE_SIZE) {
        std::memmove(s.Queue.data(), s.Queue.data() + s.Head, s.Queued);
        s.Head = 0;
      }
      std::memcpy(s.Queue.data() + s.Head + s.Queued, event.Data, event.Length);
      s.Queued += event.Length;
      if (s.Queued > 0) server.Pending.fetch_or(slot_bit(event.Slot));
      break;
    default:
      // The bytes left in the queue are never delivered: the flag refuses
      // them and the next connection empties the queue.
      s.Connected = 0;
      server.Pending.fetch_and(~slot_bit(event.Slot));
      break;
  }
  if (server.MainWake.Write >= 0) wake(server.MainWake);
  return 0;
}

int slot_queued(LinkServer& server, std::uint32_t slot) {
  std::lock_guard hold(server.TableLock);
  const ConnectionSlot& s = server.Slots[slot];
  return s.Connected ? static_cast<int>(s.Queued) : -1;
}

int slot_take_byte(LinkServer& server, std::uint32_t slot) {
  std::lock_guard hold(server.TableLock);
  ConnectionSlot& s = server.Slots[slot];
  if (!s.Connected || s.Queued == 0) return -1;
  const std::uint8_t byte = s.Queue[s.Head];
  ++s.Head;
  if (--s.Queued == 0) {
    s.Head = 0;
    server.Pending.fetch_and(~slot_bit(slot));
  }
  return byte;
}

int first_connected_slot(LinkServer& server) {
  std::lock_guard hold(server.TableLock);
  for (std::uint32_t i = 0; i < CONNECTION_SLOTS; ++i) {
    if (server.Slots[i].Connected) return static_cast<int>(i);
  }
  return -1;
}

int next_connected_slot(LinkServer& server, std::uint32_t slot) {
  std::lock_guard hold(server.TableLock);
  for (std::uint32_t i = slot + 1; i < CONNECTION_SLOTS; ++i) {
    if (server.Slots[i].Connected) return static_cast<int>(i);
  }
  return -1;
}

int slot_send(LinkServer& server, std::uint32_t slot, const std::uint8_t* bytes,
              std::size_t count) {
  int fd = NO_SOCKET;
  std::uint32_t generation = 0;
  int stalled_ms = 0;
  while (count > 0) {
    long n = 0;
    {
      // Sending under the lock: the receive worker closes sockets under it
      // too, so a descriptor number reused by a new connection is never
      // sent the old one's reply.
      std::lock_guard hold(server.TableLock);
      const ConnectionSlot& s = server.Slots[slot];
      if (fd == NO_SOCKET) {
        fd = s.Socket;
        generation = s.Generation;
      }
      if (fd == NO_SOCKET || s.Socket != fd || s.Generation != generation) return -1;
      n = socket_send(fd, bytes, count);
    }
    if (n < -1) return -1;
    if (n > 0) {
      bytes += n;
      count -= static_cast<std::size_t>(n);
      stalled_ms = 0;
      continue;
    }
    if (stalled_ms >= SEND_STALL_MS) return -1;
    if (wait_writable(fd, 10) <= 0) stalled_ms += 10;
  }
  return 0;
}

int link_server_start(LinkServer& server, const char* address, std::uint16_t port) {
  for (ConnectionSlot& s : server.Slots) clear_slot(s);
  server.Pending.store(0);
  const int fd = tcp_listen_at(address, port, LISTEN_BACKLOG, true);
  if (fd < 0) return fd;  // -1 socket, -2 bind, -3 listen, -4 address
  server.Listener = fd;
  server.AcceptStop.store(0);
  server.ReceiveStop.store(0);
  // Both pipes exist before either worker: the accept worker wakes the
  // receive worker through its pipe.
  if (open_wake_pipe(server.AcceptWake) != 0 || open_wake_pipe(server.ReceiveWake) != 0
      || open_wake_pipe(server.MainWake) != 0 || !start_worker(server.AcceptWorker, accept_worker, server)) {
    return -4;
  }
  if (!start_worker(server.ReceiveWorker, receive_worker, server)) {
    stop_workers(server);
    return -5;
  }
  return 0;
}

int link_server_stop(LinkServer& server) {
  // The workers are told and joined first, so no socket is closed while a
  // worker may still be using it.
  stop_workers(server);
  socket_close(server.Listener);
  server.Listener = NO_SOCKET;
  std::lock_guard hold(server.TableLock);
  for (ConnectionSlot& s : server.Slots) {
    if (s.Socket == NO_SOCKET) continue;
    socket_close(s.Socket);
    s.Socket = NO_SOCKET;
  }
  close_wake_pipe(server.AcceptWake);
  close_wake_pipe(server.ReceiveWake);
  close_wake_pipe(server.MainWake);
  return 0;
}

std::uint16_t link_server_port(const LinkServer& server) {
  return server.Listener == NO_SOCKET ? 0 : socket_local_port(server.Listener);
}

std::unique_ptr<LinkState> make_link_state() {
  auto link = std::make_unique<LinkState>();
  for (std::uint32_t i = 0; i < RECEIVER_COUNT; ++i) {
    init_frame_receiver(link->Receivers[i], link->PayloadStores[i].data(), PAYLOAD_STORE_SIZE);
  }
  for (ConnectionSlot& s : link->Server.Slots) clear_slot(s);
  return link;
}

int link_open(LinkState& link, const StartOptions& options) {
  link.SlaveAddress = options.SlaveAddress;
  if (options.ComPort != 0) {
    link.Kind = LINK_SERIAL;
    char name[64];
    const char* device = options.ComDevice;
    if (device == nullptr) {
      if (serial_device_name(options.ComPort, name, sizeof name) != 0) return -1;
      device = name;
    }
    return serial_open(link.Serial, device, options.BaudRate, options.Parity, 8,
                       options.StopBits) == 0 ? 0 : -1;
  }
  link.Kind = LINK_TCP;
  return link_server_start(link.Server, options.BindAddress, options.IpPort) == 0 ? 0 : -2;
}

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

int link_close(LinkState& link) {
  if (link.Kind == LINK_TCP) link_server_stop(link.Server);
  if (link.Kind == LINK_SERIAL) serial_close(link.Serial);
  return 0;
}

int link_bytes_waiting(LinkState& link) {
  switch (link.Kind) {
    case LINK_SERIAL: return serial_bytes_waiting(link.Serial);
    case LINK_TCP: return slot_queued(link.Server, link.Current) > 0 ? 1 : 0;
    default: return link.Memory.InputCount > 0 ? 1 : 0;
  }
}

int link_read_byte(LinkState& link) {
  switch (link.Kind) {
    case LINK_SERIAL: return serial_read_byte(link.Serial);
    case LINK_TCP: return slot_take_byte(link.Server, link.Current);
    default:
      if (link.Memory.InputCount == 0) return -1;
      --link.Memory.InputCount;
      return link.Memory.Input[link.Memory.InputHead++];
  }
}

int link_send(LinkState& link, const std::uint8_t* bytes, std::size_t count) {
  switch (link.Kind) {
    case LINK_SERIAL: return serial_write(link.Serial, bytes, count);
    case LINK_TCP: return slot_send(link.Server, link.Current, bytes, count);
    default: {
      MemoryTransport& m = link.Memory;
      const std::size_t room = m.Output.size() - std::min(m.OutputCount, m.Output.size());
      std::memcpy(m.Output.data() + (m.Output.size() - room), bytes, std::min(room, count));
      m.OutputCount += count;
      return 0;
    }
  }
}

int link_wait_descriptor(const LinkState& link) {
  switch (link.Kind) {
    case LINK_SERIAL: return link.Serial.Fd;
    case LINK_TCP: return link.Server.MainWake.Read;
    default: return -1;
  }
}

void link_clear_wake(LinkState& link) {
  if (link.Kind == LINK_TCP && link.Server.MainWake.Read >= 0) drain_wake(link.Server.MainWake);
}
