// Every example program is also written in Structured Text: both versions run
// side by side on manual clocks with the same inputs, and their outputs (and
// the words the examples work on) must agree after every pass.
#include <fstream>
#include <sstream>

#include "st_support.hpp"

namespace {

using namespace st_test;

std::string read_example(const std::string& name) {
  std::ifstream in(std::string(VELTRONA_EXAMPLES_DIR) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::uint8_t> assembled(const std::string& name) {
  std::vector<std::uint8_t> image;
  std::vector<AsmError> errors;
  EXPECT_EQ(assemble(read_example(name + ".vasm"), image, errors), 0) << name;
  return image;
}

// What a user sees of a controller: the outputs and the example's words.
std::string observed(const RuntimeContext& ctx) {
  std::string s;
  for (int o = 0; o < 16; ++o) s += on(ctx.O[o]) ? '1' : '0';
  s += " M11=" + std::to_string(ctx.M[11]) + " M200=" + std::to_string(ctx.M[200])
       + " C0=" + std::to_string(ctx.C[0]);
  return s;
}

// Each Structured Text example and the assembly program it must behave as:
// the plain form, and a richer one with own blocks, functions and an
// enumeration.
struct ExamplePair {
  const char* St;
  const char* Asm;
};

const ExamplePair PAIRS[] = {
    {"blink", "blink"},           {"counter", "counter"},           {"subroutine", "subroutine"},
    {"toggle", "toggle"},         {"traffic_light", "traffic_light"}, {"blink_function", "blink"},
    {"counter_block", "counter"}, {"subroutine_function", "subroutine"}, {"toggle_blocks", "toggle"},
    {"traffic_light_sequence", "traffic_light"},
};

TEST(Examples, BehaveAsTheirAssemblyPassByPass) {
  for (const ExamplePair& pair : PAIRS) {
    const char* name = pair.St;
    SCOPED_TRACE(name);
    const StProgram st = build(read_example(std::string(name) + ".st"));
    ASSERT_FALSE(st.Image.empty());
    auto a = controller(assembled(pair.Asm));
    auto b = controller(st.Image);
    std::uint32_t seed = 12345;
    int changes = 0;
    std::string last = observed(*a);
    for (int pass = 0; pass < 2500; ++pass) {
      // The same outside changes for both: buttons held for a few passes,
      // a word the subroutine limits, now and then a new counter preset.
      seed = seed * 1103515245u + 12345u;
      const std::uint32_t r = seed >> 16;
      if (r % 5 == 0) {
        const bool v = (r / 5) % 2 == 0;
        for (RuntimeContext* ctx : {a.get(), b.get()}) input(*ctx, static_cast<std::uint16_t>((r / 10) % 2), v);
      }
      if (r % 7 == 0)
        for (RuntimeContext* ctx : {a.get(), b.get()}) ctx->M[10] = static_cast<std::uint16_t>(r * 37);
      if (pass == 1200)
        for (RuntimeContext* ctx : {a.get(), b.get()}) ctx->M[200] = 2;
      const std::uint32_t ms = 7 + r % 20;
      cycle(*a, ms);
      cycle(*b, ms);
      ASSERT_EQ(observed(*a), observed(*b)) << "pass " << pass << "\n" << st_listing(name, st);
      changes += observed(*a) != last;
      last = observed(*a);
    }
    EXPECT_GT(changes, 5);  // the inputs did drive the program
  }
}

// The plain forms; the richer ones pay for their copies of inputs and
// outputs (st_bench prints their sizes and pass times).
TEST(Examples, StayWithinOneAndAHalfTimesTheAssemblySize) {
  for (const ExamplePair& pair : PAIRS) {
    if (std::string(pair.St) != pair.Asm) continue;
    const StProgram st = build(read_example(std::string(pair.St) + ".st"));
    const std::size_t hand = assembled(pair.Asm).size();
    EXPECT_LE(st.Image.size() * 2, hand * 3) << pair.St << ": " << st.Image.size() << " bytes against " << hand;
  }
}

}  // namespace
