// What the start tells a new user on standard error (the web server's
// password, a -COMDEV= that a TCP link never opens) with the console's bytes
// left as they are, and each listener on its own address.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/sockets.hpp"
#include "support/processes.hpp"

namespace fs = std::filesystem;

namespace {

using test_support::DEADLINE_MS;

// The run-time in a fresh directory, its console in out.txt and its
// standard error in err.txt; the test's options say where it listens.
struct Rt : test_support::Rt {
  test_support::TempDir Home{"veltrona-notes"};
  fs::path Out = Home.Path / "out.txt";
  fs::path Err = Home.Path / "err.txt";
  // Ended before its directory goes.
  ~Rt() { kill_now(); }
  void start(std::vector<std::string> options) {
    test_support::ChildStreams streams;
    streams.OutFile = Out;
    streams.ErrFile = Err;
    launch(Home.Path, std::move(options), streams, Ports::GIVEN);
  }
  // Waits until the file holds text; what it holds.
  std::string wait_for(const fs::path& file, const std::string& text) {
    return test_support::wait_for_text(file, text);
  }
};

std::string port_option(const char* name, std::uint16_t port) {
  return std::string(name) + std::to_string(port);
}

bool accepts(const char* address, std::uint16_t port) {
  const int fd = tcp_connect(address, port);
  if (fd < 0) return false;
  socket_close(fd);
  return true;
}

const std::string NO_PASSWORD =
    "veltrona-rt: the web server has no password, so every page answers password.html: set one "
    "with -WEBPW= or -WEBPWFILE=; a login is /index.html?password=...\n";

TEST(StartNotes, NoWebPasswordIsToldOnStandardErrorAndTheConsoleStaysAsItWas) {
  Rt rt;
  rt.start({"-IPPORT=0", "-HTTPP=0"});
  const std::string out = rt.wait_for(rt.Out, "S -   - 0000 - 1");
  // Off a terminal every status line ends in a line feed.
  EXPECT_EQ(out.rfind("VELTRONA RT WIN32 CONSOLE LOADED\nVELTRONA WEB SERVER INITIALIZED\nS -   - 0000 - 1",
                      0),
            0u)
      << out;
  const std::string err = rt.wait_for(rt.Err, " start version=");
  EXPECT_NE(err.find(NO_PASSWORD), std::string::npos) << err;
  // A start-up note: before the first event line.
  EXPECT_LT(err.find(NO_PASSWORD), err.find(" start version=")) << err;
  EXPECT_EQ(rt.stop(DEADLINE_MS), 0);

  // A password from the option or from a file: nothing to tell.
  std::ofstream(rt.Home.Path / "pw") << "secret\n";
  for (const std::string& word : {std::string("-WEBPW=secret"), "-WEBPWFILE=" + (rt.Home.Path / "pw").string()}) {
    SCOPED_TRACE(word);
    Rt with;
    with.start({"-IPPORT=0", "-HTTPP=0", word});
    const std::string told = with.wait_for(with.Err, " start version=");
    EXPECT_NE(told.find(" start version="), std::string::npos) << told;
    EXPECT_EQ(told.find("no password"), std::string::npos) << told;
    EXPECT_EQ(with.stop(DEADLINE_MS), 0);
  }
  // A file that cannot be read leaves no password, and the note says so.
  Rt unreadable;
  unreadable.start({"-IPPORT=0", "-HTTPP=0", "-WEBPWFILE=/nonexistent/pw"});
  EXPECT_NE(unreadable.wait_for(unreadable.Err, " start version=").find(NO_PASSWORD),
            std::string::npos);
}

TEST(StartNotes, ComdevWithoutComIsWarnedAndTheLinkStaysOnTcp) {
  Rt rt;
  const std::uint16_t port = test_support::free_port();
  rt.start({port_option("-IPPORT=", port), "-HTTPP=0", "-COMDEV=/dev/ttyUSB7"});
  const std::string err = rt.wait_for(rt.Err, " start version=");
  EXPECT_NE(err.find("veltrona-rt: warning: -COMDEV=/dev/ttyUSB7 is used only with -COM=<n> (a "
                     "serial link); without -COM= the link is TCP on port " +
                     std::to_string(port) + "\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(accepts("127.0.0.1", port));
  EXPECT_EQ(rt.stop(DEADLINE_MS), 0);

  Rt quiet;
  quiet.start({"-IPPORT=0", "-HTTPP=0"});
  EXPECT_EQ(quiet.wait_for(quiet.Err, " start version=").find("-COMDEV="), std::string::npos);
}

TEST(StartNotes, EachListenerHasItsOwnAddressAndTakesBindsOtherwise) {
  // A port found free can be taken by another test before the run-time binds
  // it: then it ends at once saying so, and the test takes three new ones.
  std::uint16_t link = 0;
  std::uint16_t web = 0;
  std::uint16_t modbus = 0;
  std::string err;
  auto rt = std::make_unique<Rt>();
  for (int attempt = 0; attempt < 5; ++attempt) {
    link = test_support::free_port();
    do web = test_support::free_port(); while (web == link);
    do modbus = test_support::free_port(); while (modbus == link || modbus == web);
    rt = std::make_unique<Rt>();
    rt->start({port_option("-IPPORT=", link), port_option("-HTTPP=", web),
               port_option("-MODBUS=", modbus), "-BIND=127.0.0.1", "-LINKBIND=127.0.0.2",
               "-WEBBIND=127.0.0.3"});
    err = rt->wait_for(rt->Err, " start version=");
    if (err.find("Address already in use") == std::string::npos) break;
    rt->stop(DEADLINE_MS);
  }
  EXPECT_NE(err.find("link on TCP port " + std::to_string(link) + " (127.0.0.2)"), std::string::npos)
      << err;
  EXPECT_NE(err.find("web server on port " + std::to_string(web) + " (127.0.0.3)"), std::string::npos)
      << err;
  EXPECT_NE(err.find("Modbus server on port " + std::to_string(modbus) + " (127.0.0.1)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("link=tcp:127.0.0.2:" + std::to_string(link) + " web=127.0.0.3:" +
                     std::to_string(web)),
            std::string::npos)
      << err;
  EXPECT_TRUE(accepts("127.0.0.2", link));
  EXPECT_FALSE(accepts("127.0.0.1", link));
  EXPECT_TRUE(accepts("127.0.0.3", web));
  EXPECT_FALSE(accepts("127.0.0.1", web));
  EXPECT_TRUE(accepts("127.0.0.1", modbus));  // -MODBUSBIND= not given: -BIND='s
  EXPECT_FALSE(accepts("127.0.0.2", modbus));
  EXPECT_EQ(rt->stop(DEADLINE_MS), 0);

  // Given empty, a listener's own address is every address, whatever -BIND= says.
  Rt open;
  open.start({port_option("-IPPORT=", link), "-HTTPP=0", "-BIND=127.0.0.1", "-LINKBIND="});
  EXPECT_NE(open.wait_for(open.Err, " start version=").find("link=tcp:0.0.0.0:"), std::string::npos);
  EXPECT_TRUE(accepts("127.0.0.5", link));
  EXPECT_EQ(open.stop(DEADLINE_MS), 0);
}

}  // namespace
