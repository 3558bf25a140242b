#pragma once
#include <cstdint>
#include <memory>

#include "image/image_encoder.hpp"
#include "memory/runtime_context.hpp"

// The generated programs the interpreter is measured on. Each is a pattern of
// step kinds repeated with shifted indexes; the same pattern is written out
// once more as plain C++ (the native pass) working on the same context, so
// the ratio of the two shows what the interpretation itself costs.
// WordLong is word and long arithmetic only; MixJumps mixes bit logic,
// comparisons, long arithmetic and conditional forward jumps.
enum ProgramKind : std::uint8_t { BitLogic, Arithmetic, Mix, WordLong, MixJumps };
constexpr std::uint32_t PROGRAM_KINDS = 5;
constexpr ProgramKind ALL_PROGRAMS[PROGRAM_KINDS] = {BitLogic, Arithmetic, Mix, WordLong, MixJumps};
constexpr std::uint32_t PROGRAM_STEPS = 1000;

const char* program_name(ProgramKind kind);

// Appends the program's steps and the end marker.
void build_program(ProgramKind kind, ImageBuilder& b);

// A controller holding the program, cold-started, in run, with the values the
// program works on. A manual clock starts at 1000 ms and stands still until
// the caller moves it.
std::unique_ptr<RuntimeContext> make_bench_controller(ProgramKind kind, bool manual_clock);

// One pass of the same program compiled natively, end-of-pass work included.
void native_bit_logic_pass(RuntimeContext& ctx);
void native_arithmetic_pass(RuntimeContext& ctx);
void native_mix_pass(RuntimeContext& ctx);
void native_word_long_pass(RuntimeContext& ctx);
void native_mix_jumps_pass(RuntimeContext& ctx);
void native_pass(ProgramKind kind, RuntimeContext& ctx);

// Compares everything a program can change: the areas, the accumulators and
// flags, the change lists (as cell positions) and the timer reference. Writes
// the first difference into `what` (at least 160 bytes) and returns false, or
// returns true.
bool same_controller_state(const RuntimeContext& a, const RuntimeContext& b, char* what,
                           std::uint32_t what_size);

// One pass of the image in ctx by a plain interpreter that decodes every
// step with switches and calls nothing through a table (plain_interp.cpp),
// end-of-pass work included; it knows the opcodes and modes these programs
// use and stops at anything else. False when it met such a record or an
// index outside its area.
bool plain_pass(RuntimeContext& ctx);

// Runs the interpreter, the native pass and the plain interpreter side by side for `passes` passes
// with a manual clock moving 1 ms per pass, comparing the state after every
// pass. 0 when they agree; -1 when they differ, -3 when the plain
// interpreter gave up (the difference is printed to
// stderr); -2 when the interpreter raised a fault. `writes` receives the bit
// writes listed per pass, summed over the passes.
int check_program(ProgramKind kind, std::uint32_t passes, std::uint64_t& writes);
