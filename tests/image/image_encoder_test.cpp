/*
 * Builds small program images and compares the encoder's bytes, record lengths and jump
 * displacements with values worked out by hand. The builder appends to one byte vector, so a
 * record's offset is the total length of the records before it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "image/image_encoder.hpp"

namespace {

TEST(ImageEncoder, WritesTheSetOutputWhenInputAndWordExampleByteForByte) {
  ImageBuilder b;
  add_action(b, SET, Direct, 1, 5);
  add_bit_test(b, CODE_AND, SENSE_STATE, KIND_I, 3);
  add_compare_constant(b, CODE_AND, KIND_M, 10, OP_GREATER, 100, true);
  add_end(b);
  // The action and the bit test take 4 bytes each, the compare takes 8 and the end mark 1, 17 in
  // total. Numbers are stored low byte first: index 10 is 0A 00 and constant 100 is 64 00.
  const std::vector<std::uint8_t> expected = {0x82, 0x01, 0x05, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00,
                                              0x05, 0x0A, 0x00, 0x00, 0x23, 0x64, 0x00, 0xFE};
  EXPECT_EQ(b.Bytes, expected);
}

TEST(ImageEncoder, EntryAndRecordLengths) {
  struct Case { const char* what; TestSpec fields; std::uint32_t length; };
  const Case cases[] = {
      {"bit of I", {0, SOURCE_VARIABLE, 0, KIND_I, 1, 0, 0, false, false, 0, 0, 0, 0, 0}, 4},
      {"word compare", {0, SOURCE_VARIABLE, 0, KIND_M, 1, 0, SECOND_M, false, false, 0, 0, 0, 0, 0}, 8},
      {"float with immediate", {0, SOURCE_VARIABLE, 0, KIND_F, 1, 0, SECOND_IMMEDIATE, false, false, 0, 0, 0, 0, 0}, 12},
      {"float with variable", {0, SOURCE_VARIABLE, 0, KIND_F, 1, 0, SECOND_F_OR_L, false, false, 0, 0, 0, 0, 0}, 8},
      {"long indirect immediate", {0, SOURCE_INDIRECT, 0, KIND_L, 1, 0, SECOND_IMMEDIATE, false, false, 0, 0, 0, 0, 0}, 12},
      {"bit 5 of a word", {0, SOURCE_WORD_BIT, 0, 5, 7, 0, 0, false, false, 0, 0, 0, 0, 0}, 4},
      {"accumulator bit 6", {0, SOURCE_ACCUMULATOR_BIT, 0, 6, 0, 0, 0, false, false, 0, 0, 0, 0, 0}, 4},
      {"invalid kind", {0, SOURCE_VARIABLE, 0, 9, 0, 0, 0, false, false, 0, 0, 0, 0, 0}, 4},
  };
  for (const Case& c : cases) {
    ImageBuilder b;
    add_test(b, c.fields);
    EXPECT_EQ(b.Bytes.size(), c.length) << c.what;
  }
  // The long action takes 8 bytes and the word action adds 4.
  ImageBuilder b;
  add_long_action(b, LOAD, 0x12345678);
  EXPECT_EQ(b.Bytes.size(), 8u);
  add_action(b, LOAD, WordConstant, 0, 7);
  EXPECT_EQ(b.Bytes.size(), 12u);
}

TEST(ImageEncoder, DisplacementsInFourByteUnits) {
  ImageBuilder b;
  for (int i = 0; i < 5; ++i) add_action(b, JUMP, Displacement);
  // The five jumps start at 0, 4, 8, 12 and 16. From 16 back to 8 is -8 bytes, or -2 units, stored
  // as FE FF and counted from the jump's own start.
  ASSERT_TRUE(set_displacement(b, 16, 8));
  EXPECT_EQ(b.Bytes[18], 0xFE);
  EXPECT_EQ(b.Bytes[19], 0xFF);
  EXPECT_FALSE(set_displacement(b, 16, 10));  // not a record boundary
  EXPECT_FALSE(set_displacement(b, 0, 4u * 40000u));  // too far
}

}  // namespace
