// The lexer and the recursive-descent parser of the Structured Text subset.
// Errors are collected and parsing goes on after each, from the next
// statement or declaration, so one run reports every syntax error of a file.
#include <algorithm>
#include <map>
#include <set>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <numeric>

#include "tools/st/ast.hpp"

namespace {

// Turns source text into a Program tree in two passes: the lexer first stores the whole text as
// tokens, then the parser walks that list by index, which is what lets it look ahead. Text that
// forms no token travels as T_BAD with its message in Text, for the parser to report. Both passes
// add to one message list. A null expression means its error is already reported; the caller then
// skips ahead with recover() and goes on. The list ends in T_END, and the parser's index never
// moves beyond it.
enum TokKind : std::uint8_t { T_END, T_IDENT, T_INT, T_REAL, T_TIME, T_ADDR, T_PUNCT, T_BAD };

struct Token {
  TokKind Kind = T_END;
  SrcPos Pos;
  std::string Text;  // identifiers upper-cased; punctuation as written
  std::string Spelling;  // identifiers as written
  // The value of a T_INT, or the milliseconds of a T_TIME, which may be negative.
  std::int64_t Int = 0;
  double Real = 0;
};

constexpr std::int64_t INT_LIMIT = 0xFFFFFFFFLL;  // the widest integer any type holds
constexpr int MAX_DEPTH = 100;                    // nesting of parentheses and statements
constexpr int MAX_CHAIN = 256;                    // operators of one strength in a row

struct Lexer {
  const std::string& S;
  std::size_t P = 0;
  SrcPos Pos;
  std::vector<StMessage>& Messages;

  // Returning '\0' past the end lets callers look ahead without a bounds test of their own.
  char peek(std::size_t ahead = 0) const { return P + ahead < S.size() ? S[P + ahead] : '\0'; }
  // Columns count bytes from 1 after each newline, so a tab is one column. At the end of the text
  // this does nothing.
  void bump() {
    if (P >= S.size()) return;
    if (S[P] == '\n') {
      ++Pos.Line;
      Pos.Column = 1;
    } else {
      ++Pos.Column;
    }
    ++P;
  }
  void error(SrcPos at, const std::string& text) { add_message(Messages, at, ST_ERROR, text); }

  void skip_space() {
    for (;;) {
      const char c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f') {
        bump();
      } else if (c == '(' && peek(1) == '*') {
        const SrcPos at = Pos;
        bump();
        bump();
        while (P < S.size() && !(peek() == '*' && peek(1) == ')')) bump();
        if (P >= S.size()) {
          error(at, "comment not closed: '(*' without '*)'");
          return;
        }
        bump();
        bump();
      } else if (c == '/' && peek(1) == '/') {
        while (P < S.size() && peek() != '\n') bump();
      } else if (c == '{') {
        pragma();
      } else {
        return;
      }
    }
  }

  // A pragma is a note to a tool; one this compiler does not know is passed
  // over with a warning, as other tools do. Code between {{ and }} is
  // another language's, which the controller cannot run: an error.
  void pragma() {
    const SrcPos at = Pos;
    const bool code = peek(1) == '{';
    const std::size_t start = P;
    while (P < S.size() && !(peek() == '}' && (!code || peek(1) == '}'))) bump();
    if (P >= S.size()) {
      error(at, code ? "inline code not closed: '{{' without '}}'" : "pragma not closed: '{' without '}'");
      return;
    }
    bump();
    if (code) {
      bump();
      error(at, "inline code {{ ... }} is another language's: the controller runs Structured Text only");
      return;
    }
    std::string text = S.substr(start, P - start);
    for (char& ch : text)
      if (ch == '\n' || ch == '\r' || ch == '\t') ch = ' ';
    if (text.size() > 40) text = text.substr(0, 36) + " ...}";
    add_message(Messages, at, ST_WARNING, "pragma " + text + " is ignored");
  }

  static bool ident_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  }

  // Digits of `base` with '_' separators; false on overflow or no digit.
  bool digits(int base, std::int64_t& value) {
    value = 0;
    bool any = false, overflow = false;
    for (;;) {
      const char c = peek();
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else if (c == '_') {
        bump();
        continue;
      }
      // A digit too large for the base ends the number without being consumed, which leaves the
      // caller to decide whether what follows is an error.
      if (d < 0 || d >= base) break;
      any = true;
      // Tests before multiplying, so value never exceeds INT_LIMIT. In base 10 with value
      // 429496729, a 5 still fits and gives 4294967295, while a 6 overflows. Scanning goes on
      // after an overflow so that the whole literal is consumed.
      if (value > (INT_LIMIT - d) / base) overflow = true;
      else value = value * base + d;
      bump();
    }
    return any && !overflow;
  }

  // T#1s500ms, T#-2.5s, TIME#1h, T#1500us; the part after '#'. Worked out in
  // whole nanoseconds, so that a literal that is not a whole number of
  // milliseconds (the timers' unit) is found rather than rounded.
  void time_literal(Token& t) {
    constexpr std::int64_t LIMIT_NS = 4294967295LL * 1000000;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      bump();
    }
    std::int64_t total = 0;
    bool any = false;
    while (std::isdigit(static_cast<unsigned char>(peek())) != 0) {
      std::int64_t whole = 0, fraction = 0, tenths = 1;
      bool point = false, overflow = false;
      while (std::isdigit(static_cast<unsigned char>(peek())) != 0 || peek() == '_' || peek() == '.') {
        const char c = peek();
        bump();
        if (c == '_') continue;
        if (c == '.') {
          overflow |= point;
          point = true;
        } else if (!point) {
          if (whole > LIMIT_NS / 10) overflow = true;
          else whole = whole * 10 + (c - '0');
        } else if (tenths < 1000000000) {
          fraction = fraction * 10 + (c - '0');
          tenths *= 10;
        } else {
          overflow |= c != '0';
        }
      }
      std::string unit;
      while (std::isalpha(static_cast<unsigned char>(peek())) != 0) {
        unit += static_cast<char>(std::tolower(static_cast<unsigned char>(peek())));
        bump();
      }
      const std::int64_t scale = time_unit_ns(unit);
      if (scale == 0) {
        t.Kind = T_BAD;
        t.Text = "time literal: unit '" + unit + "' is not d, h, m, s, ms, us or ns";
        return;
      }
      const std::int64_t g = std::gcd(scale, tenths);
      if (overflow || whole > LIMIT_NS / scale || fraction % (tenths / g) != 0) {
        t.Kind = T_BAD;
        t.Text = overflow || whole > LIMIT_NS / scale ? "time literal above 4294967295 ms"
                                                       : "time literal is not a whole number of milliseconds";
        return;
      }
      total += whole * scale + fraction / (tenths / g) * (scale / g);
      if (total > LIMIT_NS) break;
      any = true;
      if (peek() == '_') bump();
    }
    if (!any || total > LIMIT_NS || total % 1000000 != 0) {
      t.Kind = T_BAD;
      t.Text = !any ? "time literal without a value"
               : total > LIMIT_NS ? "time literal above 4294967295 ms"
                                  : "time literal is not a whole number of milliseconds";
      return;
    }
    t.Kind = T_TIME;
    t.Int = total / 1000000;
    if (negative) t.Int = -t.Int;
  }

  static std::int64_t time_unit_ns(const std::string& unit) {
    if (unit == "d") return 86400000000000LL;
    if (unit == "h") return 3600000000000LL;
    if (unit == "m") return 60000000000LL;
    if (unit == "s") return 1000000000LL;
    if (unit == "ms") return 1000000LL;
    if (unit == "us") return 1000LL;
    if (unit == "ns") return 1LL;
    return 0;
  }

  void number(Token& t) {
    std::int64_t v = 0;
    const std::size_t start = P;
    // On failure the rest of the word is skipped too, so that one bad literal yields one T_BAD
    // token and not a trail of further errors.
    if (!digits(10, v)) {
      t.Kind = T_BAD;
      t.Text = "integer literal out of range";
      while (ident_char(peek())) bump();
      return;
    }
    // What was read so far is the base: in "16#FF" v is 16 and the digits after '#' give 255.
    if (peek() == '#') {
      bump();
      if (v != 2 && v != 8 && v != 16) {
        t.Kind = T_BAD;
        t.Text = "base " + std::to_string(v) + " is not 2, 8 or 16";
        while (ident_char(peek())) bump();
        return;
      }
      std::int64_t based = 0;
      // The second test catches a digit outside the base: in "2#12" digits() stops at the 2, which
      // is still part of the word.
      if (!digits(static_cast<int>(v), based) || ident_char(peek())) {
        t.Kind = T_BAD;
        t.Text = "bad digits in a base-" + std::to_string(v) + " literal";
        while (ident_char(peek())) bump();
        return;
      }
      t.Kind = T_INT;
      t.Int = based;
      return;
    }
    // The dot counts only with a digit after it, so a range such as "3..4" stays two integers with
    // ".." between them.
    if (peek() == '.' && std::isdigit(static_cast<unsigned char>(peek(1))) != 0) {
      bump();
      std::int64_t frac = 0;
      // Called only to move past the digits. The value comes from the text below, so a fraction
      // too long for frac does no harm.
      digits(10, frac);
      if (peek() == 'e' || peek() == 'E') {
        bump();
        if (peek() == '+' || peek() == '-') bump();
        std::int64_t e = 0;
        if (!digits(10, e)) {
          t.Kind = T_BAD;
          t.Text = "exponent without digits";
          return;
        }
      }
      // strtod would stop at a '_', so the separators are dropped first: "1_000.5e3" is converted
      // as "1000.5e3", giving 1000500.
      std::string text;
      for (std::size_t i = start; i < P; ++i)
        if (S[i] != '_') text += S[i];
      t.Kind = T_REAL;
      t.Real = std::strtod(text.c_str(), nullptr);
      return;
    }
    if (ident_char(peek())) {
      t.Kind = T_BAD;
      t.Text = "a number runs into letters";
      while (ident_char(peek())) bump();
      return;
    }
    t.Kind = T_INT;
    t.Int = v;
  }

  Token next() {
    skip_space();
    Token t;
    t.Pos = Pos;
    const char c = peek();
    if (c == '\0') return t;
    if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
      number(t);
      return t;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_') {
      while (ident_char(peek())) {
        t.Text += static_cast<char>(std::toupper(static_cast<unsigned char>(peek())));
        t.Spelling += peek();
        bump();
      }
      t.Kind = T_IDENT;
      // T#5s is a time; T#Idle the value Idle of an enumeration named T.
      if ((t.Text == "T" || t.Text == "TIME") && peek() == '#' && std::isalpha(static_cast<unsigned char>(peek(1))) == 0) {
        bump();
        time_literal(t);
      }
      return t;
    }
    if (c == '%') {
      bump();
      t.Text = "%";
      while (ident_char(peek()) || peek() == '.') {
        t.Text += static_cast<char>(std::toupper(static_cast<unsigned char>(peek())));
        bump();
      }
      t.Kind = T_ADDR;
      return t;
    }
    static const char* const TWO[] = {":=", "=>", "<=", ">=", "<>", "**", ".."};
    for (const char* two : TWO) {
      if (c == two[0] && peek(1) == two[1]) {
        bump();
        bump();
        t.Kind = T_PUNCT;
        t.Text = two;
        return t;
      }
    }
    if (std::string("()+-*/=<>,;:.&#[]").find(c) != std::string::npos) {
      bump();
      t.Kind = T_PUNCT;
      t.Text = std::string(1, c);
      return t;
    }
    if (c == '\'' || c == '"') {
      // A character string, taken whole to its closing quote ($' or $" is a
      // quote inside it) so that it is one error, not one per character.
      bump();
      while (peek() != '\0' && peek() != '\n' && peek() != c) {
        if (peek() == '$' && peek(1) != '\0' && peek(1) != '\n') bump();
        bump();
      }
      if (peek() == c) bump();
      t.Kind = T_BAD;
      t.Text = std::string("text in quotes is a ") + (c == '"' ? "WSTRING" : "STRING")
               + " value: the run-time has no cells for text";
      return t;
    }
    bump();
    t.Kind = T_BAD;
    t.Text = std::string("unexpected character '") + (std::isprint(static_cast<unsigned char>(c)) ? std::string(1, c) : "?") + "'";
    return t;
  }
};

bool is_keyword(const std::string& s) {
  static const char* const KEYWORDS[]
      = {"PROGRAM", "END_PROGRAM", "VAR", "END_VAR", "AT", "IF", "THEN", "ELSIF", "ELSE",
         "END_IF", "CASE", "OF", "END_CASE", "FOR", "TO", "BY", "DO", "END_FOR", "WHILE",
         "END_WHILE", "REPEAT", "UNTIL", "END_REPEAT", "EXIT", "CONTINUE", "RETURN", "AND", "OR", "XOR",
         "NOT", "MOD", "TRUE", "FALSE", "RETAIN", "CONSTANT", "VAR_GLOBAL", "VAR_INPUT",
         "VAR_OUTPUT", "VAR_IN_OUT", "VAR_TEMP", "VAR_EXTERNAL", "FUNCTION", "FUNCTION_BLOCK",
         "END_FUNCTION", "END_FUNCTION_BLOCK", "TYPE", "END_TYPE", "CONFIGURATION", "END_CONFIGURATION",
         "RESOURCE", "END_RESOURCE", "TASK"};
  for (const char* k : KEYWORDS)
    if (s == k) return true;
  return false;
}

struct Parser {
  std::vector<Token> Toks;
  std::size_t I = 0;
  std::vector<StMessage>& Messages;
  int Depth = 0;
  // Locations written in statements (IF %IX0.1 THEN), by text, with where
  // each was first seen: each becomes a variable of the program at its cell.
  std::map<std::string, SrcPos> Direct;
  std::set<std::string> Unnamed;  // locations declared without a name

  const Token& cur() const { return Toks[I]; }
  const Token& ahead(std::size_t n) const {
    return Toks[I + n < Toks.size() ? I + n : Toks.size() - 1];
  }
  void advance() {
    if (I + 1 < Toks.size()) ++I;
  }
  bool is(const char* text) const {
    return (cur().Kind == T_PUNCT || cur().Kind == T_IDENT) && cur().Text == text;
  }
  // The head of a VAR ... END_VAR block: VAR or a VAR_ word. A name that
  // only starts with those letters (Var1, Variant, VAR_X := 1) begins a
  // statement instead.
  bool at_var_block() const {
    if (cur().Kind != T_IDENT) return false;
    const std::string& t = cur().Text;
    if (t == "VAR") return true;
    if (t.rfind("VAR_", 0) != 0) return false;
    const Token& next = ahead(1);
    return !(next.Kind == T_PUNCT && (next.Text == ":=" || next.Text == "." || next.Text == "["
                                      || next.Text == "(" || next.Text == "=>"));
  }
  bool accept(const char* text) {
    if (!is(text)) return false;
    advance();
    return true;
  }
  void error(SrcPos at, const std::string& text) { add_message(Messages, at, ST_ERROR, text); }
  std::string describe(const Token& t) const {
    switch (t.Kind) {
      case T_END: return "the end of the file";
      case T_INT: case T_REAL: case T_TIME: return "a literal";
      default: return "'" + t.Text + "'";
    }
  }
  // Reports a missing token; false so callers can give up on the statement.
  bool expect(const char* text) {
    if (accept(text)) return true;
    error(cur().Pos, std::string("expected '") + text + "' before " + describe(cur()));
    return false;
  }

  // Skips to just after the next ';' or to a keyword that ends a block.
  void recover() {
    while (cur().Kind != T_END) {
      if (accept(";")) return;
      // These keywords are left in place for the block they end. The call can therefore return
      // without having moved, and loops that use it need their own guard against standing still.
      if (cur().Kind == T_IDENT
          && (cur().Text == "END_IF" || cur().Text == "END_FOR" || cur().Text == "END_WHILE"
              || cur().Text == "END_REPEAT" || cur().Text == "END_CASE" || cur().Text == "ELSE"
              || cur().Text == "ELSIF" || cur().Text == "UNTIL" || cur().Text == "END_PROGRAM"
              || cur().Text == "END_VAR"))
        return;
      advance();
    }
  }

  ExprPtr make(ExprKind k, SrcPos p) {
    auto e = std::make_unique<Expr>();
    e->Kind = k;
    e->Pos = p;
    return e;
  }

  ExprPtr binary(StOp op, ExprPtr a, ExprPtr b, SrcPos p) {
    ExprPtr e = make(E_BINARY, p);
    e->Op = op;
    e->Args.push_back(std::move(a));
    e->Args.push_back(std::move(b));
    return e;
  }

  // The binary operator at the current token, or null. `**` is taken apart
  // in unary(): it binds tighter than a sign and groups to the right.
  const OpInfo* binary_here() const {
    if (cur().Kind != T_PUNCT && cur().Kind != T_IDENT) return nullptr;
    for (const OpInfo& o : OPERATORS)
      if (o.Precedence > 0 && o.Op != StOp::Pow && cur().Text == o.Text) return &o;
    return nullptr;
  }

  // A whole expression (or, with min_precedence, one whose operators bind
  // at least that tightly). Depth counts parentheses, arguments and signs,
  // not precedence levels, so ordinary expressions nest as deep as written.
  ExprPtr expr(std::uint8_t min_precedence = 1) {
    if (Depth > MAX_DEPTH) {
      error(cur().Pos, "expression nested too deeply");
      return nullptr;
    }
    ++Depth;
    ExprPtr e = climb(min_precedence);
    --Depth;
    return e;
  }

  ExprPtr climb(std::uint8_t min_precedence) {
    ExprPtr left = unary();
    int chain = 0;
    for (;;) {
      const OpInfo* o = binary_here();
      if (o == nullptr || o->Precedence < min_precedence || !left) return left;
      if (++chain > MAX_CHAIN) {
        error(cur().Pos, "expression too long: more than " + std::to_string(MAX_CHAIN) + " operators in a row");
        return nullptr;
      }
      const SrcPos p = cur().Pos;
      advance();
      ExprPtr right = climb(static_cast<std::uint8_t>(o->Precedence + 1));
      if (!right) return nullptr;
      left = binary(o->Op, std::move(left), std::move(right), p);
    }
  }

  ExprPtr unary() {
    const SrcPos p = cur().Pos;
    if (accept("-") || accept("NOT")) {
      const bool is_not = Toks[I - 1].Text == "NOT";
      if (Depth > MAX_DEPTH) {
        error(p, "expression nested too deeply");
        return nullptr;
      }
      ++Depth;
      ExprPtr a = unary();
      --Depth;
      if (!a) return nullptr;
      ExprPtr e = make(E_UNARY, p);
      e->Op = is_not ? StOp::Not : StOp::Neg;
      e->Args.push_back(std::move(a));
      return e;
    }
    if (accept("+")) return unary();
    ExprPtr base = primary();
    if (base && is("**")) {
      const SrcPos q = cur().Pos;
      advance();
      ExprPtr exponent = unary();
      if (!exponent) return nullptr;
      return binary(StOp::Pow, std::move(base), std::move(exponent), q);
    }
    return base;
  }

  // The standard functions that are the operators, as programs translated
  // from function block diagrams write them: ADD(a, b, c) is a + b + c,
  // SUB(a, b) is a - b.
  ExprPtr operator_function(ExprPtr call) {
    static const struct {
      const char* Name;
      StOp Op;
      bool Extensible;
    } FUNCTIONS[] = {{"ADD", StOp::Add, true}, {"MUL", StOp::Mul, true}, {"AND", StOp::And, true},
                     {"OR", StOp::Or, true},   {"XOR", StOp::Xor, true}, {"SUB", StOp::Sub, false},
                     {"DIV", StOp::Div, false}, {"MOD", StOp::Mod, false}, {"EXPT", StOp::Pow, false}};
    for (const auto& f : FUNCTIONS) {
      if (call->Name != f.Name) continue;
      const bool named = std::any_of(call->ArgNames.begin(), call->ArgNames.end(), [](const std::string& n) { return !n.empty(); });
      const std::size_t n = call->Args.size();
      if (named || n < 2 || (!f.Extensible && n != 2)) {
        error(call->Pos, call->Spelling + " takes " + (f.Extensible ? "two or more inputs" : "two inputs") + ", given by position");
        return nullptr;
      }
      ExprPtr left = std::move(call->Args[0]);
      for (std::size_t i = 1; i < n; ++i) left = binary(f.Op, std::move(left), std::move(call->Args[i]), call->Pos);
      return left;
    }
    return call;
  }

  ExprPtr typed_literal(const Token& prefix) {
    advance();  // '#'
    if (cur().Kind == T_IDENT && cur().Text != "TRUE" && cur().Text != "FALSE") {
      // An enumeration's value named with its type: State#Idle.
      ExprPtr v = make(E_NAME, prefix.Pos);
      v->Name = prefix.Text + "#" + cur().Text;
      v->Spelling = prefix.Spelling + "#" + cur().Spelling;
      advance();
      return v;
    }
    ExprPtr e = make(E_INT, prefix.Pos);
    e->Name = prefix.Text;
    bool negative = false;
    if (accept("-")) negative = true;
    const Token& t = cur();
    if (t.Kind == T_INT) {
      e->Int = negative ? -t.Int : t.Int;
    } else if (t.Kind == T_REAL) {
      e->Kind = E_REAL;
      e->Real = negative ? -t.Real : t.Real;
    } else if (t.Kind == T_IDENT && (t.Text == "TRUE" || t.Text == "FALSE")) {
      e->Int = t.Text == "TRUE" ? 1 : 0;
    } else {
      error(t.Pos, prefix.Text + "# needs a number");
      return nullptr;
    }
    advance();
    return e;
  }

  ExprPtr primary() {
    const Token t = cur();
    switch (t.Kind) {
      case T_INT: {
        advance();
        ExprPtr e = make(E_INT, t.Pos);
        e->Int = t.Int;
        return e;
      }
      case T_REAL: {
        advance();
        ExprPtr e = make(E_REAL, t.Pos);
        e->Real = t.Real;
        return e;
      }
      case T_TIME: {
        advance();
        ExprPtr e = make(E_TIME, t.Pos);
        e->Int = t.Int;
        return e;
      }
      case T_BAD: error(t.Pos, t.Text); advance(); return nullptr;
      default: break;
    }
    if (accept("(")) {
      ExprPtr e = expr();
      if (!e || !expect(")")) return nullptr;
      return e;
    }
    if (t.Kind == T_ADDR) {
      advance();
      Direct.emplace(t.Text, t.Pos);
      ExprPtr e = make(E_NAME, t.Pos);
      e->Name = e->Spelling = t.Text;
      return e;
    }
    if (t.Kind != T_IDENT) {
      error(t.Pos, "expected an expression before " + describe(t));
      return nullptr;
    }
    if (t.Text == "TRUE" || t.Text == "FALSE") {
      advance();
      ExprPtr e = make(E_BOOL, t.Pos);
      e->Int = t.Text == "TRUE" ? 1 : 0;
      return e;
    }
    const bool operator_keyword = (t.Text == "AND" || t.Text == "OR" || t.Text == "XOR" || t.Text == "MOD") && ahead(1).Text == "(";
    if (is_keyword(t.Text) && !operator_keyword) {
      error(t.Pos, "expected an expression before '" + t.Text + "'");
      return nullptr;
    }
    advance();
    if (is("#")) return typed_literal(t);
    if (accept("(")) {
      ExprPtr e = make(E_CALL, t.Pos);
      e->Name = t.Text;
      e->Spelling = t.Spelling;
      if (!accept(")")) {
        for (;;) {
          std::string name;
          if (cur().Kind == T_IDENT && ahead(1).Kind == T_PUNCT && (ahead(1).Text == ":=" || ahead(1).Text == "=>")) {
            // An output's target is kept under its name with '>' before it.
            name = (ahead(1).Text == "=>" ? ">" : "") + cur().Text;
            advance();
            advance();
          }
          ExprPtr a = expr();
          if (!a) return nullptr;
          e->Args.push_back(std::move(a));
          e->ArgNames.push_back(name);
          if (accept(")")) break;
          if (!expect(",")) return nullptr;
        }
      }
      return operator_function(std::move(e));
    }
    // A path of members and indexes: r.tl.x, valve[3].open, pts[i].v[j].
    // The indexes are taken in order whatever member they follow: the
    // structures' members are arrays of their own (pts.v holds every v).
    std::string path = t.Text, spelled = t.Spelling;
    std::vector<ExprPtr> indexes;
    for (;;) {
      if (accept(".")) {
        if (cur().Kind != T_IDENT) {
          error(cur().Pos, "expected a field name after '.'");
          return nullptr;
        }
        path += "." + cur().Text;
        spelled += "." + cur().Spelling;
        advance();
      } else if (accept("[")) {
        do {
          ExprPtr i = expr();
          if (!i) return nullptr;
          indexes.push_back(std::move(i));
        } while (accept(","));
        if (!expect("]")) return nullptr;
      } else {
        break;
      }
    }
    if (!indexes.empty()) {
      ExprPtr e = make(E_INDEX, t.Pos);
      e->Name = path;
      e->Spelling = spelled;
      e->Args = std::move(indexes);
      return e;
    }
    if (path != t.Text) {
      ExprPtr e = make(E_FIELD, t.Pos);
      e->Name = t.Text;
      e->Spelling = t.Spelling;
      e->Field = path.substr(t.Text.size() + 1);
      e->FieldSpelling = spelled.substr(t.Spelling.size() + 1);
      return e;
    }
    ExprPtr e = make(E_NAME, t.Pos);
    e->Name = t.Text;
    e->Spelling = t.Spelling;
    return e;
  }

  // --- statements ---------------------------------------------------------

  // END_PROGRAM ends every block: a block left open is reported at its
  // opening, and the program's end is still seen.
  bool at_block_end(std::initializer_list<const char*> ends) const {
    if (cur().Kind == T_END || is("END_PROGRAM") || at_unit_start()) return true;
    for (const char* e : ends)
      if (is(e)) return true;
    return false;
  }

  // What opens the next unit (of this file or the next) never stands in a
  // program's body.
  bool at_unit_start() const {
    return is("PROGRAM") || is("CONFIGURATION") || is("FUNCTION_BLOCK") || is("FUNCTION") || is("TYPE");
  }

  // Inside CASE: the start of the next branch's labels ("5:", "1, 2:", "3..4:",
  // "Idle:", "State#Idle:", "INT#5:").
  bool at_case_label() const {
    std::size_t n = 0;
    if (cur().Kind == T_PUNCT && cur().Text == "-") n = 1;
    const Token& t = ahead(n);
    if (t.Kind == T_INT) return true;
    if (t.Kind != T_IDENT) return false;
    // A typed value names its type first: the label is what follows '#'.
    const Token& hash = ahead(n + 1);
    if (hash.Kind == T_PUNCT && hash.Text == "#") {
      const Token& value = ahead(n + 2);
      if (value.Kind == T_INT) return true;
      if (value.Kind != T_IDENT) return false;
      n += 2;
    }
    const Token& after = ahead(n + 1);
    return after.Kind == T_PUNCT && (after.Text == ":" || after.Text == "," || after.Text == "..");
  }

  StmtList block(std::initializer_list<const char*> ends, bool in_case = false) {
    StmtList out;
    // The closing keyword is left for the caller. With in_case set, the next branch's labels end
    // the list too, since a CASE branch has no closing keyword.
    while (!at_block_end(ends) && !(in_case && at_case_label())) {
      const std::size_t before = I;
      if (Depth > MAX_DEPTH) {
        // Going straight to the end of the file closes all the open blocks, instead of repeating
        // this message for each deeper statement.
        error(cur().Pos, "statements nested too deeply");
        while (cur().Kind != T_END) advance();
        break;
      }
      ++Depth;
      std::unique_ptr<Stmt> s = statement();
      --Depth;
      // Null stands for an empty statement or one whose error is already reported; neither enters
      // the list.
      if (s) out.push_back(std::move(s));
      if (I == before) advance();  // never stand still on a token nothing takes
    }
    return out;
  }

  std::unique_ptr<Stmt> new_stmt(StmtKind k, SrcPos p) {
    auto s = std::make_unique<Stmt>();
    s->Kind = k;
    s->Pos = p;
    return s;
  }

  // The keyword that closes a statement opened at `opened` (IF ... END_IF);
  // when it is missing, the message points at the opening.
  bool end_keyword(const char* kw, SrcPos opened, const char* opener) {
    if (accept(kw)) {
      accept(";");
      return true;
    }
    error(opened, std::string(opener) + " without " + kw + " (found " + describe(cur()) + " at line "
                      + std::to_string(cur().Pos.Line) + ")");
    return false;
  }

  std::unique_ptr<Stmt> statement() {
    const Token t = cur();
    if (accept(";")) return nullptr;  // empty statement
    if (t.Kind != T_IDENT && t.Kind != T_ADDR) {
      error(t.Pos, "expected a statement before " + describe(t));
      recover();
      return nullptr;
    }
    const std::string& k = t.Text;
    if (k == "IF") return if_stmt();
    if (k == "CASE") return case_stmt();
    if (k == "FOR") return for_stmt();
    if (k == "WHILE") return while_stmt();
    if (k == "REPEAT") return repeat_stmt();
    if (k == "EXIT" || k == "CONTINUE" || k == "RETURN") {
      advance();
      auto s = new_stmt(k == "EXIT" ? S_EXIT : k == "CONTINUE" ? S_CONTINUE : S_RETURN, t.Pos);
      if (!expect(";")) recover();
      return s;
    }
    if (is_keyword(k)) {
      error(t.Pos, "expected a statement before '" + k + "'");
      recover();
      return nullptr;
    }
    if (ahead(1).Kind == T_PUNCT && ahead(1).Text == "(") return fb_call();
    ExprPtr target = primary();
    if (!target) {
      recover();
      return nullptr;
    }
    if (target->Kind == E_INDEX && is("(") && target->Name.find('.') == std::string::npos) {
      // t[i](IN := ...): an element of an array of instances
      auto call = new_stmt(S_FB_CALL, t.Pos);
      call->Instance = target->Name;
      call->InstanceIndex = std::move(target->Args);
      return fb_call_args(std::move(call), target->Spelling);
    }
    auto s = new_stmt(S_ASSIGN, t.Pos);
    if (!expect(":=")) {
      recover();
      return nullptr;
    }
    s->Target = std::move(target);
    s->Value = expr();
    // A value that did not parse was reported; the statement stays, so that
    // its target still counts as written.
    if (!s->Value) {
      s->Value = make(E_ERROR, cur().Pos);
      recover();
      return s;
    }
    if (!expect(";")) recover();
    return s;
  }

  std::unique_ptr<Stmt> fb_call() {
    auto s = new_stmt(S_FB_CALL, cur().Pos);
    s->Instance = cur().Text;
    const std::string spelled = cur().Spelling;
    advance();
    return fb_call_args(std::move(s), spelled);
  }

  // From the '(' of a call to its ';'.
  std::unique_ptr<Stmt> fb_call_args(std::unique_ptr<Stmt> s, const std::string& spelled) {
    advance();  // '('
    if (!accept(")")) {
      for (;;) {
        if (cur().Kind != T_IDENT || ahead(1).Kind != T_PUNCT
            || (ahead(1).Text != ":=" && ahead(1).Text != "=>")) {
          error(cur().Pos, "function block inputs are named: " + spelled + "(IN := ...)");
          recover();
          return nullptr;
        }
        FbArg a;
        a.Name = cur().Text;
        a.Pos = cur().Pos;
        advance();
        a.Output = cur().Text == "=>";
        advance();
        a.Value = a.Output ? primary() : expr();
        if (!a.Value) {
          recover();
          return nullptr;
        }
        s->FbArgs.push_back(std::move(a));
        if (accept(")")) break;
        if (!expect(",")) {
          recover();
          return nullptr;
        }
      }
    }
    if (!expect(";")) recover();
    return s;
  }

  std::unique_ptr<Stmt> if_stmt() {
    auto s = new_stmt(S_IF, cur().Pos);
    advance();
    for (;;) {
      ExprPtr c = expr();
      if (!c) {
        recover();
        c = make(E_ERROR, cur().Pos);
      }
      if (!expect("THEN")) recover();
      s->Conds.push_back(std::move(c));
      s->Bodies.push_back(block({"ELSIF", "ELSEIF", "ELSE", "END_IF"}));
      if (accept("ELSIF")) continue;
      if (is("ELSEIF")) {
        error(cur().Pos, "ELSEIF is written ELSIF");
        advance();
        continue;
      }
      break;
    }
    if (accept("ELSE")) {
      s->HasElse = true;
      s->Else = block({"END_IF"});
    }
    end_keyword("END_IF", s->Pos, "IF");
    return s;
  }

  bool case_label(CaseBranch& b) {
    CaseLabel l;
    l.Low = expr(SUM_PRECEDENCE);  // a sum: no comparison or '..' inside
    if (!l.Low) return false;
    if (accept("..")) {
      l.High = expr(SUM_PRECEDENCE);
      if (!l.High) return false;
    }
    b.Labels.push_back(std::move(l));
    return true;
  }

  std::unique_ptr<Stmt> case_stmt() {
    auto s = new_stmt(S_CASE, cur().Pos);
    advance();
    s->Value = expr();
    if (!s->Value || !expect("OF")) {
      recover();
      return s->Value ? std::move(s) : nullptr;
    }
    std::size_t last = Toks.size();
    while (!at_block_end({"ELSE", "END_CASE"})) {
      if (I == last) advance();
      last = I;
      if (at_block_end({"ELSE", "END_CASE"})) break;
      CaseBranch b;
      bool ok = case_label(b);
      while (ok && accept(",")) ok = case_label(b);
      if (!ok || !expect(":")) {
        recover();
        if (I + 1 >= Toks.size()) break;
        continue;
      }
      b.Body = block({"ELSE", "END_CASE"}, true);
      s->Branches.push_back(std::move(b));
    }
    if (accept("ELSE")) {
      s->HasElse = true;
      s->Else = block({"END_CASE"});
    }
    end_keyword("END_CASE", s->Pos, "CASE");
    return s;
  }

  std::unique_ptr<Stmt> for_stmt() {
    auto s = new_stmt(S_FOR, cur().Pos);
    advance();
    if (cur().Kind != T_IDENT || is_keyword(cur().Text)) {
      error(cur().Pos, "FOR needs a control variable");
      recover();
      return nullptr;
    }
    s->Target = make(E_NAME, cur().Pos);
    s->Target->Name = cur().Text;
    s->Target->Spelling = cur().Spelling;
    advance();
    if (!expect(":=") || !(s->Value = expr()) || !expect("TO") || !(s->To = expr())) {
      recover();
      return nullptr;
    }
    if (accept("BY") && !(s->By = expr())) {
      recover();
      return nullptr;
    }
    if (!expect("DO")) recover();
    s->Bodies.push_back(block({"END_FOR"}));
    end_keyword("END_FOR", s->Pos, "FOR");
    return s;
  }

  std::unique_ptr<Stmt> while_stmt() {
    auto s = new_stmt(S_WHILE, cur().Pos);
    advance();
    s->Value = expr();
    if (!s->Value || !expect("DO")) recover();
    s->Bodies.push_back(block({"END_WHILE"}));
    end_keyword("END_WHILE", s->Pos, "WHILE");
    return s->Value ? std::move(s) : nullptr;
  }

  std::unique_ptr<Stmt> repeat_stmt() {
    auto s = new_stmt(S_REPEAT, cur().Pos);
    advance();
    s->Bodies.push_back(block({"UNTIL", "END_REPEAT"}));
    if (expect("UNTIL")) {
      s->Value = expr();
      if (!s->Value) recover();
    }
    end_keyword("END_REPEAT", s->Pos, "REPEAT");
    return s->Value ? std::move(s) : nullptr;
  }

  // --- declarations -------------------------------------------------------

  // A VAR ... END_VAR block of any kind; `in_program` tells where it stands
  // (a program's parameters, or a configuration's globals).
  void var_block(std::vector<Decl>& out, bool in_program) {
    const Token head = cur();
    advance();
    std::uint8_t section = SEC_VAR;
    std::uint8_t role = ROLE_VAR;
    if (head.Text == "VAR_INPUT") role = ROLE_INPUT;
    else if (head.Text == "VAR_OUTPUT") role = ROLE_OUTPUT;
    else if (head.Text == "VAR_IN_OUT") role = ROLE_IN_OUT;
    else if (head.Text == "VAR_TEMP") role = ROLE_TEMP;
    else if (head.Text == "VAR_EXTERNAL") role = ROLE_EXTERNAL;
    else if (head.Text == "VAR_GLOBAL") role = ROLE_GLOBAL;
    else if (head.Text != "VAR") error(head.Pos, head.Spelling + " is not a kind of variable block");
    if (in_program && role == ROLE_GLOBAL)
      error(head.Pos, "VAR_GLOBAL belongs to a configuration: declare the program's own variables in VAR, "
                      "and name a configuration's globals in VAR_EXTERNAL");
    if (!in_program && role != ROLE_GLOBAL) error(head.Pos, "a configuration declares its variables in VAR_GLOBAL");
    if (accept("RETAIN")) section = SEC_RETAIN;
    else if (accept("CONSTANT")) section = SEC_CONSTANT;
    if (is("NON_RETAIN")) advance();
    std::size_t last = Toks.size();
    while (!at_block_end({"END_VAR", "BEGIN", "END_CONFIGURATION", "END_RESOURCE"})) {
      if (I == last) advance();  // a recovery that stopped on a keyword nothing here takes
      last = I;
      if (at_block_end({"END_VAR", "BEGIN", "END_CONFIGURATION", "END_RESOURCE"})) break;
      std::vector<Decl> names;
      bool ok = true;
      // A located variable without a name (AT %IX1.1 : BOOL): the location is
      // its name, as where a statement reads or writes it.
      const bool unnamed = is("AT") && ahead(1).Kind == T_ADDR;
      if (unnamed) {
        Decl d;
        d.Name = d.Spelling = ahead(1).Text;
        d.Pos = cur().Pos;
        d.Section = section;
        d.Role = role;
        names.push_back(std::move(d));
        Unnamed.insert(ahead(1).Text);
      } else if (cur().Kind != T_IDENT || is_keyword(cur().Text)) {
        error(cur().Pos, "expected a variable name before " + describe(cur()));
        recover();
        continue;
      }
      for (; !unnamed;) {
        Decl d;
        d.Name = cur().Text;
        d.Spelling = cur().Spelling;
        d.Pos = cur().Pos;
        d.Section = section;
        d.Role = role;
        advance();
        names.push_back(std::move(d));
        if (!accept(",")) break;
        if (cur().Kind != T_IDENT || is_keyword(cur().Text)) {
          error(cur().Pos, "expected a variable name after ','");
          ok = false;
          break;
        }
      }
      std::string location;
      SrcPos location_pos;
      if (ok && accept("AT")) {
        location_pos = cur().Pos;
        if (cur().Kind != T_ADDR && cur().Kind != T_IDENT) {
          error(cur().Pos, "expected a location after AT (%IX5, %QX3, %MW100, M100 ...)");
          ok = false;
        } else {
          location = cur().Text;
          advance();
        }
        if (names.size() > 1) {
          error(location_pos, "one location for several variables: give each its own AT");
          ok = false;
        }
      }
      if (!ok || !expect(":") || cur().Kind != T_IDENT) {
        if (ok && cur().Kind != T_IDENT) error(cur().Pos, "expected a type name");
        recover();
        continue;
      }
      if (!type_and_value(names)) {
        recover();
        continue;
      }
      for (Decl& d : names) {
        d.Location = location;
        d.LocationPos = location_pos;
        out.push_back(std::move(d));
      }
      if (!expect(";")) recover();
    }
    expect("END_VAR");
  }

  ExprPtr clone(const Expr& e) { return clone_expr(e); }

  // After a declaration's ':': [ARRAY [..] OF] type [:= value or list], given
  // to each of the names declared together. False on a syntax error (told).
  bool type_and_value(std::vector<Decl>& names) {
    std::vector<std::pair<std::int64_t, std::int64_t>> dims;
    if (is("ARRAY") && !array_bounds(dims)) return false;
    const std::string type = cur().Text;
    const SrcPos type_pos = cur().Pos;
    advance();
    ExprPtr init;
    std::vector<ExprPtr> init_list;
    // A list also initialises a variable of a named ARRAY type.
    if (accept(":=") && (!dims.empty() || is("[") ? !array_init(init_list) : !(init = initial_value()))) return false;
    for (Decl& d : names) {
      d.Type = type;
      d.TypePos = type_pos;
      d.Dims = dims;
      if (init) d.Init = clone(*init);
      for (const ExprPtr& e : init_list) d.InitList.push_back(clone(*e));
    }
    return true;
  }

  // A bound: an integer literal, perhaps negative.
  bool bound(std::int64_t& out) {
    const bool negative = accept("-");
    if (cur().Kind != T_INT) {
      error(cur().Pos, "an array's bound is an integer literal");
      return false;
    }
    out = negative ? -cur().Int : cur().Int;
    advance();
    return true;
  }

  // ARRAY [a..b, c..d] OF, up to the element's type name.
  bool array_bounds(std::vector<std::pair<std::int64_t, std::int64_t>>& dims) {
    advance();
    if (!expect("[")) return false;
    do {
      std::pair<std::int64_t, std::int64_t> d;
      const SrcPos at = cur().Pos;
      if (!bound(d.first) || !expect("..") || !bound(d.second)) return false;
      if (d.second < d.first) {
        error(at, "an array's upper bound is below its lower bound");
        return false;
      }
      dims.push_back(d);
    } while (accept(","));
    if (dims.size() > 2) {
      error(cur().Pos, "an array has one or two dimensions");
      return false;
    }
    if (!expect("]") || !expect("OF")) return false;
    if (cur().Kind != T_IDENT) {
      error(cur().Pos, "expected the elements' type after OF");
      return false;
    }
    return true;
  }

  // [1, 2, 3(0)]: values in element order, n(v) standing for n copies of v;
  // an array of arrays may give each inner array as a list of its own
  // ([[1, 2], [3, 4]], 2([0, 1])), taken in the same order.
  bool array_init(std::vector<ExprPtr>& out, int depth = 0) {
    if (!expect("[")) return false;
    do {
      std::int64_t count = 1;
      const bool repeat = cur().Kind == T_INT && ahead(1).Kind == T_PUNCT && ahead(1).Text == "(";
      if (repeat) {
        count = cur().Int;
        advance();
        advance();
      }
      if (is("[")) {
        if (depth >= 8) {
          error(cur().Pos, "initial values nested more than 8 deep");
          return false;
        }
        const SrcPos at = cur().Pos;
        std::vector<ExprPtr> inner;
        if (!array_init(inner, depth + 1) || (repeat && !expect(")"))) return false;
        if (count > 10000 || static_cast<std::int64_t>(inner.size()) * count + static_cast<std::int64_t>(out.size()) > 10000) {
          error(at, "more initial values than an array can hold");
          return false;
        }
        for (std::int64_t k = 0; k < count; ++k)
          for (const ExprPtr& v : inner) out.push_back(clone(*v));
        continue;
      }
      ExprPtr v = initial_value();
      if (!v || (repeat && !expect(")"))) return false;
      if (count > 10000) {
        error(v->Pos, "more initial values than an array can hold");
        return false;
      }
      for (std::int64_t k = 1; k < count; ++k) out.push_back(clone(*v));
      if (count > 0) out.push_back(std::move(v));
    } while (accept(","));
    return expect("]");
  }

  // An initial value: an expression, or a STRUCT's (member := value, ...).
  ExprPtr initial_value() {
    if (!(is("(") && ahead(1).Kind == T_IDENT && ahead(2).Text == ":=")) return expr();
    auto e = std::make_unique<Expr>();
    e->Kind = E_CALL;
    e->Name = STRUCT_INIT;
    e->Pos = cur().Pos;
    advance();
    do {
      if (cur().Kind != T_IDENT) {
        error(cur().Pos, "expected a member name before " + describe(cur()));
        return nullptr;
      }
      e->ArgNames.push_back(cur().Text);
      e->ArgSpellings.push_back(cur().Spelling);
      advance();
      if (!expect(":=")) return nullptr;
      ExprPtr v = initial_value();
      if (!v) return nullptr;
      e->Args.push_back(std::move(v));
    } while (accept(","));
    if (!expect(")")) return nullptr;
    return e;
  }

  // A TYPE block belongs before the PROGRAM: one message, and the block is
  // passed over whole.
  void misplaced_type_block() {
    error(cur().Pos, "a TYPE block goes before the PROGRAM, not inside it");
    skip_to("END_TYPE");
  }

  // Passes over a unit up to its closing keyword (and a ';').
  void skip_to(const char* end) {
    while (cur().Kind != T_END && !is(end)) advance();
    accept(end);
    accept(";");
  }

  // The files' units: PROGRAMs, at most one CONFIGURATION, in any order.
  void units(Program& p) {
    bool configuration_seen = false;
    while (cur().Kind != T_END) {
      if (is("PROGRAM")) {
        program(p);
      } else if (is("CONFIGURATION")) {
        if (configuration_seen) error(cur().Pos, "one CONFIGURATION: the run-time runs one cycle");
        configuration_seen = true;
        configuration(p);
      } else if (is("FUNCTION_BLOCK")) {
        function_block(p);
      } else if (is("TYPE")) {
        type_block(p);
      } else if (is("FUNCTION")) {
        function(p);
      } else if (is("VAR_GLOBAL")) {
        var_block(p.Decls, false);  // a list of globals of its own, as the configuration's
      } else {
        error(cur().Pos, "expected PROGRAM before " + describe(cur()));
        return;
      }
    }
    p.End = cur().Pos;
  }

  // TYPE name : (A, B := 5, C) [:= A]; name : INT (0..100) [:= 5];
  // name : REAL [:= 1.0]; ... END_TYPE
  void type_block(Program& p) {
    advance();
    while (cur().Kind == T_IDENT && !is("END_TYPE") && !at_unit_start()) {
      TypeDef t;
      t.Pos = cur().Pos;
      t.Name = cur().Text;
      t.Spelling = cur().Spelling;
      advance();
      if (!expect(":")) {
        recover();
        continue;
      }
      if (accept("(")) {
        std::int64_t next = 0;
        while (cur().Kind == T_IDENT) {
          EnumValue v{cur().Text, cur().Spelling, cur().Pos, next};
          advance();
          if (accept(":=")) {
            const bool negative = accept("-");
            if (cur().Kind != T_INT) {
              error(cur().Pos, "an enumeration's value is an integer literal");
              break;
            }
            v.Value = negative ? -cur().Int : cur().Int;
            advance();
          }
          next = v.Value + 1;
          t.Values.push_back(std::move(v));
          if (!accept(",")) break;
        }
        if (!expect(")")) {
          recover();
          continue;
        }
        t.Base = "INT";
      } else if (accept("STRUCT")) {
        if (!struct_members(t)) continue;
      } else if (is("ARRAY")) {
        if (!array_bounds(t.Dims)) {
          recover();
          continue;
        }
        t.Base = cur().Text;
        t.BasePos = cur().Pos;
        advance();
        if (accept(":=") && !array_init(t.InitList)) {
          recover();
          continue;
        }
      } else if (cur().Kind == T_IDENT) {
        t.Base = cur().Text;
        t.BasePos = cur().Pos;
        advance();
        if (accept("(")) {  // a subrange: the base type's cells, the bounds not checked
          ExprPtr low = expr(SUM_PRECEDENCE);
          if (!low || !expect("..") || !expr(SUM_PRECEDENCE) || !expect(")")) {
            recover();
            continue;
          }
          t.Low = std::move(low);
        }
      } else {
        error(cur().Pos, "expected a type after ':'");
        recover();
        continue;
      }
      if (accept(":=")) t.Init = expr();
      // The last type of a block often ends without its ';' (END_STRUCT
      // END_TYPE, as many tools write it): nothing is lost by taking it.
      if (!(t.Struct && is("END_TYPE")) && !expect(";")) recover();
      p.Types.push_back(std::move(t));
    }
    if (!accept("END_TYPE")) error(cur().Pos, "expected END_TYPE before " + describe(cur()));
    accept(";");
  }

  // FUNCTION or FUNCTION_BLOCK and its name.
  BlockDef unit_head(const char* keyword) {
    BlockDef d;
    d.Pos = cur().Pos;
    advance();
    if (cur().Kind == T_IDENT && !is_keyword(cur().Text)) {
      d.Name = cur().Text;
      d.Spelling = cur().Spelling;
      advance();
    } else {
      error(cur().Pos, std::string(keyword) + " needs a name");
    }
    return d;
  }

  // Its variable blocks, its body and its end keyword.
  void unit_rest(BlockDef& d, const char* keyword, const char* end) {
    while (at_var_block()) var_block(d.Decls, true);
    d.Body = block({end});
    if (!accept(end)) {
      error(d.Pos, std::string(keyword) + " without " + end + " (found " + describe(cur()) + ")");
    }
    accept(";");
  }

  // FUNCTION name : type ... END_FUNCTION
  void function(Program& p) {
    BlockDef f = unit_head("FUNCTION");
    if (accept(":") && cur().Kind == T_IDENT) {
      f.Result = cur().Text;
      f.ResultPos = cur().Pos;
      advance();
    } else {
      error(cur().Pos, "FUNCTION " + f.Spelling + " needs its type: FUNCTION " + f.Spelling + " : INT");
    }
    unit_rest(f, "FUNCTION", "END_FUNCTION");
    p.Functions.push_back(std::move(f));
  }

  // name, name : TYPE [:= value]; ... END_STRUCT
  bool struct_members(TypeDef& t) {
    t.Struct = true;
    while (cur().Kind == T_IDENT && !is("END_STRUCT") && !is("END_TYPE")) {
      std::vector<Decl> names;
      for (;;) {
        Decl d;
        d.Name = cur().Text;
        d.Spelling = cur().Spelling;
        d.Pos = cur().Pos;
        advance();
        names.push_back(std::move(d));
        if (!accept(",") || cur().Kind != T_IDENT) break;
      }
      if (!expect(":") || cur().Kind != T_IDENT || !type_and_value(names)) {
        recover();
        continue;
      }
      for (Decl& d : names) t.Members.push_back(std::move(d));
      if (!expect(";")) recover();
    }
    if (!accept("END_STRUCT")) {
      error(cur().Pos, "expected END_STRUCT before " + describe(cur()));
      recover();
      return false;
    }
    return true;
  }

  void function_block(Program& p) {
    BlockDef b = unit_head("FUNCTION_BLOCK");
    unit_rest(b, "FUNCTION_BLOCK", "END_FUNCTION_BLOCK");
    p.Blocks.push_back(std::move(b));
  }

  void program(Program& p) {
    BlockDef u;
    u.Pos = cur().Pos;
    advance();
    if (cur().Kind == T_IDENT && !is_keyword(cur().Text)) {
      u.Spelling = cur().Spelling;
      u.Name = cur().Text;
      advance();
    } else if (cur().Kind == T_IDENT && !at_var_block() && cur().Text != "END_PROGRAM") {
      error(cur().Pos, "'" + cur().Spelling + "' is a keyword: it cannot name the PROGRAM");
      advance();
    } else {
      error(cur().Pos, "PROGRAM needs a name");
    }
    for (;;) {
      if (at_var_block()) var_block(u.Decls, true);
      else if (is("TYPE")) misplaced_type_block();
      else break;
    }
    u.Body = block({"END_PROGRAM"});
    const bool ended = accept("END_PROGRAM");
    if (!ended) error(cur().Pos, "expected END_PROGRAM before " + describe(cur()));
    p.Programs.push_back(std::move(u));
    if (ended) accept(";");
  }

  // Access paths name variables for remote readers and writers; here every
  // variable is reached by its own name through the symbol file, and the
  // link, Modbus and the pages may write any of them. A READ_WRITE path is
  // passed over; a READ_ONLY one (also the one given no direction) promises
  // what the run-time cannot keep, so it is refused.
  void access_paths() {
    add_message(Messages, cur().Pos, ST_WARNING,
                "VAR_ACCESS is passed over: the link, Modbus and the pages reach every variable by its name in the symbol file");
    advance();
    while (cur().Kind != T_END && !is("END_VAR") && !is("END_CONFIGURATION")) {
      const SrcPos at = cur().Pos;
      bool writable = false;
      while (cur().Kind != T_END && !is(";") && !is("END_VAR") && !is("END_CONFIGURATION")) {
        writable = writable || is("READ_WRITE");
        advance();
      }
      if (!writable)
        error(at, "a READ_ONLY access path cannot be kept: the link, Modbus and the pages may write every variable "
                  "(give READ_WRITE, or leave the path out)");
      accept(";");
    }
    accept("END_VAR");
  }


  // CONFIGURATION name [VAR_GLOBAL ...] [RESOURCE name ON target] TASK ...;
  // PROGRAM instance WITH task : type; [END_RESOURCE] END_CONFIGURATION. A
  // single resource may be left out.
  void configuration(Program& p) {
    advance();
    if (cur().Kind == T_IDENT) {
      p.Configuration = cur().Spelling;
      advance();
    }
    while (cur().Kind != T_END && !is("END_CONFIGURATION")) {
      const std::size_t before = I;
      if (is("VAR_ACCESS")) {
        access_paths();
      } else if (at_var_block()) {
        var_block(p.Decls, false);
      } else if (accept("RESOURCE")) {
        if (cur().Kind == T_IDENT) advance();
        if (accept("ON") && cur().Kind == T_IDENT) advance();
      } else if (accept("END_RESOURCE")) {
        accept(";");
      } else if (is("TASK")) {
        task(p);
      } else if (is("PROGRAM")) {
        instance(p);
      } else {
        error(cur().Pos, "expected TASK, PROGRAM, RESOURCE or VAR_GLOBAL in a configuration before " + describe(cur()));
        recover_in_configuration();
      }
      if (I == before) advance();
    }
    if (!accept("END_CONFIGURATION")) error(cur().Pos, "expected END_CONFIGURATION before " + describe(cur()));
    accept(";");
  }

  void recover_in_configuration() {
    while (cur().Kind != T_END && !is("END_CONFIGURATION") && !accept(";")) advance();
  }

  // TASK name (INTERVAL := T#20ms, PRIORITY := 1);
  void task(Program& p) {
    advance();
    TaskDecl t;
    t.Pos = cur().Pos;
    t.Name = cur().Text;
    advance();
    if (accept("(")) {
      while (cur().Kind == T_IDENT && ahead(1).Text == ":=") {
        const Token name = cur();
        advance();
        advance();
        ExprPtr v = expr();
        if (!v) break;
        if (name.Text == "INTERVAL") {
          if (v->Kind == E_TIME) t.IntervalMs = v->Int;
          else error(v->Pos, "INTERVAL needs a time literal (T#20ms)");
        }
        if (!accept(",")) break;
      }
      if (!expect(")")) {
        recover_in_configuration();
        p.Tasks.push_back(std::move(t));
        return;
      }
    }
    if (!expect(";")) recover_in_configuration();
    p.Tasks.push_back(std::move(t));
  }

  // PROGRAM instance [WITH task] : type [(...)];
  void instance(Program& p) {
    advance();
    InstanceDecl d;
    d.Pos = cur().Pos;
    d.Name = cur().Text;
    d.Spelling = cur().Spelling;
    advance();
    if (accept("WITH")) {
      d.Task = cur().Text;
      d.TaskSpelling = cur().Spelling;
      advance();
    }
    if (!expect(":")) {
      recover_in_configuration();
      return;
    }
    d.Type = cur().Text;
    d.TypeSpelling = cur().Spelling;
    d.TypePos = cur().Pos;
    advance();
    if (accept("(")) {
      int depth = 1;
      while (cur().Kind != T_END && depth > 0) {
        if (is("(")) ++depth;
        if (is(")")) --depth;
        advance();
      }
    }
    if (!expect(";")) recover_in_configuration();
    p.Instances.push_back(std::move(d));
  }
};

}  // namespace

// Messages keep the order in which they are added, not source order: those from the lexer come
// before all those from the parser.
void add_message(std::vector<StMessage>& m, SrcPos p, std::uint8_t severity, std::string text) {
  m.push_back(StMessage{p.Line, p.Column, severity, std::move(text)});
}

void parse_program(const std::vector<std::string>& texts, const std::vector<std::uint32_t>& first_lines,
                   Program& out, std::vector<StMessage>& messages) {
  Parser parser{{}, 0, messages, 0, {}, {}};
  // Each file is read on its own, so that a comment left open in one does
  // not swallow the next; the parser sees one stream of tokens.
  for (std::size_t k = 0; k < texts.size(); ++k) {
    SrcPos start;
    start.Line = first_lines[k];
    Lexer lex{texts[k], 0, start, messages};
    for (;;) {
      Token t = lex.next();
      const bool end = t.Kind == T_END;
      if (!end || k + 1 == texts.size()) parser.Toks.push_back(std::move(t));
      if (end) break;
    }
  }
  parser.units(out);
  // A location in a statement is a variable of its cell, typed by its size:
  // X (or none) a BOOL, B a BYTE, W an INT, D a DINT.
  for (const auto& [text, at] : parser.Direct) {
    if (parser.Unnamed.count(text) != 0) continue;  // declared, with its type
    Decl d;
    d.Name = d.Spelling = text;
    d.Pos = d.TypePos = d.LocationPos = at;
    d.Location = text;
    d.Role = ROLE_GLOBAL;
    const char size = text.size() > 2 && std::isalpha(static_cast<unsigned char>(text[2])) != 0 ? text[2] : 'X';
    d.Type = size == 'W' ? "INT" : size == 'D' ? "DINT" : size == 'B' ? "BYTE" : "BOOL";
    out.Decls.push_back(std::move(d));
  }
}

ExprPtr clone_expr(const Expr& e) {
  auto c = std::make_unique<Expr>();
  c->Kind = e.Kind;
  c->Pos = e.Pos;
  c->Name = e.Name;
  c->Spelling = e.Spelling;
  c->Field = e.Field;
  c->FieldSpelling = e.FieldSpelling;
  c->Op = e.Op;
  c->Int = e.Int;
  c->Real = e.Real;
  c->ArgNames = e.ArgNames;
  c->ArgSpellings = e.ArgSpellings;
  for (const ExprPtr& a : e.Args) c->Args.push_back(a ? clone_expr(*a) : nullptr);
  return c;
}

