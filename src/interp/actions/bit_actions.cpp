#include "interp/actions/action_support.hpp"
#include "memory/bit_write.hpp"

namespace {

// What a member of the family writes for a given condition: a write kind, or
// NO_WRITE when the step leaves its target alone.
constexpr int NO_WRITE = -1;
constexpr std::uint32_t WORD_BITS = 16;

int flag_kind(std::uint32_t flag) { return flag != 0 ? WRITE_SET : WRITE_RESET; }

// ASSIGN, ASSIGN_NOT and the COPY_* members act whatever the condition: they
// are coils that must follow their rung in every pass, including to 0.
int chosen_kind(std::uint8_t opcode, const RuntimeContext& ctx, std::uint32_t condition) {
  const bool on = condition != 0;
  switch (opcode) {
    case ASSIGN: return on ? WRITE_SET : WRITE_RESET;
    case ASSIGN_NOT: return on ? WRITE_RESET : WRITE_SET;
    case SET: return on ? WRITE_SET : NO_WRITE;
    case RESET: return on ? WRITE_RESET : NO_WRITE;
    case INVERT: return on ? WRITE_INVERT : NO_WRITE;
    case COPY_SPARE1: return flag_kind(ctx.SpareFlag1);
    case COPY_EQUAL: return flag_kind(ctx.EqualFlag);
    case COPY_LESS: return flag_kind(ctx.LessFlag);
    case COPY_SPARE2: return flag_kind(ctx.SpareFlag2);
    default: return NO_WRITE;
  }
}

// Bit `bit` (0..15) of a word changed as a bit write would change a cell.
std::uint16_t changed_word(std::uint16_t word, std::uint32_t bit, int kind) {
  const std::uint32_t mask = 1u << (bit % WORD_BITS);
  const std::uint32_t value = word;
  if (kind == WRITE_SET) return static_cast<std::uint16_t>(value | mask);
  if (kind == WRITE_RESET) return static_cast<std::uint16_t>(value & ~mask);
  return static_cast<std::uint16_t>(value ^ mask);
}

// Modes Direct and Indexed: a = area, b = index. A coil on a bit variable is
// most of every program, so that write is done here; write_bit takes every
// other area and checks the area and the index.
template <std::uint8_t Opcode>
void on_variable(RuntimeContext& ctx, std::uint8_t a, std::uint32_t b, std::int32_t offset,
                 std::uint32_t condition) {
  const int kind = chosen_kind(Opcode, ctx, condition);
  if (kind == NO_WRITE) return;
  if (is_bit_cell(ctx, a, b)) {
    write_bit_cell(ctx, a, b, static_cast<std::uint8_t>(kind), offset);
    return;
  }
  write_bit(ctx, a, b, static_cast<std::uint8_t>(kind), offset);
}

// Mode AccumulatorBit: a = bit number. The accumulator changes at once.
template <std::uint8_t Opcode>
void on_accumulator_bit(RuntimeContext& ctx, std::uint8_t a, std::uint32_t, std::int32_t,
                        std::uint32_t condition) {
  const int kind = chosen_kind(Opcode, ctx, condition);
  if (kind == NO_WRITE) return;
  ctx.WordAccumulator = changed_word(ctx.WordAccumulator, a, kind);
}

// Mode WordBit: a = bit number, b = number of the word in M. The word changes
// at once, outside the change lists and forcing, so the next step of the same
// pass already sees it.
template <std::uint8_t Opcode>
void on_word_bit(RuntimeContext& ctx, std::uint8_t a, std::uint32_t b, std::int32_t offset,
                 std::uint32_t condition) {
  const int kind = chosen_kind(Opcode, ctx, condition);
  if (kind == NO_WRITE) return;
  if (!variable_in_range(ctx, AREA_M, b, offset)) return;
  ctx.M[b] = changed_word(ctx.M[b], a, kind);
}

// Bit 0 of the accumulator goes to the lowest index. write_bit checks every
// index and area itself, so a run past the end of the area faults once per
// write outside it and the writes inside still happen.
void word_to_bits(RuntimeContext& ctx, std::uint8_t a, std::uint32_t b, std::int32_t offset,
                  std::uint32_t condition) {
  if (condition == 0) return;
  const std::uint32_t word = ctx.WordAccumulator;
  for (std::uint32_t i = 0; i < WORD_BITS; ++i) {
    const std::uint8_t kind = ((word >> i) & 1u) ? WRITE_SET : WRITE_RESET;
    write_bit(ctx, a, b + i, kind, offset);
  }
}

// Reads the state bits, i.e. the values as of the last end-of-pass update,
// not this pass's writes. Each of the 16 indexes is checked on its own, like
// the writes of word_to_bits: an index past the end of the area raises 0x8006
// and gives a 0 bit, the bits inside the area are still read.
void bits_to_word(RuntimeContext& ctx, std::uint8_t a, std::uint32_t b, std::int32_t offset,
                  std::uint32_t condition) {
  if (condition == 0) return;
  ctx.WordAccumulator = 0;
  if (a > AREA_T) return;  // word and float areas have no state bits: the word stays 0
  const std::uint8_t* cells = ctx.BitArea[a];
  std::uint32_t word = 0;
  for (std::uint32_t i = 0; i < WORD_BITS; ++i) {
    if (!variable_in_range(ctx, a, b + i, offset)) continue;
    if (cells[b + i] & STATE_BIT) word |= 1u << i;
  }
  ctx.WordAccumulator = static_cast<std::uint16_t>(word);
}

template <std::uint8_t Opcode>
void add_coil(ActionTable& table) {
  set_action(table, Opcode, Direct, &on_variable<Opcode>);
  set_action(table, Opcode, Indexed, &on_variable<Opcode>);
  set_action(table, Opcode, AccumulatorBit, &on_accumulator_bit<Opcode>);
  set_action(table, Opcode, WordBit, &on_word_bit<Opcode>);
}

template <std::uint8_t Opcode>
void add_flag_copy(ActionTable& table) {
  set_action(table, Opcode, Direct, &on_variable<Opcode>);
  set_action(table, Opcode, Indexed, &on_variable<Opcode>);
}

}  // namespace

void add_bit_actions(ActionTable& table) {
  add_coil<ASSIGN>(table);
  add_coil<ASSIGN_NOT>(table);
  add_coil<SET>(table);
  add_coil<RESET>(table);
  add_coil<INVERT>(table);
  add_flag_copy<COPY_SPARE1>(table);
  add_flag_copy<COPY_EQUAL>(table);
  add_flag_copy<COPY_LESS>(table);
  add_flag_copy<COPY_SPARE2>(table);
  set_action(table, WORD_TO_BITS, Direct, &word_to_bits);
  set_action(table, WORD_TO_BITS, Indexed, &word_to_bits);
  set_action(table, BITS_TO_WORD, Direct, &bits_to_word);
  set_action(table, BITS_TO_WORD, Indexed, &bits_to_word);
}
