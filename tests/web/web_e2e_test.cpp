// The real run-time serving real clients: curl and Python's http.client, on
// a free port, in a fresh directory. Every wait has a deadline and the
// run-time is killed at the end of a test whatever happened.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "image/image_encoder.hpp"
#include "platform/sockets.hpp"
#include "support/processes.hpp"
#include "web_fixture.hpp"

namespace fs = std::filesystem;

namespace {

std::uint16_t free_port() {
  const int fd = tcp_listen(0, 1, false);
  const std::uint16_t port = socket_local_port(fd);
  socket_close(fd);
  return port;
}

// The run-time with stdin at its end and stdout on a pipe read here.
struct RunTime {
  pid_t Pid = -1;
  int Out = -1;
  std::string Seen;

  bool start(const fs::path& dir, const std::vector<std::string>& args) {
    int out[2];
    if (!test_support::make_pipe(out)) return false;
    // Port 0 for the link: runs side by side never meet on its port.
    std::vector<std::string> argv{"veltrona-rt", "-IPPORT=0"};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::ChildStreams streams;
    streams.Out = out[1];
    streams.Err = STDERR_FILENO;
    Pid = test_support::spawn(VELTRONA_RT_PATH, argv, dir, streams);
    close(out[1]);
    Out = out[0];
    return Pid > 0;
  }
  bool wait_for(const std::string& text, int ms = test_support::DEADLINE_MS) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (Seen.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{Out, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = read(Out, buf, sizeof buf);
      if (n <= 0) return false;
      Seen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Keeps the status line flowing so the run-time is never held up by it.
  void drain() {
    char buf[65536];
    pollfd p{Out, POLLIN, 0};
    while (poll(&p, 1, 0) > 0 && read(Out, buf, sizeof buf) > 0) {
    }
  }
  int stop() {
    kill(Pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 400; ++i) {
      drain();
      if (waitpid(Pid, &status, WNOHANG) == Pid) {
        Pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(5000);
    }
    return -1;
  }
  ~RunTime() {
    if (Pid > 0) {
      kill(Pid, SIGKILL);
      waitpid(Pid, nullptr, 0);
    }
    if (Out >= 0) close(Out);
  }
};

// Runs a shell command; its standard output (bounded by the command's own
// time limits, such as curl's --max-time).
std::string run(const std::string& command, RunTime& rt) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  rt.drain();
  return out;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Served {
  PageDir Dir;
  RunTime Rt;
  std::uint16_t Port = free_port();
  std::string Url;

  Served() {
    const fs::path pages = Dir.Path / "vhtml";
    fs::create_directories(pages / "img");
    Dir.put("vhtml/index.html", "<html><body>index</body></html>");
    Dir.put("vhtml/password.html", "<html><body>password</body></html>");
    Dir.put("vhtml/img/logo.gif", "GIF89a....");
    Dir.put("outside.txt", "not for the web");
    std::string big(300 * 1024, '\0');
    std::uint32_t x = 12345;
    for (char& c : big) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    Dir.put("vhtml/big.bin", big);
    // An empty program: the controller runs, so bit writes reach their state.
    ImageBuilder empty;
    add_end(empty);
    std::ofstream(Dir.Path / "veltrona_prog.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(empty.Bytes.data()),
               static_cast<std::streamsize>(empty.Bytes.size()));
    Url = "http://127.0.0.1:" + std::to_string(Port);
  }
  bool start(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"-HTTPP=" + std::to_string(Port), "-WEBPW=secret"});
    return Rt.start(Dir.Path, extra)
        && Rt.wait_for("VELTRONA WEB SERVER INITIALIZED\n") && Rt.wait_for(" - 1\n");
  }
  std::string curl(const std::string& args) {
    return run("curl -s --max-time 5 " + args, Rt);
  }
};

TEST(WebEndToEnd, CurlPagesLoginsAndItems) {
  Served s;
  ASSERT_TRUE(s.start()) << s.Rt.Seen;
  EXPECT_EQ(s.curl(s.Url + "/index.html"), "<html><body>password</body></html>");
  EXPECT_EQ(s.curl("-i " + s.Url + "/index.html?password=secret"),
            file_reply("<html><body>index</body></html>", "text/html"));
  EXPECT_EQ(s.curl(s.Url + "/"), "<html><body>index</body></html>");
  EXPECT_EQ(s.curl("-w '%{content_type}' -o /dev/null " + s.Url + "/img/logo.gif"), "image/gif");

  const fs::path got = s.Dir.Path / "got.bin";
  EXPECT_EQ(s.curl("-o " + got.string() + " -w '%{http_code}' " + s.Url + "/big.bin"), "200");
  EXPECT_EQ(read_all(got), read_all(s.Dir.Path / "vhtml/big.bin")) << "byte for byte";

  EXPECT_EQ(s.curl("-w '%{http_code}' -o /dev/null " + s.Url + "/missing.html"), "404");
  EXPECT_EQ(s.curl("--path-as-is " + s.Url + "/../outside.txt"),
            "<html><head><title>404 Not Found</title></head></html>");
  EXPECT_EQ(s.curl("--path-as-is " + s.Url + "/img/../../outside.txt"),
            "<html><head><title>404 Not Found</title></head></html>");

  // Logins belong to source addresses.
  EXPECT_EQ(s.curl("--interface 127.0.0.4 " + s.Url + "/index.html"),
            "<html><body>password</body></html>");
  EXPECT_EQ(s.curl("--interface 127.0.0.4 " + s.Url + "/index.html?password=wrong"),
            "<html><body>password</body></html>");
  EXPECT_EQ(s.curl("--interface 127.0.0.5 " + s.Url + "/index.html?password=secret"),
            "<html><body>index</body></html>");
  EXPECT_EQ(s.curl("--interface 127.0.0.4 -d 'M20=5' " + s.Url + "/"),
            "<html><body>password</body></html>");

  EXPECT_EQ(s.curl("-d 'M20=77;M21' " + s.Url + "/"), "0");
  EXPECT_EQ(s.curl("-d 'M20;M20(%x);M20(%n)' " + s.Url + "/"), "77;4d;[error : bad syntax : M20]");
  EXPECT_EQ(s.curl("--interface 127.0.0.5 -d 'M20' " + s.Url + "/"), "77");
  EXPECT_EQ(s.Rt.stop(), 0);
}

TEST(WebEndToEnd, PythonHttpClient) {
  Served s;
  ASSERT_TRUE(s.start()) << s.Rt.Seen;
  const std::string out = run("timeout 30 python3 " + std::string(WEB_TEST_DIR)
                                  + "/http_clients.py " + std::to_string(s.Port) + " "
                                  + (s.Dir.Path / "vhtml").string() + " 2>&1; echo rc=$?",
                              s.Rt);
  EXPECT_EQ(out, "rc=0\n");
  EXPECT_EQ(s.Rt.stop(), 0);
}

// A client that reads a large file slowly gets all of it, and meanwhile the
// controller keeps cycling and other clients are served.
TEST(WebEndToEnd, ASlowReaderDoesNotHoldTheController) {
  Served s;
  std::string large(12 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i % 253);
  s.Dir.put("vhtml/large.bin", large);
  ASSERT_TRUE(s.start({"-STATS=100"})) << s.Rt.Seen;
  EXPECT_EQ(s.curl(s.Url + "/index.html?password=secret"), "<html><body>index</body></html>");

  std::string got;
  std::atomic<std::size_t> received{0};
  std::thread slow([&] {
    // A small receive window; and the file is larger than the most a
    // sending socket buffers, so it cannot simply vanish into them.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int window = 65536;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(s.Port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      close(fd);
      return;
    }
    const std::string get = "GET /large.bin HTTP/1.0\r\n\r\n";
    socket_send_all(fd, reinterpret_cast<const std::uint8_t*>(get.data()), get.size());
    std::uint8_t buf[65536];
    // Some 3 MB/s in bites: far slower than the run-time sends, with a
    // pause between reads well under the run-time's give-up time.
    for (int i = 0; i < 4000; ++i) {
      bool readable = false;
      if (wait_readable(&fd, 1, 2000, &readable) <= 0) break;
      const long n = socket_receive(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
      received = got.size();
      usleep(20000);
    }
    socket_close(fd);
  });
  // The transfer takes about four seconds; all of this happens in its first
  // half, while the file is far larger than what the socket buffers hold.
  usleep(100000);
  EXPECT_EQ(s.curl("--interface 127.0.0.5 " + s.Url + "/index.html?password=secret"),
            "<html><body>index</body></html>");
  // The pass count from the cycle statistics (-STATS=100), posted for by the
  // client logged in just now: off a terminal the status line shows changes only.
  auto passes = [&] {
    return std::strtoull(s.curl("--interface 127.0.0.5 -d L101 " + s.Url + "/").c_str(), nullptr, 10);
  };
  const std::uint64_t before = passes();
  usleep(100000);
  EXPECT_GT(passes(), before);
  EXPECT_LT(received.load(), large.size() / 2)
      << "another client is served, and the controller cycles, during the slow transfer";
  slow.join();
  EXPECT_EQ(got.size(), file_reply(large, "application/octet-stream").size());
  EXPECT_TRUE(got == file_reply(large, "application/octet-stream")) << "byte for byte";
  EXPECT_EQ(s.Rt.stop(), 0);
}

// A link placed in the page directory, and a form of another site posted by
// the operator's browser, get the not-found reply and change nothing.
TEST(WebEndToEnd, LinksAndCrossSitePostsAreRefused) {
  Served s;
  fs::create_symlink(s.Dir.Path / "outside.txt", s.Dir.Path / "vhtml/outside.html");
  fs::create_symlink(s.Dir.Path, s.Dir.Path / "vhtml/up");
  ASSERT_TRUE(s.start({"-WEBHOST=hmi.plant.local,10.0.0.5"})) << s.Rt.Seen;
  const std::string not_found = "<html><head><title>404 Not Found</title></head></html>";
  EXPECT_EQ(s.curl(s.Url + "/index.html?password=secret"), "<html><body>index</body></html>");
  EXPECT_EQ(s.curl(s.Url + "/outside.html"), not_found);
  EXPECT_EQ(s.curl(s.Url + "/up/outside.txt"), not_found);

  EXPECT_EQ(s.curl("-H 'Origin: http://evil.example' -d 'M20=5;M20' " + s.Url + "/"), not_found);
  EXPECT_EQ(s.curl("-H 'Referer: http://evil.example/form.html' -d 'M20=6' " + s.Url + "/"),
            not_found);
  const std::string site = "http://127.0.0.1:" + std::to_string(s.Port);
  EXPECT_EQ(s.curl("-H 'Origin: " + site + "' -d 'M20' " + s.Url + "/"), "0") << "nothing written";
  EXPECT_EQ(s.curl("-H 'Referer: " + site + "/a.html' -d 'M20=7;M20' " + s.Url + "/"), "7");
  // A name rebound to this machine is no name of it; a name the operator
  // gave is, whatever port a tunnel put in front.
  EXPECT_EQ(s.curl("-H 'Host: evil.example' -H 'Origin: http://evil.example' -d 'M20=8;M20' "
                   + s.Url + "/"),
            not_found);
  EXPECT_EQ(s.curl("-H 'Host: hmi.plant.local:8443' -H 'Origin: http://hmi.plant.local:8443' "
                   "-d 'M20=9;M20' " + s.Url + "/"),
            "9");
  EXPECT_EQ(s.Rt.stop(), 0);
}

TEST(WebEndToEnd, ATakenPortLeavesTheControllerRunning) {
  Served s;
  const int taken = tcp_listen(s.Port, 1, false);
  ASSERT_GE(taken, 0);
  ASSERT_TRUE(s.Rt.start(s.Dir.Path, {"-HTTPP=" + std::to_string(s.Port)}));
  EXPECT_TRUE(s.Rt.wait_for("VELTRONA RT WIN32 CONSOLE LOADED\n"
                            "VELTRONA WEB SERVER INITILIZATION FAILED\n"
                            "veltrona_prog.bin LOADED, SWITCH TO RUN MODE\n"
                            "R -   - 0000 - 1\n"))
      << s.Rt.Seen;
  // Off a terminal the status line shows changes only; the stop signal is
  // served from the main loop, so a clean stop shows it kept turning.
  socket_close(taken);
  EXPECT_EQ(s.Rt.stop(), 0);
}

}  // namespace
