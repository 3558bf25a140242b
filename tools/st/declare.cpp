// Declarations and their cells: locations, the allocation of unlocated
// variables, instances and scratch cells, what the program does with its
// instances, the first-pass initialisation and the warnings.
#include "tools/st/compiler.hpp"

namespace stc {

void Compiler::error(SrcPos p, const std::string& t) {
  add_message(Msg, p, ST_ERROR, t);
}

// A fault of one node, found while code is made: the lowering may look at a
// node more than once (as an operand, then as a value), the user hears once.
void Compiler::error_at(const Expr& e, const std::string& t) {
  if (e.Reported) return;
  e.Reported = true;
  error(e.Pos, t);
}

void Compiler::warning(SrcPos p, const std::string& t) {
  add_message(Msg, p, ST_WARNING, t);
}

// The run-time's retained range of an area, or null for an area it does not
// retain (bits are cleared by every cold start, timers reloaded).
const StRange* Compiler::retained_range(std::uint8_t area) const {
  switch (area) {
    case AREA_M: return &Opt.Retain.M;
    case AREA_C: return &Opt.Retain.C;
    case AREA_L: return &Opt.Retain.L;
    case AREA_F: return &Opt.Retain.F;
    default: return nullptr;
  }
}

bool Compiler::is_retained(std::uint8_t area, std::uint32_t index) const {
  const StRange* r = retained_range(area);
  return r != nullptr && index >= r->First && index <= r->Last;
}

// The next free cell of an area: ordinary cells from --alloc (or --timers),
// stepping over the retained range, located cells and system variables;
// retained ones from the retained range alone.
bool Compiler::take(std::uint8_t area, std::uint16_t& index, SrcPos p, bool retained) {
  const StRange* kept = retained ? retained_range(area) : nullptr;
  const StRange& range = kept != nullptr ? *kept : area == AREA_T ? Opt.Timers : Opt.Alloc;
  const std::uint32_t first = range.First;
  const std::uint32_t last = std::min<std::uint32_t>(range.Last, area == AREA_T ? 99 : 9999);
  std::uint32_t& next = kept != nullptr ? NextRetained[area] : Next[area];
  std::uint32_t i = std::max(next, first);
  while (i <= last
         && (reserved(area, i) || LocatedCells.count(area * 10000u + i) != 0 || (kept == nullptr && is_retained(area, i))))
    ++i;
  bool& full = kept != nullptr ? RetainedFull[area] : AllocFull[area];
  if (i > last) {
    if (!full) {
      static const char LETTERS[] = "IOUTCMFL";
      const std::string where = std::string(1, LETTERS[area]) + std::to_string(first) + ".." + LETTERS[area] + std::to_string(last);
      error(p, kept != nullptr ? "no free cell left in the retained range " + where + " (change it with --retain)"
                               : "no free cell left in " + where + " (change the range with "
                                     + (area == AREA_T ? "--timers" : "--alloc") + ")");
      full = true;
    }
    index = static_cast<std::uint16_t>(first);
    return false;
  }
  index = static_cast<std::uint16_t>(i);
  next = i + 1;
  if (kept != nullptr) RetainedUsed[area] = true;
  return true;
}

Loc Compiler::take_cell(std::uint8_t area, SrcPos p, bool retained) {
  Loc l;
  l.Kind = LOC_CELL;
  l.Area = area;
  take(area, l.Index, p, retained);
  return l;
}

Loc Compiler::take_bool(SrcPos p, bool initial) {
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

// A word M is kept by a cold start and, in the retained range, by a restart:
// a RETAIN BOOL is a bit of such a word, which the first pass leaves alone.
Loc Compiler::take_retained_bool(SrcPos p) {
  if (RetainBoolBits == 16) {
    take(AREA_M, RetainBoolWord, p, true);
    RetainBoolBits = 0;
  }
  Loc l;
  l.Kind = LOC_WORDBIT;
  l.Area = AREA_M;
  l.Index = RetainBoolWord;
  l.Bit = RetainBoolBits++;
  return l;
}

Compiler::Mark Compiler::mark() const {
  Mark m{};
  std::copy(std::begin(ScratchDepth), std::end(ScratchDepth), m.Depth);
  m.Bits = ScratchBitDepth;
  return m;
}

void Compiler::release(const Mark& m) {
  std::copy(std::begin(m.Depth), std::end(m.Depth), ScratchDepth);
  ScratchBitDepth = m.Bits;
}

Loc Compiler::scratch(ValueClass c) {
  const std::uint8_t area = area_of_class(c);
  std::uint32_t& d = ScratchDepth[area];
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

Loc Compiler::scratch_bit() {
  if (ScratchBitDepth == ScratchBits.size()) {
    // Scratch bits share words with nothing else: no variable's initial
    // value is ever stored over them.
    std::uint16_t w = 0;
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

// "%IX5", "%QX3", "%MX10", "%MW100", "%MD20" or the run-time's own names
// (I5, O3, U10, M100, C3, F10, L20).
// "%IX5", "%IX0.5" (byte 0, bit 5: I5), "%QX3", "%MX10", "%MW100", "%MD20",
// or the run-time's own names (I5, O3, U10, M100, C3, F10, L20).
bool Compiler::location(const Decl& d, Loc& l) {
  const std::string& s = d.Location;
  std::size_t i = 0;
  bool byte_bit = false;
  if (!s.empty() && s[0] == '%') {
    if (s.size() < 3) goto bad;
    const std::string pre = s.substr(1, 2);
    const bool digit = s[2] >= '0' && s[2] <= '9';
    const char area = s[1];
    if (pre == "IX" || (area == 'I' && digit)) l.Area = AREA_I;
    else if (pre == "QX" || (area == 'Q' && digit)) l.Area = AREA_O;
    else if (pre == "MX" || (area == 'M' && digit && s.find('.') != std::string::npos)) l.Area = AREA_U;
    else if (pre == "MW") l.Area = AREA_M;
    else if (pre == "MD") l.Area = AREA_L;
    else if (pre == "IW" || pre == "QW") {
      error(d.LocationPos, "location " + s + ": the run-time's inputs and outputs are bits; a word from or for a "
                           "field device is a word M that the Modbus client's 'to' or 'from' names: write %MW");
      return false;
    } else {
      error(d.LocationPos, "location " + s + ": the run-time has %IX, %QX and %MX bits, %MW words and %MD longs");
      return false;
    }
    i = digit ? 2 : 3;
    byte_bit = l.Area <= AREA_U && s.find('.', i) != std::string::npos;
  } else {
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
    std::uint32_t index = 0;
    if (!byte_bit && !location_number(s, i, s.size(), index)) goto bad;
    if (byte_bit) {
      // byte.bit: the bit 8 * byte + bit of the area
      const std::size_t dot = s.find('.', i);
      std::uint32_t byte = 0, bit = 0;
      if (!location_number(s, i, dot, byte) || !location_number(s, dot + 1, s.size(), bit) || bit > 7) goto bad;
      index = 8 * byte + bit;
      if (index > 9999) goto bad;
    }
    l.Index = static_cast<std::uint16_t>(index);
    l.Kind = l.Area <= AREA_U ? LOC_BIT : LOC_CELL;
    if (l.Area == AREA_M && index == 0) {
      error(d.LocationPos, "M0 receives the high word of every word MUL and the remainder of every DIV: locate the variable elsewhere");
      return false;
    }
    return true;
  }
bad:
  error(d.LocationPos, "'" + s + "' is not a location (write %IX5, %IX0.5, %QX3, %MX10, %MW100, %MD20, or I5, O3, U10, M100, C3, F10, L20)");
  return false;
}

// The digits s[from, to): 1 to 4 of them.
bool Compiler::location_number(const std::string& s, std::size_t from, std::size_t to, std::uint32_t& out) {
  if (from >= to || to - from > 4 || to > s.size()) return false;
  out = 0;
  for (std::size_t k = from; k < to; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    out = out * 10 + static_cast<std::uint32_t>(s[k] - '0');
  }
  return true;
}

std::string Compiler::unknown_type(const std::string& t) {
  if (t == "LINT" || t == "ULINT" || t == "LWORD" || t == "LREAL")
    return t + " needs a 64-bit cell, and the run-time's longs and floats are 32 bits: use DINT, UDINT, DWORD or REAL";
  if (t == "STRING" || t == "WSTRING" || t == "CHAR")
    return t + " is not supported: the run-time has no cells for text";
  return "unknown type " + t;
}

bool Compiler::location_fits(const Decl& d, Ty t, Loc& l) {
  // %MD n holds a REAL as the float F n: longs and floats are both 32-bit
  // double words, kept in areas of their own.
  if (t == TY_REAL && l.Area == AREA_L && d.Location.rfind("%MD", 0) == 0) l.Area = AREA_F;
  const ValueClass c = class_of(t);
  const bool ok = (c == CL_BIT && l.Area <= AREA_U) || (c == CL_WORD && (l.Area == AREA_M || l.Area == AREA_C))
                  || (c == CL_LONG && l.Area == AREA_L) || (c == CL_FLOAT && l.Area == AREA_F);
  if (!ok) {
    static const char* const WHERE[] = {"a bit (%IX, %QX, %MX, I, O, U)", "a word (%MW, M, C)", "a long (%MD, L)", "a float (%MD, F)"};
    error(d.LocationPos, std::string(type_name(t)) + " needs " + WHERE[c]);
  }
  return ok;
}

void Compiler::declare(const Program& p) {
  for (const Decl& d : p.Decls) Spelled.emplace(d.Name, d.Spelling);
  // Located variables take their cells now, so that allocation, after the
  // scan of the body, can step around them.
  for (const Decl& d : p.Decls) {
    if (!d.AliasOf.empty()) continue;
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
      f.Name = d.Name;
      f.Kind = fb;
      f.Pos = d.Pos;
      f.Retain = d.Section == SEC_RETAIN;
      Fbs.emplace(d.Name, f);
      continue;
    }
    if (!type_by_name(d.Type, t)) {
      error(d.TypePos, unknown_type(d.Type));
      // Declared all the same, so that its uses are not reported again.
      Var bad;
      bad.Name = d.Name;
      bad.Type = TY_ERROR;
      bad.Pos = d.Pos;
      bad.Written = true;
      Vars.emplace(d.Name, bad);
      continue;
    }
    Var v;
    v.Name = d.Name;
    v.Type = t;
    v.Pos = d.Pos;
    v.Dims = d.Dims;
    v.Constant = d.Section == SEC_CONSTANT;
    v.Retain = d.Section == SEC_RETAIN;
    // Inputs and shared variables are written from outside the program.
    v.Written = d.Role == ROLE_INPUT || d.Role == ROLE_IN_OUT || d.Role == ROLE_EXTERNAL || d.Role == ROLE_GLOBAL;
    if (v.Constant && v.Dims.empty()) {
      Num n;
      if (!d.Location.empty()) error(d.LocationPos, "a CONSTANT has no location");
      if (!d.Init) {
        // The type's initial value, as for any variable given none.
        const char* zero = t == TY_BOOL ? "FALSE" : t == TY_REAL ? "0.0" : t == TY_TIME ? "T#0s" : "0";
        warning(d.Pos, "CONSTANT '" + d.Spelling + "' is given no value: it is " + zero);
        v.ConstInt = 0;
        v.ConstReal = 0;
      } else if (widens(type_of(*d.Init), t) && fold(*d.Init, t, n, true)) {
        v.ConstInt = n.I;
        v.ConstReal = n.R;
        fit(*d.Init, t, n);
      } else if (!widens(type_of(*d.Init), t)) {
        error(d.Init->Pos, std::string("initial value is not ") + type_name(t));
      }
      Vars.emplace(d.Name, v);
      continue;
    }
    if (!v.Dims.empty() && !array_declaration(d, v)) continue;
    if (!d.InitList.empty()) error(d.InitList[0]->Pos, "'" + d.Spelling + "' is not an array: its initial value is one value");
    if (v.Retain && t == TY_BOOL && !d.Location.empty())
      error(d.Pos, "a located BOOL cannot be RETAIN: a cold start clears the bits of I, O and U");
    if (v.Retain && d.Init) error(d.Init->Pos, "a RETAIN variable keeps its value over a cold start, so it takes no initial value");
    if (!d.Location.empty()) {
      Loc l;
      if (location(d, l) && location_fits(d, t, l)) {
        v.L = l;
        v.Located = true;
        LocatedCells.insert(cell_key(l.Area, l.Index));
        if (v.Retain && is_retained(l.Area, l.Index)) RetainedUsed[l.Area] = true;
        if (v.Retain && !is_retained(l.Area, l.Index))
          warning(d.LocationPos, "RETAIN '" + d.Spelling + "' is located outside the run-time's retained range: "
                                     "its value is not kept over a restart");
        if (l.Area == AREA_I && d.Init)
          warning(d.Init->Pos, "the initial value of '" + d.Spelling + "' is not used: the input is written from outside");
      } else {
        v.Type = TY_ERROR;
      }
    } else {
      Unlocated.push_back(&d);
    }
    Vars.emplace(d.Name, v);
  }
}

// Cells for the unlocated variables and the instances, once the scan has
// found what each instance needs, and the initial values.
void Compiler::allocate(const Program& p) {
  // VAR RETAIN with a location is allowed: a located cell is never initialised anyway.
  for (const Decl* d : Unlocated) {
    Var& v = Vars.at(d->Name);
    if (!v.Dims.empty()) take_run(area_of_class(class_of(v.Type)), element_count(v), v.L, d->Pos, v.Retain);
    else if (v.Type == TY_BOOL) v.L = v.Retain ? take_retained_bool(d->Pos) : take_bool(d->Pos, false);
    else if (v.Type != TY_ERROR) v.L = take_cell(area_of_class(class_of(v.Type)), d->Pos, v.Retain);
  }
  for (const Decl& d : p.Decls) {
    auto found = Fbs.find(d.Name);
    if (found == Fbs.end() || found->second.Pos.Line != d.Pos.Line || found->second.Pos.Column != d.Pos.Column) continue;
    Fb& f = found->second;
    const bool trigger = f.Kind == FB_RTRIG || f.Kind == FB_FTRIG;
    if (trigger && f.InlineEdges) continue;  // Q is the input's edge test: no cells
    if (is_timer(f.Kind)) {
      take(AREA_T, f.Timer, f.Pos);
      if (f.EtUsed) f.Pt = take_cell(AREA_L, f.Pos);
    }
    if (is_counter(f.Kind)) f.Cv = take_cell(AREA_C, f.Pos, f.Retain);
    f.Q = take_bool(f.Pos, false);
    if (f.Kind == FB_CTUD) f.Q2 = take_bool(f.Pos, false);
    if (f.Kind == FB_TP || (is_counter(f.Kind) && !f.InlineEdges) || trigger) {
      f.Mem1 = take_bool(f.Pos, false);
      f.Mem2 = take_bool(f.Pos, false);
    }
    if (f.Kind == FB_TOF && f.EtUsed) f.Mem1 = take_bool(f.Pos, false);
  }
  // Initial values, set on the first pass after every cold start.
  for (const Decl& d : p.Decls) {
    auto it = Vars.find(d.Name);
    if (it == Vars.end() || (it->second.Constant && it->second.Dims.empty()) || it->second.Retain || it->second.Type == TY_ERROR)
      continue;
    Var& v = it->second;
    if (v.L.Area == AREA_I && v.Located) continue;
    if (!v.Dims.empty()) {
      if (!v.Located || !d.InitList.empty()) array_inits(d, v);  // located: as the outside left it
      continue;
    }
    Num n;
    if (d.Init) {
      if (!widens(type_of(*d.Init), v.Type) && !(v.Type == TY_BOOL && bool_literal(*d.Init))) {
        error(d.Init->Pos, std::string("initial value is not ") + type_name(v.Type));
        continue;
      }
      if (!fold(*d.Init, v.Type, n, true)) continue;
    } else if (v.Located) {
      continue;  // a located cell without a value is left as the outside made it
    }
    static const Expr NO_VALUE{};
    const std::uint32_t bits = fit(d.Init ? *d.Init : NO_VALUE, v.Type, n);
    if (d.Role == ROLE_TEMP) {
      TempInits.push_back({class_of(v.Type), bits, v.L, d.Pos.Line});
      continue;
    }
    if (v.Type == TY_BOOL) {
      if (n.I == 0) continue;
      if (v.L.Kind == LOC_WORDBIT) BoolInit[v.L.Index] = static_cast<std::uint16_t>(BoolInit[v.L.Index] | (1u << v.L.Bit));
      else InitSet.push_back({v.L, d.Pos.Line});
      continue;
    }
    Inits.push_back({class_of(v.Type), bits, v.L, d.Pos.Line});
  }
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

void Compiler::scan_expr(const Expr* e) {
  if (e == nullptr) return;
  if (e->Kind == E_FIELD) {
    auto it = Fbs.find(e->Name);
    if (it != Fbs.end()) {
      if (e->Field == "ET") it->second.EtUsed = true;
      if (it->second.Calls == 0) it->second.ReadBeforeCall = true;
    }
  }
  for (const ExprPtr& a : e->Args) scan_expr(a.get());
}

void Compiler::scan(const StmtList& list, bool top) {
  for (const auto& s : list) {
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
        if (!top || ReturnSeen) f.OutsideTop = true;
        bool pt_given = false;
        for (const FbArg& a : s->FbArgs) pt_given |= a.Name == "PT" && !a.Output;
        if (is_timer(f.Kind) && !pt_given) f.PtOmitted = true;
        for (const FbArg& a : s->FbArgs) {
          if (a.Name != "PT" || a.Output || !is_timer(f.Kind)) continue;
          Num n;
          if (type_of(*a.Value) == TY_TIME && fold(*a.Value, TY_TIME, n, false)) {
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
        f.InlineEdges = edges && plain && f.Calls == 1 && !f.OutsideTop
                        && (is_counter(f.Kind) || !f.ReadBeforeCall);
      }
    }
    for (const StmtList& b : s->Bodies) scan(b, top && s->Kind == S_INLINE);
    for (const CaseBranch& b : s->Branches) scan(b.Body, false);
    scan(s->Else, false);
  }
}

void Compiler::finish_scan() {
  for (auto& [name, f] : Fbs) {
    if (f.Calls != 1 || f.OutsideTop) f.InlineEdges = false;
    if (f.Kind == FB_RTRIG || f.Kind == FB_FTRIG) {
      if (f.ReadBeforeCall) f.InlineEdges = false;
    }
  }
}

// Inline edges need the input's test: found once the variables have cells.
void Compiler::inline_edges(const StmtList& list) {
  for (const auto& s : list) {
    if (s->Kind == S_FB_CALL) {
      auto it = Fbs.find(s->Instance);
      if (it != Fbs.end() && it->second.InlineEdges
          && (it->second.Kind == FB_RTRIG || it->second.Kind == FB_FTRIG)) {
        for (const FbArg& a : s->FbArgs) {
          if (a.Name != "CLK") continue;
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

void Compiler::prologue() {
  std::vector<InitItem> items = Inits;
  for (const auto& [name, f] : Fbs) {
    if (!is_timer(f.Kind) || !(f.PtConstant || f.PtOmitted)) continue;
    // A PT that changes from call to call starts at T#0s when a call leaves it out.
    const auto pt = static_cast<std::uint32_t>(f.PtConstant ? f.PtValue : 0);
    Loc t;
    t.Kind = LOC_CELL;
    t.Area = AREA_T;
    t.Index = f.Timer;
    items.push_back({CL_LONG, pt, t, f.Pos.Line});
    if (f.EtUsed) items.push_back({CL_LONG, pt, f.Pt, f.Pos.Line});
  }
  std::stable_sort(items.begin(), items.end(), [](const InitItem& a, const InitItem& b) {
    return a.Class != b.Class ? a.Class < b.Class : a.Bits < b.Bits;
  });
  TestSpec first{};
  first.Source = SOURCE_VARIABLE;
  first.KindOrBit = KIND_U;
  first.Index = U_FIRST_PASS;
  first.Sense = SENSE_STATE;
  Line = 1;
  guarded(atom(first), [&] {
    for (std::size_t i = 0; i < items.size(); ++i) {
      const InitItem& it = items[i];
      Line = it.Line;
      if (i == 0 || it.Class != items[i - 1].Class || it.Bits != items[i - 1].Bits)
        op(LOAD, const_operand(it.Class, it.Bits));
      store(it.Where);
    }
    for (const auto& [l, line] : InitSet) {
      Line = line;
      emit(bit_action(SET, l));
    }
  });
  // VAR_TEMP variables start every pass at their initial value.
  for (const InitItem& it : TempInits) {
    Line = it.Line;
    if (it.Class == CL_BIT) {
      emit(bit_action(it.Bits != 0 ? SET : RESET, it.Where));
      continue;
    }
    op(LOAD, const_operand(it.Class, it.Bits));
    store(it.Where);
  }
}

void Compiler::mark_written(const StmtList& list) {
  for (const auto& s : list) {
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

void Compiler::warnings() {
  for (const auto& [name, v] : Vars) {
    if (!v.Located && !v.Constant && !v.Written && v.Type != TY_ERROR)
      warning(v.Pos, "variable '" + shown(name) + "' is never written");
  }
  for (const auto& [name, f] : Fbs) {
    if (!is_timer(f.Kind)) continue;
    if (f.Calls == 0) warning(f.Pos, std::string(FB_NAMES[f.Kind]) + " '" + shown(name) + "' is never called");
    else if (!f.Enabled) warning(f.Pos, std::string(FB_NAMES[f.Kind]) + " '" + shown(name) + "' is never enabled: its IN is always FALSE");
  }
}

// --- the names on the controller ---------------------------------------

namespace {

StSymbol symbol_of(const std::string& name, const char* type, const Loc& l, bool retain) {
  static const char LETTERS[] = "IOUTCMFL";
  StSymbol s;
  s.Name = name;
  s.Type = type;
  s.Area = l.Kind == LOC_WORDBIT ? 'M' : LETTERS[l.Area];
  s.Index = l.Index;
  if (l.Kind == LOC_WORDBIT) s.Bit = l.Bit;
  s.Retain = retain;
  return s;
}

}  // namespace

// Every variable and every instance member that has a cell of its own, in
// declaration order, for the symbol file.
void Compiler::collect_symbols(const Program& p, StProgram& out) {
  for (const Decl& d : p.Decls) {
    if (d.Name[0] == '%') continue;  // a location written in a statement is its cell's own name
    if (d.Name[0] == '#' || d.Name.find(".#") != std::string::npos) continue;  // the compiler's own cells
    if (!d.AliasOf.empty()) {
      if (const Var* v = find_var(d.AliasOf))
        out.Symbols.push_back(symbol_of(d.Spelling, type_name(v->Type), v->L, v->Retain && is_retained(v->L.Area, v->L.Index)));
      continue;
    }
    if (const Var* v = find_var(d.Name)) {
      if ((v->Constant && v->Dims.empty()) || v->Type == TY_ERROR || v->L.Kind == LOC_NONE || v->Pos.Line != d.Pos.Line
          || v->Pos.Column != d.Pos.Column)
        continue;
      out.Symbols.push_back(symbol_of(d.Spelling, type_name(v->Type), v->L, v->Retain && is_retained(v->L.Area, v->L.Index)));
      out.Symbols.back().Dims = v->Dims;
      continue;
    }
    const Fb* f = find_fb(d.Name);
    if (f == nullptr || f->Pos.Line != d.Pos.Line || f->Pos.Column != d.Pos.Column) continue;
    const bool trigger = f->Kind == FB_RTRIG || f->Kind == FB_FTRIG;
    if (trigger && f->InlineEdges) continue;  // its Q is its input's edge: no cell
    if (is_counter(f->Kind)) {
      out.Symbols.push_back(symbol_of(d.Spelling + ".CV", "INT", f->Cv, f->Retain));
      out.Symbols.push_back(symbol_of(d.Spelling + (f->Kind == FB_CTUD ? ".QU" : ".Q"), "BOOL", shown_at(f->Q), false));
      if (f->Kind == FB_CTUD) out.Symbols.push_back(symbol_of(d.Spelling + ".QD", "BOOL", shown_at(f->Q2), false));
      continue;
    }
    const bool latch = f->Kind == FB_SR || f->Kind == FB_RS;
    out.Symbols.push_back(symbol_of(d.Spelling + (latch ? ".Q1" : ".Q"), "BOOL", shown_at(f->Q), false));
  }
  static const std::uint8_t KEPT[] = {AREA_M, AREA_C, AREA_L, AREA_F};
  static const char LETTERS[] = "IOUTCMFL";
  for (std::uint8_t a : KEPT)
    if (RetainedUsed[a]) out.RetainAreas += LETTERS[a];
}

}  // namespace stc
