// The real run-time, driven over its programming link: loopback TCP and a
// serial line made of a pseudo-terminal pair. Each run-time runs in its own
// directory on a free port; every wait has a deadline and a child left at
// the end of a test is killed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "controller/stored_files.hpp"
#include "image/image_encoder.hpp"
#include "link_test_support.hpp"
#include "memory/bytes.hpp"
#include "platform/sockets.hpp"
#include "support/processes.hpp"

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

using test_support::DEADLINE_MS;
using test_support::free_port;
using test_support::NOT_EXITED;
using test_support::remaining_ms;

struct TempDir : test_support::TempDir {
  TempDir() : test_support::TempDir("veltrona-link-e2e") {}
};

struct Rt : test_support::Rt {
  ~Rt() { kill_now(); }
};

Steady::time_point deadline_in(int ms) { return test_support::after_ms(ms); }

// Starts the run-time in dir with its console output going to dir/console.txt
// and no keyboard (stdin at its end); args say where it listens.
void start_rt(Rt& rt, const fs::path& dir, const std::vector<std::string>& args) {
  test_support::ChildStreams streams;
  streams.OutFile = dir / "console.txt";
  streams.Err = STDERR_FILENO;
  rt.launch(dir, args, streams, Rt::Ports::GIVEN);
}

std::string console_of(const Rt& rt) { return test_support::read_text(rt.Dir / "console.txt"); }

bool wait_console(const Rt& rt, const std::string& text) {
  return rt.wait_text(rt.Dir / "console.txt", text);
}

int wait_exit(Rt& rt, int ms = DEADLINE_MS) { return rt.wait_exit(ms); }

int stop_rt(Rt& rt) { return rt.stop(DEADLINE_MS); }

// Connects, retrying while the run-time is still starting.
int connect_to(std::uint16_t port) {
  const auto deadline = deadline_in(DEADLINE_MS);
  for (;;) {
    // A refusal is expected while the listener is not up yet. Once the deadline has passed the
    // failed descriptor is returned, so callers check for a negative value.
    const int fd = tcp_connect("127.0.0.1", port);
    if (fd >= 0 || remaining_ms(deadline) == 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Reads one whole frame from fd; its raw bytes, or empty on time-out or close.
Bytes read_frame(int fd, int ms = DEADLINE_MS) {
  const auto deadline = deadline_in(ms);
  Bytes got;
  for (;;) {
    if (got.size() >= 4) {
      // The payload length sits in bytes 2 and 3, low byte first. The frame is complete once the
      // payload and its five framing bytes are there.
      const std::size_t n = std::size_t{got[2]} | std::size_t{got[3]} << 8;
      if (got.size() >= n + FRAME_OVERHEAD) return got;
    }
    bool readable = false;
    // Waits only for what is left of the deadline, so a frame trickling in byte by byte cannot
    // extend it.
    if (wait_readable(&fd, 1, remaining_ms(deadline), &readable) <= 0) return {};
    std::uint8_t buf[4096];
    // No more than this frame still needs: a download's end answers twice,
    // and both replies may come in one segment.
    std::size_t want = FRAME_HEADER_SIZE - std::min(got.size(), FRAME_HEADER_SIZE);
    // Once the header is known the rest can be counted: a payload of 20 after 4 header bytes needs
    // 20 + 5 - 4 = 21 more. This is never zero, since a complete frame was returned above.
    if (got.size() >= FRAME_HEADER_SIZE) {
      want = (std::size_t{got[2]} | std::size_t{got[3]} << 8) + FRAME_OVERHEAD - got.size();
    }
    const long n = read(fd, buf, std::min(want, sizeof buf));
    if (n <= 0) return {};
    got.insert(got.end(), buf, buf + n);
  }
}

Bytes payload_of(const Bytes& frame) {
  if (frame.size() < FRAME_OVERHEAD) return {};
  return Bytes(frame.begin() + 4, frame.end() - 1);
}

// A fatal assertion needs a function returning void and leaves only this helper; the calling test
// carries on and notices the missing reply.
void send_bytes(int fd, const Bytes& bytes) {
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Takes exactly one reply, and an empty result means time-out or close. A command that answers
// twice has to be sent and read by hand, or its second reply would be taken for the answer to the
// next request.
Bytes round_trip(int fd, const Bytes& payload) {
  send_bytes(fd, frame_of(payload));
  return payload_of(read_frame(fd));
}

// True when the peer closed fd within the deadline.
bool closed_by_peer(int fd) {
  bool readable = false;
  if (wait_readable(&fd, 1, DEADLINE_MS, &readable) <= 0) return false;
  std::uint8_t byte = 0;
  // Reading 0 bytes means the other side ended the connection. Data arriving instead, or nothing
  // before the deadline, counts as still open.
  return read(fd, &byte, 1) == 0;
}

const Bytes IDENTIFY_TCP_REPLY{0x5A, 0x01, 0x14, 0x00, 0x00, 0x80, 0x03, 0x04, 0x57,
                               0x49, 0x4E, 0x44, 0x4F, 0x57, 0x53, 0x33, 0x32, 0x20,
                               0x52, 0x54, 0x56, 0x30, 0x31, 0x00, 0xFC};
// On a serial line the 16-bit value after the reply code is 0x0100 instead of 0x0380, which
// changes the checksum from FC to 7E.
const Bytes IDENTIFY_SERIAL_REPLY{0x5A, 0x01, 0x14, 0x00, 0x00, 0x00, 0x01, 0x04, 0x57,
                                  0x49, 0x4E, 0x44, 0x4F, 0x57, 0x53, 0x33, 0x32, 0x20,
                                  0x52, 0x54, 0x56, 0x30, 0x31, 0x00, 0x7E};

TEST(LinkEndToEnd, SixteenClientsAreServedAndASeventeenthIsClosed) {
  TempDir dir;
  Rt rt;
  const std::uint16_t port = free_port();
  start_rt(rt, dir.Path, {"-IPPORT=" + std::to_string(port)});
  std::vector<int> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(connect_to(port));
    ASSERT_GE(clients.back(), 0) << i;
    // A connection alone could still be waiting in the system's queue. The answered request proves
    // that the run-time has taken this client into a slot before the next one connects.
    send_bytes(clients.back(), frame_of({CMD_IDENTIFY}));
    ASSERT_EQ(read_frame(clients.back()), IDENTIFY_TCP_REPLY) << i;
  }
  const int extra = connect_to(port);
  // The connection itself succeeds at TCP level; the refusal shows only when the run-time closes
  // it.
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(closed_by_peer(extra));
  socket_close(extra);

  // All at once, each with its own request: each gets its own answer.
  for (int i = 0; i < 16; ++i) {
    // All sixteen requests go out before any reply is read. Client i writes i to M(100 + i), so
    // the reads below would reveal a request or reply that was mixed up between clients.
    send_bytes(clients[i], frame_of(cat({{CMD_WRITE_VARIABLE, AREA_M}, u16(100 + i), u16(i)})));
  }
  for (int i = 0; i < 16; ++i) EXPECT_EQ(payload_of(read_frame(clients[i])), DONE) << i;
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(round_trip(clients[i], cat({{CMD_READ_AREA, AREA_M}, u16(100 + i), u16(1)})),
              cat({DONE, u16(i)}))
        << i;
  }

  // A client that leaves frees its slot for the next one.
  socket_close(clients[5]);
  const auto deadline = deadline_in(DEADLINE_MS);
  Bytes reply;
  // The run-time may not have noticed the departure yet and can still turn a newcomer away. An
  // empty reply therefore means another attempt, until the deadline.
  while (reply.empty() && remaining_ms(deadline) > 0) {
    const int again = connect_to(port);
    reply = round_trip(again, {CMD_RUN_CONTROL, RUN_STATUS});
    if (reply.empty()) {
      socket_close(again);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
      // Takes the place of the closed descriptor, so the loop at the end closes each connection
      // once.
      clients[5] = again;
    }
  }
  EXPECT_EQ(reply, (Bytes{REPLY_DONE, 0}));
  for (int fd : clients) socket_close(fd);
  EXPECT_EQ(stop_rt(rt), 0);
}

TEST(LinkEndToEnd, InterleavedPartialFramesOfTwoClientsStayApart) {
  TempDir dir;
  Rt rt;
  const std::uint16_t port = free_port();
  start_rt(rt, dir.Path, {"-IPPORT=" + std::to_string(port)});
  const int a = connect_to(port);
  const int b = connect_to(port);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const Bytes fa = frame_of({CMD_IDENTIFY});
  const Bytes fb = frame_of({CMD_RUN_CONTROL, RUN_STATUS});
  // One frame is cut inside its length field and the other right after its header, so the two
  // receivers stop in different states.
  send_bytes(a, Bytes(fa.begin(), fa.begin() + 3));
  send_bytes(b, Bytes(fb.begin(), fb.begin() + 4));
  // Long enough for the halves to be read separately, yet well under the 200 ms of silence that
  // would drop a partial frame.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  send_bytes(a, Bytes(fa.begin() + 3, fa.end()));
  send_bytes(b, Bytes(fb.begin() + 4, fb.end()));
  EXPECT_EQ(read_frame(a), IDENTIFY_TCP_REPLY);
  EXPECT_EQ(payload_of(read_frame(b)), (Bytes{REPLY_DONE, 0}));
  socket_close(a);
  socket_close(b);
  EXPECT_EQ(stop_rt(rt), 0);
}

std::vector<std::uint8_t> copy_program() {
  // M6 := M5 and M7 counts passes: shows the program running with the
  // values its download left.
  ImageBuilder b;
  add_action(b, LOAD, Direct, AREA_M, 5);
  add_action(b, STORE, Direct, AREA_M, 6);
  add_action(b, INC, Direct, AREA_M, 7);
  add_end(b);
  return b.Bytes;
}

Bytes read_m(int fd, std::uint16_t index) {
  return round_trip(fd, cat({{CMD_READ_AREA, AREA_M}, u16(index), u16(1)}));
}

// Reads M index until it holds value or the deadline passes.
bool m_becomes(int fd, std::uint16_t index, std::uint16_t value) {
  const auto deadline = deadline_in(DEADLINE_MS);
  // A failed read comes back empty and does not match, so it is treated as a value that has not
  // arrived yet.
  while (read_m(fd, index) != cat({DONE, u16(value)})) {
    if (remaining_ms(deadline) == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(LinkEndToEnd, ADownloadedProgramRunsAgainWithItsPresetsAfterARestart) {
  TempDir dir;
  const Bytes program = copy_program();
  const auto size = static_cast<std::uint32_t>(program.size());
  const std::uint16_t port = free_port();
  const std::string port_arg = "-IPPORT=" + std::to_string(port);
  {
    // The first run-time lives in its own block and is stopped there, because the second uses the
    // same port and directory.
    Rt rt;
    start_rt(rt, dir.Path, {port_arg});
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(round_trip(fd, cat({{CMD_DOWNLOAD_BEGIN}, u32(size), {'c', 'p'}})), DONE);
    // Sent in two blocks, each with offset, length and data, so that the image stays incomplete
    // while the steps in between are tested.
    const std::size_t half = program.size() / 2;
    ASSERT_EQ(round_trip(fd, cat({{CMD_DOWNLOAD_BLOCK}, u32(0), u32(static_cast<std::uint32_t>(half)),
                                Bytes(program.begin(), program.begin() + half)})),
              DONE);
    // Written while the download is open, so the value is recorded as a preset for later starts as
    // well as stored in M5.
    ASSERT_EQ(round_trip(fd, cat({{CMD_WRITE_VARIABLE, AREA_M}, u16(5), u16(1234)})), DONE);
    ASSERT_EQ(round_trip(fd, {CMD_RUN_CONTROL, RUN_START}), DONE);
    ASSERT_EQ(round_trip(fd, cat({{CMD_DOWNLOAD_BLOCK}, u32(static_cast<std::uint32_t>(half)),
                                u32(size - static_cast<std::uint32_t>(half)),
                                Bytes(program.begin() + half, program.end())})),
              DONE);
    // In run, but no pass while the image was incomplete.
    EXPECT_EQ(read_m(fd, 7), cat({DONE, u16(0)}));
    // The end of a download is answered with two frames, first verified and then done, so it is
    // sent and read step by step instead of through one round trip.
    send_bytes(fd, frame_of(cat({{CMD_DOWNLOAD_END}, u32(size), {'c', 'p'}})));
    EXPECT_EQ(payload_of(read_frame(fd)), VERIFIED);
    EXPECT_EQ(payload_of(read_frame(fd)), DONE);
    // M6 can only get 1234 from a pass that copied M5, so this shows that the finished image runs
    // without another start command.
    EXPECT_TRUE(m_becomes(fd, 6, 1234));
    // Written after the download: not kept for the next start.
    ASSERT_EQ(round_trip(fd, cat({{CMD_WRITE_VARIABLE, AREA_M}, u16(5), u16(1)})), DONE);
    EXPECT_TRUE(m_becomes(fd, 6, 1));
    socket_close(fd);
    EXPECT_EQ(stop_rt(rt), 0);
  }
  Rt rt;
  start_rt(rt, dir.Path, {port_arg});
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  // No start command was sent to this process: loading the stored program is what put it into run.
  EXPECT_EQ(round_trip(fd, {CMD_RUN_CONTROL, RUN_STATUS}), (Bytes{REPLY_DONE, 1}));
  // The value is 1234 and not the later 1, so it comes from the preset record and not from the
  // last state of the previous run.
  EXPECT_TRUE(m_becomes(fd, 6, 1234));
  EXPECT_NE(read_m(fd, 7), cat({DONE, u16(0)}));
  EXPECT_TRUE(wait_console(rt, "veltrona_prog.bin LOADED, SWITCH TO RUN MODE\n"
                               "PRD FILE EXISTS...veltrona_prd.bin LOADED\n"));
  socket_close(fd);
  EXPECT_EQ(stop_rt(rt), 0);
}

TEST(LinkEndToEnd, ASerialLineOnAPseudoTerminalIsServed) {
  TempDir dir;
  int master = -1, slave = -1;
  char name[256];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  termios t{};
  // Raw mode switches off echo and the translation of special characters, which would otherwise
  // send requests back to the master side or alter binary frame bytes.
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  Rt rt;
  start_rt(rt, dir.Path, {"-COM=1", std::string("-COMDEV=") + name, "-BAUD=9600",
                          "-PARITY=E", "-SLAVE=7", "-IPPORT=" + std::to_string(free_port())});
  // There is no connection attempt to show that the serial side is ready, so the test waits for
  // the start message before it sends.
  ASSERT_TRUE(wait_console(rt, "VELTRONA RT WIN32 CONSOLE LOADED\n"));
  send_bytes(master, frame_of({CMD_IDENTIFY}, 7));
  Bytes expected = IDENTIFY_SERIAL_REPLY;
  // The station answers with its own address. Going from 1 to 7 raises the sum by 6, so the
  // checksum falls from 7E to 78.
  expected[1] = 7;
  expected.back() = frame_checksum(expected.data(), expected.size() - 1);
  EXPECT_EQ(read_frame(master), expected);
  // A request for another station goes unanswered; the next one is served.
  send_bytes(master, frame_of({CMD_RUN_CONTROL, RUN_START}, 1));
  send_bytes(master, frame_of({CMD_RUN_CONTROL, RUN_STATUS}, 255));
  // One frame settles two points: an answer to the first request would have arrived before it, and
  // the status of 0 shows that the start meant for station 1 was not carried out. The reply
  // carries address 7 although the request went to 255.
  EXPECT_EQ(read_frame(master), frame_of({REPLY_DONE, 0}, 7));
  // Both ends of the pair stay open until the run-time has stopped, so its line does not hang up
  // while it is in use.
  EXPECT_EQ(stop_rt(rt), 0);
  close(master);
  close(slave);
}

TEST(LinkEndToEnd, ALinkThatCannotOpenEndsTheStartWithStatusMinus2) {
  TempDir dir;
  const std::uint16_t port = free_port();
  Rt holder;
  start_rt(holder, dir.Path, {"-IPPORT=" + std::to_string(port)});
  const int held = connect_to(port);  // the holder is up and listening
  ASSERT_GE(held, 0);
  const std::vector<std::string> cases[] = {
      {"-COM=1", "-COMDEV=/nonexistent/tty"},
      {"-COM=1", "-COMDEV=/dev/null"},  // not a terminal
      {"-IPPORT=" + std::to_string(port)},  // taken by the holder
  };
  for (const std::vector<std::string>& args : cases) {
    // A separate directory keeps this run's console file from overwriting the one of the holder,
    // which is still running.
    TempDir own;
    Rt rt;
    start_rt(rt, own.Path, args);
    // An exit status keeps only the low eight bits, so -2 is seen by the parent as 256 - 2 = 254.
    EXPECT_EQ(wait_exit(rt), 254) << args.back();
    // Compares the whole console text, so a start that got further and printed something else
    // would fail as well.
    EXPECT_EQ(console_of(rt), "VELTRONA COMMUNICATION INITIALIZATION FAILED\n") << args.back();
  }
  socket_close(held);
  EXPECT_EQ(stop_rt(holder), 0);
}

}  // namespace
