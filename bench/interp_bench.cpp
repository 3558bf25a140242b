// Figures of the controller's speed: the pass over five generated programs
// against the same programs compiled natively and run by a plain switch
// interpreter (plain_interp.cpp), an empty controller cycle, and
// a bit write against a full retiring change list. It prints numbers; nothing
// here decides anything from a time. Before measuring, it checks that the
// interpreter and the native passes leave identical state, and stops loudly
// when they do not, since a ratio to a different program would mean nothing.
//
//   interp_bench [--check-only] [benchmark options]
//   interp_bench --profile PROGRAM PASSES [native|plain]
//     runs only that many passes, for a profiler (valgrind --tool=callgrind;
//     bench/step_counts.sh turns cachegrind's counts into counts per step);
//     PROGRAM "empty": controller cycles over the end marker alone

#include <benchmark/benchmark.h>
#include <sched.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_programs.hpp"
#include "controller/run_cycle.hpp"
#include "image/image_format.hpp"
#include "interp/pass.hpp"
#include "memory/bit_write.hpp"
#include "memory/fault.hpp"

namespace {

constexpr std::uint32_t CHECK_PASSES = 600;
constexpr int REPETITIONS = 5;

int core_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

void fail_on_fault(benchmark::State& state, const RuntimeContext& ctx) {
  if (!fault_pending(ctx)) return;
  char text[80];
  std::snprintf(text, sizeof text, "fault 0x%04X at offset %" PRIu32, ctx.M[M_FAULT_CODE],
                ctx.L[L_FAULT_OFFSET]);
  state.SkipWithError(text);
}

void set_step_counters(benchmark::State& state) {
  state.counters["steps"] = benchmark::Counter(static_cast<double>(PROGRAM_STEPS),
                                               benchmark::Counter::kIsIterationInvariantRate
                                                   | benchmark::Counter::kInvert);
}

// run_pass alone: the controller cycle adds the same cycle services to both
// sides, measured on their own by the empty cycle.
void interp_pass(benchmark::State& state, ProgramKind kind) {
  auto ctx = make_bench_controller(kind, false);
  run_pass(*ctx);  // the first pass after the cold start reloads the timers
  for (auto _ : state) {
    run_pass(*ctx);
    benchmark::ClobberMemory();
  }
  set_step_counters(state);
  fail_on_fault(state, *ctx);
}

void native_pass_bench(benchmark::State& state, ProgramKind kind) {
  auto ctx = make_bench_controller(kind, false);
  native_pass(kind, *ctx);
  for (auto _ : state) {
    native_pass(kind, *ctx);
    benchmark::ClobberMemory();
  }
  set_step_counters(state);
  fail_on_fault(state, *ctx);
}

void plain_pass_bench(benchmark::State& state, ProgramKind kind) {
  auto ctx = make_bench_controller(kind, false);
  bool known = plain_pass(*ctx);
  for (auto _ : state) {
    known = plain_pass(*ctx) && known;
    benchmark::ClobberMemory();
  }
  set_step_counters(state);
  if (!known) state.SkipWithError("the plain interpreter gave up");
}

void empty_cycle(benchmark::State& state) {
  auto ctx = make_controller();
  ImageBuilder b;
  add_end(b);
  load_image(*ctx, b);
  ctx->RunFlag = 1;
  run_cycle(*ctx);  // carries out the cold start requested at start
  for (auto _ : state) {
    run_cycle(*ctx);
    benchmark::ClobberMemory();
  }
  fail_on_fault(state, *ctx);
  if (!ctx->RunFlag) state.SkipWithError("the controller left run");
}

// Each write inverts U100, so it always lists the cell; the active list is
// emptied again after each write so that it never fills.
void write_bit_with_retiring(benchmark::State& state) {
  const auto retiring_count = static_cast<std::uint32_t>(state.range(0));
  auto ctx = make_controller();
  ctx->ActiveList = 0;
  ChangeList& retiring = ctx->Changes[1];
  for (std::uint32_t i = 0; i < retiring_count; ++i) {
    const auto number = static_cast<std::uint16_t>(AREA_U * AREA_SIZE + 5000 + i);
    retiring.Cells[i] = ListedCell{&ctx->U[5000 + i], number};
    ++retiring.Pending[number];
  }
  retiring.Count = retiring_count;
  for (auto _ : state) {
    write_bit(*ctx, AREA_U, 100, WRITE_INVERT, 0);
    ctx->Changes[0].Count = 0;
    benchmark::ClobberMemory();
  }
  fail_on_fault(state, *ctx);
}

// Medians of several runs, so that a build or test running beside the
// benchmark disturbs the figures less.
benchmark::internal::Benchmark* repeated(benchmark::internal::Benchmark* b) {
  return b->Repetitions(REPETITIONS)->ReportAggregatesOnly(true);
}

// The three forms of one program one after the other, so that load on the
// machine falls on all three alike.
void register_benchmarks() {
  for (ProgramKind kind : ALL_PROGRAMS) {
    const std::string name = program_name(kind);
    repeated(benchmark::RegisterBenchmark(("interp_pass/" + name).c_str(), interp_pass, kind));
    repeated(benchmark::RegisterBenchmark(("native_pass/" + name).c_str(), native_pass_bench, kind));
    repeated(benchmark::RegisterBenchmark(("plain_pass/" + name).c_str(), plain_pass_bench, kind));
  }
  repeated(benchmark::RegisterBenchmark("empty_cycle", empty_cycle));
  repeated(benchmark::RegisterBenchmark("write_bit/retiring", write_bit_with_retiring)->Arg(0)->Arg(1024));
}

// Prints as the console reporter does and keeps the median of every
// benchmark, in nanoseconds, for the summary.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (!median && !single) continue;
      const double scale = run.time_unit == benchmark::kNanosecond    ? 1.0
                           : run.time_unit == benchmark::kMicrosecond ? 1e3
                           : run.time_unit == benchmark::kMillisecond ? 1e6
                                                                      : 1e9;
      Medians[run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args)] =
          run.GetAdjustedRealTime() * scale;
    }
  }
  std::map<std::string, double> Medians;
};

struct SummaryRow {
  std::string Figure;
  std::string Value;
  std::string Target;
  int Met;  // 1 met, 0 missed, -1 no target
};

void add_row(std::vector<SummaryRow>& rows, const std::string& figure, double value,
             const char* unit, const std::string& target, int met) {
  char text[48];
  std::snprintf(text, sizeof text, "%.2f %s", value, unit);
  rows.push_back({figure, text, target, met});
}

// The table for people, then the same rows as lines that run_all.sh collects.
void print_rows(const std::vector<SummaryRow>& rows) {
  for (const SummaryRow& r : rows) {
    const char* verdict = r.Met < 0 ? "-" : r.Met ? "yes" : "NO";
    std::printf("  %-44s %12s  %-10s %s\n", r.Figure.c_str(), r.Value.c_str(), r.Target.c_str(),
                verdict);
  }
  std::printf("\n");
  for (const SummaryRow& r : rows) {
    const char* verdict = r.Met < 0 ? "-" : r.Met ? "yes" : "NO";
    std::printf("SUMMARY|%s|%s|%s|%s\n", r.Figure.c_str(), r.Value.c_str(),
                r.Target.empty() ? "report" : r.Target.c_str(), verdict);
  }
}

void print_summary(const std::map<std::string, double>& medians, int cores) {
  std::printf("\nSummary (median of %d repetitions, %d cores; passes timed through run_pass)\n",
              REPETITIONS, cores);
  std::vector<SummaryRow> rows;
  const double ratio_target[PROGRAM_KINDS] = {3.0, 0.0, 5.0, 0.0, 5.0};
  for (std::uint32_t k = 0; k < PROGRAM_KINDS; ++k) {
    const std::string name = program_name(ALL_PROGRAMS[k]);
    const auto interp = medians.find("interp_pass/" + name);
    const auto native = medians.find("native_pass/" + name);
    const auto plain = medians.find("plain_pass/" + name);
    if (interp == medians.end() || native == medians.end()) continue;
    add_row(rows, name + ": pass, interpreter", interp->second / 1000.0, "us", "", -1);
    add_row(rows, name + ": pass, native", native->second / 1000.0, "us", "", -1);
    if (plain != medians.end()) {
      add_row(rows, name + ": pass, plain switch interpreter", plain->second / 1000.0, "us", "", -1);
      add_row(rows, name + ": interpreter / plain", interp->second / plain->second, "x", "", -1);
    }
    const double per_step = interp->second / PROGRAM_STEPS;
    add_row(rows, name + ": per step, interpreter", per_step, "ns", "<= 10 ns", per_step <= 10.0);
    const double ratio = interp->second / native->second;
    if (ratio_target[k] > 0) {
      char target[32];
      std::snprintf(target, sizeof target, "<= %.0fx", ratio_target[k]);
      add_row(rows, name + ": interpreter / native", ratio, "x", target, ratio <= ratio_target[k]);
    } else {
      add_row(rows, name + ": interpreter / native", ratio, "x", "", -1);
    }
  }
  const auto cycle = medians.find("empty_cycle");
  if (cycle != medians.end()) {
    add_row(rows, "empty cycle (run_cycle, end marker only)", cycle->second / 1000.0, "us",
            "<= 0.5 us", cycle->second <= 500.0);
  }
  const auto full = medians.find("write_bit/retiring/1024");
  if (full != medians.end()) {
    add_row(rows, "write_bit, 1024 in retiring list, no match", full->second, "ns", "", -1);
  }
  const auto empty = medians.find("write_bit/retiring/0");
  if (empty != medians.end()) {
    add_row(rows, "write_bit, empty retiring list", empty->second, "ns", "", -1);
  }
  print_rows(rows);
}

// 0 when every program's interpreter and native passes agree.
int check_all_programs() {
  int result = 0;
  for (ProgramKind kind : ALL_PROGRAMS) {
    std::uint64_t writes = 0;
    const int status = check_program(kind, CHECK_PASSES, writes);
    if (status != 0) {
      std::fprintf(stderr, "CHECK FAILED: %s (status %d)\n", program_name(kind), status);
      result = 1;
      continue;
    }
    std::printf("check %-10s: interpreter, native and plain agree over %u passes, %.1f bit writes listed per pass\n",
                program_name(kind), CHECK_PASSES,
                static_cast<double>(writes) / CHECK_PASSES);
  }
  return result;
}

// Controller cycles over the end marker alone, for a profile of the empty cycle.
int profile_empty_cycles(unsigned long cycles) {
  auto ctx = make_controller();
  ImageBuilder b;
  add_end(b);
  load_image(*ctx, b);
  ctx->RunFlag = 1;
  for (unsigned long c = 0; c < cycles; ++c) run_cycle(*ctx);
  const bool failed = fault_pending(*ctx) || !ctx->RunFlag;
  std::printf("empty: %lu cycles, %s\n", cycles, failed ? "FAILED" : "clean");
  return failed ? 1 : 0;
}

// Passes of one program and nothing else, so a profile shows only them;
// PROGRAM "empty" runs controller cycles over the end marker alone.
int profile_program(const char* name, const char* count, const char* form) {
  if (std::strcmp(name, "empty") == 0) return profile_empty_cycles(std::strtoul(count, nullptr, 10));
  const bool native = std::strcmp(form, "native") == 0;
  const bool plain = std::strcmp(form, "plain") == 0;
  for (ProgramKind kind : ALL_PROGRAMS) {
    if (std::strcmp(name, program_name(kind)) != 0) continue;
    const unsigned long passes = std::strtoul(count, nullptr, 10);
    auto ctx = make_bench_controller(kind, false);
    bool known = true;
    for (unsigned long p = 0; p < passes; ++p) {
      if (native) native_pass(kind, *ctx);
      else if (plain) known = plain_pass(*ctx) && known;
      else run_pass(*ctx);
    }
    const bool failed = fault_pending(*ctx) || !known;
    std::printf("%s: %lu %s passes, %s\n", name, passes,
                native ? "native" : plain ? "plain" : "interpreted", failed ? "FAILED" : "clean");
    return failed ? 1 : 0;
  }
  std::fprintf(stderr, "interp_bench: no program named %s\n", name);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--profile") == 0) {
    return profile_program(argv[2], argv[3], argc >= 5 ? argv[4] : "interp");
  }
  bool check_only = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--check-only") == 0) check_only = true;
    else argv[kept++] = argv[i];
  }
  argc = kept;
  const int cores = core_count();
  std::printf("cores (nproc): %d\n", cores);
  std::fflush(stdout);
  if (check_all_programs() != 0) {
    std::fprintf(stderr, "interp_bench: the native programs do not match the interpreted ones; "
                         "no figures are measured\n");
    return 1;
  }
  if (check_only) return 0;

  benchmark::Initialize(&argc, argv);
  register_benchmarks();
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary(reporter.Medians, cores);
  benchmark::Shutdown();
  return 0;
}
