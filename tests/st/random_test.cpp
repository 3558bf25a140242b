// Random expressions compiled and run, against the same expressions worked
// out here with the run-time's rules: 16-bit wrapping, division truncated
// toward zero, and division or MOD by zero giving the dividend. They reach
// the scratch cells, the OR groups and the scratch bits in shapes no table
// lists.
#include <cmath>
#include <cstring>
#include <random>

#include "st_support.hpp"

namespace {

using namespace st_test;

// Gen builds an expression as text and works out its value in the same recursive walk, so the two
// cannot drift apart. The first test gives the text to the compiler with the current A, B, C, P
// and Q as initial values and compares the cells with the computed values. Those members must
// therefore be set before num or cond is called and stay unchanged until the program text is put
// together. The second test does without Gen and feeds bit patterns to one fixed program that
// converts between longs and reals.
struct Gen {
  std::mt19937 Rng;
  std::int16_t A, B, C;
  bool P, Q;

  // The generator's sequence is fixed by the C++ standard and the remainder adds nothing that
  // depends on the library, so a seed gives the same programs everywhere. n must be above 0.
  int pick(int n) { return static_cast<int>(Rng() % static_cast<unsigned>(n)); }

  // Keeps the low 16 bits and reads them as signed: 40000 becomes -25536. Operands are 16-bit, so
  // even their largest product, 2 to the power 30, fits the int passed in.
  static std::int16_t wrap(std::int32_t v) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(v & 0xFFFF)); }

  // An INT expression and its value.
  std::string num(int depth, std::int16_t& v) {
    // Depth 0 must end in a leaf, which bounds the recursion. Above it one in four stops early,
    // which gives lopsided trees.
    if (depth == 0 || pick(4) == 0) {
      switch (pick(4)) {
        case 0: v = A; return "a";
        case 1: v = B; return "b";
        case 2: v = C; return "c";
        default: {
          v = static_cast<std::int16_t>(pick(200) - 100);
          // The parentheses keep a minus sign from standing directly behind another operator.
          return v < 0 ? "(" + std::to_string(v) + ")" : std::to_string(v);
        }
      }
    }
    std::int16_t x = 0, y = 0;
    // 0 to 6 index OPS, where + and - appear twice and so come up twice as often; 7 is the minus
    // sign, 8 is ABS and 9 is MIN or MAX.
    const int kind = pick(10);
    if (kind == 7) {
      const std::string s = num(depth - 1, x);
      v = wrap(-x);
      return "-(" + s + ")";
    }
    if (kind == 8) {
      const std::string s = num(depth - 1, x);
      // -32768 has no positive counterpart in 16 bits, so its ABS wraps back to -32768, as
      // negating it does above.
      v = x < 0 ? wrap(-x) : x;
      return "ABS(" + s + ")";
    }
    // Both sides draw from the same generator, so they are built in separate statements. Within
    // one expression the order of the two calls would be up to the compiler, and so would the
    // program.
    const std::string l = num(depth - 1, x);
    const std::string r = num(depth - 1, y);
    if (kind == 9) {
      const bool min = pick(2) == 0;
      v = min ? std::min(x, y) : std::max(x, y);
      return std::string(min ? "MIN(" : "MAX(") + l + ", " + r + ")";
    }
    static const char* const OPS[] = {"+", "-", "*", "/", "MOD", "+", "-"};
    const std::string o = OPS[kind];
    // C++ works in int here, so -32768 / -1 is a harmless 32768 that wraps to -32768. The test for
    // zero must come before the division.
    if (o == "+") v = wrap(x + y);
    else if (o == "-") v = wrap(x - y);
    else if (o == "*") v = wrap(x * y);
    else if (o == "/") v = y == 0 ? x : wrap(x / y);
    else v = y == 0 ? x : wrap(x % y);
    return "(" + l + " " + o + " " + r + ")";
  }

  // A BOOL expression and its value.
  std::string cond(int depth, bool& v) {
    if (depth == 0 || pick(3) == 0) {
      if (pick(3) == 0) {
        const bool first = pick(2) == 0;
        v = first ? P : Q;
        return first ? "p" : "q";
      }
      std::int16_t x = 0, y = 0;
      const std::string l = num(depth > 0 ? 1 : 0, x);
      const std::string r = num(depth > 0 ? 1 : 0, y);
      static const char* const CMP[] = {"<", ">", "<=", ">=", "=", "<>"};
      const int k = pick(6);
      v = k == 0 ? x < y : k == 1 ? x > y : k == 2 ? x <= y : k == 3 ? x >= y : k == 4 ? x == y : x != y;
      return "(" + l + " " + CMP[k] + " " + r + ")";
    }
    bool x = false, y = false;
    const int kind = pick(5);
    const std::string l = cond(depth - 1, x);
    if (kind == 4) {
      v = !x;
      // No parentheses are needed: the operand is p, q, another NOT or already in parentheses, so
      // NOT applies to all of it.
      return "NOT " + l;
    }
    const std::string r = cond(depth - 1, y);
    static const char* const OPS[] = {"AND", "OR", "XOR", "="};
    v = kind == 0 ? (x && y) : kind == 1 ? (x || y) : kind == 2 ? (x != y) : (x == y);
    return "(" + l + " " + OPS[kind] + " " + r + ")";
  }
};

TEST(Random, ExpressionsGiveTheValuesWorkedOutHere) {
  Gen g{std::mt19937(777u), 0, 0, 0, false, false};
  for (int round = 0; round < 500; ++round) {
    g.A = static_cast<std::int16_t>(g.pick(2001) - 1000);
    // Only 21 values, so zero is a frequent divisor, while C covers the whole 16-bit range and
    // makes the arithmetic wrap.
    g.B = static_cast<std::int16_t>(g.pick(21) - 10);
    g.C = static_cast<std::int16_t>(g.pick(65536) - 32768);
    g.P = g.pick(2) == 0;
    g.Q = g.pick(2) == 0;
    std::int16_t n = 0, m = 0;
    bool c = false, d = false;
    const std::string e1 = g.num(4, n);
    const std::string e2 = g.cond(3, c);
    const std::string e3 = g.cond(3, d);
    const std::string e4 = g.num(3, m);
    // m is set to 0 before the IF, so a false condition has a definite result. The program never
    // assigns a, b, c, p or q, so the second pass computes the same values again.
    const std::string text = "PROGRAM r\nVAR\n a : INT := " + std::to_string(g.A) + "; b : INT := " + std::to_string(g.B)
                             + "; c : INT := " + std::to_string(g.C) + "; p : BOOL := " + (g.P ? "TRUE" : "FALSE")
                             + "; q : BOOL := " + (g.Q ? "TRUE" : "FALSE")
                             + ";\n n AT %MW100 : INT; k AT %QX1 : BOOL; m AT %MW101 : INT;\nEND_VAR\n n := " + e1
                             + ";\n k := " + e2 + ";\n m := 0;\n IF " + e3 + " THEN m := " + e4 + "; END_IF;\nEND_PROGRAM\n";
    SCOPED_TRACE(text);
    const StProgram p = build(text);
    if (p.Image.empty()) return;
    auto ctx = controller(p.Image);
    cycle(*ctx);
    cycle(*ctx);  // outputs show their state after the pass that wrote them
    EXPECT_EQ(static_cast<std::int16_t>(ctx->M[100]), n);
    EXPECT_EQ(on(ctx->O[1]), c);
    EXPECT_EQ(static_cast<std::int16_t>(ctx->M[101]), d ? m : 0);
    // One failing program is enough to look into; the rounds after it would only bury its text.
    if (HasFailure()) return;
  }
}

// Longs and REAL meet through words: the conversions must agree with the
// processor's own, rounding half away from zero toward the long.
TEST(Random, LongAndRealConversionsAgreeWithTheProcessor) {
  std::mt19937 rng(4242u);
  const StProgram p = build(
      "PROGRAM c\nVAR\n d AT %MD100 : DINT; u AT %MD101 : UDINT; x AT F100 : REAL;\n"
      " fd AT F101 : REAL; fu AT F102 : REAL; back AT %MD102 : DINT;\nEND_VAR\n"
      "fd := DINT_TO_REAL(d); fu := UDINT_TO_REAL(u); back := REAL_TO_DINT(x);\nEND_PROGRAM\n");
  ASSERT_FALSE(p.Image.empty());
  auto ctx = controller(p.Image);
  cycle(*ctx);
  const std::uint32_t edges[] = {0, 1, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x12345678, 0xFFFF8000};
  for (int i = 0; i < 3000; ++i) {
    // The 9 is the length of edges and must change with it. These patterns sit at word and sign
    // boundaries that random draws would hardly hit.
    const std::uint32_t bits = i < 9 ? edges[i] : static_cast<std::uint32_t>(rng());
    const auto d = static_cast<std::int32_t>(bits);
    // Whole numbers, halves and fractions within the long range.
    const float x = i % 3 == 0   ? static_cast<float>(d) / 256.0f
                    : i % 3 == 1 ? static_cast<float>(d / 2)
                                 : static_cast<float>(static_cast<std::int32_t>(rng() % 2000001) - 1000000) / 4.0f;
    // The same bits serve both types: 0xFFFFFFFF is -1 for d and 4294967295 for u.
    ctx->L[100] = bits;
    ctx->L[101] = bits;
    std::memcpy(&ctx->F[100], &x, sizeof x);
    cycle(*ctx);
    float fd = 0, fu = 0;
    std::memcpy(&fd, &ctx->F[101], sizeof fd);
    std::memcpy(&fu, &ctx->F[102], sizeof fu);
    // Compared exactly: a conversion that joins two words has to round once, as the processor
    // does.
    ASSERT_EQ(fd, static_cast<float>(d)) << d;
    ASSERT_EQ(fu, static_cast<float>(bits)) << bits;
    // 2.5 gives 3 and -2.5 gives -3. Adding the half in double is exact, where float would lose it
    // for large values. x stays within 2 to the power 30 either way, so the cast to a long is
    // defined.
    const double rounded = x < 0 ? std::ceil(static_cast<double>(x) - 0.5) : std::floor(static_cast<double>(x) + 0.5);
    ASSERT_EQ(static_cast<std::int32_t>(ctx->L[102]), static_cast<std::int32_t>(rounded)) << x;
  }
}

}  // namespace
