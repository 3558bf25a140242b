// Numeric expressions: values computed in the accumulator of their type.
#include <bit>

#include "tools/st/compiler.hpp"

namespace stc {

// A variable cell of type t, or a constant: what an action takes directly.
bool Compiler::simple(const Expr& e, Ty t, Operand& o) {
  Num v;
  if (fold(e, t, v, false)) {
    o = const_operand(class_of(t), fit(e, t, v));
    return true;
  }
  if (e.Kind == E_NAME) {
    const Var* var = find_var(e.Name);
    if (var != nullptr && var->L.Kind == LOC_CELL && var->Type == t) {
      o = cell_operand(var->L);
      return true;
    }
  }
  Loc element_cell;
  if (e.Kind == E_INDEX && type_of(e) == t && constant_element(e, element_cell)) {
    o = cell_operand(element_cell);
    return true;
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
Loc Compiler::in_cell(const Expr& e, Ty t) {
  Operand o;
  if (simple(e, t, o) && o.Mode == Direct) {
    Loc l;
    l.Kind = LOC_CELL;
    l.Area = o.Area;
    l.Index = o.Index;
    return l;
  }
  value(e, t);
  const Loc s = scratch(class_of(t));
  store(s);
  return s;
}

// An operand for the right-hand side: simple, or computed into a scratch cell.
Operand Compiler::operand(const Expr& e, Ty t) {
  Operand o;
  if (simple(e, t, o)) return o;
  return cell_operand(in_cell(e, t));
}

// Computes e into the accumulator of t's class, as a value of type t.
void Compiler::value(const Expr& e, Ty t) {
  const Ty nat = type_of(e);
  if (nat == TY_ERROR || t == TY_ERROR) return;
  if (nat == TY_BOOL || t == TY_BOOL) {
    if (nat != t) error_at(e, std::string("expected ") + type_name(t) + ", found " + type_name(nat));
    return;
  }
  if (nat != t && nat != TY_ANYINT && nat != TY_ANYREAL) {
    if (!widens(nat, t)) {
      error_at(e, std::string("implicit conversion of ") + type_name(nat) + " to " + type_name(t)
                       + " may lose values: write " + type_name(nat) + "_TO_" + type_name(t) + "(...)");
      return;
    }
    value(e, nat);
    convert(nat, t, e.Pos, false);
    return;
  }
  if (nat == TY_ANYREAL && class_of(t) != CL_FLOAT) {
    error_at(e, std::string("a REAL value where ") + type_name(t) + " is expected");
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
        op(XOR, const_operand(c, 0xFFFFFFFFu));
        if (e.Op == StOp::Neg) acc_op(INC, c);
      }
      return;
    case E_BINARY: binary_value(e, t); return;
    case E_CALL: call_value(e, t); return;
    case E_INDEX: op(LOAD, element(e)); return;
    default: return;
  }
}

void Compiler::field_value(const Expr& e) {
  Fb* f = find_fb(e.Name);
  if (f == nullptr) return;
  if (e.Field == "ET") {
    // Elapsed = preset - remaining; a stopped timer holds remaining = preset.
    if (f->Pt.Kind != LOC_CELL) return;  // no cell: an error was reported for the instance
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

// The action that combines the accumulator with an operand for op.
std::uint8_t Compiler::accumulator_opcode(StOp op) {
  switch (op) {
    case StOp::Add: return ADD;
    case StOp::Sub: return SUB;
    case StOp::Mul: return MUL;
    case StOp::Div: case StOp::Mod: return DIV;
    case StOp::And: return AND;
    case StOp::Or: return OR;
    default: return XOR;
  }
}

bool Compiler::commutative(StOp op) {
  return op == StOp::Add || op == StOp::Mul || op == StOp::And || op == StOp::Or || op == StOp::Xor;
}

void Compiler::binary_value(const Expr& e, Ty t) {
  const StOp o = e.Op;
  const ValueClass c = class_of(t);
  const Expr& a = *e.Args[0];
  const Expr& b = *e.Args[1];
  if (o == StOp::Pow) {
    power(e, t);
    return;
  }
  if (t == TY_TIME && (o == StOp::Mul || o == StOp::Div)) {
    const Operand ob = operand(b, TY_DINT);
    value(a, TY_TIME);
    op(o == StOp::Mul ? MUL : DIV, ob);
    return;
  }
  if ((o == StOp::Div || o == StOp::Mod) && c != CL_FLOAT && !is_signed(t)) {
    unsigned_divide(e, t);
    return;
  }
  if (o == StOp::Mod && c == CL_LONG) {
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
  const std::uint8_t opcode = accumulator_opcode(o);
  Operand ob, oa;
  if (simple(b, t, ob)) {
    value(a, t);
  } else if (commutative(o) && simple(a, t, oa)) {
    value(b, t);
    ob = oa;
  } else {
    ob = cell_operand(in_cell(b, t));
    value(a, t);
  }
  if (o == StOp::Mod) {
    // The remainder lands in M0; a divisor of 0 leaves M0 holding the dividend.
    Loc m0;
    m0.Kind = LOC_CELL;
    m0.Area = AREA_M;
    store(m0);
    op(DIV, ob);
    op(LOAD, cell_operand(m0));
    return;
  }
  op(opcode, ob);
}

// UINT, WORD, UDINT, DWORD: the run-time divides signed only. Words are
// divided as zero-extended longs; 32-bit unsigned division cannot be made.
void Compiler::unsigned_divide(const Expr& e, Ty t) {
  if (class_of(t) == CL_LONG) {
    error(e.Pos, std::string("'") + op_text(e.Op) + "' on " + type_name(t)
                     + " cannot be computed: the action set divides 32-bit values signed only");
    return;
  }
  const Loc la = scratch(CL_LONG), lb = scratch(CL_LONG);
  for (int i = 1; i >= 0; --i) {
    value(*e.Args[static_cast<std::size_t>(i)], t);
    acc_op(WORD_TO_LONG, CL_WORD);
    op(AND, const_operand(CL_LONG, 0xFFFF));
    store(i == 0 ? la : lb);
  }
  op(LOAD, cell_operand(la));
  op(DIV, cell_operand(lb));
  if (e.Op == StOp::Mod) {
    op(MUL, cell_operand(lb));
    store(lb);
    op(LOAD, cell_operand(la));
    op(SUB, cell_operand(lb));
  }
  acc_op(LONG_TO_WORD, CL_LONG);
}

void Compiler::power(const Expr& e, Ty t) {
  Num k;
  if (!fold(*e.Args[1], TY_DINT, k, false) || k.IsReal || k.I < 0 || k.I > 16) {
    error(e.Args[1]->Pos, "** needs a constant exponent 0..16: the action set has no exponential");
    return;
  }
  if (k.I == 0) {
    op(LOAD, const_operand(CL_FLOAT, float_bits(1.0)));
    return;
  }
  const Loc base = in_cell(*e.Args[0], t);
  op(LOAD, cell_operand(base));
  for (std::int64_t i = 1; i < k.I; ++i) op(MUL, cell_operand(base));
}

// Explicit or implicit conversion of the accumulator's value.
void Compiler::convert(Ty from, Ty to, SrcPos p, bool explicit_call) {
  if (from == to || from == TY_ERROR || to == TY_ERROR) return;
  const ValueClass cf = class_of(from), ct = class_of(to);
  if (explicit_call) {
    std::int64_t fl = 0, fh = 0, tl = 0, th = 0;
    type_range(from, fl, fh);
    type_range(to, tl, th);
    if (cf == CL_FLOAT || (ct != CL_FLOAT && (fl < tl || fh > th)))
      warning(p, std::string(type_name(from)) + "_TO_" + type_name(to) + " narrows: values outside "
                     + type_name(to) + " wrap");
  }
  if (cf == ct) {  // same cells: the bit pattern is kept, cut to 8 bits for the narrow types
    if (is_narrow(to)) narrow(to);
    return;
  }
  if (cf == CL_WORD && ct == CL_LONG) {
    acc_op(WORD_TO_LONG, CL_WORD);
    if (!is_signed(from)) op(AND, const_operand(CL_LONG, 0xFFFF));
  } else if (cf == CL_LONG && ct == CL_WORD) {
    acc_op(LONG_TO_WORD, CL_LONG);
    if (is_narrow(to)) narrow(to);
  } else if (cf == CL_WORD && ct == CL_FLOAT) {
    if (is_signed(from)) acc_op(WORD_TO_FLOAT, CL_WORD);
    else unsigned_word_to_float();
  } else if (cf == CL_FLOAT && ct == CL_WORD) {
    round_half_away();
    acc_op(FLOAT_TO_WORD, CL_FLOAT);
    if (is_narrow(to)) narrow(to);
  } else if (cf == CL_LONG && ct == CL_FLOAT) {
    long_to_float(is_signed(from));
  } else if (cf == CL_FLOAT && ct == CL_LONG) {
    float_to_long();
  } else {
    error(p, std::string("no conversion from ") + type_name(from) + " to " + type_name(to));
  }
}

// The word accumulator cut to the 8 bits of t: zero-extended for USINT and
// BYTE, sign-extended for SINT, as an 8-bit variable's word holds it.
void Compiler::narrow(Ty t) {
  op(AND, const_operand(CL_WORD, 0xFF));
  if (t != TY_SINT) return;
  op(XOR, const_operand(CL_WORD, 0x80));
  op(SUB, const_operand(CL_WORD, 0x80));
}

// Adds 0.5 toward the sign of the float accumulator, so that truncating
// rounds half away from zero. From 2^23 up every float is whole, and adding
// 0.5 would round to even instead: those are left alone.
void Compiler::round_half_away() {
  const Loc s = scratch(CL_FLOAT);
  store(s);
  // Below 0.5 the sum could round up to 1.0 in single precision (0.49999997
  // + 0.5), so only values that round away from zero get the half.
  TestSpec up = compare_test(s, OP_LESS, const_operand(CL_FLOAT, float_bits(0.5)), false);
  TestSpec down = compare_test(s, OP_GREATER, const_operand(CL_FLOAT, float_bits(-0.5)), false);
  negate_test(up);
  negate_test(down);
  const TestSpec small_pos = compare_test(s, OP_LESS, const_operand(CL_FLOAT, float_bits(8388608.0)), false);
  const TestSpec small_neg = compare_test(s, OP_GREATER, const_operand(CL_FLOAT, float_bits(-8388608.0)), false);
  op(ADD, const_operand(CL_FLOAT, float_bits(0.5)), c_and(atom(up), atom(small_pos)));
  op(ADD, const_operand(CL_FLOAT, float_bits(-0.5)), c_and(atom(down), atom(small_neg)));
}

// The float accumulator := the word accumulator taken unsigned.
void Compiler::unsigned_word_to_float() {
  const Loc w = scratch(CL_WORD);
  store(w);
  acc_op(WORD_TO_FLOAT, CL_WORD);
  op(ADD, const_operand(CL_FLOAT, float_bits(65536.0)), atom(compare_test(w, OP_LESS, const_operand(CL_WORD, 0), true)));
}

// The run-time converts only between words and floats: a long goes over as
// its high word times 65536 plus its low word, both exact in single
// precision, so the one rounding is that of the final addition.
void Compiler::long_to_float(bool signed_long) {
  const Loc x = scratch(CL_LONG);
  const Loc high = scratch(CL_FLOAT);
  store(x);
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
void Compiler::float_to_long() {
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
  op(MUL, const_operand(CL_FLOAT, float_bits(1.0 / 65536.0)));
  acc_op(FLOAT_TO_WORD, CL_FLOAT);
  acc_op(WORD_TO_LONG, CL_WORD);
  op(SHL, const_operand(CL_LONG, 16));
  store(high);
  op(LOAD, cell_operand(low));
  acc_op(WORD_TO_LONG, CL_WORD);
  op(AND, const_operand(CL_LONG, 0xFFFF));
  op(OR, cell_operand(high));
}

// LIMIT(MN, IN, MX) into the accumulator of t.
void Compiler::limit(const Expr& e, Ty t) {
  const ValueClass c = class_of(t);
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
  } else if (constant_above(mn, mx, c, s)) {
    op(LOAD, mx);
  }
}

// Whether constant a is above constant b in class c; a word constant's bits
// are in Index, a long's or a float's in Long.
bool Compiler::constant_above(const Operand& a, const Operand& b, ValueClass c, bool is_signed_cmp) {
  if (c == CL_FLOAT) return std::bit_cast<float>(a.Long) > std::bit_cast<float>(b.Long);
  if (is_signed_cmp) return sign_extend(a, c) > sign_extend(b, c);
  return c == CL_WORD ? a.Index > b.Index : a.Long > b.Long;
}

std::int64_t Compiler::sign_extend(const Operand& o, ValueClass c) {
  if (c == CL_WORD) return static_cast<std::int16_t>(o.Index);
  return static_cast<std::int32_t>(o.Long);
}

}  // namespace stc
