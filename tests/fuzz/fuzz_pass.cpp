// Runs arbitrary bytes as a program image against a fresh controller: every
// pass must stay inside the areas and the image, and end.
#include <cstddef>
#include <cstdint>

#include "controller/run_cycle.hpp"
#include "image/image_encoder.hpp"
#include "interp/pass.hpp"
#include "memory/runtime_context.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  auto ctx = make_controller();
  // Each look at the clock finds a millisecond gone, so timers run and an
  // endless program meets the watchdog quickly.
  ctx->Time.Manual = true;
  ctx->Time.ManualStepMs = 1;
  ctx->WatchdogMs = 20;
  load_image(*ctx, data, static_cast<std::uint32_t>(size));
  ctx->RunFlag = 1;
  for (int cycle = 0; cycle < 4; ++cycle) {
    run_cycle(*ctx);
    ctx->StepRequest = 1;  // keep passing after a fault stopped the run
  }
  return 0;
}
