// Speed and memory of the program tools on generated programs: building the
// text, checking the image and printing it back, at 10,000 and 100,000 steps,
// so that the time per step shows whether the tools stay linear.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/asm/asm.hpp"

namespace {

// An odd number, so that median_ms returns a run that was really measured: the third of five in
// sorted order.
constexpr int REPETITIONS = 5;

// A program of `steps` steps in the mix a real program has: contacts and
// coils with OR groups, comparisons, arithmetic with constants, and a jump
// over a block every hundred steps.
std::string generate(std::uint32_t steps) {
  std::string text = "; generated\n";
  char line[160];
  for (std::uint32_t s = 0; s < steps; ++s) {
    // Variable indexes start over after 8999, so even i + 1 and i + 2 stay below 9000 in the long
    // program: step 12342 loads M3342. Labels are numbered with s instead, because a repeated
    // label number would define the same name twice.
    const unsigned i = s % 9000;
    switch (s % 10) {
      case 0:
        std::snprintf(line, sizeof line, "b%u:\n    ASSIGN O%u IF I%u AND (U%u OR NOT U%u)\n", s, i,
                      i, i + 1, i + 2);
        break;
      case 1:
        std::snprintf(line, sizeof line, "    SET U%u IF RISE I%u AND M%u > %u SIGNED\n", i, i, i,
                      s % 1000);
        break;
      case 2: std::snprintf(line, sizeof line, "    LOAD M%u\n", i); break;
      case 3: std::snprintf(line, sizeof line, "    ADD %u IF T%u\n", s % 3000, s % 100); break;
      case 4:
        std::snprintf(line, sizeof line, "    STORE M%u IF F%u < 2.5 AND L%u = 100000\n", i, i, i);
        break;
      case 5: std::snprintf(line, sizeof line, "    LOAD 1.25\n"); break;
      case 6: std::snprintf(line, sizeof line, "    MUL F%u IF M%u.3\n", i, i); break;
      case 7:
        std::snprintf(line, sizeof line, "    RESET O%u IF (I%u OR I%u OR I%u) AND WA.2\n", i, i,
                      i + 1, i + 2);
        break;
      case 8: std::snprintf(line, sizeof line, "    INC C%u IF C%u < M%u\n", i, i, i); break;
      default:
        // Steps ending in 9 jump over the next ten steps: at s = 9 the target is 10 - 0 + 10, so
        // b20, and steps 10 to 19 are skipped. The target is s + 11 and labels exist only below
        // steps, so the last two of these steps become a NOP; with 10,000 steps they are 9989 and
        // 9999.
        if (s + 11 < steps)
          std::snprintf(line, sizeof line, "    JUMP b%u IF I%u\n", s + 1 - (s + 1) % 10 + 10, i);
        else
          std::snprintf(line, sizeof line, "    NOP WA\n");
        break;
    }
    text += line;
  }
  return text;
}

// Takes its own copy because it sorts. The list must not be empty, since the middle element is
// read without a check.
double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Calls work REPETITIONS times and returns the median, so one run disturbed by other processes
// does not move the figure. Whatever the callable constructs and destroys inside itself is part of
// the time.
template <typename F>
double time_ms(F&& work) {
  std::vector<double> runs;
  for (int r = 0; r < REPETITIONS; ++r) {
    const auto start = std::chrono::steady_clock::now();
    work();
    // The clock is read while the argument is worked out, before push_back runs, so growth of the
    // list is not timed.
    runs.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  return median_ms(runs);
}

// On Linux ru_maxrss is in KiB and is the highest value so far; it does not fall when memory is
// released.
long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct Figures {
  std::uint32_t Steps;
  std::size_t TextBytes;
  std::size_t ImageBytes;
  double BuildMs;
  double CheckMs;
  double DisMs;
};

Figures measure(std::uint32_t steps) {
  Figures f{steps, 0, 0, 0, 0, 0};
  const std::string text = generate(steps);
  f.TextBytes = text.size();
  std::vector<std::uint8_t> image;
  // Every repetition builds into the same image, and the check and the printing below work on what
  // the last build left there. An error is printed once per repetition and the measuring goes on.
  f.BuildMs = time_ms([&] {
    std::vector<AsmError> errors;
    if (assemble(text, image, errors) != 0)
      std::fprintf(stderr, "asm_bench: %s\n", format_error("gen", errors[0]).c_str());
  });
  f.ImageBytes = image.size();
  const auto size = static_cast<std::uint32_t>(image.size());
  f.CheckMs = time_ms([&] {
    std::vector<Finding> findings;
    check_image(image.data(), size, findings);
    if (!findings.empty())
      std::fprintf(stderr, "asm_bench: %s\n", format_finding(findings[0]).c_str());
  });
  f.DisMs = time_ms([&] {
    // The volatile store makes the size an observable result, so the compiler cannot drop it as
    // unused.
    volatile std::size_t n = disassemble(image.data(), size).size();
    (void)n;
  });
  return f;
}

void summary(const char* figure, const std::string& value, const char* target, const char* met) {
  std::printf("SUMMARY|%s|%s|%s|%s\n", figure, value.c_str(), target, met);
}

std::string ms(double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f ms", v);
  return buf;
}

}  // namespace

int main() {
  // Read before any program is generated, because the peak can only rise; the second reading then
  // covers both sizes.
  const long before = peak_kib();
  const Figures small = measure(10000);
  const Figures big = measure(100000);
  const long after = peak_kib();
  for (const Figures& f : {small, big}) {
    std::printf(
        "%7u steps: text %zu bytes, image %zu bytes; build %.1f ms, check %.1f ms, dis %.1f ms "
        "(median of %d)\n",
        f.Steps, f.TextBytes, f.ImageBytes, f.BuildMs, f.CheckMs, f.DisMs, REPETITIONS);
  }
  // Sums the three medians of each size before dividing: 3 ms in all for the small program and 33
  // ms for the big one give 11.00 x.
  const double growth
      = (big.BuildMs + big.CheckMs + big.DisMs) / (small.BuildMs + small.CheckMs + small.DisMs);
  std::printf(
      "time 100,000 / 10,000 steps: %.2f x (linear: 10 x); peak resident memory %ld KiB (%ld KiB "
      "at start)\n\n",
      growth, after, before);
  char buf[64];
  summary("asm: build 100,000 steps", ms(big.BuildMs), "report", "-");
  summary("asm: check 100,000 steps", ms(big.CheckMs), "report", "-");
  summary("asm: dis 100,000 steps", ms(big.DisMs), "report", "-");
  std::snprintf(buf, sizeof buf, "%.2f x", growth);
  // Ten times the steps should take ten times as long; the limit of 12 leaves a fifth for noise
  // and cache effects.
  summary("asm: time at 100,000 / 10,000 steps", buf, "<= 12 x (linear)",
          growth <= 12.0 ? "yes" : "no");
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(after) / 1024.0);
  summary("asm: peak memory with 100,000 steps", buf, "report", "-");
  return 0;
}
