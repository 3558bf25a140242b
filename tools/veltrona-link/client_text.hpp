#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "memory/bit_write.hpp"        // the write kinds of bits
#include "memory/runtime_context.hpp"  // the area numbers

// What the user types and what the client prints: variable names and ranges,
// write items, numbers, the request payloads they become, and the tables the
// replies are shown as. Nothing here talks to a controller.

constexpr std::uint16_t MAX_VARIABLE_INDEX = 9999;

struct VariableRef {
  std::uint8_t Area;
  std::uint16_t Index;
};

// One area letter (I O U B T C M F L, either case; B is U), one or more
// decimal digits, nothing else. 0; -1 no area letter; -2 no digit after the
// letter; -3 the number is above 9999; -4 something follows the digits.
int parse_variable_ref(std::string_view text, VariableRef& out);

// The letter that names an area in output (U for the internal bits).
char area_letter(std::uint8_t area);
bool is_bit_area(std::uint8_t area);

// A run of variables of one area: "M10", "M10..M19" or "M10..19".
struct VariableRange {
  std::uint8_t Area;
  std::uint16_t First;
  std::uint32_t Count;
};

// 0; -1 to -4 as parse_variable_ref for either end; -5 the two ends name
// different areas; -6 the end comes before the start.
int parse_variable_range(std::string_view text, VariableRange& out);

// One write: a bit write kind, or a value of the area's width.
struct WriteItem {
  std::uint8_t Area;
  std::uint16_t Index;
  std::uint32_t Value;  // the write kind for bits; the cell's bits otherwise
};

// The words of a write command: "M5=1234", "F3=2.5", "U100=1", "U100 set",
// "I5 force1", "I5 release" (a bit name may take its kind as a separate
// word or after "="). Items are appended to out. 0, or -1 with a message in
// error naming the word that is wrong.
int parse_write_words(const std::vector<std::string>& words, std::vector<WriteItem>& out,
                      std::string& error);

// The value text of one write to a variable of the given area. 0; -1 not a
// number or word this area takes; -2 out of the area's range.
int parse_write_value(std::uint8_t area, std::string_view text, std::uint32_t& value);

// Decimal, or hexadecimal after 0x, with an optional minus sign, within
// [min, max] (the value of a negative number is its two's complement in 64
// bits cut to 32). 0; -1 not a number; -2 out of range.
int parse_integer(std::string_view text, std::int64_t min, std::int64_t max, std::int64_t& value);

// Request payloads; each returns its length. out must hold at least 16 bytes.
std::size_t build_read_area(std::uint8_t area_code, bool with_force, std::uint16_t first,
                            std::uint16_t count, std::uint8_t* out);
std::size_t build_write_variable(const WriteItem& item, std::uint8_t* out);

// The most variables of an area one read asks for, so that every reply fits a
// frame of 1019 payload bytes whatever the controller's buffer.
std::uint16_t read_chunk_limit(std::uint8_t area_code, bool with_force);

// One variable as read.
struct VariableValue {
  std::uint32_t Raw;     // the bit (0/1), the 16-bit word or the 32-bit cell
  bool Forced;
  std::uint32_t Preset;  // timers only
};

// Takes the values of a data reply to a read of count variables into out
// (appended). For T the reply's values go to Raw (remaining time); the
// presets are taken by decode_presets. 0; -1 the reply is not a data reply of
// the right length.
int decode_read_reply(std::uint8_t area_code, bool with_force, std::uint32_t count,
                      const std::uint8_t* payload, std::size_t length,
                      std::vector<VariableValue>& out);
int decode_presets(std::uint32_t count, const std::uint8_t* payload, std::size_t length,
                   VariableValue* values);

// "M10", "U100".
std::string variable_name(std::uint8_t area, std::uint32_t index);

// A float as the shortest text that reads back as the same value.
std::string float_text(std::uint32_t pattern);

// The table of a range: one line per variable for words, longs, floats and
// timers; rows of eight for bits, each "0" or "1" with "F" behind a forced
// one. Every line ends in "\n".
std::vector<std::string> format_range(const VariableRange& range,
                                      const std::vector<VariableValue>& values);

// A progress bar line, without a line end: "[#####.....]  50%  512/1024 bytes".
std::string progress_text(std::uint64_t done, std::uint64_t total, std::size_t width);

// The tag that names a program by its bytes: eight hexadecimal digits of
// their 32-bit FNV-1a hash, so compare finds the same program again.
std::string content_tag(const std::uint8_t* bytes, std::size_t size);

// What a fault code means, in a few words ("write kind not valid for a
// bit"); "no fault" for 0, "unknown fault code" for any other.
const char* fault_name(std::uint16_t code);
