// Arbitrary bytes as the stored program file and as the preset file: the
// loaders must take or refuse them whole, and a pass over whatever was
// loaded must stay inside the areas and the image.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "controller/run_cycle.hpp"
#include "controller/stored_files.hpp"
#include "interp/pass.hpp"
#include "memory/runtime_context.hpp"

namespace fs = std::filesystem;

namespace {

fs::path work_directory() {
  char name[] = "/tmp/veltrona-fuzz-files-XXXXXX";
  return mkdtemp(name) != nullptr ? fs::path(name) : fs::temp_directory_path();
}

bool write_whole(const char* name, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(name, "wb");
  if (f == nullptr) return false;
  const bool written = size == 0 || std::fwrite(data, size, 1, f) == 1;
  return std::fclose(f) == 0 && written;
}

void run_input(const std::uint8_t* data, std::size_t size) {
  // The first byte splits the rest: so many 7-byte preset records come
  // first (at most 255), the remainder is the program file.
  const std::size_t wanted = static_cast<std::size_t>(data[0]) * PRESET_RECORD_SIZE;
  const std::size_t rest = size - 1;
  const std::size_t presets = wanted < rest ? wanted : rest;
  // An odd byte count makes the preset file end inside a record now and then.
  const std::size_t cut = (data[0] & 1u) != 0 && presets > 0 ? presets - 1 : presets;
  if (!write_whole(PRESET_FILE_NAME, data + 1, cut)) return;
  if (!write_whole(PROGRAM_FILE_NAME, data + 1 + presets, rest - presets)) return;
  auto ctx = make_controller();
  ctx->Time.Manual = true;
  ctx->Time.ManualStepMs = 1;
  ctx->WatchdogMs = 20;
  const ProgramLoad program = load_program_file(*ctx);
  if (program == ProgramLoad::Ok && (!ctx->Image || ctx->ImageSize != rest - presets)) {
    __builtin_trap();
  }
  if (program == ProgramLoad::ShortRead && (ctx->Image || ctx->ImageSize != 0)) __builtin_trap();
  load_preset_file(*ctx);
  ctx->RunFlag = 1;
  for (int cycle = 0; cycle < 3; ++cycle) {
    run_cycle(*ctx);
    ctx->StepRequest = 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 65536) return 0;
  static const fs::path work = work_directory();
  std::error_code ec;
  const fs::path home = fs::current_path(ec);
  fs::current_path(work, ec);
  if (ec) return 0;
  run_input(data, size);
  delete_stored_files();
  fs::current_path(home, ec);
  return 0;
}
