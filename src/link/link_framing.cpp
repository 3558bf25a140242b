// Frames in and out: the poll that runs each receiver over the bytes of its
// own connection (or of the serial line), and the reply builder.
#include <algorithm>
#include <cstring>

#include "link/link.hpp"
#include "memory/runtime_context.hpp"

namespace {

// Bytes a receiver may take now, without taking them yet: for TCP they are
// copied out of the table under its lock, so the requests are processed
// without it.
std::size_t peek_bytes(LinkState& link, const std::uint8_t*& data) {
  switch (link.Kind) {
    case LINK_SERIAL:
      if (serial_bytes_waiting(link.Serial) == 0) return 0;
      data = link.Serial.Buffer.data() + link.Serial.Next;
      return link.Serial.Count - link.Serial.Next;
    case LINK_TCP: {
      std::lock_guard hold(link.Server.TableLock);
      const ConnectionSlot& s = link.Server.Slots[link.Current];
      if (!s.Connected || s.Generation != link.ReceiverGeneration[link.Current]) return 0;
      const std::size_t n = std::min<std::size_t>(s.Queued, link.Stage.size());
      std::memcpy(link.Stage.data(), s.Queue.data() + s.Head, n);
      data = link.Stage.data();
      return n;
    }
    default:
      data = link.Memory.Input.data() + link.Memory.InputHead;
      return link.Memory.InputCount;
  }
}

void consume_bytes(LinkState& link, std::size_t n) {
  switch (link.Kind) {
    case LINK_SERIAL: link.Serial.Next += n; break;
    case LINK_TCP: {
      std::lock_guard hold(link.Server.TableLock);
      ConnectionSlot& s = link.Server.Slots[link.Current];
      // A connection that ended meanwhile has had its queue emptied or
      // handed to the next client: nothing of it is ours to take.
      if (!s.Connected || s.Generation != link.ReceiverGeneration[link.Current]) break;
      s.Head += static_cast<std::uint32_t>(n);
      s.Queued -= static_cast<std::uint32_t>(n);
      if (s.Queued == 0) {
        s.Head = 0;
        link.Server.Pending.fetch_and(~(std::uint32_t{1} << link.Current));
      }
      break;
    }
    default:
      link.Memory.InputHead += n;
      link.Memory.InputCount -= n;
      break;
  }
}

bool addressed_here(const LinkState& link, std::uint8_t address) {
  return address == link.SlaveAddress || address == ADDRESS_ANY;
}

// Feeds bytes to the receiver; the count taken. A stray byte outside a frame
// is taken and ends the call (noisy lines cost one pass per stray byte).
std::size_t feed_receiver(RuntimeContext& ctx, LinkState& link, FrameReceiver& rx,
                          const std::uint8_t* data, std::size_t count, std::uint32_t now,
                          bool& stray) {
  for (std::size_t i = 0; i < count; ++i) {
    const int result = frame_receive_byte(rx, data[i], now);
    if (result == FRAME_NOISE) {
      stray = true;
      return i + 1;
    }
    if (result == FRAME_COMPLETE && addressed_here(link, rx.Address)) {
      process_command(ctx, link, rx.Payload, rx.Received);
    }
  }
  return count;
}

void receive_frames(RuntimeContext& ctx, LinkState& link, FrameReceiver& rx) {
  const std::uint32_t now = read_tick(ctx.Time);
  // At most a full queue's worth per call: everything waiting when the call
  // began is handled, while a client that never stops sending cannot keep
  // the controller from its next cycle.
  std::size_t budget = RECEIVE_QUEUE_SIZE;
  while (budget > 0) {
    const std::uint8_t* data = nullptr;
    const std::size_t n = std::min(peek_bytes(link, data), budget);
    if (n == 0) {
      frame_gap_check(rx, now);
      return;
    }
    bool stray = false;
    const std::size_t used = feed_receiver(ctx, link, rx, data, n, now, stray);
    consume_bytes(link, used);
    budget -= used;
    if (stray) return;
  }
}

// A slot holding a new connection starts its receiver afresh, so the tail of
// the old client's frame cannot join the new one's bytes.
void follow_generation(LinkState& link, std::uint32_t slot) {
  std::uint32_t generation = 0;
  {
    std::lock_guard hold(link.Server.TableLock);
    generation = link.Server.Slots[slot].Generation;
  }
  if (generation == link.ReceiverGeneration[slot]) return;
  link.ReceiverGeneration[slot] = generation;
  init_frame_receiver(link.Receivers[slot], link.PayloadStores[slot].data(), PAYLOAD_STORE_SIZE);
}

void poll_connections(RuntimeContext& ctx, LinkState& link) {
  const std::uint32_t pending = link.Server.Pending.load();
  for (std::uint32_t slot = 0; slot < CONNECTION_SLOTS; ++slot) {
    FrameReceiver& rx = link.Receivers[slot];
    if ((pending & (std::uint32_t{1} << slot)) == 0) {
      // Nothing queued: only a partial frame has anything to do, its gap check.
      if (rx.State != RX_IDLE) frame_gap_check(rx, read_tick(ctx.Time));
      continue;
    }
    follow_generation(link, slot);
    link.Current = slot;
    receive_frames(ctx, link, rx);
  }
}

void send_frame(LinkState& link, std::uint32_t length) {
  std::uint8_t* frame = link.ReplyFrame.data();
  frame[0] = FRAME_START;
  frame[1] = link.SlaveAddress;
  frame[2] = static_cast<std::uint8_t>(length & 0xFFu);
  frame[3] = static_cast<std::uint8_t>(length >> 8);
  const std::size_t size = FRAME_HEADER_SIZE + length;
  frame[size] = frame_checksum(frame, size);
  link_send(link, frame, size + 1);
}

}  // namespace

void link_poll(RuntimeContext& ctx, LinkState& link) {
  if (link.Kind == LINK_TCP) {
    poll_connections(ctx, link);
  } else {
    receive_frames(ctx, link, link.Receivers[SERIAL_RECEIVER]);
  }
}

std::uint8_t* reply_payload(LinkState& link) { return link.ReplyFrame.data() + FRAME_HEADER_SIZE; }

void send_built_reply(LinkState& link, std::uint32_t length) {
  if (length > FRAME_MAX_PAYLOAD) return;
  send_frame(link, length);
}

void send_reply(LinkState& link, const std::uint8_t* payload, std::uint32_t length) {
  if (length > FRAME_MAX_PAYLOAD) return;
  std::uint8_t* at = reply_payload(link);
  if (payload != at) std::memmove(at, payload, length);
  send_frame(link, length);
}

namespace {
void send_code(LinkState& link, std::uint8_t code) { send_reply(link, &code, 1); }
}  // namespace

void send_done(LinkState& link) { send_code(link, REPLY_DONE); }
void send_rejected(LinkState& link) { send_code(link, REPLY_REJECTED); }
void send_declined(LinkState& link) { send_code(link, REPLY_DECLINED); }
void send_verified(LinkState& link) { send_code(link, REPLY_VERIFIED); }

bool link_download_open(const LinkState& link) { return link.Transfer.DownloadOpen != 0; }
