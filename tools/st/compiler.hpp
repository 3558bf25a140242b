#pragma once
// The compiler's shared records: what a declaration becomes (cells, variables,
// instances), the steps being built, and the Compiler record whose parts live
// in declare.cpp (cells and declarations), resolve.cpp (types and constants),
// builtins.cpp (the built-in functions), lower_expr.cpp and cond.cpp
// (expressions and conditions), lower_stmt.cpp and lower_fb.cpp (statements
// and block calls) and emit.cpp (steps, encoding, the driver).
//
// The machine has three accumulators (word, long, float) and test lists that
// AND single tests and OR groups that do not nest. A BOOL expression becomes a
// condition in that form (a list of clauses, each one test or an OR group);
// what does not fit is computed into a bit of a scratch word first. Numbers
// are computed in the accumulator of their type, with scratch cells for the
// right-hand sides that are not a variable or a constant.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "image/image_format.hpp"
#include "memory/runtime_context.hpp"
#include "tools/asm/asm.hpp"
#include "tools/st/ast.hpp"
#include "tools/st/types.hpp"

namespace stc {

enum LocKind : std::uint8_t { LOC_NONE, LOC_BIT, LOC_WORDBIT, LOC_CELL };

// A variable's place: a bit cell of I, O or U (LOC_BIT), a bit of a word M
// (LOC_WORDBIT, Index is the word), or a C, M, F, L cell.
struct Loc {
  std::uint8_t Kind = LOC_NONE;
  std::uint8_t Area = 0;
  std::uint16_t Index = 0;
  std::uint8_t Bit = 0;
};

struct Var {
  std::string Name;
  Ty Type = TY_ERROR;
  Loc L;
  SrcPos Pos;
  bool Located = false;
  bool Constant = false;
  bool Retain = false;
  bool Written = false;
  std::int64_t ConstInt = 0;
  double ConstReal = 0;
  // An array: the bounds of each dimension, the last varying fastest; its
  // elements take consecutive cells from L on.
  std::vector<std::pair<std::int64_t, std::int64_t>> Dims;
};

inline std::uint32_t element_count(const Var& v) { return ::element_count(v.Dims); }

enum FbKind : std::uint8_t { FB_TON, FB_TOF, FB_TP, FB_CTU, FB_CTD, FB_CTUD, FB_RTRIG, FB_FTRIG, FB_SR, FB_RS };
inline const char* const FB_NAMES[] = {"TON", "TOF", "TP", "CTU", "CTD", "CTUD", "R_TRIG", "F_TRIG", "SR", "RS"};

inline bool is_timer(std::uint8_t k) { return k <= FB_TP; }
inline bool is_counter(std::uint8_t k) { return k >= FB_CTU && k <= FB_CTUD; }

struct Fb {
  std::string Name;
  std::uint8_t Kind = FB_TON;
  SrcPos Pos;
  bool Retain = false;
  std::uint16_t Timer = 0;
  Loc Cv;                // counters: the count, a C cell
  Loc Q, Q2, Mem1, Mem2;  // bits of scratch words: outputs and edge memories
  Loc Pt;                // timers: the preset as last given, an L cell (for ET)
  // What the program does with the instance, found before code is made.
  int Calls = 0;
  bool OutsideTop = false;   // called inside a branch or loop, or after a RETURN
  bool ReadBeforeCall = false;
  bool EtUsed = false;
  bool PtConstant = true;  // every call gives the same constant PT
  bool PtSeen = false;
  bool PtOmitted = false;  // a call leaves PT out: it keeps the last one given, T#0s at first
  std::int64_t PtValue = 0;
  bool Enabled = false;
  bool InlineEdges = false;  // edges taken from the inputs' own edge tests
};

using Clause = std::vector<TestSpec>;
using Clauses = std::vector<Clause>;

// A condition: constant true or false, or clauses ANDed together.
struct Cond {
  int Const = 1;  // 1 true, 0 false, -1 the clauses decide
  Clauses C;
};

struct Step {
  ActionSpec A;
  Clauses C;
  int Target = -1;  // label of a jump
  std::uint32_t Line = 0;
  bool Deleted = false;
};

// A value the actions can take as their operand: a cell or a constant.
struct Operand {
  std::uint8_t Mode = Direct;
  std::uint8_t Area = 0;
  std::uint16_t Index = 0;
  std::uint32_t Long = 0;
};

struct Num {
  std::int64_t I = 0;
  double R = 0;
  bool IsReal = false;
};

inline ActionSpec act(std::uint8_t opcode, std::uint8_t mode, std::uint8_t nibble = 0,
               std::uint16_t operand = 0, std::uint32_t long_operand = 0) {
  ActionSpec a{};
  a.Opcode = opcode;
  a.Mode = mode;
  a.Nibble = nibble;
  a.Operand = operand;
  a.LongOperand = long_operand;
  return a;
}

inline std::uint32_t float_bits(double v) {
  const float f = static_cast<float>(v);
  std::uint32_t u = 0;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// Actions that act whatever their condition: they cannot take a guard.
inline bool acts_always(const ActionSpec& a) {
  if (a.Opcode == ASSIGN || a.Opcode == ASSIGN_NOT) return true;
  if (a.Opcode >= COPY_SPARE1 && a.Opcode <= COPY_SPARE2) return true;
  return (a.Opcode == SET || a.Opcode == RESET || a.Opcode == INVERT)
         && (a.Mode == WordAcc || a.Mode == LongAcc);
}

// Cells the run-time gives a meaning of its own, and M0, which word MUL and
// DIV overwrite: never allocated.
inline bool reserved(std::uint8_t area, std::uint32_t i) {
  switch (area) {
    case AREA_U:
      return i == 0 || (i >= 9 && i <= 12) || (i >= 30 && i <= 34) || i == 36 || i == 37
             || (i >= 39 && i <= 55);
    case AREA_M:
      return i == 0 || i == 1 || (i >= 4 && i <= 8) || i == 21 || (i >= 30 && i <= 39) || i == 51
             || i == 52 || (i >= 146 && i <= 161);
    case AREA_L: return i == 20;
    default: return false;
  }
}

inline std::uint8_t area_of_class(ValueClass c) {
  return c == CL_LONG ? AREA_L : c == CL_FLOAT ? AREA_F : AREA_M;
}

inline std::uint32_t test_bytes(const TestSpec& t) {
  if (t.Source > SOURCE_INDIRECT || t.KindOrBit < KIND_C) return 4;
  if (t.KindOrBit <= KIND_M) return 8;
  return t.SecondSource == SECOND_IMMEDIATE ? 12 : 8;
}

inline std::uint32_t clauses_bytes(const Clauses& c) {
  std::uint32_t n = 0;
  for (const Clause& cl : c)
    for (const TestSpec& t : cl) n += test_bytes(t);
  return n;
}

// A test's sense flipped: state and written values negate; edges do not.
inline bool negate_test(TestSpec& t) {
  if (t.Sense == SENSE_RISING || t.Sense == SENSE_FALLING) return false;
  t.Sense = static_cast<std::uint8_t>(t.Sense ^ 1u);
  return true;
}

struct Compiler;

// A built-in function: its arguments, how a call is typed (reporting what is
// wrong), the code of its value, the condition it becomes when it gives a
// BOOL (null when it never does), or why it is refused.
struct Builtin {
  const char* Name;
  std::uint8_t MinArgs, MaxArgs;
  Ty (*Check)(Compiler& c, const Expr& e);
  void (*Code)(Compiler& c, const Expr& e, Ty t);
  Cond (*Condition)(Compiler& c, const Expr& e);
  const char* Refusal;
};

// The row of a function name (X_TO_Y conversions share one), or null.
const Builtin* find_builtin(const std::string& name);

struct LoopLabels {
  int Exit;
  int Next;  // where a CONTINUE goes: the loop's step and end test
};

struct Compiler {
  Compiler(const StOptions& options, std::vector<StMessage>& messages) : Opt(options), Msg(messages) {}
  const StOptions& Opt;
  std::vector<StMessage>& Msg;
  std::map<std::string, Var> Vars;
  std::map<std::string, Fb> Fbs;
  std::vector<Step> Steps;
  std::vector<int> LabelAt;
  std::vector<LoopLabels> Loops;
  int EndLabel = -1;
  std::uint32_t Line = 0;
  bool AfterReturn = false;
  // Allocation: the next free index per area, and the cells located variables use.
  std::uint32_t Next[AREA_COUNT] = {};
  std::set<std::uint32_t> LocatedCells;
  std::uint16_t BoolWord = 0;
  std::uint8_t BoolBits = 16;  // bits used of BoolWord; 16: take a new word
  // RETAIN BOOLs: bits of words of the retained range, never cleared.
  std::uint16_t RetainBoolWord = 0;
  std::uint8_t RetainBoolBits = 16;
  std::vector<std::uint16_t> BoolWords;
  std::map<std::uint16_t, std::uint16_t> BoolInit;  // word -> initial bits
  std::map<std::uint16_t, std::uint32_t> BoolLine;  // word -> line of its first BOOL
  // Scratch cells, reused from statement to statement.
  std::vector<std::uint16_t> Scratch[AREA_COUNT];
  std::uint32_t ScratchDepth[AREA_COUNT] = {};
  std::vector<Loc> ScratchBits;
  std::uint32_t ScratchBitDepth = 0;
  bool AllocFull[AREA_COUNT] = {};
  // The retained range: VAR RETAIN variables and retained counters only.
  std::uint32_t NextRetained[AREA_COUNT] = {};
  bool RetainedFull[AREA_COUNT] = {};
  bool RetainedUsed[AREA_COUNT] = {};

  std::vector<const Decl*> Unlocated;  // declarations that allocate() places

  void error(SrcPos p, const std::string& t);
  void error_at(const Expr& e, const std::string& t);
  void warning(SrcPos p, const std::string& t);

  // --- cells --------------------------------------------------------------

  const StRange* retained_range(std::uint8_t area) const;
  bool is_retained(std::uint8_t area, std::uint32_t index) const;
  bool take(std::uint8_t area, std::uint16_t& index, SrcPos p, bool retained = false);

  Loc take_cell(std::uint8_t area, SrcPos p, bool retained = false);

  Loc take_bool(SrcPos p, bool initial);
  Loc take_retained_bool(SrcPos p);

  struct Mark {
    std::uint32_t Depth[AREA_COUNT];
    std::uint32_t Bits;
  };
  Mark mark() const;
  void release(const Mark& m);

  Loc scratch(ValueClass c);

  Loc scratch_bit();

  // --- steps --------------------------------------------------------------

  int new_label();
  void place(int label) { LabelAt[static_cast<std::size_t>(label)] = static_cast<int>(Steps.size()); }

  void emit(const ActionSpec& a, const Cond& c = Cond{});

  void jump(int label, const Cond& c = Cond{});

  // --- conditions ---------------------------------------------------------

  static Cond constant(bool v);

  static Cond atom(const TestSpec& t);

  static TestSpec bit_test(const Loc& l);

  // Writes a condition into a scratch bit and returns the test of that bit.
  Cond materialize(const Cond& c);

  static bool single_atoms(const Cond& c);

  Cond c_and(const Cond& a, const Cond& b);

  Cond c_or(const Cond& a0, const Cond& b0);

  // NOT of a condition without scratch bits, when De Morgan allows it.
  static bool negate_direct(const Cond& c, Cond& out);

  Cond c_not(const Cond& c);

  Cond c_xor(const Cond& a0, const Cond& b0);

  // --- variables and types ------------------------------------------------

  std::map<std::string, std::string> Spelled;  // upper-cased name -> as declared

  std::string shown(const std::string& name) const;

  Var* find_var(const std::string& name);
  Fb* find_fb(const std::string& name);

  static bool widens(Ty from, Ty to);
  // 0 and 1 written for a BOOL stand for FALSE and TRUE.
  static bool bool_literal(const Expr& e) { return e.Kind == E_INT && e.Name.empty() && (e.Int == 0 || e.Int == 1); }

  Ty common(Ty a, Ty b);

  Ty fb_field_type(const Fb& f, const std::string& field);

  // The natural type of an expression; reports what cannot be typed.
  Ty type_of(const Expr& e);
  Ty compute_type(const Expr& e);
  void resolve(const Program& p);
  void resolve_list(const StmtList& list);
  void resolve_expr(const Expr* e);

  Ty binary_type(const Expr& e);
  Ty binary_type_of(StOp op, const Expr& left, const Expr& right, SrcPos at);

  static bool conversion_name(const std::string& n, Ty& from, Ty& to);


  Ty call_type(const Expr& e);

  // --- constants ----------------------------------------------------------

  // Folds a constant expression to a value of type t (report: errors for what
  // is not constant). Integers wrap to t's width, as the run-time's
  // arithmetic does.
  bool fold(const Expr& e, Ty t, Num& out, bool report);
  static std::int64_t wrap_to(Ty t, std::int64_t v);

  // Checks a literal against its type's range; the value as the cell holds it.
  std::uint32_t fit(const Expr& e, Ty t, const Num& v);

  Operand const_operand(ValueClass c, std::uint32_t bits);

  static Operand cell_operand(const Loc& l);

  void op(std::uint8_t opcode, const Operand& o, const Cond& c = Cond{});

  void acc_op(std::uint8_t opcode, ValueClass c, const Cond& cond = Cond{});

  void store(const Loc& l, const Cond& c = Cond{}) { op(STORE, cell_operand(l), c); }

  // --- numeric expressions ------------------------------------------------

  // A variable cell of type t, or a constant: what an action takes directly.
  bool simple(const Expr& e, Ty t, Operand& o);

  // A cell holding the value (the variable itself, or a scratch cell).
  Loc in_cell(const Expr& e, Ty t);

  // An operand for the right-hand side: simple, or computed into a scratch cell.
  Operand operand(const Expr& e, Ty t);

  // Computes e into the accumulator of t's class, as a value of type t.
  void value(const Expr& e, Ty t);

  void field_value(const Expr& e);

  // --- arrays -------------------------------------------------------------

  Ty index_type(const Expr& e);
  // The element's cell when every index is constant (false otherwise).
  bool constant_element(const Expr& e, Loc& l);
  // The element as an operand: its cell, or an Indexed one through a scratch
  // word that holds the element's index, or 65535 when an index is outside
  // its bounds, so that the access itself faults.
  Operand element(const Expr& e);
  void assign_element(const Expr& target, const Expr& value_expr);
  Operand fixed_or_element(const Expr& e);
  Cond bool_element(const Expr& e);
  bool take_run(std::uint8_t area, std::uint32_t count, Loc& first, SrcPos p, bool retained);
  void array_inits(const Decl& d, Var& v);
  bool array_declaration(const Decl& d, Var& v);
  bool located_array(const Decl& d, Var& v);
  // a := b on two arrays: true when s is one (copied, or the mismatch reported).
  bool whole_array(const Stmt& s) const;
  void copy_array(const Stmt& s);

  static bool commutative(StOp op);
  static std::uint8_t accumulator_opcode(StOp op);

  void binary_value(const Expr& e, Ty t);

  // UINT, WORD, UDINT, DWORD: the run-time divides signed only. Words are
  // divided as zero-extended longs; 32-bit unsigned division cannot be made.
  void unsigned_divide(const Expr& e, Ty t);

  void power(const Expr& e, Ty t);

  // Explicit or implicit conversion of the accumulator's value.
  void convert(Ty from, Ty to, SrcPos p, bool explicit_call);

  // Adds 0.5 toward the sign of the float accumulator, so that truncating
  // rounds half away from zero. From 2^23 up every float is whole, and adding
  // 0.5 would round to even instead: those are left alone.
  void round_half_away();
  void narrow(Ty t);

  // The float accumulator := the word accumulator taken unsigned.
  void unsigned_word_to_float();

  // The run-time converts only between words and floats: a long goes over as
  // its high word times 65536 plus its low word, both exact in single
  // precision, so the one rounding is that of the final addition.
  void long_to_float(bool signed_long);

  // Rounded, then split: the low word is the low 16 bits of the truncation
  // (FLOAT_TO_WORD keeps them exactly), the high word the truncation of
  // (value - low) / 65536, which is exact or off by less than one toward
  // zero. Values outside 32 bits wrap.
  void float_to_long();

  void call_value(const Expr& e, Ty t);
  Cond call_condition(const Expr& e);
  void limit(const Expr& e, Ty t);

  static std::int64_t sign_extend(const Operand& o, ValueClass c);
  static bool constant_above(const Operand& a, const Operand& b, ValueClass c, bool is_signed_cmp);

  // --- comparisons --------------------------------------------------------

  // The test of cell l against an operand (a constant or a cell).
  TestSpec compare_test(const Loc& l, std::uint8_t oper, const Operand& b, bool is_signed_cmp);

  Cond compare(StOp op, const Expr& left, const Expr& right);

  // --- BOOL expressions ---------------------------------------------------

  Cond condition(const Expr& e);

  Cond fb_output(const Expr& e);

  std::map<std::string, Cond> Inline;  // edge instances whose Q is their input's edge test

  // --- guarded blocks -----------------------------------------------------

  static std::uint32_t cell_key(std::uint8_t area, std::uint16_t index) { return area * 10000u + index; }

  static void cond_reads(const Cond& c, std::set<std::uint32_t>& out);

  // The cell an action changes, when it changes one.
  static bool action_writes(const ActionSpec& a, std::uint32_t& key);

  // Runs `body` only when c holds: either every step of the body takes c as
  // a guard in its own test list (when that is shorter than a jump and no
  // step changes what c reads), or a jump over the body when c is false.
  template <typename Body>
  void guarded(Cond c, Body&& body) {
    if (c.Const == 1) {
      body();
      return;
    }
    if (c.Const == 0) {  // still compiled for its errors, then dropped
      const std::size_t n = Steps.size();
      body();
      Steps.resize(n);
      return;
    }
    const std::uint32_t line = Line;
    const int skip = new_label();
    const std::size_t j = Steps.size();
    const std::size_t labels = LabelAt.size();
    jump(skip);
    body();
    const std::size_t end = Steps.size();
    place(skip);
    if (end == j + 1) {
      Steps[j].Deleted = true;
      return;
    }
    if (try_guard(c, j, end, labels)) return;
    Cond neg;
    if (negate_direct(c, neg)) {
      Steps[j].C = neg.C;
      return;
    }
    // The condition needs a scratch bit before the jump that tests it.
    const Loc b = scratch_bit();
    --ScratchBitDepth;
    Step m;
    m.A = act(ASSIGN, WordBit, b.Bit, b.Index);
    m.C = c.C;
    m.Line = line;
    Steps.insert(Steps.begin() + static_cast<std::ptrdiff_t>(j), m);
    for (std::size_t l = labels - 1; l < LabelAt.size(); ++l) ++LabelAt[l];
    TestSpec t = bit_test(b);
    negate_test(t);
    Steps[j + 1].C = Clauses{Clause{t}};
  }

  // Puts c into the test list of every step j+1..end-1 and drops the jump at
  // j, when no step of the body acts whatever its condition, jumps or changes
  // what c reads, and the guards take no more room than the jump.
  bool try_guard(const Cond& c, std::size_t j, std::size_t end, std::size_t labels);

  // --- statements ---------------------------------------------------------

  static ActionSpec bit_action(std::uint8_t opcode, const Loc& l);

  Var* writable(const Expr& target);

  std::set<std::string> LoopWarned;

  void assign_to(Var& v, const Expr& value_expr);

  void statements(const StmtList& list);

  void statement(const Stmt& s);

  void if_statement(const Stmt& s);
  void inline_call(const Stmt& s);
  std::vector<int> Returns;  // where a RETURN goes inside own blocks' calls

  void case_statement(const Stmt& s);

  void for_statement(const Stmt& s);
  void last_round_exit(const Var& v, const Operand& limit, std::int64_t by, int exit);

  static bool has_exit(const StmtList& list);

  void loop_statement(const Stmt& s);

  // --- function blocks ----------------------------------------------------

  struct FbInputs {
    const char* Names[5];
    const char* Required[5];
    const char* Outputs[3];
  };

  static const FbInputs& fb_inputs(std::uint8_t kind);

  static TestSpec timer_done(const Fb& f);

  // The count test of a counter against a constant or a cell.
  TestSpec count_test(const Fb& f, std::uint8_t oper, const Operand& b);

  // Rising edge of a counter or trigger input: the input's own edge test when
  // the instance runs once per pass on a plain input, else the input and the
  // memory bit of the last call.
  Cond edge(const Fb& f, const Cond& in, const Expr& e, const Loc& memory);

  void fb_call(const Stmt& s);
  static bool reads_own_cells(const Cond& c, const Fb& f);

  void timer_call(Fb& f, const Cond& in, const Expr* pt);

  template <typename CondOf>
  void counter_call(Fb& f, const std::map<std::string, const Expr*>& in, CondOf& cond_of) {
    const Operand pv = operand(*in.at("PV"), TY_INT);
    const Cond r = cond_of("R"), ld = cond_of("LD");
    const Cond idle = c_and(c_not(r), c_not(ld));
    if (r.Const != 0) {
      op(LOAD, const_operand(CL_WORD, 0), r);
      store(f.Cv, r);
    }
    if (ld.Const != 0) {
      const Cond load = c_and(ld, c_not(r));
      op(LOAD, pv, load);
      store(f.Cv, load);
    }
    const Operand top = const_operand(CL_WORD, 0x7FFF), bottom = const_operand(CL_WORD, 0x8000);
    // CTUD counts neither way when CU and CD rise in the same call.
    const Cond cu = f.Kind != FB_CTD ? cond_of("CU") : constant(false);
    const Cond cd = f.Kind != FB_CTU ? cond_of("CD") : constant(false);
    Cond up = f.Kind != FB_CTD ? edge(f, cu, *in.at("CU"), f.Mem1) : constant(false);
    Cond down = f.Kind != FB_CTU ? edge(f, cd, *in.at("CD"), f.Mem2) : constant(false);
    if (f.Kind == FB_CTUD) {
      up = materialize(up);
      down = materialize(down);
      const Cond only_up = c_and(up, c_not(down));
      down = c_and(down, c_not(up));
      up = only_up;
    } else {
      up = materialize_if_wide(up);
    }
    if (f.Kind != FB_CTD) {
      emit(act(INC, Direct, AREA_C, f.Cv.Index), c_and(c_and(up, idle), atom(count_test(f, OP_LESS, top))));
      if (!f.InlineEdges) emit(bit_action(ASSIGN, f.Mem1), cu);
    }
    if (f.Kind != FB_CTU) {
      emit(act(DEC, Direct, AREA_C, f.Cv.Index), c_and(c_and(down, idle), atom(count_test(f, OP_GREATER, bottom))));
      if (!f.InlineEdges) emit(bit_action(ASSIGN, f.Mem2), cd);
    }
    TestSpec reached = count_test(f, OP_LESS, pv);
    negate_test(reached);
    TestSpec empty = count_test(f, OP_GREATER, const_operand(CL_WORD, 0));
    negate_test(empty);
    if (f.Kind == FB_CTU) emit(bit_action(ASSIGN, f.Q), atom(reached));
    if (f.Kind == FB_CTD) emit(bit_action(ASSIGN, f.Q), atom(empty));
    if (f.Kind == FB_CTUD) {
      emit(bit_action(ASSIGN, f.Q), atom(reached));
      emit(bit_action(ASSIGN, f.Q2), atom(empty));
    }
  }

  // An edge read twice (the count and its memory) is computed once.
  Cond materialize_if_wide(const Cond& c) { return c.C.size() > 2 ? materialize(c) : c; }

  void trigger_call(Fb& f, const Cond& clk);

  // --- declarations -------------------------------------------------------

  // "%IX5", "%IX0.5", "%QX3", "%MX10", "%MW100", "%MD20" or the run-time's own names
  // (I5, O3, U10, M100, C3, F10, L20).
  bool location(const Decl& d, Loc& l);

  bool location_fits(const Decl& d, Ty t, Loc& l);
  static std::string unknown_type(const std::string& t);
  static bool location_number(const std::string& s, std::size_t from, std::size_t to, std::uint32_t& out);

  struct InitItem {
    ValueClass Class;
    std::uint32_t Bits;
    Loc Where;
    std::uint32_t Line;  // of the declaration
  };
  std::vector<InitItem> Inits;
  std::vector<InitItem> TempInits;  // VAR_TEMP: stored at the start of every pass
  std::vector<std::pair<Loc, std::uint32_t>> InitSet;  // located bits that start TRUE, and their lines

  void declare(const Program& p);
  void allocate(const Program& p);

  // --- what the program does with its instances ---------------------------

  bool ReturnSeen = false;

  void scan_expr(const Expr* e);

  void scan(const StmtList& list, bool top);

  void finish_scan();

  // Inline edges need the input's test: found once the variables have cells.
  void inline_edges(const StmtList& list);

  // --- the first pass after a cold start ----------------------------------

  void prologue();

  // --- warnings -----------------------------------------------------------

  void mark_written(const StmtList& list);

  void warnings();
  void collect_symbols(const Program& p, StProgram& out);

  // --- encoding -----------------------------------------------------------

  // Bits a step computes only for the next one to copy: the bit -> where its
  // value now goes, so that the bit's name shows that cell.
  std::map<std::pair<std::uint16_t, std::uint8_t>, Loc> Forwarded;
  void forward_bit_copies();
  void drop_jumps_to_next();
  Loc shown_at(const Loc& l) const;

  bool encode(StProgram& out);

  void run(const Program& p, StProgram& out);

  // The scan needs the instances' kinds and the variables' types (for
  // constant PT values and plain inputs) before any cell is taken.
};

}  // namespace stc
