// A plain interpreter of the benchmark programs' images: every step decoded
// with switches where it stands, the action done in one switch on the opcode,
// nothing called through a table. It is the yardstick for the run-time's
// dispatch: what a straightforward interpreter of the same image, on the same
// cells, costs. It knows only what the generated programs use and gives up on
// anything else, so it is checked against the run-time before it is timed.

#include <bit>
#include <cmath>
#include <cstdint>

#include "bench_programs.hpp"
#include "image/image_format.hpp"
#include "interp/pass.hpp"
#include "memory/bit_write.hpp"
#include "memory/bytes.hpp"
#include "memory/runtime_context.hpp"

namespace {

// A comparison has no bit cell of its own, so its outcome is turned into a raw byte, this one or
// 0, and sensed() can then test it exactly like a cell.
constexpr std::uint8_t RAW_TRUE = 0xF0;

std::uint16_t low_word(std::uint32_t v) { return static_cast<std::uint16_t>(v & 0xFFFFu); }
// Sign-extends the low 16 bits, so 0xFFFF becomes -1 whatever the upper half held.
std::int32_t signed_word(std::uint32_t v) { return static_cast<std::int16_t>(low_word(v)); }

// Takes the three outcomes separately because a float NaN makes all of them false: OP_NOT_EQUAL
// then holds and the other three do not. Only the two low bits of op count, so callers pass the
// whole mode byte.
bool holds(std::uint32_t outcome_eq, std::uint32_t outcome_lt, std::uint32_t outcome_gt,
           std::uint8_t op) {
  switch (op & 3u) {
    case OP_EQUAL: return outcome_eq != 0;
    case OP_NOT_EQUAL: return outcome_eq == 0;
    case OP_LESS: return outcome_lt != 0;
    default: return outcome_gt != 0;
  }
}

// The raw state of the entry at e (a direct test), or false when the plain
// interpreter does not know it; `length` receives its length.
bool entry_raw(const RuntimeContext& ctx, const std::uint8_t* e, std::uint32_t left,
               std::uint8_t& raw, std::uint32_t& length) {
  // The caller has already made sure of four bytes at e; `left` only matters for the longer
  // comparison entries below.
  if (((e[0] >> 2) & 3u) != SOURCE_VARIABLE) return false;
  const std::uint8_t kind = e[1] & 0x0Fu;
  const std::uint32_t i = get_u16le(e + 2);
  if (kind <= KIND_T) {
    length = 4;
    if (i >= ctx.AreaCount[kind]) return false;
    raw = ctx.BitArea[kind][i];
    return true;
  }
  // A direct test takes 4 bytes, a comparison with a word constant 8, one with a float or long
  // constant 12. The length must be checked before e[5] and the constant are read, and the kind
  // before it indexes AreaCount.
  length = kind <= KIND_M ? 8u : 12u;
  if (kind > KIND_L || left < length || i >= ctx.AreaCount[kind]) return false;
  const std::uint8_t mode = e[5];
  if (((mode >> 2) & 3u) != SECOND_IMMEDIATE) return false;
  bool v = false;
  switch (kind) {
    case KIND_C:
    case KIND_M: {
      // Flipping the sign bit on both sides lets one unsigned compare serve signed values too: -1
      // (0xFFFF) becomes 0x7FFF and 1 becomes 0x8001, so -1 sorts below 1. Equality is not
      // affected.
      const std::uint32_t flip = (mode & COMPARE_SIGNED) != 0 ? 0x8000u : 0u;
      const std::uint32_t x = (kind == KIND_C ? ctx.C[i] : ctx.M[i]) ^ flip;
      const std::uint32_t y = get_u16le(e + 6) ^ flip;
      v = holds(x == y, x < y, x > y, mode);
      break;
    }
    case KIND_F: {
      const float x = ctx.F[i];
      const float y = get_f32le(e + 8);
      v = holds(x == y, x < y, x > y, mode);
      break;
    }
    default: {
      const std::uint32_t flip = (mode & COMPARE_SIGNED) != 0 ? 0x80000000u : 0u;
      const std::uint32_t x = ctx.L[i] ^ flip;
      const std::uint32_t y = get_u32le(e + 8) ^ flip;
      v = holds(x == y, x < y, x > y, mode);
      break;
    }
  }
  raw = v ? RAW_TRUE : 0;
  return true;
}

// Returns false for a sense it does not know; the answer itself goes to `v`. The two edge senses
// look at state and previous state together, so rising means set now and clear before.
bool sensed(std::uint8_t raw, std::uint8_t sense, bool& v) {
  switch (sense) {
    case SENSE_STATE: v = (raw & STATE_BIT) != 0; return true;
    case SENSE_NOT_STATE: v = (raw & STATE_BIT) == 0; return true;
    case SENSE_RISING: v = (raw & (STATE_BIT | PREVIOUS_BIT)) == STATE_BIT; return true;
    case SENSE_FALLING: v = (raw & (STATE_BIT | PREVIOUS_BIT)) == PREVIOUS_BIT; return true;
    case SENSE_WRITTEN: v = (raw & WRITTEN_BIT) != 0; return true;
    case SENSE_NOT_WRITTEN: v = (raw & WRITTEN_BIT) == 0; return true;
    default: return false;
  }
}

// The form of the operand, not the opcode, decides which of the three accumulators an action works
// on.
enum Form : std::uint8_t { WordForm, LongForm, FloatForm };

// Bits holds a float as its bit pattern, not converted to an integer. Constant matters only to the
// float division, which tests a constant divisor differently from one read out of a cell.
struct Value {
  Form Type;
  std::uint32_t Bits;
  bool Constant;
};

// `wide` is the record's second four bytes and is filled in only for long and float constants; a
// word constant sits in `operand` itself, and for Direct `operand` is the cell index.
bool operand_value(const RuntimeContext& ctx, std::uint8_t mode, std::uint8_t area,
                   std::uint32_t operand, std::uint32_t wide, Value& v) {
  switch (mode) {
    case WordConstant: v = {WordForm, operand, true}; return true;
    case LongConstant: v = {LongForm, wide, true}; return true;
    case FloatConstant: v = {FloatForm, wide, true}; return true;
    case Direct: break;
    default: return false;
  }
  if (area < AREA_C || area > AREA_L || operand >= ctx.AreaCount[area]) return false;
  switch (area) {
    case AREA_C: v = {WordForm, ctx.C[operand], false}; return true;
    case AREA_M: v = {WordForm, ctx.M[operand], false}; return true;
    case AREA_F: v = {FloatForm, std::bit_cast<std::uint32_t>(ctx.F[operand]), false}; return true;
    default: v = {LongForm, ctx.L[operand], false}; return true;
  }
}

void set_flags(RuntimeContext& ctx, bool less, bool equal) {
  ctx.LessFlag = less ? 1u : 0u;
  ctx.EqualFlag = equal ? 1u : 0u;
}

void word_op(RuntimeContext& ctx, std::uint8_t opcode, std::uint32_t v) {
  const std::uint32_t wa = ctx.WordAccumulator;
  switch (opcode) {
    case LOAD: ctx.WordAccumulator = low_word(v); break;
    case ADD: ctx.WordAccumulator = low_word(wa + v); break;
    case SUB: ctx.WordAccumulator = low_word(wa - v); break;
    case CMP: {
      // The flags come from the wrapped 16-bit difference: 3 - 5 gives 0xFFFE, whose top bit sets
      // LessFlag. The accumulator keeps its value.
      const std::uint16_t d = low_word(wa - v);
      set_flags(ctx, (d >> 15) != 0, d == 0);
      break;
    }
    case MUL: {
      // The signed product always fits 32 bits; its high word goes to M[0]. 300 * 300 = 0x15F90
      // leaves 0x5F90 in the accumulator and 1 in M[0].
      const auto p = static_cast<std::uint32_t>(signed_word(wa) * signed_word(v));
      ctx.WordAccumulator = low_word(p);
      ctx.M[0] = low_word(p >> 16);
      break;
    }
    case DIV: {
      const std::int32_t d = signed_word(v);
      // A zero divisor leaves both the accumulator and M[0] as they were. Otherwise the quotient
      // truncates toward zero and M[0] gets the remainder: -7 / 2 gives -3 and -1.
      if (d == 0) break;
      const std::int32_t q = signed_word(wa) / d;
      ctx.M[0] = low_word(static_cast<std::uint32_t>(signed_word(wa) - d * q));
      ctx.WordAccumulator = low_word(static_cast<std::uint32_t>(q));
      break;
    }
    case AND: ctx.WordAccumulator = low_word(wa & v); break;
    case OR: ctx.WordAccumulator = low_word(wa | v); break;
    default: ctx.WordAccumulator = low_word(wa ^ v); break;
  }
}

void long_op(RuntimeContext& ctx, std::uint8_t opcode, std::uint32_t v) {
  std::uint32_t& la = ctx.LongAccumulator;
  switch (opcode) {
    case LOAD: la = v; break;
    case ADD: la += v; break;
    case SUB: la -= v; break;
    case CMP: {
      const std::uint32_t d = la - v;
      set_flags(ctx, (d >> 31) != 0, d == 0);
      break;
    }
    case MUL: la *= v; break;
    case DIV: {
      const auto d = static_cast<std::int32_t>(v);
      const auto n = static_cast<std::int32_t>(la);
      // INT32_MIN / -1 overflows, which is undefined in C++, so it is skipped along with division
      // by zero; la then stays unchanged. Unlike the word division, no remainder is kept.
      if (d != 0 && !(n == INT32_MIN && d == -1)) la = static_cast<std::uint32_t>(n / d);
      break;
    }
    case AND: la &= v; break;
    case OR: la |= v; break;
    default: la ^= v; break;
  }
}

bool float_op(RuntimeContext& ctx, std::uint8_t opcode, const Value& v) {
  float& fa = ctx.FloatAccumulator;
  const float x = std::bit_cast<float>(v.Bits);
  switch (opcode) {
    case LOAD: fa = x; return true;
    case ADD: fa = x + fa; return true;
    case SUB: fa = fa - x; return true;
    case CMP: {
      const float d = fa - x;
      // A NaN difference sets both flags at once, which no ordinary pair of numbers does.
      // Subtracting infinity from itself ends here too.
      set_flags(ctx, d < 0.0f || std::isnan(d), d == 0.0f || std::isnan(d));
      return true;
    }
    case MUL: fa = x * fa; return true;
    case DIV:
      // A constant divisor is judged by its bits, so only +0.0 is skipped and -0.0 does divide. A
      // divisor from a cell is skipped for either zero and for NaN.
      if (v.Constant ? v.Bits != 0 : !(x == 0.0f || std::isnan(x))) fa = fa / x;
      return true;
    // The bitwise opcodes have no float form, so a record that asks for one ends the pass as
    // unknown.
    default: return false;
  }
}

bool accumulate(RuntimeContext& ctx, std::uint8_t opcode, const Value& v) {
  switch (v.Type) {
    case WordForm: word_op(ctx, opcode, v.Bits); return true;
    case LongForm: long_op(ctx, opcode, v.Bits); return true;
    default: return float_op(ctx, opcode, v);
  }
}

// The target area selects the accumulator: C and M take the word one, F the float one, L the long
// one. Nothing is converted between them.
bool store(RuntimeContext& ctx, std::uint8_t area, std::uint32_t index) {
  if (area < AREA_C || area > AREA_L || index >= ctx.AreaCount[area]) return false;
  switch (area) {
    case AREA_C: ctx.C[index] = ctx.WordAccumulator; break;
    case AREA_M: ctx.M[index] = ctx.WordAccumulator; break;
    case AREA_F: ctx.F[index] = ctx.FloatAccumulator; break;
    default: ctx.L[index] = ctx.LongAccumulator; break;
  }
  return true;
}

bool increment(RuntimeContext& ctx, std::uint8_t area, std::uint32_t index) {
  if (index >= ctx.AreaCount[area]) return false;
  switch (area) {
    case AREA_C: ctx.C[index] = low_word(ctx.C[index] + 1u); return true;
    case AREA_M: ctx.M[index] = low_word(ctx.M[index] + 1u); return true;
    case AREA_L: ++ctx.L[index]; return true;
    default: return false;
  }
}

// The coils: a bit cell of I, O, U or T written as the run-time writes it.
bool coil(RuntimeContext& ctx, std::uint8_t opcode, std::uint8_t area, std::uint32_t index,
          std::int32_t offset, bool condition) {
  // -1 means the cell is left alone. ASSIGN and ASSIGN_NOT write on every pass, whereas SET, RESET
  // and INVERT write only when the condition holds.
  int kind = -1;
  switch (opcode) {
    case ASSIGN: kind = condition ? WRITE_SET : WRITE_RESET; break;
    case ASSIGN_NOT: kind = condition ? WRITE_RESET : WRITE_SET; break;
    case SET: kind = condition ? WRITE_SET : -1; break;
    case RESET: kind = condition ? WRITE_RESET : -1; break;
    default: kind = condition ? WRITE_INVERT : -1; break;
  }
  // Checked even when nothing will be written, so a bad cell index is refused whatever the
  // condition.
  if (area > AREA_T || index >= ctx.AreaCount[area]) return false;
  if (kind >= 0) write_bit_cell(ctx, area, index, static_cast<std::uint8_t>(kind), offset);
  return true;
}

// The action of the record at `pos`; `to` is where the walk goes on.
bool act(RuntimeContext& ctx, const std::uint8_t* rec, std::uint32_t pos, std::uint32_t wide,
         bool condition, std::uint32_t& to) {
  const std::uint8_t opcode = rec[0];
  const std::uint8_t mode = rec[1] >> 4;
  const std::uint8_t nibble = rec[1] & 0x0Fu;
  const std::uint32_t operand = get_u16le(rec + 2);
  const auto offset = static_cast<std::int32_t>(pos);
  switch (opcode) {
    case ASSIGN:
    case ASSIGN_NOT:
    case SET:
    case RESET:
    case INVERT:
      return mode == Direct && coil(ctx, opcode, nibble, operand, offset, condition);
    // With a false condition the area and index are not looked at; STORE below behaves the same
    // way.
    case INC: return mode == Direct && (!condition || increment(ctx, nibble, operand));
    case JUMP: {
      if (mode != Displacement) return false;
      if (!condition) return true;
      // The displacement is signed, counts units of four bytes and starts from this record, not
      // the next: at pos 40, 0xFFFE means -2 and leads to 32. The 64-bit sum cannot wrap, so the
      // range check sees the true target.
      const std::int64_t target =
          std::int64_t{pos} + std::int64_t{static_cast<std::int16_t>(low_word(operand))} * 4;
      if (target < 0 || target >= std::int64_t{ctx.ImageSize}) return false;
      to = static_cast<std::uint32_t>(target);
      return true;
    }
    case STORE: return mode == Direct && (!condition || store(ctx, nibble, operand));
    case LOAD:
    case ADD:
    case SUB:
    case CMP:
    case MUL:
    case DIV:
    case AND:
    case OR:
    case XOR: {
      Value v{};
      // The operand is resolved before the condition is considered, so an unknown one fails the
      // pass even where the action would be skipped.
      if (!operand_value(ctx, mode, nibble, operand, wide, v)) return false;
      return !condition || accumulate(ctx, opcode, v);
    }
    default: return false;
  }
}

}  // namespace

// Runs one pass: each record is an opcode with its operand, followed by the entries that form its
// condition, and act() runs once they are evaluated. On false the pass stops where it stands;
// cells already written stay written and the closing steps are not run.
bool plain_pass(RuntimeContext& ctx) {
  const std::uint8_t* image = ctx.Image.get();
  const std::uint32_t size = ctx.ImageSize;
  std::uint32_t pos = 0;
  // Starting at 1 makes a CODE_OR_CLOSE with no CODE_OR before it in the pass leave the result
  // unmasked. The value is not reset between records.
  std::uint32_t saved = 1;
  while (pos < size && image[pos] != END_MARKER) {
    const std::uint8_t* rec = image + pos;
    // Bytes below FIRST_OPCODE introduce condition entries, so one found where a record should
    // start is refused.
    if (rec[0] < FIRST_OPCODE || size - pos < 4) return false;
    std::uint32_t next = pos + 4;
    std::uint32_t wide = 0;
    const std::uint8_t mode = rec[1] >> 4;
    if (mode == LongConstant || mode == FloatConstant) {
      if (size - pos < 8) return false;
      wide = get_u32le(rec + 4);
      next = pos + 8;
    }
    // A record without entries keeps this 1 and acts unconditionally.
    std::uint32_t result = 1;
    bool after_or = false;
    while (next < size && image[next] < FIRST_OPCODE) {
      const std::uint8_t* e = image + next;
      if (size - next < 4) return false;
      std::uint8_t raw = 0;
      std::uint32_t length = 4;
      bool v = false;
      if (!entry_raw(ctx, e, size - next, raw, length) || !sensed(raw, e[1] >> 4, v)) return false;
      switch (e[0] & 3u) {
        case CODE_AND: result &= v ? 1u : 0u; break;
        case CODE_OR:
          // The first CODE_OR of a run parks the result so far and starts the group from 0;
          // CODE_OR_CLOSE adds the last term and ANDs the parked value back. For a AND (b OR c)
          // with 1, 0, 1: saved = 1, result = 0, then (0 | 1) & 1 = 1.
          if (!after_or) {
            saved = result;
            result = 0;
          }
          result |= v ? 1u : 0u;
          break;
        case CODE_OR_CLOSE: result = (result | (v ? 1u : 0u)) & saved; break;
        default: return false;
      }
      after_or = (e[0] & 3u) == CODE_OR;
      next += length;
    }
    // Something must follow every record, at the least the end marker, so running off the image is
    // an error even if the action would jump away.
    if (next >= size) return false;
    std::uint32_t to = next;
    if (!act(ctx, rec, pos, wide, result != 0, to)) return false;
    pos = to;
  }
  // Positions reached inside the loop are always below size, so this catches only an empty image.
  if (pos >= size) return false;
  apply_forces(ctx);
  commit_changes(ctx);
  update_timers(ctx);
  // Cleared after the walk, so the records of this pass still saw the old value. A pass that fails
  // leaves it as it was.
  ctx.U[U_FIRST_PASS] = BIT_OFF;
  return true;
}
