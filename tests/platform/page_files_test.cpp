/*
 * Checks that opening, appending, removing and clearing page files stay inside the page directory,
 * even where links or ".." point out of it. LinkedPages builds a small tree with the pages and an
 * outside folder side by side, and the test runs the calls over that one tree in sequence. Each
 * step therefore sees what earlier ones left, and secret.txt is read again after each group of
 * calls to show it was untouched.
 */
#include "platform/page_files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A page directory holding links of every kind, next to a place outside it
// that none of the calls may read, write or delete.
struct LinkedPages {
  fs::path Top;
  fs::path Pages;
  fs::path Outside;
  LinkedPages() {
    char name[] = "/tmp/veltrona-pages-XXXXXX";
    if (mkdtemp(name) != nullptr) Top = name;
    Pages = Top / "vhtml";
    Outside = Top / "outside";
    fs::create_directories(Pages / "inner");
    fs::create_directories(Outside);
    // The unnamed stream closes at the end of the statement, so the bytes are on disk before
    // anything reads them.
    std::ofstream(Outside / "secret.txt") << "secret";
    std::ofstream(Pages / "inner/a.html") << "in";
    fs::create_symlink(Outside / "secret.txt", Pages / "file-link");
    fs::create_symlink(Outside, Pages / "dir-link");
    // new.txt is never created here, so an append that followed this link would give itself away
    // by creating it.
    fs::create_symlink(Outside / "new.txt", Pages / "dangling");
  }
  ~LinkedPages() {
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(Top, ec);
  }
  int open(const char* path) {
    ReadOnlyFile f;
    std::uint64_t length = 0;
    return open_page_file(Pages.c_str(), path, f, length);
  }
  int append(const char* path) {
    const std::uint8_t data[] = {'x', 'y'};
    return append_page_file(Pages.c_str(), path, data, sizeof data);
  }
};

TEST(PageFiles, ReadsWritesAndDeletesStayInside) {
  LinkedPages p;
  ReadOnlyFile f;
  std::uint64_t length = 0;
  // Doubled slashes and "." parts are accepted; the length is 2 for the contents "in".
  ASSERT_EQ(open_page_file(p.Pages.c_str(), "inner//./a.html", f, length), 0);
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(p.open("inner"), -2) << "a directory is no file";
  EXPECT_EQ(p.open(""), -2);
  EXPECT_EQ(p.open("missing.html"), -1);
  // The last path would end up inside the pages again, yet it is refused too: ".." fails wherever
  // it leads.
  for (const char* path : {"file-link", "dir-link/secret.txt", "dangling", "../outside/secret.txt",
                           "inner/../inner/a.html"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(p.open(path), -1);
    EXPECT_EQ(p.append(path), -1);
  }
  EXPECT_EQ(read_all(p.Outside / "secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(p.Outside / "new.txt"));

  ASSERT_EQ(p.append("made/on/the/way.txt"), 0);
  // The first append has to make three folders, the second finds them; "xy" twice gives "xyxy", so
  // the file is extended and not replaced.
  ASSERT_EQ(p.append("made/on/the/way.txt"), 0);
  EXPECT_EQ(read_all(p.Pages / "made/on/the/way.txt"), "xyxy");
  EXPECT_EQ(p.append("inner"), -1) << "a directory where the file should be";

  EXPECT_EQ(remove_page_file(p.Pages.c_str(), "dir-link/secret.txt"), -1);
  // A link as the last part can be removed, though it can't be opened; a link earlier in the path,
  // as in the call above, is refused.
  EXPECT_EQ(remove_page_file(p.Pages.c_str(), "file-link"), 0);
  EXPECT_FALSE(fs::is_symlink(p.Pages / "file-link")) << "the link itself goes";
  EXPECT_EQ(remove_page_file(p.Pages.c_str(), "inner"), 0);
  EXPECT_TRUE(fs::is_directory(p.Pages / "inner")) << "a directory stays";
  EXPECT_EQ(remove_page_file(p.Pages.c_str(), "gone/never.txt"), 0);
  EXPECT_EQ(read_all(p.Outside / "secret.txt"), "secret");

  std::ofstream(p.Pages / "top.html") << "t";
  EXPECT_EQ(clear_page_files(p.Pages.c_str()), 0);
  EXPECT_FALSE(fs::exists(p.Pages / "top.html"));
  EXPECT_FALSE(fs::is_symlink(p.Pages / "dir-link"));
  EXPECT_TRUE(fs::exists(p.Pages / "inner/a.html")) << "folders and what they hold stay";
  EXPECT_EQ(read_all(p.Outside / "secret.txt"), "secret");
  // Clearing a directory that does not exist is an error, while removing a file that does not
  // exist counts as success.
  EXPECT_EQ(clear_page_files((p.Top / "none").c_str()), -1);
}

}  // namespace
