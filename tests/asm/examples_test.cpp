// The example programs, built by the assembler and run in a controller on a
// manual clock, cycle by cycle as the console loop would run them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "controller/run_cycle.hpp"
#include "interp/pass.hpp"
#include "memory/bit_write.hpp"
#include "memory/fault.hpp"
#include "memory/runtime_context.hpp"
#include "tools/asm/asm.hpp"

namespace {

constexpr const char* EXAMPLES[]
    = {"blink.vasm", "traffic_light.vasm", "counter.vasm", "subroutine.vasm", "toggle.vasm"};

std::vector<std::uint8_t> build_example(const std::string& name) {
  std::ifstream in(std::string(VELTRONA_EXAMPLES_DIR) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::uint8_t> image;
  std::vector<AsmError> errors;
  EXPECT_EQ(assemble(text.str(), image, errors), 0) << name;
  for (const AsmError& e : errors) ADD_FAILURE() << format_error(name, e);
  return image;
}

// A controller in run with the example loaded and its clock at 0.
std::unique_ptr<RuntimeContext> start(const std::string& name) {
  auto ctx = make_controller();
  ctx->Time.Manual = true;
  ctx->Time.ManualMs = 0;
  const std::vector<std::uint8_t> image = build_example(name);
  load_image(*ctx, image.data(), static_cast<std::uint32_t>(image.size()));
  ctx->RunFlag = 1;
  return ctx;
}

void cycle(RuntimeContext& ctx, std::uint32_t ms = 10) {
  ctx.Time.ManualMs += ms;
  run_cycle(ctx);
  ASSERT_FALSE(fault_pending(ctx)) << "fault " << ctx.M[M_FAULT_CODE];
}

bool on(std::uint8_t cell) { return (cell & STATE_BIT) != 0; }

// Changes an input the way the link does between two passes.
void input(RuntimeContext& ctx, std::uint16_t index, bool value) {
  write_bit(ctx, AREA_I, index, value ? WRITE_SET : WRITE_RESET, OUTSIDE_OFFSET);
}

TEST(Examples, AreCleanUnderTheChecker) {
  for (const char* name : EXAMPLES) {
    const std::vector<std::uint8_t> image = build_example(name);
    std::vector<Finding> findings;
    check_image(image.data(), static_cast<std::uint32_t>(image.size()), findings);
    for (const Finding& f : findings) ADD_FAILURE() << name << ": " << format_finding(f);
  }
}

TEST(Examples, BlinkFollowsTheTimeBases) {
  auto ctx = start("blink.vasm");
  // O0 changes state once a second, O1 twice a second; sample mid-interval.
  std::uint32_t changes0 = 0, changes1 = 0, both = 0;
  bool last0 = false, last1 = false;
  for (int i = 0; i < 1000; ++i) {  // 10 s in steps of 10 ms
    cycle(*ctx);
    const bool o0 = on(ctx->O[0]), o1 = on(ctx->O[1]);
    changes0 += o0 != last0;
    changes1 += o1 != last1;
    last0 = o0;
    last1 = o1;
    // O2 is worked out in the same pass as O0 and O1, from the same bits.
    EXPECT_TRUE(!on(ctx->O[2]) || (o0 && o1));
    both += on(ctx->O[2]);
  }
  EXPECT_GT(both, 0u);
  EXPECT_GE(changes0, 9u);
  EXPECT_LE(changes0, 10u);
  EXPECT_GE(changes1, 19u);
  EXPECT_LE(changes1, 20u);
}

TEST(Examples, TrafficLightRunsRedGreenYellowWithItsTimes) {
  auto ctx = start("traffic_light.vasm");
  struct Phase {
    int light;
    std::uint32_t since;
  };
  std::vector<Phase> phases;
  for (int i = 0; i < 1500; ++i) {  // 15 s in steps of 10 ms
    cycle(*ctx);
    if (i < 2) continue;  // the first pass only chooses red
    int lit = -1, count = 0;
    for (int o = 0; o < 3; ++o) {
      if (on(ctx->O[o])) lit = o, ++count;
    }
    ASSERT_EQ(count, 1) << "at " << ctx->Time.ManualMs << " ms";
    if (phases.empty() || phases.back().light != lit) phases.push_back({lit, ctx->Time.ManualMs});
  }
  const int order[] = {0, 2, 1, 0, 2, 1};  // red, green, yellow, red ...
  const std::uint32_t length[] = {3000, 2500, 1000, 3000, 2500};
  ASSERT_GE(phases.size(), 6u);
  for (std::size_t p = 0; p < 6; ++p) EXPECT_EQ(phases[p].light, order[p]) << p;
  // The first red phase also holds the cold-start passes; the others last
  // their preset to within two cycles.
  for (std::size_t p = 1; p < 5; ++p) {
    const std::uint32_t took = phases[p + 1].since - phases[p].since;
    EXPECT_NEAR(took, length[p], 20.0) << p;
  }
}

TEST(Examples, CounterCountsEdgesUpToThePresetAndClears) {
  auto ctx = start("counter.vasm");
  cycle(*ctx);
  EXPECT_EQ(ctx->M[200], 5);
  auto press = [&](std::uint16_t button) {
    input(*ctx, button, true);
    for (int i = 0; i < 3; ++i) cycle(*ctx);  // held for three passes: one edge
    input(*ctx, button, false);
    for (int i = 0; i < 3; ++i) cycle(*ctx);
  };
  for (int n = 1; n <= 7; ++n) {
    press(0);
    EXPECT_EQ(ctx->C[0], n < 5 ? n : 5) << n;
    EXPECT_EQ(on(ctx->O[0]), n >= 5) << n;
    EXPECT_EQ(on(ctx->O[1]), n < 5) << n;
  }
  press(1);
  EXPECT_EQ(ctx->C[0], 0);
  EXPECT_FALSE(on(ctx->O[0]));
  ctx->M[200] = 2;  // a new preset from outside
  press(0);
  press(0);
  EXPECT_EQ(ctx->C[0], 2);
  EXPECT_TRUE(on(ctx->O[0]));
}

TEST(Examples, SubroutineReturnsTheLimitedValue) {
  struct Case {
    std::uint16_t m10;
    std::uint16_t m11;
  };
  const Case cases[]
      = {{50, 50}, {100, 100}, {101, 100}, {500, 100}, {0, 0}, {0xFFFB, 0}, {0x8000, 0}};
  auto ctx = start("subroutine.vasm");
  for (const Case& c : cases) {
    ctx->M[10] = c.m10;
    cycle(*ctx);
    EXPECT_EQ(ctx->M[11], c.m11) << c.m10;
    EXPECT_EQ(ctx->Calls.Depth, 0u);
  }
}

TEST(Examples, ToggleInvertsOncePerPress) {
  auto ctx = start("toggle.vasm");
  auto hold = [&](std::uint16_t button, int passes) {
    input(*ctx, button, true);
    for (int i = 0; i < passes; ++i) cycle(*ctx);
    input(*ctx, button, false);
    for (int i = 0; i < 3; ++i) cycle(*ctx);
  };
  cycle(*ctx);
  EXPECT_FALSE(on(ctx->O[0]));
  hold(0, 2);
  EXPECT_TRUE(on(ctx->O[0]));
  hold(0, 50);  // held long: still one toggle
  EXPECT_FALSE(on(ctx->O[0]));
  hold(0, 2);
  EXPECT_TRUE(on(ctx->O[0]));
  hold(1, 2);
  EXPECT_FALSE(on(ctx->O[0]));
  hold(1, 2);  // off stays off
  EXPECT_FALSE(on(ctx->O[0]));
}

}  // namespace
