// The shell's parts for running unattended: the event log's text helpers,
// the options as the start event shows them, and the password file.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "controller/event_log.hpp"
#include "controller/options.hpp"
#include "controller/options.hpp"
#include "shell/password_file.hpp"

namespace fs = std::filesystem;

namespace {

// Checks three separate parts: text helpers that must stay inside small buffers, start options
// read from words and printed back, and the web password read from a file. Read turns words into
// an argument vector and runs read_options on it, and in_effect formats the result for comparison.
// The password test writes each case to one file in its own temporary directory and reads it back.
TEST(EventLog, TextHelpers) {
  char ip[16];
  const std::uint8_t bytes[4] = {192, 168, 0, 7};
  std::uint32_t address = 0;
  // Copying the bytes keeps their order in memory, so the address is in network order on any host.
  std::memcpy(&address, bytes, sizeof address);
  ipv4_text(address, ip);
  EXPECT_STREQ(ip, "192.168.0.7");
  char small[8];
  // Seven characters and the closing NUL fill the 8 bytes. The result is the new end of the text,
  // 7, not the 10 characters asked for.
  const std::size_t n = append_text(small, sizeof small, 0, "%s", "abcdefghij");
  EXPECT_EQ(n, 7u);
  EXPECT_STREQ(small, "abcdefg");
  // A full buffer gives back the same offset, so appends can be chained without a check between
  // them.
  EXPECT_EQ(append_text(small, sizeof small, n, "more"), 7u);
}

// Options read from words that stay alive with them: some options point
// into the argument vector.
struct Read {
  // Argv points into these strings, so Words must not change once Argv is filled. A copied Read
  // would still point into its source.
  std::vector<std::string> Words;
  std::vector<char*> Argv;
  StartOptions O;
  explicit Read(std::vector<std::string> words) : Words(std::move(words)) {
    // The program's name goes in before any pointer is taken, because the insertion moves the
    // strings.
    Words.insert(Words.begin(), "veltrona-rt");
    for (std::string& w : Words) Argv.push_back(w.data());
    read_options(O, static_cast<int>(Argv.size()), Argv.data());
  }
};

std::string in_effect(const StartOptions& o) {
  char text[400];
  format_options_in_effect(o, text, sizeof text);
  return text;
}

TEST(OptionsInEffect, EverySettingWithThePasswordHidden) {
  EXPECT_EQ(in_effect(StartOptions{}),
            "-COM=0 -BAUD=115200 -PARITY=N -STOPBIT=1 -SLAVE=1 -IPPORT=5000 -HTTPP=80 "
            "-WEBPW=(none) -WATCHDOG=1000 -CYCLE=0");
  // The slave number keeps its low 8 bits: 300 - 256 = 44.
  std::vector<std::string> words = {"-WEBPW=hunter2", "-COMDEV=/dev/pts/3", "-WATCHDOG=0",
                                    "-STATS=100", "-BIND=127.0.0.1", "-SLAVE=300"};
  // The temporary Read lives until in_effect has returned its own string, so options pointing into
  // the words are still valid while they are formatted.
  const std::string text = in_effect(Read(words).O);
  EXPECT_EQ(text,
            "-COM=0 -BAUD=115200 -PARITY=N -STOPBIT=1 -SLAVE=44 -IPPORT=5000 -COMDEV=/dev/pts/3 "
            "-HTTPP=80 -WEBPW=(set) -WATCHDOG=0 -CYCLE=0 -STATS=100 -BIND=127.0.0.1");
  // Only the password is hidden: the path of its file is shown, and WEBPW stays (none) because
  // reading the options does not load the file.
  EXPECT_EQ(in_effect(Read({"-MODBUS=1502", "-IOCONF=io.toml", "-WEBPWFILE=/pw"}).O),
            "-COM=0 -BAUD=115200 -PARITY=N -STOPBIT=1 -SLAVE=1 -IPPORT=5000 -HTTPP=80 "
            "-WEBPW=(none) -WEBPWFILE=/pw -WATCHDOG=1000 -CYCLE=0 -MODBUS=1502 -IOCONF=io.toml");
  char tiny[10];
  EXPECT_EQ(format_options_in_effect(StartOptions{}, tiny, sizeof tiny), 9u);
}

TEST(Options, ThePasswordFileAndThePasswordOverrideEachOtherInOrder) {
  const Read file_last({"-WEBPW=typed", "-webpwfile=/etc/pw"});
  ASSERT_NE(file_last.O.WebPasswordFile, nullptr);
  EXPECT_STREQ(file_last.O.WebPasswordFile, "/etc/pw");
  EXPECT_EQ(Read({"-WEBPWFILE=/etc/pw", "-WEBPW=typed"}).O.WebPasswordFile, nullptr);
  // The 70 characters alone would be too long, but the later file option replaces the password and
  // its error with it.
  EXPECT_FALSE(Read({"-WEBPW=" + std::string(70, 'p'), "-WEBPWFILE=/x"}).O.WebPasswordTooLong);
  EXPECT_EQ(Read({"-WEBPWFILE="}).O.WebPasswordFile, nullptr);
}

TEST(PasswordFile, OneLineEndIsNoPartOfThePassword) {
  // The process id keeps test runs going on at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("veltrona-pw-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string max(63, 'p');
  struct Case {
    const char* what;
    std::string content;
    PasswordFileRead result;
    std::string password;
  };
  // The limit of 63 counts after the line end is removed: 63 characters plus CR LF pass, 64
  // without a line end do not. The NUL case gives its length, 5, because the literal alone would
  // stop at "ab".
  const Case cases[] = {
      {"plain", "secret", PasswordFileRead::Ok, "secret"},
      {"line feed", "secret\n", PasswordFileRead::Ok, "secret"},
      {"carriage return and line feed", "secret\r\n", PasswordFileRead::Ok, "secret"},
      {"only one line end goes", "secret\n\n", PasswordFileRead::Ok, "secret\n"},
      {"empty", "", PasswordFileRead::Ok, ""},
      {"longest", max + "\r\n", PasswordFileRead::Ok, max},
      {"one too many", max + "q", PasswordFileRead::TooLong, ""},
      {"far too many", std::string(4096, 'q'), PasswordFileRead::TooLong, ""},
      {"a NUL ends it", std::string("ab\0cd", 5), PasswordFileRead::Ok, "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // Binary mode keeps CR LF as written, and the inner block closes the file so that its
      // content is on disk before it is read.
      std::ofstream f(dir / "pw", std::ios::binary | std::ios::trunc);
      f << c.content;
    }
    std::array<char, WEB_PASSWORD_SIZE> password;
    // The filling shows up if a call leaves the buffer untouched, so an empty password here means
    // that a NUL was really written.
    password.fill('x');
    EXPECT_EQ(read_web_password_file((dir / "pw").c_str(), password), c.result);
    EXPECT_EQ(std::string(password.data()), c.password);
  }
  std::array<char, WEB_PASSWORD_SIZE> password;
  EXPECT_EQ(read_web_password_file((dir / "none").c_str(), password), PasswordFileRead::CannotOpen);
  // On Linux a directory can be opened for reading and only the read fails, yet the result must be
  // the same as for a missing file.
  EXPECT_EQ(read_web_password_file(dir.c_str(), password), PasswordFileRead::CannotOpen)
      << "a directory is no password file";
  EXPECT_EQ(password[0], '\0');
  fs::remove_all(dir);
}

}  // namespace
