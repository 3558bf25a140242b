#pragma once
// What the compiler's tests share: compiling a text, and a controller in run
// on a manual clock with the image loaded.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "image/image_encoder.hpp"
#include "interp/pass.hpp"
#include "memory/bit_write.hpp"
#include "memory/fault.hpp"
#include "memory/runtime_context.hpp"
#include "controller/run_cycle.hpp"
#include "tools/asm/asm.hpp"
#include "tools/st/st.hpp"

namespace st_test {

inline std::string messages_of(const StProgram& p) {
  std::string all;
  for (const StMessage& m : p.Messages) all += format_message("t.st", m) + "\n";
  return all;
}

// Compiles a program that must compile; every image is checked clean.
inline StProgram build(const std::string& text, const StOptions& options = StOptions{}) {
  StProgram p;
  EXPECT_EQ(compile_st(text, options, p), StResult::Ok) << messages_of(p);
  std::vector<Finding> findings;
  check_image(p.Image.data(), static_cast<std::uint32_t>(p.Image.size()), findings);
  for (const Finding& f : findings) ADD_FAILURE() << format_finding(f);
  return p;
}

inline std::unique_ptr<RuntimeContext> controller(const std::vector<std::uint8_t>& image) {
  auto ctx = make_controller();
  ctx->Time.Manual = true;
  ctx->Time.ManualMs = 0;
  load_image(*ctx, image.data(), static_cast<std::uint32_t>(image.size()));
  ctx->RunFlag = 1;
  return ctx;
}

// One controller cycle, `ms` milliseconds after the last.
inline void cycle(RuntimeContext& ctx, std::uint32_t ms = 10) {
  ctx.Time.ManualMs += ms;
  run_cycle(ctx);
  ASSERT_FALSE(fault_pending(ctx)) << "fault " << std::hex << ctx.M[M_FAULT_CODE] << " at "
                                   << ctx.L[L_FAULT_OFFSET];
}

inline bool on(std::uint8_t cell) { return (cell & STATE_BIT) != 0; }

// Changes an input the way the link does, between two passes.
inline void input(RuntimeContext& ctx, std::uint16_t index, bool value) {
  write_bit(ctx, AREA_I, index, value ? WRITE_SET : WRITE_RESET, OUTSIDE_OFFSET);
}

}  // namespace st_test
