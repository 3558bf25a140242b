// Feeds arbitrary bytes to the programming link as if they came over the
// line: every frame the receiver accepts is carried out against a fresh
// controller, files land in a temporary directory, and nothing may read or
// write outside its buffers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "controller/run_cycle.hpp"
#include "controller/stored_files.hpp"
#include "interp/pass.hpp"
#include "link/link.hpp"
#include "memory/runtime_context.hpp"

namespace fs = std::filesystem;

namespace {

// The directory the link's files go to while one input runs. The fuzzer's
// own directory is left as the current one in between, since it names its
// corpus relative to it.
fs::path work_directory() {
  char name[] = "/tmp/veltrona-fuzz-link-XXXXXX";
  return mkdtemp(name) != nullptr ? fs::path(name) : fs::temp_directory_path();
}

void run_input(const std::uint8_t* data, std::size_t size);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > MEMORY_INPUT_SIZE) return 0;
  static const fs::path work = work_directory();
  std::error_code ec;
  const fs::path home = fs::current_path(ec);
  fs::current_path(work, ec);
  if (ec) return 0;
  run_input(data, size);
  fs::current_path(home, ec);
  return 0;
}

namespace {

void run_input(const std::uint8_t* data, std::size_t size) {
  std::error_code ec;
  fs::remove_all(PAGE_DIRECTORY, ec);
  fs::create_directory(PAGE_DIRECTORY, ec);
  delete_stored_files();
  auto ctx = make_controller();
  auto link = make_link_state();
  link_open_memory(*link, 1);
  // Each look at the clock finds 40 ms gone, so partial frames meet the gap
  // rule every few polls and endless programs meet the watchdog.
  ctx->Time.Manual = true;
  ctx->Time.ManualStepMs = 40;
  ctx->WatchdogMs = 20;
  memory_link_input(*link, data, size);
  // A stray byte ends a poll, so a stream of them needs one poll each.
  for (std::size_t poll = 0; poll <= size && link->Memory.InputCount > 0; ++poll) {
    link_poll(*ctx, *link);
    link->Memory.OutputCount = 0;
    if (link_download_open(*link)) {
      run_cycle_without_pass(*ctx);
    } else {
      run_cycle(*ctx);
    }
  }
  link_poll(*ctx, *link);
}

}  // namespace
