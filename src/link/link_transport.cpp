// The two transports behind one set of calls, and the TCP server's workers.
// The workers touch only the connection table, always under its lock; all
// protocol work stays on the main thread.
#include <algorithm>
#include <cstring>
#include <system_error>

#include "link/link.hpp"
#include "platform/clock.hpp"
#include "platform/sockets.hpp"
#include "shell/options.hpp"

namespace {

constexpr int ACCEPT_RETRY_MS = 10;
// How often the receive worker looks for stalled replies while some wait.
constexpr int STALL_CHECK_MS = 1000;

void clear_slot(ConnectionSlot& s) {
  s.Socket = NO_SOCKET;
  s.Connected = 0;
  s.Head = 0;
  s.Queued = 0;
  s.OutHead = 0;
  s.OutCount = 0;
}

std::uint32_t slot_bit(std::uint32_t slot) { return std::uint32_t{1} << slot; }

// Room in a receive queue (which holds at most one byte less than its size).
std::uint32_t receive_room(const ConnectionSlot& s) { return RECEIVE_QUEUE_SIZE - 1 - s.Queued; }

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
  set_socket_keepalive(fd, KEEPALIVE_IDLE_S, KEEPALIVE_INTERVAL_S, KEEPALIVE_PROBES);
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

void end_connection_locked(LinkServer& server, std::uint32_t slot) {
  ConnectionSlot& s = server.Slots[slot];
  socket_close(s.Socket);
  queue_link_event(server, LinkEvent{LINK_CLOSED, slot, s.PeerAddress, 0, nullptr});
  s.Socket = NO_SOCKET;
  s.OutHead = 0;
  s.OutCount = 0;
}

void end_connection(LinkServer& server, std::uint32_t slot, int fd) {
  std::lock_guard hold(server.TableLock);
  if (server.Slots[slot].Socket == fd) end_connection_locked(server, slot);
}

// Reads only what the queue has room for: a connection whose requests are
// not being taken (its replies back up) is left in the socket, where TCP
// tells its peer to wait.
void receive_from(LinkServer& server, std::uint32_t slot, int fd) {
  std::size_t room = 0;
  {
    std::lock_guard hold(server.TableLock);
    room = std::min<std::size_t>(receive_room(server.Slots[slot]), server.ReceiveBuffer.size());
  }
  if (room == 0) return;
  const long n = socket_receive(fd, server.ReceiveBuffer.data(), room);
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

// Sends what the socket takes of the slot's queued replies. The bytes are
// copied out under the lock and sent without it, so the main thread never
// waits for a send: only this worker takes from the queue (the main thread
// appends, and may move what is queued to the front), and only this worker
// closes a connection's socket.
void send_from(LinkServer& server, std::uint32_t slot, int fd) {
  for (;;) {
    std::size_t chunk = 0;
    {
      std::lock_guard hold(server.TableLock);
      const ConnectionSlot& s = server.Slots[slot];
      if (s.Socket != fd) return;
      chunk = std::min<std::size_t>(s.OutCount, server.SendBuffer.size());
      if (chunk > 0) std::memcpy(server.SendBuffer.data(), s.Out.data() + s.OutHead, chunk);
    }
    if (chunk == 0) return;
    const long n = socket_send(fd, server.SendBuffer.data(), chunk);
    if (n == -1) return;
    std::lock_guard hold(server.TableLock);
    ConnectionSlot& s = server.Slots[slot];
    if (s.Socket != fd) return;
    if (n < 0) {
      end_connection_locked(server, slot);
      return;
    }
    s.OutHead += static_cast<std::uint32_t>(n);
    s.OutCount -= static_cast<std::uint32_t>(n);
    if (s.OutCount == 0) s.OutHead = 0;
    s.OutSinceMs = tick_ms();
    // Requests held back for want of room may be taken again.
    if (s.Queued > 0 && server.MainWake.Write >= 0) wake(server.MainWake);
    if (static_cast<std::size_t>(n) < chunk) return;
  }
}

// A peer that has stopped reading its replies for SEND_GIVE_UP_MS loses its
// connection; true while some replies still wait anywhere.
bool close_stalled(LinkServer& server) {
  std::lock_guard hold(server.TableLock);
  const std::uint32_t now = tick_ms();
  bool waiting = false;
  for (std::uint32_t i = 0; i < CONNECTION_SLOTS; ++i) {
    const ConnectionSlot& s = server.Slots[i];
    if (s.Socket == NO_SOCKET || s.OutCount == 0) continue;
    if (now - s.OutSinceMs >= SEND_GIVE_UP_MS) {
      end_connection_locked(server, i);
    } else {
      waiting = true;
    }
  }
  return waiting;
}

void receive_worker(LinkServer& server) {
  int timeout = -1;
  for (;;) {
    SocketWait items[CONNECTION_SLOTS + 1];
    std::uint32_t slots[CONNECTION_SLOTS + 1];
    std::size_t count = 1;
    items[0].Fd = server.ReceiveWake.Read;
    items[0].WantRead = true;
    {
      std::lock_guard hold(server.TableLock);
      for (std::uint32_t i = 0; i < CONNECTION_SLOTS; ++i) {
        const ConnectionSlot& s = server.Slots[i];
        if (s.Socket == NO_SOCKET) continue;
        const bool read = receive_room(s) >= RECEIVE_CHUNK_SIZE;
        const bool write = s.OutCount > 0;
        // A socket wanted for nothing is left out: its hang-up would be
        // reported at once on every wait, and the worker would turn.
        if (!read && !write) continue;
        items[count].Fd = s.Socket;
        items[count].WantRead = read;
        items[count].WantWrite = write;
        slots[count++] = i;
      }
    }
    // Waits on every connection at once: one idle client never holds up
    // another, and nothing turns while all are quiet.
    const int n = wait_sockets(items, count, timeout);
    if (server.ReceiveStop.load() != 0 || n < 0) return;
    if (items[0].Readable) drain_wake(server.ReceiveWake);
    for (std::size_t k = 1; k < count; ++k) {
      if (items[k].Writable) send_from(server, slots[k], items[k].Fd);
      if (items[k].Readable && items[k].WantRead) receive_from(server, slots[k], items[k].Fd);
    }
    timeout = close_stalled(server) ? STALL_CHECK_MS : -1;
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
  if (event.Kind != LINK_DATA && server.NoteCount < CONNECTION_NOTES) {
    server.Notes[server.NoteCount++] = ConnectionNote{event.Kind, event.Slot, event.PeerAddress};
    server.NotesWaiting.store(1);
  }
  switch (event.Kind) {
    case LINK_CONNECTED:
      s.Connected = 1;
      s.Head = 0;
      s.Queued = 0;
      s.OutHead = 0;
      s.OutCount = 0;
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

bool queue_reply(LinkServer& server, std::uint32_t slot, std::uint32_t generation,
                 const std::uint8_t* bytes, std::size_t count) {
  std::lock_guard hold(server.TableLock);
  ConnectionSlot& s = server.Slots[slot];
  // The connection that asked has gone; a client now in its slot must not
  // get its reply.
  if (!s.Connected || s.Socket == NO_SOCKET || s.Generation != generation) return false;
  if (count > SEND_QUEUE_SIZE - s.OutCount) return false;
  if (s.OutHead + s.OutCount + count > SEND_QUEUE_SIZE) {
    std::memmove(s.Out.data(), s.Out.data() + s.OutHead, s.OutCount);
    s.OutHead = 0;
  }
  std::memcpy(s.Out.data() + s.OutHead + s.OutCount, bytes, count);
  if (s.OutCount == 0) s.OutSinceMs = tick_ms();
  s.OutCount += static_cast<std::uint32_t>(count);
  server.WorkerKick = true;
  return true;
}

std::uint32_t slot_send_room(LinkServer& server, std::uint32_t slot) {
  std::lock_guard hold(server.TableLock);
  return SEND_QUEUE_SIZE - server.Slots[slot].OutCount;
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
    return serial_link_open(link.Serial, device, options.BaudRate, options.Parity,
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
  if (link.Kind == LINK_SERIAL) serial_link_close(link.Serial);
  return 0;
}

int link_bytes_waiting(LinkState& link) {
  switch (link.Kind) {
    case LINK_SERIAL: {
      std::uint8_t byte = 0;
      return serial_link_peek(link.Serial, &byte, 1) > 0 ? 1 : 0;
    }
    case LINK_TCP: return slot_queued(link.Server, link.Current) > 0 ? 1 : 0;
    default: return link.Memory.InputCount > 0 ? 1 : 0;
  }
}

int link_read_byte(LinkState& link) {
  switch (link.Kind) {
    case LINK_SERIAL: {
      std::uint8_t byte = 0;
      if (serial_link_peek(link.Serial, &byte, 1) == 0) return -1;
      serial_link_consume(link.Serial, 1);
      return byte;
    }
    case LINK_TCP: return slot_take_byte(link.Server, link.Current);
    default:
      if (link.Memory.InputCount == 0) return -1;
      --link.Memory.InputCount;
      return link.Memory.Input[link.Memory.InputHead++];
  }
}

int link_send(LinkState& link, const std::uint8_t* bytes, std::size_t count) {
  switch (link.Kind) {
    case LINK_SERIAL: return serial_link_queue(link.Serial, bytes, count) ? 0 : -1;
    case LINK_TCP:
      return queue_reply(link.Server, link.Source.Receiver, link.Source.Generation, bytes, count)
                 ? 0 : -1;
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
    case LINK_SERIAL: return link.Serial.MainWake.Read;
    case LINK_TCP: return link.Server.MainWake.Read;
    default: return -1;
  }
}

void link_clear_wake(LinkState& link) {
  if (link.Kind == LINK_TCP && link.Server.MainWake.Read >= 0) drain_wake(link.Server.MainWake);
  if (link.Kind == LINK_SERIAL && link.Serial.MainWake.Read >= 0) drain_wake(link.Serial.MainWake);
}
