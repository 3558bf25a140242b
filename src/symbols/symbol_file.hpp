// A compiled program's names: the symbol file that the Structured Text
// compiler writes (docs/symbols.md), read by the link tool, the edge node and
// anything else that shows variables by name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct SymbolBounds {
  std::int32_t Low = 0;
  std::int32_t High = 0;
};

struct SymbolEntry {
  std::string Name;      // as declared; "[]" stands for the indexes of Dims
  std::string Type;      // the elementary type: BOOL, INT, REAL, ...
  std::string TypeName;  // an enumeration's, subrange's or alias's name, or empty
  std::uint8_t Area = 0;   // area number, 0 (I) to 7 (L)
  std::uint16_t Index = 0;
  std::int8_t Bit = -1;    // 0..15 for a BOOL kept in a word, else -1
  bool Retain = false;
  std::vector<SymbolBounds> Dims;  // empty for a scalar
  std::uint32_t Stride = 1;        // cells from element to element, bits with Bit
};

struct SymbolRange {
  std::uint8_t Area = 0;
  std::uint16_t First = 0;
  std::uint16_t Last = 0;
};

struct SymbolTable {
  std::string Program;
  std::vector<std::string> Sources;
  std::uint32_t CycleMs = 0;  // 0: no task interval given
  std::vector<SymbolRange> Retain;
  std::vector<SymbolEntry> Entries;
};

enum class SymbolLoad {
  Ok,
  CannotRead,     // the file cannot be opened or read
  NotJson,        // the text is no JSON
  NotSymbols,     // JSON, but no symbol file (format key missing or other)
  NewerVersion,   // a version this reader does not know
  BadEntry,       // a key of the right name holds a wrong value; Why says which
};

// Why names the entry or key at fault, for a message to a person.
SymbolLoad parse_symbols(std::string_view text, SymbolTable& table, std::string& why);
SymbolLoad load_symbol_file(const std::string& path, SymbolTable& table, std::string& why);
const char* symbol_load_text(SymbolLoad result);

// One variable's cell: an element of an array, a member, or a scalar.
struct SymbolCell {
  std::uint8_t Area = 0;
  std::uint16_t Index = 0;
  std::int8_t Bit = -1;
  const SymbolEntry* Entry = nullptr;
};

// "valve[2].open", "levels[3]", "grid[1, 2]", "motor.speed": compared without
// regard to case, as Structured Text does. False for an unknown name or an
// index outside the bounds.
bool find_symbol(const SymbolTable& table, std::string_view name, SymbolCell& cell);

struct NamedCell {
  std::string Name;  // with the indexes written out: "valve[2].open"
  SymbolCell Cell;
};

// Every scalar and every array element, in the file's order, at most Limit of
// them (an array of a million elements must not fill memory by surprise).
std::vector<NamedCell> list_symbol_cells(const SymbolTable& table, std::size_t limit);

// "M1020.3", "L8000", "I7": how the link tool and the items name a cell.
std::string cell_text(const SymbolCell& cell);
