// Feeds arbitrary text to the Structured Text compiler. Whatever the input,
// nothing may read outside it or hang, and every image the compiler accepts
// must be clean under the checker and run a pass without a fault of its own
// making.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/asm/asm.hpp"
#include "tools/st/st.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  StProgram p;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (compile_st(text, StOptions{}, p) != StResult::Ok) {
    if (!p.Image.empty() || !p.Map.empty()) __builtin_trap();
    return 0;
  }
  std::vector<Finding> findings;
  check_image(p.Image.data(), static_cast<std::uint32_t>(p.Image.size()), findings);
  if (!findings.empty()) __builtin_trap();
  (void)st_listing("f.st", p);
  return 0;
}
