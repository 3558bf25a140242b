// Hostile and broken peers on the link and the web server, and the -BIND=
// address, against the real run-time. The controller must keep passing and
// keep answering well-behaved clients throughout.
#include <gtest/gtest.h>

#include <random>

#include "controller/stored_files.hpp"
#include "robust_support.hpp"

namespace robust {
namespace {

// A run-time passing a program that counts in M7, with pages in vhtml/.
struct Running {
  TempDir Dir;
  Rt Runtime;
  explicit Running(std::vector<std::string> args = {}, std::size_t page_size = 100) {
    write_bytes(Dir.Path / PROGRAM_FILE_NAME, marked_program(3));
    fs::create_directory(Dir.Path / PAGE_DIRECTORY);
    write_bytes(Dir.Path / PAGE_DIRECTORY / "password.html", Bytes(page_size, 'p'));
    start_rt(Runtime, Dir.Path, std::move(args));
  }
};

const Bytes STATUS_REQUEST{CMD_RUN_CONTROL, RUN_STATUS};
const Bytes RUNNING_STATUS{REPLY_DONE, 1};

// True when the peer closes fd within ms.
bool closed_within(int fd, int ms) {
  read_until_closed(fd, ms);
  bool readable = false;
  std::uint8_t byte = 0;
  return wait_readable(&fd, 1, 0, &readable) == 1 && socket_receive(fd, &byte, 1) <= 0;
}

// A client that asks over and over for a read of M7 gets, each time, a
// whole and correct answer; false at the first that is not.
bool link_answers(int fd, int times) {
  for (int i = 0; i < times; ++i) {
    const Bytes r = read_m(fd, 7);
    if (r.size() != 3 || r[0] != REPLY_DONE) return false;
  }
  return true;
}

TEST(Peers, LinkPeersThatVanishMidFrameFreeTheirSlots) {
  Running r;
  const Bytes frame = frame_of(cat({{CMD_READ_AREA, AREA_M}, u16(7), u16(1)}));
  // More than the sixteen slots, each cut at another byte. (Loopback
  // connections made this fast now and then wait a second for a SYN retry
  // in the kernel, whatever server listens: hence no tighter count.)
  for (int i = 0; i < 24; ++i) {
    const int fd = connect_to(r.Runtime.Port);
    ASSERT_GE(fd, 0);
    const std::size_t cut = 1 + static_cast<std::size_t>(i) % (frame.size() - 1);
    send_bytes(fd, Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut)));
    socket_close(fd);
  }
  // Closed slots are freed by the server's own thread: retry for a moment.
  const auto deadline = deadline_in(DEADLINE_MS);
  Bytes reply;
  while (reply.empty() && remaining_ms(deadline) > 0) {
    const int fd = connect_to(r.Runtime.Port);
    reply = round_trip(fd, STATUS_REQUEST);
    if (reply.empty()) pause_ms(10);
    else EXPECT_TRUE(passing(fd, 7));
    socket_close(fd);
  }
  EXPECT_EQ(reply, RUNNING_STATUS);
  EXPECT_EQ(stop_rt(r.Runtime), 0);
}

TEST(Peers, LinkFramesSplitOverManySegmentsWithPauses) {
  Running r;
  const int fd = connect_to(r.Runtime.Port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(passing(fd, 7));
  // A byte at a time, 20 ms apart: every gap is under the 200 ms rule.
  const Bytes write = frame_of(cat({{CMD_WRITE_VARIABLE, AREA_M}, u16(130), u16(0x4321)}));
  for (const std::uint8_t byte : write) {
    send_bytes(fd, {byte});
    pause_ms(20);
  }
  EXPECT_EQ(read_payload(fd), DONE);
  EXPECT_EQ(m_value(fd, 130), 0x4321);
  // A download whose frames come in 7-byte pieces.
  const Bytes image = marked_program(9, 300);
  const auto size = static_cast<std::uint32_t>(image.size());
  Bytes stream = frame_of(cat({{CMD_DOWNLOAD_BEGIN}, u32(size), {'s'}}));
  const Bytes blocks = cat({frame_of(cat({{CMD_DOWNLOAD_BLOCK}, u32(0), u32(size), image})),
                            frame_of(cat({{CMD_DOWNLOAD_END}, u32(size), {'s'}}))});
  stream.insert(stream.end(), blocks.begin(), blocks.end());
  for (std::size_t at = 0; at < stream.size(); at += 7) {
    const std::size_t n = stream.size() - at < 7 ? stream.size() - at : 7;
    send_bytes(fd, Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                         stream.begin() + static_cast<std::ptrdiff_t>(at + n)));
    if (at % 140 == 0) pause_ms(1);
  }
  EXPECT_EQ(read_payload(fd), DONE);
  EXPECT_EQ(read_payload(fd), DONE);
  EXPECT_EQ(read_payload(fd), VERIFIED);
  EXPECT_EQ(read_payload(fd), DONE);
  EXPECT_EQ(round_trip(fd, STATUS_REQUEST), RUNNING_STATUS);
  EXPECT_TRUE(passing(fd, 7));
  EXPECT_EQ(m_value(fd, 8), 9);
  // A pause past the rule drops the frame it cuts; the next one is answered.
  send_bytes(fd, Bytes(write.begin(), write.begin() + 5));
  pause_ms(300);
  EXPECT_EQ(round_trip(fd, STATUS_REQUEST), RUNNING_STATUS);
  socket_close(fd);
  EXPECT_EQ(stop_rt(r.Runtime), 0);
}

TEST(Peers, ALinkNoiseFloodDoesNotHoldUpOtherClients) {
  Running r;
  const int flood = connect_to(r.Runtime.Port);
  const int good = connect_to(r.Runtime.Port);
  ASSERT_GE(flood, 0);
  ASSERT_GE(good, 0);
  ASSERT_TRUE(passing(good, 7));
  std::mt19937 random(99);
  Bytes noise(64 * 1024);
  std::size_t sent = 0;
  const auto until = deadline_in(1000);
  while (remaining_ms(until) > 0) {
    for (std::uint8_t& b : noise) b = static_cast<std::uint8_t>(random());
    ASSERT_TRUE(send_bytes(flood, noise));
    sent += noise.size();
    const auto asked = Steady::now();
    ASSERT_TRUE(link_answers(good, 1));
    EXPECT_LT(Steady::now() - asked, std::chrono::milliseconds(500));
  }
  // Once its queue is full the flooder is held back by TCP itself (the
  // run-time reads no faster than it takes the bytes), and nobody else is.
  EXPECT_GE(sent, noise.size());
  EXPECT_TRUE(passing(good, 7));
  // The flooder itself is understood again once the run-time has worked
  // through what TCP still held of its noise (one stray byte a pass) and a
  // silence has ended its last would-be frame. Its replies to frames the
  // noise made are skipped.
  const auto patience = deadline_in(15000);
  bool understood = false;
  while (!understood && remaining_ms(patience) > 0) {
    send_bytes(flood, frame_of(STATUS_REQUEST));
    const auto round = deadline_in(300);
    while (!understood && remaining_ms(round) > 0) {
      understood = read_payload(flood, remaining_ms(round)) == RUNNING_STATUS;
    }
  }
  EXPECT_TRUE(understood);
  socket_close(flood);
  socket_close(good);
  EXPECT_EQ(stop_rt(r.Runtime), 0);
}

TEST(Peers, WebClientsThatStallAreClosedAndOthersServed) {
  Running r({}, 4u << 20);  // a 4 MiB page that nobody reads
  const int link = connect_to(r.Runtime.Port);
  ASSERT_GE(link, 0);
  ASSERT_TRUE(passing(link, 7));
  std::vector<int> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(connect_to(r.Runtime.WebPort));
  const int half = connect_to(r.Runtime.WebPort);
  const std::string part = "GET /index.ht";
  send_bytes(half, Bytes(part.begin(), part.end()));
  const int deaf = connect_to(r.Runtime.WebPort);
  const std::string request = "GET /index.html HTTP/1.0\r\n\r\n";
  send_bytes(deaf, Bytes(request.begin(), request.end()));
  // The controller passes and the link answers while they sit there.
  const auto until = deadline_in(500);
  while (remaining_ms(until) > 0) {
    const auto asked = Steady::now();
    ASSERT_TRUE(link_answers(link, 1));
    EXPECT_LT(Steady::now() - asked, std::chrono::milliseconds(150));
  }
  // Idle ones go after 2 s; a well-behaved client is then served whole.
  for (const int fd : silent) EXPECT_TRUE(closed_within(fd, DEADLINE_MS));
  EXPECT_TRUE(closed_within(half, DEADLINE_MS));
  const std::string reply = http_get(r.Runtime.WebPort);
  EXPECT_EQ(reply.rfind("HTTP/1.0 200", 0), 0u) << reply.substr(0, 40);
  EXPECT_GT(reply.size(), 4u << 20);
  EXPECT_TRUE(passing(link, 7));
  for (const int fd : silent) socket_close(fd);
  socket_close(half);
  socket_close(deaf);
  socket_close(link);
  EXPECT_TRUE(still_running(r.Runtime));
  EXPECT_EQ(stop_rt(r.Runtime), 0);
}

// 127.0.0.2 is a loopback address like 127.0.0.1, and a distinct one.
TEST(Peers, BindKeepsBothListenersOnOneAddress) {
  Running r({"-BIND=127.0.0.2"});
  const int link = connect_to(r.Runtime.Port, "127.0.0.2");
  ASSERT_GE(link, 0);
  EXPECT_EQ(round_trip(link, STATUS_REQUEST), RUNNING_STATUS);
  EXPECT_EQ(http_get(r.Runtime.WebPort, "/index.html", "127.0.0.2").rfind("HTTP/1.0 200", 0), 0u);
  EXPECT_LT(tcp_connect("127.0.0.1", r.Runtime.Port), 0);
  EXPECT_LT(tcp_connect("127.0.0.1", r.Runtime.WebPort), 0);
  socket_close(link);
  EXPECT_EQ(stop_rt(r.Runtime), 0);

  // An address that is none of this machine's never falls back to every
  // one. A documentation address fails at bind at once, where a name that
  // does not resolve could wait on a name server.
  TempDir dir;
  Rt bad;
  start_rt(bad, dir.Path, {"-BIND=192.0.2.1"});
  EXPECT_NE(wait_exit(bad), 0);
  EXPECT_NE(console_of(bad).find("VELTRONA COMMUNICATION INITIALIZATION FAILED"),
            std::string::npos);
}

}  // namespace
}  // namespace robust
