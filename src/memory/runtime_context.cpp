#include "memory/runtime_context.hpp"

#include <bit>

#include "memory/fault.hpp"

int init_runtime_context(RuntimeContext& ctx) {
  ctx.AreaCount = {AREA_SIZE, AREA_SIZE, AREA_SIZE, TIMER_COUNT,
                   AREA_SIZE, AREA_SIZE, AREA_SIZE, AREA_SIZE};
  ctx.BitArea = {ctx.I.data(), ctx.O.data(), ctx.U.data(), ctx.TimerBits.data()};
  ctx.WordAccumulator = 0;
  ctx.LongAccumulator = 0;
  ctx.FloatAccumulator = 0.0f;
  ctx.SpareFlag1 = 0;
  ctx.LessFlag = 0;
  ctx.SpareFlag2 = 0;
  ctx.EqualFlag = 0;
  ctx.StepRequest = 0;
  ctx.RunFlag = 0;
  ctx.Image.reset();
  ctx.ImageSize = 0;
  ctx.JumpDisplacement = -1;
  ctx.NextPosition = 0;
  ctx.ReturnPosition = NO_POSITION;
  for (ChangeList& list : ctx.Changes) {
    list.Count = 0;
    list.Pending.fill(0);
  }
  ctx.ActiveList = 0;
  ctx.Calls.Depth = 0;
  ctx.TimerReference = 0;
  ctx.TimeBaseReference = 0;
  ctx.WatchdogMs = DEFAULT_WATCHDOG_MS;
  ctx.ColdStartRequest = 1;
  return 0;
}

std::unique_ptr<RuntimeContext> make_runtime_context() {
  auto ctx = std::make_unique<RuntimeContext>();  // value-initialised: every area is zero
  init_runtime_context(*ctx);
  return ctx;
}

int read_variable(const RuntimeContext& ctx, std::uint8_t area, std::uint16_t index,
                  std::uint32_t& value) {
  if (!index_in_area(ctx, area, index)) return -1;
  switch (area) {
    case AREA_I:
    case AREA_O:
    // Only 0x40 decides: a cell at 0x70 reads 1, one at 0x30 reads 0 although its state bit is
    // set.
    case AREA_U: value = (ctx.BitArea[area][index] & PREVIOUS_BIT) ? 1u : 0u; break;
    default: value = value_cell(ctx, area, index); break;
  }
  return 0;
}

void default_action(RuntimeContext& ctx, std::uint8_t, std::uint32_t, std::int32_t offset,
                    std::uint32_t) {
  raise_fault(ctx, FAULT_MODE, ACTION_FAULT_BIT, offset);
}
