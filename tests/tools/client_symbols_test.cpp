// Structured Text names on the link tool's command line: the words of read
// and write taken against a symbol file, the values each type takes, and the
// lines names are printed in.
#include <gtest/gtest.h>

#include "client_symbols.hpp"
#include "memory/runtime_context.hpp"

namespace {

// Motor.Running and motor.count differ in case on purpose: the word "motor" has to gather both
// into one instance.
constexpr const char* SYMBOLS = R"({
  "format": "veltrona-symbols", "version": 1, "program": "Pump", "sources": ["pump.st"],
  "symbols": [
    {"name": "speed", "type": "INT", "area": "M", "index": 1000, "retain": false},
    {"name": "Motor.Running", "type": "BOOL", "area": "M", "index": 1001, "bit": 3, "retain": false},
    {"name": "motor.count", "type": "UDINT", "area": "L", "index": 1000, "retain": false},
    {"name": "level", "type": "REAL", "area": "F", "index": 1000, "retain": false},
    {"name": "small", "type": "SINT", "area": "M", "index": 1002, "retain": false},
    {"name": "start", "type": "BOOL", "area": "I", "index": 7, "retain": false},
    {"name": "valve[].open", "type": "BOOL", "area": "M", "index": 1020, "bit": 0, "retain": false,
     "dims": [[1, 4]], "stride": 2}
  ]})";

// Records a failed parse and still returns, so the first failure in the log may be this one and
// those after it only follow from it.
SymbolTable table() {
  SymbolTable t;
  std::string why;
  EXPECT_EQ(parse_symbols(SYMBOLS, t, why), SymbolLoad::Ok) << why;
  return t;
}

TEST(NamedWords, RangesNamesAndWholeInstancesOrArrays) {
  const SymbolTable t = table();
  struct Case {
    const char* Word;
    int Result;
    std::size_t Cells;  // 0: a cell range
    const char* FirstCell;
  };
  // A word may be a cell range, one symbol, or the front part of several. "valve" stands for its 4
  // elements and "motor" for its 2 members, listed in file order, so the first cell is M1001.3.
  // valve[3].open is (3 - 1) * 2 = 4 bits past M1020.0. "pump" names the program, which is no
  // symbol.
  const Case cases[] = {
      {"M10..M12", 0, 0, ""},     {"MOTOR.RUNNING", 0, 1, "M1001.3"},
      {"valve[3].open", 0, 1, "M1020.4"}, {"motor", 0, 2, "M1001.3"},
      {"valve", 0, 4, "M1020.0"}, {"valve[5].open", -1, 0, ""},
      {"pump", -1, 0, ""},        {"M10..U3", -1, 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<WatchItem> items;
    std::string error;
    EXPECT_EQ(parse_watch_words({c.Word}, &t, items, error), c.Result) << c.Word;
    if (c.Result != 0) {
      EXPECT_NE(error.find("no name of the symbol file"), std::string::npos) << error;
      continue;
    }
    ASSERT_EQ(items.size(), 1u);
    // Named tells the two kinds of item apart; a cell range leaves Cells empty.
    EXPECT_EQ(items[0].Named, c.Cells != 0) << c.Word;
    ASSERT_EQ(items[0].Cells.size(), c.Cells) << c.Word;
    if (c.Cells > 0) {
      EXPECT_EQ(cell_text(items[0].Cells[0].Cell), c.FirstCell) << c.Word;
    }
  }
  // Without a symbol file a name is just a wrong range.
  std::vector<WatchItem> items;
  std::string error;
  EXPECT_EQ(parse_watch_words({"speed"}, nullptr, items, error), -1);
  // The same -1 as with a table, but the message must not speak of a symbol file the user never
  // gave.
  EXPECT_EQ(error.find("symbol file"), std::string::npos) << error;
}

TEST(NamedWrites, EachTypeTakesItsOwnValues) {
  const SymbolTable t = table();
  struct Case {
    const char* Word;
    bool Force;
    int Result;
    std::uint32_t Value;
  };
  // Limits come from the type and the stored width from the area. A SINT stops at 127, yet -1
  // fills the whole 16-bit M word as 0xFFFF. A REAL is passed as its bit pattern, 0x40200000 for
  // 2.5. Plain cells such as M5 are still taken. With Force set, the input bit start is accepted,
  // while a bit in M and an INT are refused.
  const Case cases[] = {
      {"speed=-32768", false, 0, 0x8000},    {"speed=32768", false, -1, 0},
      {"small=-1", false, 0, 0xFFFF},        {"small=128", false, -1, 0},
      {"motor.count=4294967295", false, 0, 0xFFFFFFFF}, {"motor.count=-1", false, -1, 0},
      {"level=2.5", false, 0, 0x40200000},   {"level=abc", false, -1, 0},
      {"motor.running=TRUE", false, 0, 1},   {"motor.running=2", false, -1, 0},
      {"M5=65535", false, 0, 0xFFFF},        {"L3=-2", false, 0, 0xFFFFFFFE},
      {"start=1", true, 0, WRITE_FORCE_1},   {"start=0", true, 0, WRITE_FORCE_0},
      {"start=release", true, 0, WRITE_RELEASE}, {"motor.running=1", true, -1, 0},
      {"speed=5", true, -1, 0},              {"nothing=1", false, -1, 0},
      {"speed", false, -1, 0},
  };
  for (const Case& c : cases) {
    std::vector<NamedWrite> writes;
    std::string error;
    EXPECT_EQ(parse_named_writes({c.Word}, t, c.Force, writes, error), c.Result) << c.Word;
    if (c.Result == 0) {
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(writes[0].Value, c.Value) << c.Word;
    } else {
      EXPECT_FALSE(error.empty()) << c.Word;
    }
  }
}

TEST(NamedLines, ValuesShownAsTheirTypes) {
  const SymbolTable t = table();
  struct Case {
    const char* Name;
    std::uint32_t Raw;
    const char* Line;
  };
  // Raw is the content of the whole cell. For motor.running, bit 3 is picked out of 0x0008 and
  // gives 1. A SINT uses just the low byte, so 0x00FF is -1 and not 255.
  const Case cases[] = {
      {"speed", 0xFFFF, "speed                    M1000     -1\n"},
      {"motor.running", 0x0008, "motor.running            M1001.3   1\n"},
      {"motor.count", 0xFFFFFFFF, "motor.count              L1000     4294967295\n"},
      {"level", 0x40200000, "level                    F1000     2.5\n"},
      {"small", 0x00FF, "small                    M1002     -1\n"},
  };
  for (const Case& c : cases) {
    SymbolCell cell;
    ASSERT_TRUE(find_symbol(t, c.Name, cell)) << c.Name;
    // The line shows the name put into NamedCell, here in lower case, and not the spelling of the
    // symbol file.
    EXPECT_EQ(named_line(NamedCell{c.Name, cell}, c.Raw), c.Line);
  }
}

}  // namespace
