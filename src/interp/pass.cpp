#include "interp/pass.hpp"

#include <array>

#include "image/image_format.hpp"
#include "interp/actions/action_table.hpp"
#include "memory/bit_write.hpp"
#include "memory/bytes.hpp"
#include "memory/fault.hpp"
#include "memory/runtime_context.hpp"

namespace {

// Raw state of a comparison or a word bit, shaped like a bit cell that is on
// (or off) in every flag, so the senses read it like any other cell.
constexpr std::uint8_t RAW_TRUE = 0xF0;
constexpr std::uint8_t RAW_FALSE = 0x00;
// How many actions run between two looks at the watchdog's clock.
constexpr std::uint32_t WATCHDOG_STRIDE = 1024;

// What the long way of one entry needs: a bad sense repeats the value before
// it, and a bad comparison source ends the pass.
struct PassState {
  std::uint32_t LastValue = 0;
  bool Abort = false;
};

bool word_index_ok(RuntimeContext& ctx, std::uint32_t index, std::int32_t offset) {
  if (index < ctx.AreaCount[AREA_M]) return true;
  raise_fault(ctx, FAULT_BOUNDS, PROGRAM_FAULT_BIT, offset);
  return false;
}

// The four operators' outcomes side by side, the one asked for picked by
// its number: no branch that the operators of successive entries could
// mispredict.
template <typename T>
bool compare_values(T x, T y, std::uint8_t op) {
  const std::uint32_t outcomes = std::uint32_t{x == y} | std::uint32_t{x != y} << 1
                                 | std::uint32_t{x < y} << 2 | std::uint32_t{x > y} << 3;
  return ((outcomes >> (op & 3u)) & 1u) != 0;
}

// Signed order is unsigned order with both sign bits flipped; equality does
// not change.
bool compare_words(std::uint16_t x, std::uint16_t y, std::uint8_t mode) {
  const std::uint16_t flip = (mode & COMPARE_SIGNED) != 0 ? 0x8000u : 0u;
  return compare_values(static_cast<std::uint16_t>(x ^ flip), static_cast<std::uint16_t>(y ^ flip),
                        mode);
}

bool compare_longs(std::uint32_t x, std::uint32_t y, std::uint8_t mode) {
  const std::uint32_t flip = (mode & COMPARE_SIGNED) != 0 ? 0x80000000u : 0u;
  return compare_values(x ^ flip, y ^ flip, mode);
}

// Whether the comparison of entry e (kind 4..7) holds between its first
// operand, of index i, and its second, of source `source` and number (or
// word constant) k; every index is known to be inside its area.
[[gnu::always_inline]] inline bool operands_hold(const RuntimeContext& ctx, const std::uint8_t* e,
                                                 std::uint8_t kind, std::uint32_t i,
                                                 std::uint8_t source, std::uint32_t k) {
  const std::uint8_t mode = e[5];
  switch (kind) {
    case KIND_C:
    case KIND_M: {
      const std::uint16_t x = kind == KIND_C ? ctx.C[i] : ctx.M[i];
      const std::uint16_t y = source == SECOND_IMMEDIATE ? static_cast<std::uint16_t>(k)
                              : source == SECOND_C     ? ctx.C[k]
                                                       : ctx.M[k];
      return compare_words(x, y, mode);
    }
    case KIND_F: {
      const float y = source == SECOND_IMMEDIATE ? get_f32le(e + 8) : ctx.F[k];
      return compare_values(ctx.F[i], y, mode);
    }
    default: {
      const std::uint32_t y = source == SECOND_IMMEDIATE ? get_u32le(e + 8) : ctx.L[k];
      return compare_longs(ctx.L[i], y, mode);
    }
  }
}

// A comparison entry of kind 4..7 whose first operand has index i. Returns the
// raw state; a source not valid for the kind aborts the pass.
std::uint8_t compare_entry(RuntimeContext& ctx, const std::uint8_t* e, std::uint8_t kind,
                           std::uint32_t i, std::int32_t offset, PassState& s) {
  const std::uint8_t mode = e[5];
  const std::uint8_t source = (mode >> 2) & 3u;
  const bool word = kind == KIND_C || kind == KIND_M;
  if (word ? source == SECOND_F_OR_L : (source == SECOND_C || source == SECOND_M)) {
    raise_fault(ctx, FAULT_OPERAND_SOURCE, PROGRAM_FAULT_BIT, offset);
    s.Abort = true;
    return RAW_FALSE;
  }
  if (i >= ctx.AreaCount[kind]) {
    raise_fault(ctx, FAULT_BOUNDS, PROGRAM_FAULT_BIT, offset);
    return RAW_FALSE;
  }
  std::uint32_t k = get_u16le(e + 6);
  if (source != SECOND_IMMEDIATE) {
    if ((mode & COMPARE_INDIRECT) != 0) {
      if (!word_index_ok(ctx, k, offset)) return RAW_FALSE;
      k = ctx.M[k];
    }
    if (!word_index_ok(ctx, k, offset)) return RAW_FALSE;  // C, M, F and L share one size
  }
  return operands_hold(ctx, e, kind, i, source, k) ? RAW_TRUE : RAW_FALSE;
}

// A sense reads a raw state as (raw & Mask) == Expected.
struct Sense {
  std::uint8_t Mask;
  std::uint8_t Expected;
};
constexpr Sense SENSES[6] = {
    {STATE_BIT, STATE_BIT},                 // state
    {STATE_BIT, 0},                         // negated state
    {STATE_BIT | PREVIOUS_BIT, STATE_BIT},  // rising edge
    {STATE_BIT | PREVIOUS_BIT, PREVIOUS_BIT},  // falling edge
    {WRITTEN_BIT, WRITTEN_BIT},             // written value
    {WRITTEN_BIT, 0},                       // negated written value
};

// Per value of an entry's byte 1 (sense and kind): the sense's mask in the low
// byte and its expected value in the high byte, for a valid sense on a bit
// area (kinds I, O, U, T); 0 for every other byte, which takes the long way.
// Every valid sense has a mask, so 0 is never a real entry.
constexpr std::array<std::uint16_t, 256> make_bit_senses() {
  std::array<std::uint16_t, 256> t{};
  for (std::uint32_t sense = 0; sense < 6; ++sense) {
    for (std::uint32_t kind = KIND_I; kind <= KIND_T; ++kind) {
      t[sense << 4 | kind] =
          static_cast<std::uint16_t>(SENSES[sense].Mask | SENSES[sense].Expected << 8);
    }
  }
  return t;
}
constexpr std::array<std::uint16_t, 256> BIT_SENSES = make_bit_senses();

// The raw state of an entry. Sets known to false when the entry counts as
// false whatever its sense.
std::uint8_t raw_state(RuntimeContext& ctx, const std::uint8_t* e, std::int32_t offset,
                             PassState& s, bool& known) {
  const std::uint8_t source = (e[0] >> 2) & 3u;
  const std::uint8_t low = e[1] & 0x0Fu;
  if (source == SOURCE_ACCUMULATOR_BIT) {
    return ((ctx.WordAccumulator >> low) & 1u) ? RAW_TRUE : RAW_FALSE;
  }
  std::uint32_t i = get_u16le(e + 2);
  if (source == SOURCE_WORD_BIT) {
    known = word_index_ok(ctx, i, offset);
    return known && ((ctx.M[i] >> low) & 1u) ? RAW_TRUE : RAW_FALSE;
  }
  if (low > KIND_L) {
    raise_fault(ctx, FAULT_KIND, PROGRAM_FAULT_BIT, offset);
    known = false;
    return RAW_FALSE;
  }
  if (source == SOURCE_INDIRECT) {
    known = word_index_ok(ctx, i, offset);
    if (!known) return RAW_FALSE;
    i = ctx.M[i];
  }
  if (low >= KIND_C) return compare_entry(ctx, e, low, i, offset, s);
  known = i < ctx.AreaCount[low];
  if (known) return ctx.BitArea[low][i];
  raise_fault(ctx, FAULT_BOUNDS, PROGRAM_FAULT_BIT, offset);
  return RAW_FALSE;
}

// The value of one entry, 0 or 1. An index outside its area makes it false.
std::uint32_t entry_value(RuntimeContext& ctx, const std::uint8_t* e, std::int32_t offset,
                          PassState& s) {
  bool known = true;
  const std::uint8_t raw = raw_state(ctx, e, offset, s, known);
  if (s.Abort) return 0;
  if (!known) return 0;
  const std::uint8_t sense = e[1] >> 4;
  if (sense < 6) return (raw & SENSES[sense].Mask) == SENSES[sense].Expected;
  raise_fault(ctx, FAULT_SENSE, PROGRAM_FAULT_BIT, offset);
  return s.LastValue;
}

// What the long way gives back: the entry's value and length; a length of 0
// when the entry runs past the image, ABORT_PASS when it ended the pass.
struct LongEntry {
  std::uint32_t Value;
  std::uint32_t Length;
};
constexpr std::uint32_t ABORT_PASS = 0xFFFFFFFFu;

// Any entry, in full: its length, then its value through its source, kind
// and sense, with every fault they can raise.
[[gnu::noinline]] LongEntry any_entry(RuntimeContext& ctx, const std::uint8_t* e,
                                      std::uint32_t left, std::int32_t offset,
                                      std::uint32_t last) {
  if (left < test_entry_head_length(e[0], e[1])) return {0, 0};
  const std::uint32_t length = test_entry_length(e);
  if (left < length) return {0, 0};
  PassState s;
  s.LastValue = last;
  const std::uint32_t v = entry_value(ctx, e, offset, s);
  return {v, s.Abort ? ABORT_PASS : length};
}

// A direct comparison of C, M, F or L with a constant whose index is inside
// its area: the common entry after the bit tests, timed on its own. Its own
// function, optimised for speed, entered from the long way, which is laid out
// for size and out of the walk's way.
[[gnu::noinline, gnu::hot]] LongEntry immediate_comparison(const RuntimeContext& ctx,
                                                           const std::uint8_t* e,
                                                           std::uint32_t kind, std::uint32_t sense,
                                                           std::uint32_t i, std::uint32_t length) {
  const bool holds = operands_hold(ctx, e, static_cast<std::uint8_t>(kind), i, SECOND_IMMEDIATE,
                                   get_u16le(e + 6));
  // Senses on a comparison's raw state: state and written value give the
  // outcome, their negations its opposite, the edges never hold.
  constexpr std::uint32_t WHEN_HOLDS = 1u << SENSE_STATE | 1u << SENSE_WRITTEN;
  constexpr std::uint32_t WHEN_NOT = 1u << SENSE_NOT_STATE | 1u << SENSE_NOT_WRITTEN;
  return {((holds ? WHEN_HOLDS : WHEN_NOT) >> sense) & 1u, length};
}

// Every entry that is not a direct test of a bit variable, and every entry
// that faults: kept out of the walk's loop so that its registers stay with the
// common case. `left` (at least 4) is what the image holds from e on; `last`
// is the value of the entry before, which a bad sense repeats.
[[gnu::noinline, gnu::cold]] LongEntry long_entry(RuntimeContext& ctx, const std::uint8_t* e,
                                                   std::uint32_t left, std::int32_t offset,
                                                   std::uint32_t last) {
  // A direct comparison with a constant is the common entry here: it skips
  // the decoding that indirect entries and faults need.
  const std::uint8_t kind = e[1] & 0x0Fu;
  const std::uint8_t sense = e[1] >> 4;
  if (left >= 8 && ((e[0] >> 2) & 3u) == SOURCE_VARIABLE && kind >= KIND_C && kind <= KIND_L
      && sense < 6 && ((e[5] >> 2) & 3u) == SECOND_IMMEDIATE) {
    const std::uint32_t length = kind <= KIND_M ? 8u : 12u;
    const std::uint32_t i = get_u16le(e + 2);
    if (left >= length && i < ctx.AreaCount[kind]) {
      return immediate_comparison(ctx, e, kind, sense, i, length);
    }
  }
  return any_entry(ctx, e, left, offset, last);
}

[[gnu::noinline, gnu::cold]] void combination_fault(RuntimeContext& ctx, std::int32_t offset) {
  raise_fault(ctx, FAULT_COMBINATION, PROGRAM_FAULT_BIT, offset);
}

// What the test lists of one pass share: the OR group's saved result carries
// over from one list to the next, and a bad sense repeats the value before it.
struct ListCarry {
  std::uint32_t GroupSaved = 1;
  std::uint32_t LastValue = 0;
};

// How a test list ended.
enum class ListEnd { Closed, PastImage, Aborted };

// Reads the test list that starts at pos and evaluates it on the way into r:
// pos ends on the byte that closes the list (the next action record or the end
// marker). PastImage when the image ends before that byte or an entry runs
// past its end; Aborted when an entry ended the pass.
inline ListEnd evaluate_list(RuntimeContext& ctx, const std::uint8_t* image, std::uint32_t size,
                             std::uint32_t& pos, std::int32_t offset, ListCarry& carry,
                             std::uint32_t& r) {
  const std::uint8_t* p = image + pos;
  const std::uint8_t* const end = image + size;
  std::uint32_t result = 1;
  std::uint32_t saved = carry.GroupSaved;
  std::uint32_t last = carry.LastValue;
  bool after_or = false;  // the entry before had code 1
  ListEnd how = ListEnd::PastImage;
  for (;;) {
    const auto left = static_cast<std::uint32_t>(end - p);
    if (left < 4) {
      // Only an action record or the end marker can stand in the last bytes.
      if (left > 0 && *p >= FIRST_OPCODE) how = ListEnd::Closed;
      break;
    }
    // The four bytes every entry and every action record has: flags, sense
    // and kind, index.
    const std::uint32_t head = get_u32le(p);
    if ((head & 0x80u) != 0) {
      how = ListEnd::Closed;
      break;
    }
    const std::uint32_t sense = BIT_SENSES[(head >> 8) & 0xFFu];
    const std::uint32_t kind = (head >> 8) & 3u;
    const std::uint32_t i = head >> 16;
    std::uint32_t length = 4;
    // Direct tests of bit variables are most of every program: they are read
    // here, everything else (and every fault) goes the long way.
    if ((head & 0x0Cu) == 0 && sense != 0 && i < ctx.AreaCount[kind]) {
      last = (ctx.BitArea[kind][i] & sense & 0xFFu) == (sense >> 8);
    } else {
      const LongEntry got = long_entry(ctx, p, left, offset, last);
      if (got.Length == 0) break;
      if (got.Length == ABORT_PASS) return ListEnd::Aborted;
      last = got.Value;
      length = got.Length;
    }
    const std::uint32_t code = head & 3u;
    if (code == CODE_AND) {
      result &= last;
    } else if (code == CODE_OR) {
      if (!after_or) {
        saved = result;
        result = 0;
      }
      result |= last;
    } else if (code == CODE_OR_CLOSE) {
      result = (result | last) & saved;
    } else {
      combination_fault(ctx, offset);
    }
    after_or = code == CODE_OR;
    p += length;
  }
  pos = static_cast<std::uint32_t>(p - image);
  r = result;
  carry.GroupSaved = saved;
  carry.LastValue = last;
  return how;
}

// Finds the end of the test list starting at pos: the first byte of 0x80 or
// above. Returns false when the image ends before it, or an entry runs past
// its end.
bool scan_list(const std::uint8_t* image, std::uint32_t size, std::uint32_t& pos) {
  while (pos < size) {
    const std::uint8_t* e = image + pos;
    if (e[0] >= FIRST_OPCODE) return true;
    if (size - pos < 4 || size - pos < test_entry_head_length(e[0], e[1])) return false;
    const std::uint32_t length = test_entry_length(e);
    if (size - pos < length) return false;
    pos += length;
  }
  return false;
}

// An opcode outside the table, a mode above 10, or an Indexed operand whose
// word lies outside M: the fault instead of the action.
[[gnu::noinline, gnu::cold]] void action_fault(RuntimeContext& ctx, std::uint8_t opcode,
                                               std::uint8_t mode, std::int32_t offset) {
  if (opcode < FIRST_OPCODE || opcode > LAST_OPCODE) {
    raise_fault(ctx, FAULT_OPCODE, PROGRAM_FAULT_BIT, offset);
  } else if (mode >= MODE_COUNT) {
    raise_fault(ctx, FAULT_MODE, ACTION_FAULT_BIT, offset);
  } else {
    raise_fault(ctx, FAULT_BOUNDS, PROGRAM_FAULT_BIT, offset);
  }
}

// A record's place in the action table is the sum of two small tables, one
// by its opcode byte and one by its mode byte, so that the checks of both
// bytes and the table index are one addition and one comparison. A sum of
// SHAPE_LONG or more is a record that needs more than its 16-bit field: its
// operand follows the head (SHAPE_LONG), is read from M (SHAPE_INDEXED), or
// it has no routine at all (SHAPE_INVALID).
constexpr std::uint32_t SHAPE_LONG = 0x400;
constexpr std::uint32_t SHAPE_INDEXED = 0x800;
constexpr std::uint32_t SHAPE_INVALID = 0x8000;
constexpr std::uint32_t SHAPE_COLUMN = 0x3FF;  // the index into the action table

constexpr std::array<std::uint16_t, 256> make_opcode_rows() {
  std::array<std::uint16_t, 256> t{};
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    t[byte] = static_cast<std::uint16_t>(byte >= FIRST_OPCODE && byte <= LAST_OPCODE
                                             ? (byte - FIRST_OPCODE) * MODE_COUNT
                                             : SHAPE_INVALID);
  }
  return t;
}
constexpr std::array<std::uint16_t, 256> OPCODE_ROWS = make_opcode_rows();

constexpr std::array<std::uint16_t, 256> make_mode_columns() {
  std::array<std::uint16_t, 256> t{};
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    const std::uint32_t mode = byte >> 4;
    const std::uint32_t how = mode >= MODE_COUNT                               ? SHAPE_INVALID
                              : mode == LongConstant || mode == FloatConstant ? SHAPE_LONG
                              : mode == Indexed                               ? SHAPE_INDEXED
                                                                              : 0u;
    t[byte] = static_cast<std::uint16_t>(mode | how);
  }
  return t;
}
constexpr std::array<std::uint16_t, 256> MODE_COLUMNS = make_mode_columns();

// How many bytes from a record's start on hold at least the longest record and
// one byte more.
constexpr std::uint32_t ROOMY = 9;

// A record's length from its mode column: 8 with a long operand, else 4.
constexpr std::uint32_t record_length(std::uint32_t column) {
  static_assert(SHAPE_LONG >> 8 == 4);
  return 4u + ((column >> 8) & 4u);
}
static_assert(record_length(MODE_COLUMNS[LongConstant << 4]) == 8);
static_assert(record_length(MODE_COLUMNS[FloatConstant << 4]) == 8);
static_assert(record_length(MODE_COLUMNS[Indexed << 4]) == 4);
static_assert(record_length(MODE_COLUMNS[0xF0]) == 4);

// Calls the action whose record starts with the four bytes `head` at `at`,
// whose mode byte gave `column`; an 8-byte record's long operand follows at
// record + 4.
[[gnu::always_inline]] inline void execute_action(RuntimeContext& ctx, std::uint32_t head,
                                                  std::uint32_t column, const std::uint8_t* record,
                                                  std::uint32_t at, std::uint32_t next,
                                                  std::uint32_t condition) {
  const auto offset = static_cast<std::int32_t>(at);
  std::uint32_t entry = OPCODE_ROWS[head & 0xFFu] + column;
  std::uint32_t b = head >> 16;
  if (entry >= SHAPE_LONG) [[unlikely]] {
    const auto opcode = static_cast<std::uint8_t>(head);
    const auto mode = static_cast<std::uint8_t>((head >> 12) & 0x0Fu);
    if (entry >= SHAPE_INVALID) return action_fault(ctx, opcode, mode, offset);
    if ((entry & SHAPE_LONG) != 0) {
      b = get_u32le(record + 4);
    } else {
      if (b >= ctx.AreaCount[AREA_M]) return action_fault(ctx, opcode, mode, offset);
      b = ctx.M[b];
    }
    entry &= SHAPE_COLUMN;
  }
  // JumpDisplacement and ReturnPosition are -1 and NO_POSITION here: the pass
  // starts with them so, and every redirection puts them back.
  ctx.NextPosition = next;
  ctx.Actions[entry](ctx, static_cast<std::uint8_t>((head >> 8) & 0x0Fu), b, offset, condition);
}

// Whether the action just called left the walk where it was going: neither a
// jump nor a return pending: two comparisons of memory with a constant.
inline bool not_redirected(const RuntimeContext& ctx) {
  return ctx.JumpDisplacement == -1 && ctx.ReturnPosition == NO_POSITION;
}

// Where the walk goes on after the action at `at` whose list ended at `next`,
// once the action redirected it; a jump set by the action wins over a return.
[[gnu::noinline]] std::int64_t continuation(RuntimeContext& ctx, std::uint32_t at,
                                            std::uint32_t next) {
  std::int64_t to = next;
  if (ctx.ReturnPosition != NO_POSITION) {
    to = ctx.ReturnPosition;
    ctx.ReturnPosition = NO_POSITION;
  }
  if (ctx.JumpDisplacement != -1) {
    to = std::int64_t{at} + ctx.JumpDisplacement;
    ctx.JumpDisplacement = -1;
  }
  return to;
}

void end_of_pass(RuntimeContext& ctx) {
  apply_forces(ctx);
  commit_changes(ctx);
  update_timers(ctx);
  ctx.U[U_FIRST_PASS] = BIT_OFF;
}

// Whether the pass begun at tick `started` has outlasted the watchdog; raises
// its fault with the offset of the step the walk was about to take. Out of
// line and marked rare, so that its call does not take the loop's registers.
[[gnu::noinline, gnu::cold]] bool watchdog_expired(RuntimeContext& ctx, std::uint32_t started,
                                                   std::uint32_t at) {
  if (read_tick(ctx.Time) - started < ctx.WatchdogMs) return false;
  raise_fault(ctx, FAULT_WATCHDOG, PROGRAM_FAULT_BIT, static_cast<std::int32_t>(at));
  return true;
}

void walk_fault(RuntimeContext& ctx, std::uint32_t at) {
  raise_fault(ctx, FAULT_BOUNDS, PROGRAM_FAULT_BIT, static_cast<std::int32_t>(at));
}

}  // namespace

void run_pass(RuntimeContext& ctx) {
  if (!ctx.Image) {
    raise_fault_keep_offset(ctx, FAULT_NO_PROGRAM, PROGRAM_FAULT_BIT);
    return;
  }
  const std::uint8_t* image = ctx.Image.get();
  const std::uint32_t size = ctx.ImageSize;
  // Entries before the first action record belong to no action.
  std::uint32_t at = 0;
  if (!scan_list(image, size, at)) return walk_fault(ctx, at);
  if (image[at] == END_MARKER) return end_of_pass(ctx);

  ListCarry carry;
  const std::uint32_t started = read_tick(ctx.Time);
  std::uint32_t until_watchdog = WATCHDOG_STRIDE;
  ctx.JumpDisplacement = -1;
  ctx.ReturnPosition = NO_POSITION;
  for (;;) {
    // at < size. Away from the image's end one comparison shows that the
    // record (at most 8 bytes) and the byte after it are inside the image;
    // near it, a record cut short, or one with nothing after it (no end
    // marker can follow), is a walk outside the image.
    const std::uint32_t left = size - at;
    if (left < ROOMY) [[unlikely]] {
      if (left < 4 || left <= record_length(MODE_COLUMNS[image[at + 1]])) {
        return walk_fault(ctx, at);
      }
    }
    const std::uint32_t column = MODE_COLUMNS[image[at + 1]];
    std::uint32_t next = at + record_length(column);
    std::uint32_t condition = 1;
    // An empty list (the byte after the record is the next record or the end
    // marker) is the condition 1 and changes nothing the lists carry: one look
    // at one byte instead of the list's setup.
    if (image[next] < FIRST_OPCODE) {
      const ListEnd end =
          evaluate_list(ctx, image, size, next, static_cast<std::int32_t>(at), carry, condition);
      if (end == ListEnd::Aborted) return;
      if (end == ListEnd::PastImage) return walk_fault(ctx, at);
    }
    // The record is read once, whole, only now: kept across the list it
    // would take a register from the entries.
    execute_action(ctx, get_u32le(image + at), column, image + at, at, next, condition);
    // A closed list ends on a byte inside the image: only a redirection needs
    // its target checked.
    std::uint32_t to = next;
    if (!not_redirected(ctx)) {
      const std::int64_t target = continuation(ctx, at, next);
      if (target < 0 || target >= std::int64_t{size}) return walk_fault(ctx, at);
      to = static_cast<std::uint32_t>(target);
    }
    if (image[to] == END_MARKER) break;
    at = to;
    // A program that loops for ever would freeze the controller and the link
    // through which a mended program could be downloaded: cut such a pass off.
    if (--until_watchdog == 0) {
      until_watchdog = WATCHDOG_STRIDE;
      if (watchdog_expired(ctx, started, at)) return;
    }
  }
  end_of_pass(ctx);
}

std::unique_ptr<RuntimeContext> make_controller() {
  auto ctx = make_runtime_context();
  ctx->Actions = action_table();
  return ctx;
}
