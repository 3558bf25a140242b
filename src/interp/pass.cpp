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
bool operands_hold(const RuntimeContext& ctx, const std::uint8_t* e, std::uint8_t kind,
                   std::uint32_t i, std::uint8_t source, std::uint32_t k) {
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

// Every entry that the list's own loop does not read (indirect entries, the
// accumulator's and words' bits, comparisons with a variable), and every
// entry that faults, in full: its length, then its value through its source,
// kind and sense, with every fault they can raise, a combination code 3's
// last. Kept out of the loop so that its registers stay with the common case.
// `left` (at least 4) is what the image holds from e on; `last` is the value
// of the entry before, which a bad sense repeats.
[[gnu::noinline, gnu::cold]] LongEntry long_entry(RuntimeContext& ctx, const std::uint8_t* e,
                                                  std::uint32_t left, std::int32_t offset,
                                                  std::uint32_t last) {
  if (left < test_entry_head_length(e[0], e[1])) return {0, 0};
  const std::uint32_t length = test_entry_length(e);
  if (left < length) return {0, 0};
  PassState s;
  s.LastValue = last;
  const std::uint32_t v = entry_value(ctx, e, offset, s);
  if (s.Abort) return {0, ABORT_PASS};
  if ((e[0] & 3u) == 3u) raise_fault(ctx, FAULT_COMBINATION, PROGRAM_FAULT_BIT, offset);
  return {v, length};
}

// The state a list's entries pass on, in bits 3..6 of one byte: the running
// result, the OR group's saved result, whether the entry before had code 1,
// and the value of the entry before. The low three bits are left free for the
// entry's combination code and value, so that the two make a table index
// without a shift.
constexpr std::uint32_t LIST_RESULT = 8;
constexpr std::uint32_t LIST_SAVED = 16;
constexpr std::uint32_t LIST_AFTER_OR = 32;
constexpr std::uint32_t LIST_LAST = 64;

// The state after an entry, by the state before, the entry's combination code
// and its value: index state | code << 1 | value. One load instead of a
// branch per code, which successive entries would mispredict. Code 3 leaves
// the result as it was (its fault is raised where the entry is read).
constexpr std::array<std::uint8_t, 128> make_combinations() {
  std::array<std::uint8_t, 128> t{};
  for (std::uint32_t state = 0; state < 128; state += LIST_RESULT) {
    for (std::uint32_t code = 0; code < 4; ++code) {
      for (std::uint32_t v = 0; v < 2; ++v) {
        std::uint32_t r = (state & LIST_RESULT) != 0 ? 1u : 0u;
        std::uint32_t saved = (state & LIST_SAVED) != 0 ? 1u : 0u;
        if (code == CODE_AND) {
          r &= v;
        } else if (code == CODE_OR) {
          if ((state & LIST_AFTER_OR) == 0) {
            saved = r;
            r = 0;
          }
          r |= v;
        } else if (code == CODE_OR_CLOSE) {
          r = (r | v) & saved;
        }
        t[state | code << 1 | v] = static_cast<std::uint8_t>(
            (r != 0 ? LIST_RESULT : 0u) | (saved != 0 ? LIST_SAVED : 0u)
            | (code == CODE_OR ? LIST_AFTER_OR : 0u) | (v != 0 ? LIST_LAST : 0u));
      }
    }
  }
  return t;
}
constexpr std::array<std::uint8_t, 128> COMBINATIONS = make_combinations();

// How the two operands of a comparison stand: the first below, equal to or
// above the second, or (floats) unordered.
constexpr std::uint32_t RELATION_BELOW = 0;
constexpr std::uint32_t RELATION_EQUAL = 1;
constexpr std::uint32_t RELATION_ABOVE = 2;
constexpr std::uint32_t RELATION_UNORDERED = 3;

// Per sense and operator (index sense << 2 | operator): the entry's value for
// each relation, bit by relation. The senses read a comparison's raw state:
// state and written value give the outcome, their negations its opposite, the
// edges never hold. No operator holds for unordered floats but "not equal".
constexpr std::array<std::uint8_t, 24> make_compare_values() {
  std::array<std::uint8_t, 24> t{};
  for (std::uint32_t sense = 0; sense < 6; ++sense) {
    for (std::uint32_t op = 0; op < 4; ++op) {
      std::uint32_t holds = 0;
      for (std::uint32_t rel = 0; rel < 4; ++rel) {
        const bool h = op == OP_EQUAL       ? rel == RELATION_EQUAL
                       : op == OP_NOT_EQUAL ? rel != RELATION_EQUAL
                       : op == OP_LESS      ? rel == RELATION_BELOW
                                            : rel == RELATION_ABOVE;
        if (h) holds |= 1u << rel;
      }
      const bool when_holds = sense == SENSE_STATE || sense == SENSE_WRITTEN;
      const bool when_not = sense == SENSE_NOT_STATE || sense == SENSE_NOT_WRITTEN;
      t[sense << 2 | op] =
          static_cast<std::uint8_t>(when_holds ? holds : when_not ? ~holds & 15u : 0u);
    }
  }
  return t;
}
constexpr std::array<std::uint8_t, 24> COMPARE_VALUES = make_compare_values();

// Per sense (row) and bit cell (column): the sense's value of the cell, so
// that a bit test is one load.
constexpr std::array<std::uint8_t, 6 * 256> make_cell_values() {
  std::array<std::uint8_t, 6 * 256> t{};
  for (std::uint32_t sense = 0; sense < 6; ++sense) {
    for (std::uint32_t cell = 0; cell < 256; ++cell) {
      t[sense << 8 | cell] = (cell & SENSES[sense].Mask) == SENSES[sense].Expected ? 1 : 0;
    }
  }
  return t;
}
constexpr std::array<std::uint8_t, 6 * 256> CELL_VALUES = make_cell_values();

// Per value of an entry's byte 1 (sense and kind), for a valid sense: on a bit
// area (kinds I, O, U, T) ENTRY_BIT with the sense's row of CELL_VALUES in the
// high byte; on a comparison (kinds C, M, F, L) ENTRY_COMPARE with the
// sense's row of COMPARE_VALUES. 0 for every other byte, which takes the long
// way. Read as signed, a bit test is above 0 and a comparison below.
constexpr std::uint32_t ENTRY_BIT = 1;
constexpr std::uint32_t ENTRY_COMPARE = 0x8000;
constexpr std::array<std::uint16_t, 256> make_entry_kinds() {
  std::array<std::uint16_t, 256> t{};
  for (std::uint32_t sense = 0; sense < 6; ++sense) {
    for (std::uint32_t kind = KIND_I; kind <= KIND_T; ++kind) {
      t[sense << 4 | kind] = static_cast<std::uint16_t>(ENTRY_BIT | sense << 8);
    }
    for (std::uint32_t kind = KIND_C; kind <= KIND_L; ++kind) {
      t[sense << 4 | kind] = static_cast<std::uint16_t>(ENTRY_COMPARE | sense << 2);
    }
  }
  return t;
}
constexpr std::array<std::uint16_t, 256> ENTRY_KINDS = make_entry_kinds();

// The value of the comparison of kind C, M, F or L at e with its constant,
// read through the sense whose row of COMPARE_VALUES is `row`; its first
// operand of index i is inside its area and the entry's 12 bytes inside the
// image. Words are compared as the high halves of longs, so that one
// comparison serves both; the relation, not the operator, is computed, and
// the operator and sense pick the value from it.
[[gnu::always_inline]] inline std::uint32_t value_with_constant(const RuntimeContext& ctx,
                                                                const std::uint8_t* e,
                                                                std::uint32_t kind,
                                                                std::uint32_t i,
                                                                std::uint32_t row) {
  const std::uint8_t mode = e[5];
  std::uint32_t relation;
  if (kind == KIND_F) {
    const float x = ctx.F[i];
    const float y = get_f32le(e + 8);
    relation = std::uint32_t{x > y} * RELATION_ABOVE + std::uint32_t{x == y}
               + std::uint32_t{x != x || y != y} * RELATION_UNORDERED;
  } else {
    std::uint32_t x = ctx.L[i];
    std::uint32_t y = get_u32le(e + 8);
    if (kind != KIND_L) {
      x = std::uint32_t{kind == KIND_C ? ctx.C[i] : ctx.M[i]} << 16;
      y = std::uint32_t{get_u16le(e + 6)} << 16;
    }
    // Signed order is unsigned order with both sign bits flipped.
    const std::uint32_t flip = (mode & COMPARE_SIGNED) != 0 ? 0x80000000u : 0u;
    x ^= flip;
    y ^= flip;
    relation = std::uint32_t{x > y} * RELATION_ABOVE + std::uint32_t{x == y};
  }
  return (COMPARE_VALUES[row | (mode & 3u)] >> relation) & 1u;
}

// What the test lists of one pass share, in the bits of the list state: the
// OR group's saved result carries over from one list to the next, and a bad
// sense repeats the value before it.
struct ListCarry {
  std::uint32_t Bits = LIST_SAVED;
};

// How a test list ended.
enum class ListEnd { Closed, PastImage, Aborted };

// Before `roomy` twelve bytes are left at least: the longest entry.
constexpr std::uint32_t LIST_ROOMY = 12;

// Reads the test list that starts at pos and evaluates it on the way into r:
// pos ends on the byte that closes the list (the next action record or the end
// marker). PastImage when the image ends before that byte or an entry runs
// past its end; Aborted when an entry ended the pass.
inline ListEnd evaluate_list(RuntimeContext& ctx, const std::uint8_t* image, std::uint32_t size,
                             std::uint32_t& pos, std::int32_t offset, ListCarry& carry,
                             std::uint32_t& r) {
  const std::uint8_t* p = image + pos;
  const std::uint8_t* const end = image + size;
  const std::uint8_t* const roomy = size >= LIST_ROOMY ? end - (LIST_ROOMY - 1) : image;
  std::uint32_t state = carry.Bits | LIST_RESULT;
  ListEnd how = ListEnd::PastImage;
  for (;;) {
    // The four bytes every entry and every action record has: flags, sense
    // and kind, index.
    std::uint32_t head;
    std::uint32_t length = 4;
    std::uint32_t v;
    if (p < roomy) [[likely]] {
      // Direct tests of bit variables and direct comparisons with a constant
      // are most of every program: they are read here, everything else (and
      // every fault) goes the long way. One test of the first byte shows that
      // the list goes on (below 0x80), that the entry names its variable
      // directly and that its combination code is valid. Each byte is loaded
      // on its own: cheaper than its shifts out of one word.
      head = p[0];
      const std::uint32_t flags = head & 0x8Fu;
      const std::uint32_t sense_kind = p[1];
      const std::uint32_t kind = sense_kind & 7u;
      const auto info = static_cast<std::int16_t>(ENTRY_KINDS[sense_kind]);
      const std::uint32_t i = get_u16le(p + 2);
      // Every kind byte names one of the eight area counts, the bad ones
      // (kinds 8..15) too, which the table then sends the long way.
      if (flags <= CODE_OR_CLOSE && i < ctx.AreaCount[kind]) {
        if (info > 0) {
          v = CELL_VALUES[(static_cast<std::uint32_t>(info) & 0xFF00u) + ctx.BitArea[kind][i]];
        } else if (info < 0 && ((p[5] >> 2) & 3u) == SECOND_IMMEDIATE) {
          v = value_with_constant(ctx, p, kind, i, static_cast<std::uint32_t>(info) & 0xFFu);
          length = kind <= KIND_M ? 8u : 12u;
        } else {
          goto long_way;
        }
        state = COMBINATIONS[state | flags << 1 | v];
        p += length;
        continue;
      }
      if ((head & 0x80u) != 0) {
        how = ListEnd::Closed;
        break;
      }
    } else {
      const auto left = static_cast<std::uint32_t>(end - p);
      if (left < 4) {
        // Only an action record or the end marker can stand in the last bytes.
        if (left > 0 && *p >= FIRST_OPCODE) how = ListEnd::Closed;
        break;
      }
      head = p[0];
      if ((head & 0x80u) != 0) {
        how = ListEnd::Closed;
        break;
      }
    }
  long_way:
    const LongEntry got = long_entry(ctx, p, static_cast<std::uint32_t>(end - p), offset,
                                     (state & LIST_LAST) != 0 ? 1u : 0u);
    if (got.Length == 0) break;
    if (got.Length == ABORT_PASS) return ListEnd::Aborted;
    state = COMBINATIONS[state | (head & 3u) << 1 | got.Value];
    p += got.Length;
  }
  pos = static_cast<std::uint32_t>(p - image);
  r = (state / LIST_RESULT) & 1u;
  carry.Bits = state & (LIST_SAVED | LIST_LAST);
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
// bytes and the table index are one look-up and one comparison. A sum of
// SHAPE_LONG or more is a record that needs more than its 16-bit field: its
// operand follows the head (SHAPE_LONG). A sum of SHAPE_CAREFUL or more is a
// step the walk's common case leaves to careful_step: an operand read from M
// (SHAPE_INDEXED), an action that may redirect the walk (SHAPE_FLOW), or no
// routine at all (SHAPE_INVALID: an opcode byte outside the table, the end
// marker among them, or a mode above 10).
constexpr std::uint32_t SHAPE_LONG = 0x400;
constexpr std::uint32_t SHAPE_INDEXED = 0x800;
constexpr std::uint32_t SHAPE_FLOW = 0x1000;
constexpr std::uint32_t SHAPE_INVALID = 0x8000;
constexpr std::uint32_t SHAPE_CAREFUL = SHAPE_INDEXED;
constexpr std::uint32_t SHAPE_COLUMN = 0x3FF;  // the index into the action table
static_assert(ACTION_TABLE_SIZE - 1 <= SHAPE_COLUMN);

// Only JUMP, CALL and RET move the walk elsewhere than the next record, and
// only CALL reads NextPosition.
constexpr bool redirects(std::uint32_t opcode) {
  return opcode == JUMP || opcode == CALL || opcode == RET;
}

constexpr std::array<std::uint16_t, 256> make_opcode_rows() {
  std::array<std::uint16_t, 256> t{};
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    const bool valid = byte >= FIRST_OPCODE && byte <= LAST_OPCODE;
    const std::uint32_t flow = redirects(byte) ? SHAPE_FLOW : 0u;
    t[byte] = static_cast<std::uint16_t>(valid ? (byte - FIRST_OPCODE) * MODE_COUNT + flow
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
static_assert(OPCODE_ROWS[END_MARKER] >= SHAPE_CAREFUL);

// The sum for every pair of a record's first two bytes, by their 16-bit
// little-endian value, so that the walk's common step finds it with one load.
// A program uses a few dozen pairs: only a few lines of the table are ever
// read.
constexpr std::array<std::uint16_t, 65536> make_pair_shapes() {
  std::array<std::uint16_t, 65536> t{};
  for (std::uint32_t pair = 0; pair < 65536; ++pair) {
    // Two invalid bytes would overflow 16 bits: the sum stops at invalid.
    const std::uint32_t sum = OPCODE_ROWS[pair & 0xFFu] + MODE_COLUMNS[pair >> 8];
    t[pair] = static_cast<std::uint16_t>(sum < SHAPE_INVALID ? sum : SHAPE_INVALID);
  }
  return t;
}
// Filled when the program starts, not by the compiler: 65,536 rounds pass
// the constant-evaluation step limit of some compilers.
const std::array<std::uint16_t, 65536> PAIR_SHAPES = make_pair_shapes();


// How many bytes from a record's start on hold at least the longest record and
// one byte more.
constexpr std::uint32_t ROOMY = 9;

// How many bytes of operand follow a record's head, from its mode column or
// its whole table sum: 4 with a long operand, else 0.
constexpr std::uint32_t operand_extra(std::uint32_t shape) {
  static_assert(SHAPE_LONG >> 8 == 4);
  return (shape >> 8) & 4u;
}

// A record's length from its mode column: 8 with a long operand, else 4.
constexpr std::uint32_t record_length(std::uint32_t column) { return 4u + operand_extra(column); }
static_assert(record_length(MODE_COLUMNS[LongConstant << 4]) == 8);
static_assert(record_length(MODE_COLUMNS[FloatConstant << 4]) == 8);
static_assert(record_length(MODE_COLUMNS[Indexed << 4]) == 4);
static_assert(record_length(MODE_COLUMNS[0xF0]) == 4);

// Calls the action whose record starts with the four bytes `head` at `at`,
// whose mode byte gave `column`; an 8-byte record's long operand follows at
// record + 4. Every shape: the invalid and the Indexed ones included.
void execute_action(RuntimeContext& ctx, std::uint32_t head, std::uint32_t column,
                    const std::uint8_t* record, std::uint32_t at, std::uint32_t next,
                    std::uint32_t condition) {
  const auto offset = static_cast<std::int32_t>(at);
  std::uint32_t entry = (OPCODE_ROWS[head & 0xFFu] + column) & ~SHAPE_FLOW;
  std::uint32_t b = head >> 16;
  if (entry >= SHAPE_LONG) {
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
// jump nor a return pending.
inline bool not_redirected(const RuntimeContext& ctx) {
  return ctx.JumpDisplacement == -1 && ctx.ReturnPosition == NO_POSITION;
}

// Where the walk goes on after the action at `at` whose list ended at `next`,
// once the action redirected it; a jump set by the action wins over a return.
std::int64_t continuation(RuntimeContext& ctx, std::uint32_t at, std::uint32_t next) {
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
// its fault with the offset of the step the walk was about to take. The walk
// counts its steps before it looks for the end marker, so the end marker is
// no step: a pass that has reached it is not cut off. Out of line and marked
// rare, so that its call does not take the loop's registers.
[[gnu::noinline, gnu::cold]] bool watchdog_expired(RuntimeContext& ctx, std::uint32_t started,
                                                   const std::uint8_t* image, std::uint32_t at) {
  if (image[at] == END_MARKER) return false;
  if (read_tick(ctx.Time) - started < ctx.WatchdogMs) return false;
  raise_fault(ctx, FAULT_WATCHDOG, PROGRAM_FAULT_BIT, static_cast<std::int32_t>(at));
  return true;
}

void walk_fault(RuntimeContext& ctx, std::uint32_t at) {
  raise_fault(ctx, FAULT_BOUNDS, PROGRAM_FAULT_BIT, static_cast<std::int32_t>(at));
}

// Where the walk goes after a step, or that the pass ended without its end.
constexpr std::uint32_t STOP_WALK = 0xFFFFFFFFu;

// One step at `at` (inside the image, not the end marker) with every check:
// a record near the image's end, an Indexed operand, an invalid record, an
// action that may redirect the walk. The next record's offset, or STOP_WALK
// once the step has ended the pass (a fault raised where it has to be).
[[gnu::noinline]] std::uint32_t careful_step(RuntimeContext& ctx, const std::uint8_t* image,
                                             std::uint32_t size, std::uint32_t at,
                                             ListCarry& carry) {
  // An action record has at least the four bytes of its head.
  const std::uint32_t left = size - at;
  if (left < 4) return walk_fault(ctx, at), STOP_WALK;
  const std::uint32_t column = MODE_COLUMNS[image[at + 1]];
  const std::uint32_t length = record_length(column);
  if (left < length) return walk_fault(ctx, at), STOP_WALK;
  std::uint32_t next = at + length;
  std::uint32_t condition = 1;
  if (next >= size || image[next] < FIRST_OPCODE) {
    const ListEnd end =
        evaluate_list(ctx, image, size, next, static_cast<std::int32_t>(at), carry, condition);
    if (end == ListEnd::Aborted) return STOP_WALK;
    if (end == ListEnd::PastImage) return walk_fault(ctx, at), STOP_WALK;
  }
  execute_action(ctx, get_u32le(image + at), column, image + at, at, next, condition);
  // A closed list ends on a byte inside the image: only a redirection needs
  // its target checked.
  if (not_redirected(ctx)) return next;
  const std::int64_t target = continuation(ctx, at, next);
  if (target < 0 || target >= std::int64_t{size}) return walk_fault(ctx, at), STOP_WALK;
  return static_cast<std::uint32_t>(target);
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
  // The first look at the clock comes after WATCHDOG_STRIDE steps: the count
  // is taken before each step, the first one included.
  std::uint32_t until_watchdog = WATCHDOG_STRIDE + 1;
  // Before `roomy` a record (at most 8 bytes) and the byte after it are
  // inside the image: one comparison instead of the checks of careful_step.
  const std::uint8_t* const roomy = image + (size >= ROOMY ? size - ROOMY + 1 : 0);
  ctx.JumpDisplacement = -1;
  ctx.ReturnPosition = NO_POSITION;
  for (;;) {
    // at < size: a closed list ends inside the image, and every redirection
    // is checked. A program that loops for ever would freeze the controller
    // and the link through which a mended program could be downloaded: such
    // a pass is cut off. The cut pass still ends like any other, so a write
    // that fixes what made the program loop (an input set over the link, say)
    // is committed and the next pass can see it; otherwise every pass would
    // be cut again before it could.
    if (--until_watchdog == 0) [[unlikely]] {
      until_watchdog = WATCHDOG_STRIDE;
      if (watchdog_expired(ctx, started, image, at)) break;
    }
    const std::uint8_t* record = image + at;
    std::uint32_t entry = SHAPE_INVALID;
    if (record < roomy) [[likely]] entry = PAIR_SHAPES[get_u16le(record)];
    if (entry >= SHAPE_CAREFUL) [[unlikely]] {
      if (record[0] == END_MARKER) break;
      at = careful_step(ctx, image, size, at, carry);
      if (at == STOP_WALK) return;
      continue;
    }
    // The common step: a whole record and the byte after it, its table
    // entry, and an action that goes on to the next record. Both forms of the
    // operand lie inside the image.
    const std::uint32_t extra = operand_extra(entry);
    const ActionFn action = ctx.Actions[entry & SHAPE_COLUMN];
    const auto offset = static_cast<std::int32_t>(at);
    // An empty list (the byte after the record is the next record or the end
    // marker) is the condition 1 and changes nothing the lists carry: one look
    // at one byte instead of the list's setup. The record's length is taken
    // by a branch, not computed from the table entry: the next record's
    // position then waits for no load, and the processor can be at the next
    // step while this one still reads its bytes.
    if (extra != 0) {
      if (record[8] >= FIRST_OPCODE) {
        action(ctx, static_cast<std::uint8_t>(record[1] & 0x0Fu), get_u32le(record + 4), offset, 1);
        at += 8;
        continue;
      }
    } else if (record[4] >= FIRST_OPCODE) {
      action(ctx, static_cast<std::uint8_t>(record[1] & 0x0Fu), get_u16le(record + 2), offset, 1);
      at += 4;
      continue;
    }
    std::uint32_t next = at + 4 + extra;
    std::uint32_t condition = 1;
    const ListEnd end = evaluate_list(ctx, image, size, next, offset, carry, condition);
    if (end == ListEnd::Aborted) return;
    if (end == ListEnd::PastImage) return walk_fault(ctx, at);
    // The operand is read only now: kept across the list it would take a
    // register from the entries.
    const std::uint32_t wide = get_u32le(record + 4);
    const std::uint32_t narrow = get_u16le(record + 2);
    const std::uint32_t b = extra != 0 ? wide : narrow;
    action(ctx, static_cast<std::uint8_t>(record[1] & 0x0Fu), b, offset, condition);
    at = next;
  }
  end_of_pass(ctx);
}

std::unique_ptr<RuntimeContext> make_controller() {
  auto ctx = make_runtime_context();
  ctx->Actions = action_table();
  return ctx;
}
