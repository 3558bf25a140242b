// Feeds arbitrary text to the assembler and arbitrary bytes to the
// disassembler and the checker. Whatever the input, nothing may read outside
// it, and an image printed as text must build back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/asm/asm.hpp"

namespace {

void round_trip(const std::vector<std::uint8_t>& image) {
  const std::string text = disassemble(image.data(), static_cast<std::uint32_t>(image.size()));
  std::vector<std::uint8_t> again;
  std::vector<AsmError> errors;
  if (assemble(text, again, errors) != 0 || again != image) __builtin_trap();
  std::vector<Finding> findings;
  check_image(image.data(), static_cast<std::uint32_t>(image.size()), findings);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 65536) return 0;
  // The first byte chooses: even, the rest is program text; odd, an image.
  const std::uint8_t* rest = data + 1;
  const std::size_t n = size - 1;
  if ((data[0] & 1u) == 0) {
    std::vector<std::uint8_t> image;
    std::vector<AsmError> errors;
    if (assemble(std::string(reinterpret_cast<const char*>(rest), n), image, errors) == 0)
      round_trip(image);
    return 0;
  }
  round_trip(std::vector<std::uint8_t>(rest, rest + n));
  return 0;
}
