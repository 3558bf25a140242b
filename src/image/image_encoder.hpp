#pragma once
#include <cstdint>
#include <vector>

#include "image/image_format.hpp"

struct RuntimeContext;

// Builds program images byte by byte: the tests' programs, the benchmarks'
// generated programs and the assembler all write images through it, so the
// layout is encoded in one place.
struct ImageBuilder {
  std::vector<std::uint8_t> Bytes;
};

struct ActionSpec {
  std::uint8_t Opcode;
  std::uint8_t Mode;
  std::uint8_t Nibble;        // area number or bit number, by mode
  std::uint16_t Operand;      // index, word number, constant or displacement
  std::uint32_t LongOperand;  // modes 5 and 6 only
};

struct TestSpec {
  std::uint8_t Code;       // CODE_AND, CODE_OR, CODE_OR_CLOSE (3 is invalid)
  std::uint8_t Source;     // SOURCE_*
  std::uint8_t Sense;      // SENSE_*
  std::uint8_t KindOrBit;  // kind (sources 0, 1) or bit number (sources 2, 3)
  std::uint16_t Index;
  // Comparisons (kinds 4..7 with source 0 or 1):
  std::uint8_t Operator;      // OP_*
  std::uint8_t SecondSource;  // SECOND_*
  bool Indirect;
  bool Signed;
  std::uint16_t Operand;    // the word constant, or the number of the second variable
  std::uint32_t Immediate;  // kinds 6 and 7 with an immediate: float pattern or long
  // Bits the run-time ignores, kept so an image can be rebuilt byte for byte.
  std::uint8_t IgnoredFlags;  // flags bits 4..6
  std::uint8_t IgnoredByte4;  // byte 4 of a comparison
  std::uint8_t IgnoredModeBits;  // comparison mode bits 6..7
};

// Each returns the offset of what it wrote.
std::uint32_t add_action(ImageBuilder& b, const ActionSpec& fields);
std::uint32_t add_test(ImageBuilder& b, const TestSpec& fields);
std::uint32_t add_end(ImageBuilder& b);

// Short forms for the common cases.
std::uint32_t add_action(ImageBuilder& b, std::uint8_t opcode, std::uint8_t mode,
                         std::uint8_t nibble = 0, std::uint16_t operand = 0);
std::uint32_t add_long_action(ImageBuilder& b, std::uint8_t opcode, std::uint32_t value);
std::uint32_t add_float_action(ImageBuilder& b, std::uint8_t opcode, float value);
// A test of a bit variable of kind 0..3 (I, O, U, T) by direct index.
std::uint32_t add_bit_test(ImageBuilder& b, std::uint8_t code, std::uint8_t sense,
                           std::uint8_t kind, std::uint16_t index);
// A comparison of C, M, F or L by direct index with a constant (immediate).
std::uint32_t add_compare_constant(ImageBuilder& b, std::uint8_t code, std::uint8_t kind,
                                   std::uint16_t index, std::uint8_t op, std::uint32_t constant,
                                   bool is_signed = false);

// Points the mode-3 record at `record` to `target` (both image offsets, 4-byte
// aligned). Returns false when the distance does not fit 16 signed bits of
// 4-byte units or is not a multiple of 4.
bool set_displacement(ImageBuilder& b, std::uint32_t record, std::uint32_t target);

// Installs a copy of the built bytes as the context's image.
void load_image(RuntimeContext& ctx, const ImageBuilder& b);
void load_image(RuntimeContext& ctx, const std::uint8_t* bytes, std::uint32_t size);
