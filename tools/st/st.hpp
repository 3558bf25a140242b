#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The Structured Text compiler: PROGRAMs in, one program image out, built
// through the assembler's encoder and passed through its checker.

// A range of indexes of an area, both ends included.
struct StRange {
  std::uint16_t First;
  std::uint16_t Last;
};

// The run-time's retained range: the cells its retained store keeps across
// a restart, by default. VAR RETAIN variables are placed here, apart from
// the ordinary allocation.
struct StRetainRanges {
  StRange M{8000, 8999};
  StRange C{800, 899};
  StRange L{8000, 8999};
  StRange F{8000, 8999};
};

struct StOptions {
  // Where unlocated variables and the compiler's own cells go: words M, longs
  // L, floats F and counters C take indexes from Alloc; BOOLs are bits of
  // words M from the same range. System variables and located variables are
  // skipped.
  StRange Alloc{1000, 9999};
  StRange Timers{0, 99};  // timer numbers for TON, TOF and TP instances
  StRetainRanges Retain;
  // Check only: no image is made, and files that hold blocks and functions
  // but no PROGRAM (a library) are accepted.
  bool CheckOnly = false;
};

enum StSeverity : std::uint8_t { ST_ERROR, ST_WARNING, ST_NOTE };

// Line and column in file File (an index into the sources compiled).
struct StMessage {
  std::uint32_t Line;
  std::uint32_t Column;
  std::uint8_t Severity;
  std::string Text;
  std::uint16_t File = 0;
};

// The image offset of a step and the source line it came from.
struct StMapEntry {
  std::uint32_t Offset;
  std::uint32_t Line;
  std::uint16_t File = 0;
};

// A name of the program on the controller: a variable or an instance's
// member, its elementary type and its cell.
struct StSymbol {
  std::string Name;  // as declared; members joined with '.'
  std::string Type;  // BOOL, INT, ..., TIME
  char Area = 'M';   // I O U T C M F L
  std::uint16_t Index = 0;
  int Bit = -1;  // 0..15: a BOOL kept as a bit of the word Index
  bool Retain = false;
  // An array: each dimension's bounds, and the cells from one element to the next.
  std::vector<std::pair<std::int64_t, std::int64_t>> Dims;
  std::uint32_t Stride = 1;
};

struct StProgram {
  std::string Name;  // the PROGRAM's name
  std::vector<std::uint8_t> Image;
  std::vector<StMapEntry> Map;
  std::vector<StMessage> Messages;  // errors and warnings, in source order
  std::vector<StSymbol> Symbols;    // in declaration order
  // Which retained ranges hold RETAIN variables (area letters of M, C, L, F).
  std::string RetainAreas;
  std::int64_t CycleMs = -1;  // the task's INTERVAL, or -1 without a task
};

enum class StResult { Ok, Errors };

// Compiles a program text. On Errors the image and the map are empty and
// Messages holds every error found (and the warnings).
StResult compile_st(const std::string& text, const StOptions& options, StProgram& out);

// The most source text compiled at once, all files together.
constexpr std::size_t ST_MAX_SOURCE_BYTES = 4u << 20;

// Compiles several files as one program: their PROGRAMs (each run once a
// pass when there are several), at most one CONFIGURATION. Messages and map
// entries name their file by index.
StResult compile_st_files(const std::vector<std::string>& texts, const StOptions& options, StProgram& out);

// "file:line:column: error: text" or "...: warning: text".
std::string format_message(const std::string& file, const StMessage& m);

// The source map as text: one line per step, "OFFSET file:line", the offset
// in four hexadecimal digits or more. `files` by index, as compiled.
std::string format_map(const std::vector<std::string>& files, const StProgram& p);
inline std::string format_map(const std::string& file, const StProgram& p) { return format_map(std::vector<std::string>{file}, p); }

// The equivalent assembly text: the disassembled image with each step's
// source line appended to its offset comment.
std::string st_listing(const std::vector<std::string>& files, const StProgram& p);
inline std::string st_listing(const std::string& file, const StProgram& p) { return st_listing(std::vector<std::string>{file}, p); }

// The symbol file: JSON naming every variable and instance member with its
// type, cell, retention and Modbus address. `sources` as named by the user.
std::string format_symbols(const StProgram& p, const StOptions& options, const std::vector<std::string>& sources);

// Reads a map written by format_map; returns the line of the step at
// `offset`, or 0 when no step starts there. `file` receives the source name.
std::uint32_t map_lookup(const std::string& map_text, std::uint32_t offset, std::string& file);
