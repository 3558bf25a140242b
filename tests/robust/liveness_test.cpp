// Peers that do not read, that go away in the middle of a download, and a
// serial line nobody reads: the scan goes on, and so does every other client.
#include <gtest/gtest.h>

#include <memory>

#include <pty.h>
#include <termios.h>

#include "controller/stored_files.hpp"
#include "robust_support.hpp"

namespace robust {
namespace {

struct Running {
  TempDir Dir;
  Rt Runtime;
  explicit Running(std::vector<std::string> args = {}) {
    write_bytes(Dir.Path / PROGRAM_FILE_NAME, marked_program(3));
    fs::create_directory(Dir.Path / PAGE_DIRECTORY);
    write_bytes(Dir.Path / PAGE_DIRECTORY / "index.html", Bytes(100, 'i'));
    start_rt(Runtime, Dir.Path, std::move(args));
  }
};

const Bytes STATUS_REQUEST{CMD_RUN_CONTROL, RUN_STATUS};
const Bytes READ_100_LONGS = frame_of(cat({{CMD_READ_AREA, AREA_L}, u16(0), u16(100)}));

using test_support::connect_small_window;

// Sends what the socket takes of the bytes within ms, never more.
void send_what_fits(int fd, const Bytes& bytes, int ms) {
  set_socket_nonblocking(fd, true);
  const auto deadline = deadline_in(ms);
  std::size_t at = 0;
  while (at < bytes.size() && remaining_ms(deadline) > 0) {
    const long n = socket_send(fd, bytes.data() + at, bytes.size() - at);
    if (n > 0) at += static_cast<std::size_t>(n);
    else pause_ms(5);
  }
}

Bytes many(const Bytes& frame, int times) {
  Bytes out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

bool web_answers(std::uint16_t port) {
  const int fd = connect_to(port);
  if (fd < 0) return false;
  const std::string request = "GET /index.html HTTP/1.0\r\n\r\n";
  send_bytes(fd, Bytes(request.begin(), request.end()));
  bool readable = false;
  std::uint8_t buf[16];
  const bool answered = wait_readable(&fd, 1, 1000, &readable) == 1
                     && socket_receive(fd, buf, sizeof buf) > 0;
  socket_close(fd);
  return answered;
}

TEST(Liveness, ALinkClientThatNeverReadsHoldsUpNobody) {
  Running r;
  socket_close(connect_to(r.Runtime.Port));  // listening now
  const int deaf = connect_small_window(r.Runtime.Port);
  ASSERT_GE(deaf, 0);
  send_what_fits(deaf, many(READ_100_LONGS, 20000), 500);
  const int fd = connect_to(r.Runtime.Port);
  EXPECT_TRUE(passing(fd, 7));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(round_trip(fd, STATUS_REQUEST), (Bytes{REPLY_DONE, 1}));
  EXPECT_TRUE(web_answers(r.Runtime.WebPort));
  socket_close(fd);
  EXPECT_EQ(stop_rt(r.Runtime), 0);
  socket_close(deaf);
}

TEST(Liveness, ADownloadWhoseClientGoesAwayGivesTheProgramBack) {
  Running r;
  const int watcher = connect_to(r.Runtime.Port);
  ASSERT_TRUE(passing(watcher, 7));
  const int loader = connect_to(r.Runtime.Port);
  ASSERT_EQ(round_trip(loader, cat({{CMD_DOWNLOAD_BEGIN}, u32(64), {'x'}})), DONE);
  // No program passes while the download is open, and the status says so.
  EXPECT_EQ(round_trip(watcher, STATUS_REQUEST), (Bytes{REPLY_DONE, 0}));
  // Another client's block does not join a download it did not begin.
  EXPECT_EQ(round_trip(watcher, cat({{CMD_DOWNLOAD_BLOCK}, u32(0), u32(1), {0}})), REJECTED);
  socket_close(loader);
  const auto deadline = deadline_in(DEADLINE_MS);
  Bytes status;
  while (status != Bytes{REPLY_DONE, 1} && remaining_ms(deadline) > 0) {
    status = round_trip(watcher, STATUS_REQUEST);
    pause_ms(5);
  }
  EXPECT_EQ(status, (Bytes{REPLY_DONE, 1}));
  EXPECT_TRUE(passing(watcher, 7));
  EXPECT_EQ(m_value(watcher, 8), 3);  // the program from before the begin
  socket_close(watcher);
  EXPECT_EQ(stop_rt(r.Runtime), 0);
}

TEST(Liveness, ASerialLineNobodyReadsHoldsUpNeitherTheWebNorTheStop) {
  int master = -1, slave = -1;
  char name[128];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  termios tio{};
  tcgetattr(master, &tio);
  cfmakeraw(&tio);
  tcsetattr(master, TCSANOW, &tio);
  // Tests running side by side may take the free port picked for the web
  // server before this run-time binds it: then it is started again.
  std::unique_ptr<Running> started;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    auto r = std::make_unique<Running>(std::vector<std::string>{"-COM=1",
                                                                 std::string("-COMDEV=") + name});
    if (wait_console(r->Runtime, "WEB SERVER INITIALIZED")) started = std::move(r);
  }
  ASSERT_TRUE(started);
  Running& r = *started;
  const Bytes requests = many(READ_100_LONGS, 2000);
  set_socket_nonblocking(master, true);
  std::size_t at = 0;
  const auto deadline = deadline_in(1000);
  while (at < requests.size() && remaining_ms(deadline) > 0) {
    const long n = write(master, requests.data() + at, requests.size() - at);
    if (n > 0) at += static_cast<std::size_t>(n);
    else pause_ms(5);
  }
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(web_answers(r.Runtime.WebPort)) << i;
  const auto stopping = Steady::now();
  EXPECT_EQ(stop_rt(r.Runtime), 0);
  EXPECT_LT(Steady::now() - stopping, std::chrono::seconds(2));
  close(master);
  close(slave);
}

}  // namespace
}  // namespace robust
