#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/st/st.hpp"
#include "tools/st/types.hpp"

// The syntax tree of one program and the parser that builds it. Names are
// kept upper-cased: Structured Text is not case-sensitive.

struct SrcPos {
  std::uint32_t Line = 1;
  std::uint32_t Column = 1;
};

// The operators, and one table of their spellings and binding strengths
// (higher binds tighter; 0 for the unary ones, which the parser takes apart).
enum class StOp : std::uint8_t { None, Or, Xor, And, Eq, Ne, Lt, Gt, Le, Ge, Add, Sub, Mul, Div, Mod, Pow, Neg, Not };

struct OpInfo {
  StOp Op;
  const char* Text;
  std::uint8_t Precedence;
};

inline constexpr OpInfo OPERATORS[] = {
    {StOp::Or, "OR", 1},  {StOp::Xor, "XOR", 2}, {StOp::And, "AND", 3}, {StOp::And, "&", 3},
    {StOp::Eq, "=", 4},   {StOp::Ne, "<>", 4},   {StOp::Lt, "<", 5},    {StOp::Gt, ">", 5},
    {StOp::Le, "<=", 5},  {StOp::Ge, ">=", 5},   {StOp::Add, "+", 6},   {StOp::Sub, "-", 6},
    {StOp::Mul, "*", 7},  {StOp::Div, "/", 7},   {StOp::Mod, "MOD", 7}, {StOp::Pow, "**", 8},
    {StOp::Neg, "-", 0},  {StOp::Not, "NOT", 0},
};
constexpr std::uint8_t SUM_PRECEDENCE = 6;  // CASE labels are sums: no comparison inside

inline const char* op_text(StOp op) {
  for (const OpInfo& o : OPERATORS)
    if (o.Op == op) return o.Text;
  return "?";
}
inline bool is_comparison(StOp op) { return op >= StOp::Eq && op <= StOp::Ge; }
inline bool is_logic(StOp op) { return op == StOp::Or || op == StOp::Xor || op == StOp::And; }

enum ExprKind : std::uint8_t {
  E_INT,     // integer literal (Int), with an optional type prefix (Name)
  E_REAL,    // real literal (Real)
  E_BOOL,    // TRUE / FALSE (Int 1 / 0)
  E_TIME,    // T#... in milliseconds (Int)
  E_NAME,    // a variable (Name)
  E_FIELD,   // Name.Field of a function block instance
  E_UNARY,   // Op: Neg or Not
  E_BINARY,  // Op
  E_CALL,    // function Name(Args)
  E_INDEX,   // an element Name[Args] of an array
  E_ERROR,   // what did not parse (already reported)
};

struct Expr {
  ExprKind Kind = E_NAME;
  SrcPos Pos;
  std::string Name;      // upper-cased
  std::string Spelling;  // the name as written, for messages
  std::string Field;
  std::string FieldSpelling;  // Field as written, for messages
  StOp Op = StOp::None;
  std::int64_t Int = 0;
  double Real = 0;
  std::vector<std::unique_ptr<Expr>> Args;
  std::vector<std::string> ArgNames;  // E_CALL: the name before ':=', or empty
  std::vector<std::string> ArgSpellings;  // a STRUCT's initial value: the member names as written
  // Set once by the resolve pass: the expression's own type (a literal's
  // stays "any" until its context gives it one).
  mutable Ty Type = TY_ERROR;
  mutable bool Resolved = false;
  // A fault of this node found while code is made is reported once, however
  // often the lowering looks at the node.
  mutable bool Reported = false;
};
using ExprPtr = std::unique_ptr<Expr>;

// A STRUCT's initial value, (member := value, ...), is held as an E_CALL of
// this name: ArgNames the members, Args their values (nested ones alike).
inline constexpr const char* STRUCT_INIT = "(STRUCT)";
inline bool is_struct_init(const Expr* e) { return e != nullptr && e->Kind == E_CALL && e->Name == STRUCT_INIT; }

enum StmtKind : std::uint8_t {
  S_ASSIGN,
  S_FB_CALL,
  S_IF,
  S_CASE,
  S_FOR,
  S_WHILE,
  S_REPEAT,
  S_EXIT,
  S_CONTINUE,  // on to the loop's next round
  S_RETURN,
  S_INLINE,  // a call of an own function block, expanded: Bodies[0]; its RETURN ends the call
};

struct Stmt;
using StmtList = std::vector<std::unique_ptr<Stmt>>;

struct CaseLabel {
  ExprPtr Low;
  ExprPtr High;  // null for a single value
};

struct CaseBranch {
  std::vector<CaseLabel> Labels;
  StmtList Body;
};

struct FbArg {
  std::string Name;
  SrcPos Pos;
  bool Output = false;  // Name => Target
  ExprPtr Value;        // the input's value, or the output's target variable
};

struct Stmt {
  StmtKind Kind = S_ASSIGN;
  SrcPos Pos;
  ExprPtr Target;  // S_ASSIGN: E_NAME; S_FOR: the control variable
  ExprPtr Value;   // S_ASSIGN value; S_CASE selector; S_FOR start; WHILE/REPEAT condition
  ExprPtr To, By;  // S_FOR
  std::string Instance;      // S_FB_CALL
  std::vector<ExprPtr> InstanceIndex;  // S_FB_CALL of an element of an array of instances, t[i](...)
  std::vector<FbArg> FbArgs;  // S_FB_CALL
  std::vector<ExprPtr> Conds;  // S_IF: IF and ELSIF conditions
  std::vector<StmtList> Bodies;  // S_IF: one per condition; WHILE/FOR/REPEAT: one
  std::vector<CaseBranch> Branches;
  StmtList Else;
  bool HasElse = false;
};

enum DeclSection : std::uint8_t { SEC_VAR, SEC_RETAIN, SEC_CONSTANT };

// The block a declaration stands in. A program's parameters are placed like
// its other variables; VAR_TEMP starts every pass at its initial value;
// VAR_EXTERNAL names a VAR_GLOBAL of the configuration, or, without one, is
// a variable of its own.
enum DeclRole : std::uint8_t { ROLE_VAR, ROLE_INPUT, ROLE_OUTPUT, ROLE_IN_OUT, ROLE_TEMP, ROLE_EXTERNAL, ROLE_GLOBAL };

// The elements of an array, 10001 for anything above 10000: the bounds are
// 64-bit literals, whose product would wrap.
inline std::uint32_t element_count(const std::vector<std::pair<std::int64_t, std::int64_t>>& dims) {
  std::uint64_t n = 1;
  for (const auto& [low, high] : dims) {
    const std::uint64_t k = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low) + 1u;
    if (k > 10000 || n * k > 10000) return 10001u;
    n *= k;
  }
  return static_cast<std::uint32_t>(n);
}

struct Decl {
  std::string Name;
  std::string Spelling;
  SrcPos Pos;
  std::string Type;
  SrcPos TypePos;
  std::string Location;  // as written after AT, upper-cased; empty when unlocated
  SrcPos LocationPos;
  ExprPtr Init;
  std::uint8_t Section = SEC_VAR;
  std::uint8_t Role = ROLE_VAR;
  // An ARRAY: the bounds of each dimension (Type is the element's), and the
  // initial values in element order, repeat counts written out.
  std::vector<std::pair<std::int64_t, std::int64_t>> Dims;
  std::vector<ExprPtr> InitList;
  // Not a variable of its own: another name of this variable (an own block's
  // input that its one call reads straight from the input it is given).
  std::string AliasOf;
};

// A FUNCTION_BLOCK of the user's: its declarations (Role tells inputs,
// outputs, in-outs, temporaries) and its body.
struct BlockDef {
  std::string Name;  // upper-cased
  std::string Spelling;
  SrcPos Pos;
  std::string Result;  // a FUNCTION's type, upper-cased; empty for a FUNCTION_BLOCK
  SrcPos ResultPos;
  std::vector<Decl> Decls;
  StmtList Body;
  // A PROGRAM run as one of several: its variables may have locations.
  bool Program = false;
};

// A TYPE: an enumeration (Values, held as INT), a subrange (Low given) or
// another name (an alias) of an elementary type.
struct EnumValue {
  std::string Name, Spelling;
  SrcPos Pos;
  std::int64_t Value = 0;
};

struct TypeDef {
  std::string Name, Spelling;
  SrcPos Pos, BasePos;
  std::string Base;  // upper-cased
  std::vector<EnumValue> Values;
  ExprPtr Low;   // a subrange's lower bound
  ExprPtr Init;  // the type's initial value
  bool Struct = false;
  std::vector<Decl> Members;  // a STRUCT's
  // An ARRAY type: its bounds (Base is the element's type) and initial values.
  std::vector<std::pair<std::int64_t, std::int64_t>> Dims;
  std::vector<ExprPtr> InitList;
};

// A configuration's TASK and its PROGRAM instance.
struct TaskDecl {
  std::string Name;
  SrcPos Pos;
  std::int64_t IntervalMs = -1;  // -1: no INTERVAL given
};

struct InstanceDecl {
  std::string Name, Spelling, Task, TaskSpelling, Type, TypeSpelling;
  SrcPos Pos, TypePos;
};

struct Program {
  std::string Name;  // as written
  std::string Key;   // upper-cased
  SrcPos Pos;
  std::vector<Decl> Decls;  // the configuration's VAR_GLOBAL first
  StmtList Body;
  // The PROGRAMs as parsed, until join_programs makes them the one above.
  std::vector<BlockDef> Programs;
  std::string Configuration;  // its name as written, or empty
  SrcPos End;                 // where the text ends
  std::vector<TaskDecl> Tasks;
  std::vector<InstanceDecl> Instances;
  std::vector<BlockDef> Blocks;
  std::vector<BlockDef> Functions;
  std::vector<TypeDef> Types;
};

// Makes the PROGRAMs of the files the one program the image runs. One
// PROGRAM with at most one instance of it is that program, its variables
// named as declared. Several PROGRAMs, or several instances, each become
// an instance (named as the configuration names it, else after its
// PROGRAM) that runs once a pass in the order the configuration gives,
// else in the order of the files; their variables are then named
// "instance.variable".
void join_programs(Program& p, std::vector<StMessage>& messages);

// The own blocks that no declaration instances and the own functions that
// nothing calls: they would never be compiled, so their faults would wait
// for their first use.
struct Unused {
  std::vector<std::string> Blocks, Functions;
  bool empty() const { return Blocks.empty() && Functions.empty(); }
};
Unused find_unused(const Program& p);
// Makes p a program that holds one instance of each unused block and calls
// each unused function once, in place of its own PROGRAMs.
void probe_unused(Program& p, const Unused& unused);

// Puts a copy of an own function's body before each statement that calls
// it, on variables of that call's own, and the call's value becomes the
// variable of its result.
void expand_functions(Program& p, std::vector<StMessage>& messages);

// Gives every instance of an own function block its own variables (the
// instance's name, a dot, the member's) and puts a copy of the block's body
// at each call, with the inputs stored before it and the outputs read after.
void expand_blocks(Program& p, std::vector<StMessage>& messages);
ExprPtr clone_expr(const Expr& e);

// What the expansions of blocks and functions build their copies from.
StmtList clone_list(const StmtList& list);
std::unique_ptr<Stmt> clone_stmt(const Stmt& s);
ExprPtr name_expr(const std::string& name, const std::string& spelling, SrcPos at);
Decl clone_decl(const Decl& d);
ExprPtr zero_of(const std::string& type, SrcPos at);  // 0, FALSE, 0.0 or T#0s by the type's name
std::unique_ptr<Stmt> assignment(ExprPtr target, ExprPtr value, SrcPos at);
// Refuses the arrays the compiler cannot make yet.
void check_arrays(const Program& p, std::vector<StMessage>& messages);
// An array of block instances becomes its elements, instances named t[1],
// t[2], ...: an element named with constant indexes is that instance; one
// with a computed index is reached through a CASE on it, whose ELSE reads a
// hidden array of the same bounds with that index, so that an index out of
// bounds raises the bounds fault there.
void expand_instance_arrays(Program& p, std::vector<StMessage>& messages);
// Replaces every TYPE's name in the declarations by its elementary type and
// declares the enumerations' values as constants (State#Idle, and Idle where
// no other enumeration has an Idle). A variable of a type takes the type's
// initial value when it has none; an enumeration's is its first value.
void resolve_types(Program& p, std::vector<StMessage>& messages);


// Parses the files as one text, each with its own line numbers: file k's
// lines are numbered from first_lines[k] (see StProgram::FirstLines).
void parse_program(const std::vector<std::string>& texts, const std::vector<std::uint32_t>& first_lines,
                   Program& out, std::vector<StMessage>& messages);
void add_message(std::vector<StMessage>& m, SrcPos p, std::uint8_t severity, std::string text);
