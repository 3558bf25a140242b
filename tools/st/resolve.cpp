// Types and constants: the type of every expression, and constant folding.
#include "tools/st/compiler.hpp"

namespace stc {

// Falls back to the name itself when no spelling is recorded, so a message always has something to
// print.
std::string Compiler::shown(const std::string& name) const {
  auto it = Spelled.find(name);
  return it == Spelled.end() ? name : it->second;
}

// Null means no variable has this name. Callers rely on that to tell a variable from a block
// instance and from an undeclared name, so a miss is not reported here.
Var* Compiler::find_var(const std::string& name) {
  auto it = Vars.find(name);
  return it == Vars.end() ? nullptr : &it->second;
}

Fb* Compiler::find_fb(const std::string& name) {
  auto it = Fbs.find(name);
  return it == Fbs.end() ? nullptr : &it->second;
}

// Says whether a value of one type may stand where the other is expected without an explicit
// conversion. It is one-way: INT goes to DINT or REAL, but DINT goes to neither. TY_ERROR passes
// on either side, so a fault already reported does not raise a second one.
bool Compiler::widens(Ty from, Ty to) {
  if (from == to || from == TY_ERROR || to == TY_ERROR) return true;
  // An untyped integer literal suits every type but BOOL and TIME; whether its value fits is a
  // separate check, made in fit.
  if (from == TY_ANYINT) return to != TY_BOOL && to != TY_TIME;
  if (from == TY_ANYREAL) return to == TY_REAL;
  if (from == TY_SINT) return to == TY_INT || to == TY_DINT || to == TY_REAL;
  if (from == TY_USINT) return to == TY_INT || to == TY_UINT || to == TY_DINT || to == TY_UDINT || to == TY_REAL;
  // Bit types widen only among themselves: a BYTE becomes a WORD or DWORD, never an INT.
  if (from == TY_BYTE) return to == TY_WORD || to == TY_DWORD;
  return (from == TY_INT && (to == TY_DINT || to == TY_REAL))
         || (from == TY_UINT && (to == TY_DINT || to == TY_UDINT))
         || (from == TY_WORD && to == TY_DWORD);
}

// Finds the type two operands meet in, which is one of their own types except where a real literal
// forces REAL. No third type is tried: SINT and USINT both widen to INT, yet together they give
// TY_ERROR and need a conversion.
Ty Compiler::common(Ty a, Ty b) {
  // Must come first: widens accepts TY_ERROR, so the tests further down would hide the fault
  // behind the other operand's type.
  if (a == TY_ERROR || b == TY_ERROR) return TY_ERROR;
  if (a == b) return a;
  // Two literals stay untyped, as in 2 * 0.5. These two tests must precede the REAL one, which
  // would otherwise match, since an untyped integer widens to REAL.
  if (a == TY_ANYINT && b == TY_ANYREAL) return TY_ANYREAL;
  if (b == TY_ANYINT && a == TY_ANYREAL) return TY_ANYREAL;
  // A real literal beside an INT (n * 0.1) makes the INT widen to REAL.
  if ((a == TY_ANYREAL && widens(b, TY_REAL)) || (b == TY_ANYREAL && widens(a, TY_REAL))) return TY_REAL;
  if (widens(a, b)) return b;
  if (widens(b, a)) return a;
  return TY_ERROR;
}

// Only outputs have a type here. An input such as PT, or an unknown field, gives TY_ERROR without
// a message; compute_type does the reporting.
Ty Compiler::fb_field_type(const Fb& f, const std::string& field) {
  if (is_timer(f.Kind)) {
    if (field == "Q") return TY_BOOL;
    if (field == "ET") return TY_TIME;
  } else if (is_counter(f.Kind)) {
    if (field == "CV") return TY_INT;
    if (field == "Q" && f.Kind != FB_CTUD) return TY_BOOL;
    // An up-down counter has QU and QD in place of the single Q of the other counters.
    if ((field == "QU" || field == "QD") && f.Kind == FB_CTUD) return TY_BOOL;
  } else if (f.Kind == FB_RTRIG || f.Kind == FB_FTRIG) {
    if (field == "Q") return TY_BOOL;
  } else if (field == "Q1") {
    return TY_BOOL;
  }
  return TY_ERROR;
}

// The natural type of an expression; reports what cannot be typed.
// An expression's type, worked out once and kept on the node, so that each
// fault is reported once however often code generation asks.
Ty Compiler::type_of(const Expr& e) {
  // TY_ERROR is kept like any other result, so a faulty expression is not examined or reported
  // again.
  if (!e.Resolved) {
    e.Type = compute_type(e);
    e.Resolved = true;
  }
  return e.Type;
}

// The resolve pass: every expression of the program typed in text order, so
// that type errors come before code is made and in the order written.
void Compiler::resolve(const Program& p) {
  // Initial values come before the body, so their errors are reported first.
  for (const Decl& d : p.Decls) resolve_expr(d.Init.get());
  resolve_list(p.Body);
}

void Compiler::resolve_expr(const Expr* e) {
  if (e != nullptr) type_of(*e);
}

void Compiler::resolve_list(const StmtList& list) {
  for (const auto& s : list) {
    // A block's field as a target is reported where it is assigned; so is
    // the copy of a whole array.
    const bool whole = whole_array(*s);
    // Only the target is skipped for a block's field; the value assigned to it is still typed
    // below.
    if (!(s->Target && s->Target->Kind == E_FIELD) && !whole) resolve_expr(s->Target.get());
    if (!whole) resolve_expr(s->Value.get());
    resolve_expr(s->To.get());
    resolve_expr(s->By.get());
    // Each condition is followed by its own body, so that errors in an IF with ELSIF parts come
    // out in the order written. The bound on i covers a condition that has no body.
    for (std::size_t i = 0; i < s->Conds.size(); ++i) {
      resolve_expr(s->Conds[i].get());
      if (i < s->Bodies.size()) resolve_list(s->Bodies[i]);
    }
    // With conditions present the loop above has already walked the bodies; doing it here as well
    // would visit them twice.
    if (s->Conds.empty())
      for (const StmtList& b : s->Bodies) resolve_list(b);
    for (const FbArg& a : s->FbArgs) resolve_expr(a.Value.get());
    for (const CaseBranch& b : s->Branches) {
      for (const CaseLabel& l : b.Labels) {
        resolve_expr(l.Low.get());
        resolve_expr(l.High.get());
      }
      resolve_list(b.Body);
    }
    resolve_list(s->Else);
  }
}

// Does the work behind type_of, which should be called instead. Operands are typed through type_of
// too, so each node is computed and reported once. A TY_ERROR result means the fault has been
// reported here or further down.
Ty Compiler::compute_type(const Expr& e) {
  switch (e.Kind) {
    case E_BOOL: return TY_BOOL;
    case E_TIME: return TY_TIME;
    case E_REAL: return TY_ANYREAL;
    case E_INT: {
      // A literal without a prefix stays untyped and takes its type from its surroundings; INT#5
      // carries INT in Name and has that type at once.
      if (e.Name.empty()) return TY_ANYINT;
      Ty t = TY_ERROR;
      if (!type_by_name(e.Name, t)) {
        error(e.Pos, e.Name + "# is not a type prefix");
        return TY_ERROR;
      }
      return t;
    }
    case E_NAME: {
      if (const Var* v = find_var(e.Name)) {
        if (v->Dims.empty()) return v->Type;
        error(e.Pos, "'" + e.Spelling + "' is an array: name one of its elements, " + e.Spelling + "[...]");
        return TY_ERROR;
      }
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
      if (e.Op == StOp::Not) {
        // TY_ERROR passes through in silence because the operand has already been reported.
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
    case E_INDEX: return index_type(e);
    case E_ERROR: return TY_ERROR;
  }
  return TY_ERROR;
}

Ty Compiler::binary_type(const Expr& e) { return binary_type_of(e.Op, *e.Args[0], *e.Args[1], e.Pos); }

// The type of `left op right`, for an operator or a call such as GT(a, b).
Ty Compiler::binary_type_of(StOp op, const Expr& left, const Expr& right, SrcPos at) {
  // Both sides are typed before either is tested, so faults in the left and the right operand are
  // reported in the same run.
  const Ty a = type_of(left);
  const Ty b = type_of(right);
  if (a == TY_ERROR || b == TY_ERROR) return TY_ERROR;
  if (op == StOp::And || op == StOp::Or || op == StOp::Xor) {
    const Ty t = common(a, b);
    // Two untyped integers are allowed and stay untyped; an INT beside a literal meets in INT and
    // is refused.
    if (t == TY_BOOL || is_bits(t) || t == TY_ANYINT) return t;
    error(at, std::string(op_text(op)) + " takes BOOL, WORD or DWORD operands, not " + type_name(a) + " and "
                     + type_name(b));
    return TY_ERROR;
  }
  if (op == StOp::Eq || op == StOp::Ne || op == StOp::Lt || op == StOp::Gt || op == StOp::Le || op == StOp::Ge) {
    // The common type only decides whether the two can be compared; the result is BOOL. INT
    // against UINT has none and needs a conversion.
    const Ty t = common(a, b);
    if (t == TY_ERROR) {
      error(at, std::string("cannot compare ") + type_name(a) + " with " + type_name(b)
                       + ": convert one side");
      return TY_ERROR;
    }
    if (t == TY_BOOL && op != StOp::Eq && op != StOp::Ne) {
      error(at, "BOOL values compare with = and <> only");
      return TY_ERROR;
    }
    return TY_BOOL;
  }
  // Needed before the common type is taken: two BOOLs share the type BOOL and would otherwise pass
  // as arithmetic.
  if (a == TY_BOOL || b == TY_BOOL) {
    error(at, std::string("arithmetic '") + op_text(op) + "' on BOOL");
    return TY_ERROR;
  }
  if (op == StOp::Pow) {
    if (class_of(a) != CL_FLOAT && a != TY_ANYINT) {
      error(at, std::string("** takes a REAL base, not ") + type_name(a));
      return TY_ERROR;
    }
    // The result is REAL even for two integer literals, so 2 ** 3 is a REAL.
    return TY_REAL;
  }
  if (a == TY_TIME || b == TY_TIME) {
    // Nothing but TIME widens to TIME, so both sides must be TIME: T#1s + 5 is refused.
    if ((op == StOp::Add || op == StOp::Sub) && common(a, b) == TY_TIME) return TY_TIME;
    // The TIME must stand on the left: T#1s * 2 is accepted, 2 * T#1s is not.
    if ((op == StOp::Mul || op == StOp::Div) && a == TY_TIME
        && (b == TY_ANYINT || b == TY_DINT || b == TY_INT || b == TY_UDINT))
      return TY_TIME;
    error(at, std::string("'") + op_text(op) + "' on " + type_name(a) + " and " + type_name(b)
                     + ": TIME adds to TIME and multiplies or divides by an integer");
    return TY_ERROR;
  }
  const Ty t = common(a, b);
  if (t == TY_ERROR) {
    error(at, std::string("operands of '") + op_text(op) + "' are " + type_name(a) + " and "
                     + type_name(b) + ": convert one of them explicitly");
    return TY_ERROR;
  }
  if (op == StOp::Mod && class_of(t) == CL_FLOAT) {
    error(at, "MOD takes integers, not REAL");
    return TY_ERROR;
  }
  return t;
}

// Folds a constant expression to a value of type t (report: errors for what
// is not constant). Integers wrap to t's width, as the run-time's
// arithmetic does.
bool Compiler::fold(const Expr& e, Ty t, Num& out, bool report) {
  out = Num{};
  switch (e.Kind) {
    case E_INT: case E_BOOL: case E_TIME: out.I = e.Int; break;
    case E_REAL: out.R = e.Real; out.IsReal = true; break;
    case E_NAME: {
      const Var* v = find_var(e.Name);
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
      if (e.Op == StOp::Neg) {
        // Negation can leave the range: for an INT, -(-32768) is 32768 and wraps back to -32768.
        out.I = wrap_to(t, -out.I);
        out.R = -out.R;
      } else if (t == TY_BOOL) {
        // BOOL needs a logical NOT, since the bitwise complement of 1 is -2, which still counts as
        // true.
        out.I = out.I == 0 ? 1 : 0;
      } else {
        // For a WORD, NOT 16#00FF keeps only the low 16 bits of the complement, 16#FF00.
        out.I = wrap_to(t, ~out.I);
      }
      break;
    }
    case E_BINARY: {
      Num a, b;
      const StOp op = e.Op;
      if (op == StOp::Eq || op == StOp::Ne || op == StOp::Lt || op == StOp::Gt || op == StOp::Le || op == StOp::Ge) goto not_constant;
      // Stops at the first operand that fails, so one expression yields one message, from the
      // innermost fault.
      if (!fold(*e.Args[0], t, a, report) || !fold(*e.Args[1], t, b, report)) return false;
      out.IsReal = a.IsReal || b.IsReal || class_of(t) == CL_FLOAT;
      const double ar = a.IsReal ? a.R : static_cast<double>(a.I);
      const double br = b.IsReal ? b.R : static_cast<double>(b.I);
      if (out.IsReal) {
        // In single precision, step by step, as the float accumulator does;
        // a division by zero leaves the dividend.
        const float x = static_cast<float>(ar), y = static_cast<float>(br);
        if (op == StOp::Add) out.R = x + y;
        else if (op == StOp::Sub) out.R = x - y;
        else if (op == StOp::Mul) out.R = x * y;
        else if (op == StOp::Div) out.R = y != 0.0f ? x / y : x;
        else goto not_constant;
      } else {
        // Folded operands lie within signed 48 bits, so the sum or difference of two cannot
        // overflow 64 bits. A product can, which is why it is taken unsigned and cut to 48 bits.
        const std::int64_t x = a.I, y = b.I;
        if (op == StOp::Add) out.I = x + y;
        else if (op == StOp::Sub) out.I = x - y;
        else if (op == StOp::Mul) out.I = static_cast<std::int64_t>(static_cast<std::uint64_t>(x) * static_cast<std::uint64_t>(y) & 0xFFFFFFFFFFFFull);
        else if (op == StOp::Div && y != 0) out.I = x / y;
        else if (op == StOp::Mod && y != 0) out.I = x % y;
        else if (op == StOp::And) out.I = x & y;
        else if (op == StOp::Or) out.I = x | y;
        else if (op == StOp::Xor) out.I = x ^ y;
        else goto not_constant;
        // In an INT, 30000 + 10000 gives 40000, which wraps to -25536.
        out.I = wrap_to(t, out.I);
      }
      break;
    }
    default: goto not_constant;
  }
  // An integer is converted where a REAL is wanted, so 7 / 2 folds to 3.5 for a REAL and to 3 for
  // an INT.
  if (class_of(t) == CL_FLOAT && !out.IsReal) {
    out.R = static_cast<double>(out.I);
    out.IsReal = true;
  }
  if (class_of(t) != CL_FLOAT && out.IsReal) {
    if (report) error_at(e, std::string("a REAL value where ") + type_name(t) + " is expected");
    return false;
  }
  // Keep integers inside 48 bits so later arithmetic cannot overflow.
  out.I &= 0xFFFFFFFFFFFFll;
  // Restores the sign from bit 47. An untyped -2 * 3 arrives as 2^48 - 6 after the mask and
  // becomes -6 again.
  if (out.I & 0x800000000000ll) out.I -= 0x1000000000000ll;
  return true;
not_constant:
  if (report) error_at(e, "not a constant expression");
  return false;
}

// Folded arithmetic wraps where the accumulator of t would: a value as a
// cell of t holds it, read back with t's sign. Literals not yet given a type
// keep their value.
std::int64_t Compiler::wrap_to(Ty t, std::int64_t v) {
  // Masking is done on the unsigned form: -1 becomes 65535 for a UINT, and 200 becomes -56 for a
  // SINT.
  const auto u = static_cast<std::uint64_t>(v);
  switch (t) {
    case TY_INT: return static_cast<std::int16_t>(u & 0xFFFF);
    case TY_SINT: return static_cast<std::int8_t>(u & 0xFF);
    case TY_USINT: case TY_BYTE: return static_cast<std::int64_t>(u & 0xFF);
    case TY_UINT: case TY_WORD: return static_cast<std::int64_t>(u & 0xFFFF);
    case TY_DINT: return static_cast<std::int32_t>(u & 0xFFFFFFFF);
    case TY_UDINT: case TY_DWORD: case TY_TIME: return static_cast<std::int64_t>(u & 0xFFFFFFFF);
    default: return v;
  }
}

// Checks a literal against its type's range; the value as the cell holds it.
// Only what is written as a number is checked (5, -40000, T#1s): a result of
// arithmetic on constants wraps as the run-time's would.
std::uint32_t Compiler::fit(const Expr& e, Ty t, const Num& v) {
  if (class_of(t) == CL_FLOAT) return float_bits(v.R);
  std::int64_t low = 0, high = 0;
  type_range(t, low, high);
  std::int64_t written = v.I;
  bool literal = e.Kind == E_INT || e.Kind == E_TIME;
  if (e.Kind == E_UNARY && e.Op == StOp::Neg && e.Args[0]->Kind == E_INT && e.Args[0]->Name.empty()) {
    literal = true;
    // Takes the number as written, because v has already wrapped: -40000 folded as INT is 25536,
    // which would pass the range check.
    written = -e.Args[0]->Int;
  }
  // Bit types also accept negative numbers down to the signed minimum of their width: with high at
  // 65535 the limit is -32768, so a WORD may be written as -1.
  if (literal && (written < low || written > high) && !(is_bits(t) && written < 0 && written >= -high / 2 - 1))
    error_at(e, std::to_string(written) + " does not fit " + type_name(t) + " (" + std::to_string(low)
                     + ".." + std::to_string(high) + ")");
  // The value is returned even after a range error, so the caller can go on and find further
  // faults.
  return static_cast<std::uint32_t>(v.I & 0xFFFFFFFF);
}

Operand Compiler::const_operand(ValueClass c, std::uint32_t bits) {
  Operand o;
  // A word constant travels in Index, a long or a float in Long as its raw 32 bits. Any class
  // other than word or long is treated as float, here and in acc_op.
  o.Mode = c == CL_WORD ? WordConstant : c == CL_LONG ? LongConstant : FloatConstant;
  o.Index = c == CL_WORD ? static_cast<std::uint16_t>(bits & 0xFFFF) : 0;
  o.Long = c == CL_WORD ? 0 : bits;
  return o;
}

Operand Compiler::cell_operand(const Loc& l) {
  Operand o;
  o.Mode = Direct;
  o.Area = l.Area;
  o.Index = l.Index;
  return o;
}

void Compiler::op(std::uint8_t opcode, const Operand& o, const Cond& c) {
  emit(act(opcode, o.Mode, o.Area, o.Index, o.Long), c);
}

// Like op, but the operand is the accumulator of class c, so no cell or constant is involved.
void Compiler::acc_op(std::uint8_t opcode, ValueClass c, const Cond& cond) {
  emit(act(opcode, c == CL_WORD ? WordAcc : c == CL_LONG ? LongAcc : FloatAcc), cond);
}

}  // namespace stc
