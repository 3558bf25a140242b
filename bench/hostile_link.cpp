// The programming link's hostile peers: clients that vanish between a
// request and its reply, clients that never read, request floods, abandoned
// downloads, writes that would grow the preset file, and a serial peer that
// does not read.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "hostile.hpp"
#include "link/link_frame.hpp"
#include "memory/runtime_context.hpp"
#include "platform/sockets.hpp"
#include "support/bytes.hpp"
#include "support/processes.hpp"

namespace {

using test_support::Bytes;
using test_support::connect_small_window;
using test_support::frame_of;

// 100 longs: a reply of some 400 bytes for a request of 11.
const Bytes READ_100_LONGS = frame_of({CMD_READ_AREA, AREA_L, 0, 0, 100, 0});
const Bytes READ_ONE_WORD = frame_of({CMD_READ_AREA, AREA_M, 0, 0, 1, 0});

// Sends what the socket takes without waiting; false once it takes nothing.
bool send_some(int fd, const Bytes& b) {
  set_socket_nonblocking(fd, true);
  return socket_send(fd, b.data(), b.size()) > 0;
}

void drain(int fd) {
  std::uint8_t buf[65536];
  while (socket_receive(fd, buf, sizeof buf) > 0) {
  }
}

// Clients that ask a few reads and close without reading the replies, as a
// poller that timed out does; a new client may take the slot at once.
void vanishing_clients(const HostileTarget& t, const std::atomic<int>& stop) {
  std::vector<std::thread> th;
  for (int i = 0; i < 6; ++i) {
    th.emplace_back([&] {
      while (stop.load() == 0) {
        const int fd = tcp_connect("127.0.0.1", t.LinkPort);
        if (fd < 0) continue;
        for (int k = 0; k < 3; ++k) socket_send_all(fd, READ_ONE_WORD.data(), READ_ONE_WORD.size());
        socket_close(fd);
      }
    });
  }
  for (std::thread& x : th) x.join();
}

// 20000 reads from a client that never reads a reply, and one that reads 12
// bytes a second.
void non_reading_clients(const HostileTarget& t, const std::atomic<int>& stop) {
  const int deaf = connect_small_window(t.LinkPort);
  const int slow = connect_small_window(t.LinkPort);
  Bytes burst;
  for (int i = 0; i < 20000; ++i) burst.insert(burst.end(), READ_100_LONGS.begin(), READ_100_LONGS.end());
  std::size_t deaf_sent = 0, slow_sent = 0;
  set_socket_nonblocking(deaf, true);
  set_socket_nonblocking(slow, true);
  auto last_trickle = test_support::Steady::now();
  while (stop.load() == 0) {
    if (deaf >= 0 && deaf_sent < burst.size()) {
      const long n = socket_send(deaf, burst.data() + deaf_sent, burst.size() - deaf_sent);
      if (n > 0) deaf_sent += static_cast<std::size_t>(n);
    }
    if (slow >= 0 && slow_sent < burst.size()) {
      const long n = socket_send(slow, burst.data() + slow_sent, burst.size() - slow_sent);
      if (n > 0) slow_sent += static_cast<std::size_t>(n);
    }
    if (slow >= 0 && test_support::ms_since(last_trickle) >= 1000) {
      std::uint8_t twelve[12];
      socket_receive(slow, twelve, sizeof twelve);
      last_trickle = test_support::Steady::now();
    }
    test_support::pause_ms(20);
  }
  if (deaf >= 0) socket_close(deaf);
  if (slow >= 0) socket_close(slow);
}

// Fifteen clients that pipeline reads as fast as the run-time answers.
void request_flood(const HostileTarget& t, const std::atomic<int>& stop) {
  std::vector<std::thread> th;
  for (int i = 0; i < 15; ++i) {
    th.emplace_back([&] {
      const int fd = tcp_connect("127.0.0.1", t.LinkPort);
      if (fd < 0) return;
      Bytes batch;
      for (int k = 0; k < 64; ++k) batch.insert(batch.end(), READ_100_LONGS.begin(), READ_100_LONGS.end());
      set_socket_nonblocking(fd, true);
      while (stop.load() == 0) {
        send_some(fd, batch);
        drain(fd);
        bool readable = false;
        wait_readable(&fd, 1, 5, &readable);
      }
      socket_close(fd);
    });
  }
  for (std::thread& x : th) x.join();
}

// A download begun and left: its client goes away at once, or stays and
// says nothing more.
void abandoned_downloads(const HostileTarget& t, const std::atomic<int>& stop) {
  const Bytes begin = frame_of({CMD_DOWNLOAD_BEGIN, 64, 0, 0, 0, 'x'});
  while (stop.load() == 0) {
    const int fd = tcp_connect("127.0.0.1", t.LinkPort);
    if (fd >= 0) {
      socket_send_all(fd, begin.data(), begin.size());
      test_support::pause_ms(20);
      socket_close(fd);
    }
    test_support::pause_ms(300);
  }
}

// Writes to one variable and to a refused index while a download is open:
// the preset file must stay at one record per variable.
void writes_during_download(const HostileTarget& t, const std::atomic<int>& stop) {
  const int fd = tcp_connect("127.0.0.1", t.LinkPort);
  if (fd < 0) return;
  const Bytes begin = frame_of({CMD_DOWNLOAD_BEGIN, 64, 0, 0, 0, 'x'});
  const Bytes write = frame_of({CMD_WRITE_VARIABLE, AREA_M, 7, 0, 1, 0});
  const Bytes refused = frame_of({CMD_WRITE_VARIABLE, AREA_M, 0x10, 0x27, 1, 0});  // M10000
  socket_send_all(fd, begin.data(), begin.size());
  set_socket_nonblocking(fd, true);
  std::uint64_t sent = 0;
  while (stop.load() == 0) {
    for (int k = 0; k < 50; ++k) {
      if (send_some(fd, write)) ++sent;
      if (send_some(fd, refused)) ++sent;
    }
    drain(fd);
    test_support::pause_ms(2);
  }
  std::error_code ec;
  std::uintmax_t size = 0;
  for (const char* name : {"veltrona_prd.bin", "veltrona_prd.bin.new"}) {
    const auto n = std::filesystem::file_size(t.Dir / name, ec);
    if (!ec) size += n;
  }
  std::printf("  (%llu writes during the download; preset files %llu bytes)\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(size));
  socket_close(fd);
}

// 2000 reads on a serial line whose peer never reads.
void serial_non_reader(const HostileTarget& t, const std::atomic<int>& stop) {
  if (t.SerialMaster < 0) return;
  set_socket_nonblocking(t.SerialMaster, true);
  int sent = 0;
  while (stop.load() == 0) {
    if (sent < 2000 && write(t.SerialMaster, READ_100_LONGS.data(), READ_100_LONGS.size()) > 0) {
      ++sent;
      continue;
    }
    test_support::pause_ms(5);
  }
  std::uint8_t probe[64];
  const long got = read(t.SerialMaster, probe, sizeof probe);
  std::printf("  (%d reads sent on the line; %ld reply bytes waiting)\n", sent, got);
}

}  // namespace

const HostileScenario LINK_SCENARIOS[] = {
    {"link-vanish", "clients that send reads and close before the replies", vanishing_clients},
    {"link-noread", "20000 reads from a client that never reads, one that reads 12 B/s",
     non_reading_clients},
    {"link-flood", "15 clients pipelining reads of 100 longs", request_flood},
    {"link-abandon", "downloads begun by clients that go away", abandoned_downloads},
    {"download-presets", "writes to one variable during an open download",
     writes_during_download},
    {"serial-noread", "2000 reads on a serial line nobody reads", serial_non_reader},
};
const std::size_t LINK_SCENARIO_COUNT = sizeof LINK_SCENARIOS / sizeof LINK_SCENARIOS[0];
