// Arbitrary request texts through the web server's poll and request handler
// (over the scripted socket layer, with pages in a temporary directory), and
// arbitrary items through the item functions.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "../web/fake_io.hpp"
#include "memory/runtime_context.hpp"
#include "web/web_engine.hpp"
#include "web/web_items.hpp"
#include "web/web_server.hpp"

#include <filesystem>
#include <fstream>

namespace {

// Connections and logins share this one client address, so whether a request counts as logged in
// depends on the choice fuzz_poll makes.
constexpr std::uint32_t CLIENT = 0x0100007F;

// Built once per process and reused, so variables, logins and the manual clock carry over from one
// input to the next.
struct Setup {
  std::filesystem::path Dir;
  std::unique_ptr<RuntimeContext> Ctx = make_runtime_context();
  std::unique_ptr<WebServer> Web = std::make_unique<WebServer>();

  Setup() {
    char name[] = "/tmp/veltrona-fuzz-web-XXXXXX";
    Dir = mkdtemp(name) ? name : "/tmp";
    std::filesystem::create_directories(Dir / "img");
    std::ofstream(Dir / "index.html") << "<html>index</html>";
    std::ofstream(Dir / "password.html") << "<html>password</html>";
    // 3000 bytes is more than the largest SendLimit of 700 set in fuzz_poll.
    std::ofstream(Dir / "img" / "logo.gif") << std::string(3000, 'g');
    Ctx->Time.Manual = true;
    Ctx->Time.ManualMs = 1;
    web_server_init(*Web, "secret", Dir.c_str());
    Web->Listener = 3;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void fuzz_poll(Setup& s, const std::uint8_t* data, std::size_t size, bool logged_in) {
  FakeIo io;
  io.Time = &s.Ctx->Time;
  // Logins outlive an input, so the state is set explicitly both ways.
  if (logged_in) login_add(s.Web->Logins, CLIENT, s.Ctx->Time.ManualMs);
  else login_remove(s.Web->Logins, CLIENT);
  FakeSocket& socket = io.connect(CLIENT);
  // The first half comes with the request, the rest as a late body.
  const std::size_t head = size / 2;
  socket.Incoming.assign(reinterpret_cast<const char*>(data), head);
  socket.LateBody.assign(reinterpret_cast<const char*>(data) + head, size - head);
  socket.SendLimit = 1 + (size % 700);
  // The clock moves only here, 4 ms after each poll.
  for (int i = 0; i < 6; ++i) {
    web_server_poll(io, *s.Ctx, *s.Web);
    s.Ctx->Time.ManualMs += 4;
  }
  // The stop comes while io still exists, since the shared server outlives it; the listener number
  // is then put back for the next input.
  web_server_stop(io, *s.Web);
  s.Web->Listener = 3;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Setup& s = setup();
  // 0 polls logged out, 1 polls logged in, 2 renders an item and 3 writes one.
  const std::uint8_t mode = data[0] % 4;
  ++data;
  --size;
  if (mode < 2) {
    fuzz_poll(s, data, size, mode == 1);
    return 0;
  }
  char item[2048];
  // Longer input is cut to 2047 bytes, leaving room for the terminator.
  const std::size_t n = size < sizeof item - 1 ? size : sizeof item - 1;
  std::memcpy(item, data, n);
  item[n] = '\0';
  if (mode == 2) {
    ValueText out{};
    render_variable_item(*s.Ctx, item, out);
    // The length is checked first, so an oversized one is never used as an index.
    if (out.Length > VALUE_TEXT_MAX || out.Text[out.Length] != '\0') __builtin_trap();
  } else {
    write_variable_item(*s.Ctx, item);
  }
  return 0;
}
