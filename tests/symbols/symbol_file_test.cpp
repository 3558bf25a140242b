/*
 * Parses inline JSON into a symbol table and checks what comes out: header fields, cells found by
 * name, the listing of array elements, and the refusal of malformed or out-of-range text. Three
 * tests start from pump(), which parses the same text afresh, so none sees a table another has
 * touched. The refusal test parses a small text per case, and the last test goes through
 * load_symbol_file with a path instead. The outcome is a SymbolLoad value, with the reason in a
 * separate string.
 */
#include "symbols/symbol_file.hpp"

#include <gtest/gtest.h>

namespace {

// The documented example, cut to what the lookups need.
constexpr const char* PUMP = R"({
  "format": "veltrona-symbols", "version": 1, "program": "Pump", "sources": ["pump.st"],
  "cycle_ms": 10, "retain": {"M": [8000, 8999], "L": [8000, 8999]},
  "future_key": {"ignored": true},
  "symbols": [
    {"name": "start", "type": "BOOL", "area": "I", "index": 0, "retain": false},
    {"name": "Pump.Running", "type": "BOOL", "area": "M", "index": 1000, "bit": 3},
    {"name": "batches", "type": "DINT", "area": "L", "index": 8000, "retain": true},
    {"name": "levels", "type": "INT", "area": "M", "index": 1010, "dims": [[1, 8]], "stride": 1},
    {"name": "valve[].open", "type": "BOOL", "area": "M", "index": 1020, "bit": 0,
     "dims": [[1, 12]], "stride": 2},
    {"name": "grid", "type": "REAL", "area": "F", "index": 50, "dims": [[0, 1], [-1, 1]], "stride": 2}
  ]})";

// ASSERT macros need a void function, so a parse failure is only recorded here and the caller runs
// on with whatever t then holds.
SymbolTable pump() {
  SymbolTable t;
  std::string why;
  EXPECT_EQ(parse_symbols(PUMP, t, why), SymbolLoad::Ok) << why;
  return t;
}

TEST(SymbolFile, ReadsTheHeader) {
  SymbolTable t = pump();
  EXPECT_EQ(t.Program, "Pump");
  EXPECT_EQ(t.CycleMs, 10u);
  ASSERT_EQ(t.Retain.size(), 2u);
  // The sum, 5 for M and 7 for L, holds whichever area comes first, and both ranges have the same
  // ends, so the order of the retain entries stays open.
  EXPECT_EQ(t.Retain[0].Area + t.Retain[1].Area, 5 + 7);
  EXPECT_EQ(t.Retain[0].First, 8000);
  EXPECT_EQ(t.Retain[1].Last, 8999);
  ASSERT_EQ(t.Entries.size(), 6u);
  EXPECT_TRUE(t.Entries[2].Retain);
}

TEST(SymbolFile, FindsNamesAndElements) {
  struct Case { const char* name; const char* cell; };
  // Stride counts bits for valve and cells for levels and grid. valve[12].open lies (12 - 1) * 2 =
  // 22 bits past M1020.0, one 16-bit word and 6 bits on, hence M1021.6. The last index runs
  // fastest: a grid row holds three elements of stride 2, so grid[1,-1] is 6 cells past F50.
  const Case cases[] = {
      {"start", "I0"},           {"PUMP.running", "M1000.3"}, {"levels[1]", "M1010"},
      {"levels[8]", "M1017"},    {"valve[1].open", "M1020.0"}, {"valve[2].OPEN", "M1020.2"},
      {"valve[9].open", "M1021.0"}, {"valve[12].open", "M1021.6"}, {" batches ", "L8000"},
      {"grid[0,-1]", "F50"},     {"grid[0, 1]", "F54"},         {"grid[1,-1]", "F56"},
  };
  SymbolTable t = pump();
  for (const Case& c : cases) {
    SymbolCell cell;
    ASSERT_TRUE(find_symbol(t, c.name, cell)) << c.name;
    EXPECT_EQ(cell_text(cell), c.cell) << c.name;
  }
  // Near misses: an index just outside its bounds, too few indexes, an open bracket, a longer
  // member name. The huge index must fail and not wrap round to a valid element.
  const char* unknown[] = {"levels[0]", "levels[9]", "levels", "levels[1", "valve[1]", "valve[1].opened",
                           "grid[0]", "grid[2,0]", "stop", "levels[99999999999999999999]"};
  for (const char* name : unknown) {
    SymbolCell cell;
    EXPECT_FALSE(find_symbol(t, name, cell)) << name;
  }
}

TEST(SymbolFile, ListsEveryElementWithItsName) {
  SymbolTable t = pump();
  std::vector<NamedCell> all = list_symbol_cells(t, 1000);
  ASSERT_EQ(all.size(), 3u + 8u + 12u + 6u);
  // Entries expand in file order: levels takes 3 to 10 and valve 11 to 22, so 12 is the second
  // valve, its index put into the empty brackets of the name.
  EXPECT_EQ(all[3].Name, "levels[1]");
  EXPECT_EQ(all[12].Name, "valve[2].open");
  EXPECT_EQ(cell_text(all[12].Cell), "M1020.2");
  EXPECT_EQ(all.back().Name, "grid[1,1]");
  // The second argument caps the list, which is cut at the cap and not refused.
  EXPECT_EQ(list_symbol_cells(t, 5).size(), 5u);
}

TEST(SymbolFile, RefusesWhatIsNoSymbolFileOrHasWrongValues) {
  struct Case { const char* text; SymbolLoad result; };
  // The range check covers the last element, not just the first: 11 words from M9990 reach M10000
  // and fail, while 10 end at M9999 and pass. Two bits from M9999.15 also run off the end. The
  // 100000 by 100000 array has more elements than 32 bits can count.
  const Case cases[] = {
      {"", SymbolLoad::NotJson},
      {"{\"format\": ", SymbolLoad::NotJson},
      {"[1, 2]", SymbolLoad::NotSymbols},
      {R"({"format": "other", "version": 1, "symbols": []})", SymbolLoad::NotSymbols},
      {R"({"format": "veltrona-symbols", "version": 2, "symbols": []})", SymbolLoad::NewerVersion},
      {R"({"format": "veltrona-symbols", "version": "1", "symbols": []})", SymbolLoad::BadEntry},
      {R"({"format": "veltrona-symbols", "version": 1})", SymbolLoad::BadEntry},
      {R"({"format": "veltrona-symbols", "version": 1, "symbols": [{"name": "a", "type": "INT", "area": "Q", "index": 0}]})", SymbolLoad::BadEntry},
      {R"({"format": "veltrona-symbols", "version": 1, "symbols": [{"name": "a", "type": "INT", "area": "M", "index": 10000}]})", SymbolLoad::BadEntry},
      {R"({"format": "veltrona-symbols", "version": 1, "symbols": [{"name": "a", "type": "BOOL", "area": "T", "index": 100}]})", SymbolLoad::BadEntry},
      {R"({"format": "veltrona-symbols", "version": 1, "symbols": [{"name": "a", "type": "BOOL", "area": "I", "index": 0, "bit": 1}]})", SymbolLoad::BadEntry},
      {R"({"format": "veltrona-symbols", "version": 1, "symbols": [{"name": "a", "type": "INT", "area": "M", "index": 9990, "dims": [[1, 11]], "stride": 1}]})", SymbolLoad::BadEntry},
      {R"({"format": "veltrona-symbols", "version": 1, "symbols": [{"name": "a", "type": "BOOL", "area": "M", "index": 9999, "bit": 15, "dims": [[0, 1]], "stride": 1}]})", SymbolLoad::BadEntry},
      {R"({"format": "veltrona-symbols", "version": 1, "symbols": [{"name": "a", "type": "INT", "area": "M", "index": 0, "dims": [[5, 4]]}]})", SymbolLoad::BadEntry},
      {R"({"format": "veltrona-symbols", "version": 1, "symbols": [{"name": "a", "type": "INT", "area": "M", "index": 0, "dims": [[0, 99999], [0, 99999]]}]})", SymbolLoad::BadEntry},
      {R"({"format": "veltrona-symbols", "version": 1, "retain": {"M": [9, 8]}, "symbols": []})", SymbolLoad::BadEntry},
      {R"({"format": "veltrona-symbols", "version": 1, "symbols": [{"name": "a", "type": "INT", "area": "M", "index": 9990, "dims": [[1, 10]], "stride": 1}]})", SymbolLoad::Ok},
  };
  for (const Case& c : cases) {
    SymbolTable t;
    std::string why;
    EXPECT_EQ(parse_symbols(c.text, t, why), c.result) << c.text << " -> " << why;
  }
}

TEST(SymbolFile, AFileThatCannotBeReadSaysSo) {
  SymbolTable t;
  std::string why;
  EXPECT_EQ(load_symbol_file("/nonexistent/x.sym", t, why), SymbolLoad::CannotRead);
  EXPECT_NE(why.find("/nonexistent/x.sym"), std::string::npos);
}

}  // namespace
