#pragma once
#include <cstdint>

// Opcodes of action records.
constexpr std::uint8_t ASSIGN = 0x80;
constexpr std::uint8_t ASSIGN_NOT = 0x81;
constexpr std::uint8_t SET = 0x82;
constexpr std::uint8_t RESET = 0x83;
constexpr std::uint8_t INVERT = 0x84;
constexpr std::uint8_t INC = 0x85;
constexpr std::uint8_t DEC = 0x86;
constexpr std::uint8_t JUMP = 0x87;
constexpr std::uint8_t LOAD = 0x88;
constexpr std::uint8_t STORE = 0x89;
constexpr std::uint8_t COPY_SPARE1 = 0x8A;
constexpr std::uint8_t COPY_EQUAL = 0x8B;
constexpr std::uint8_t COPY_LESS = 0x8C;
constexpr std::uint8_t COPY_SPARE2 = 0x8D;
constexpr std::uint8_t ADD = 0x8E;
constexpr std::uint8_t SUB = 0x8F;
constexpr std::uint8_t CMP = 0x90;
constexpr std::uint8_t MUL = 0x91;
constexpr std::uint8_t DIV = 0x92;
constexpr std::uint8_t AND = 0x93;
constexpr std::uint8_t OR = 0x94;
constexpr std::uint8_t XOR = 0x95;
constexpr std::uint8_t CALL = 0x96;
constexpr std::uint8_t RET = 0x97;
constexpr std::uint8_t SHL = 0x98;
constexpr std::uint8_t SAR = 0x99;
constexpr std::uint8_t TEST = 0x9A;
constexpr std::uint8_t WORD_TO_BITS = 0x9B;
constexpr std::uint8_t BITS_TO_WORD = 0x9C;
constexpr std::uint8_t EXT_CALL_1 = 0x9D;
constexpr std::uint8_t EXT_CALL_2 = 0x9E;
constexpr std::uint8_t SQRT = 0xA3;
constexpr std::uint8_t NOP = 0xA4;
constexpr std::uint8_t ABS = 0xA5;
constexpr std::uint8_t FLOAT_TO_WORD = 0xA6;
constexpr std::uint8_t WORD_TO_FLOAT = 0xA7;
constexpr std::uint8_t WORD_TO_LONG = 0xAF;
constexpr std::uint8_t LONG_TO_WORD = 0xB0;
constexpr std::uint8_t SIN = 0xB1;
constexpr std::uint8_t COS = 0xB2;
constexpr std::uint8_t TAN = 0xB3;
constexpr std::uint8_t ASIN = 0xB4;
constexpr std::uint8_t ACOS = 0xB5;
constexpr std::uint8_t ATAN = 0xB6;
constexpr std::uint8_t LOAD_MINUS_ONE = 0xB7;

constexpr std::uint8_t FIRST_OPCODE = 0x80;
constexpr std::uint8_t LAST_OPCODE = 0xB7;
constexpr std::uint8_t END_MARKER = 0xFE;
constexpr std::uint32_t OPCODE_COUNT = 56;
constexpr std::uint32_t MODE_COUNT = 11;

// Operand modes: the high nibble of an action record's byte 1.
enum OperandMode : std::uint8_t {
  Direct = 0,
  Indexed = 1,
  WordConstant = 2,
  Displacement = 3,
  WordAcc = 4,
  LongConstant = 5,
  FloatConstant = 6,
  LongAcc = 7,
  FloatAcc = 8,
  AccumulatorBit = 9,
  WordBit = 10,
};

// Test entry fields.
constexpr std::uint8_t CODE_AND = 0;
constexpr std::uint8_t CODE_OR = 1;
constexpr std::uint8_t CODE_OR_CLOSE = 2;

constexpr std::uint8_t SOURCE_VARIABLE = 0;
constexpr std::uint8_t SOURCE_INDIRECT = 1;
constexpr std::uint8_t SOURCE_ACCUMULATOR_BIT = 2;
constexpr std::uint8_t SOURCE_WORD_BIT = 3;

constexpr std::uint8_t SENSE_STATE = 0;
constexpr std::uint8_t SENSE_NOT_STATE = 1;
constexpr std::uint8_t SENSE_RISING = 2;
constexpr std::uint8_t SENSE_FALLING = 3;
constexpr std::uint8_t SENSE_WRITTEN = 4;
constexpr std::uint8_t SENSE_NOT_WRITTEN = 5;

constexpr std::uint8_t KIND_I = 0;
constexpr std::uint8_t KIND_O = 1;
constexpr std::uint8_t KIND_U = 2;
constexpr std::uint8_t KIND_T = 3;
constexpr std::uint8_t KIND_C = 4;
constexpr std::uint8_t KIND_M = 5;
constexpr std::uint8_t KIND_F = 6;
constexpr std::uint8_t KIND_L = 7;

constexpr std::uint8_t OP_EQUAL = 0;
constexpr std::uint8_t OP_NOT_EQUAL = 1;
constexpr std::uint8_t OP_LESS = 2;
constexpr std::uint8_t OP_GREATER = 3;

constexpr std::uint8_t SECOND_IMMEDIATE = 0;
constexpr std::uint8_t SECOND_C = 1;
constexpr std::uint8_t SECOND_M = 2;
constexpr std::uint8_t SECOND_F_OR_L = 3;

constexpr std::uint8_t COMPARE_INDIRECT = 0x10;  // comparison mode bit 4
constexpr std::uint8_t COMPARE_SIGNED = 0x20;    // comparison mode bit 5

// Length of an action record from its byte 1: 8 in modes 5 and 6, else 4.
constexpr std::uint32_t action_record_length(std::uint8_t mode_byte) {
  const std::uint8_t mode = mode_byte >> 4;
  return (mode == LongConstant || mode == FloatConstant) ? 8u : 4u;
}

// How many bytes of an entry must be present before its length can be read:
// 8 for comparisons (byte 5 decides kinds 6 and 7), 4 otherwise.
constexpr std::uint32_t test_entry_head_length(std::uint8_t flags, std::uint8_t sense_kind) {
  const std::uint8_t source = (flags >> 2) & 3u;
  const std::uint8_t kind = sense_kind & 0x0Fu;
  return (source <= SOURCE_INDIRECT && kind >= KIND_C && kind <= KIND_L) ? 8u : 4u;
}

// Length of a test entry from its own bytes; e must hold
// test_entry_head_length bytes.
constexpr std::uint32_t test_entry_length(const std::uint8_t* e) {
  const std::uint8_t source = (e[0] >> 2) & 3u;
  const std::uint8_t kind = e[1] & 0x0Fu;
  if (source > SOURCE_INDIRECT || kind < KIND_C || kind > KIND_L) return 4;
  if (kind == KIND_C || kind == KIND_M) return 8;
  return ((e[5] >> 2) & 3u) == SECOND_IMMEDIATE ? 12u : 8u;
}

// Index of an opcode and mode pair in the action table.
constexpr std::uint32_t action_index(std::uint8_t opcode, std::uint8_t mode) {
  return (opcode - FIRST_OPCODE) * MODE_COUNT + mode;
}

// Whether the pair has a routine of its own (every other pair holds the
// default entry, which faults).
bool opcode_accepts_mode(std::uint8_t opcode, std::uint8_t mode);

// The opcode's name, or nullptr for an opcode without routines.
const char* opcode_name(std::uint8_t opcode);
