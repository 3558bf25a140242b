#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "client_args.hpp"
#include "client_text.hpp"
#include "link_session.hpp"
#include "symbols/symbol_file.hpp"

// Structured Text names on the command line: "--symbols x.sym" lets read,
// watch, write and force take the names of a compiled program's symbol file
// (motor.speed, valve[3].open) beside plain cells, and prints each name
// beside its cell.

// Loads and checks a symbol file; false with the reason on stderr.
bool read_symbols(const std::string& path, SymbolTable& table);

// One word of read or watch: a cell range (M10..M19) or a name, a whole
// array's name standing for every element.
struct WatchItem {
  bool Named = false;
  VariableRange Range{};           // a cell range
  std::vector<NamedCell> Cells;    // a name's cells
};

// 0, or -1 with the reason in error. A word is taken as a cell range when it
// reads as one, else as a name of the table (when one is given).
int parse_watch_words(const std::vector<std::string>& words, const SymbolTable* table,
                      std::vector<WatchItem>& out, std::string& error);

// One line of a named read: "valve[3].open    M1020.4    1\n", the value
// shown as the entry's type takes it.
std::string named_line(const NamedCell& cell, std::uint32_t raw);

// Reads every item into table lines (appended). An exit status.
int read_watch_items(LinkSession& s, const std::vector<WatchItem>& items,
                     std::vector<std::string>& lines);

// A write to a name: its cell and the value the type takes (a bit of a word
// is written by reading the word and writing it back with the bit changed).
struct NamedWrite {
  std::string Name;
  SymbolCell Cell;
  std::uint32_t Value = 0;  // the cell's bits; 0/1 for a bit; the write kind when forcing
};

// "NAME=VALUE" words (and, when forcing, NAME=1, NAME=0, NAME=release). 0,
// or -1 with the reason in error.
int parse_named_writes(const std::vector<std::string>& words, const SymbolTable& table, bool force,
                       std::vector<NamedWrite>& out, std::string& error);

// Carries the writes out, saying each. An exit status.
int command_named_write(LinkSession& s, const std::vector<NamedWrite>& writes, bool force);
