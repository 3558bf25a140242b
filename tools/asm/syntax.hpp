#pragma once
#include <cstdint>
#include <string>

// Spellings shared by the assembler and the disassembler.
inline constexpr char AREA_LETTERS[] = "IOUTCMFL";
inline constexpr const char* MODE_NAMES[]
    = {"Direct",        "Indexed", "WordConstant", "Displacement",   "WordAcc", "LongConstant",
       "FloatConstant", "LongAcc", "FloatAcc",     "AccumulatorBit", "WordBit"};
inline constexpr const char* SENSE_PREFIXES[]
    = {"", "NOT ", "RISE ", "FALL ", "WRITTEN ", "NOT WRITTEN "};
inline constexpr const char* OPERATOR_TEXT[] = {"=", "<>", "<", ">"};
inline constexpr const char* SECOND_NAMES[]
    = {"a constant", "a C variable", "an M variable", "an F or L variable"};

// "an M variable", "a C variable": for messages.
inline std::string variable_phrase(std::uint8_t area) {
  const char letter = AREA_LETTERS[area & 7u];
  const bool vowel_sound
      = letter == 'I' || letter == 'O' || letter == 'M' || letter == 'F' || letter == 'L';
  return std::string(vowel_sound ? "an " : "a ") + letter + " variable";
}

// A float constant as the assembler reads it back exactly: the shortest
// decimal that gives the same bits, or FLOAT(0x...) for infinities and NaNs.
std::string float_constant_text(std::uint32_t pattern);
