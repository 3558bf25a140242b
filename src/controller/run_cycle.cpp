/*
 * Sequences one controller cycle: a requested cold start comes before the pass, and cycle_services
 * runs last, pass or no pass.
 */
#include "controller/run_cycle.hpp"

#include "interp/cycle_services.hpp"
#include "interp/pass.hpp"
#include "memory/fault.hpp"
#include "memory/runtime_context.hpp"

int io_scan(RuntimeContext&) { return 0; }

namespace {

void cold_start_if_requested(RuntimeContext& ctx) {
  if (ctx.ColdStartRequest) {
    cold_start(ctx);
    ctx.ColdStartRequest = 0;
  }
}

}  // namespace

void run_cycle(RuntimeContext& ctx) {
  cold_start_if_requested(ctx);
  if (ctx.RunFlag || ctx.StepRequest) {
    run_pass(ctx);
    if (fault_pending(ctx)) ctx.RunFlag = 0;
    // Cleared after a faulting pass too, so one request never runs two passes.
    ctx.StepRequest = 0;
  }
  cycle_services(ctx);
}

void run_cycle_without_pass(RuntimeContext& ctx) {
  cold_start_if_requested(ctx);
  cycle_services(ctx);
}
