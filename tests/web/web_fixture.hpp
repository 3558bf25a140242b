#pragma once
// A web server over the fake socket layer, with a manual clock and a page
// directory of its own.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fake_io.hpp"
#include "memory/runtime_context.hpp"
#include "web/web_engine.hpp"
#include "web/web_server.hpp"

struct PageDir {
  std::filesystem::path Path;
  PageDir() {
    char name[] = "/tmp/veltrona-web-XXXXXX";
    if (mkdtemp(name) != nullptr) Path = name;
  }
  ~PageDir() {
    std::error_code ec;
    std::filesystem::remove_all(Path, ec);
  }
  void put(const std::string& name, const std::string& content) const {
    const std::filesystem::path p = Path / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
};

constexpr std::uint32_t CLIENT = 0x0100007F;  // 127.0.0.1 as accept gives it
constexpr std::uint32_t OTHER_CLIENT = 0x0200007F;
constexpr int LISTENER = 3;

struct WebFixture {
  std::unique_ptr<RuntimeContext> Ctx = make_runtime_context();
  std::unique_ptr<WebServer> Web = std::make_unique<WebServer>();
  FakeIo Io;
  PageDir Pages;

  explicit WebFixture(const char* password = "secret") {
    Ctx->Time.Manual = true;
    Ctx->Time.ManualMs = 1000;
    Io.Time = &Ctx->Time;
    web_server_init(*Web, password, Pages.Path.c_str());
    web_allow_hosts(*Web, "plc");
    Web->Listener = LISTENER;
  }

  void log_in(std::uint32_t client = CLIENT) { login_add(Web->Logins, client, Ctx->Time.ManualMs); }

  // Serves text as the request of one connection from client on socket fd,
  // polling once a millisecond until the connection is closed (for at most
  // three seconds); what was sent back. FirstByteMs: how many milliseconds
  // after the start the first byte of the reply went.
  std::uint32_t FirstByteMs = 0;
  std::string request(const std::string& text, std::uint32_t client = CLIENT, int fd = 50) {
    FakeSocket& s = Io.Sockets[fd];
    s.Incoming = text;
    s.Sent.clear();
    s.Closed = false;
    Io.Waiting.emplace_back(fd, client);
    FirstByteMs = 0;
    for (std::uint32_t ms = 1; ms <= 3000 && !s.Closed; ++ms) {
      Ctx->Time.ManualMs += 1;
      poll();
      if (FirstByteMs == 0 && !s.Sent.empty()) FirstByteMs = ms;
    }
    EXPECT_TRUE(s.Closed) << "the connection is closed after its reply";
    return s.Sent;
  }

  void poll() { web_server_poll(Io, *Ctx, *Web); }
};

inline std::string file_reply(const std::string& content, const char* type) {
  return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(content.size())
       + "\r\nContent-Type: " + type + "\r\n\r\n" + content;
}

inline std::string post_reply(const std::string& values) {
  return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(values.size())
       + "\r\nContent-Type: text/html\r\n\r\n" + values;
}
