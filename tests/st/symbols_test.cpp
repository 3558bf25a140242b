// The symbol file: every variable and instance member with its cell, the
// retained range that VAR RETAIN variables are placed in, and the Modbus
// address the run-time's server gives each cell.
#include <nlohmann/json.hpp>

#include "st_support.hpp"
#include "symbols/symbol_file.hpp"

namespace {

using namespace st_test;

const char* const PUMP = R"(PROGRAM Pump
VAR
  start AT %IX0 : BOOL;
  lamp AT %QX2 : BOOL;
  running : BOOL;
  state : INT;
  level AT %MW20 : INT;
  t : TON;
  c : CTU;
  r : REAL;
END_VAR
VAR RETAIN
  batches : DINT;
  kept : CTU;
  total : REAL;
  outside AT %MW100 : INT;
END_VAR
running := start; lamp := running;
t(IN := running, PT := T#1s);
c(CU := t.Q, PV := 3);
kept(CU := t.Q, PV := 3);
batches := batches + 1; state := 2; level := 3; r := 1.0; total := total + r; outside := 1;
END_PROGRAM
)";

nlohmann::json symbols_of(const StProgram& p) {
  return nlohmann::json::parse(format_symbols(p, StOptions{}, {"pump.st"}), nullptr, false);
}

TEST(Symbols, NameEveryCellWithItsTypeRetentionAndModbusAddress) {
  const StProgram p = build(PUMP);
  const nlohmann::json j = symbols_of(p);
  ASSERT_FALSE(j.is_discarded());
  EXPECT_EQ(j["format"], "veltrona-symbols");
  EXPECT_EQ(j["version"], 1);
  EXPECT_EQ(j["program"], "Pump");
  EXPECT_EQ(j["sources"], nlohmann::json::array({"pump.st"}));
  EXPECT_TRUE(j["cycle_ms"].is_null());
  EXPECT_EQ(j["retain"].dump(), R"({"C":[800,899],"F":[8000,8999],"L":[8000,8999]})");
  struct Want {
    const char* Name;
    const char* Line;  // the entry as written
  };
  const Want WANTS[] = {
      {"start", R"({"name":"start","type":"BOOL","area":"I","index":0,"retain":false,"modbus":{"table":"discrete","address":0}})"},
      {"lamp", R"({"name":"lamp","type":"BOOL","area":"O","index":2,"retain":false,"modbus":{"table":"coil","address":2}})"},
      {"running", R"({"name":"running","type":"BOOL","area":"M","index":1000,"bit":0,"retain":false,"modbus":{"table":"holding","address":1000}})"},
      {"level", R"({"name":"level","type":"INT","area":"M","index":20,"retain":false,"modbus":{"table":"holding","address":20}})"},
      {"c.CV", R"({"name":"c.CV","type":"INT","area":"C","index":1000,"retain":false,"modbus":{"table":"holding","address":11000}})"},
      {"r", R"({"name":"r","type":"REAL","area":"F","index":1000,"retain":false,"modbus":{"table":"holding","address":42000}})"},
      {"batches", R"({"name":"batches","type":"DINT","area":"L","index":8000,"retain":true,"modbus":{"table":"holding","address":36000}})"},
      {"kept.CV", R"({"name":"kept.CV","type":"INT","area":"C","index":800,"retain":true,"modbus":{"table":"holding","address":10800}})"},
      {"total", R"({"name":"total","type":"REAL","area":"F","index":8000,"retain":true,"modbus":{"table":"holding","address":56000}})"},
      {"outside", R"({"name":"outside","type":"INT","area":"M","index":100,"retain":false,"modbus":{"table":"holding","address":100}})"},
  };
  const std::string text = format_symbols(p, StOptions{}, {"pump.st"});
  const std::string entries = nlohmann::ordered_json::parse(text)["symbols"].dump();
  for (const Want& w : WANTS) EXPECT_NE(entries.find(w.Line), std::string::npos) << w.Name << "\n" << text;
  for (const auto& s : j["symbols"]) {
    EXPECT_NE(s["name"], "t.ET");  // ET is worked out from the timer, it has no cell
  }
  EXPECT_NE(messages_of(p).find("warning: RETAIN 'outside' is located outside the run-time's retained range"), std::string::npos)
      << messages_of(p);
}

// A timer's Q that the program only copies is computed into the copy's cell:
// its name shows that cell, which holds the same value at every step.
TEST(Symbols, ABlockOutputOnlyCopiedIsNamedAtItsCopy) {
  const StProgram p = build("PROGRAM p\nVAR\ni AT %IX0 : BOOL; q AT %QX3 : BOOL; n AT %QX4 : BOOL; t, u : TON;\nEND_VAR\n"
                            "t(IN := i, PT := T#1s); q := t.Q;\nu(IN := i, PT := T#2s); n := NOT u.Q;\nEND_PROGRAM\n");
  const std::string entries = nlohmann::ordered_json::parse(format_symbols(p, StOptions{}, {"p.st"}))["symbols"].dump();
  EXPECT_NE(entries.find(R"({"name":"t.Q","type":"BOOL","area":"O","index":3,)"), std::string::npos) << entries;
  EXPECT_NE(entries.find(R"({"name":"u.Q","type":"BOOL","area":"M",)"), std::string::npos) << entries;
}

// Retained variables live in their own range and are never initialised: what
// the run-time's store brings back after a restart is what the program sees.
TEST(Symbols, RetainedCellsKeepTheirValuesOverAColdStart) {
  const StProgram p = build(PUMP);
  auto ctx = controller(p.Image);
  ctx->L[8000] = 41;
  ctx->C[800] = 2;
  cycle(*ctx);
  EXPECT_EQ(ctx->L[8000], 42u);
  EXPECT_EQ(ctx->C[800], 2u);
  EXPECT_EQ(ctx->C[1000], 0u);  // an ordinary counter starts from zero
}

// A RETAIN BOOL is a bit of a word of the retained range, which the first
// pass after a cold start leaves as it was.
TEST(Symbols, RetainedBoolIsABitOfARetainedWord) {
  const StProgram p = build("PROGRAM p\nVAR RETAIN mode : BOOL; END_VAR\nVAR go : BOOL; seen AT %QX0 : BOOL; END_VAR\n"
                            "seen := mode;\nEND_PROGRAM\n");
  ASSERT_EQ(p.Symbols[0].Name, "mode");
  EXPECT_TRUE(p.Symbols[0].Retain);
  EXPECT_EQ(p.Symbols[0].Index, 8000);
  auto ctx = controller(p.Image);
  ctx->M[8000] = 1u << p.Symbols[0].Bit;  // as the retained store brings it back
  cycle(*ctx);
  cycle(*ctx);
  EXPECT_TRUE(on(ctx->O[0]));
}

TEST(Symbols, AFullRetainedRangeIsAnErrorNamingIt) {
  StOptions tight;
  tight.Retain.L = {8000, 8000};
  StProgram p;
  ASSERT_EQ(compile_st("PROGRAM p\nVAR RETAIN\n a : DINT; b : DINT;\nEND_VAR\na := 1; b := 2;\nEND_PROGRAM\n", tight, p),
            StResult::Errors);
  EXPECT_NE(messages_of(p).find("t.st:3:12: error: no free cell left in the retained range L8000..L8000 (change it with --retain)"),
            std::string::npos)
      << messages_of(p);
}

// An array is one entry with its bounds; the reader finds each element at
// the cell the compiled code reads and writes, and nothing outside the bounds.
TEST(Symbols, ArrayElementsAreFoundWhereTheProgramKeepsThem) {
  const StProgram p = build("PROGRAM p\nVAR\n levels : ARRAY [1..8] OF INT; grid : ARRAY [0..2, -1..1] OF DINT;\n"
                            " i : INT; j : INT;\nEND_VAR\nFOR i := 1 TO 8 DO levels[i] := i * 10; END_FOR;\n"
                            "FOR i := 0 TO 2 DO FOR j := -1 TO 1 DO grid[i, j] := i * 100 + j; END_FOR; END_FOR;\n"
                            "END_PROGRAM\n");
  const std::string text = format_symbols(p, StOptions{}, {"p.st"});
  EXPECT_NE(text.find(R"("name":"levels","type":"INT","area":"M","index":1000,"retain":false,"dims":[[1,8]],"stride":1,)"),
            std::string::npos) << text;
  EXPECT_NE(text.find(R"("name":"grid","type":"DINT","area":"L","index":1000,"retain":false,"dims":[[0,2],[-1,1]],"stride":1,)"),
            std::string::npos) << text;
  SymbolTable table;
  std::string why;
  ASSERT_EQ(parse_symbols(text, table, why), SymbolLoad::Ok) << why;
  auto ctx = controller(p.Image);
  cycle(*ctx);
  struct Element {
    const char* Name;
    std::int32_t Value;
  };
  const Element ELEMENTS[] = {{"levels[1]", 10}, {"LEVELS[8]", 80}, {"grid[0, -1]", -1}, {"grid[2,1]", 201}, {"grid[1, 0]", 100}};
  for (const Element& e : ELEMENTS) {
    SymbolCell cell;
    ASSERT_TRUE(find_symbol(table, e.Name, cell)) << e.Name;
    const std::int32_t value = cell.Area == AREA_M ? std::int32_t{static_cast<std::int16_t>(ctx->M[cell.Index])}
                                                   : static_cast<std::int32_t>(ctx->L[cell.Index]);
    EXPECT_EQ(value, e.Value) << e.Name << " at " << cell_text(cell);
  }
  for (const char* outside : {"levels[0]", "levels[9]", "grid[3, 0]", "grid[0, 2]"}) {
    SymbolCell cell;
    EXPECT_FALSE(find_symbol(table, outside, cell)) << outside;
  }
}

}  // namespace
