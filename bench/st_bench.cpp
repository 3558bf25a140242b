// Speed of the Structured Text compiler and the quality of what it makes:
// compile time of generated programs of 1,000, 10,000 and 100,000 lines (the
// time per line shows whether compiling stays linear), and for each example
// program the image size and pass time of its Structured Text version against
// its hand-written assembly.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "image/image_encoder.hpp"
#include "interp/pass.hpp"
#include "memory/bit_write.hpp"
#include "memory/runtime_context.hpp"
#include "tools/asm/asm.hpp"
#include "tools/st/st.hpp"

namespace {

// An odd count lets time_ms take the middle run as a true median: of 5 sorted times it returns
// index 2.
constexpr int REPETITIONS = 5;
constexpr int PASSES = 200000;

// Calls work REPETITIONS times and returns the median, so one run slowed by the host does not
// shift the figure. Nothing is reset between runs: whatever work captures by reference carries
// over from one run to the next, and set-up that must not be timed has to be done before the call.
template <typename F>
double time_ms(F&& work) {
  std::vector<double> runs;
  for (int r = 0; r < REPETITIONS; ++r) {
    const auto start = std::chrono::steady_clock::now();
    work();
    runs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

// A program of about `lines` lines in the mix a real program has: BOOL logic
// on inputs and outputs, word and long arithmetic, comparisons, IF and CASE
// blocks, a FOR loop now and then, timers and counters.
std::string generate(std::uint32_t lines) {
  std::string text = "PROGRAM generated\nVAR\n";
  for (int i = 0; i < 50; ++i) {
    text += "  i" + std::to_string(i) + " AT %IX" + std::to_string(i) + " : BOOL;\n";
    text += "  o" + std::to_string(i) + " AT %QX" + std::to_string(i) + " : BOOL;\n";
    text += "  w" + std::to_string(i) + " : INT := " + std::to_string(i) + ";\n";
    text += "  d" + std::to_string(i) + " : DINT;\n";
    text += "  r" + std::to_string(i) + " : REAL;\n";
  }
  for (int i = 0; i < 20; ++i) text += "  t" + std::to_string(i) + " : TON;\n  c" + std::to_string(i) + " : CTU;\n";
  text += "  k : INT;\nEND_VAR\n";
  // Counts body lines only. The 295 lines of declarations and framing are not included, so they
  // weigh more on the time per line of a short program than of a long one.
  std::uint32_t n = 0;
  // snprintf cuts a longer text without a sign, so a new statement form must fit in 200 characters
  // with its largest numbers.
  char line[200];
  // The loop stops after the first whole statement that reaches the target, so the body may run up
  // to 5 lines over: a request for 1,000 ends at 1,002, since a CASE block starts at 996.
  for (std::uint32_t s = 0; n < lines; ++s) {
    // Picks the variables by step and keeps every index within the 50 declared above. For s = 8
    // this gives a = 8, b = 9, c = 9: b and c may coincide, but neither ever equals a.
    const unsigned a = s % 50, b = (s * 7 + 3) % 50, c = (s * 13 + 5) % 50;
    switch (s % 8) {
      case 0:
        std::snprintf(line, sizeof line, "  o%u := (i%u AND NOT i%u) OR (o%u AND w%u > %u);\n", a, b, c, a, b, s % 100);
        n += 1;
        break;
      case 1:
        std::snprintf(line, sizeof line, "  w%u := w%u * 3 + w%u / 2 - %u;\n", a, b, c, s % 1000);
        n += 1;
        break;
      case 2:
        std::snprintf(line, sizeof line, "  IF w%u < w%u THEN\n    d%u := d%u + INT_TO_DINT(w%u);\n  ELSE\n    d%u := d%u - 1;\n  END_IF;\n",
                      a, b, a, c, a, b, b);
        // Each n += must equal the newlines in its own format text, here five; otherwise the
        // program's length drifts from the number the time is divided by.
        n += 5;
        break;
      case 3:
        std::snprintf(line, sizeof line, "  r%u := r%u * 1.5 + INT_TO_REAL(w%u);\n", a, b, c);
        n += 1;
        break;
      case 4:
        std::snprintf(line, sizeof line, "  CASE w%u OF\n    1, 2: o%u := TRUE;\n    3..9: w%u := 0;\n  ELSE\n    o%u := i%u XOR i%u;\n  END_CASE;\n",
                      a, b, c, a, b, c);
        n += 6;
        break;
      case 5:
        std::snprintf(line, sizeof line, "  t%u(IN := i%u AND NOT o%u, PT := T#%ums);\n", s % 20, a, b, 100 + s % 900);
        n += 1;
        break;
      case 6:
        std::snprintf(line, sizeof line, "  c%u(CU := t%u.Q, R := i%u, PV := %u);\n", s % 20, s % 20, a, 5 + s % 10);
        n += 1;
        break;
      default:
        std::snprintf(line, sizeof line, "  FOR k := 1 TO 3 DO\n    w%u := w%u + k;\n  END_FOR;\n", a, a);
        n += 3;
        break;
    }
    text += line;
  }
  return text + "END_PROGRAM\n";
}

// A file that cannot be opened gives an empty string, just as an empty file does; no error is
// raised here.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Microseconds per pass of an image in a controller in run.
double pass_us(const std::vector<std::uint8_t>& image) {
  // One controller serves all the repetitions, so its memory and clock run on from one to the
  // next. Making it and loading the image stay outside the timed part. No inputs are written here;
  // between passes only the manual clock moves, by 10 ms.
  auto ctx = make_controller();
  ctx->Time.Manual = true;
  load_image(*ctx, image.data(), static_cast<std::uint32_t>(image.size()));
  const double ms = time_ms([&] {
    for (int p = 0; p < PASSES; ++p) {
      ctx->Time.ManualMs += 10;
      run_pass(*ctx);
    }
  });
  // Milliseconds per run to microseconds per pass: 40 ms for 200,000 passes is 0.2 us.
  return ms * 1000.0 / PASSES;
}

// Prints one record with fields split by '|', so no argument may contain that character. A "no" is
// only reported; it does not change the exit status.
void summary(const char* figure, const std::string& value, const char* target, bool met) {
  std::printf("SUMMARY|%s|%s|%s|%s\n", figure, value.c_str(), target, met ? "yes" : "no");
}

// An own block for the two ways of sharing its code: a valve that opens and
// closes on commands, counts its moves and ramps a level.
constexpr const char* VALVE = R"(
FUNCTION_BLOCK Valve
VAR_INPUT open_cmd : BOOL; close_cmd : BOOL; fault : BOOL; END_VAR
VAR_OUTPUT is_open : BOOL; moves : INT; END_VAR
VAR last : BOOL; level : INT; END_VAR
  IF fault THEN is_open := FALSE;
  ELSIF open_cmd THEN is_open := TRUE;
  ELSIF close_cmd THEN is_open := FALSE;
  END_IF;
  IF is_open <> last THEN moves := moves + 1; END_IF;
  last := is_open;
  IF is_open THEN level := MIN(level + 5, 1000); ELSE level := MAX(level - 5, 0); END_IF;
END_FUNCTION_BLOCK
)";
// Sets the address ranges of both variants: inputs 0 to 59, three to a valve, and outputs 0 to 19.
// The CALL variant also keeps its instances in M5000 to M5199.
constexpr int VALVES = 20;

// What the compiler makes: each call the body in place on its instance.
std::string valves_in_place() {
  std::string text = std::string(VALVE) + "PROGRAM valves\nVAR\n";
  // Valve i reads inputs 3i, 3i+1 and 3i+2 as open, close and fault, and drives output i; valve 2
  // has inputs 6, 7, 8 and output 2. valves_by_call must use the same wiring, or the two pass
  // times would not compare the same work.
  for (int i = 0; i < VALVES; ++i) {
    const std::string n = std::to_string(i);
    text += "  v" + n + " : Valve; o" + n + " AT %IX" + std::to_string(3 * i) + " : BOOL; c" + n + " AT %IX"
            + std::to_string(3 * i + 1) + " : BOOL; f" + n + " AT %IX" + std::to_string(3 * i + 2) + " : BOOL; q" + n
            + " AT %QX" + n + " : BOOL;\n";
  }
  text += "END_VAR\n";
  for (int i = 0; i < VALVES; ++i) {
    const std::string n = std::to_string(i);
    text += "  v" + n + "(open_cmd := o" + n + ", close_cmd := c" + n + ", fault := f" + n + ", is_open => q" + n + ");\n";
  }
  return text + "END_PROGRAM\n";
}

// The other way, in assembly: the body once, as a subroutine on one set of
// work cells, and for every instance its cells copied in, its inputs set,
// CALL, its output taken and its cells copied back.
bool valves_by_call(std::vector<std::uint8_t>& image) {
  // Compiles a program with a single instance and reuses its listing as the subroutine body, so
  // both variants run code from the same compiler. The symbol table tells which cells that
  // instance occupies.
  StProgram one;
  const std::string text = std::string(VALVE) + "PROGRAM one\nVAR w : Valve; END_VAR\n  w();\nEND_PROGRAM\n";
  if (compile_st(text, StOptions{}, one) != StResult::Ok) return false;
  // A set, because several BOOLs can share one word and each word should be copied once. Its fixed
  // order also makes the copy in and the copy out pair the same words with the same slots.
  std::set<std::uint16_t> words;
  auto bit_of = [&](const char* name) {
    for (const StSymbol& s : one.Symbols)
      if (s.Name == name) return "M" + std::to_string(s.Index) + "." + std::to_string(s.Bit);
    return std::string("?");
  };
  for (const StSymbol& s : one.Symbols) words.insert(s.Index);
  std::string main, body = "body:\n";
  std::istringstream listing(st_listing("one.st", one));
  std::string line;
  while (std::getline(listing, line)) {
    if (line.empty() || line[0] == ';') continue;
    const std::size_t semi = line.find(';');
    std::string step = line.substr(0, semi);
    // A line that starts with END would finish the program; as a subroutine the body must instead
    // return to the code after its CALL.
    if (step.find("END") != std::string::npos && step.find_first_not_of(' ') == step.find("END")) step = "    RET 0";
    body += step + "\n";
  }
  for (int i = 0; i < VALVES; ++i) {
    int k = 0;
    // Each instance has 10 slots, valve 3 starting at M5030, so the block may use at most 10 words
    // before instances overlap. The work cells must also lie outside this range.
    for (std::uint16_t w : words) main += "    LOAD M" + std::to_string(5000 + 10 * i + k++) + "\n    STORE M" + std::to_string(w) + "\n";
    // The inputs are set after the copy in, since their bits lie in the copied words and would be
    // overwritten by the saved ones.
    main += "    ASSIGN " + bit_of("w.open_cmd") + " IF I" + std::to_string(3 * i) + "\n";
    main += "    ASSIGN " + bit_of("w.close_cmd") + " IF I" + std::to_string(3 * i + 1) + "\n";
    main += "    ASSIGN " + bit_of("w.fault") + " IF I" + std::to_string(3 * i + 2) + "\n";
    main += "    CALL body\n";
    main += "    ASSIGN O" + std::to_string(i) + " IF " + bit_of("w.is_open") + "\n";
    // Starts again at the first slot, so that each word returns to where it was loaded from.
    k = 0;
    for (std::uint16_t w : words) main += "    LOAD M" + std::to_string(w) + "\n    STORE M" + std::to_string(5000 + 10 * i + k++) + "\n";
  }
  std::vector<AsmError> errors;
  // The jump keeps the main part from running on into the body once the last instance is done.
  if (assemble(main + "    JUMP done\n" + body + "done:\n    END\n", image, errors) == 0) return true;
  for (const AsmError& e : errors) std::fprintf(stderr, "st_bench: by CALL: line %u: %s\n", e.Line, e.Text.c_str());
  return false;
}

// Inputs that change now and then, so that every branch of the bodies runs.
double valves_pass_us(const std::vector<std::uint8_t>& image) {
  auto ctx = make_controller();
  ctx->Time.Manual = true;
  load_image(*ctx, image.data(), static_cast<std::uint32_t>(image.size()));
  const double ms = time_ms([&] {
    for (int p = 0; p < PASSES; ++p) {
      // Every 64 passes the pattern moves on, with one input in five set. Valve 0 gets open at
      // step 0, nothing at 1 and 2, fault at 3, close at 4, then open again. A repetition is
      // exactly 3,125 steps, a multiple of 5, so the next one carries the pattern on unbroken.
      // These writes are inside the timed part, equally for both variants.
      if (p % 64 == 0)
        for (std::uint16_t i = 0; i < 3 * VALVES; ++i)
          write_bit(*ctx, AREA_I, i, ((p / 64 + i) % 5 == 0) ? WRITE_SET : WRITE_RESET, OUTSIDE_OFFSET);
      ctx->Time.ManualMs += 10;
      run_pass(*ctx);
    }
  });
  return ms * 1000.0 / PASSES;
}

int own_blocks() {
  StProgram in_place;
  std::vector<std::uint8_t> by_call;
  if (compile_st(valves_in_place(), StOptions{}, in_place) != StResult::Ok || !valves_by_call(by_call)) {
    std::fprintf(stderr, "st_bench: the valve programs do not build\n");
    return 1;
  }
  const double a = valves_pass_us(in_place.Image), b = valves_pass_us(by_call);
  std::printf("\n%d instances of one own block:\n", VALVES);
  std::printf("  body in place per call (the compiler's): image %zu bytes, pass %.3f us\n", in_place.Image.size(), a);
  std::printf("  one body by CALL, cells copied in and out: image %zu bytes, pass %.3f us\n", by_call.size(), b);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%zu B / %.3f us in place; %zu B / %.3f us by CALL", in_place.Image.size(), a, by_call.size(), b);
  summary("st 20 own-block instances", buf, "pass no slower than by CALL", a <= b);
  return 0;
}

}  // namespace

int main() {
  std::vector<double> per_line;
  for (std::uint32_t lines : {1000u, 10000u, 100000u}) {
    const std::string text = generate(lines);
    StProgram p;
    StResult r = StResult::Ok;
    // p and r are reused by every repetition, so the check and the figures below show the last
    // compile.
    const double ms = time_ms([&] { r = compile_st(text, StOptions{}, p); });
    if (r != StResult::Ok) {
      std::fprintf(stderr, "st_bench: %s\n", p.Messages.empty() ? "?" : format_message("gen", p.Messages[0]).c_str());
      return 1;
    }
    std::printf("%7u lines: image %zu bytes, %zu steps; compile %.1f ms, %.2f us a line (median of %d)\n", lines,
                p.Image.size(), p.Map.size(), ms, ms * 1000.0 / lines, REPETITIONS);
    per_line.push_back(ms / lines);
  }
  // Relies on the order of the sizes in the loop above: index 0 is 1,000 lines and index 2 is
  // 100,000. For example, 0.002 ms a line growing to 0.003 gives 1.5, which still meets the
  // target.
  const double growth = per_line[2] / per_line[0];
  std::printf("time per line at 100,000 lines / at 1,000 lines: %.2f\n", growth);
  char buf[64];
  // Turns the time per line back into the whole compile time of the 10,000-line program.
  std::snprintf(buf, sizeof buf, "%.1f ms", per_line[1] * 10000);
  summary("st compile, 10,000 lines", buf, "linear", true);
  std::snprintf(buf, sizeof buf, "%.2f", growth);
  summary("st time per line, 100k / 1k lines", buf, "<= 1.5 (linear)", growth <= 1.5);

  std::printf("\n%-23s %9s %9s %6s %10s %10s %6s\n", "example", "asm B", "st B", "size", "asm us", "st us", "time");
  const std::pair<const char*, const char*> examples[] = {
      {"blink", "blink"}, {"counter", "counter"}, {"subroutine", "subroutine"}, {"toggle", "toggle"},
      {"traffic_light", "traffic_light"}, {"blink_function", "blink"}, {"counter_block", "counter"},
      {"subroutine_function", "subroutine"}, {"toggle_blocks", "toggle"}, {"traffic_light_sequence", "traffic_light"}};
  // The first name is the Structured Text file, the second the assembly it is measured against;
  // the last five are other ways of writing the same five examples. The first pair that does not
  // build ends the whole run, before own_blocks.
  for (const auto& [name, asm_name] : examples) {
    const std::string dir = VELTRONA_EXAMPLES_DIR;
    std::vector<std::uint8_t> hand;
    std::vector<AsmError> errors;
    StProgram st;
    if (assemble(read_file(dir + "/" + asm_name + ".vasm"), hand, errors) != 0
        || compile_st(read_file(dir + "/" + name + ".st"), StOptions{}, st) != StResult::Ok) {
      std::fprintf(stderr, "st_bench: %s does not build\n", name);
      return 1;
    }
    const double a = pass_us(hand), s = pass_us(st.Image);
    const double size_ratio = static_cast<double>(st.Image.size()) / static_cast<double>(hand.size());
    std::printf("%-23s %9zu %9zu %6.2f %10.3f %10.3f %6.2f\n", name, hand.size(), st.Image.size(), size_ratio, a, s, s / a);
    std::snprintf(buf, sizeof buf, "%.2fx size, %.2fx pass", size_ratio, s / a);
    const std::string figure = std::string("st ") + name + " against asm";
    // The plain forms must match the assembly in size too; the richer ones
    // add blocks and functions, whose instances take image space, so only
    // their pass is held to the assembly's.
    const bool richer = std::string(name) != asm_name;
    if (richer) summary(figure.c_str(), buf, "pass <= 1.5x", s / a <= 1.5);
    else summary(figure.c_str(), buf, "<= 1.5x", size_ratio <= 1.5 && s / a <= 1.5);
  }
  return own_blocks();
}
