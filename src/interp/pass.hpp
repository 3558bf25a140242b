#pragma once
#include <memory>

struct RuntimeContext;

// One pass of the loaded program: every step's test list is evaluated and its
// action called, then forces are applied, changes committed, timers updated
// and U0 cleared. Faults are recorded through raise_fault; 0x8004 (no
// program), 0x800B (bad comparison source) and 0x8006 for a walk position
// outside the image end the pass at once, without the end-of-pass steps;
// 0x800D (watchdog) ends the walk but not the end-of-pass steps.
void run_pass(RuntimeContext& ctx);

// End-of-pass timer update: counts enabled timers down by the milliseconds
// since the previous pass end and sets their elapsed bits.
void update_timers(RuntimeContext& ctx);

// A context as at start, with the action table filled: what the run-time and
// every test of the interpreter start from.
std::unique_ptr<RuntimeContext> make_controller();
