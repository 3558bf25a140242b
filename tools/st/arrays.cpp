// Arrays: consecutive cells of one area, and elements reached through the
// actions' Indexed operand mode (M[Mn] and its like in every area).
//
// An ARRAY OF BOOL holds a word a element, 0 or 1, since a bit cannot be
// reached through an index.
//
// An element with a computed index is read and written through a scratch
// word holding the element's cell index. When an index is outside its
// bounds the word is set to 65535 instead, which lies outside every area:
// the Indexed access itself then raises the run-time's bounds fault, with
// the offset of that access, so that the program stops where the source
// line reads or writes the element and no opcode of its own is needed.
#include "tools/st/compiler.hpp"

namespace stc {

namespace {

std::string bounds_text(const std::pair<std::int64_t, std::int64_t>& d) {
  return std::to_string(d.first) + ".." + std::to_string(d.second);
}

}  // namespace

Ty Compiler::index_type(const Expr& e) {
  Var* v = find_var(e.Name);
  if (v == nullptr) {
    error(e.Pos, "'" + e.Spelling + "' is not declared");
    return TY_ERROR;
  }
  if (v->Dims.empty()) {
    error(e.Pos, "'" + e.Spelling + "' is not an array");
    return TY_ERROR;
  }
  if (e.Args.size() != v->Dims.size()) {
    error(e.Pos, "'" + e.Spelling + "' has " + std::to_string(v->Dims.size()) + " dimension"
                     + (v->Dims.size() == 1 ? "" : "s") + ": give " + std::to_string(v->Dims.size())
                     + " index" + (v->Dims.size() == 1 ? "" : "es"));
    return TY_ERROR;
  }
  bool ok = true;
  for (std::size_t k = 0; k < e.Args.size(); ++k) {
    const Expr& i = *e.Args[k];
    const Ty t = type_of(i);
    if (t == TY_ERROR) {
      ok = false;
      continue;
    }
    if (!is_integer(t)) {
      error(i.Pos, std::string("an array index is an integer, not ") + type_name(t));
      ok = false;
      continue;
    }
    Num n;
    if (fold(i, TY_DINT, n, false) && (n.I < v->Dims[k].first || n.I > v->Dims[k].second)) {
      error(i.Pos, "index " + std::to_string(n.I) + " is outside the bounds " + bounds_text(v->Dims[k]) + " of '"
                       + e.Spelling + "'");
      ok = false;
    }
  }
  return ok ? v->Type : TY_ERROR;
}

bool Compiler::constant_element(const Expr& e, Loc& l) {
  const Var* v = find_var(e.Name);
  if (v == nullptr || v->Dims.size() != e.Args.size() || v->L.Kind != LOC_CELL) return false;
  std::int64_t offset = 0;
  for (std::size_t k = 0; k < e.Args.size(); ++k) {
    Num n;
    if (!fold(*e.Args[k], TY_DINT, n, false)) return false;
    const auto& [low, high] = v->Dims[k];
    // Outside the bounds was reported when the element was typed.
    if (n.I < low || n.I > high) n.I = low;
    offset = offset * (high - low + 1) + (n.I - low);
  }
  l = v->L;
  l.Index = static_cast<std::uint16_t>(v->L.Index + offset);
  return true;
}

Operand Compiler::element(const Expr& e) {
  Loc fixed;
  if (constant_element(e, fixed)) return cell_operand(fixed);
  const Var& v = *find_var(e.Name);
  // Each index in a cell of its own type, tested against its bounds there.
  std::vector<Loc> words;
  Clause outside;
  for (std::size_t k = 0; k < e.Args.size(); ++k) {
    const Expr& i = *e.Args[k];
    Ty t = type_of(i);
    if (t == TY_ANYINT) t = TY_DINT;
    const Loc raw = in_cell(i, t);
    std::int64_t min = 0, max = 0;
    type_range(t, min, max);
    const ValueClass c = class_of(t);
    const auto& [low, high] = v.Dims[k];
    if (low > min && low <= max)
      outside.push_back(compare_test(raw, OP_LESS, const_operand(c, static_cast<std::uint32_t>(low)), is_signed(t)));
    if (high < max && high >= min)
      outside.push_back(compare_test(raw, OP_GREATER, const_operand(c, static_cast<std::uint32_t>(high)), is_signed(t)));
    if (low > max || high < min) outside.push_back(compare_test(raw, OP_EQUAL, cell_operand(raw), false));
    if (c == CL_WORD) {
      words.push_back(raw);
    } else {
      op(LOAD, cell_operand(raw));
      convert(t, TY_INT, i.Pos, false);  // the bounds were tested on the long
      const Loc w = scratch(CL_WORD);
      store(w);
      words.push_back(w);
    }
  }
  // index = first cell + sum of (i - low) * the cells one step of i spans,
  // in 16-bit arithmetic: a wrapped result is covered by the bounds tests.
  std::uint32_t span = 1;
  std::int64_t base = v.L.Index;
  std::vector<std::uint32_t> spans(e.Args.size());
  for (std::size_t k = e.Args.size(); k-- > 0;) {
    spans[k] = span;
    base -= v.Dims[k].first * span;
    span *= static_cast<std::uint32_t>(v.Dims[k].second - v.Dims[k].first + 1);
  }
  for (std::size_t k = 0; k < words.size(); ++k) {
    op(k == 0 ? LOAD : ADD, cell_operand(words[k]));
    if (k + 1 < words.size()) op(MUL, const_operand(CL_WORD, spans[k] / spans[k + 1]));
  }
  op(ADD, const_operand(CL_WORD, static_cast<std::uint32_t>(base) & 0xFFFFu));
  if (!outside.empty()) {
    Cond bad = atom(outside[0]);
    for (std::size_t k = 1; k < outside.size(); ++k) bad = c_or(bad, atom(outside[k]));
    op(LOAD, const_operand(CL_WORD, 0xFFFFu), bad);
  }
  const Loc at = scratch(CL_WORD);
  store(at);
  Operand o;
  o.Mode = Indexed;
  o.Area = v.L.Area;
  o.Index = at.Index;
  return o;
}

Operand Compiler::fixed_or_element(const Expr& e) {
  Loc fixed;
  if (constant_element(e, fixed)) return cell_operand(fixed);
  return element(e);
}

// An element of an ARRAY OF BOOL is TRUE when its word is not 0.
Cond Compiler::bool_element(const Expr& e) {
  Loc w;
  if (!constant_element(e, w)) {
    op(LOAD, element(e));
    w = scratch(CL_WORD);
    store(w);
  }
  return c_not(atom(compare_test(w, OP_EQUAL, const_operand(CL_WORD, 0), false)));
}

void Compiler::assign_element(const Expr& target, const Expr& value_expr) {
  const Ty t = type_of(target);
  // Written even when an index is wrong: one message for the mistake.
  if (Var* w = find_var(target.Name)) w->Written = true;
  if (t == TY_ERROR) {
    type_of(value_expr);
    return;
  }
  Var& v = *find_var(target.Name);
  if (v.Constant) {
    error(target.Pos, "'" + target.Spelling + "' is CONSTANT");
    return;
  }
  Loc fixed;
  if (t != TY_BOOL && constant_element(target, fixed)) {
    Var one = v;
    one.Dims.clear();
    one.L = fixed;
    assign_to(one, value_expr);
    return;
  }
  if (t == TY_BOOL) {
    const Operand at = fixed_or_element(target);
    // 0 and 1 stand for FALSE and TRUE, as for a BOOL variable.
    const Cond c = bool_literal(value_expr) ? constant(value_expr.Int != 0) : condition(value_expr);
    op(LOAD, const_operand(CL_WORD, c.Const == 1 ? 1u : 0u));
    if (c.Const == -1) op(LOAD, const_operand(CL_WORD, 1), c);
    op(STORE, at);
    return;
  }
  // The index first: it uses the word accumulator, which the value may need.
  const Operand at = element(target);
  value(value_expr, t);
  if (is_narrow(t)) narrow(t);
  op(STORE, at);
}

bool Compiler::whole_array(const Stmt& s) const {
  if (s.Kind != S_ASSIGN || s.Target->Kind != E_NAME || s.Value->Kind != E_NAME) return false;
  const auto a = Vars.find(s.Target->Name), b = Vars.find(s.Value->Name);
  return a != Vars.end() && b != Vars.end() && !a->second.Dims.empty() && !b->second.Dims.empty();
}

// Element by element, in order: the cells of both are consecutive.
void Compiler::copy_array(const Stmt& s) {
  Var& to = *find_var(s.Target->Name);
  const Var& from = *find_var(s.Value->Name);
  to.Written = true;
  if (to.Type == TY_ERROR || from.Type == TY_ERROR) return;
  bool same = to.Type == from.Type && to.Dims.size() == from.Dims.size();
  for (std::size_t k = 0; same && k < to.Dims.size(); ++k)
    same = to.Dims[k].second - to.Dims[k].first == from.Dims[k].second - from.Dims[k].first;
  if (!same) {
    error(s.Value->Pos, "'" + s.Value->Spelling + "' is not an array of the same type and size as '"
                            + s.Target->Spelling + "': copy its elements one by one");
    return;
  }
  for (std::uint32_t k = 0; k < element_count(to); ++k) {
    Loc a = from.L, b = to.L;
    a.Index = static_cast<std::uint16_t>(a.Index + k);
    b.Index = static_cast<std::uint16_t>(b.Index + k);
    op(LOAD, cell_operand(a));
    store(b);
  }
}

// count consecutive cells; the cells passed over while looking stay unused.
bool Compiler::take_run(std::uint8_t area, std::uint32_t count, Loc& first, SrcPos p, bool retained) {
  first.Kind = LOC_CELL;
  first.Area = area;
  std::uint16_t i = 0;
  if (!take(area, i, p, retained)) return false;
  first.Index = i;
  for (std::uint32_t n = 1; n < count;) {
    if (!take(area, i, p, retained)) return false;
    if (i == first.Index + n) {
      ++n;
    } else {
      first.Index = i;
      n = 1;
    }
  }
  return true;
}

void Compiler::array_inits(const Decl& d, Var& v) {
  const std::uint32_t n = element_count(v);
  if (d.InitList.size() > n) {
    error(d.InitList[n]->Pos, "'" + d.Spelling + "' has " + std::to_string(n) + " elements: "
                                  + std::to_string(d.InitList.size()) + " initial values are too many");
    return;
  }
  for (std::uint32_t k = 0; k < n; ++k) {
    Num num;
    static const Expr NO_VALUE{};
    const Expr* e = k < d.InitList.size() ? d.InitList[k].get() : nullptr;
    if (e != nullptr) {
      if (!widens(type_of(*e), v.Type) && !(v.Type == TY_BOOL && bool_literal(*e))) {
        error(e->Pos, std::string("initial value is not ") + type_name(v.Type));
        continue;
      }
      if (!fold(*e, v.Type, num, true)) continue;
    }
    Loc l = v.L;
    l.Index = static_cast<std::uint16_t>(v.L.Index + k);
    const ValueClass c = v.Type == TY_BOOL ? CL_WORD : class_of(v.Type);
    const InitItem item{c, fit(e != nullptr ? *e : NO_VALUE, v.Type, num), l, d.Pos.Line};
    (d.Role == ROLE_TEMP ? TempInits : Inits).push_back(item);
  }
}

// What an array declaration may not be; false when the array is dropped.
bool Compiler::array_declaration(const Decl& d, Var& v) {
  const char* refusal = nullptr;
  if (element_count(v) > 10000) refusal = "an ARRAY holds at most 10000 elements";
  else if (v.Retain && !d.InitList.empty())
    refusal = "a RETAIN variable keeps its value over a cold start, so it takes no initial value";
  if (refusal != nullptr) {
    error(d.TypePos, refusal);
    v.Type = TY_ERROR;  // its uses are then not reported again
    Vars.emplace(d.Name, v);
    return false;
  }
  if (d.Init) error(d.Init->Pos, "an ARRAY's initial values are a list: [1, 2, 3] or [3(0)]");
  // A CONSTANT array is a table: its cells are set on the first pass and
  // the program only reads them.
  if (v.Constant && d.InitList.empty()) warning(d.Pos, "CONSTANT '" + d.Spelling + "' is given no values: its elements are 0");
  // A table given its values is read, not written, by the program.
  if (!d.InitList.empty()) v.Written = true;
  if (!d.Location.empty()) {
    if (!located_array(d, v)) v.Type = TY_ERROR;
  } else {
    Unlocated.push_back(&d);
  }
  Vars.emplace(d.Name, v);
  return false;
}

// A located array takes the cells from its location on, one an element (a
// word an element for BOOL, as unlocated): a block of holding registers that
// a Modbus master or the link reads as one.
bool Compiler::located_array(const Decl& d, Var& v) {
  Loc l;
  if (!location(d, l)) return false;
  if (l.Kind != LOC_CELL) {
    error(d.LocationPos, "an ARRAY takes cells, not bits: locate it on %MW, %MD, M, C, L or F (an ARRAY OF BOOL takes a word an element)");
    return false;
  }
  if (v.Type == TY_BOOL ? l.Area != AREA_M : !location_fits(d, v.Type, l)) {
    if (v.Type == TY_BOOL) error(d.LocationPos, "an ARRAY OF BOOL takes a word an element: locate it on %MW or M");
    return false;
  }
  const std::uint32_t n = element_count(v);
  if (l.Index + n > AREA_SIZE) {
    error(d.LocationPos, "'" + d.Spelling + "' has " + std::to_string(n) + " elements from " + d.Location
                             + ": they run past the last cell, " + std::to_string(AREA_SIZE - 1));
    return false;
  }
  bool kept = true;
  for (std::uint32_t k = 0; k < n; ++k) {
    LocatedCells.insert(cell_key(l.Area, static_cast<std::uint16_t>(l.Index + k)));
    kept = kept && is_retained(l.Area, l.Index + k);
  }
  if (v.Retain && kept) RetainedUsed[l.Area] = true;
  if (v.Retain && !kept)
    warning(d.LocationPos, "RETAIN '" + d.Spelling + "' is located outside the run-time's retained range: "
                               "its value is not kept over a restart");
  v.L = l;
  v.Located = true;
  return true;
}

}  // namespace stc

void check_arrays(const Program& p, std::vector<StMessage>& messages) {
  std::set<std::string> composite;
  for (const BlockDef& b : p.Blocks) composite.insert(b.Name);
  for (const char* f : stc::FB_NAMES) composite.insert(f);
  const auto check = [&](const std::vector<Decl>& decls) {
    for (const Decl& d : decls)
      if (!d.Dims.empty() && composite.count(d.Type) != 0)
        add_message(messages, d.TypePos, ST_ERROR,
                    "arrays of block instances are not supported: declare the instances as variables of their own");
  };
  check(p.Decls);
  for (const BlockDef& b : p.Blocks) check(b.Decls);
  for (const BlockDef& f : p.Functions) check(f.Decls);
}
