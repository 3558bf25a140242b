#include "interp/pass.hpp"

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

// What lives for one pass: the OR group's saved result carries over from one
// test list to the next, and a bad sense repeats the value before it.
struct PassState {
  std::uint32_t GroupSaved = 1;
  std::uint32_t LastValue = 0;
  bool Abort = false;
};

bool word_index_ok(RuntimeContext& ctx, std::uint32_t index, std::int32_t offset) {
  if (index < ctx.AreaCount[AREA_M]) return true;
  raise_fault(ctx, FAULT_BOUNDS, PROGRAM_FAULT_BIT, offset);
  return false;
}

template <typename T>
bool compare_values(T x, T y, std::uint8_t op) {
  switch (op) {
    case OP_EQUAL: return x == y;
    case OP_NOT_EQUAL: return x != y;
    case OP_LESS: return x < y;
    default: return x > y;
  }
}

bool compare_words(std::uint16_t x, std::uint16_t y, std::uint8_t mode) {
  const std::uint8_t op = mode & 3u;
  if (mode & COMPARE_SIGNED) {
    return compare_values(static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), op);
  }
  return compare_values(x, y, op);
}

bool compare_longs(std::uint32_t x, std::uint32_t y, std::uint8_t mode) {
  const std::uint8_t op = mode & 3u;
  if (mode & COMPARE_SIGNED) {
    return compare_values(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), op);
  }
  return compare_values(x, y, op);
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
  bool holds = false;
  switch (kind) {
    case KIND_C:
    case KIND_M: {
      const std::uint16_t x = kind == KIND_C ? ctx.C[i] : ctx.M[i];
      const std::uint16_t y = source == SECOND_IMMEDIATE ? static_cast<std::uint16_t>(k)
                              : source == SECOND_C     ? ctx.C[k]
                                                       : ctx.M[k];
      holds = compare_words(x, y, mode);
      break;
    }
    case KIND_F: {
      const float y = source == SECOND_IMMEDIATE ? get_f32le(e + 8) : ctx.F[k];
      holds = compare_values(ctx.F[i], y, mode & 3u);
      break;
    }
    default: {
      const std::uint32_t y = source == SECOND_IMMEDIATE ? get_u32le(e + 8) : ctx.L[k];
      holds = compare_longs(ctx.L[i], y, mode);
      break;
    }
  }
  return holds ? RAW_TRUE : RAW_FALSE;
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

// Reads the test list that starts at pos and evaluates it on the way: pos
// ends on the byte that closes the list (the next action record or the end
// marker). Returns false when the image ends before that byte or an entry runs
// past its end; s.Abort is set when an entry ended the pass.
bool evaluate_list(RuntimeContext& ctx, const std::uint8_t* image, std::uint32_t size,
                   std::uint32_t& pos, std::int32_t offset, PassState& s, std::uint32_t& r) {
  std::uint32_t result = 1;
  std::uint32_t saved = s.GroupSaved;
  bool after_or = false;  // the entry before had code 1
  bool closed = false;
  while (pos < size) {
    const std::uint8_t* e = image + pos;
    if (e[0] >= FIRST_OPCODE) {
      closed = true;
      break;
    }
    if (size - pos < 4) break;
    std::uint32_t length = 4;
    std::uint32_t v = 0;
    const std::uint8_t kind = e[1] & 0x0Fu;
    const std::uint8_t sense = e[1] >> 4;
    const std::uint32_t i = get_u16le(e + 2);
    // Direct tests of bit variables are most of every program: they are read
    // here, everything else (and every fault) goes the long way.
    if ((e[0] & 0x0Cu) == 0 && kind <= KIND_T && i < ctx.AreaCount[kind] && sense < 6) {
      v = (ctx.BitArea[kind][i] & SENSES[sense].Mask) == SENSES[sense].Expected;
    } else {
      if (size - pos < test_entry_head_length(e[0], e[1])) break;
      length = test_entry_length(e);
      if (size - pos < length) break;
      v = entry_value(ctx, e, offset, s);
    }
    if (s.Abort) return true;
    s.LastValue = v;
    const std::uint32_t code = e[0] & 3u;
    if (code == CODE_AND) {
      result &= v;
    } else if (code == CODE_OR) {
      if (!after_or) {
        saved = result;
        result = 0;
      }
      result |= v;
    } else if (code == CODE_OR_CLOSE) {
      result = (result | v) & saved;
    } else {
      raise_fault(ctx, FAULT_COMBINATION, PROGRAM_FAULT_BIT, offset);
    }
    after_or = code == CODE_OR;
    pos += length;
  }
  r = result;
  s.GroupSaved = saved;
  return closed;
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

void execute_action(RuntimeContext& ctx, const std::uint8_t* record, std::uint32_t at,
                    std::uint32_t next, std::uint32_t condition) {
  const auto offset = static_cast<std::int32_t>(at);
  const std::uint8_t opcode = record[0];
  const std::uint8_t mode = record[1] >> 4;
  if (opcode < FIRST_OPCODE || opcode > LAST_OPCODE) {
    raise_fault(ctx, FAULT_OPCODE, PROGRAM_FAULT_BIT, offset);
    return;
  }
  if (mode >= MODE_COUNT) {
    raise_fault(ctx, FAULT_MODE, ACTION_FAULT_BIT, offset);
    return;
  }
  std::uint32_t b = get_u16le(record + 2);
  if (mode == Indexed) {
    if (!word_index_ok(ctx, b, offset)) return;
    b = ctx.M[b];
  } else if (mode == LongConstant || mode == FloatConstant) {
    b = get_u32le(record + 4);
  }
  ctx.JumpDisplacement = -1;
  ctx.ReturnPosition = NO_POSITION;
  ctx.NextPosition = next;
  ctx.Actions[action_index(opcode, mode)](ctx, record[1] & 0x0Fu, b, offset, condition);
}

// Where the walk goes on after the action at `at` whose list ended at `next`;
// a jump set by the action wins over a return.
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

  PassState s;
  const std::uint32_t started = read_tick(ctx.Time);
  std::uint32_t executed = 0;
  for (;;) {
    if (size - at < 2 || size - at < action_record_length(image[at + 1])) {
      return walk_fault(ctx, at);
    }
    std::uint32_t next = at + action_record_length(image[at + 1]);
    std::uint32_t condition = 1;
    if (!evaluate_list(ctx, image, size, next, static_cast<std::int32_t>(at), s, condition)) {
      return walk_fault(ctx, at);
    }
    if (s.Abort) return;
    execute_action(ctx, image + at, at, next, condition);
    const std::int64_t to = continuation(ctx, at, next);
    if (to < 0 || to >= std::int64_t{size}) return walk_fault(ctx, at);
    if (image[to] == END_MARKER) break;
    at = static_cast<std::uint32_t>(to);
    // A program that loops for ever would freeze the controller and the link
    // through which a mended program could be downloaded: cut such a pass off.
    if (++executed % WATCHDOG_STRIDE == 0 && read_tick(ctx.Time) - started >= ctx.WatchdogMs) {
      raise_fault(ctx, FAULT_WATCHDOG, PROGRAM_FAULT_BIT, static_cast<std::int32_t>(at));
      return;
    }
  }
  end_of_pass(ctx);
}

std::unique_ptr<RuntimeContext> make_controller() {
  auto ctx = make_runtime_context();
  fill_action_table(ctx->Actions);
  return ctx;
}
