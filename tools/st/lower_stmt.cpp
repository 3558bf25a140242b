// Statements: assignments, IF, CASE, loops, and guarded blocks.
#include "tools/st/compiler.hpp"

namespace stc {

// Turns parsed statements into steps, with labels and jumps for control flow. The statement method
// is the dispatcher: it sets Line, takes a mark, lowers one statement and releases the mark, while
// nested bodies come back to it through statements. Loops and Returns are stacks of jump targets,
// pushed before a body is lowered and popped after it, so EXIT, CONTINUE and RETURN use the
// innermost entry. Assignments go through writable, which accepts or rejects the target, and then
// assign_to, which picks the actions. The first helpers work out which cells a condition reads and
// an action changes, so that try_guard can replace a jump by conditions on the steps themselves.
void Compiler::cond_reads(const Cond& c, std::set<std::uint32_t>& out) {
  for (const Clause& cl : c.C) {
    for (const TestSpec& t : cl) {
      if (t.Source == SOURCE_WORD_BIT) {
        out.insert(cell_key(AREA_M, t.Index));
        continue;
      }
      // The test's kind serves as the area here, while action_writes builds its key from an
      // action's area, so both numberings must agree or try_guard would miss a conflict.
      out.insert(cell_key(t.KindOrBit, t.Index));
      // Kinds from KIND_C up compare with a second operand. Unless that is immediate it is a cell
      // too, and a change to it can flip the result just as well.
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
bool Compiler::action_writes(const ActionSpec& a, std::uint32_t& key) {
  // bit_action puts the bit number in the nibble and the word's index in the operand, so the key
  // is that of the whole M word. A change of one bit therefore conflicts with a test of any other
  // bit in the same word.
  if (a.Mode == WordBit) {
    key = cell_key(AREA_M, a.Operand);
    return true;
  }
  if (a.Opcode == MUL || a.Opcode == DIV) {
    key = cell_key(AREA_M, 0);
    return true;
  }
  // The range tests rely on the numeric order of the opcodes: a new action placed among them
  // changes what counts as a writer.
  const bool writer = a.Opcode <= DEC || a.Opcode == STORE
                      || (a.Opcode >= COPY_SPARE1 && a.Opcode <= COPY_SPARE2) || a.Opcode == WORD_TO_BITS;
  if (!writer || a.Mode != Direct) return false;
  key = cell_key(a.Nibble, a.Operand);
  return true;
}

// Puts c into the test list of every step j+1..end-1 and drops the jump at
// j, when no step of the body acts whatever its condition, jumps or changes
// what c reads, and the guards take no more room than the jump.
bool Compiler::try_guard(const Cond& c, std::size_t j, std::size_t end, std::size_t labels) {
  // The caller's label count has to date from before the body, since a difference is what reveals
  // a label placed in it.
  if (LabelAt.size() != labels) return false;  // a label inside: the body has a loop
  std::set<std::uint32_t> reads;
  cond_reads(c, reads);
  for (std::size_t k = j + 1; k < end; ++k) {
    std::uint32_t key = 0;
    if (acts_always(Steps[k].A) || Steps[k].Target >= 0) return false;
    // A change is harmless in the last step: no guard is tested after it.
    if (k + 1 < end && action_writes(Steps[k].A, key) && reads.count(key) != 0) return false;
  }
  Cond neg;
  // If c and its negation took 4 bytes each, the jump would cost 8: a body of two steps (2 * 4 =
  // 8) is still guarded, one of three (12) keeps the jump. An empty body costs 0, so its jump is
  // dropped.
  const std::uint32_t jump_bytes = 4 + (negate_direct(c, neg) ? clauses_bytes(neg.C) : 12 + clauses_bytes(c.C));
  const std::uint32_t guard_bytes = clauses_bytes(c.C) * static_cast<std::uint32_t>(end - j - 1);
  if (guard_bytes > jump_bytes) return false;
  Steps[j].Deleted = true;
  // The clauses of a step must all hold, so adding those of c in front keeps the step's own
  // condition and narrows it.
  for (std::size_t k = j + 1; k < end; ++k) Steps[k].C.insert(Steps[k].C.begin(), c.C.begin(), c.C.end());
  return true;
}

ActionSpec Compiler::bit_action(std::uint8_t opcode, const Loc& l) {
  if (l.Kind == LOC_WORDBIT) return act(opcode, WordBit, l.Bit, l.Index);
  return act(opcode, Direct, l.Area, l.Index);
}

// Returns the variable an assignment may change, or null when the target is refused; callers must
// check for null before emitting a store. Success also marks the variable as written, so call this
// only for a real write.
Var* Compiler::writable(const Expr& target) {
  if (target.Kind == E_FIELD) {
    const Fb* f = find_fb(target.Name);
    if (f == nullptr) {
      type_of(target);
      return nullptr;
    }
    const std::string field = target.Spelling + "." + target.Field;
    const char* const* inputs = fb_inputs(f->Kind).Names;
    bool input = false;
    for (std::size_t i = 0; i < 5 && inputs[i] != nullptr; ++i) input |= target.Field == inputs[i];
    if (input)
      error(target.Pos, "'" + field + "' is an input: give it in the call, " + target.Spelling + "(" + target.Field + " := ...)");
    else if (fb_field_type(*f, target.Field) != TY_ERROR)
      error(target.Pos, "the outputs of " + target.Spelling + " are written by the block itself");
    else
      error(target.Pos, std::string(FB_NAMES[f->Kind]) + " has no input or output " + target.Field);
    return nullptr;
  }
  if (target.Kind != E_NAME) {
    error(target.Pos, "only a variable can be assigned");
    return nullptr;
  }
  Var* v = find_var(target.Name);
  if (v == nullptr) {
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

void Compiler::assign_to(Var& v, const Expr& value_expr) {
  // The insert comes last in the test, so a name is recorded only when a warning is really given,
  // and each variable gets one at most.
  if (v.L.Kind == LOC_BIT && !Loops.empty() && LoopWarned.insert(v.Name).second)
    warning(value_expr.Pos, "'" + shown(v.Name) + "' is written inside a loop: every change of a bit of I, O or U "
                                "is listed for the pass end, at most 1024 in a pass");
  if (v.Type == TY_BOOL) {
    const Ty t = type_of(value_expr);
    // Has to come before the type check below, which would refuse a literal whose own type is not
    // BOOL.
    if (bool_literal(value_expr)) {
      emit(bit_action(value_expr.Int != 0 ? SET : RESET, v.L));
      return;
    }
    if (t != TY_BOOL && t != TY_ERROR) {
      error(value_expr.Pos, std::string("expected BOOL, found ") + type_name(t));
      return;
    }
    if (value_expr.Kind == E_BOOL) {
      emit(bit_action(value_expr.Int != 0 ? SET : RESET, v.L));
      return;
    }
    // x := NOT x needs no test of x: one INVERT on its bit does it.
    if (value_expr.Kind == E_UNARY && value_expr.Op == StOp::Not && value_expr.Args[0]->Kind == E_NAME
        && value_expr.Args[0]->Name == v.Name) {
      emit(bit_action(INVERT, v.L));
      return;
    }
    const Cond c = condition(value_expr);
    // Const is -1 for a condition known only at run time, otherwise 0 or 1; a known one becomes a
    // plain SET or RESET.
    if (c.Const != -1) emit(bit_action(c.Const == 1 ? SET : RESET, v.L));
    else emit(bit_action(ASSIGN, v.L), c);
    return;
  }
  const Expr& e = value_expr;
  Num one;
  // Handled before the INC shortcut, because a step in place would skip the cut. For a SINT
  // holding 127, x + 1 gives 128, which narrow turns into -128; a USINT at 255 goes to 0.
  if (is_narrow(v.Type)) {  // 8 bits in a word: every value stored is cut to them
    value(e, v.Type);
    narrow(v.Type);
    store(v.L);
    return;
  }
  // Matches x := x + 1 and x := x - 1 with the variable on the left, and changes the cell in place
  // without the accumulator. AREA_F cells and sums of another type take the general path.
  if (e.Kind == E_BINARY && (e.Op == StOp::Add || e.Op == StOp::Sub) && e.Args[0]->Kind == E_NAME
      && e.Args[0]->Name == v.Name && v.L.Area != AREA_F && fold(*e.Args[1], v.Type, one, false)
      && one.I == 1 && !one.IsReal && type_of(e) == v.Type) {
    emit(act(e.Op == StOp::Add ? INC : DEC, Direct, v.L.Area, v.L.Index));
    return;
  }
  value(e, v.Type);
  store(v.L);
}

void Compiler::statements(const StmtList& list) {
  for (const auto& s : list) statement(*s);
}

void Compiler::statement(const Stmt& s) {
  Line = s.Pos.Line;
  // Scratch cells taken while lowering this statement are given back at release, so the cases
  // leave by break, not return. Nested statements mark and release inside this span, which keeps
  // an outer loop's limit or CASE selector reserved during its body.
  const Mark m = mark();
  switch (s.Kind) {
    case S_ASSIGN: {
      if (whole_array(s)) {
        copy_array(s);
        break;
      }
      if (s.Target->Kind == E_INDEX) {
        assign_element(*s.Target, *s.Value);
        break;
      }
      Var* v = writable(*s.Target);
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
    case S_CONTINUE:
      if (Loops.empty()) error(s.Pos, "CONTINUE outside a loop");
      else jump(Loops.back().Next);
      break;
    case S_RETURN: jump(Returns.empty() ? EndLabel : Returns.back()); break;
    case S_INLINE: inline_call(s); break;
  }
  release(m);
}

// An own block's body in place of its call: a RETURN ends the call, and an
// EXIT reaches no loop of the caller.
void Compiler::inline_call(const Stmt& s) {
  const int done = new_label();
  std::vector<LoopLabels> outer;
  // With Loops empty, an EXIT or CONTINUE directly in the body is reported as outside a loop; the
  // second swap puts the caller's loops back.
  outer.swap(Loops);
  Returns.push_back(done);
  statements(s.Bodies[0]);
  Returns.pop_back();
  Loops.swap(outer);
  place(done);
}

void Compiler::if_statement(const Stmt& s) {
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
    jump(next, c_not(c));
    statements(s.Bodies[i]);
    // The last branch without ELSE needs no jump, since next and end are then placed at the same
    // spot.
    if (i + 1 < s.Conds.size() || s.HasElse) jump(end);
    place(next);
  }
  statements(s.Else);
  place(end);
}

void Compiler::case_statement(const Stmt& s) {
  Ty t = type_of(*s.Value);
  if (t == TY_ANYINT) t = TY_DINT;
  if (!is_integer(t)) {
    if (t != TY_ERROR) error(s.Value->Pos, std::string("CASE selects on an integer, not ") + type_name(t));
    return;
  }
  // The selector is computed once, and every label test reads this one cell. All tests are emitted
  // before the first body, so no body can disturb them.
  const Loc sel = in_cell(*s.Value, t);
  const int end = new_label();
  const int otherwise = new_label();
  std::vector<int> bodies;
  std::set<std::int64_t> seen;
  for (const CaseBranch& b : s.Branches) {
    const int body = new_label();
    bodies.push_back(body);
    Cond singles = constant(false);
    for (const CaseLabel& l : b.Labels) {
      Num lo, hi;
      if (!fold(*l.Low, t, lo, true) || (l.High && !fold(*l.High, t, hi, true))) continue;
      const Operand olo = const_operand(class_of(t), fit(*l.Low, t, lo));
      if (!l.High) {
        // Only single labels are recorded in seen; overlap with a range is not reported. Branches
        // are tested in source order, so the earlier one is taken.
        if (!seen.insert(lo.I).second) warning(l.Low->Pos, "CASE label " + std::to_string(lo.I) + " appears twice; the first wins");
        singles = c_or(singles, atom(compare_test(sel, OP_EQUAL, olo, is_signed(t))));
        continue;
      }
      const Operand ohi = const_operand(class_of(t), fit(*l.High, t, hi));
      if (lo.I > hi.I) {
        error(l.Low->Pos, "CASE range " + std::to_string(lo.I) + ".." + std::to_string(hi.I) + " is empty");
        continue;
      }
      // A range is tested as not below and not above: for 3..5 a selector of 5 is neither under 3
      // nor over 5, so both ends belong to it.
      TestSpec below = compare_test(sel, OP_LESS, olo, is_signed(t));
      TestSpec above = compare_test(sel, OP_GREATER, ohi, is_signed(t));
      negate_test(below);
      negate_test(above);
      jump(body, c_and(atom(below), atom(above)));
    }
    jump(body, singles);
  }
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

void Compiler::for_statement(const Stmt& s) {
  Var* v = writable(*s.Target);
  if (v == nullptr) return;
  if (!is_integer(v->Type) || v->L.Kind != LOC_CELL) {
    error(s.Target->Pos, "the FOR variable must be an integer variable");
    return;
  }
  const Ty t = v->Type;
  Num by;
  by.I = 1;
  if (s.By && !fold(*s.By, t, by, false)) {
    error(s.By->Pos, "FOR ... BY needs a constant step");
    return;
  }
  // The step starts as 1, so it can be 0 only when BY was written, and s.By is not null here.
  if (by.I == 0) {
    error(s.By->Pos, "FOR ... BY 0 never ends");
    return;
  }
  value(*s.Value, t);
  store(v->L);
  // An expression such as n + 1 is computed once into a scratch cell, but a plain variable is used
  // as its own cell, so a body that changes it moves the end value.
  const Operand limit = operand(*s.To, t);
  const int top = new_label();
  const int exit = new_label();
  place(top);
  jump(exit, atom(compare_test(v->L, by.I > 0 ? OP_GREATER : OP_LESS, limit, is_signed(t))));
  const int next = new_label();
  Loops.push_back({exit, next});
  statements(s.Bodies[0]);
  Loops.pop_back();
  Line = s.Pos.Line;
  // CONTINUE lands here, ahead of the exit test and the step, so it still advances the variable.
  place(next);
  // Must stand before the step. As long as the body leaves the variable alone, the step then
  // cannot pass the end value, so 8-bit types need no cut, and FOR i := 1 TO 10 leaves i at 10.
  last_round_exit(*v, limit, by.I, exit);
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

// The step after the last round would wrap past the type's end and never
// fail the test at the top (FOR i := 32760 TO 32767 never ends), so the loop
// also leaves before stepping when the distance left to the end value is
// shorter than the step. Inside the loop i has not passed the end value, so
// that distance fits the type's width taken unsigned, signed types included.
void Compiler::last_round_exit(const Var& v, const Operand& limit, std::int64_t by, int exit) {
  // Steps of 1 meet the end value exactly, so equality is enough and no scratch cell is needed.
  if (by == 1 || by == -1) {
    jump(exit, atom(compare_test(v.L, OP_EQUAL, limit, false)));
    return;
  }
  const ValueClass c = class_of(v.Type);
  const Mark m = mark();
  const Loc d = scratch(c);
  if (by > 0) {
    op(LOAD, limit);
    op(SUB, cell_operand(v.L));
  } else {
    op(LOAD, cell_operand(v.L));
    op(SUB, limit);
  }
  store(d);
  // The step's magnitude, negated in unsigned arithmetic: -3 gives 3. With BY 5 up to 32767, i =
  // 32760 has 7 left and steps to 32765, where 2 is less than 5 and the loop ends.
  const std::uint64_t step = by > 0 ? static_cast<std::uint64_t>(by) : 0 - static_cast<std::uint64_t>(by);
  // The comparison is unsigned because the distance may exceed the signed range: from -32768 to
  // 32767 it is 65535, which would read as -1 in a signed word.
  jump(exit, atom(compare_test(d, OP_LESS, const_operand(c, static_cast<std::uint32_t>(step)), false)));
  release(m);
}

// Looks for a statement that can leave the loop whose body is list; it checks that one exists, not
// that it is ever reached.
bool Compiler::has_exit(const StmtList& list) {
  for (const auto& s : list) {
    if (s->Kind == S_EXIT || s->Kind == S_RETURN) return true;
    if (s->Kind == S_FOR || s->Kind == S_WHILE || s->Kind == S_REPEAT) {
      // An EXIT in an inner loop leaves only that loop; a RETURN leaves all.
      std::vector<const StmtList*> stack{&s->Bodies[0]};
      // Recursion would count the inner loop's own EXIT, so this walk visits all nested bodies and
      // looks for RETURN alone.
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
    // IF and CASE bodies still belong to the same loop, so an EXIT in them counts.
    for (const StmtList& b : s->Bodies)
      if (has_exit(b)) return true;
    if (has_exit(s->Else)) return true;
    for (const CaseBranch& cb : s->Branches)
      if (has_exit(cb.Body)) return true;
  }
  return false;
}

void Compiler::loop_statement(const Stmt& s) {
  const int top = new_label();
  const int exit = new_label();
  place(top);
  if (s.Kind == S_WHILE) {
    // Lowered after top is placed, so the condition is evaluated anew every round.
    const Cond c = condition(*s.Value);
    if (c.Const == 1 && !has_exit(s.Bodies[0]))
      error(s.Pos, "WHILE TRUE without EXIT never ends the pass");
    jump(exit, c_not(c));
  }
  const int next = new_label();
  Loops.push_back({exit, next});
  statements(s.Bodies[0]);
  Loops.pop_back();
  Line = s.Pos.Line;
  // For WHILE, CONTINUE goes from here back to the test at the top; for REPEAT it goes on to the
  // UNTIL test, so it cannot skip the end condition.
  place(next);
  if (s.Kind == S_WHILE) {
    jump(top);
  } else {
    Line = s.Value->Pos.Line;
    const Cond c = condition(*s.Value);
    if (c.Const == 0 && !has_exit(s.Bodies[0]))
      error(s.Value->Pos, "REPEAT ... UNTIL FALSE without EXIT never ends the pass");
    jump(top, c_not(c));
  }
  place(exit);
}

}  // namespace stc
