#pragma once
// A controller with a memory link: requests go in as frames, replies come
// out decoded. Time is manual, so the gap rule is tested without sleeping.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "controller/stored_files.hpp"
#include "support/bytes.hpp"
#include "interp/pass.hpp"
#include "link/link.hpp"
#include "link/link_frame.hpp"
#include "memory/runtime_context.hpp"

using test_support::Bytes;
using test_support::cat;
using test_support::file_bytes;
using test_support::frame_of;
using test_support::u16;
using test_support::u32;

struct LinkBench {
  std::unique_ptr<RuntimeContext> Ctx = make_controller();
  std::unique_ptr<LinkState> Link = make_link_state();
  LinkBench() {
    link_open_memory(*Link, 1);
    Ctx->Time.Manual = true;
    Ctx->Time.ManualMs = 1000;
  }
};


inline void feed(LinkBench& b, const Bytes& bytes) {
  memory_link_input(*b.Link, bytes.data(), bytes.size());
}

// Everything sent since the last call, raw.
inline Bytes take_output(LinkBench& b) {
  MemoryTransport& m = b.Link->Memory;
  Bytes out(m.Output.begin(), m.Output.begin() + static_cast<std::ptrdiff_t>(m.OutputCount));
  m.OutputCount = 0;
  return out;
}

// The payloads of the frames in raw output; a broken frame ends the list.
inline std::vector<Bytes> payloads_of(const Bytes& raw) {
  std::vector<Bytes> out;
  std::size_t at = 0;
  while (at + FRAME_OVERHEAD <= raw.size()) {
    const std::size_t n = std::size_t{raw[at + 2]} | std::size_t{raw[at + 3]} << 8;
    if (raw[at] != FRAME_START || at + n + FRAME_OVERHEAD > raw.size()) break;
    if (frame_checksum(raw.data() + at, n + 4) != raw[at + n + 4]) break;
    out.emplace_back(raw.begin() + static_cast<std::ptrdiff_t>(at + 4),
                     raw.begin() + static_cast<std::ptrdiff_t>(at + 4 + n));
    at += n + FRAME_OVERHEAD;
  }
  return out;
}

// Sends one request and polls once; the reply payloads.
inline std::vector<Bytes> ask_all(LinkBench& b, const Bytes& payload) {
  feed(b, frame_of(payload));
  link_poll(*b.Ctx, *b.Link);
  return payloads_of(take_output(b));
}

// The single reply payload of a request (empty when there was none).
inline Bytes ask(LinkBench& b, const Bytes& payload) {
  const std::vector<Bytes> all = ask_all(b, payload);
  return all.size() == 1 ? all[0] : Bytes{};
}


const Bytes DONE{REPLY_DONE};
const Bytes REJECTED{REPLY_REJECTED};
const Bytes DECLINED{REPLY_DECLINED};
const Bytes VERIFIED{REPLY_VERIFIED};

// Commands that touch files run in a fresh directory of their own, with a
// page directory in it.
struct InTempDir {
  std::filesystem::path Old = std::filesystem::current_path();
  std::filesystem::path Path;
  InTempDir() {
    char name[] = "/tmp/veltrona-link-XXXXXX";
    if (mkdtemp(name) != nullptr) Path = name;
    std::filesystem::current_path(Path);
    std::filesystem::create_directory(PAGE_DIRECTORY);
  }
  ~InTempDir() {
    std::error_code ec;
    std::filesystem::current_path(Old, ec);
    std::filesystem::remove_all(Path, ec);
  }
};


