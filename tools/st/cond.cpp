// Conditions: BOOL expressions as test lists, and comparisons.
#include "tools/st/compiler.hpp"

namespace stc {

// The clause list stays empty here; c_and, c_or and negate_direct look at Const before they touch
// C.
Cond Compiler::constant(bool v) {
  Cond c;
  c.Const = v ? 1 : 0;
  return c;
}

// Const must be set to -1, because a fresh Cond is the constant TRUE and its clauses would be
// ignored.
Cond Compiler::atom(const TestSpec& t) {
  Cond c;
  c.Const = -1;
  c.C.push_back(Clause{t});
  return c;
}

TestSpec Compiler::bit_test(const Loc& l) {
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
    t.Sense = l.Area == AREA_I || l.Area == AREA_T ? SENSE_STATE : SENSE_WRITTEN;
  }
  return t;
}

// Writes a condition into a scratch bit and returns the test of that bit.
Cond Compiler::materialize(const Cond& c) {
  // A constant comes back unchanged and takes no scratch bit. Otherwise the step is emitted at
  // once, so the bit holds the value as of this point in the program, not as of the later test.
  if (c.Const != -1) return c;
  const Loc b = scratch_bit();
  emit(act(ASSIGN, WordBit, b.Bit, b.Index), c);
  return atom(bit_test(b));
}

bool Compiler::single_atoms(const Cond& c) {
  for (const Clause& cl : c.C)
    if (cl.size() != 1) return false;
  return true;
}

// Joining the two clause lists is enough, since clauses are ANDed: (a OR b) AND c becomes the
// clauses [a, b] and [c]. No step is emitted.
Cond Compiler::c_and(const Cond& a, const Cond& b) {
  if (a.Const == 0 || b.Const == 0) return constant(false);
  if (a.Const == 1) return b;
  if (b.Const == 1) return a;
  Cond r = a;
  r.C.insert(r.C.end(), b.C.begin(), b.C.end());
  return r;
}

Cond Compiler::c_or(const Cond& a0, const Cond& b0) {
  if (a0.Const == 1 || b0.Const == 1) return constant(true);
  if (a0.Const == 0) return b0;
  if (b0.Const == 0) return a0;
  // An OR group holds single tests only, so a side with several clauses is first computed into a
  // scratch bit: (a AND b) OR c becomes the one clause [s, c], where s is the bit holding a AND b.
  // A side that is already one group merges as it is.
  const Cond a = a0.C.size() == 1 ? a0 : materialize(a0);
  const Cond b = b0.C.size() == 1 ? b0 : materialize(b0);
  Cond r = a;
  r.C[0].insert(r.C[0].end(), b.C[0].begin(), b.C[0].end());
  return r;
}

// NOT of a condition without scratch bits, when De Morgan allows it.
bool Compiler::negate_direct(const Cond& c, Cond& out) {
  if (c.Const != -1) {
    out = constant(c.Const == 0);
    return true;
  }
  // Clears out before c is read, so the two must be different objects. When false is returned, out
  // may be partly filled and must not be used.
  out = Cond{};
  out.Const = -1;
  if (c.C.size() == 1) {  // NOT (a OR b) = NOT a AND NOT b
    for (TestSpec t : c.C[0]) {
      if (!negate_test(t)) return false;
      out.C.push_back(Clause{t});
    }
    return true;
  }
  // With several clauses, each must be a single test: NOT ((a OR b) AND c) would need an AND
  // inside an OR group, which the form cannot express.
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

Cond Compiler::c_not(const Cond& c) {
  Cond r;
  if (negate_direct(c, r)) return r;
  // Reached for edge tests and mixed clauses. The second negation cannot fail, because the scratch
  // bit is read by its state, which negate_test can flip.
  Cond m = materialize(c);
  negate_direct(m, r);
  return r;
}

Cond Compiler::c_xor(const Cond& a0, const Cond& b0) {
  if (a0.Const != -1 && b0.Const != -1) return constant(a0.Const != b0.Const);
  // TRUE XOR b is NOT b, and FALSE XOR b is b itself.
  if (a0.Const != -1) return a0.Const == 1 ? c_not(b0) : b0;
  if (b0.Const != -1) return b0.Const == 1 ? c_not(a0) : a0;
  Cond a = a0, b = b0, na, nb;
  // Each side is used twice, plain and negated, so it must be one test that can be flipped. A
  // group, several clauses or an edge goes through a scratch bit first.
  if (a.C.size() != 1 || a.C[0].size() != 1 || !negate_direct(a, na)) {
    a = materialize(a);
    negate_direct(a, na);
  }
  if (b.C.size() != 1 || b.C[0].size() != 1 || !negate_direct(b, nb)) {
    b = materialize(b);
    negate_direct(b, nb);
  }
  // For a = b = TRUE the first group holds but the second, NOT a OR NOT b, fails, so the result is
  // FALSE.
  return c_and(c_or(a, b), c_or(na, nb));
}

// The test of cell l against an operand (a constant or a cell).
TestSpec Compiler::compare_test(const Loc& l, std::uint8_t oper, const Operand& b, bool is_signed_cmp) {
  TestSpec t{};
  t.Source = SOURCE_VARIABLE;
  t.KindOrBit = l.Area;
  t.Index = l.Index;
  t.Sense = SENSE_STATE;
  t.Operator = oper;
  t.Signed = is_signed_cmp;
  if (b.Mode == Direct) {
    t.SecondSource = b.Area == AREA_C ? SECOND_C : b.Area == AREA_M ? SECOND_M : SECOND_F_OR_L;
    t.Operand = b.Index;
  } else {
    t.SecondSource = SECOND_IMMEDIATE;
    // A constant compared with a cell of an area up to AREA_M travels in Operand; for the other
    // areas it travels in Immediate, and the unused field stays 0.
    t.Operand = l.Area <= AREA_M ? b.Index : 0;
    t.Immediate = l.Area <= AREA_M ? 0 : b.Long;
  }
  return t;
}

Cond Compiler::compare(StOp op, const Expr& left, const Expr& right) {
  StOp o = op;
  const Expr* a = &left;
  const Expr* b = &right;
  Ty t = common(type_of(*a), type_of(*b));
  if (t == TY_ERROR) return constant(false);
  if (t == TY_BOOL) {
    // For BOOLs, equality is NOT (a XOR b), so no numeric test is made.
    const Cond x = c_xor(condition(*a), condition(*b));
    return o == StOp::Eq ? c_not(x) : x;
  }
  if (t == TY_ANYINT) t = TY_DINT;
  if (t == TY_ANYREAL) t = TY_REAL;
  Num va, vb;
  // Folding is tried silently here, since an operand that is not constant is no error. Two
  // constants are compared now and emit no steps.
  const bool ca = fold(*a, t, va, false), cb = fold(*b, t, vb, false);
  if (ca && cb) {
    const double x = va.IsReal ? va.R : static_cast<double>(va.I);
    const double y = vb.IsReal ? vb.R : static_cast<double>(vb.I);
    const bool r = o == StOp::Eq ? x == y : o == StOp::Ne ? x != y : o == StOp::Lt ? x < y : o == StOp::Gt ? x > y : o == StOp::Le ? x <= y : x >= y;
    return constant(r);
  }
  Operand tmp;
  // The left side of a test must be a cell, so a constant there changes places: 5 < x becomes x >
  // 5. A computed left side also swaps with a plain cell on the right. Eq and Ne read the same
  // both ways.
  if (ca || (!simple(*a, t, tmp) && simple(*b, t, tmp) && tmp.Mode == Direct)) {
    std::swap(a, b);
    // a < b is b > a: the operands change sides, the operator mirrors.
    if (o == StOp::Lt) o = StOp::Gt;
    else if (o == StOp::Gt) o = StOp::Lt;
    else if (o == StOp::Le) o = StOp::Ge;
    else if (o == StOp::Ge) o = StOp::Le;
  }
  // Whatever has to be computed ends up in a cell rather than staying in an accumulator, so
  // working out the second operand does not destroy the first.
  const Operand ob = operand(*b, t);
  const Loc la = in_cell(*a, t);
  bool negate = false;
  std::uint8_t oper = OP_EQUAL;
  if (o == StOp::Eq) oper = OP_EQUAL;
  else if (o == StOp::Ne) oper = OP_NOT_EQUAL;
  else if (o == StOp::Lt) oper = OP_LESS;
  else if (o == StOp::Gt) oper = OP_GREATER;
  else if (o == StOp::Le) oper = OP_GREATER, negate = true;
  else oper = OP_LESS, negate = true;
  TestSpec test = compare_test(la, oper, ob, is_signed(t));
  if (negate) negate_test(test);
  return atom(test);
}

Cond Compiler::condition(const Expr& e) {
  const Ty t = type_of(e);
  if (t == TY_ERROR) return constant(false);
  if (t != TY_BOOL) {
    error(e.Pos, std::string("expected a BOOL expression, found ") + type_name(t));
    return constant(false);
  }
  switch (e.Kind) {
    case E_BOOL: return constant(e.Int != 0);
    case E_INT: return constant(e.Int != 0);
    case E_NAME: {
      // The pointer is used unchecked, relying on type_of above to have turned away names that are
      // not variables.
      const Var* v = find_var(e.Name);
      if (v->Constant) return constant(v->ConstInt != 0);
      return atom(bit_test(v->L));
    }
    case E_FIELD: return fb_output(e);
    case E_UNARY: return c_not(condition(*e.Args[0]));
    case E_BINARY: {
      if (e.Op == StOp::And) {
        // The left side gets its own statement because condition may emit steps, and C++ does not
        // fix the order in which function arguments are evaluated.
        const Cond a = condition(*e.Args[0]);
        return c_and(a, condition(*e.Args[1]));
      }
      if (e.Op == StOp::Or) {
        const Cond a = condition(*e.Args[0]);
        return c_or(a, condition(*e.Args[1]));
      }
      if (e.Op == StOp::Xor) {
        const Cond a = condition(*e.Args[0]);
        return c_xor(a, condition(*e.Args[1]));
      }
      return compare(e.Op, *e.Args[0], *e.Args[1]);
    }
    case E_CALL: return call_condition(e);
    case E_INDEX: return bool_element(e);
    default: return constant(false);
  }
}

Cond Compiler::fb_output(const Expr& e) {
  const Fb& f = *find_fb(e.Name);
  if (f.Kind == FB_CTUD && e.Field == "QD") return atom(bit_test(f.Q2));
  // The input's edge test stands in for Q, so it is copied into every condition that reads the
  // output instead of testing a stored bit.
  if ((f.Kind == FB_RTRIG || f.Kind == FB_FTRIG) && f.InlineEdges) {
    auto it = Inline.find(f.Name);
    return it == Inline.end() ? constant(false) : it->second;  // no CLK: already an error
  }
  return atom(bit_test(f.Q));
}

}  // namespace stc
