// The TCP transport: the server, its connection table and the two workers.
// The workers touch only the connection table, always under its lock; all
// protocol work stays on the main thread.
#include <algorithm>
#include <cstring>
#include <system_error>

#include "link/link.hpp"
#include "platform/clock.hpp"
#include "platform/sockets.hpp"

namespace {

constexpr int ACCEPT_RETRY_MS = 10;
// How often the receive worker looks for stalled replies while some wait.
constexpr int STALL_CHECK_MS = 1000;

void clear_slot(ConnectionSlot& s) {
  s.Socket = NO_SOCKET;
  s.Connected = 0;
  s.Ended = 0;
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
  if (fd == ACCEPT_FAILED) {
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
      s.Ended = 0;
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
  ConnectionSlot& s = server.Slots[slot];
  if (s.Socket != fd) return;
  if (!server.MainReads) {
    end_connection_locked(server, slot);
    return;
  }
  // The main thread read the end: the worker closes (see ConnectionSlot::Ended).
  s.Ended = 1;
  wake(server.ReceiveWake);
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
  if (n == IO_WOULD_BLOCK) return;  // nothing after all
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
    if (n == IO_WOULD_BLOCK) return;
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
        if (s.Ended) {
          end_connection_locked(server, i);
          continue;
        }
        const bool read = !server.MainReads && receive_room(s) >= RECEIVE_CHUNK_SIZE;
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

void queue_link_event(LinkServer& server, const LinkEvent& event) {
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
      append_to_queue(s.Queue, s.Head, s.Queued, event.Data, event.Length,
                      RECEIVE_QUEUE_SIZE - 1);
      if (s.Queued > 0) server.Pending.fetch_or(slot_bit(event.Slot));
      break;
    default:
      // The bytes left in the queue are never delivered: the flag refuses
      // them and the next connection empties the queue.
      s.Connected = 0;
      server.Pending.fetch_and(~slot_bit(event.Slot));
      break;
  }
  // Bytes the main thread read itself need no wake: it is awake.
  const bool from_main = event.Kind == LINK_DATA && server.MainReads;
  if (!from_main && server.MainWake.Write >= 0) wake(server.MainWake);
}

bool queue_reply(LinkServer& server, std::uint32_t slot, std::uint32_t generation,
                 const std::uint8_t* bytes, std::size_t count) {
  std::lock_guard hold(server.TableLock);
  ConnectionSlot& s = server.Slots[slot];
  // The connection that asked has gone; a client now in its slot must not
  // get its reply.
  if (!s.Connected || s.Socket == NO_SOCKET || s.Generation != generation) return false;
  const bool was_empty = s.OutCount == 0;
  if (was_empty) {
    // Nothing waits before this reply: it goes out now, as far as the socket
    // takes it without waiting, instead of through the receive worker. The
    // lock keeps the socket the connection's (only the worker closes it, under
    // the lock), and the worker takes from a queue only while it holds bytes,
    // so replies stay in order. What the socket does not take, or a failed
    // send, is left to the worker, which sends the rest or ends the connection.
    const long n = socket_send(s.Socket, bytes, count);
    if (n > 0) {
      const auto sent = static_cast<std::size_t>(n);
      if (sent == count) return true;
      bytes += sent;
      count -= sent;
    }
  }
  if (!append_to_queue(s.Out, s.OutHead, s.OutCount, bytes, count)) return false;
  if (was_empty) s.OutSinceMs = tick_ms();
  server.WorkerKick = true;
  return true;
}

std::uint32_t slot_send_room(LinkServer& server, std::uint32_t slot) {
  std::lock_guard hold(server.TableLock);
  return SEND_QUEUE_SIZE - server.Slots[slot].OutCount;
}

// Only connections whose queue can take a chunk are waited for, as the
// receive worker does: a full queue's socket would show readable at once on
// every wait.
void add_connection_waits(LinkServer& server, WaitSet& w) {
  std::lock_guard hold(server.TableLock);
  for (const ConnectionSlot& s : server.Slots) {
    if (s.Socket == NO_SOCKET || !s.Connected || s.Ended || receive_room(s) < RECEIVE_CHUNK_SIZE) {
      continue;
    }
    wait_set_add(w, s.Socket, WaitFor::Read);
  }
}

// The receive worker reads nothing while MainReads is set, so its receive
// buffer is the main thread's here.
void receive_on_main_thread(LinkServer& server) {
  std::array<int, CONNECTION_SLOTS> fds{};
  {
    std::lock_guard hold(server.TableLock);
    for (std::uint32_t i = 0; i < CONNECTION_SLOTS; ++i) {
      const ConnectionSlot& s = server.Slots[i];
      fds[i] = s.Connected && !s.Ended ? s.Socket : NO_SOCKET;
    }
  }
  for (std::uint32_t i = 0; i < CONNECTION_SLOTS; ++i) {
    if (fds[i] != NO_SOCKET) receive_from(server, i, fds[i]);
  }
}

ServerStart link_server_start(LinkServer& server, const char* address, std::uint16_t port) {
  clear_link_server(server);
  server.Pending.store(0);
  const int fd = tcp_listen_at(address, port, LISTEN_BACKLOG, true);
  if (listen_result(fd) != ListenResult::Ok) return ServerStart::NoListener;
  server.Listener = fd;
  server.AcceptStop.store(0);
  server.ReceiveStop.store(0);
  // Both pipes exist before either worker: the accept worker wakes the
  // receive worker through its pipe.
  if (open_wake_pipe(server.AcceptWake) != 0 || open_wake_pipe(server.ReceiveWake) != 0
      || open_wake_pipe(server.MainWake) != 0
      || !start_worker(server.AcceptWorker, accept_worker, server)
      || !start_worker(server.ReceiveWorker, receive_worker, server)) {
    // Nothing stays open of a server that cannot run.
    link_server_stop(server);
    return ServerStart::NoWorker;
  }
  return ServerStart::Ok;
}

void link_server_stop(LinkServer& server) {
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
}

std::uint16_t link_server_port(const LinkServer& server) {
  return server.Listener == NO_SOCKET ? 0 : socket_local_port(server.Listener);
}

void clear_link_server(LinkServer& server) {
  for (ConnectionSlot& s : server.Slots) clear_slot(s);
}

std::size_t slot_peek(LinkServer& server, std::uint32_t slot, std::uint32_t generation,
                      std::uint8_t* out, std::size_t size) {
  std::lock_guard hold(server.TableLock);
  const ConnectionSlot& s = server.Slots[slot];
  if (!s.Connected || s.Generation != generation) return 0;
  const std::size_t n = std::min<std::size_t>(s.Queued, size);
  std::memcpy(out, s.Queue.data() + s.Head, n);
  return n;
}

bool slot_consume(LinkServer& server, std::uint32_t slot, std::uint32_t generation,
                  std::size_t count) {
  std::lock_guard hold(server.TableLock);
  ConnectionSlot& s = server.Slots[slot];
  // A connection that ended meanwhile has had its queue emptied or handed to
  // the next client: nothing of it is ours to take.
  if (!s.Connected || s.Generation != generation) return false;
  // The worker stops reading a connection whose queue is nearly full.
  const bool kick = receive_room(s) < RECEIVE_CHUNK_SIZE;
  s.Head += static_cast<std::uint32_t>(count);
  s.Queued -= static_cast<std::uint32_t>(count);
  if (s.Queued == 0) {
    s.Head = 0;
    server.Pending.fetch_and(~slot_bit(slot));
  }
  return kick;
}

// The framing's operations on the connection being read, link.Current.
std::size_t tcp_peek(LinkState& link, const std::uint8_t*& data) {
  data = link.Stage.data();
  return slot_peek(link.Server, link.Current, link.ReceiverGeneration[link.Current],
                   link.Stage.data(), link.Stage.size());
}

void tcp_consume(LinkState& link, std::size_t count) {
  if (slot_consume(link.Server, link.Current, link.ReceiverGeneration[link.Current], count)) {
    link.Server.WorkerKick = true;
  }
}

bool tcp_room_for_reply(LinkState& link) {
  return slot_send_room(link.Server, link.Current) >= FRAME_MAX_SIZE;
}

bool tcp_send(LinkState& link, const std::uint8_t* frame, std::size_t size) {
  return queue_reply(link.Server, link.Source.Receiver, link.Source.Generation, frame, size);
}

void tcp_end_of_poll(LinkState& link, bool work_left) {
  LinkServer& server = link.Server;
  // Bytes taken out of a receive queue may let the receive worker read that
  // connection again, and queued replies want sending: one wake a pass.
  if (server.WorkerKick && server.ReceiveWake.Write >= 0) wake(server.ReceiveWake);
  server.WorkerKick = false;
  // Requests left for want of time: a loop that waits between cycles comes
  // back for them at once.
  if (work_left && server.MainWake.Write >= 0) wake(server.MainWake);
}
