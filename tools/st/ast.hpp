#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/st/st.hpp"

// The syntax tree of one program and the parser that builds it. Names are
// kept upper-cased: Structured Text is not case-sensitive.

struct SrcPos {
  std::uint32_t Line = 1;
  std::uint32_t Column = 1;
};

enum ExprKind : std::uint8_t {
  E_INT,     // integer literal (Int), with an optional type prefix (Name)
  E_REAL,    // real literal (Real)
  E_BOOL,    // TRUE / FALSE (Int 1 / 0)
  E_TIME,    // T#... in milliseconds (Int)
  E_NAME,    // a variable (Name)
  E_FIELD,   // Name.Field of a function block instance
  E_UNARY,   // Op: '-' or 'N' (NOT)
  E_BINARY,  // Op, see the parser
  E_CALL,    // function Name(Args)
  E_ERROR,   // what did not parse (already reported)
};

struct Expr {
  ExprKind Kind = E_NAME;
  SrcPos Pos;
  std::string Name;      // upper-cased
  std::string Spelling;  // the name as written, for messages
  std::string Field;
  std::string Op;
  std::int64_t Int = 0;
  double Real = 0;
  std::vector<std::unique_ptr<Expr>> Args;
};
using ExprPtr = std::unique_ptr<Expr>;

enum StmtKind : std::uint8_t {
  S_ASSIGN,
  S_FB_CALL,
  S_IF,
  S_CASE,
  S_FOR,
  S_WHILE,
  S_REPEAT,
  S_EXIT,
  S_RETURN,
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
  std::vector<FbArg> FbArgs;  // S_FB_CALL
  std::vector<ExprPtr> Conds;  // S_IF: IF and ELSIF conditions
  std::vector<StmtList> Bodies;  // S_IF: one per condition; WHILE/FOR/REPEAT: one
  std::vector<CaseBranch> Branches;
  StmtList Else;
  bool HasElse = false;
};

enum DeclSection : std::uint8_t { SEC_VAR, SEC_RETAIN, SEC_CONSTANT };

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
};

struct Program {
  std::string Name;  // as written
  std::vector<Decl> Decls;
  StmtList Body;
  SrcPos End;
};

void parse_program(const std::string& text, Program& out, std::vector<StMessage>& messages);
void add_message(std::vector<StMessage>& m, SrcPos p, std::uint8_t severity, std::string text);
