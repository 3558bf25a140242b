// Frames in and out: the poll that runs each receiver over the bytes of its
// own connection (or of the serial line), and the reply builder.
#include <algorithm>
#include <cstring>

#include "controller/event_log.hpp"
#include "link/link.hpp"
#include "memory/runtime_context.hpp"
#include "platform/clock.hpp"

namespace {

bool addressed_here(const LinkState& link, std::uint8_t address) {
  return address == link.SlaveAddress || address == ADDRESS_ANY;
}

// What is left of the link's work for this pass. The memory link (tests,
// fuzzing) counts requests only, so that what it does never depends on how
// fast the machine is.
struct PassBudget {
  std::uint32_t RequestsLeft = LINK_PASS_MAX_REQUESTS;
  std::size_t BytesLeft = RECEIVE_QUEUE_SIZE;
  bool Timed = false;
  std::uint64_t DeadlineUs = 0;
  bool Spent = false;  // it ran out with requests still waiting
};

PassBudget pass_budget(const LinkState& link) {
  PassBudget b;
  b.Timed = link.Kind != LINK_MEMORY;
  if (b.Timed) b.DeadlineUs = tick_us() + LINK_PASS_BUDGET_US;
  return b;
}

bool budget_left(PassBudget& b) {
  if (b.RequestsLeft == 0 || b.BytesLeft == 0 || (b.Timed && tick_us() >= b.DeadlineUs)) {
    b.Spent = true;
  }
  return !b.Spent;
}

// Feeds bytes to the receiver up to and including the first byte that
// completes a request or is noise; the count taken. A stray byte outside a
// frame ends the call (noisy lines cost one pass per stray byte).
std::size_t feed_receiver(RuntimeContext& ctx, LinkState& link, FrameReceiver& rx,
                          const std::uint8_t* data, std::size_t count, std::uint32_t now,
                          PassBudget& budget, bool& stray) {
  for (std::size_t i = 0; i < count; ++i) {
    const int result = frame_receive_byte(rx, data[i], now);
    if (result == FRAME_NOISE) {
      stray = true;
      return i + 1;
    }
    if (result == FRAME_COMPLETE && addressed_here(link, rx.Address)) {
      process_command(ctx, link, rx.Payload, rx.Received);
      --budget.RequestsLeft;
      return i + 1;
    }
  }
  return count;
}

void receive_frames(RuntimeContext& ctx, LinkState& link, FrameReceiver& rx, PassBudget& budget) {
  const std::uint32_t now = read_tick(ctx.Time);
  // A connection that does not read its replies is not served until it does.
  while (budget_left(budget) && transport_room_for_reply(link)) {
    const std::uint8_t* data = nullptr;
    const std::size_t n = std::min(transport_peek(link, data), budget.BytesLeft);
    if (n == 0) {
      frame_gap_check(rx, now);
      return;
    }
    bool stray = false;
    const std::uint32_t step_before = ctx.StepRequest;
    const std::size_t used = feed_receiver(ctx, link, rx, data, n, now, budget, stray);
    transport_consume(link, used);
    budget.BytesLeft -= used;
    if (stray) return;
    // A single cycle just asked for runs before the next request is read:
    // its reply goes out at once, and a read sent on it must see the pass.
    if (step_before == 0 && ctx.StepRequest != 0) {
      budget.Spent = true;
      return;
    }
  }
}

// The connections the workers saw open and close, told outside the lock.
void log_connection_notes(LinkState& link) {
  if (link.Server.NotesWaiting.load() == 0) return;
  std::array<ConnectionNote, CONNECTION_NOTES> notes;
  std::uint32_t count = 0;
  {
    std::lock_guard hold(link.Server.TableLock);
    count = link.Server.NoteCount;
    std::copy_n(link.Server.Notes.begin(), count, notes.begin());
    link.Server.NoteCount = 0;
    link.Server.NotesWaiting.store(0);
  }
  if (link.Log == nullptr) return;
  for (std::uint32_t i = 0; i < count; ++i) {
    log_link_connection(*link.Log, notes[i].Kind == LINK_CONNECTED, notes[i].PeerAddress,
                        notes[i].Slot);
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

// The connections in turn, each pass beginning one further on, so that the
// budget is shared fairly when some of them keep it busy.
void poll_connections(RuntimeContext& ctx, LinkState& link, PassBudget& budget) {
  const std::uint32_t pending = link.Server.Pending.load();
  const std::uint32_t first = link.NextFirstSlot;
  link.NextFirstSlot = (first + 1) % CONNECTION_SLOTS;
  for (std::uint32_t k = 0; k < CONNECTION_SLOTS; ++k) {
    const std::uint32_t slot = (first + k) % CONNECTION_SLOTS;
    FrameReceiver& rx = link.Receivers[slot];
    if ((pending & (std::uint32_t{1} << slot)) == 0) {
      // Nothing queued: only a partial frame has anything to do, its gap check.
      if (rx.State != RX_IDLE) frame_gap_check(rx, read_tick(ctx.Time));
      continue;
    }
    if (budget.Spent) continue;
    follow_generation(link, slot);
    link.Current = slot;
    link.Source = RequestSource{slot, link.ReceiverGeneration[slot]};
    receive_frames(ctx, link, rx, budget);
    if (budget.Spent) link.NextFirstSlot = (slot + 1) % CONNECTION_SLOTS;
  }
}

// The reply is already in place behind the header.
void send_frame(LinkState& link, std::uint32_t length) {
  std::uint8_t* frame = link.ReplyFrame.data();
  const std::size_t size = close_frame(frame, link.SlaveAddress, static_cast<std::uint16_t>(length));
  transport_send(link, frame, size);
}

}  // namespace

void link_poll(RuntimeContext& ctx, LinkState& link) {
  PassBudget budget = pass_budget(link);
  if (link.Kind == LINK_TCP) {
    log_connection_notes(link);
    poll_connections(ctx, link, budget);
  } else {
    link.Source = RequestSource{};
    receive_frames(ctx, link, link.Receivers[SERIAL_RECEIVER], budget);
  }
  transport_end_of_poll(link, budget.Spent);
  check_transfer_owners(ctx, link);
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
