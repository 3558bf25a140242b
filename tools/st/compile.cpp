// From the syntax tree to steps: declarations are given cells, statements and
// expressions become action records with their test lists, and the steps are
// encoded through the image encoder and checked by the assembler's checker.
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

namespace {

// Decides how a Loc is tested and written: LOC_WORDBIT goes through word-bit tests and actions,
// the other places through their area and index. LOC_NONE is the default and means that no place
// was given; field_value checks for LOC_CELL before it uses the preset cell of a timer.
enum LocKind : std::uint8_t { LOC_NONE, LOC_BIT, LOC_WORDBIT, LOC_CELL };

// A variable's place: a bit cell of I, O or U (LOC_BIT), a bit of a word M
// (LOC_WORDBIT, Index is the word), or a C, M, F, L cell.
struct Loc {
  std::uint8_t Kind = LOC_NONE;
  std::uint8_t Area = 0;
  std::uint16_t Index = 0;
  std::uint8_t Bit = 0;
};

// A declared variable. A CONSTANT has no place: its value stays in ConstInt or ConstReal and is
// folded into the code. A variable whose AT location was refused keeps its entry with type
// TY_ERROR, so that its uses raise no further messages and no cell is taken for it.
struct Var {
  std::string Name;
  Ty Type = TY_ERROR;
  Loc L;
  SrcPos Pos;
  bool Located = false;
  bool Constant = false;
  bool Retain = false;
  // Set by writable and mark_written and read by warnings once all statements are compiled. An
  // initial value does not count as a write.
  bool Written = false;
  std::int64_t ConstInt = 0;
  double ConstReal = 0;
};

// The order matters. is_timer and is_counter test ranges of it, and FB_NAMES and the table in
// fb_inputs are indexed by it, so a new kind has to be added at the same position in all of them
// and to the loop over the names in declare.
enum FbKind : std::uint8_t { FB_TON, FB_TOF, FB_TP, FB_CTU, FB_CTD, FB_CTUD, FB_RTRIG, FB_FTRIG, FB_SR, FB_RS };
const char* const FB_NAMES[] = {"TON", "TOF", "TP", "CTU", "CTD", "CTUD", "R_TRIG", "F_TRIG", "SR", "RS"};

bool is_timer(std::uint8_t k) { return k <= FB_TP; }
bool is_counter(std::uint8_t k) { return k >= FB_CTU && k <= FB_CTUD; }

// A function block instance. The fields from Calls on are filled by scan on a first set of
// instances, kept in Scanned and copied into the final instance by declare, which then takes the
// cells they ask for.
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
  // Makes declare take an L cell for Pt, and makes timer_call and prologue store the preset there
  // as well as in the T cell.
  bool EtUsed = false;
  bool PtConstant = true;  // every call gives the same constant PT
  bool PtSeen = false;
  std::int64_t PtValue = 0;
  // Set by timer_call as soon as one call has an IN that is not constant FALSE; warnings reports a
  // timer that was called but never got this.
  bool Enabled = false;
  bool InlineEdges = false;  // edges taken from the inputs' own edge tests
};

using Clause = std::vector<TestSpec>;
using Clauses = std::vector<Clause>;

// A condition: constant true or false, or clauses ANDed together.
struct Cond {
  // A default Cond is true with no clauses, which is how emit gets an unconditional step. C means
  // something only when this is -1.
  int Const = 1;  // 1 true, 0 false, -1 the clauses decide
  Clauses C;
};

// Labels point at steps by their position, so a step that is dropped late is marked Deleted rather
// than erased; encode then gives it no room. An empty C means that the step runs unconditionally.
struct Step {
  ActionSpec A;
  Clauses C;
  int Target = -1;  // label of a jump
  std::uint32_t Line = 0;
  bool Deleted = false;
};

// A value the actions can take as their operand: a cell or a constant.
struct Operand {
  // The mode tells which fields count: Direct uses Area and Index, a word constant sits in Index,
  // and a long constant or the bits of a float sit in Long.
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

// The nibble holds the area number of a Direct operand, or the bit number when the mode is
// WordBit.
ActionSpec act(std::uint8_t opcode, std::uint8_t mode, std::uint8_t nibble = 0,
               std::uint16_t operand = 0, std::uint32_t long_operand = 0) {
  ActionSpec a{};
  a.Opcode = opcode;
  a.Mode = mode;
  a.Nibble = nibble;
  a.Operand = operand;
  a.LongOperand = long_operand;
  return a;
}

std::uint32_t float_bits(double v) {
  // The constant is narrowed to single precision before its bits are copied, since that is what an
  // F cell holds.
  const float f = static_cast<float>(v);
  std::uint32_t u = 0;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// Actions that act whatever their condition: they cannot take a guard.
bool acts_always(const ActionSpec& a) {
  // ASSIGN stores the outcome of its test list, true or false. A guard added to that list would
  // store FALSE when it fails instead of leaving the bit alone.
  if (a.Opcode == ASSIGN || a.Opcode == ASSIGN_NOT) return true;
  if (a.Opcode >= COPY_SPARE1 && a.Opcode <= COPY_SPARE2) return true;
  return (a.Opcode == SET || a.Opcode == RESET || a.Opcode == INVERT)
         && (a.Mode == WordAcc || a.Mode == LongAcc);
}

// Cells the run-time gives a meaning of its own, and M0, which word MUL and
// DIV overwrite: never allocated.
bool reserved(std::uint8_t area, std::uint32_t i) {
  // Only take asks this. A variable placed with AT may name one of these cells, apart from M0,
  // which location refuses.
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

std::uint8_t area_of_class(ValueClass c) {
  return c == CL_LONG ? AREA_L : c == CL_FLOAT ? AREA_F : AREA_M;
}

// The size of a test record in bytes. encode adds these up to place jump targets before anything
// is written, so they have to agree with what add_test produces. A bit test takes 4, a C or M
// comparison 8, and an L or F comparison 12 with a constant but 8 with a cell.
std::uint32_t test_bytes(const TestSpec& t) {
  if (t.Source > SOURCE_INDIRECT || t.KindOrBit < KIND_C) return 4;
  if (t.KindOrBit <= KIND_M) return 8;
  return t.SecondSource == SECOND_IMMEDIATE ? 12 : 8;
}

std::uint32_t clauses_bytes(const Clauses& c) {
  std::uint32_t n = 0;
  for (const Clause& cl : c)
    for (const TestSpec& t : cl) n += test_bytes(t);
  return n;
}

// A test's sense flipped: state and written values negate; edges do not.
bool negate_test(TestSpec& t) {
  // There is no sense for "no edge here", so the caller is told to put the edge into a scratch bit
  // and negate that bit instead.
  if (t.Sense == SENSE_RISING || t.Sense == SENSE_FALLING) return false;
  // State and written senses come in pairs that differ in the lowest bit. For a comparison this
  // flips the result, so a "less than" test becomes "not less than".
  t.Sense = static_cast<std::uint8_t>(t.Sense ^ 1u);
  return true;
}

// The label an EXIT jumps to. The Loops stack keeps the innermost loop last.
struct LoopLabels {
  int Exit;
};

// Compiles one program; run is the entry and fixes the order of the phases. declare takes the
// cells of variables and instances, and scratch cells are taken later from the same Next counters
// as code needs them, so the two never share a cell. Steps stay symbolic, with labels for jump
// targets, until encode turns them into bytes.
struct Compiler {
  Compiler(const StOptions& options, std::vector<StMessage>& messages) : Opt(options), Msg(messages) {}
  const StOptions& Opt;
  std::vector<StMessage>& Msg;
  // Entries of a std::map keep their address when others are added, which is why find_var and
  // find_fb may hand out pointers. Keys are the upper-cased names.
  std::map<std::string, Var> Vars;
  std::map<std::string, Fb> Fbs;
  std::vector<Step> Steps;
  // For each label the index in Steps it stands before, or -1 until place is called. Code that
  // inserts a step has to move the labels behind it, as guarded does.
  std::vector<int> LabelAt;
  std::vector<LoopLabels> Loops;
  int EndLabel = -1;
  std::uint32_t Line = 0;
  bool AfterReturn = false;
  // Allocation: the next free index per area, and the cells located variables use.
  std::uint32_t Next[AREA_COUNT] = {};
  // Keys are area * 10000 + index. They stay distinct because location accepts at most four
  // digits.
  std::set<std::uint32_t> LocatedCells;
  std::uint16_t BoolWord = 0;
  std::uint8_t BoolBits = 16;  // bits used of BoolWord; 16: take a new word
  std::vector<std::uint16_t> BoolWords;
  std::map<std::uint16_t, std::uint16_t> BoolInit;  // word -> initial bits
  std::map<std::uint16_t, std::uint32_t> BoolLine;  // word -> line of its first BOOL
  // Scratch cells, reused from statement to statement.
  std::vector<std::uint16_t> Scratch[AREA_COUNT];
  // How many entries of Scratch are in use per area. Entries at or above this depth hold cells
  // that were taken earlier and are free to be used again.
  std::uint32_t ScratchDepth[AREA_COUNT] = {};
  std::vector<Loc> ScratchBits;
  std::uint32_t ScratchBitDepth = 0;
  // Set after the first "no free cell" message for an area, so that a program that is far too
  // large gets one message and not one per variable.
  bool AllocFull[AREA_COUNT] = {};

  bool Quiet = false;  // while the program is scanned: its errors come later
  // What scan found out about each instance, kept while Vars and Fbs are cleared and declared
  // again. It is empty in the probing Compiler.
  std::map<std::string, Fb> Scanned;

  void error(SrcPos p, const std::string& t) {
    if (!Quiet) add_message(Msg, p, ST_ERROR, t);
  }
  void warning(SrcPos p, const std::string& t) {
    if (!Quiet) add_message(Msg, p, ST_WARNING, t);
  }

  // --- cells --------------------------------------------------------------

  bool take(std::uint8_t area, std::uint16_t& index, SrcPos p) {
    // Timers have a range of their own. The upper ends are capped as well, so the options cannot
    // push an index past T99 or past 9999, beyond which cell keys would run into the next area.
    const std::uint32_t first = area == AREA_T ? Opt.Timers.First : Opt.Alloc.First;
    const std::uint32_t last = std::min<std::uint32_t>(
        area == AREA_T ? Opt.Timers.Last : Opt.Alloc.Last, area == AREA_T ? 99 : 9999);
    // Starts at the first index not yet handed out and steps over reserved and located cells.
    // Cells given out here are never returned.
    std::uint32_t i = std::max(Next[area], first);
    while (i <= last && (reserved(area, i) || LocatedCells.count(area * 10000u + i) != 0)) ++i;
    if (i > last) {
      if (!AllocFull[area]) {
        static const char LETTERS[] = "IOUTCMFL";
        error(p, std::string("no free cell left in ") + LETTERS[area] + std::to_string(first) + ".."
                     + LETTERS[area] + std::to_string(last) + " (change the range with "
                     + (area == AREA_T ? "--timers" : "--alloc") + ")");
        AllocFull[area] = true;
      }
      // The first cell of the range is handed back so that compilation can go on and find more
      // errors. The cell may already be in use, but the reported error keeps run from encoding an
      // image.
      index = static_cast<std::uint16_t>(first);
      return false;
    }
    index = static_cast<std::uint16_t>(i);
    Next[area] = i + 1;
    return true;
  }

  Loc take_cell(std::uint8_t area, SrcPos p) {
    Loc l;
    l.Kind = LOC_CELL;
    l.Area = area;
    take(area, l.Index, p);
    return l;
  }

  Loc take_bool(SrcPos p, bool initial) {
    // Sixteen BOOLs share one word M. The 17th call finds BoolBits at 16, takes a new word and
    // gets its bit 0. The words are listed in BoolWords so that declare can initialise each one
    // with a single store.
    if (BoolBits == 16) {
      take(AREA_M, BoolWord, p);
      BoolWords.push_back(BoolWord);
      BoolLine[BoolWord] = p.Line;
      BoolBits = 0;
    }
    Loc l;
    l.Kind = LOC_WORDBIT;
    l.Index = BoolWord;
    l.Bit = BoolBits++;
    if (initial) BoolInit[BoolWord] = static_cast<std::uint16_t>(BoolInit[BoolWord] | (1u << l.Bit));
    return l;
  }

  // A snapshot of the scratch depths. statement takes one before its work and releases it
  // afterwards, so the temporaries of a nested statement are freed at its end while those of the
  // enclosing one, such as the limit of a FOR, stay held.
  struct Mark {
    std::uint32_t Depth[AREA_COUNT];
    std::uint32_t Bits;
  };
  Mark mark() const {
    Mark m{};
    std::copy(std::begin(ScratchDepth), std::end(ScratchDepth), m.Depth);
    m.Bits = ScratchBitDepth;
    return m;
  }
  void release(const Mark& m) {
    std::copy(std::begin(m.Depth), std::end(m.Depth), ScratchDepth);
    ScratchBitDepth = m.Bits;
  }

  Loc scratch(ValueClass c) {
    const std::uint8_t area = area_of_class(c);
    std::uint32_t& d = ScratchDepth[area];
    // A new cell is taken only when all earlier scratch cells of this area are in use, so their
    // number grows to the deepest need of any statement and not with the length of the program.
    if (d == Scratch[area].size()) {
      std::uint16_t i = 0;
      take(area, i, SrcPos{Line, 1});
      Scratch[area].push_back(i);
    }
    Loc l;
    l.Kind = LOC_CELL;
    l.Area = area;
    l.Index = Scratch[area][d++];
    return l;
  }

  Loc scratch_bit() {
    if (ScratchBitDepth == ScratchBits.size()) {
      // Scratch bits share words with nothing else: no variable's initial
      // value is ever stored over them.
      std::uint16_t w = 0;
      // Bits are added in order, so every 16th one starts a new word and the others follow in the
      // word of the bit before.
      if (ScratchBits.size() % 16 == 0) take(AREA_M, w, SrcPos{Line, 1});
      else w = ScratchBits.back().Index;
      Loc l;
      l.Kind = LOC_WORDBIT;
      l.Index = w;
      l.Bit = static_cast<std::uint8_t>(ScratchBits.size() % 16);
      ScratchBits.push_back(l);
    }
    return ScratchBits[ScratchBitDepth++];
  }

  // --- steps --------------------------------------------------------------

  int new_label() {
    LabelAt.push_back(-1);
    return static_cast<int>(LabelAt.size()) - 1;
  }
  // The label stands before the next step to be emitted. If none follows, it points one past the
  // last step, which encode resolves to the end record.
  void place(int label) { LabelAt[static_cast<std::size_t>(label)] = static_cast<int>(Steps.size()); }

  void emit(const ActionSpec& a, const Cond& c = Cond{}) {
    // A step that can never run is left out. An ASSIGN cannot be left out, because it has to write
    // FALSE.
    if (c.Const == 0 && !acts_always(a)) return;
    Step s;
    s.A = a;
    // With a condition that is constant FALSE, the opposite opcode with an empty test list does
    // the job: the empty list counts as true, and ASSIGN_NOT then writes FALSE.
    if (c.Const == 0 && (a.Opcode == ASSIGN || a.Opcode == ASSIGN_NOT))
      s.A.Opcode = a.Opcode == ASSIGN ? ASSIGN_NOT : ASSIGN;
    if (c.Const == -1) s.C = c.C;
    s.Line = Line;
    Steps.push_back(std::move(s));
  }

  void jump(int label, const Cond& c = Cond{}) {
    // This has to return before Steps.back() is touched. emit would add no step here, and the
    // target would land on whatever step came before.
    if (c.Const == 0) return;
    emit(act(JUMP, Displacement), c);
    Steps.back().Target = label;
  }

  // --- conditions ---------------------------------------------------------

  static Cond constant(bool v) {
    Cond c;
    c.Const = v ? 1 : 0;
    return c;
  }

  static Cond atom(const TestSpec& t) {
    Cond c;
    c.Const = -1;
    c.C.push_back(Clause{t});
    return c;
  }

  static TestSpec bit_test(const Loc& l) {
    TestSpec t{};
    if (l.Kind == LOC_WORDBIT) {
      t.Source = SOURCE_WORD_BIT;
      t.KindOrBit = l.Bit;
      t.Index = l.Index;
      t.Sense = SENSE_STATE;
    } else {
      // Inputs are read as the pass found them; outputs and internal bits as
      // last written, so a statement sees what the one before it wrote.
      t.Source = SOURCE_VARIABLE;
      t.KindOrBit = l.Area;
      t.Index = l.Index;
      // The area number doubles as the kind of the test, both here and in compare_test. A bit kept
      // in a word is tested by state above, since the word changes as soon as it is written.
      t.Sense = l.Area == AREA_I || l.Area == AREA_T ? SENSE_STATE : SENSE_WRITTEN;
    }
    return t;
  }

  // Writes a condition into a scratch bit and returns the test of that bit.
  Cond materialize(const Cond& c) {
    // A constant needs no bit. Otherwise the value is frozen at this point of the program, and the
    // bit stays taken until the enclosing statement releases its mark.
    if (c.Const != -1) return c;
    const Loc b = scratch_bit();
    emit(act(ASSIGN, WordBit, b.Bit, b.Index), c);
    return atom(bit_test(b));
  }

  static bool single_atoms(const Cond& c) {
    for (const Clause& cl : c.C)
      if (cl.size() != 1) return false;
    return true;
  }

  // Clauses are ANDed by the test list itself, so the lists are simply joined, a first. Constants
  // are settled before that: FALSE decides the result and TRUE drops out.
  Cond c_and(const Cond& a, const Cond& b) {
    if (a.Const == 0 || b.Const == 0) return constant(false);
    if (a.Const == 1) return b;
    if (b.Const == 1) return a;
    Cond r = a;
    r.C.insert(r.C.end(), b.C.begin(), b.C.end());
    return r;
  }

  Cond c_or(const Cond& a0, const Cond& b0) {
    // Two single clauses merge into one OR group, so (x OR y) OR z becomes one group of three
    // tests. Groups do not nest, so a side with several clauses goes into a scratch bit first: (x
    // AND y) OR z becomes s OR z with s := x AND y.
    if (a0.Const == 1 || b0.Const == 1) return constant(true);
    if (a0.Const == 0) return b0;
    if (b0.Const == 0) return a0;
    const Cond a = a0.C.size() == 1 ? a0 : materialize(a0);
    const Cond b = b0.C.size() == 1 ? b0 : materialize(b0);
    Cond r = a;
    r.C[0].insert(r.C[0].end(), b.C[0].begin(), b.C[0].end());
    return r;
  }

  // NOT of a condition without scratch bits, when De Morgan allows it.
  static bool negate_direct(const Cond& c, Cond& out) {
    // The result in out counts only when this returns true; after a false return it may be half
    // filled.
    if (c.Const != -1) {
      out = constant(c.Const == 0);
      return true;
    }
    out = Cond{};
    out.Const = -1;
    if (c.C.size() == 1) {  // NOT (a OR b) = NOT a AND NOT b
      for (TestSpec t : c.C[0]) {
        if (!negate_test(t)) return false;
        out.C.push_back(Clause{t});
      }
      return true;
    }
    // A list that mixes OR groups with single tests would turn into an OR of ANDs, which the form
    // cannot hold.
    if (!single_atoms(c)) return false;
    Clause group;  // NOT (a AND b) = NOT a OR NOT b
    for (const Clause& cl : c.C) {
      TestSpec t = cl[0];
      if (!negate_test(t)) return false;
      group.push_back(t);
    }
    out.C.push_back(group);
    return true;
  }

  Cond c_not(const Cond& c) {
    Cond r;
    if (negate_direct(c, r)) return r;
    // A scratch bit is one state test, and that can be negated, so the second attempt succeeds and
    // its result needs no check.
    Cond m = materialize(c);
    negate_direct(m, r);
    return r;
  }

  Cond c_xor(const Cond& a0, const Cond& b0) {
    // With one constant side XOR is either the other side or its negation, and no scratch bit is
    // needed for the combination itself.
    if (a0.Const != -1 && b0.Const != -1) return constant(a0.Const != b0.Const);
    if (a0.Const != -1) return a0.Const == 1 ? c_not(b0) : b0;
    if (b0.Const != -1) return b0.Const == 1 ? c_not(a0) : a0;
    Cond a = a0, b = b0, na, nb;
    // Both sides are used twice, plain and negated, so each has to be a single test that can be
    // negated. Anything else, such as an OR group or an edge, is computed once into a bit.
    if (a.C.size() != 1 || a.C[0].size() != 1 || !negate_direct(a, na)) {
      a = materialize(a);
      negate_direct(a, na);
    }
    if (b.C.size() != 1 || b.C[0].size() != 1 || !negate_direct(b, nb)) {
      b = materialize(b);
      negate_direct(b, nb);
    }
    // a XOR b is built as (a OR b) AND (NOT a OR NOT b), which is two OR groups and so fits the
    // form. For a = b = TRUE the second group fails, and for a = b = FALSE the first one does.
    return c_and(c_or(a, b), c_or(na, nb));
  }

  // --- variables and types ------------------------------------------------

  std::map<std::string, std::string> Spelled;  // upper-cased name -> as declared

  // Names are compared in upper case; messages show them as they were declared.
  std::string shown(const std::string& name) const {
    auto it = Spelled.find(name);
    return it == Spelled.end() ? name : it->second;
  }

  Var* find_var(const std::string& name) {
    auto it = Vars.find(name);
    return it == Vars.end() ? nullptr : &it->second;
  }
  Fb* find_fb(const std::string& name) {
    auto it = Fbs.find(name);
    return it == Fbs.end() ? nullptr : &it->second;
  }

  static bool widens(Ty from, Ty to) {
    // TY_ERROR goes with everything, so that one fault already reported does not cause a chain of
    // others.
    if (from == to || from == TY_ERROR || to == TY_ERROR) return true;
    // An untyped integer literal takes any numeric or bit type, but not TIME. That is why T#1s + 5
    // is refused.
    if (from == TY_ANYINT) return to != TY_BOOL && to != TY_TIME;
    if (from == TY_ANYREAL) return to == TY_REAL;
    return (from == TY_INT && (to == TY_DINT || to == TY_REAL))
           || (from == TY_UINT && (to == TY_DINT || to == TY_UDINT))
           || (from == TY_WORD && to == TY_DWORD);
  }

  // The type both operands are computed in, or TY_ERROR when neither widens to the other. INT with
  // DINT gives DINT, but DINT with REAL and INT with UINT give TY_ERROR, and the program has to
  // convert one side.
  Ty common(Ty a, Ty b) {
    if (a == TY_ERROR || b == TY_ERROR) return TY_ERROR;
    if (a == b) return a;
    if (a == TY_ANYINT && b == TY_ANYREAL) return TY_ANYREAL;
    if (b == TY_ANYINT && a == TY_ANYREAL) return TY_ANYREAL;
    if (widens(a, b)) return b;
    if (widens(b, a)) return a;
    return TY_ERROR;
  }

  Ty fb_field_type(const Fb& f, const std::string& field) {
    if (is_timer(f.Kind)) {
      if (field == "Q") return TY_BOOL;
      if (field == "ET") return TY_TIME;
    } else if (is_counter(f.Kind)) {
      if (field == "CV") return TY_INT;
      if (field == "Q" && f.Kind != FB_CTUD) return TY_BOOL;
      if ((field == "QU" || field == "QD") && f.Kind == FB_CTUD) return TY_BOOL;
    } else if (f.Kind == FB_RTRIG || f.Kind == FB_FTRIG) {
      if (field == "Q") return TY_BOOL;
    } else if (field == "Q1") {
      return TY_BOOL;
    }
    return TY_ERROR;
  }

  // The natural type of an expression; reports what cannot be typed.
  Ty type_of(const Expr& e) {
    switch (e.Kind) {
      case E_BOOL: return TY_BOOL;
      case E_TIME: return TY_TIME;
      case E_REAL: return TY_ANYREAL;
      case E_INT: {
        // A literal without a prefix has no type of its own and takes that of its surroundings;
        // one with a prefix, such as INT#5, has the named type.
        if (e.Name.empty()) return TY_ANYINT;
        Ty t = TY_ERROR;
        if (!type_by_name(e.Name, t)) {
          error(e.Pos, e.Name + "# is not a type prefix");
          return TY_ERROR;
        }
        return t;
      }
      case E_NAME: {
        if (const Var* v = find_var(e.Name)) return v->Type;
        if (find_fb(e.Name)) {
          error(e.Pos, "'" + e.Spelling + "' is a function block instance: read one of its outputs ("
                           + e.Spelling + ".Q)");
        } else {
          error(e.Pos, "'" + e.Spelling + "' is not declared");
        }
        return TY_ERROR;
      }
      case E_FIELD: {
        const Fb* f = find_fb(e.Name);
        if (f == nullptr) {
          error(e.Pos, find_var(e.Name) ? "'" + e.Spelling + "' has no fields: it is not a function block instance"
                                        : "'" + e.Spelling + "' is not declared");
          return TY_ERROR;
        }
        const Ty t = fb_field_type(*f, e.Field);
        if (t == TY_ERROR)
          error(e.Pos, std::string(FB_NAMES[f->Kind]) + " has no output " + e.Field);
        return t;
      }
      case E_UNARY: {
        const Ty a = type_of(*e.Args[0]);
        if (e.Op == "NOT") {
          if (a == TY_BOOL || is_bits(a) || a == TY_ERROR) return a;
          error(e.Pos, std::string("NOT takes BOOL, WORD or DWORD, not ") + type_name(a));
          return TY_ERROR;
        }
        if (a == TY_BOOL) {
          error(e.Pos, "'-' on a BOOL");
          return TY_ERROR;
        }
        return a;
      }
      case E_BINARY: return binary_type(e);
      case E_CALL: return call_type(e);
      case E_ERROR: return TY_ERROR;
    }
    return TY_ERROR;
  }

  Ty binary_type(const Expr& e) {
    const Ty a = type_of(*e.Args[0]);
    const Ty b = type_of(*e.Args[1]);
    // The operand has already been reported, so the error is passed on without another message.
    if (a == TY_ERROR || b == TY_ERROR) return TY_ERROR;
    const std::string& op = e.Op;
    if (op == "AND" || op == "OR" || op == "XOR") {
      const Ty t = common(a, b);
      if (t == TY_BOOL || is_bits(t) || t == TY_ANYINT) return t;
      error(e.Pos, op + " takes BOOL, WORD or DWORD operands, not " + type_name(a) + " and "
                       + type_name(b));
      return TY_ERROR;
    }
    if (op == "=" || op == "<>" || op == "<" || op == ">" || op == "<=" || op == ">=") {
      const Ty t = common(a, b);
      if (t == TY_ERROR) {
        error(e.Pos, std::string("cannot compare ") + type_name(a) + " with " + type_name(b)
                         + ": convert one side");
        return TY_ERROR;
      }
      if (t == TY_BOOL && op != "=" && op != "<>") {
        error(e.Pos, "BOOL values compare with = and <> only");
        return TY_ERROR;
      }
      return TY_BOOL;
    }
    if (a == TY_BOOL || b == TY_BOOL) {
      error(e.Pos, "arithmetic '" + op + "' on BOOL");
      return TY_ERROR;
    }
    // The result is REAL even for an integer literal as base, because power computes in the float
    // accumulator.
    if (op == "**") {
      if (class_of(a) != CL_FLOAT && a != TY_ANYINT) {
        error(e.Pos, std::string("** takes a REAL base, not ") + type_name(a));
        return TY_ERROR;
      }
      return TY_REAL;
    }
    // TIME has rules of its own: only the left factor may be a TIME, so T#2s * 3 is accepted and 3
    // * T#2s is not.
    if (a == TY_TIME || b == TY_TIME) {
      if ((op == "+" || op == "-") && common(a, b) == TY_TIME) return TY_TIME;
      if ((op == "*" || op == "/") && a == TY_TIME
          && (b == TY_ANYINT || b == TY_DINT || b == TY_INT || b == TY_UDINT))
        return TY_TIME;
      error(e.Pos, std::string("'") + op + "' on " + type_name(a) + " and " + type_name(b)
                       + ": TIME adds to TIME and multiplies or divides by an integer");
      return TY_ERROR;
    }
    const Ty t = common(a, b);
    if (t == TY_ERROR) {
      error(e.Pos, std::string("operands of '") + op + "' are " + type_name(a) + " and "
                       + type_name(b) + ": convert one of them explicitly");
      return TY_ERROR;
    }
    if (op == "MOD" && class_of(t) == CL_FLOAT) {
      error(e.Pos, "MOD takes integers, not REAL");
      return TY_ERROR;
    }
    return t;
  }

  static bool conversion_name(const std::string& n, Ty& from, Ty& to) {
    // INT_TO_REAL splits at "_TO_" into INT and REAL, and both halves must name a type. On a false
    // return from may already have been set, so callers use the types only after a true one.
    const std::size_t p = n.find("_TO_");
    if (p == std::string::npos) return false;
    return type_by_name(n.substr(0, p), from) && type_by_name(n.substr(p + 4), to);
  }

  bool arity(const Expr& e, std::size_t low, std::size_t high) {
    if (e.Args.size() >= low && e.Args.size() <= high) return true;
    error(e.Pos, e.Name + " takes " + std::to_string(low)
                     + (high != low ? " or more" : "") + " argument" + (low == 1 && high == 1 ? "" : "s"));
    return false;
  }

  Ty call_type(const Expr& e) {
    const std::string& n = e.Name;
    Ty from = TY_ERROR, to = TY_ERROR;
    if (conversion_name(n, from, to)) {
      if (!arity(e, 1, 1)) return TY_ERROR;
      const Ty a = type_of(*e.Args[0]);
      // The argument is checked against the type in the function's name, not used as it is.
      // INT_TO_REAL(5) passes because the literal takes the type INT.
      if (!widens(a, from)) {
        error(e.Args[0]->Pos, n + " takes " + type_name(from) + ", not " + type_name(a));
        return TY_ERROR;
      }
      return to;
    }
    // These are recognised by name so that the message can give the reason instead of calling them
    // unknown.
    if (n == "LN" || n == "LOG" || n == "EXP" || n == "EXPT") {
      error(e.Pos, n + " cannot be computed: the action set has no logarithm or exponential");
      return TY_ERROR;
    }
    if (n == "SQRT" || n == "SIN" || n == "COS" || n == "TAN" || n == "ASIN" || n == "ACOS"
        || n == "ATAN") {
      if (!arity(e, 1, 1)) return TY_ERROR;
      const Ty a = type_of(*e.Args[0]);
      if (!widens(a, TY_REAL)) {
        error(e.Args[0]->Pos, n + " takes REAL, not " + type_name(a));
        return TY_ERROR;
      }
      return TY_REAL;
    }
    if (n == "TRUNC") {
      if (!arity(e, 1, 1)) return TY_ERROR;
      if (!widens(type_of(*e.Args[0]), TY_REAL)) {
        error(e.Args[0]->Pos, "TRUNC takes REAL");
        return TY_ERROR;
      }
      return TY_INT;
    }
    if (n == "ABS") {
      if (!arity(e, 1, 1)) return TY_ERROR;
      const Ty a = type_of(*e.Args[0]);
      if (a == TY_BOOL || a == TY_TIME) {
        error(e.Args[0]->Pos, std::string("ABS takes a number, not ") + type_name(a));
        return TY_ERROR;
      }
      return a;
    }
    if (n == "MIN" || n == "MAX" || n == "LIMIT") {
      if (!arity(e, n == "LIMIT" ? 3 : 2, n == "LIMIT" ? 3 : 64)) return TY_ERROR;
      Ty t = type_of(*e.Args[0]);
      // The type widens from argument to argument. MAX of an INT and a DINT is typed DINT, and
      // call_value then converts the INT argument to it.
      for (std::size_t i = 1; i < e.Args.size(); ++i) t = common(t, type_of(*e.Args[i]));
      if (t == TY_ERROR || t == TY_BOOL) {
        error(e.Pos, n + ": the arguments need one numeric type");
        return TY_ERROR;
      }
      return t;
    }
    if (n == "SEL") {
      if (!arity(e, 3, 3)) return TY_ERROR;
      if (type_of(*e.Args[0]) != TY_BOOL) {
        error(e.Args[0]->Pos, "SEL: the selector G is a BOOL");
        return TY_ERROR;
      }
      const Ty t = common(type_of(*e.Args[1]), type_of(*e.Args[2]));
      if (t == TY_ERROR) error(e.Pos, "SEL: IN0 and IN1 need one type");
      return t;
    }
    if (n == "SHL" || n == "SHR") {
      if (!arity(e, 2, 2)) return TY_ERROR;
      const Ty a = type_of(*e.Args[0]);
      const Ty b = type_of(*e.Args[1]);
      if (!is_bits(a) && a != TY_ANYINT) {
        error(e.Args[0]->Pos, n + " shifts WORD or DWORD, not " + type_name(a));
        return TY_ERROR;
      }
      Num k;
      // The count has to fold here, while the call is typed. call_value relies on that and ignores
      // the result of its own fold.
      if (!is_integer(b) || !fold(*e.Args[1], TY_DINT, k, false)) {
        error(e.Args[1]->Pos, n + " needs a constant shift count: the action set shifts by constants only");
        return TY_ERROR;
      }
      return a == TY_ANYINT ? TY_WORD : a;
    }
    if (n == "ROL" || n == "ROR" || n == "MUX" || n == "MOVE" || n == "LEN") {
      error(e.Pos, n + " is not supported");
      return TY_ERROR;
    }
    if (find_fb(n)) {
      error(e.Pos, "a function block call is a statement of its own: " + n + "(...);");
      return TY_ERROR;
    }
    error(e.Pos, "unknown function " + n);
    return TY_ERROR;
  }

  // --- constants ----------------------------------------------------------

  // Folds a constant expression to a value of type t (report: errors for what
  // is not constant). Integers wrap to t's width, as the run-time's
  // arithmetic does.
  bool fold(const Expr& e, Ty t, Num& out, bool report) {
    // t is the type the surroundings want, and it goes down unchanged to the operands. 1/2
    // therefore folds to 0.5 for a REAL, because both literals become real first, and to 0 for an
    // INT.
    out = Num{};
    switch (e.Kind) {
      case E_INT: case E_BOOL: case E_TIME: out.I = e.Int; break;
      case E_REAL: out.R = e.Real; out.IsReal = true; break;
      case E_NAME: {
        const Var* v = find_var(e.Name);
        // A CONSTANT folds only once it is in Vars. declare adds them in order, so a constant can
        // use those declared before it.
        if (v == nullptr || !v->Constant) goto not_constant;
        if (v->Type == TY_REAL) {
          out.R = v->ConstReal;
          out.IsReal = true;
        } else {
          out.I = v->ConstInt;
        }
        break;
      }
      case E_UNARY: {
        if (!fold(*e.Args[0], t, out, report)) return false;
        if (e.Op == "-") {
          // Both fields are negated, since only one is in use and the other is zero.
          out.I = -out.I;
          out.R = -out.R;
        } else if (t == TY_BOOL) {
          out.I = out.I == 0 ? 1 : 0;
        } else {
          out.I = ~out.I;
        }
        break;
      }
      case E_BINARY: {
        Num a, b;
        const std::string& op = e.Op;
        // The operands of a comparison have a type other than t, which is the type of its result,
        // so they cannot be folded with it. compare folds them itself in their common type.
        if (op == "=" || op == "<>" || op == "<" || op == ">" || op == "<=" || op == ">=") goto not_constant;
        if (!fold(*e.Args[0], t, a, report) || !fold(*e.Args[1], t, b, report)) return false;
        out.IsReal = a.IsReal || b.IsReal || class_of(t) == CL_FLOAT;
        const double ar = a.IsReal ? a.R : static_cast<double>(a.I);
        const double br = b.IsReal ? b.R : static_cast<double>(b.I);
        if (out.IsReal) {
          if (op == "+") out.R = ar + br;
          else if (op == "-") out.R = ar - br;
          else if (op == "*") out.R = ar * br;
          else if (op == "/" && br != 0) out.R = ar / br;
          else goto not_constant;
        } else {
          // Both operands lie within 48 bits, so a sum or difference fits in 64. The product may
          // not, so it is formed unsigned, where wrapping is defined, and cut to its low 48 bits.
          const std::int64_t x = a.I, y = b.I;
          if (op == "+") out.I = x + y;
          else if (op == "-") out.I = x - y;
          else if (op == "*") out.I = static_cast<std::int64_t>(static_cast<std::uint64_t>(x) * static_cast<std::uint64_t>(y) & 0xFFFFFFFFFFFFull);
          else if (op == "/" && y != 0) out.I = x / y;
          else if (op == "MOD" && y != 0) out.I = x % y;
          else if (op == "AND") out.I = x & y;
          else if (op == "OR") out.I = x | y;
          else if (op == "XOR") out.I = x ^ y;
          else goto not_constant;
        }
        break;
      }
      default: goto not_constant;
    }
    if (class_of(t) == CL_FLOAT && !out.IsReal) {
      out.R = static_cast<double>(out.I);
      out.IsReal = true;
    }
    if (class_of(t) != CL_FLOAT && out.IsReal) {
      if (report) error(e.Pos, std::string("a REAL value where ") + type_name(t) + " is expected");
      return false;
    }
    // Keep integers inside 48 bits so later arithmetic cannot overflow.
    out.I &= 0xFFFFFFFFFFFFll;
    // Extends the sign from bit 47. For -1 the mask leaves 0xFFFFFFFFFFFF, bit 47 is set, and
    // taking away 2^48 gives -1 again.
    if (out.I & 0x800000000000ll) out.I -= 0x1000000000000ll;
    return true;
  not_constant:
    if (report) error(e.Pos, "not a constant expression");
    return false;
  }

  // Checks a literal against its type's range; the value as the cell holds it.
  std::uint32_t fit(const Expr& e, Ty t, const Num& v) {
    if (class_of(t) == CL_FLOAT) return float_bits(v.R);
    std::int64_t low = 0, high = 0;
    type_range(t, low, high);
    // Only a value written out, with or without a sign, is checked against the range. A computed
    // constant is cut to the cell's width without a message.
    const bool literal = e.Kind == E_INT || e.Kind == E_TIME
                         || (e.Kind == E_UNARY && e.Args[0]->Kind == E_INT);
    // A WORD or DWORD may also be given as a negative number of the same width. With a high of
    // 65535 the lower bound works out as -32767 - 1, so -1 and -32768 pass and -32769 does not.
    if (literal && (v.I < low || v.I > high) && !(is_bits(t) && v.I < 0 && v.I >= -high / 2 - 1))
      error(e.Pos, std::to_string(v.I) + " does not fit " + type_name(t) + " (" + std::to_string(low)
                       + ".." + std::to_string(high) + ")");
    return static_cast<std::uint32_t>(v.I & 0xFFFFFFFF);
  }

  Operand const_operand(ValueClass c, std::uint32_t bits) {
    Operand o;
    // A word constant travels in the 16-bit operand and is cut to its low half here. Long and
    // float constants need the longer record that encode counts as 8 bytes.
    o.Mode = c == CL_WORD ? WordConstant : c == CL_LONG ? LongConstant : FloatConstant;
    o.Index = c == CL_WORD ? static_cast<std::uint16_t>(bits & 0xFFFF) : 0;
    o.Long = c == CL_WORD ? 0 : bits;
    return o;
  }

  static Operand cell_operand(const Loc& l) {
    Operand o;
    o.Mode = Direct;
    o.Area = l.Area;
    o.Index = l.Index;
    return o;
  }

  // Area goes into the nibble. For a constant it is 0, and the mode tells where the value is.
  void op(std::uint8_t opcode, const Operand& o, const Cond& c = Cond{}) {
    emit(act(opcode, o.Mode, o.Area, o.Index, o.Long), c);
  }

  void acc_op(std::uint8_t opcode, ValueClass c, const Cond& cond = Cond{}) {
    emit(act(opcode, c == CL_WORD ? WordAcc : c == CL_LONG ? LongAcc : FloatAcc), cond);
  }

  void store(const Loc& l, const Cond& c = Cond{}) { op(STORE, cell_operand(l), c); }

  // --- numeric expressions ------------------------------------------------

  // A variable cell of type t, or a constant: what an action takes directly.
  bool simple(const Expr& e, Ty t, Operand& o) {
    // Constants are tried first and without messages, since an expression that does not fold is no
    // fault here. No code is emitted by this method, so callers can use it to decide on an order
    // of evaluation.
    Num v;
    if (fold(e, t, v, false)) {
      o = const_operand(class_of(t), fit(e, t, v));
      return true;
    }
    if (e.Kind == E_NAME) {
      const Var* var = find_var(e.Name);
      // The type has to match exactly. An INT variable wanted as a DINT is in a 16-bit cell and
      // needs a conversion, so it is not simple and goes through value.
      if (var != nullptr && var->L.Kind == LOC_CELL && var->Type == t) {
        o = cell_operand(var->L);
        return true;
      }
    }
    if (e.Kind == E_FIELD) {
      const Fb* f = find_fb(e.Name);
      if (f != nullptr && e.Field == "CV" && t == TY_INT) {
        o = cell_operand(f->Cv);
        return true;
      }
    }
    return false;
  }

  // A cell holding the value (the variable itself, or a scratch cell).
  Loc in_cell(const Expr& e, Ty t) {
    Operand o;
    // A constant is simple but has no cell. Since the left side of a test has to be a cell, it
    // falls through and is loaded and stored into scratch.
    if (simple(e, t, o) && o.Mode == Direct) {
      Loc l;
      l.Kind = LOC_CELL;
      l.Area = o.Area;
      l.Index = o.Index;
      return l;
    }
    // This overwrites the accumulator of t's class, so a caller must not have a result of its own
    // waiting there.
    value(e, t);
    const Loc s = scratch(class_of(t));
    store(s);
    return s;
  }

  // An operand for the right-hand side: simple, or computed into a scratch cell.
  Operand operand(const Expr& e, Ty t) {
    Operand o;
    if (simple(e, t, o)) return o;
    return cell_operand(in_cell(e, t));
  }

  // Computes e into the accumulator of t's class, as a value of type t.
  void value(const Expr& e, Ty t) {
    // The natural type decides how the expression is computed and t only what it becomes. Errors
    // leave the accumulator as it is, which does no harm because a program with errors is not
    // encoded.
    const Ty nat = type_of(e);
    if (nat == TY_ERROR || t == TY_ERROR) return;
    if (nat == TY_BOOL || t == TY_BOOL) {
      if (nat != t) error(e.Pos, std::string("expected ") + type_name(t) + ", found " + type_name(nat));
      return;
    }
    if (nat != t && nat != TY_ANYINT && nat != TY_ANYREAL) {
      if (!widens(nat, t)) {
        error(e.Pos, std::string("implicit conversion of ") + type_name(nat) + " to " + type_name(t)
                         + " may lose values: write " + type_name(nat) + "_TO_" + type_name(t) + "(...)");
        return;
      }
      // Computed first in its own type, then widened. With two INT variables holding 300, a
      // product assigned to a DINT wraps in 16 bits to 24464 (90000 - 65536) before it is widened.
      value(e, nat);
      convert(nat, t, e.Pos, false);
      return;
    }
    if (nat == TY_ANYREAL && class_of(t) != CL_FLOAT) {
      error(e.Pos, std::string("a REAL value where ") + type_name(t) + " is expected");
      return;
    }
    const ValueClass c = class_of(t);
    Operand o;
    if (simple(e, t, o)) {
      op(LOAD, o);
      return;
    }
    switch (e.Kind) {
      case E_FIELD: field_value(e); return;
      case E_UNARY:
        value(*e.Args[0], t);
        if (c == CL_FLOAT) {
          op(MUL, const_operand(c, float_bits(-1.0)));
        } else {
          // NOT is the complement, and a negation adds 1 to it: 7 is 0x0007, its complement
          // 0xFFF8, and one more gives 0xFFF9, which is -7. For a word const_operand cuts the mask
          // to 16 bits.
          op(XOR, const_operand(c, 0xFFFFFFFFu));
          if (e.Op == "-") acc_op(INC, c);
        }
        return;
      case E_BINARY: binary_value(e, t); return;
      case E_CALL: call_value(e, t); return;
      default: return;
    }
  }

  void field_value(const Expr& e) {
    Fb* f = find_fb(e.Name);
    if (f == nullptr) return;
    if (e.Field == "ET") {
      // Elapsed = preset - remaining; a stopped timer holds remaining = preset.
      if (f->Pt.Kind != LOC_CELL) return;  // no cell: an error was reported for the instance
      // The remaining time has to go through a cell, because SUB takes its right-hand side from a
      // cell or a constant and the preset must be in the accumulator. With a preset of 5000 and
      // 3200 remaining the result is 1800.
      const Loc s = scratch(CL_LONG);
      Operand timer;
      timer.Area = AREA_T;
      timer.Index = f->Timer;
      op(LOAD, timer);
      store(s);
      op(LOAD, cell_operand(f->Pt));
      op(SUB, cell_operand(s));
    }
  }

  static bool commutative(const std::string& op) {
    return op == "+" || op == "*" || op == "AND" || op == "OR" || op == "XOR";
  }

  void binary_value(const Expr& e, Ty t) {
    const std::string& o = e.Op;
    const ValueClass c = class_of(t);
    const Expr& a = *e.Args[0];
    const Expr& b = *e.Args[1];
    if (o == "**") {
      power(e, t);
      return;
    }
    if (t == TY_TIME && (o == "*" || o == "/")) {
      // The factor is a DINT and not a TIME, so this case cannot take the common path, which
      // computes both sides in one type. It is computed first because value(a) needs the same
      // accumulator.
      const Operand ob = operand(b, TY_DINT);
      value(a, TY_TIME);
      op(o == "*" ? MUL : DIV, ob);
      return;
    }
    if ((o == "/" || o == "MOD") && c != CL_FLOAT && !is_signed(t)) {
      unsigned_divide(e, t);
      return;
    }
    // The long remainder is made as a - (a / b) * b: for 17 MOD 5 the quotient is 3, the product
    // 15 and the result 2. The dividend is kept in a cell because DIV replaces the accumulator and
    // it is needed again at the end.
    if (o == "MOD" && c == CL_LONG) {
      const Loc la = in_cell(a, t);
      const Operand ob = operand(b, t);
      const Loc q = scratch(c);
      op(LOAD, cell_operand(la));
      op(DIV, ob);
      op(MUL, ob);
      store(q);
      op(LOAD, cell_operand(la));
      op(SUB, cell_operand(q));
      return;
    }
    static const std::map<std::string, std::uint8_t> OPS
        = {{"+", ADD}, {"-", SUB}, {"*", MUL}, {"/", DIV}, {"MOD", DIV}, {"AND", AND}, {"OR", OR}, {"XOR", XOR}};
    // Power was dealt with above and comparisons have type BOOL, which value turns away, so the
    // lookup finds its operator.
    const std::uint8_t opcode = OPS.at(o);
    Operand ob, oa;
    // Chooses the order that needs the fewest scratch cells. A simple right side is used in place,
    // and a simple left side is swapped over if the operator allows it. For a - (b + c) neither
    // works, so b + c goes to scratch, a is loaded and the scratch cell is subtracted.
    if (simple(b, t, ob)) {
      value(a, t);
    } else if (commutative(o) && simple(a, t, oa)) {
      value(b, t);
      ob = oa;
    } else {
      ob = cell_operand(in_cell(b, t));
      value(a, t);
    }
    if (o == "MOD") {
      // The remainder lands in M0; a divisor of 0 leaves M0 holding the dividend.
      Loc m0;
      m0.Kind = LOC_CELL;
      m0.Area = AREA_M;
      // The dividend is in the word accumulator at this point. The divisor was settled before, so
      // nothing computed between this store and the DIV can disturb M0.
      store(m0);
      op(DIV, ob);
      op(LOAD, cell_operand(m0));
      return;
    }
    op(opcode, ob);
  }

  // UINT, WORD, UDINT, DWORD: the run-time divides signed only. Words are
  // divided as zero-extended longs; 32-bit unsigned division cannot be made.
  void unsigned_divide(const Expr& e, Ty t) {
    if (class_of(t) == CL_LONG) {
      error(e.Pos, std::string("'") + e.Op + "' on " + type_name(t)
                       + " cannot be computed: the action set divides 32-bit values signed only");
      return;
    }
    // Both operands are held in long cells, so computing one cannot disturb the other. The loop
    // takes the right side first and the left side second.
    const Loc la = scratch(CL_LONG), lb = scratch(CL_LONG);
    for (int i = 1; i >= 0; --i) {
      value(*e.Args[static_cast<std::size_t>(i)], t);
      acc_op(WORD_TO_LONG, CL_WORD);
      // WORD_TO_LONG extends the sign, and the mask removes it again. 60000 is 0xEA60, becomes
      // 0xFFFFEA60 and after the AND is 0x0000EA60, which is 60000 as a positive long.
      op(AND, const_operand(CL_LONG, 0xFFFF));
      store(i == 0 ? la : lb);
    }
    op(LOAD, cell_operand(la));
    op(DIV, cell_operand(lb));
    // The divisor's cell is used again for the product, since it is not needed afterwards. 60000
    // MOD 7: the quotient is 8571, the product 59997 and the rest 3.
    if (e.Op == "MOD") {
      op(MUL, cell_operand(lb));
      store(lb);
      op(LOAD, cell_operand(la));
      op(SUB, cell_operand(lb));
    }
    acc_op(LONG_TO_WORD, CL_LONG);
  }

  void power(const Expr& e, Ty t) {
    Num k;
    if (!fold(*e.Args[1], TY_DINT, k, false) || k.IsReal || k.I < 0 || k.I > 16) {
      error(e.Args[1]->Pos, "** needs a constant exponent 0..16: the action set has no exponential");
      return;
    }
    // Anything to the power 0 gives 1.0, and the base is not computed at all.
    if (k.I == 0) {
      op(LOAD, const_operand(CL_FLOAT, float_bits(1.0)));
      return;
    }
    // The base is put into a cell once and multiplied repeatedly, so an exponent of 3 gives one
    // LOAD and two MULs. The limit on the exponent keeps this chain short.
    const Loc base = in_cell(*e.Args[0], t);
    op(LOAD, cell_operand(base));
    for (std::int64_t i = 1; i < k.I; ++i) op(MUL, cell_operand(base));
  }

  // Explicit or implicit conversion of the accumulator's value.
  void convert(Ty from, Ty to, SrcPos p, bool explicit_call) {
    if (from == to || from == TY_ERROR || to == TY_ERROR) return;
    const ValueClass cf = class_of(from), ct = class_of(to);
    // An implicit conversion got here through widens and is not warned about. An explicit one
    // warns when the source range exceeds the target range, as for INT_TO_UINT, where -32768 is
    // below 0, and whenever a REAL becomes something else.
    if (explicit_call) {
      std::int64_t fl = 0, fh = 0, tl = 0, th = 0;
      type_range(from, fl, fh);
      type_range(to, tl, th);
      if (cf == CL_FLOAT || (ct != CL_FLOAT && (fl < tl || fh > th)))
        warning(p, std::string(type_name(from)) + "_TO_" + type_name(to) + " narrows: values outside "
                       + type_name(to) + " wrap");
    }
    if (cf == ct) return;  // same cells: the bit pattern is kept
    if (cf == CL_WORD && ct == CL_LONG) {
      acc_op(WORD_TO_LONG, CL_WORD);
      // An unsigned word must not carry its top bit into the high half: without the mask 0x8000
      // would become -32768 instead of 32768.
      if (!is_signed(from)) op(AND, const_operand(CL_LONG, 0xFFFF));
    } else if (cf == CL_LONG && ct == CL_WORD) {
      acc_op(LONG_TO_WORD, CL_LONG);
    } else if (cf == CL_WORD && ct == CL_FLOAT) {
      if (is_signed(from)) acc_op(WORD_TO_FLOAT, CL_WORD);
      else unsigned_word_to_float();
    } else if (cf == CL_FLOAT && ct == CL_WORD) {
      // Conversions by name round, whereas TRUNC in call_value uses FLOAT_TO_WORD on its own and
      // so cuts toward zero.
      round_half_away();
      acc_op(FLOAT_TO_WORD, CL_FLOAT);
    } else if (cf == CL_LONG && ct == CL_FLOAT) {
      long_to_float(is_signed(from));
    } else if (cf == CL_FLOAT && ct == CL_LONG) {
      float_to_long();
    } else {
      error(p, std::string("no conversion from ") + type_name(from) + " to " + type_name(to));
    }
  }

  // Adds 0.5 toward the sign of the float accumulator, so that truncating
  // rounds half away from zero. From 2^23 up every float is whole, and adding
  // 0.5 would round to even instead: those are left alone.
  void round_half_away() {
    // Tests read cells and not the accumulator, so the value is stored first.
    const Loc s = scratch(CL_FLOAT);
    store(s);
    const TestSpec neg = compare_test(s, OP_LESS, const_operand(CL_FLOAT, 0), false);
    TestSpec pos = neg;
    negate_test(pos);
    const TestSpec small_pos = compare_test(s, OP_LESS, const_operand(CL_FLOAT, float_bits(8388608.0)), false);
    const TestSpec small_neg = compare_test(s, OP_GREATER, const_operand(CL_FLOAT, float_bits(-8388608.0)), false);
    // 2.5 becomes 3.0 and -2.5 becomes -3.0 before the truncation. Both guards look at the saved
    // copy, so the first ADD cannot change what the second one decides, and at most one of them
    // acts.
    op(ADD, const_operand(CL_FLOAT, float_bits(0.5)), c_and(atom(pos), atom(small_pos)));
    op(ADD, const_operand(CL_FLOAT, float_bits(-0.5)), c_and(atom(neg), atom(small_neg)));
  }

  // The float accumulator := the word accumulator taken unsigned.
  void unsigned_word_to_float() {
    // The conversion is signed, so a word with its top bit set comes out 65536 too low. 60000 is
    // read as -5536, and adding 65536 brings it back. The test looks at the stored word, since the
    // accumulator has been converted by then.
    const Loc w = scratch(CL_WORD);
    store(w);
    acc_op(WORD_TO_FLOAT, CL_WORD);
    op(ADD, const_operand(CL_FLOAT, float_bits(65536.0)), atom(compare_test(w, OP_LESS, const_operand(CL_WORD, 0), true)));
  }

  // The run-time converts only between words and floats: a long goes over as
  // its high word times 65536 plus its low word, both exact in single
  // precision, so the one rounding is that of the final addition.
  void long_to_float(bool signed_long) {
    // Example: 100000 has the high word 1 and the low word 34464, so the result is 1 * 65536 +
    // 34464. For a signed -1 the high word is -1 and the low word 65535, which gives -65536 +
    // 65535.
    const Loc x = scratch(CL_LONG);
    const Loc high = scratch(CL_FLOAT);
    store(x);
    // The arithmetic shift also serves unsigned longs: the sign bits it brings in lie above the
    // low 16 bits, and those are all that LONG_TO_WORD passes on.
    op(SAR, const_operand(CL_LONG, 16));
    acc_op(LONG_TO_WORD, CL_LONG);
    if (signed_long) acc_op(WORD_TO_FLOAT, CL_WORD);
    else unsigned_word_to_float();
    op(MUL, const_operand(CL_FLOAT, float_bits(65536.0)));
    store(high);
    op(LOAD, cell_operand(x));
    acc_op(LONG_TO_WORD, CL_LONG);
    unsigned_word_to_float();
    op(ADD, cell_operand(high));
  }

  // Rounded, then split: the low word is the low 16 bits of the truncation
  // (FLOAT_TO_WORD keeps them exactly), the high word the truncation of
  // (value - low) / 65536, which is exact or off by less than one toward
  // zero. Values outside 32 bits wrap.
  void float_to_long() {
    // Example: 100000.0 becomes 100000.5 after rounding. Its low word is 34464, the difference
    // 65536.5 divided by 65536 truncates to 1, and 1 shifted up by 16 and ORed with 34464 is
    // 100000. For -1.0 the low word is 65535 and the high word -1, which joins to -1.
    round_half_away();
    const Loc z = scratch(CL_FLOAT);
    const Loc low_float = scratch(CL_FLOAT);
    const Loc low = scratch(CL_WORD);
    const Loc high = scratch(CL_LONG);
    store(z);
    acc_op(FLOAT_TO_WORD, CL_FLOAT);
    store(low);
    unsigned_word_to_float();
    store(low_float);
    op(LOAD, cell_operand(z));
    op(SUB, cell_operand(low_float));
    // The reciprocal of 65536 is a power of two and therefore exact, so the multiplication equals
    // a division.
    op(MUL, const_operand(CL_FLOAT, float_bits(1.0 / 65536.0)));
    acc_op(FLOAT_TO_WORD, CL_FLOAT);
    acc_op(WORD_TO_LONG, CL_WORD);
    op(SHL, const_operand(CL_LONG, 16));
    store(high);
    op(LOAD, cell_operand(low));
    acc_op(WORD_TO_LONG, CL_WORD);
    // Clears the extended sign of the low word. If it stayed, the OR would overwrite the high word
    // with ones.
    op(AND, const_operand(CL_LONG, 0xFFFF));
    op(OR, cell_operand(high));
  }

  void call_value(const Expr& e, Ty t) {
    const std::string& n = e.Name;
    Ty from = TY_ERROR, to = TY_ERROR;
    const ValueClass c = class_of(t);
    if (conversion_name(n, from, to)) {
      if (from == TY_BOOL) {
        // The condition comes before the loads, because evaluating it may emit steps that use the
        // same accumulator. After that 0 is loaded unconditionally and replaced by 1 when the
        // condition holds.
        const Cond g = condition(*e.Args[0]);
        op(LOAD, const_operand(c, c == CL_FLOAT ? float_bits(0.0) : 0));
        op(LOAD, const_operand(c, c == CL_FLOAT ? float_bits(1.0) : 1), g);
        return;
      }
      value(*e.Args[0], from);
      convert(from, to, e.Pos, true);
      return;
    }
    static const std::map<std::string, std::uint8_t> FLOAT_FNS
        = {{"SQRT", SQRT}, {"SIN", SIN}, {"COS", COS}, {"TAN", TAN}, {"ASIN", ASIN}, {"ACOS", ACOS}, {"ATAN", ATAN}};
    auto f = FLOAT_FNS.find(n);
    if (f != FLOAT_FNS.end()) {
      value(*e.Args[0], TY_REAL);
      acc_op(f->second, CL_FLOAT);
      return;
    }
    if (n == "TRUNC") {
      value(*e.Args[0], TY_REAL);
      acc_op(FLOAT_TO_WORD, CL_FLOAT);
      return;
    }
    if (n == "ABS") {
      if (c == CL_FLOAT) {
        value(*e.Args[0], t);
        acc_op(ABS, CL_FLOAT);
        return;
      }
      value(*e.Args[0], t);
      // An unsigned value has no sign to remove and is already in the accumulator.
      if (!is_signed(t)) return;
      const Loc s = scratch(c);
      store(s);
      // Both steps are guarded by the stored original. The XOR changes the accumulator, and the
      // INC must still go by the sign the value had at first.
      const Cond neg = atom(compare_test(s, OP_LESS, const_operand(c, 0), true));
      op(XOR, const_operand(c, 0xFFFFFFFFu), neg);
      acc_op(INC, c, neg);
      return;
    }
    if (n == "MIN" || n == "MAX") {
      // acc is the cell with the best value so far, since a test needs a cell on its left. MIN(7,
      // 3, 5) loads 7, replaces it by 3 because 7 > 3, stores it, and keeps it because 3 > 5
      // fails.
      Loc acc = in_cell(*e.Args[0], t);
      for (std::size_t i = 1; i < e.Args.size(); ++i) {
        // The argument is settled before acc is loaded, because computing it may overwrite the
        // accumulator.
        const Operand b = operand(*e.Args[i], t);
        op(LOAD, cell_operand(acc));
        op(LOAD, b, atom(compare_test(acc, n == "MIN" ? OP_GREATER : OP_LESS, b, is_signed(t))));
        // After the last argument the result stays in the accumulator, where the caller expects
        // it, and needs no further cell.
        if (i + 1 < e.Args.size()) {
          acc = scratch(c);
          store(acc);
        }
      }
      return;
    }
    if (n == "LIMIT") {
      // All three arguments are brought into cells or constants first, so the loads that follow
      // run without a computation between them.
      const Operand mn = operand(*e.Args[0], t);
      const Loc in = in_cell(*e.Args[1], t);
      const Operand mx = operand(*e.Args[2], t);
      const bool s = is_signed(t);
      op(LOAD, cell_operand(in));
      op(LOAD, mn, atom(compare_test(in, OP_LESS, mn, s)));
      op(LOAD, mx, atom(compare_test(in, OP_GREATER, mx, s)));
      // MN above MX gives MX, as MIN(MAX(IN, MN), MX) does.
      if (mn.Mode == Direct) {
        Loc lmn;
        lmn.Kind = LOC_CELL;
        lmn.Area = mn.Area;
        lmn.Index = mn.Index;
        op(LOAD, mx, atom(compare_test(lmn, OP_GREATER, mx, s)));
      } else if (mx.Mode == Direct) {
        Loc lmx;
        lmx.Kind = LOC_CELL;
        lmx.Area = mx.Area;
        lmx.Index = mx.Index;
        op(LOAD, mx, atom(compare_test(lmx, OP_LESS, mn, s)));
      } else if (s ? sign_extend(mn, c) > sign_extend(mx, c) : mn.Long > mx.Long) {
        if (c == CL_FLOAT) {
          float a = 0, b = 0;
          std::memcpy(&a, &mn.Long, 4);
          std::memcpy(&b, &mx.Long, 4);
          if (a > b) op(LOAD, mx);
        } else {
          op(LOAD, mx);
        }
      }
      return;
    }
    if (n == "SEL") {
      // The selector and IN1 are evaluated first, because IN0 has to be the last value computed
      // into the accumulator. IN1 then replaces it when the selector is TRUE. Both inputs are
      // evaluated whatever the selector says.
      const Cond g = condition(*e.Args[0]);
      const Operand in1 = operand(*e.Args[2], t);
      value(*e.Args[1], t);
      op(LOAD, in1, g);
      return;
    }
    if (n == "SHL" || n == "SHR") {
      Num k;
      fold(*e.Args[1], TY_DINT, k, false);
      const std::int64_t width = c == CL_WORD ? 16 : 32;
      value(*e.Args[0], t);
      // A count of 0 or less leaves the value unchanged. One at or above the width is answered
      // with 0 directly, so the shift and the mask below see only counts from 1 to width - 1.
      if (k.I <= 0) return;
      if (k.I >= width) {
        op(LOAD, const_operand(c, 0));
        return;
      }
      op(n == "SHL" ? SHL : SAR, const_operand(c, static_cast<std::uint32_t>(k.I)));
      // The right shift copies the sign bit down, and the mask clears the copies. For a WORD
      // 0x8000 and a count of 4 the shift gives 0xF800, the mask is 0x0FFF and the result 0x0800.
      if (n == "SHR") {
        const std::uint64_t mask = ((std::uint64_t{1} << width) - 1) >> k.I;
        op(AND, const_operand(c, static_cast<std::uint32_t>(mask)));
      }
      return;
    }
  }

  static std::int64_t sign_extend(const Operand& o, ValueClass c) {
    if (c == CL_WORD) return static_cast<std::int16_t>(o.Index);
    return static_cast<std::int32_t>(o.Long);
  }

  // --- comparisons --------------------------------------------------------

  // The test of cell l against an operand (a constant or a cell).
  TestSpec compare_test(const Loc& l, std::uint8_t oper, const Operand& b, bool is_signed_cmp) {
    TestSpec t{};
    t.Source = SOURCE_VARIABLE;
    t.KindOrBit = l.Area;
    t.Index = l.Index;
    t.Sense = SENSE_STATE;
    t.Operator = oper;
    t.Signed = is_signed_cmp;
    if (b.Mode == Direct) {
      // L and F share one code for the second source. The kind of the left cell tells which is
      // meant, so both sides must be in the same area when they are longs or floats.
      t.SecondSource = b.Area == AREA_C ? SECOND_C : b.Area == AREA_M ? SECOND_M : SECOND_F_OR_L;
      t.Operand = b.Index;
    } else {
      t.SecondSource = SECOND_IMMEDIATE;
      // C and M cells compare with a 16-bit constant in the operand field; L and F cells take
      // theirs from the 32-bit immediate. This is the difference test_bytes counts as 8 or 12
      // bytes.
      t.Operand = l.Area <= AREA_M ? b.Index : 0;
      t.Immediate = l.Area <= AREA_M ? 0 : b.Long;
    }
    return t;
  }

  Cond compare(const Expr& e) {
    std::string o = e.Op;
    const Expr* a = e.Args[0].get();
    const Expr* b = e.Args[1].get();
    Ty t = common(type_of(*a), type_of(*b));
    if (t == TY_ERROR) return constant(false);
    if (t == TY_BOOL) {
      const Cond x = c_xor(condition(*a), condition(*b));
      return o == "=" ? c_not(x) : x;
    }
    // Two sides without a type of their own, such as the literals in 3 < 5, are compared as DINT
    // or REAL.
    if (t == TY_ANYINT) t = TY_DINT;
    if (t == TY_ANYREAL) t = TY_REAL;
    Num va, vb;
    const bool ca = fold(*a, t, va, false), cb = fold(*b, t, vb, false);
    if (ca && cb) {
      // Comparing as doubles loses nothing for integers, because fold keeps them within 48 bits.
      const double x = va.IsReal ? va.R : static_cast<double>(va.I);
      const double y = vb.IsReal ? vb.R : static_cast<double>(vb.I);
      const bool r = o == "=" ? x == y : o == "<>" ? x != y : o == "<" ? x < y : o == ">" ? x > y : o == "<=" ? x <= y : x >= y;
      return constant(r);
    }
    Operand tmp;
    // The left side of a test has to be a cell, so a constant moves to the right and the operator
    // is mirrored: 5 < x becomes x > 5. Mirroring is not negating, so < turns into > and not into
    // >=. A computed left side also changes places with a plain cell on the right.
    if (ca || (!simple(*a, t, tmp) && simple(*b, t, tmp) && tmp.Mode == Direct)) {
      std::swap(a, b);
      static const std::map<std::string, std::string> MIRROR
          = {{"=", "="}, {"<>", "<>"}, {"<", ">"}, {">", "<"}, {"<=", ">="}, {">=", "<="}};
      o = MIRROR.at(o);
    }
    // Both sides end up in cells or constants before the test is built, so the accumulator is free
    // again when it is evaluated.
    const Operand ob = operand(*b, t);
    const Loc la = in_cell(*a, t);
    // a <= b is expressed as NOT (a > b) and a >= b as NOT (a < b), by flipping the sense of the
    // test.
    bool negate = false;
    std::uint8_t oper = OP_EQUAL;
    if (o == "=") oper = OP_EQUAL;
    else if (o == "<>") oper = OP_NOT_EQUAL;
    else if (o == "<") oper = OP_LESS;
    else if (o == ">") oper = OP_GREATER;
    else if (o == "<=") oper = OP_GREATER, negate = true;
    else oper = OP_LESS, negate = true;
    TestSpec test = compare_test(la, oper, ob, is_signed(t));
    if (negate) negate_test(test);
    return atom(test);
  }

  // --- BOOL expressions ---------------------------------------------------

  Cond condition(const Expr& e) {
    const Ty t = type_of(e);
    // FALSE stands in for an expression with an error, which was reported while it was typed.
    if (t == TY_ERROR) return constant(false);
    if (t != TY_BOOL) {
      error(e.Pos, std::string("expected a BOOL expression, found ") + type_name(t));
      return constant(false);
    }
    switch (e.Kind) {
      case E_BOOL: return constant(e.Int != 0);
      case E_INT: return constant(e.Int != 0);
      case E_NAME: {
        const Var* v = find_var(e.Name);
        // v cannot be null: type_of gave BOOL for this name, which it does only for a declared
        // variable.
        if (v->Constant) return constant(v->ConstInt != 0);
        return atom(bit_test(v->L));
      }
      case E_FIELD: return fb_output(e);
      case E_UNARY: return c_not(condition(*e.Args[0]));
      case E_BINARY: {
        if (e.Op == "AND") {
          // The left side is evaluated in a statement of its own so that any steps it emits come
          // first; the order of C++ function arguments is not fixed. Steps needed by the right
          // side run whatever the left side gives, as there is no short circuit.
          const Cond a = condition(*e.Args[0]);
          return c_and(a, condition(*e.Args[1]));
        }
        if (e.Op == "OR") {
          const Cond a = condition(*e.Args[0]);
          return c_or(a, condition(*e.Args[1]));
        }
        if (e.Op == "XOR") {
          const Cond a = condition(*e.Args[0]);
          return c_xor(a, condition(*e.Args[1]));
        }
        return compare(e);
      }
      case E_CALL: {
        Ty from = TY_ERROR, to = TY_ERROR;
        if (conversion_name(e.Name, from, to) && from != TY_BOOL) {
          // A number converts to BOOL by a test for not equal to 0. It needs a cell for that, so a
          // computed value goes to scratch.
          const Loc l = in_cell(*e.Args[0], from);
          return atom(compare_test(l, OP_NOT_EQUAL, const_operand(class_of(from), 0), false));
        }
        if (conversion_name(e.Name, from, to)) return condition(*e.Args[0]);
        if (e.Name == "SEL") {
          const Cond g = condition(*e.Args[0]);
          const Cond in0 = condition(*e.Args[1]);
          const Cond in1 = condition(*e.Args[2]);
          // SEL is built as (G AND IN1) OR (NOT G AND IN0). A side that comes out as more than one
          // clause is put into a scratch bit by c_or.
          return c_or(c_and(g, in1), c_and(c_not(g), in0));
        }
        error(e.Pos, e.Name + " does not give a BOOL here");
        return constant(false);
      }
      default: return constant(false);
    }
  }

  Cond fb_output(const Expr& e) {
    // type_of has already accepted the field, so the instance exists. Q holds the main output of
    // all kinds, including QU and Q1, and only the QD of a CTUD is elsewhere.
    const Fb& f = *find_fb(e.Name);
    if (f.Kind == FB_CTUD && e.Field == "QD") return atom(bit_test(f.Q2));
    if ((f.Kind == FB_RTRIG || f.Kind == FB_FTRIG) && f.InlineEdges) {
      auto it = Inline.find(f.Name);
      return it == Inline.end() ? constant(false) : it->second;  // no CLK: already an error
    }
    return atom(bit_test(f.Q));
  }

  std::map<std::string, Cond> Inline;  // edge instances whose Q is their input's edge test

  // --- guarded blocks -----------------------------------------------------

  static std::uint32_t cell_key(std::uint8_t area, std::uint16_t index) { return area * 10000u + index; }

  static void cond_reads(const Cond& c, std::set<std::uint32_t>& out) {
    // Collects the cells a condition depends on. A bit in a word counts as the whole word, so
    // writing a neighbouring bit is treated as a change too; this can cost a guard but not break
    // one.
    for (const Clause& cl : c.C) {
      for (const TestSpec& t : cl) {
        if (t.Source == SOURCE_WORD_BIT) {
          out.insert(cell_key(AREA_M, t.Index));
          continue;
        }
        out.insert(cell_key(t.KindOrBit, t.Index));
        if (t.KindOrBit >= KIND_C && t.SecondSource != SECOND_IMMEDIATE) {
          const std::uint8_t area = t.SecondSource == SECOND_C   ? AREA_C
                                    : t.SecondSource == SECOND_M ? AREA_M
                                                                 : t.KindOrBit;
          out.insert(cell_key(area, t.Operand));
        }
      }
    }
  }

  // The cell an action changes, when it changes one.
  static bool action_writes(const ActionSpec& a, std::uint32_t& key) {
    if (a.Mode == WordBit) {
      // Word-bit actions keep the word's index in the operand, and the word is what cond_reads
      // recorded.
      key = cell_key(AREA_M, a.Operand);
      return true;
    }
    // These change M0 besides the accumulator, whichever operand they take, so a condition that
    // reads M0 must not be tested again after them.
    if (a.Opcode == MUL || a.Opcode == DIV) {
      key = cell_key(AREA_M, 0);
      return true;
    }
    // The comparisons depend on the order of the opcodes. A LOAD or other arithmetic changes only
    // an accumulator, which no test reads, and counts as no write.
    const bool writer = a.Opcode <= DEC || a.Opcode == STORE
                        || (a.Opcode >= COPY_SPARE1 && a.Opcode <= COPY_SPARE2) || a.Opcode == WORD_TO_BITS;
    if (!writer || a.Mode != Direct) return false;
    key = cell_key(a.Nibble, a.Operand);
    return true;
  }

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
      // The body is compiled so that its errors are reported and then cut off again. Its labels
      // may be left pointing past the cut, but the jumps that used them are gone as well.
      const std::size_t n = Steps.size();
      body();
      Steps.resize(n);
      return;
    }
    const std::uint32_t line = Line;
    const int skip = new_label();
    const std::size_t j = Steps.size();
    const std::size_t labels = LabelAt.size();
    // The jump is put down without a condition, because the choice between guard and jump needs
    // the finished body. It gets its condition below or is dropped.
    jump(skip);
    body();
    const std::size_t end = Steps.size();
    place(skip);
    // The body emitted nothing, so there is nothing to jump over.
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
    // The bit is needed only between the ASSIGN and the jump right after it, so it is free again
    // at once. The body may use the same bit, as it runs after the jump has been decided.
    --ScratchBitDepth;
    Step m;
    m.A = act(ASSIGN, WordBit, b.Bit, b.Index);
    m.C = c.C;
    m.Line = line;
    Steps.insert(Steps.begin() + static_cast<std::ptrdiff_t>(j), m);
    // The inserted step moves everything from j on by one. The skip label and the labels made in
    // the body stand behind it and have to follow. Earlier labels at j stay, so that a loop
    // starting there runs the new ASSIGN too.
    for (std::size_t l = labels - 1; l < LabelAt.size(); ++l) ++LabelAt[l];
    TestSpec t = bit_test(b);
    negate_test(t);
    Steps[j + 1].C = Clauses{Clause{t}};
  }

  // Puts c into the test list of every step j+1..end-1 and drops the jump at
  // j, when no step of the body acts whatever its condition, jumps or changes
  // what c reads, and the guards take no more room than the jump.
  bool try_guard(const Cond& c, std::size_t j, std::size_t end, std::size_t labels) {
    if (LabelAt.size() != labels) return false;  // a label inside: the body has a loop
    std::set<std::uint32_t> reads;
    cond_reads(c, reads);
    for (std::size_t k = j + 1; k < end; ++k) {
      std::uint32_t key = 0;
      // A jump in the body may be an EXIT or RETURN; those bodies are left to the jump form.
      if (acts_always(Steps[k].A) || Steps[k].Target >= 0) return false;
      // A change is harmless in the last step: no guard is tested after it.
      if (k + 1 < end && action_writes(Steps[k].A, key) && reads.count(key) != 0) return false;
    }
    Cond neg;
    // Example: with a condition of one 4-byte test the jump costs 4 + 4 = 8 bytes. A body of two
    // steps costs 2 * 4 = 8 as guards and is guarded; one of three steps would cost 12 and gets
    // the jump.
    const std::uint32_t jump_bytes = 4 + (negate_direct(c, neg) ? clauses_bytes(neg.C) : 12 + clauses_bytes(c.C));
    const std::uint32_t guard_bytes = clauses_bytes(c.C) * static_cast<std::uint32_t>(end - j - 1);
    if (guard_bytes > jump_bytes) return false;
    Steps[j].Deleted = true;
    // The guard goes in front of the tests a step already has. All clauses are ANDed, so the step
    // runs when both hold.
    for (std::size_t k = j + 1; k < end; ++k) Steps[k].C.insert(Steps[k].C.begin(), c.C.begin(), c.C.end());
    return true;
  }

  // --- statements ---------------------------------------------------------

  static ActionSpec bit_action(std::uint8_t opcode, const Loc& l) {
    // For a bit of a word the nibble is the bit number and the operand the word; for I, O and U
    // the nibble is the area.
    if (l.Kind == LOC_WORDBIT) return act(opcode, WordBit, l.Bit, l.Index);
    return act(opcode, Direct, l.Area, l.Index);
  }

  Var* writable(const Expr& target) {
    if (target.Kind == E_FIELD) {
      error(target.Pos, "the outputs of " + target.Spelling + " are written by the block itself");
      return nullptr;
    }
    if (target.Kind != E_NAME) {
      error(target.Pos, "only a variable can be assigned");
      return nullptr;
    }
    Var* v = find_var(target.Name);
    if (v == nullptr) {
      // Called for its message alone: it tells an undeclared name from a function block instance.
      type_of(target);
      return nullptr;
    }
    if (v->Constant) {
      error(target.Pos, "'" + target.Spelling + "' is CONSTANT");
      return nullptr;
    }
    if (v->L.Kind == LOC_BIT && v->L.Area == AREA_I) {
      error(target.Pos, "'" + target.Spelling + "' is an input (I" + std::to_string(v->L.Index)
                            + "): inputs are written from outside the program");
      return nullptr;
    }
    v->Written = true;
    return v;
  }

  std::set<std::string> LoopWarned;

  void assign_to(Var& v, const Expr& value_expr) {
    // The insert succeeds once per variable, so the warning comes at the first write inside a loop
    // and is not repeated.
    if (v.L.Kind == LOC_BIT && !Loops.empty() && LoopWarned.insert(v.Name).second)
      warning(value_expr.Pos, "'" + shown(v.Name) + "' is written inside a loop: every change of a bit of I, O or U "
                                  "is listed for the pass end, at most 1024 in a pass");
    if (v.Type == TY_BOOL) {
      const Ty t = type_of(value_expr);
      if (t != TY_BOOL && t != TY_ERROR) {
        error(value_expr.Pos, std::string("expected BOOL, found ") + type_name(t));
        return;
      }
      if (value_expr.Kind == E_BOOL) {
        emit(bit_action(value_expr.Int != 0 ? SET : RESET, v.L));
        return;
      }
      // x := NOT x becomes one INVERT on the bit itself instead of a test followed by an ASSIGN.
      if (value_expr.Kind == E_UNARY && value_expr.Op == "NOT" && value_expr.Args[0]->Kind == E_NAME
          && value_expr.Args[0]->Name == v.Name) {
        emit(bit_action(INVERT, v.L));
        return;
      }
      const Cond c = condition(value_expr);
      // A condition that folded to a constant needs no test list and becomes a plain SET or RESET.
      if (c.Const != -1) emit(bit_action(c.Const == 1 ? SET : RESET, v.L));
      else emit(bit_action(ASSIGN, v.L), c);
      return;
    }
    const Expr& e = value_expr;
    Num one;
    // x := x + 1 and x := x - 1 count in the cell itself and leave the accumulator alone. The 1
    // may be any constant expression of that value. It has to stand on the right, so x := 1 + x
    // takes the general path, and so do REAL variables.
    if (e.Kind == E_BINARY && (e.Op == "+" || e.Op == "-") && e.Args[0]->Kind == E_NAME
        && e.Args[0]->Name == v.Name && v.L.Area != AREA_F && fold(*e.Args[1], v.Type, one, false)
        && one.I == 1 && !one.IsReal && type_of(e) == v.Type) {
      emit(act(e.Op == "+" ? INC : DEC, Direct, v.L.Area, v.L.Index));
      return;
    }
    value(e, v.Type);
    store(v.L);
  }

  void statements(const StmtList& list) {
    for (const auto& s : list) statement(*s);
  }

  void statement(const Stmt& s) {
    // emit copies Line into each step, and encode passes it on as the source map, so it has to be
    // set before any code for the statement is made.
    Line = s.Pos.Line;
    const Mark m = mark();
    switch (s.Kind) {
      case S_ASSIGN: {
        Var* v = writable(*s.Target);
        // The right-hand side is still typed when the target is refused, so that its own errors
        // are reported in the same run.
        if (v != nullptr) assign_to(*v, *s.Value);
        else type_of(*s.Value);
        break;
      }
      case S_FB_CALL: fb_call(s); break;
      case S_IF: if_statement(s); break;
      case S_CASE: case_statement(s); break;
      case S_FOR: for_statement(s); break;
      case S_WHILE: case S_REPEAT: loop_statement(s); break;
      case S_EXIT:
        if (Loops.empty()) error(s.Pos, "EXIT outside a loop");
        else jump(Loops.back().Exit);
        break;
      case S_RETURN: jump(EndLabel); break;
    }
    release(m);
  }

  void if_statement(const Stmt& s) {
    // A lone IF goes through guarded, which may fold the condition into the steps of the body.
    // With ELSIF or ELSE the branches need labels, so jumps are used from the start.
    if (s.Conds.size() == 1 && !s.HasElse) {
      const Cond c = condition(*s.Conds[0]);
      guarded(c, [&] { statements(s.Bodies[0]); });
      return;
    }
    const int end = new_label();
    for (std::size_t i = 0; i < s.Conds.size(); ++i) {
      Line = s.Conds[i]->Pos.Line;
      const Cond c = condition(*s.Conds[i]);
      const int next = new_label();
      // Skips to the next branch when the condition fails. If the condition is constant TRUE, its
      // negation is constant FALSE and jump emits nothing.
      jump(next, c_not(c));
      statements(s.Bodies[i]);
      // The last branch falls through to the end when no ELSE follows, so it needs no jump.
      if (i + 1 < s.Conds.size() || s.HasElse) jump(end);
      place(next);
    }
    statements(s.Else);
    place(end);
  }

  void case_statement(const Stmt& s) {
    Ty t = type_of(*s.Value);
    if (t == TY_ANYINT) t = TY_DINT;
    if (!is_integer(t)) {
      if (t != TY_ERROR) error(s.Value->Pos, std::string("CASE selects on an integer, not ") + type_name(t));
      return;
    }
    // The selector is computed once. When it is a plain variable its own cell is tested; that is
    // sound even if a branch changes the variable, because all tests run before any body.
    const Loc sel = in_cell(*s.Value, t);
    const int end = new_label();
    const int otherwise = new_label();
    std::vector<int> bodies;
    std::set<std::int64_t> seen;
    for (const CaseBranch& b : s.Branches) {
      const int body = new_label();
      bodies.push_back(body);
      // Single labels of a branch are collected into one OR group and share one jump: 1, 3, 5
      // gives a jump with three tests. Ranges get a jump each, since a range is an AND of two
      // tests and does not fit into an OR group.
      Cond singles = constant(false);
      for (const CaseLabel& l : b.Labels) {
        Num lo, hi;
        if (!fold(*l.Low, t, lo, true) || (l.High && !fold(*l.High, t, hi, true))) continue;
        const Operand olo = const_operand(class_of(t), fit(*l.Low, t, lo));
        if (!l.High) {
          if (!seen.insert(lo.I).second) warning(l.Low->Pos, "CASE label " + std::to_string(lo.I) + " appears twice; the first wins");
          singles = c_or(singles, atom(compare_test(sel, OP_EQUAL, olo, is_signed(t))));
          continue;
        }
        const Operand ohi = const_operand(class_of(t), fit(*l.High, t, hi));
        if (lo.I > hi.I) {
          error(l.Low->Pos, "CASE range " + std::to_string(lo.I) + ".." + std::to_string(hi.I) + " is empty");
          continue;
        }
        // A range lo..hi is tested as NOT (sel < lo) AND NOT (sel > hi), which includes both ends.
        // For 10..20 the values 10 and 20 match and 9 and 21 do not.
        TestSpec below = compare_test(sel, OP_LESS, olo, is_signed(t));
        TestSpec above = compare_test(sel, OP_GREATER, ohi, is_signed(t));
        negate_test(below);
        negate_test(above);
        jump(body, c_and(atom(below), atom(above)));
      }
      // A branch that has only ranges leaves singles at constant FALSE, and no jump is emitted.
      jump(body, singles);
    }
    // Reached when no label matched. The bodies follow in order, and each ends with a jump past
    // the ELSE part.
    jump(s.HasElse ? otherwise : end);
    for (std::size_t i = 0; i < s.Branches.size(); ++i) {
      place(bodies[i]);
      statements(s.Branches[i].Body);
      jump(end);
    }
    place(otherwise);
    statements(s.Else);
    place(end);
  }

  void for_statement(const Stmt& s) {
    Var* v = writable(*s.Target);
    if (v == nullptr) return;
    if (!is_integer(v->Type) || v->L.Kind != LOC_CELL) {
      error(s.Target->Pos, "the FOR variable must be an integer variable");
      return;
    }
    const Ty t = v->Type;
    Num by;
    by.I = 1;
    // The step has to be a constant, because its sign decides below whether the loop ends above or
    // below the limit.
    if (s.By && !fold(*s.By, t, by, false)) {
      error(s.By->Pos, "FOR ... BY needs a constant step");
      return;
    }
    if (by.I == 0) {
      error(s.By->Pos, "FOR ... BY 0 never ends");
      return;
    }
    value(*s.Value, t);
    store(v->L);
    // Evaluated once, before the loop. A computed limit is frozen in a scratch cell that stays
    // held through the body. If the limit is a plain variable of the same type, its own cell is
    // tested each time round, so a change in the body moves the limit.
    const Operand limit = operand(*s.To, t);
    const int top = new_label();
    const int exit = new_label();
    place(top);
    // The test stands before the body, so FOR i := 5 TO 1 runs no round at all. The loop ends once
    // the variable has passed the limit, so after 1 TO 3 it holds 4.
    jump(exit, atom(compare_test(v->L, by.I > 0 ? OP_GREATER : OP_LESS, limit, is_signed(t))));
    Loops.push_back({exit});
    statements(s.Bodies[0]);
    Loops.pop_back();
    // The body has moved Line on; the stepping code and the jump back belong to the FOR line.
    Line = s.Pos.Line;
    if (by.I == 1 || by.I == -1) {
      emit(act(by.I == 1 ? INC : DEC, Direct, v->L.Area, v->L.Index));
    } else {
      op(LOAD, cell_operand(v->L));
      op(ADD, const_operand(class_of(t), static_cast<std::uint32_t>(by.I & 0xFFFFFFFF)));
      store(v->L);
    }
    jump(top);
    place(exit);
  }

  static bool has_exit(const StmtList& list) {
    for (const auto& s : list) {
      if (s->Kind == S_EXIT || s->Kind == S_RETURN) return true;
      if (s->Kind == S_FOR || s->Kind == S_WHILE || s->Kind == S_REPEAT) {
        // An EXIT in an inner loop leaves only that loop; a RETURN leaves all.
        std::vector<const StmtList*> stack{&s->Bodies[0]};
        while (!stack.empty()) {
          const StmtList* l = stack.back();
          stack.pop_back();
          for (const auto& x : *l) {
            if (x->Kind == S_RETURN) return true;
            for (const StmtList& b : x->Bodies) stack.push_back(&b);
            stack.push_back(&x->Else);
            for (const CaseBranch& cb : x->Branches) stack.push_back(&cb.Body);
          }
        }
        continue;
      }
      for (const StmtList& b : s->Bodies)
        if (has_exit(b)) return true;
      if (has_exit(s->Else)) return true;
      for (const CaseBranch& cb : s->Branches)
        if (has_exit(cb.Body)) return true;
    }
    return false;
  }

  void loop_statement(const Stmt& s) {
    const int top = new_label();
    const int exit = new_label();
    // The label comes before the condition, so any steps that compute the condition are run again
    // in each round.
    place(top);
    if (s.Kind == S_WHILE) {
      const Cond c = condition(*s.Value);
      if (c.Const == 1 && !has_exit(s.Bodies[0]))
        error(s.Pos, "WHILE TRUE without EXIT never ends the pass");
      // A constant TRUE makes this jump vanish, and the loop is then left by EXIT or RETURN alone;
      // the check above asks for one of them.
      jump(exit, c_not(c));
    }
    Loops.push_back({exit});
    statements(s.Bodies[0]);
    Loops.pop_back();
    Line = s.Pos.Line;
    if (s.Kind == S_WHILE) {
      jump(top);
    } else {
      Line = s.Value->Pos.Line;
      const Cond c = condition(*s.Value);
      if (c.Const == 0 && !has_exit(s.Bodies[0]))
        error(s.Value->Pos, "REPEAT ... UNTIL FALSE without EXIT never ends the pass");
      // UNTIL names the condition to stop, so the jump back is taken while it is false.
      jump(top, c_not(c));
    }
    place(exit);
  }

  // --- function blocks ----------------------------------------------------

  struct FbInputs {
    // Shorter lists are filled up with null pointers, which fb_call takes as the end. The input
    // list of CTUD uses all five places and has no such end, so the count has to be checked as
    // well.
    const char* Names[5];
    const char* Required[5];
    const char* Outputs[3];
  };

  // The rows follow the order of FbKind. Inputs listed as names but not as required, such as R and
  // LD, may be left out and then count as FALSE.
  static const FbInputs& fb_inputs(std::uint8_t kind) {
    static const FbInputs TABLE[] = {
        {{"IN", "PT"}, {"IN", "PT"}, {"Q", "ET"}},
        {{"IN", "PT"}, {"IN", "PT"}, {"Q", "ET"}},
        {{"IN", "PT"}, {"IN", "PT"}, {"Q", "ET"}},
        {{"CU", "R", "PV"}, {"CU", "PV"}, {"Q", "CV"}},
        {{"CD", "LD", "PV"}, {"CD", "PV"}, {"Q", "CV"}},
        {{"CU", "CD", "R", "LD", "PV"}, {"CU", "CD", "PV"}, {"QU", "QD", "CV"}},
        {{"CLK"}, {"CLK"}, {"Q"}},
        {{"CLK"}, {"CLK"}, {"Q"}},
        {{"S1", "R"}, {"S1", "R"}, {"Q1"}},
        {{"S", "R1"}, {"S", "R1"}, {"Q1"}},
    };
    return TABLE[kind];
  }

  static TestSpec timer_done(const Fb& f) {
    TestSpec t{};
    t.Source = SOURCE_VARIABLE;
    t.KindOrBit = KIND_T;
    t.Index = f.Timer;
    t.Sense = SENSE_STATE;
    return t;
  }

  // The count test of a counter against a constant or a cell.
  TestSpec count_test(const Fb& f, std::uint8_t oper, const Operand& b) {
    return compare_test(f.Cv, oper, b, true);
  }

  // Rising edge of a counter or trigger input: the input's own edge test when
  // the instance runs once per pass on a plain input, else the input and the
  // memory bit of the last call.
  Cond edge(const Fb& f, const Cond& in, const Expr& e, const Loc& memory) {
    // scan allows this only when the input is a plain located input variable, so e is a name and
    // the variable exists.
    if (f.InlineEdges) {
      TestSpec t = bit_test(find_var(e.Name)->L);
      t.Sense = SENSE_RISING;
      return atom(t);
    }
    // TRUE when the input is on now and was off at the last call. The caller has to write the
    // memory bit after using this, or the edge would never be seen.
    return c_and(in, c_not(atom(bit_test(memory))));
  }

  void fb_call(const Stmt& s) {
    Fb* fp = find_fb(s.Instance);
    if (fp == nullptr) {
      error(s.Pos, find_var(s.Instance) ? "'" + shown(s.Instance) + "' is not a function block instance"
                                        : "'" + shown(s.Instance) + "' is not declared");
      return;
    }
    Fb& f = *fp;
    const FbInputs& shape = fb_inputs(f.Kind);
    std::map<std::string, const Expr*> in;
    std::vector<const FbArg*> outs;
    for (const FbArg& a : s.FbArgs) {
      const char* const* list = a.Output ? shape.Outputs : shape.Names;
      const std::size_t n = a.Output ? 3 : 5;
      bool known = false;
      for (std::size_t i = 0; i < n && list[i] != nullptr; ++i) known |= a.Name == list[i];
      if (!known) {
        error(a.Pos, std::string(FB_NAMES[f.Kind]) + " has no " + (a.Output ? "output " : "input ") + a.Name);
        continue;
      }
      // Outputs are set aside, because they can be assigned only after the block's own code has
      // run.
      if (a.Output) outs.push_back(&a);
      else if (!in.emplace(a.Name, a.Value.get()).second) error(a.Pos, "input " + a.Name + " given twice");
    }
    bool complete = true;
    for (const char* r : shape.Required) {
      if (r != nullptr && in.count(r) == 0) {
        error(s.Pos, std::string(FB_NAMES[f.Kind]) + " call needs " + r);
        complete = false;
      }
    }
    if (!complete) return;
    // An input that was not given is constant FALSE, so the steps that depend on it fold away.
    // Each call evaluates the expression again and may emit steps.
    auto cond_of = [&](const char* name) {
      auto it = in.find(name);
      return it == in.end() ? constant(false) : condition(*it->second);
    };
    if (is_timer(f.Kind)) timer_call(f, cond_of("IN"), *in.at("PT"));
    else if (is_counter(f.Kind)) counter_call(f, in, cond_of);
    else if (f.Kind == FB_RTRIG || f.Kind == FB_FTRIG) trigger_call(f, cond_of("CLK"));
    else if (f.Kind == FB_SR) {
      // S1 wins: the RESET is blocked while it is on. RS below is the mirror image, where R1
      // blocks the SET, so with both inputs on SR ends up TRUE and RS FALSE.
      const Cond s1 = cond_of("S1"), r = cond_of("R");
      emit(bit_action(SET, f.Q), s1);
      emit(bit_action(RESET, f.Q), c_and(r, c_not(s1)));
    } else {
      const Cond set = cond_of("S"), r1 = cond_of("R1");
      emit(bit_action(SET, f.Q), c_and(set, c_not(r1)));
      emit(bit_action(RESET, f.Q), r1);
    }
    for (const FbArg* o : outs) {
      Var* v = writable(*o->Value);
      if (v == nullptr) continue;
      // An output binding is turned into a read of the field and goes through the usual
      // assignment, which also gives it the usual choice of actions. The types must be equal; no
      // widening is done here.
      Expr field;
      field.Kind = E_FIELD;
      field.Pos = o->Pos;
      field.Name = f.Name;
      field.Field = o->Name;
      if (type_of(field) != v->Type) {
        error(o->Pos, std::string(FB_NAMES[f.Kind]) + "." + o->Name + " is " + type_name(type_of(field))
                          + ", '" + shown(v->Name) + "' is " + type_name(v->Type));
        continue;
      }
      assign_to(*v, field);
    }
  }

  void timer_call(Fb& f, const Cond& in, const Expr& pt) {
    if (in.Const != 0) f.Enabled = true;
    // A preset that is the same constant in all calls was stored by prologue and costs nothing
    // here. Any other is stored at each call, before the timer is enabled.
    if (!(f.PtConstant && f.PtSeen)) {
      const Ty t = type_of(pt);
      if (t != TY_TIME && t != TY_ERROR) error(pt.Pos, std::string("PT is a TIME, not ") + type_name(t));
      value(pt, TY_TIME);
      Operand timer;
      timer.Area = AREA_T;
      timer.Index = f.Timer;
      op(STORE, timer);
      // STORE leaves the accumulator as it was, so the same value goes into the copy that ET is
      // computed from.
      if (f.EtUsed) store(f.Pt);
    }
    const ActionSpec enable = act(ASSIGN, Direct, AREA_T, f.Timer);
    const Cond done = atom(timer_done(f));
    if (f.Kind == FB_TON) {
      emit(enable, in);
      // IN is part of the condition, so Q drops in the same call in which IN goes off.
      emit(bit_action(ASSIGN, f.Q), c_and(in, done));
    } else if (f.Kind == FB_TOF) {
      // The timer runs while IN is off. Q is set as long as IN is on and is cleared only when IN
      // is off and the time is up, so IN coming back in between keeps Q on.
      const Cond off = c_not(in);
      emit(enable, off);
      emit(bit_action(SET, f.Q), in);
      emit(bit_action(RESET, f.Q), c_and(off, done));
    } else {
      // Mem1 runs the pulse from a rising edge of IN until the time is up and
      // IN is off again; Mem2 is IN at the last call.
      const Cond running = atom(bit_test(f.Mem1));
      emit(bit_action(SET, f.Mem1), c_and(c_and(in, c_not(atom(bit_test(f.Mem2)))), c_not(running)));
      // If IN goes off early, done is still false and the pulse runs its full time. If IN stays on
      // past the end, Mem1 stays set and no second pulse starts.
      emit(bit_action(RESET, f.Mem1), c_and(c_not(in), done));
      emit(enable, running);
      emit(bit_action(ASSIGN, f.Q), c_and(running, c_not(done)));
      // Written last, because the edge test above needs the value IN had at the call before.
      emit(bit_action(ASSIGN, f.Mem2), in);
    }
  }

  template <typename CondOf>
  void counter_call(Fb& f, const std::map<std::string, const Expr*>& in, CondOf& cond_of) {
    // PV is settled first, so that it is a cell or a constant when the load below needs it and the
    // accumulator is free for the loads in between.
    const Operand pv = operand(*in.at("PV"), TY_INT);
    const Cond r = cond_of("R"), ld = cond_of("LD");
    // Counting is blocked while a reset or load is active. Reset also goes before load, as the
    // load is guarded by NOT R.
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
    // The count stops at 32767 and -32768 instead of wrapping: the INC and DEC below are guarded
    // by a test against these limits.
    const Operand top = const_operand(CL_WORD, 0x7FFF), bottom = const_operand(CL_WORD, 0x8000);
    Cond up = constant(false);
    if (f.Kind != FB_CTD) {
      const Cond cu = cond_of("CU");
      up = edge(f, cu, *in.at("CU"), f.Mem1);
      up = materialize_if_wide(up);
      emit(act(INC, Direct, AREA_C, f.Cv.Index), c_and(c_and(up, idle), atom(count_test(f, OP_LESS, top))));
      if (!f.InlineEdges) emit(bit_action(ASSIGN, f.Mem1), cu);
    }
    if (f.Kind != FB_CTU) {
      const Cond cd = cond_of("CD");
      Cond down = c_and(edge(f, cd, *in.at("CD"), f.Mem2), idle);
      if (f.Kind == FB_CTUD) down = c_and(down, c_not(up));
      emit(act(DEC, Direct, AREA_C, f.Cv.Index), c_and(down, atom(count_test(f, OP_GREATER, bottom))));
      if (!f.InlineEdges) emit(bit_action(ASSIGN, f.Mem2), cd);
    }
    // There is no operator for "at least", so CV >= PV is tested as NOT (CV < PV) and CV <= 0 as
    // NOT (CV > 0). Both are emitted after the counting and so show the count of this call.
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

  void trigger_call(Fb& f, const Cond& clk) {
    if (f.InlineEdges) return;  // Q is the input's own edge test
    // The memory bit holds CLK as it was at the last call and is written last. It starts at 0
    // after a cold start, so an F_TRIG whose CLK is off at first gives no edge.
    const Cond memory = atom(bit_test(f.Mem1));
    if (f.Kind == FB_RTRIG) emit(bit_action(ASSIGN, f.Q), c_and(clk, c_not(memory)));
    else emit(bit_action(ASSIGN, f.Q), c_and(c_not(clk), memory));
    emit(bit_action(ASSIGN, f.Mem1), clk);
  }

  // --- declarations -------------------------------------------------------

  // "%IX5", "%QX3", "%MX10", "%MW100", "%MD20" or the run-time's own names
  // (I5, O3, U10, M100, C3, F10, L20).
  bool location(const Decl& d, Loc& l) {
    const std::string& s = d.Location;
    std::string letters;
    std::size_t i = 0;
    if (!s.empty() && s[0] == '%') {
      if (s.size() < 3) goto bad;
      const std::string pre = s.substr(1, 2);
      if (pre == "IX") l.Area = AREA_I;
      else if (pre == "QX") l.Area = AREA_O;
      else if (pre == "MX") l.Area = AREA_U;
      else if (pre == "MW") l.Area = AREA_M;
      else if (pre == "MD") l.Area = AREA_L;
      else {
        error(d.LocationPos, "location " + s + ": the run-time has %IX, %QX and %MX bits, %MW words and %MD longs");
        return false;
      }
      i = 3;
    } else {
      // The position of a letter is its area number, matching the order of the letters in take.
      // The question mark fills the place of the timers, which get their own message.
      static const std::string AREAS = "IOU?CMFL";
      const std::size_t a = s.empty() ? std::string::npos : AREAS.find(s[0]);
      if (a == std::string::npos || s[0] == '?') {
        if (!s.empty() && s[0] == 'T')
          error(d.LocationPos, "timers are reached through TON, TOF and TP instances, not AT");
        else
          goto bad;
        return false;
      }
      l.Area = static_cast<std::uint8_t>(a);
      i = 1;
    }
    {
      // One to four digits are accepted, so the index is at most 9999, which fits both the 16-bit
      // field and the cell keys.
      if (i >= s.size() || s.size() - i > 4) goto bad;
      std::uint32_t index = 0;
      for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') goto bad;
        index = index * 10 + static_cast<std::uint32_t>(s[i] - '0');
      }
      l.Index = static_cast<std::uint16_t>(index);
      // The bit areas I, O and U have the lowest area numbers; everything above them is a whole
      // cell.
      l.Kind = l.Area <= AREA_U ? LOC_BIT : LOC_CELL;
      if (l.Area == AREA_M && index == 0) {
        error(d.LocationPos, "M0 receives the high word of every word MUL and the remainder of every DIV: locate the variable elsewhere");
        return false;
      }
      return true;
    }
  bad:
    error(d.LocationPos, "'" + s + "' is not a location (write %IX5, %QX3, %MX10, %MW100, %MD20, or I5, O3, U10, M100, C3, F10, L20)");
    return false;
  }

  bool location_fits(const Decl& d, Ty t, const Loc& l) {
    const ValueClass c = class_of(t);
    // A BOOL can be located only in a bit cell, never in a bit of a word, although unlocated BOOLs
    // are kept there.
    const bool ok = (c == CL_BIT && l.Area <= AREA_U) || (c == CL_WORD && (l.Area == AREA_M || l.Area == AREA_C))
                    || (c == CL_LONG && l.Area == AREA_L) || (c == CL_FLOAT && l.Area == AREA_F);
    if (!ok) {
      static const char* const WHERE[] = {"a bit (%IX, %QX, %MX, I, O, U)", "a word (%MW, M, C)", "a long (%MD, L)", "a float (F)"};
      error(d.LocationPos, std::string(type_name(t)) + " needs " + WHERE[c]);
    }
    return ok;
  }

  // One store of the first pass: the value as the cell holds it and the cell. prologue sorts these
  // by class and value.
  struct InitItem {
    ValueClass Class;
    std::uint32_t Bits;
    Loc Where;
    std::uint32_t Line;  // of the declaration
  };
  std::vector<InitItem> Inits;
  std::vector<std::pair<Loc, std::uint32_t>> InitSet;  // located bits that start TRUE, and their lines

  void declare(const Program& p) {
    // Filled first, so that messages can show names as written. emplace keeps the first spelling
    // when a name is declared twice.
    for (const Decl& d : p.Decls) Spelled.emplace(d.Name, d.Spelling);
    // Located variables first, so that allocation can step around them.
    std::vector<const Decl*> unlocated;
    for (const Decl& d : p.Decls) {
      if (Vars.count(d.Name) != 0 || Fbs.count(d.Name) != 0) {
        error(d.Pos, "'" + d.Spelling + "' is declared twice");
        continue;
      }
      Ty t = TY_ERROR;
      std::uint8_t fb = 0;
      bool is_fb = false;
      for (std::uint8_t k = 0; k < 10; ++k) {
        if (d.Type == FB_NAMES[k]) {
          fb = k;
          is_fb = true;
        }
      }
      if (is_fb) {
        if (!d.Location.empty()) error(d.LocationPos, "function block instances are placed by the compiler, not with AT");
        if (d.Init) error(d.Init->Pos, "a function block instance has no initial value");
        if (d.Section == SEC_CONSTANT) error(d.Pos, "a function block instance cannot be CONSTANT");
        if (d.Section == SEC_RETAIN && !is_counter(fb))
          error(d.Pos, std::string(FB_NAMES[fb]) + " cannot be RETAIN: a cold start clears its bits and reloads timers");
        Fb f;
        auto scanned = Scanned.find(d.Name);
        // Takes over what scan found out, such as EtUsed and InlineEdges, which decides the cells
        // taken further down. The fields set next come from the declaration itself.
        if (scanned != Scanned.end()) f = scanned->second;
        f.Name = d.Name;
        f.Kind = fb;
        f.Pos = d.Pos;
        f.Retain = d.Section == SEC_RETAIN;
        Fbs.emplace(d.Name, f);
        continue;
      }
      if (!type_by_name(d.Type, t)) {
        error(d.TypePos, "unknown type " + d.Type
                             + (d.Type == "STRING" || d.Type == "LREAL" || d.Type == "BYTE" || d.Type == "SINT" || d.Type == "LINT"
                                    ? " (the run-time has no cells for it)"
                                    : ""));
        continue;
      }
      Var v;
      v.Name = d.Name;
      v.Type = t;
      v.Pos = d.Pos;
      v.Constant = d.Section == SEC_CONSTANT;
      v.Retain = d.Section == SEC_RETAIN;
      if (v.Constant) {
        Num n;
        if (!d.Location.empty()) error(d.LocationPos, "a CONSTANT has no location");
        if (!d.Init) error(d.Pos, "CONSTANT '" + d.Spelling + "' needs a value");
        else if (widens(type_of(*d.Init), t) && fold(*d.Init, t, n, true)) {
          v.ConstInt = n.I;
          v.ConstReal = n.R;
          fit(*d.Init, t, n);
        } else if (!widens(type_of(*d.Init), t)) {
          error(d.Init->Pos, std::string("initial value is not ") + type_name(t));
        }
        Vars.emplace(d.Name, v);
        continue;
      }
      if (v.Retain && t == TY_BOOL) error(d.Pos, "BOOL variables cannot be RETAIN: a cold start clears every bit cell");
      if (v.Retain && d.Init) error(d.Init->Pos, "a RETAIN variable keeps its value over a cold start, so it takes no initial value");
      if (!d.Location.empty()) {
        Loc l;
        if (location(d, l) && location_fits(d, t, l)) {
          v.L = l;
          v.Located = true;
          LocatedCells.insert(cell_key(l.Area, l.Index));
          if (l.Area == AREA_I && d.Init) error(d.Init->Pos, "an input takes no initial value: it is written from outside");
        } else {
          // Uses of the name then raise no further messages, and no cell is taken.
          v.Type = TY_ERROR;
        }
      } else {
        unlocated.push_back(&d);
      }
      Vars.emplace(d.Name, v);
    }
    // VAR RETAIN with a location is allowed: a located cell is never initialised anyway.
    for (const Decl* d : unlocated) {
      // This runs after the loop above has recorded all located cells, so a variable placed by AT
      // near the end of the list is still stepped around.
      Var& v = Vars.at(d->Name);
      if (v.Type == TY_BOOL) v.L = take_bool(d->Pos, false);
      else if (v.Type != TY_ERROR) v.L = take_cell(area_of_class(class_of(v.Type)), d->Pos);
    }
    for (const Decl& d : p.Decls) {
      auto found = Fbs.find(d.Name);
      // With a name declared twice this finds the same instance for both declarations. The
      // position picks the one that was kept, so the cells are taken once.
      if (found == Fbs.end() || found->second.Pos.Line != d.Pos.Line || found->second.Pos.Column != d.Pos.Column) continue;
      Fb& f = found->second;
      const bool trigger = f.Kind == FB_RTRIG || f.Kind == FB_FTRIG;
      if (trigger && f.InlineEdges) continue;  // Q is the input's edge test: no cells
      if (is_timer(f.Kind)) {
        take(AREA_T, f.Timer, f.Pos);
        // Without a reader of ET no cell is spent on the copy of the preset.
        if (f.EtUsed) f.Pt = take_cell(AREA_L, f.Pos);
      }
      if (is_counter(f.Kind)) f.Cv = take_cell(AREA_C, f.Pos);
      f.Q = take_bool(f.Pos, false);
      if (f.Kind == FB_CTUD) f.Q2 = take_bool(f.Pos, false);
      if (f.Kind == FB_TP || (is_counter(f.Kind) && !f.InlineEdges) || trigger) {
        f.Mem1 = take_bool(f.Pos, false);
        f.Mem2 = take_bool(f.Pos, false);
      }
    }
    // Initial values, set on the first pass after every cold start.
    for (const Decl& d : p.Decls) {
      auto it = Vars.find(d.Name);
      if (it == Vars.end() || it->second.Constant || it->second.Retain || it->second.Type == TY_ERROR) continue;
      Var& v = it->second;
      // Inputs are written from outside the program, so no start value is stored over them.
      if (v.L.Area == AREA_I && v.Located) continue;
      Num n;
      if (d.Init) {
        if (!widens(type_of(*d.Init), v.Type)) {
          error(d.Init->Pos, std::string("initial value is not ") + type_name(v.Type));
          continue;
        }
        if (!fold(*d.Init, v.Type, n, true)) continue;
      } else if (v.Located) {
        // Unlocated variables go on from here with n at zero, so they start at 0 even without a
        // value of their own.
        continue;  // a located cell without a value is left as the outside made it
      }
      static const Expr NO_VALUE{};
      const std::uint32_t bits = fit(d.Init ? *d.Init : NO_VALUE, v.Type, n);
      if (v.Type == TY_BOOL) {
        if (n.I == 0) continue;
        // BOOLs in words are gathered into the initial value of their word. With bits 0 and 3
        // starting TRUE the word gets 9 and is stored once, further down.
        if (v.L.Kind == LOC_WORDBIT) BoolInit[v.L.Index] = static_cast<std::uint16_t>(BoolInit[v.L.Index] | (1u << v.L.Bit));
        else InitSet.push_back({v.L, d.Pos.Line});
        continue;
      }
      Inits.push_back({class_of(v.Type), bits, v.L, d.Pos.Line});
    }
    // Each BOOL word is stored whole, even if it is 0, so the outputs and edge memories of the
    // instances that live there are cleared too.
    for (std::uint16_t w : BoolWords) {
      Loc l;
      l.Kind = LOC_CELL;
      l.Area = AREA_M;
      l.Index = w;
      Inits.push_back({CL_WORD, BoolInit[w], l, BoolLine[w]});
    }
    for (auto& [name, f] : Fbs)
      if (is_counter(f.Kind) && !f.Retain) Inits.push_back({CL_WORD, 0, f.Cv, f.Pos.Line});
  }

  // --- what the program does with its instances ---------------------------

  bool ReturnSeen = false;

  void scan_expr(const Expr* e) {
    if (e == nullptr) return;
    if (e->Kind == E_FIELD) {
      auto it = Fbs.find(e->Name);
      if (it != Fbs.end()) {
        if (e->Field == "ET") it->second.EtUsed = true;
        // Statements are scanned in the order of the text, so a count of 0 means that the output
        // is read before any call and shows the value of the pass before.
        if (it->second.Calls == 0) it->second.ReadBeforeCall = true;
      }
    }
    for (const ExprPtr& a : e->Args) scan_expr(a.get());
  }

  void scan(const StmtList& list, bool top) {
    for (const auto& s : list) {
      // The expressions of a statement are scanned before its call is counted, so an instance that
      // reads its own output in its arguments counts as read before the call.
      scan_expr(s->Target.get());
      scan_expr(s->Value.get());
      scan_expr(s->To.get());
      scan_expr(s->By.get());
      for (const ExprPtr& c : s->Conds) scan_expr(c.get());
      for (const CaseBranch& b : s->Branches) {
        for (const CaseLabel& l : b.Labels) {
          scan_expr(l.Low.get());
          scan_expr(l.High.get());
        }
      }
      if (s->Kind == S_RETURN) ReturnSeen = true;
      if (s->Kind == S_FB_CALL) {
        for (const FbArg& a : s->FbArgs) scan_expr(a.Value.get());
        auto it = Fbs.find(s->Instance);
        if (it != Fbs.end()) {
          Fb& f = it->second;
          for (const FbArg& a : s->FbArgs) f.EtUsed |= a.Output && a.Name == "ET";
          ++f.Calls;
          // Anything after a RETURN may be skipped in some passes, just like a branch, so such a
          // call is not certain to happen once per pass.
          if (!top || ReturnSeen) f.OutsideTop = true;
          for (const FbArg& a : s->FbArgs) {
            if (a.Name != "PT" || a.Output || !is_timer(f.Kind)) continue;
            Num n;
            if (type_of(*a.Value) == TY_TIME && fold(*a.Value, TY_TIME, n, false)) {
              // Once false this is not set back. Calls with T#1s and T#2s, or one call with a
              // variable, make timer_call store the preset each time.
              if (f.PtSeen && n.I != f.PtValue) f.PtConstant = false;
              f.PtValue = n.I;
            } else {
              f.PtConstant = false;
            }
            f.PtSeen = true;
          }
          bool plain = true;  // every edge input is a located input variable
          for (const FbArg& a : s->FbArgs) {
            if (a.Output || !(a.Name == "CU" || a.Name == "CD" || a.Name == "CLK")) continue;
            const Var* v = a.Value->Kind == E_NAME ? find_var(a.Value->Name) : nullptr;
            plain &= v != nullptr && v->Located && v->L.Area == AREA_I;
          }
          const bool edges = is_counter(f.Kind) || f.Kind == FB_RTRIG || f.Kind == FB_FTRIG;
          // The edge test of an input compares it with the pass before. That equals "since the
          // last call" only when the instance is called exactly once in every pass. A trigger must
          // also not be read before its call, as its Q would then still be the old one.
          f.InlineEdges = edges && plain && f.Calls == 1 && !f.OutsideTop
                          && (is_counter(f.Kind) || !f.ReadBeforeCall);
        }
      }
      for (const StmtList& b : s->Bodies) scan(b, false);
      for (const CaseBranch& b : s->Branches) scan(b.Body, false);
      scan(s->Else, false);
    }
  }

  void finish_scan() {
    for (auto& [name, f] : Fbs) {
      if (f.Calls != 1 || f.OutsideTop) f.InlineEdges = false;
      if (f.Kind == FB_RTRIG || f.Kind == FB_FTRIG) {
        if (f.ReadBeforeCall) f.InlineEdges = false;
      }
    }
  }

  // Inline edges need the input's test: found once the variables have cells.
  void inline_edges(const StmtList& list) {
    for (const auto& s : list) {
      if (s->Kind == S_FB_CALL) {
        auto it = Fbs.find(s->Instance);
        if (it != Fbs.end() && it->second.InlineEdges
            && (it->second.Kind == FB_RTRIG || it->second.Kind == FB_FTRIG)) {
          for (const FbArg& a : s->FbArgs) {
            if (a.Name != "CLK") continue;
            // The variable exists, because scan set InlineEdges only for a located input variable.
            TestSpec t = bit_test(find_var(a.Value->Name)->L);
            t.Sense = it->second.Kind == FB_RTRIG ? SENSE_RISING : SENSE_FALLING;
            Inline[it->first] = atom(t);
          }
        }
      }
      for (const StmtList& b : s->Bodies) inline_edges(b);
      for (const CaseBranch& b : s->Branches) inline_edges(b.Body);
      inline_edges(s->Else);
    }
  }

  // --- the first pass after a cold start ----------------------------------

  void prologue() {
    std::vector<InitItem> items = Inits;
    for (const auto& [name, f] : Fbs) {
      // Presets that are the same in all calls are stored here once; timer_call then emits no
      // store for them.
      if (!is_timer(f.Kind) || !f.PtConstant || !f.PtSeen) continue;
      Loc t;
      t.Kind = LOC_CELL;
      t.Area = AREA_T;
      t.Index = f.Timer;
      items.push_back({CL_LONG, static_cast<std::uint32_t>(f.PtValue), t, f.Pos.Line});
      if (f.EtUsed) items.push_back({CL_LONG, static_cast<std::uint32_t>(f.PtValue), f.Pt, f.Pos.Line});
    }
    // Brings equal values of one class together so that one LOAD serves them all. Three words that
    // start at 0 and one at 5 take two LOADs and four STOREs. The stable sort keeps the order of
    // equal entries and so gives the same image each time.
    std::stable_sort(items.begin(), items.end(), [](const InitItem& a, const InitItem& b) {
      return a.Class != b.Class ? a.Class < b.Class : a.Bits < b.Bits;
    });
    TestSpec first{};
    first.Source = SOURCE_VARIABLE;
    first.KindOrBit = KIND_U;
    first.Index = U_FIRST_PASS;
    first.Sense = SENSE_STATE;
    Line = 1;
    // guarded decides between a test on each step and one jump over all of them, so with many
    // values the later passes spend only the jump here.
    guarded(atom(first), [&] {
      for (std::size_t i = 0; i < items.size(); ++i) {
        const InitItem& it = items[i];
        Line = it.Line;
        // Relies on STORE keeping the accumulator and on the stores standing in a row. Putting
        // another computation between them would break the reuse of the value.
        if (i == 0 || it.Class != items[i - 1].Class || it.Bits != items[i - 1].Bits)
          op(LOAD, const_operand(it.Class, it.Bits));
        store(it.Where);
      }
      for (const auto& [l, line] : InitSet) {
        Line = line;
        emit(bit_action(SET, l));
      }
    });
  }

  // --- warnings -----------------------------------------------------------

  void mark_written(const StmtList& list) {
    for (const auto& s : list) {
      // fb_call returns early when an input is missing and then never reaches its outputs. Marking
      // them here avoids an extra "never written" warning beside the real error.
      if (s->Kind == S_FB_CALL) {
        for (const FbArg& a : s->FbArgs)
          if (a.Output && a.Value->Kind == E_NAME)
            if (Var* v = find_var(a.Value->Name)) v->Written = true;
      }
      for (const StmtList& b : s->Bodies) mark_written(b);
      for (const CaseBranch& b : s->Branches) mark_written(b.Body);
      mark_written(s->Else);
    }
  }

  void warnings() {
    for (const auto& [name, v] : Vars) {
      // Located variables are left out, since the outside may write them.
      if (!v.Located && !v.Constant && !v.Written && v.Type != TY_ERROR)
        warning(v.Pos, "variable '" + shown(name) + "' is never written");
    }
    for (const auto& [name, f] : Fbs) {
      if (!is_timer(f.Kind)) continue;
      if (f.Calls == 0) warning(f.Pos, std::string(FB_NAMES[f.Kind]) + " '" + shown(name) + "' is never called");
      else if (!f.Enabled) warning(f.Pos, std::string(FB_NAMES[f.Kind]) + " '" + shown(name) + "' is never enabled: its IN is always FALSE");
    }
  }

  // --- encoding -----------------------------------------------------------

  bool encode(StProgram& out) {
    const std::size_t n = Steps.size();
    // One more entry than there are steps, so that a label after the last step has an address too.
    std::vector<std::uint32_t> at(n + 1, 0);
    std::uint32_t pos = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // A deleted step gets the address of the step after it and adds no length.
      at[i] = pos;
      if (Steps[i].Deleted) continue;
      const std::uint8_t m = Steps[i].A.Mode;
      // A long or float constant needs 4 bytes more than the plain record. These sizes have to
      // match add_action, or jump targets would be off.
      pos += (m == LongConstant || m == FloatConstant) ? 8 : 4;
      pos += clauses_bytes(Steps[i].C);
    }
    at[n] = pos;
    // Turns a label into a byte offset. All offsets are known from the first loop, so jumps
    // forward and backward are resolved alike while the records are written.
    auto target = [&](int label) {
      std::size_t i = static_cast<std::size_t>(std::max(0, LabelAt[static_cast<std::size_t>(label)]));
      i = std::min(i, n);
      while (i < n && Steps[i].Deleted) ++i;
      return at[i];
    };
    ImageBuilder b;
    bool ok = true;
    for (std::size_t i = 0; i < n; ++i) {
      const Step& s = Steps[i];
      if (s.Deleted) continue;
      const std::uint32_t rec = add_action(b, s.A);
      out.Map.push_back({rec, s.Line});
      for (const Clause& cl : s.C) {
        for (std::size_t k = 0; k < cl.size(); ++k) {
          TestSpec t = cl[k];
          // A clause of one test is a plain AND. In a group the tests are marked OR and the last
          // one closes it, so three tests get OR, OR, OR_CLOSE.
          t.Code = cl.size() == 1 ? CODE_AND : k + 1 == cl.size() ? CODE_OR_CLOSE : CODE_OR;
          add_test(b, t);
        }
      }
      // The displacement is set for every jump; ok only keeps a second jump that is too long from
      // being reported as well.
      if (s.Target >= 0 && !set_displacement(b, rec, target(s.Target)) && ok) {
        error(SrcPos{s.Line, 1}, "a jump here is longer than the action set can reach (128 KiB)");
        ok = false;
      }
    }
    add_end(b);
    out.Image = std::move(b.Bytes);
    return ok;
  }

  void run(const Program& p, StProgram& out) {
    out.Name = p.Name;
    // The phases depend on each other: scan needs types and kinds, declare needs the results of
    // the scan to decide on cells, and inline_edges needs the final places of the inputs. So the
    // program is declared twice, and the first set is thrown away.
    declare_names_only(p);
    // The scan types expressions and would report faults that the statements report again later.
    Quiet = true;
    scan(p.Body, true);
    Quiet = false;
    finish_scan();
    Scanned = Fbs;
    Vars.clear();
    Fbs.clear();
    declare(p);
    inline_edges(p.Body);
    EndLabel = new_label();
    prologue();
    statements(p.Body);
    place(EndLabel);
    mark_written(p.Body);
    warnings();
    // Errors from the parser count here as well. Everything before this line runs regardless, so
    // that one compilation reports as much as it can.
    if (std::any_of(Msg.begin(), Msg.end(), [](const StMessage& m) { return m.Severity == ST_ERROR; })) return;
    if (!encode(out)) return;
    std::vector<Finding> findings;
    // An image that fails the check raises an error, and compile_st then clears it before
    // returning.
    check_image(out.Image.data(), static_cast<std::uint32_t>(out.Image.size()), findings);
    for (const Finding& f : findings)
      error(SrcPos{1, 1}, "internal error: the image fails the checker: " + format_finding(f));
  }

  // The scan needs the instances' kinds and the variables' types (for
  // constant PT values and plain inputs) before any cell is taken.
  void declare_names_only(const Program& p) {
    std::vector<StMessage> quiet;
    // A separate Compiler takes the cells of the trial run, so the counters and initial values of
    // this one stay untouched. Its messages go to a local list and are dropped, because the real
    // declare reports them again.
    Compiler probe{Opt, quiet};
    probe.declare(p);
    Vars = probe.Vars;
    Fbs = probe.Fbs;
  }
};

}  // namespace

StResult compile_st(const std::string& text, const StOptions& options, StProgram& out) {
  out = StProgram{};
  Program p;
  parse_program(text, p, out.Messages);
  const bool syntax_ok = std::none_of(out.Messages.begin(), out.Messages.end(),
                                      [](const StMessage& m) { return m.Severity == ST_ERROR; });
  // After a syntax error the part that was parsed is still compiled, if there is any, to find
  // further faults. The result is Errors in any case.
  if (syntax_ok || !p.Decls.empty() || !p.Body.empty()) {
    Compiler c{options, out.Messages};
    c.run(p, out);
  }
  // Sorting by position puts equal messages side by side, which the removal below needs. Being
  // stable, it keeps the order of different messages at one place.
  std::stable_sort(out.Messages.begin(), out.Messages.end(), [](const StMessage& a, const StMessage& b) {
    return a.Line != b.Line ? a.Line < b.Line : a.Column < b.Column;
  });
  // An expression typed twice (as a value and as a condition) reports its
  // fault once.
  out.Messages.erase(std::unique(out.Messages.begin(), out.Messages.end(),
                                 [](const StMessage& a, const StMessage& b) {
                                   return a.Line == b.Line && a.Column == b.Column && a.Text == b.Text;
                                 }),
                     out.Messages.end());
  const bool failed = std::any_of(out.Messages.begin(), out.Messages.end(),
                                  [](const StMessage& m) { return m.Severity == ST_ERROR; });
  // On failure the caller gets the messages but no image and no line map, even if encoding had
  // already filled them.
  if (failed) {
    out.Image.clear();
    out.Map.clear();
    return StResult::Errors;
  }
  return StResult::Ok;
}
