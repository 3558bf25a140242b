#pragma once
#include <cstdint>
#include <string>

// The elementary types of the subset and how the run-time holds each.

enum Ty : std::uint8_t {
  TY_BOOL,
  TY_INT,
  TY_UINT,
  TY_WORD,
  TY_DINT,
  TY_UDINT,
  TY_DWORD,
  TY_REAL,
  TY_TIME,
  TY_SINT,   // SINT, USINT, BYTE: 8 bits, held in a word and wrapped when stored
  TY_USINT,
  TY_BYTE,
  TY_ANYINT,   // an integer literal not yet given a type by its context
  TY_ANYREAL,  // a real literal not yet given a type
  TY_ERROR,    // after an error: accepted everywhere, so one fault is reported once
};

// Where a value lives while it is computed: a test list for BOOL, else one of
// the three accumulators.
enum ValueClass : std::uint8_t { CL_BIT, CL_WORD, CL_LONG, CL_FLOAT };

inline ValueClass class_of(Ty t) {
  switch (t) {
    case TY_BOOL: return CL_BIT;
    case TY_INT: case TY_UINT: case TY_WORD: case TY_SINT: case TY_USINT: case TY_BYTE: case TY_ANYINT: case TY_ERROR:
      return CL_WORD;
    case TY_REAL: case TY_ANYREAL: return CL_FLOAT;
    default: return CL_LONG;
  }
}

inline bool is_signed(Ty t) { return t == TY_INT || t == TY_DINT || t == TY_SINT || t == TY_ANYINT; }
inline bool is_integer(Ty t) { return class_of(t) == CL_WORD || (class_of(t) == CL_LONG && t != TY_TIME); }
inline bool is_bits(Ty t) { return t == TY_WORD || t == TY_DWORD || t == TY_BYTE; }
inline bool is_narrow(Ty t) { return t == TY_SINT || t == TY_USINT || t == TY_BYTE; }

inline const char* type_name(Ty t) {
  static const char* const NAMES[]
      = {"BOOL", "INT", "UINT", "WORD", "DINT", "UDINT", "DWORD", "REAL", "TIME", "SINT", "USINT", "BYTE",
         "an integer literal", "a real literal", "?"};
  return NAMES[t];
}

// The type named by an upper-cased identifier; false when it names none.
inline bool type_by_name(const std::string& s, Ty& out) {
  for (std::uint8_t t = TY_BOOL; t <= TY_BYTE; ++t) {
    if (s == type_name(static_cast<Ty>(t))) {
      out = static_cast<Ty>(t);
      return true;
    }
  }
  return false;
}

// The range of values a type holds.
inline void type_range(Ty t, std::int64_t& low, std::int64_t& high) {
  switch (t) {
    case TY_BOOL: low = 0; high = 1; return;
    case TY_INT: low = -32768; high = 32767; return;
    case TY_SINT: low = -128; high = 127; return;
    case TY_USINT: case TY_BYTE: low = 0; high = 255; return;
    case TY_UINT: case TY_WORD: low = 0; high = 65535; return;
    case TY_DINT: low = -2147483648LL; high = 2147483647LL; return;
    default: low = 0; high = 4294967295LL; return;
  }
}
