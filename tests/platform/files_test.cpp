/*
 * Runs write_file_atomic in a fresh temporary directory and judges it by what is on disk
 * afterwards. The fixture makes the directory before a test and deletes it after, so an entry
 * count sees just what that test put there. A stray temporary file beside the target would raise
 * that count.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/files.hpp"

namespace fs = std::filesystem;

namespace {

struct AtomicWrite : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char name[] = "/tmp/veltrona-files-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir = name;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string path(const char* name) const { return (dir / name).string(); }
  std::size_t entries() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
};

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The zero byte would cut the data short if it were handled as a C string.
const std::uint8_t DATA[] = {'n', 'e', 'w', 0, 0xFF};

TEST_F(AtomicWrite, ReplacesTheFileAndLeavesNothingElse) {
  const std::string target = path("file.bin");
  std::ofstream(target) << "old contents, longer than the new";
  ASSERT_EQ(write_file_atomic(target.c_str(), DATA, sizeof DATA), 0);
  EXPECT_EQ(contents(target), std::string(reinterpret_cast<const char*>(DATA), sizeof DATA));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicWrite, FailuresLeaveNoTemporaryFile) {
  const std::string missing_dir = path("no-such-dir/file.bin");
  EXPECT_EQ(write_file_atomic(missing_dir.c_str(), DATA, sizeof DATA), -1);
  const std::string blocked = path("blocked");
  fs::create_directories(fs::path(blocked) / "child");
  EXPECT_EQ(write_file_atomic(blocked.c_str(), DATA, sizeof DATA), -4);
  // The one entry is "blocked" itself; "child" lies a level deeper, where the iterator does not
  // go.
  EXPECT_EQ(entries(), 1u);
  EXPECT_TRUE(fs::is_directory(blocked));
}

}  // namespace
