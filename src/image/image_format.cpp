/*
 * Answers which opcode and mode pairs are legal and what an opcode is called, from one constant
 * table indexed by opcode minus FIRST_OPCODE. Each row pairs a name with a bit set of modes, built
 * at compile time by mode_set. Both lookups check the opcode's range before they index, and
 * neither reads the dispatch table, so a routine added there needs its mode bit here too.
 */
#include "image/image_format.hpp"

#include <initializer_list>

namespace {

struct OpcodeInfo {
  const char* Name;
  std::uint16_t Modes;  // bit m set: mode m has a routine
};

// Modes 0 to 10 fit the 16 bits; a mode of 16 or more would be lost in the cast. For example, {2,
// 5} gives 4 + 32 = 0x24.
constexpr std::uint16_t mode_set(std::initializer_list<int> list) {
  std::uint16_t bits = 0;
  for (int m : list) bits = static_cast<std::uint16_t>(bits | (1u << m));
  return bits;
}

constexpr std::uint16_t BIT_MODES = mode_set({0, 1, 9, 10});
constexpr std::uint16_t BIT_AND_ACC_MODES = mode_set({0, 1, 4, 7, 9, 10});
constexpr std::uint16_t STEP_MODES = mode_set({0, 1, 4, 7});
constexpr std::uint16_t VARIABLE_MODES = mode_set({0, 1});
constexpr std::uint16_t ARITH_MODES = mode_set({0, 1, 2, 5, 6});
constexpr std::uint16_t LOGIC_MODES = mode_set({0, 1, 2, 5});
constexpr std::uint16_t CONST_MODES = mode_set({2, 5});
constexpr std::uint16_t ACC_MODES = mode_set({4, 7, 8});

// Position is the opcode, so rows must stay in order and gaps need their {nullptr, 0} rows: SQRT
// (0xA3) must sit at index 35.
constexpr OpcodeInfo OPCODES[OPCODE_COUNT] = {
    {"ASSIGN", BIT_MODES},           {"ASSIGN_NOT", BIT_MODES},
    {"SET", BIT_AND_ACC_MODES},      {"RESET", BIT_AND_ACC_MODES},
    {"INVERT", BIT_AND_ACC_MODES},   {"INC", STEP_MODES},
    {"DEC", STEP_MODES},             {"JUMP", mode_set({3})},
    {"LOAD", ARITH_MODES},           {"STORE", VARIABLE_MODES},
    {"COPY_SPARE1", VARIABLE_MODES}, {"COPY_EQUAL", VARIABLE_MODES},
    {"COPY_LESS", VARIABLE_MODES},   {"COPY_SPARE2", VARIABLE_MODES},
    {"ADD", ARITH_MODES},            {"SUB", ARITH_MODES},
    {"CMP", ARITH_MODES},            {"MUL", ARITH_MODES},
    {"DIV", ARITH_MODES},            {"AND", LOGIC_MODES},
    {"OR", LOGIC_MODES},             {"XOR", LOGIC_MODES},
    {"CALL", mode_set({3})},            {"RET", mode_set({0, 1, 2, 4, 5, 6, 7, 8})},
    {"SHL", CONST_MODES},            {"SAR", CONST_MODES},
    {"TEST", LOGIC_MODES},           {"WORD_TO_BITS", VARIABLE_MODES},
    {"BITS_TO_WORD", VARIABLE_MODES}, {"EXT_CALL_1", mode_set({0, 2, 5})},
    {"EXT_CALL_2", mode_set({0, 2, 5})}, {nullptr, 0},
    {nullptr, 0},                    {nullptr, 0},
    {nullptr, 0},                    {"SQRT", ACC_MODES},
    {"NOP", ACC_MODES},              {"ABS", ACC_MODES},
    {"FLOAT_TO_WORD", ACC_MODES},    {"WORD_TO_FLOAT", ACC_MODES},
    {nullptr, 0},                    {nullptr, 0},
    {nullptr, 0},                    {nullptr, 0},
    {nullptr, 0},                    {nullptr, 0},
    {nullptr, 0},                    {"WORD_TO_LONG", ACC_MODES},
    {"LONG_TO_WORD", ACC_MODES},     {"SIN", ACC_MODES},
    {"COS", ACC_MODES},              {"TAN", ACC_MODES},
    {"ASIN", ACC_MODES},             {"ACOS", ACC_MODES},
    {"ATAN", ACC_MODES},             {"LOAD_MINUS_ONE", CONST_MODES},
};

}  // namespace

bool opcode_accepts_mode(std::uint8_t opcode, std::uint8_t mode) {
  if (opcode < FIRST_OPCODE || opcode > LAST_OPCODE || mode >= MODE_COUNT) return false;
  // For SHL in mode 5, 0x24 >> 5 is 1, so true; in mode 3 it is 4, whose low bit is 0, so false.
  return (OPCODES[opcode - FIRST_OPCODE].Modes >> mode) & 1u;
}

const char* opcode_name(std::uint8_t opcode) {
  if (opcode < FIRST_OPCODE || opcode > LAST_OPCODE) return nullptr;
  // Gap rows such as 0x9F pass the range check and yield their stored nullptr.
  return OPCODES[opcode - FIRST_OPCODE].Name;
}
