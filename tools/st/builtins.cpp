// The built-in functions, one table: each row names a function, how many
// arguments it takes, how its call is typed, the code that computes it into
// an accumulator and, for those that can give a BOOL, the condition it
// becomes. Functions the action set cannot compute are rows with the reason.
#include "tools/st/compiler.hpp"

namespace stc {

namespace {

// This is a real ceiling as well: call_type checks the count against it, so 64 arguments pass and
// 65 are refused.
constexpr std::uint8_t ANY_COUNT = 64;  // MIN and MAX take two or more

// --- checks: the call's type, or TY_ERROR after a message ----------------

Ty check_conversion(Compiler& c, const Expr& e) {
  // The result of conversion_name can be ignored, since find_builtin hands out the CONVERSION row
  // only for names that it has already split into two known types.
  Ty from = TY_ERROR, to = TY_ERROR;
  Compiler::conversion_name(e.Name, from, to);
  const Ty a = c.type_of(*e.Args[0]);
  // The argument may be of a type that widens to the one named. code_conversion relies on this
  // when it evaluates the argument as `from`.
  if (!Compiler::widens(a, from)) {
    c.error(e.Args[0]->Pos, e.Name + " takes " + type_name(from) + ", not " + type_name(a));
    return TY_ERROR;
  }
  return to;
}

Ty check_real(Compiler& c, const Expr& e) {
  const Ty a = c.type_of(*e.Args[0]);
  if (!Compiler::widens(a, TY_REAL)) {
    c.error(e.Args[0]->Pos, e.Name + " takes REAL, not " + type_name(a));
    return TY_ERROR;
  }
  // TRUNC is the one function with this check whose result is not REAL.
  return e.Name == "TRUNC" ? TY_INT : TY_REAL;
}

Ty check_abs(Compiler& c, const Expr& e) {
  const Ty a = c.type_of(*e.Args[0]);
  if (a == TY_BOOL || a == TY_TIME) {
    c.error(e.Args[0]->Pos, std::string("ABS takes a number, not ") + type_name(a));
    return TY_ERROR;
  }
  // An unsigned type passes too, and code_abs leaves its value as it is. TY_ERROR is handed on
  // without a second message.
  return a;
}

Ty check_numeric(Compiler& c, const Expr& e) {
  Ty t = c.type_of(*e.Args[0]);
  // The type is built up pairwise: for MIN(a, b, c) it is common(common(a, b), c). TIME is let
  // through below, so MIN, MAX and LIMIT also take durations.
  for (std::size_t i = 1; i < e.Args.size(); ++i) t = c.common(t, c.type_of(*e.Args[i]));
  if (t == TY_ERROR || t == TY_BOOL) {
    c.error(e.Pos, e.Name + ": the arguments need one numeric type");
    return TY_ERROR;
  }
  return t;
}

Ty check_sel(Compiler& c, const Expr& e) {
  if (c.type_of(*e.Args[0]) != TY_BOOL) {
    c.error(e.Args[0]->Pos, "SEL: the selector G is a BOOL");
    return TY_ERROR;
  }
  const Ty t = c.common(c.type_of(*e.Args[1]), c.type_of(*e.Args[2]));
  if (t == TY_ERROR) c.error(e.Pos, "SEL: IN0 and IN1 need one type");
  return t;
}

Ty check_shift(Compiler& c, const Expr& e) {
  const Ty a = c.type_of(*e.Args[0]);
  const Ty b = c.type_of(*e.Args[1]);
  if (!is_bits(a) && a != TY_ANYINT) {
    c.error(e.Args[0]->Pos, e.Name + " shifts WORD or DWORD, not " + type_name(a));
    return TY_ERROR;
  }
  Num k;
  // Only whether the count folds matters here, and k is dropped. code_shift folds it again without
  // looking at the result, so a count that does not fold must be stopped here.
  if (!is_integer(b) || !c.fold(*e.Args[1], TY_DINT, k, false)) {
    c.error(e.Args[1]->Pos, e.Name + " needs a constant shift count: the action set shifts by constants only");
    return TY_ERROR;
  }
  // A bare integer literal has no width of its own and is shifted as a WORD, so bits moved past
  // bit 15 are lost.
  return a == TY_ANYINT ? TY_WORD : a;
}

Ty check_move(Compiler& c, const Expr& e) { return c.type_of(*e.Args[0]); }

// GT(a, b) and its kin are the comparison operators written as calls.
StOp comparison_named(const std::string& name) {
  static const struct {
    const char* Name;
    StOp Op;
  } NAMES[] = {{"GT", StOp::Gt}, {"GE", StOp::Ge}, {"LT", StOp::Lt}, {"LE", StOp::Le}, {"EQ", StOp::Eq}, {"NE", StOp::Ne}};
  for (const auto& n : NAMES)
    if (name == n.Name) return n.Op;
  // Reached only for a name outside the six; the rows that use check_comparison and
  // cond_comparison are exactly those six.
  return StOp::None;
}

Ty check_comparison(Compiler& c, const Expr& e) {
  return c.binary_type_of(comparison_named(e.Name), *e.Args[0], *e.Args[1], e.Pos);
}

// --- code: the value of the call into the accumulator of t ---------------

void code_conversion(Compiler& c, const Expr& e, Ty t) {
  Ty from = TY_ERROR, to = TY_ERROR;
  Compiler::conversion_name(e.Name, from, to);
  const ValueClass k = class_of(t);
  if (from == TY_BOOL) {
    // The condition is built before anything is loaded, so code emitted for it cannot overwrite
    // the accumulator. Then 0 is loaded always and 1 over it only where the condition holds, in
    // the number format of the target: BOOL_TO_REAL(TRUE) loads 0.0, then 1.0.
    const Cond g = c.condition(*e.Args[0]);
    c.op(LOAD, c.const_operand(k, k == CL_FLOAT ? float_bits(0.0) : 0));
    c.op(LOAD, c.const_operand(k, k == CL_FLOAT ? float_bits(1.0) : 1), g);
    return;
  }
  c.value(*e.Args[0], from);
  c.convert(from, to, e.Pos, true);
}

void code_float_function(Compiler& c, const Expr& e, Ty) {
  static const struct {
    const char* Name;
    std::uint8_t Opcode;
  } OPCODES[] = {{"SQRT", SQRT}, {"SIN", SIN}, {"COS", COS}, {"TAN", TAN}, {"ASIN", ASIN}, {"ACOS", ACOS}, {"ATAN", ATAN}};
  c.value(*e.Args[0], TY_REAL);
  for (const auto& o : OPCODES)
    if (e.Name == o.Name) c.acc_op(o.Opcode, CL_FLOAT);
}

void code_trunc(Compiler& c, const Expr& e, Ty) {
  c.value(*e.Args[0], TY_REAL);
  c.acc_op(FLOAT_TO_WORD, CL_FLOAT);
}

void code_abs(Compiler& c, const Expr& e, Ty t) {
  const ValueClass k = class_of(t);
  c.value(*e.Args[0], t);
  if (k == CL_FLOAT) {
    c.acc_op(ABS, CL_FLOAT);
    return;
  }
  // An unsigned value is its own absolute value and is already in the accumulator.
  if (!is_signed(t)) return;
  // The sign test reads this stored copy, not the accumulator. It therefore gives the same answer
  // for both conditional steps below, although the first of them changes the accumulator.
  const Loc s = c.scratch(k);
  c.store(s);
  const Cond neg = Compiler::atom(c.compare_test(s, OP_LESS, c.const_operand(k, 0), true));
  // Two's complement negation, done only when the value is below zero: invert all bits, then add
  // one. For the INT -5, 16#FFFB becomes 16#0004 and then 16#0005.
  c.op(XOR, c.const_operand(k, 0xFFFFFFFFu), neg);
  c.acc_op(INC, k, neg);
}

// Keeps the best value so far in a cell and compares each further argument with it. MIN(7, 3, 5):
// 7 is loaded and replaced by 3 because 7 > 3; 3 is stored, loaded again and kept because 3 > 5 is
// false. The comparison is strict, so on a tie the earlier value stays.
void code_min_max(Compiler& c, const Expr& e, Ty t) {
  Loc acc = c.in_cell(*e.Args[0], t);
  for (std::size_t i = 1; i < e.Args.size(); ++i) {
    // Fetched before the LOAD of the best value, as working out an expression may need the
    // accumulator itself.
    const Operand b = c.operand(*e.Args[i], t);
    c.op(LOAD, Compiler::cell_operand(acc));
    c.op(LOAD, b, Compiler::atom(c.compare_test(acc, e.Name == "MIN" ? OP_GREATER : OP_LESS, b, is_signed(t))));
    // The last round leaves its result in the accumulator, where the caller expects it. Earlier
    // rounds store into a fresh scratch cell, so the cell that in_cell gave for the first argument
    // is not written.
    if (i + 1 < e.Args.size()) {
      acc = c.scratch(class_of(t));
      c.store(acc);
    }
  }
}

void code_limit(Compiler& c, const Expr& e, Ty t) { c.limit(e, t); }

// IN0 is evaluated last because it has to stay in the accumulator, where IN1 replaces it if G
// holds. SEL(TRUE, 10, 20) loads 10, then 20. All three arguments are evaluated whatever G is.
void code_sel(Compiler& c, const Expr& e, Ty t) {
  const Cond g = c.condition(*e.Args[0]);
  const Operand in1 = c.operand(*e.Args[2], t);
  c.value(*e.Args[1], t);
  c.op(LOAD, in1, g);
}

void code_shift(Compiler& c, const Expr& e, Ty t) {
  const ValueClass k = class_of(t);
  Num n;
  c.fold(*e.Args[1], TY_DINT, n, false);
  const std::int64_t width = k == CL_WORD ? 16 : 32;
  c.value(*e.Args[0], t);
  // A count of zero or less leaves the value unshifted.
  if (n.I <= 0) return;
  // With every bit shifted out the result is 0. This also keeps the count below the width for the
  // shift and the mask that follow.
  if (n.I >= width) {
    c.op(LOAD, c.const_operand(k, 0));
    return;
  }
  // SHR is made of an arithmetic shift, which fills from the left with copies of the top bit, and
  // a mask that clears them. For a WORD 16#8000 shifted by 4, SAR gives 16#F800, the mask is
  // 16#0FFF and the result 16#0800.
  c.op(e.Name == "SHL" ? SHL : SAR, c.const_operand(k, static_cast<std::uint32_t>(n.I)));
  if (e.Name == "SHR") {
    // Computed in 64 bits because for a DWORD the one is shifted by 32, which a 32-bit type cannot
    // do.
    const std::uint64_t mask = ((std::uint64_t{1} << width) - 1) >> n.I;
    c.op(AND, c.const_operand(k, static_cast<std::uint32_t>(mask)));
  }
}

void code_move(Compiler& c, const Expr& e, Ty t) { c.value(*e.Args[0], t); }

// --- conditions: calls that give a BOOL -----------------------------------

Cond cond_conversion(Compiler& c, const Expr& e) {
  Ty from = TY_ERROR, to = TY_ERROR;
  Compiler::conversion_name(e.Name, from, to);
  if (from == TY_BOOL) return c.condition(*e.Args[0]);
  const Loc l = c.in_cell(*e.Args[0], from);
  // Any value other than zero is TRUE, so INT_TO_BOOL(5) and INT_TO_BOOL(-1) both hold.
  return Compiler::atom(c.compare_test(l, OP_NOT_EQUAL, c.const_operand(class_of(from), 0), false));
}

Cond cond_sel(Compiler& c, const Expr& e) {
  const Cond g = c.condition(*e.Args[0]);
  const Cond in0 = c.condition(*e.Args[1]);
  const Cond in1 = c.condition(*e.Args[2]);
  // With BOOL arguments the choice is pure logic and no value is loaded: IN1 where G holds, IN0
  // where it does not.
  return c.c_or(c.c_and(g, in1), c.c_and(c.c_not(g), in0));
}

Cond cond_move(Compiler& c, const Expr& e) { return c.condition(*e.Args[0]); }

Cond cond_comparison(Compiler& c, const Expr& e) {
  return c.compare(comparison_named(e.Name), *e.Args[0], *e.Args[1]);
}

// These texts follow the function's name in the message, so they are worded as the rest of a
// sentence.
constexpr const char* NO_LOGARITHM = "cannot be computed: the action set has no logarithm or exponential";
constexpr const char* UNSUPPORTED = "is not supported";

// Columns: name, fewest and most arguments, check, code, condition, refusal. A row with a refusal
// has no functions, so the refusal must be tested before Check is called. SEL and MOVE have both
// code and a condition because their type follows their arguments; comparisons give only a BOOL
// and have no code.
const Builtin BUILTINS[] = {
    {"SQRT", 1, 1, check_real, code_float_function, nullptr, nullptr},
    {"SIN", 1, 1, check_real, code_float_function, nullptr, nullptr},
    {"COS", 1, 1, check_real, code_float_function, nullptr, nullptr},
    {"TAN", 1, 1, check_real, code_float_function, nullptr, nullptr},
    {"ASIN", 1, 1, check_real, code_float_function, nullptr, nullptr},
    {"ACOS", 1, 1, check_real, code_float_function, nullptr, nullptr},
    {"ATAN", 1, 1, check_real, code_float_function, nullptr, nullptr},
    {"TRUNC", 1, 1, check_real, code_trunc, nullptr, nullptr},
    {"ABS", 1, 1, check_abs, code_abs, nullptr, nullptr},
    {"MIN", 2, ANY_COUNT, check_numeric, code_min_max, nullptr, nullptr},
    {"MAX", 2, ANY_COUNT, check_numeric, code_min_max, nullptr, nullptr},
    {"LIMIT", 3, 3, check_numeric, code_limit, nullptr, nullptr},
    {"SEL", 3, 3, check_sel, code_sel, cond_sel, nullptr},
    {"SHL", 2, 2, check_shift, code_shift, nullptr, nullptr},
    {"SHR", 2, 2, check_shift, code_shift, nullptr, nullptr},
    {"MOVE", 1, 1, check_move, code_move, cond_move, nullptr},
    {"GT", 2, 2, check_comparison, nullptr, cond_comparison, nullptr},
    {"GE", 2, 2, check_comparison, nullptr, cond_comparison, nullptr},
    {"LT", 2, 2, check_comparison, nullptr, cond_comparison, nullptr},
    {"LE", 2, 2, check_comparison, nullptr, cond_comparison, nullptr},
    {"EQ", 2, 2, check_comparison, nullptr, cond_comparison, nullptr},
    {"NE", 2, 2, check_comparison, nullptr, cond_comparison, nullptr},
    {"LN", 1, 1, nullptr, nullptr, nullptr, NO_LOGARITHM},
    {"LOG", 1, 1, nullptr, nullptr, nullptr, NO_LOGARITHM},
    {"EXP", 1, 1, nullptr, nullptr, nullptr, NO_LOGARITHM},
    {"EXPT", 2, 2, nullptr, nullptr, nullptr, NO_LOGARITHM},
    {"ROL", 2, 2, nullptr, nullptr, nullptr, UNSUPPORTED},
    {"ROR", 2, 2, nullptr, nullptr, nullptr, UNSUPPORTED},
    {"MUX", 2, ANY_COUNT, nullptr, nullptr, nullptr, UNSUPPORTED},
    {"LEN", 1, 1, nullptr, nullptr, nullptr, UNSUPPORTED},
};

// Every X_TO_Y between the elementary types.
const Builtin CONVERSION = {"X_TO_Y", 1, 1, check_conversion, code_conversion, cond_conversion, nullptr};

}  // namespace

bool Compiler::conversion_name(const std::string& n, Ty& from, Ty& to) {
  // The split is at the first "_TO_": INT_TO_REAL has it at 3, giving "INT" before it and "REAL"
  // from 7 on. Both halves must name a type.
  const std::size_t p = n.find("_TO_");
  if (p == std::string::npos) return false;
  return type_by_name(n.substr(0, p), from) && type_by_name(n.substr(p + 4), to);
}

// Table rows are tried first, then the conversion pattern. The row returned is static, and null
// means that no built-in has this name.
const Builtin* find_builtin(const std::string& name) {
  for (const Builtin& b : BUILTINS)
    if (name == b.Name) return &b;
  Ty from = TY_ERROR, to = TY_ERROR;
  return Compiler::conversion_name(name, from, to) ? &CONVERSION : nullptr;
}

Ty Compiler::call_type(const Expr& e) {
  const Builtin* b = find_builtin(e.Name);
  if (b == nullptr) {
    error(e.Pos, find_fb(e.Name) ? "a function block call is a statement of its own: " + e.Spelling + "(...);"
                                 : "unknown function " + e.Spelling);
    return TY_ERROR;
  }
  // Tested before the arguments, so a call that can never work gets its reason, not a complaint
  // about its argument count.
  if (b->Refusal != nullptr) {
    error(e.Pos, e.Name + " " + b->Refusal);
    return TY_ERROR;
  }
  for (std::size_t i = 0; i < e.ArgNames.size(); ++i) {
    if (e.ArgNames[i].empty()) continue;
    // An argument name starting with '>' marks an output; an empty one, skipped above, marks an
    // argument given by position.
    if (e.ArgNames[i][0] == '>') {
      error(e.Args[i]->Pos, e.Name + " has no outputs: its value is its result");
      return TY_ERROR;
    }
    error(e.Args[i]->Pos, "named arguments are for function blocks and own functions: call " + e.Name
                              + " with its arguments in order");
    return TY_ERROR;
  }
  // The check, code and condition functions index Args without testing its size, so a wrong count
  // must not get past this point.
  if (e.Args.size() < b->MinArgs || e.Args.size() > b->MaxArgs) {
    // A row with a range is worded "or more", which suits ANY_COUNT; a row with a small upper
    // limit of its own would need another text.
    const bool more = b->MaxArgs != b->MinArgs;
    error(e.Pos, e.Name + " takes " + std::to_string(b->MinArgs) + (more ? " or more" : "") + " argument"
                     + (b->MinArgs == 1 && !more ? "" : "s"));
    return TY_ERROR;
  }
  return b->Check(*this, e);
}

void Compiler::call_value(const Expr& e, Ty t) {
  const Builtin* b = find_builtin(e.Name);
  if (b == nullptr || b->Code == nullptr) return;  // typed as an error, or a BOOL already refused
  b->Code(*this, e, t);
}

Cond Compiler::call_condition(const Expr& e) {
  const Builtin* b = find_builtin(e.Name);
  if (b == nullptr || b->Condition == nullptr) {
    error(e.Pos, e.Name + " does not give a BOOL here");
    // After the message a constant FALSE stands in, so the caller still has a condition to go on
    // with.
    return constant(false);
  }
  return b->Condition(*this, e);
}

}  // namespace stc
