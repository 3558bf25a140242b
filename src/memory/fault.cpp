/*
 * Records a fault in the context's own cells, where fault_pending finds it later; control then
 * returns to the caller, which has to stop by itself if it must.
 */
#include "memory/fault.hpp"

#include "memory/runtime_context.hpp"

void raise_fault_keep_offset(RuntimeContext& ctx, std::uint16_t code, std::uint16_t bit) {
  ctx.U[bit] = BIT_ON;
  ctx.U[U_FAULT] = BIT_ON;
  // A later fault replaces this code, while class bits set by earlier ones stay on.
  ctx.M[M_FAULT_CODE] = code;
  if (ctx.Tally != nullptr) {
    ++ctx.Tally->Raised;
    if (code == FAULT_WATCHDOG) ++ctx.Tally->Watchdogs;
  }
  fault_hook();
}

void raise_fault(RuntimeContext& ctx, std::uint16_t code, std::uint16_t bit, std::int32_t offset) {
  ctx.L[L_FAULT_OFFSET] = static_cast<std::uint32_t>(offset);
  raise_fault_keep_offset(ctx, code, bit);
}

void fault_hook() {}

bool fault_pending(const RuntimeContext& ctx) { return (ctx.U[U_FAULT] & BIT_ON) != 0; }
