/*
 * Writes action records, test entries and end markers into a growing byte buffer, then copies the
 * finished buffer into the runtime context. Each add function appends at the end and returns the
 * offset of what it added; set_displacement takes such an offset to fill in a distance once the
 * target is known. The short forms fill a spec and pass it to the general add_action or add_test,
 * so the byte layout is kept in those two.
 */
#include "image/image_encoder.hpp"

#include <bit>
#include <cstring>

#include "memory/bytes.hpp"
#include "memory/runtime_context.hpp"

namespace {

// Returns an offset and not a pointer because later growth may move Bytes.
std::uint32_t append(ImageBuilder& b, std::uint32_t length) {
  const auto at = static_cast<std::uint32_t>(b.Bytes.size());
  b.Bytes.resize(at + length, 0);
  return at;
}

}  // namespace

// The mode byte decides the record's length, so it is built before space is taken: Mode 2 with
// Nibble 5 gives 0x25. LongOperand is stored only in an 8-byte record and is otherwise dropped.
std::uint32_t add_action(ImageBuilder& b, const ActionSpec& fields) {
  const auto mode_byte = static_cast<std::uint8_t>((fields.Mode << 4) | (fields.Nibble & 0x0F));
  const std::uint32_t at = append(b, action_record_length(mode_byte));
  std::uint8_t* p = b.Bytes.data() + at;
  p[0] = fields.Opcode;
  p[1] = mode_byte;
  put_u16le(p + 2, fields.Operand);
  if (action_record_length(mode_byte) == 8) put_u32le(p + 4, fields.LongOperand);
  return at;
}

// The length is worked out from the header bytes, so these are put together in a local buffer
// first. An entry shorter than 8 bytes loses the tail of head, and Immediate is written only when
// the length is 12.
std::uint32_t add_test(ImageBuilder& b, const TestSpec& fields) {
  std::uint8_t head[8] = {};
  head[0] = static_cast<std::uint8_t>(((fields.IgnoredFlags & 7u) << 4) | ((fields.Source & 3u) << 2)
                                      | (fields.Code & 3u));
  head[1] = static_cast<std::uint8_t>((fields.Sense << 4) | (fields.KindOrBit & 0x0F));
  put_u16le(head + 2, fields.Index);
  head[4] = fields.IgnoredByte4;
  head[5] = static_cast<std::uint8_t>(((fields.IgnoredModeBits & 3u) << 6) | (fields.Signed ? 0x20 : 0)
                                      | (fields.Indirect ? 0x10 : 0)
                                      | ((fields.SecondSource & 3u) << 2) | (fields.Operator & 3u));
  put_u16le(head + 6, fields.Operand);
  const std::uint32_t length = test_entry_length(head);
  const std::uint32_t at = append(b, length);
  std::uint8_t* p = b.Bytes.data() + at;
  std::memcpy(p, head, length < 8 ? length : 8);
  if (length == 12) put_u32le(p + 8, fields.Immediate);
  return at;
}

// One byte without padding: a marker at offset 12 puts the next record at 13.
std::uint32_t add_end(ImageBuilder& b) {
  const std::uint32_t at = append(b, 1);
  b.Bytes[at] = END_MARKER;
  return at;
}

std::uint32_t add_action(ImageBuilder& b, std::uint8_t opcode, std::uint8_t mode,
                         std::uint8_t nibble, std::uint16_t operand) {
  return add_action(b, ActionSpec{opcode, mode, nibble, operand, 0});
}

std::uint32_t add_long_action(ImageBuilder& b, std::uint8_t opcode, std::uint32_t value) {
  return add_action(b, ActionSpec{opcode, LongConstant, 0, 0, value});
}

// Stores the float's bit pattern, with no conversion to an integer.
std::uint32_t add_float_action(ImageBuilder& b, std::uint8_t opcode, float value) {
  return add_action(b, ActionSpec{opcode, FloatConstant, 0, 0, std::bit_cast<std::uint32_t>(value)});
}

std::uint32_t add_bit_test(ImageBuilder& b, std::uint8_t code, std::uint8_t sense,
                           std::uint8_t kind, std::uint16_t index) {
  TestSpec t{};
  t.Code = code;
  t.Source = SOURCE_VARIABLE;
  t.Sense = sense;
  t.KindOrBit = kind;
  t.Index = index;
  return add_test(b, t);
}

std::uint32_t add_compare_constant(ImageBuilder& b, std::uint8_t code, std::uint8_t kind,
                                   std::uint16_t index, std::uint8_t op, std::uint32_t constant,
                                   bool is_signed) {
  TestSpec t{};
  t.Code = code;
  t.Source = SOURCE_VARIABLE;
  t.KindOrBit = kind;
  t.Index = index;
  t.Operator = op;
  t.SecondSource = SECOND_IMMEDIATE;
  t.Signed = is_signed;
  // F and L constants keep all 32 bits as given; for other kinds only the low 16 survive, so
  // 0x12345 becomes 0x2345.
  if (kind == KIND_F || kind == KIND_L) t.Immediate = constant;
  else t.Operand = static_cast<std::uint16_t>(constant);
  return add_test(b, t);
}

// The distance counts from the start of record in units of 4 bytes: from record 16 to target 4 it
// is -12, so -3, stored as 0xFFFD. Returns false and changes nothing when the distance is no
// multiple of 4, does not fit 16 signed bits, or the record's first 4 bytes are not all there. The
// target is not compared with the image's size.
bool set_displacement(ImageBuilder& b, std::uint32_t record, std::uint32_t target) {
  const std::int64_t distance = std::int64_t{target} - std::int64_t{record};
  if (distance % 4 != 0) return false;
  const std::int64_t units = distance / 4;
  if (units < -32768 || units > 32767 || record + 4 > b.Bytes.size()) return false;
  put_u16le(b.Bytes.data() + record + 2, static_cast<std::uint16_t>(units & 0xFFFF));
  return true;
}

void load_image(RuntimeContext& ctx, const std::uint8_t* bytes, std::uint32_t size) {
  // The previous image is let go before the copy, so bytes must not point into it.
  ctx.Image = std::make_unique<std::uint8_t[]>(size);
  // An empty builder may hand over a null pointer, so memcpy is skipped for size 0.
  if (size) std::memcpy(ctx.Image.get(), bytes, size);
  ctx.ImageSize = size;
}

void load_image(RuntimeContext& ctx, const ImageBuilder& b) {
  load_image(ctx, b.Bytes.data(), static_cast<std::uint32_t>(b.Bytes.size()));
}
