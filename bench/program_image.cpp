// Writes one of the benchmarks' generated programs (1000 steps) as a program
// image, for benchmarks that run the real run-time on it.
//
//   program_image bit_logic|arithmetic|mix OUT.bin
#include <cstdio>
#include <cstring>

#include "bench_programs.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: program_image bit_logic|arithmetic|mix OUT.bin\n");
    return 2;
  }
  for (std::uint32_t k = 0; k < PROGRAM_KINDS; ++k) {
    const auto kind = static_cast<ProgramKind>(k);
    if (std::strcmp(argv[1], program_name(kind)) != 0) continue;
    ImageBuilder b;
    build_program(kind, b);
    std::FILE* f = std::fopen(argv[2], "wb");
    if (f == nullptr) {
      std::perror(argv[2]);
      return 2;
    }
    const bool written = std::fwrite(b.Bytes.data(), 1, b.Bytes.size(), f) == b.Bytes.size();
    if (std::fclose(f) != 0 || !written) {
      std::perror(argv[2]);
      return 2;
    }
    return 0;
  }
  std::fprintf(stderr, "program_image: no program named %s\n", argv[1]);
  return 2;
}
