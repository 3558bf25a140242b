// Calls of the standard function blocks.
#include "tools/st/compiler.hpp"

namespace stc {

const Compiler::FbInputs& Compiler::fb_inputs(std::uint8_t kind) {
  static const FbInputs TABLE[] = {
      {{"IN", "PT"}, {"IN"}, {"Q", "ET"}},
      {{"IN", "PT"}, {"IN"}, {"Q", "ET"}},
      {{"IN", "PT"}, {"IN"}, {"Q", "ET"}},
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

TestSpec Compiler::timer_done(const Fb& f) {
  TestSpec t{};
  t.Source = SOURCE_VARIABLE;
  t.KindOrBit = KIND_T;
  t.Index = f.Timer;
  t.Sense = SENSE_STATE;
  return t;
}

// The count test of a counter against a constant or a cell.
TestSpec Compiler::count_test(const Fb& f, std::uint8_t oper, const Operand& b) {
  return compare_test(f.Cv, oper, b, true);
}

// Rising edge of a counter or trigger input: the input's own edge test when
// the instance runs once per pass on a plain input, else the input and the
// memory bit of the last call.
Cond Compiler::edge(const Fb& f, const Cond& in, const Expr& e, const Loc& memory) {
  if (f.InlineEdges) {
    TestSpec t = bit_test(find_var(e.Name)->L);
    t.Sense = SENSE_RISING;
    return atom(t);
  }
  return c_and(in, c_not(atom(bit_test(memory))));
}

// Whether a condition reads a bit or cell that a call of f changes.
bool Compiler::reads_own_cells(const Cond& c, const Fb& f) {
  const Loc* const bits[] = {&f.Q, &f.Q2, &f.Mem1, &f.Mem2};
  for (const Clause& cl : c.C) {
    for (const TestSpec& t : cl) {
      for (const Loc* b : bits) {
        if (b->Kind == LOC_WORDBIT && t.Source == SOURCE_WORD_BIT && t.Index == b->Index && t.KindOrBit == b->Bit)
          return true;
        if (b->Kind == LOC_BIT && t.Source == SOURCE_VARIABLE && t.KindOrBit == b->Area && t.Index == b->Index)
          return true;
      }
      if (t.Source != SOURCE_VARIABLE) continue;
      if (is_counter(f.Kind) && t.KindOrBit == KIND_C && t.Index == f.Cv.Index) return true;
      if (is_timer(f.Kind) && t.KindOrBit == KIND_T && t.Index == f.Timer) return true;
    }
  }
  return false;
}

void Compiler::fb_call(const Stmt& s) {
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
  // Every input is taken before the block acts: one that reads what the call
  // writes (RS with R1 := its own Q1) is computed into a scratch bit first,
  // so the call sees the value from before it.
  std::map<std::string, Cond> taken;
  for (const auto& [name, e] : in) {
    if (name == "PV" || name == "PT") continue;
    Cond c = condition(*e);
    if (reads_own_cells(c, f)) c = materialize(c);
    taken.emplace(name, c);
  }
  auto cond_of = [&](const char* name) {
    auto it = taken.find(name);
    return it == taken.end() ? constant(false) : it->second;
  };
  if (is_timer(f.Kind)) timer_call(f, cond_of("IN"), in.count("PT") != 0 ? in.at("PT") : nullptr);
  else if (is_counter(f.Kind)) counter_call(f, in, cond_of);
  else if (f.Kind == FB_RTRIG || f.Kind == FB_FTRIG) trigger_call(f, cond_of("CLK"));
  else if (f.Kind == FB_SR) {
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

// A call without PT keeps the timer's preset: the last PT given.
void Compiler::timer_call(Fb& f, const Cond& in, const Expr* pt) {
  if (in.Const != 0) f.Enabled = true;
  if (pt != nullptr && !(f.PtConstant && f.PtSeen)) {
    const Ty t = type_of(*pt);
    if (t != TY_TIME && t != TY_ERROR) error(pt->Pos, std::string("PT is a TIME, not ") + type_name(t));
    value(*pt, TY_TIME);
    Operand timer;
    timer.Area = AREA_T;
    timer.Index = f.Timer;
    op(STORE, timer);
    if (f.EtUsed) store(f.Pt);
  }
  const ActionSpec enable = act(ASSIGN, Direct, AREA_T, f.Timer);
  const Cond done = atom(timer_done(f));
  if (f.Kind == FB_TON) {
    emit(enable, in);
    emit(bit_action(ASSIGN, f.Q), c_and(in, done));
  } else if (f.Kind == FB_TOF) {
    // Where ET is read, Mem1 holds that IN has been on since the cold start:
    // until then the timer does not run and ET stays 0.
    Cond off = c_not(in);
    if (f.Mem1.Kind != LOC_NONE) {
      emit(bit_action(SET, f.Mem1), in);
      off = c_and(off, atom(bit_test(f.Mem1)));
    }
    emit(enable, off);
    emit(bit_action(SET, f.Q), in);
    emit(bit_action(RESET, f.Q), c_and(off, done));
  } else {
    // Mem1 runs the pulse from a rising edge of IN until the time is up and
    // IN is off again; Mem2 is IN at the last call.
    const Cond running = atom(bit_test(f.Mem1));
    emit(bit_action(SET, f.Mem1), c_and(c_and(in, c_not(atom(bit_test(f.Mem2)))), c_not(running)));
    emit(bit_action(RESET, f.Mem1), c_and(c_not(in), done));
    emit(enable, running);
    emit(bit_action(ASSIGN, f.Q), c_and(running, c_not(done)));
    emit(bit_action(ASSIGN, f.Mem2), in);
  }
}

void Compiler::trigger_call(Fb& f, const Cond& clk) {
  if (f.InlineEdges) return;  // Q is the input's own edge test
  const Cond memory = atom(bit_test(f.Mem1));
  if (f.Kind == FB_RTRIG) emit(bit_action(ASSIGN, f.Q), c_and(clk, c_not(memory)));
  else emit(bit_action(ASSIGN, f.Q), c_and(c_not(clk), memory));
  emit(bit_action(ASSIGN, f.Mem1), clk);
}

}  // namespace stc
