// The client's reading of what the user types and its printing of replies.
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "client_args.hpp"
#include "client_text.hpp"
#include "link/link_frame.hpp"

namespace {

TEST(VariableNames, SyntaxAndResults) {
  struct Case {
    const char* Text;
    int Result;
    std::uint8_t Area;
    std::uint16_t Index;
  };
  // The codes follow the order of reading: -1 for no known area letter, -2 for no digit after it,
  // -3 for an index over the limit, -4 for text left after the number. B is a second letter for U.
  // The limit is on the value and not the length, so m0005 is index 5 while M000010000 is too
  // large.
  constexpr Case cases[] = {
      {"M10", 0, AREA_M, 10},    {"m0005", 0, AREA_M, 5},   {"B7", 0, AREA_U, 7},
      {"u9999", 0, AREA_U, 9999}, {"I0", 0, AREA_I, 0},     {"T99", 0, AREA_T, 99},
      {"L3", 0, AREA_L, 3},      {"F1", 0, AREA_F, 1},      {"c2", 0, AREA_C, 2},
      {"o1", 0, AREA_O, 1},      {"", -1, 0, 0},            {"X1", -1, 0, 0},
      {"5", -1, 0, 0},           {"M", -2, 0, 0},           {"M-1", -2, 0, 0},
      {"M 1", -2, 0, 0},         {"M10000", -3, 0, 0},      {"M000010000", -3, 0, 0},
      {"M99999999999999999999", -3, 0, 0},                  {"M1x", -4, 0, 0},
      {"M1 ", -4, 0, 0},
  };
  for (const Case& c : cases) {
    // Filled with values no case expects, so a success that leaves a field unwritten shows up.
    VariableRef ref{0xEE, 0xEEEE};
    EXPECT_EQ(parse_variable_ref(c.Text, ref), c.Result) << c.Text;
    if (c.Result == 0) {
      EXPECT_EQ(ref.Area, c.Area) << c.Text;
      EXPECT_EQ(ref.Index, c.Index) << c.Text;
    }
  }
}

TEST(VariableRanges, EndsAndErrors) {
  struct Case {
    const char* Text;
    int Result;
    std::uint8_t Area;
    std::uint16_t First;
    std::uint32_t Count;
  };
  // Count includes both ends: M10..M19 is 19 - 10 + 1 = 10. The second letter may be left out, as
  // in U100..131. Two errors belong to the range itself, -5 for different areas and -6 for an end
  // before the start; the others are those a wrong single name gives, so M1.. fails with -1 like
  // an empty name.
  constexpr Case cases[] = {
      {"M10..M19", 0, AREA_M, 10, 10}, {"U100..131", 0, AREA_U, 100, 32},
      {"F3", 0, AREA_F, 3, 1},         {"I0..I9999", 0, AREA_I, 0, 10000},
      {"M5..M5", 0, AREA_M, 5, 1},     {"M5..U7", -5, 0, 0, 0},
      {"M9..M8", -6, 0, 0, 0},         {"M1..", -1, 0, 0, 0},
      {"M1..M10000", -3, 0, 0, 0},     {"M1...M3", -1, 0, 0, 0},
      {"..M3", -1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    VariableRange r{};
    EXPECT_EQ(parse_variable_range(c.Text, r), c.Result) << c.Text;
    if (c.Result == 0) {
      EXPECT_EQ(r.Area, c.Area) << c.Text;
      EXPECT_EQ(r.First, c.First) << c.Text;
      EXPECT_EQ(r.Count, c.Count) << c.Text;
    }
  }
}

TEST(WriteValues, RangesPerArea) {
  struct Case {
    std::uint8_t Area;
    const char* Text;
    int Result;
    std::uint32_t Value;
  };
  // The error is -1 for text that is no value and -2 for a number that does not fit. Word areas
  // take signed and unsigned spellings, -32768 to 65535, so -1 and 65535 both store 0xFFFF; L does
  // the same in 32 bits. A timer takes no negative value. 1e39 is above the largest float, about
  // 3.4e38. Bit areas take action words, with 1 and 0 for set and reset.
  const Case cases[] = {
      {AREA_M, "1234", 0, 1234},          {AREA_M, "-1", 0, 0xFFFF},
      {AREA_M, "65535", 0, 0xFFFF},       {AREA_M, "0xffff", 0, 0xFFFF},
      {AREA_C, "-32768", 0, 0x8000},      {AREA_M, "65536", -2, 0},
      {AREA_M, "-32769", -2, 0},          {AREA_M, "12a", -1, 0},
      {AREA_M, "", -1, 0},                {AREA_M, "0x", -1, 0},
      {AREA_M, "1.5", -1, 0},             {AREA_L, "-2147483648", 0, 0x80000000u},
      {AREA_L, "4294967295", 0, 0xFFFFFFFFu}, {AREA_L, "4294967296", -2, 0},
      {AREA_L, "99999999999999999999999", -2, 0},
      {AREA_T, "1500", 0, 1500},          {AREA_T, "-1", -2, 0},
      {AREA_F, "2.5", 0, std::bit_cast<std::uint32_t>(2.5f)},
      {AREA_F, "-1e-3", 0, std::bit_cast<std::uint32_t>(-1e-3f)},
      {AREA_F, "1e39", -2, 0},            {AREA_F, "2.5x", -1, 0},
      {AREA_U, "set", 0, WRITE_SET},        {AREA_U, "1", 0, WRITE_SET},
      {AREA_I, "0", 0, WRITE_RESET},        {AREA_O, "INVERT", 0, WRITE_INVERT},
      {AREA_I, "force1", 0, WRITE_FORCE_1},  {AREA_I, "force0", 0, WRITE_FORCE_0},
      {AREA_I, "release", 0, WRITE_RELEASE}, {AREA_U, "2", -1, 0},
      {AREA_U, "on", -1, 0},
  };
  for (const Case& c : cases) {
    std::uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(parse_write_value(c.Area, c.Text, v), c.Result) << int{c.Area} << " " << c.Text;
    if (c.Result == 0) {
      EXPECT_EQ(v, c.Value) << c.Text;
    }
  }
}

TEST(WriteWords, ItemsSeparateKindWordsAndErrors) {
  std::vector<WriteItem> items;
  std::string error;
  // Eight words make six items: U100 and I5 each take the following word as their value, and "U7
  // invert" is one word with a blank inside, as quoting in a shell gives.
  ASSERT_EQ(parse_write_words({"M5=1234", "U100", "set", "I5", "force1", "I6=release", "F3=2.5",
                               "U7 invert"},
                              items, error),
            0)
      << error;
  // Has to stop the test on failure, since the lines below index up to items[5].
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0].Area, AREA_M);
  EXPECT_EQ(items[0].Value, 1234u);
  EXPECT_EQ(items[1].Area, AREA_U);
  EXPECT_EQ(items[1].Index, 100);
  EXPECT_EQ(items[1].Value, WRITE_SET);
  EXPECT_EQ(items[2].Value, WRITE_FORCE_1);
  EXPECT_EQ(items[3].Value, WRITE_RELEASE);
  EXPECT_EQ(items[4].Value, std::bit_cast<std::uint32_t>(2.5f));
  EXPECT_EQ(items[5].Index, 7);
  EXPECT_EQ(items[5].Value, WRITE_INVERT);

  // A word area never takes a separate value word, and a bit name needs one.
  const std::vector<std::vector<std::string>> bad = {
      {"M5", "12"}, {"U1"}, {"U1", "maybe"}, {"Q1=2"}, {"M1=70000"}, {"M10000=1"}, {"F1=x"}};
  for (const auto& words : bad) {
    // Cleared for each case, or an error text left from the one before would satisfy the check
    // below.
    items.clear();
    error.clear();
    EXPECT_EQ(parse_write_words(words, items, error), -1) << words[0];
    EXPECT_FALSE(error.empty()) << words[0];
  }
}

TEST(Payloads, ReadAndWriteRequests) {
  std::uint8_t out[16] = {};
  // The area byte is the code of U, 2, with the top bit 0x80 added to ask for force states. Index
  // and count follow with the low byte first, which the unequal bytes of 0x0102 and 0x0304 make
  // visible.
  ASSERT_EQ(build_read_area(AREA_U, true, 0x0102, 0x0304, out), 6u);
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 6),
            (std::vector<std::uint8_t>{CMD_READ_AREA, 0x82, 0x02, 0x01, 0x04, 0x03}));

  struct Case {
    WriteItem Item;
    std::vector<std::uint8_t> Bytes;
  };
  // The area sets the length of the value: one byte for a bit action, two for a word, four for L
  // and T. 1500 is 0x05DC, so the timer sends DC 05 00 00.
  const Case cases[] = {
      {{AREA_M, 5, 0x1234}, {0x03, 0x05, 0x05, 0x00, 0x34, 0x12}},
      {{AREA_U, 100, WRITE_SET}, {0x03, 0x02, 0x64, 0x00, 0x01}},
      {{AREA_L, 2, 0xFFFFFFFB}, {0x03, 0x07, 0x02, 0x00, 0xFB, 0xFF, 0xFF, 0xFF}},
      {{AREA_T, 99, 1500}, {0x03, 0x03, 0x63, 0x00, 0xDC, 0x05, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    // The buffer is shared by the cases, so only the first n bytes count; bytes of a longer
    // earlier request may still lie behind them.
    const std::size_t n = build_write_variable(c.Item, out);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + n), c.Bytes) << int{c.Item.Area};
  }
}

TEST(Replies, ChunksFitOneReplyFrame) {
  // The largest reply of each chunk must fit a 1019-byte reply payload.
  for (std::uint8_t area = 0; area <= AREA_TIMER_PRESETS; ++area) {
    for (bool force : {false, true}) {
      const std::uint32_t n = read_chunk_limit(area, force);
      // A bit reply is a status byte, n / 8 bytes and one more, so ten bits take 2 + 10 / 8 = 3
      // bytes. Force states double the bits per variable. Words take 2 bytes each and the
      // remaining areas 4, after the status byte.
      const std::uint64_t bytes = area <= AREA_U ? 2 + n * (force && area <= AREA_U ? 2 : 1) / 8
                                : 1 + n * (area == AREA_C || area == AREA_M ? 2u : 4u);
      EXPECT_LE(bytes, 1019u) << int{area} << force;
      // A limit of 0 would pass the size check, but a read split into such chunks would never
      // advance.
      EXPECT_GT(n, 0u);
    }
  }
}

TEST(Replies, DecodeBitsWithAndWithoutForceState) {
  // I0..I9 with I3 and I8 on; the worked reply 00 08 01.
  std::vector<VariableValue> v;
  const std::uint8_t ten[] = {0x00, 0x08, 0x01};
  // Bits count from the lowest: 0x08 is bit 3 of the first data byte, and 0x01 in the second is
  // variable 8 + 0.
  ASSERT_EQ(decode_read_reply(AREA_I, false, 10, ten, sizeof ten, v), 0);
  ASSERT_EQ(v.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(v[i].Raw, i == 3 || i == 8 ? 1u : 0u) << i;

  // Eight bits take an extra empty byte; a reply without it is malformed.
  v.clear();
  const std::uint8_t eight[] = {0x00, 0x80, 0x00};
  EXPECT_EQ(decode_read_reply(AREA_I, false, 8, eight, 3, v), 0);
  EXPECT_EQ(v[7].Raw, 1u);
  // The same bytes with a length of 2: the length passed in decides, and 8 bits need 2 + 8 / 8 =
  // 3.
  EXPECT_EQ(decode_read_reply(AREA_I, false, 8, eight, 2, v), -1);

  // I0..I2 with force state, I1 on and forced: 00 0C.
  v.clear();
  const std::uint8_t forced[] = {0x00, 0x0C};
  // Each variable takes two neighbouring bits, its value and its force state. 0x0C sets bits 2 and
  // 3, the pair of I1, and leaves those of I0 and I2 empty.
  ASSERT_EQ(decode_read_reply(AREA_I, true, 3, forced, sizeof forced, v), 0);
  EXPECT_EQ(v[1].Raw, 1u);
  EXPECT_TRUE(v[1].Forced);
  EXPECT_FALSE(v[0].Forced);
  EXPECT_FALSE(v[2].Forced);

  const std::uint8_t rejected[] = {REPLY_REJECTED};
  // With a count of 0 the one-byte length would be right, so it is the status byte that has to
  // cause the failure.
  EXPECT_EQ(decode_read_reply(AREA_M, false, 0, rejected, 1, v), -1);
}

TEST(Replies, DecodeWordsLongsAndPresets) {
  std::vector<VariableValue> v;
  const std::uint8_t words[] = {0x00, 0x34, 0x12, 0xFF, 0xFF};
  ASSERT_EQ(decode_read_reply(AREA_M, false, 2, words, sizeof words, v), 0);
  // Raw holds the unsigned 16 bits, low byte first on the wire; a sign appears only when the value
  // is printed.
  EXPECT_EQ(v[0].Raw, 0x1234u);
  EXPECT_EQ(v[1].Raw, 0xFFFFu);
  // Three words need 1 + 3 * 2 = 7 bytes, and the reply has five.
  EXPECT_EQ(decode_read_reply(AREA_M, false, 3, words, sizeof words, v), -1);

  v.clear();
  const std::uint8_t longs[] = {0x00, 0x01, 0x02, 0x03, 0x04};
  ASSERT_EQ(decode_read_reply(AREA_T, false, 1, longs, sizeof longs, v), 0);
  EXPECT_EQ(v[0].Raw, 0x04030201u);
  const std::uint8_t presets[] = {0x00, 0xDC, 0x05, 0x00, 0x00};
  // Presets go into entries that already exist, through a bare pointer, so the timer values must
  // be read first and v must hold at least as many entries as the count.
  ASSERT_EQ(decode_presets(1, presets, sizeof presets, v.data()), 0);
  EXPECT_EQ(v[0].Preset, 1500u);
}

TEST(Tables, RowsOfBitsAndLinesOfValues) {
  std::vector<VariableValue> bits(10, VariableValue{0, false, 0});
  bits[1].Raw = 1;
  bits[8] = VariableValue{1, true, 0};
  // A row holds eight bits and is labelled with its first index, so the ninth bit starts the row
  // U108. The F stands right after the value of a forced bit, and a last line explains it.
  EXPECT_EQ(format_range(VariableRange{AREA_U, 100, 10}, bits),
            (std::vector<std::string>{"U100    0  1  0  0  0  0  0  0\n", "U108    1F 0\n",
                                      "(F: forced)\n"}));

  // The decimal column reads the word as signed, so 0xFFFF is -1, while the hex column shows the
  // bits as stored.
  const std::vector<VariableValue> words = {{0xFFFF, false, 0}, {1234, false, 0}};
  EXPECT_EQ(format_range(VariableRange{AREA_M, 9, 2}, words),
            (std::vector<std::string>{"M9              -1  0xFFFF\n",
                                      "M10           1234  0x04D2\n"}));

  // 0.1 has no exact float, yet the text is the short 0.1 and not the digits of the stored value;
  // the hex column keeps the exact bits.
  const std::vector<VariableValue> floats = {{std::bit_cast<std::uint32_t>(2.5f), false, 0},
                                             {std::bit_cast<std::uint32_t>(0.1f), false, 0}};
  EXPECT_EQ(format_range(VariableRange{AREA_F, 3, 2}, floats),
            (std::vector<std::string>{"F3                 2.5  0x40200000\n",
                                      "F4                 0.1  0x3DCCCCCD\n"}));

  const std::vector<VariableValue> longs = {{0x80000000u, false, 0}};
  EXPECT_EQ(format_range(VariableRange{AREA_L, 0, 1}, longs)[0],
            "L0     -2147483648  0x80000000\n");

  // A timer line needs both readings: Raw is the time remaining, and Preset comes from the
  // separate preset reply.
  const std::vector<VariableValue> timers = {{1200, false, 1500}};
  EXPECT_EQ(format_range(VariableRange{AREA_T, 5, 1}, timers)[0],
            "T5     remaining       1200 ms   preset       1500 ms\n");
}

TEST(Text, FloatsProgressAndTags) {
  // A whole number is printed without a decimal point; infinity and not-a-number have bit patterns
  // of their own and must come out as words.
  EXPECT_EQ(float_text(std::bit_cast<std::uint32_t>(3.0f)), "3");
  EXPECT_EQ(float_text(0x7F800000u), "inf");
  EXPECT_EQ(float_text(0x7FC00000u), "nan");
  EXPECT_EQ(progress_text(512, 1024, 10), "[#####.....]  50%  512/1024 bytes");
  // A total of zero counts as complete, which also keeps the percentage from dividing by zero.
  EXPECT_EQ(progress_text(0, 0, 4), "[####] 100%  0/0 bytes");
  const std::uint8_t a[] = {1, 2, 3};
  const std::uint8_t b[] = {1, 2, 4};
  EXPECT_EQ(content_tag(a, 3).size(), 8u);
  EXPECT_NE(content_tag(a, 3), content_tag(b, 3));
  EXPECT_EQ(content_tag(nullptr, 0), "811c9dc5");  // the FNV-1a offset basis
}

// The program name goes in front because a real command line has it there. The array has no
// closing null pointer as a real argv does, so the parser must stop by the count. On an error the
// text is logged and p is returned as it stands.
ParsedCommand parse_ok(std::vector<const char*> words) {
  words.insert(words.begin(), "veltrona-link");
  ParsedCommand p;
  std::string error;
  EXPECT_EQ(parse_command_line(static_cast<int>(words.size()), words.data(), p, error), ARGS_OK)
      << error;
  return p;
}

// Gives back the bare result and checks nothing itself, for the cases where help or an error is
// what is wanted.
int parse_result(std::vector<const char*> words) {
  words.insert(words.begin(), "veltrona-link");
  ParsedCommand p;
  std::string error;
  return parse_command_line(static_cast<int>(words.size()), words.data(), p, error);
}

TEST(CommandLine, OptionsAnywhereInEitherForm) {
  // Both option forms, "=" and a following word, are mixed in between the names. The first word
  // that is no option becomes the command, and the rest keep their order in Words.
  ParsedCommand p = parse_ok({"--host=10.0.0.2", "-p", "5001", "read", "M1", "--timeout=250",
                              "U5", "-s", "255", "--count", "3"});
  EXPECT_EQ(p.Options.Host, "10.0.0.2");
  EXPECT_EQ(p.Options.Port, 5001);
  EXPECT_EQ(p.Options.TimeoutMs, 250);
  EXPECT_EQ(p.Options.Slave, 255);
  EXPECT_EQ(p.Options.Count, 3u);
  EXPECT_EQ(p.Command, "read");
  EXPECT_EQ(p.Words, (std::vector<std::string>{"M1", "U5"}));

  // Assigning a new result replaces all of p, so no option of the previous command line carries
  // over.
  p = parse_ok({"--device=/dev/ttyS1", "--baud=9600", "--parity=E", "--stop-bits=2", "status"});
  EXPECT_EQ(p.Options.Device, "/dev/ttyS1");
  EXPECT_EQ(p.Options.Baud, 9600);
  EXPECT_EQ(p.Options.Parity, 'E');
  EXPECT_EQ(p.Options.StopBits, 2);

  p = parse_ok({"compare", "prog.bin", "--set-identity", "--tag=abc"});
  EXPECT_TRUE(p.Options.SetIdentity);
  EXPECT_EQ(p.Options.Tag, "abc");
  // A negative value after "=" is part of the write, not an option.
  p = parse_ok({"write", "M5=-1", "--", "-odd"});
  // After "--" even a word with a leading dash is an ordinary word, and the marker itself is
  // dropped.
  EXPECT_EQ(p.Words, (std::vector<std::string>{"M5=-1", "-odd"}));
}

TEST(CommandLine, HelpAndErrors) {
  // An empty command line has a result of its own, so a caller can tell it from a request for
  // help.
  EXPECT_EQ(parse_result({}), ARGS_NOTHING);
  EXPECT_EQ(parse_result({"--help"}), ARGS_HELP);
  // Help wins even after a complete, valid command.
  EXPECT_EQ(parse_result({"read", "M1", "-h"}), ARGS_HELP);
  // Several numbers lie just outside their range: slave 256 fails where 255 was accepted above,
  // and port 65536 no longer fits 16 bits. The tag has 13 characters. The later cases are an
  // option without its value, an unknown command, and commands with too few or too many words.
  const std::vector<std::vector<const char*>> bad = {
      {"--port=0", "status"},      {"--port=65536", "status"}, {"--slave=256", "status"},
      {"--timeout=0", "status"},   {"--parity=X", "status"},  {"--stop-bits=3", "status"},
      {"--tag=thirteen_long", "download", "f"},                {"--block=1272", "upload", "f"},
      {"--bogus=1", "status"},     {"status", "--port"},      {"launch"},
      {"read"},                    {"download"},              {"download", "a", "b"},
      {"identify", "extra"},
  };
  for (const auto& words : bad) EXPECT_EQ(parse_result(words), ARGS_ERROR) << words[0];
}

TEST(CommandLine, HelpNamesEveryCommand) {
  const std::string help = help_text();
  // The list is kept by hand: a new command or option is checked against the help text only once
  // it is added here.
  for (const char* c : {"identify", "status", "run", "stop", "cycle", "cold-start", "download",
                        "compare", "readback", "read", "write", "watch", "force", "upload", "clear-pages",
                        "--symbols", "--conf", "--map",
                        "--host", "--port", "--device", "--baud", "--parity", "--stop-bits",
                        "--slave", "--timeout", "--count", "REPLY_REJECTED", "REPLY_DECLINED"}) {
    EXPECT_NE(help.find(c), std::string::npos) << c;
  }
}

}  // namespace
