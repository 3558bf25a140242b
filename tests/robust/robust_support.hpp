#pragma once
// The real run-time under faults: each one runs in its own directory on free
// ports, every wait has a deadline, and a child left at the end of a test is
// killed.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "image/image_encoder.hpp"
#include "link/link_frame.hpp"
#include "memory/runtime_context.hpp"
#include "platform/sockets.hpp"
#include "support/bytes.hpp"
#include "support/processes.hpp"

namespace robust {

using test_support::Bytes;
using test_support::cat;
using test_support::file_bytes;
using test_support::frame_of;
using test_support::free_port;
using test_support::NOT_EXITED;
using test_support::pause_ms;
using test_support::remaining_ms;
using test_support::u16;
using test_support::u32;
using test_support::write_bytes;

using Steady = std::chrono::steady_clock;

inline Steady::time_point deadline_in(int ms) { return test_support::after_ms(ms); }

namespace fs = std::filesystem;

using test_support::DEADLINE_MS;

inline const Bytes DONE{REPLY_DONE};
inline const Bytes VERIFIED{REPLY_VERIFIED};
inline const Bytes REJECTED{REPLY_REJECTED};

struct TempDir {
  fs::path Path;
  TempDir() {
    char name[] = "/tmp/veltrona-robust-XXXXXX";
    if (mkdtemp(name) != nullptr) Path = name;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    fs::permissions(Path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(Path, ec);
    fs::remove(Path.string() + ".console", ec);
  }
};

// One run-time with its own link and web ports. FileSizeLimit, when not 0,
// is the RLIMIT_FSIZE of the child.
struct Rt : test_support::Rt {
  rlim_t FileSizeLimit = 0;
  Rt() { choose_ports(); }
  // Kill loops start hundreds of run-times: what is left at the end goes at once.
  ~Rt() { kill_now(); }
};

// Starts the run-time in dir; its console output goes to console.txt in the
// directory the test runs in (so that a directory made unusable still lets
// the test read it), stdin is at its end.
inline void start_rt(Rt& rt, const fs::path& dir, std::vector<std::string> args = {}) {
  // A file size limit would cut the console file too: then it goes nowhere.
  test_support::ChildStreams streams;
  if (rt.FileSizeLimit == 0) streams.OutFile = dir.string() + ".console";
  streams.Err = STDERR_FILENO;
  streams.FileSizeLimit = rt.FileSizeLimit;
  rt.launch(dir, std::move(args), streams);
}

inline std::string console_of(const Rt& rt) {
  std::ifstream in(rt.Dir.string() + ".console", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool wait_console(const Rt& rt, const std::string& text) {
  return rt.wait_text(rt.Dir.string() + ".console", text);
}

// The exit status (128 + signal when killed), or NOT_EXITED.
inline int wait_exit(Rt& rt, int ms = DEADLINE_MS) { return rt.wait_exit(ms); }

inline bool still_running(Rt& rt) { return rt.running(); }

inline int stop_rt(Rt& rt) { return rt.stop(DEADLINE_MS); }

inline int connect_to(std::uint16_t port, const char* host = "127.0.0.1") {
  const auto deadline = deadline_in(DEADLINE_MS);
  for (;;) {
    const int fd = tcp_connect(host, port);
    if (fd >= 0 || remaining_ms(deadline) == 0) return fd;
    pause_ms(2);
  }
}

// Starts the run-time in dir and connects to its link; -1 when that fails.
// Another process may take a chosen port before the run-time binds it, and
// the connection would then reach a stranger: the console's line after the
// link's start says the port is this run-time's, and without it the start
// is tried again on new ports. Kill loops start hundreds of run-times.
inline int start_connected(Rt& rt, const fs::path& dir, const std::vector<std::string>& args = {}) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::error_code ec;
    fs::remove(dir.string() + ".console", ec);  // the last start's lines
    start_rt(rt, dir, args);
    if (wait_console(rt, "VELTRONA RT WIN32 CONSOLE LOADED")) return connect_to(rt.Port);
    rt.kill_now();
    rt.choose_ports();
  }
  return -1;
}

inline bool send_bytes(int fd, const Bytes& bytes) {
  return socket_send_all(fd, bytes.data(), bytes.size()) == 0;
}

// One whole frame's payload from fd; empty on time-out, close or a bad frame.
inline Bytes read_payload(int fd, int ms = DEADLINE_MS) {
  const auto deadline = deadline_in(ms);
  Bytes got;
  for (;;) {
    if (got.size() >= FRAME_HEADER_SIZE) {
      const std::size_t n = std::size_t{got[2]} | std::size_t{got[3]} << 8;
      if (got.size() >= n + FRAME_OVERHEAD) {
        if (got[0] != FRAME_START || frame_checksum(got.data(), n + 4) != got[n + 4]) return {};
        return Bytes(got.begin() + 4, got.begin() + 4 + static_cast<std::ptrdiff_t>(n));
      }
    }
    bool readable = false;
    if (wait_readable(&fd, 1, remaining_ms(deadline), &readable) <= 0) return {};
    // One byte at a time: a reply never takes bytes of the next one.
    std::uint8_t byte = 0;
    if (socket_receive(fd, &byte, 1) <= 0) return {};
    got.push_back(byte);
  }
}

// Whatever the server sends until it closes or the deadline passes.
inline std::string read_until_closed(int fd, int ms) {
  const auto deadline = deadline_in(ms);
  std::string got;
  for (;;) {
    bool readable = false;
    if (wait_readable(&fd, 1, remaining_ms(deadline), &readable) <= 0) return got;
    std::uint8_t buf[4096];
    const long n = socket_receive(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
}

// The whole reply to a GET of path; empty when nothing came.
inline std::string http_get(std::uint16_t port, const std::string& path = "/index.html",
                            const char* host = "127.0.0.1") {
  const int fd = connect_to(port, host);
  if (fd < 0) return {};
  const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
  send_bytes(fd, Bytes(request.begin(), request.end()));
  std::string reply = read_until_closed(fd, DEADLINE_MS);
  socket_close(fd);
  return reply;
}

inline Bytes round_trip(int fd, const Bytes& payload) {
  if (!send_bytes(fd, frame_of(payload))) return {};
  return read_payload(fd);
}

inline Bytes read_m(int fd, std::uint16_t index) {
  return round_trip(fd, cat({{CMD_READ_AREA, AREA_M}, u16(index), u16(1)}));
}

// The value of M index, or -1 when the read failed.
inline int m_value(int fd, std::uint16_t index) {
  const Bytes r = read_m(fd, index);
  return r.size() == 3 && r[0] == REPLY_DONE ? (r[1] | r[2] << 8) : -1;
}

// True when M index changes within the deadline: the program is passing.
inline bool passing(int fd, std::uint16_t index) {
  const int first = m_value(fd, index);
  const auto deadline = deadline_in(DEADLINE_MS);
  while (remaining_ms(deadline) > 0) {
    const int now = m_value(fd, index);
    if (now >= 0 && now != first) return first >= 0;
    pause_ms(2);
  }
  return false;
}

// A program that stores mark into M8 and counts its passes in M7; padding
// NOPs make the images of different marks differ in length too.
inline Bytes marked_program(std::uint16_t mark, int padding = 0) {
  ImageBuilder b;
  add_action(b, LOAD, WordConstant, 0, mark);
  add_action(b, STORE, Direct, AREA_M, 8);
  add_action(b, INC, Direct, AREA_M, 7);
  for (int i = 0; i < padding; ++i) add_action(b, NOP, WordAcc, 0, 0);
  add_end(b);
  return b.Bytes;
}

// Sends a whole download in blocks; the replies to everything before the
// end must be DONE. Leaves the end's replies unread.
inline bool send_download(int fd, const Bytes& image, std::uint32_t block = 896) {
  const auto size = static_cast<std::uint32_t>(image.size());
  if (round_trip(fd, cat({{CMD_DOWNLOAD_BEGIN}, u32(size), {'r', 't'}})) != DONE) return false;
  for (std::uint32_t at = 0; at < size; at += block) {
    const std::uint32_t n = size - at < block ? size - at : block;
    const Bytes part(image.begin() + at, image.begin() + at + n);
    if (round_trip(fd, cat({{CMD_DOWNLOAD_BLOCK}, u32(at), u32(n), part})) != DONE) return false;
  }
  return send_bytes(fd, frame_of(cat({{CMD_DOWNLOAD_END}, u32(size), {'r', 't'}})));
}

}  // namespace robust
