// Page uploads over the link against the real run-time: a page being
// uploaded is never served half written, and an upload that never ended
// leaves no page behind, whether its connection went, a new begin took its
// place or the run-time was killed.
#include <gtest/gtest.h>

#include <random>

#include "controller/stored_files.hpp"
#include "robust_support.hpp"

namespace robust {
namespace {

Bytes file_begin(const std::string& name, std::uint32_t size) {
  return cat({{CMD_FILE_BEGIN}, u32(size), Bytes(name.begin(), name.end())});
}

Bytes file_block(std::uint32_t at, const Bytes& part) {
  return cat({{CMD_FILE_BLOCK}, u32(at), u32(static_cast<std::uint32_t>(part.size())), part});
}

const Bytes FILE_END{CMD_FILE_END};

bool found(const std::string& reply) { return reply.rfind("HTTP/1.0 200", 0) == 0; }
bool not_found(const std::string& reply) { return reply.rfind("HTTP/1.0 404", 0) == 0; }

// The page's body as served, or "" when it was not.
std::string body_of(const std::string& reply) {
  const std::size_t at = reply.find("\r\n\r\n");
  return found(reply) && at != std::string::npos ? reply.substr(at + 4) : std::string();
}

bool gone_within(const fs::path& file, int ms) {
  const auto deadline = deadline_in(ms);
  while (fs::exists(file)) {
    if (remaining_ms(deadline) == 0) return false;
    pause_ms(2);
  }
  return true;
}

// A run-time whose web server serves this test's address: pages are served
// only after a login.
struct Uploading {
  TempDir Dir;
  Rt Runtime;
  int Fd = -1;
  bool Started = false;  // connected, logged in, and the start is over
  Uploading() {
    write_bytes(Dir.Path / PROGRAM_FILE_NAME, marked_program(3));
    Fd = start_connected(Runtime, Dir.Path, {"-WEBPW=pw"});
    Started = Fd >= 0 && passing(Fd, 7)
           && !http_get(Runtime.WebPort, "/index.html?password=pw").empty();
  }
  ~Uploading() { socket_close(Fd); }
  fs::path page(const char* name) const { return Dir.Path / PAGE_DIRECTORY / name; }
  fs::path marker() const { return Dir.Path / UPLOAD_MARKER_FILE_NAME; }
};

// While the upload is open its page gets the not-found reply under every
// spelling of its path; after the end the whole page is served, and the
// marker has gone.
TEST(Upload, APageIsServedOnlyOnceItsUploadEnded) {
  Uploading u;
  ASSERT_TRUE(u.Started);
  // Blocks of 1000 bytes: a frame's payload store holds some 1280.
  const Bytes first(1000, 'a');
  const Bytes second(1000, 'b');
  ASSERT_EQ(round_trip(u.Fd, file_begin("docs\\page.html", 2000)), DONE);
  EXPECT_TRUE(fs::exists(u.marker()));
  ASSERT_EQ(round_trip(u.Fd, file_block(0, first)), DONE);
  ASSERT_TRUE(fs::exists(u.page("docs/page.html")));
  for (const char* path : {"/docs/page.html", "/docs//page.html", "/./docs/page.html",
                           "/docs\\page.html"}) {
    EXPECT_TRUE(not_found(http_get(u.Runtime.WebPort, path))) << path;
  }
  ASSERT_EQ(round_trip(u.Fd, file_block(1000, second)), DONE);
  ASSERT_EQ(round_trip(u.Fd, FILE_END), DONE);
  EXPECT_EQ(body_of(http_get(u.Runtime.WebPort, "/docs/page.html")),
            std::string(1000, 'a') + std::string(1000, 'b'));
  EXPECT_FALSE(fs::exists(u.marker()));
  EXPECT_EQ(stop_rt(u.Runtime), 0);
}

// The half page goes with the upload that can no longer end; pages of other
// names stay.
TEST(Upload, AnUploadThatNeverEndsLeavesNoPage) {
  Uploading u;
  ASSERT_TRUE(u.Started);
  ASSERT_EQ(round_trip(u.Fd, file_begin("whole.html", 4)), DONE);
  ASSERT_EQ(round_trip(u.Fd, file_block(0, Bytes(4, 'w'))), DONE);
  ASSERT_EQ(round_trip(u.Fd, FILE_END), DONE);
  // Replaced by a new begin of another name.
  ASSERT_EQ(round_trip(u.Fd, file_begin("first.html", 100)), DONE);
  ASSERT_EQ(round_trip(u.Fd, file_block(0, Bytes(50, 'f'))), DONE);
  ASSERT_EQ(round_trip(u.Fd, file_begin("second.html", 100)), DONE);
  EXPECT_FALSE(fs::exists(u.page("first.html")));
  ASSERT_EQ(round_trip(u.Fd, file_block(0, Bytes(50, 's'))), DONE);
  // Its connection went away.
  socket_close(u.Fd);
  u.Fd = -1;
  EXPECT_TRUE(gone_within(u.page("second.html"), DEADLINE_MS));
  EXPECT_TRUE(gone_within(u.marker(), DEADLINE_MS));
  EXPECT_TRUE(not_found(http_get(u.Runtime.WebPort, "/second.html")));
  EXPECT_EQ(body_of(http_get(u.Runtime.WebPort, "/whole.html")), "wwww");
  EXPECT_EQ(stop_rt(u.Runtime), 0);
}

// Killed at random moments of an upload: after the restart the page is
// either whole (its end came before the kill) or not there at all, and no
// marker is left.
TEST(Upload, KilledDuringUploadsNoHalfPageIsLeft) {
  constexpr int KILLS = 20;
  TempDir dir;
  write_bytes(dir.Path / PROGRAM_FILE_NAME, marked_program(3));
  std::mt19937 random(20261231);
  const fs::path page = dir.Path / PAGE_DIRECTORY / "up.html";
  const Bytes block(1000, 'u');
  int whole = 0;
  for (int k = 0; k <= KILLS; ++k) {
    SCOPED_TRACE(k);
    Rt rt;
    const int fd = start_connected(rt, dir.Path);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(passing(fd, 7));  // the start, and with it the page's removal, is over
    if (fs::exists(page)) {
      ++whole;
      EXPECT_EQ(file_bytes(page).size(), 8 * block.size()) << "a half page was left";
    }
    EXPECT_FALSE(fs::exists(dir.Path / UPLOAD_MARKER_FILE_NAME));
    if (k == KILLS) {
      socket_close(fd);
      EXPECT_EQ(stop_rt(rt), 0);
      break;
    }
    // The frames go out at once, unanswered, so the kill may land anywhere.
    Bytes frames = frame_of(file_begin("up.html", 8 * 1000));
    for (std::uint32_t at = 0; at < 8 * 1000; at += 1000) {
      const Bytes f = frame_of(file_block(at, block));
      frames.insert(frames.end(), f.begin(), f.end());
    }
    const Bytes end = frame_of(FILE_END);
    frames.insert(frames.end(), end.begin(), end.end());
    ASSERT_TRUE(send_bytes(fd, frames));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    rt.kill_now();
    socket_close(fd);
  }
  EXPECT_LT(whole, KILLS) << "no kill landed inside an upload";
}

}  // namespace
}  // namespace robust
