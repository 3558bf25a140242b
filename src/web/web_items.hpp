#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

struct RuntimeContext;

// The longest read item taken as it stands, and the longest value text.
constexpr std::size_t READ_ITEM_MAX = 127;
constexpr std::size_t VALUE_TEXT_MAX = 511;

// What a read item yields. Length counts the bytes of Text before its
// terminating zero; it is kept apart because a %c of the value 0 puts a zero
// byte into the text.
struct ValueText {
  std::array<char, VALUE_TEXT_MAX + 1> Text;
  std::size_t Length;
};

// A variable name: an area letter (I O U B T C M F L, either case), then one
// or more decimal digits, then the end of the text. 0 with area and index;
// -1 the first character is no area letter; -2 no digit follows the letter;
// -3 the number is above 9999; -4 anything follows the digits.
int parse_variable_name(const char* text, std::uint8_t& area, std::uint16_t& index);
int parse_variable_name(const char* text, std::size_t length, std::uint8_t& area,
                        std::uint16_t& index);

// Turns a read item ("M12", "M12(%04X)", "") into its value text or an error
// text. Always 0.
int render_variable_item(const RuntimeContext& ctx, const char* item, ValueText& out);

// Carries out a write item ("M12=250", "U5=F1", "F3=2.5"). The item is cut at
// its first "=" in place. Always 0: a bad item does nothing, and a bad write
// kind for a bit is a controller fault recorded by write_bit.
int write_variable_item(RuntimeContext& ctx, char* item);
