#include "platform/page_files.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t SEGMENT_MAX = 255;

int open_directory(const char* directory) {
  return open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The next segment of path from at: copied into segment, at moved past it.
// false when the path has no more segments.
bool next_segment(const char*& at, char (&segment)[SEGMENT_MAX + 1], bool& too_long) {
  while (*at == '/') ++at;
  if (*at == '\0') return false;
  std::size_t n = 0;
  too_long = false;
  for (; *at != '\0' && *at != '/'; ++at) {
    if (n < SEGMENT_MAX) segment[n++] = *at;
    else too_long = true;
  }
  segment[n] = '\0';
  return true;
}

bool is_dot(const char* s) { return s[0] == '.' && s[1] == '\0'; }
bool is_dot_dot(const char* s) { return s[0] == '.' && s[1] == '.' && s[2] == '\0'; }

// Opens the folder that holds the path's last segment, walking from the page
// directory without following any link, and copies that segment into leaf
// (empty when the path names the directory itself). With create, missing
// folders are made. The folder's descriptor, or -1.
int open_parent(const char* directory, const char* path, bool create,
                char (&leaf)[SEGMENT_MAX + 1]) {
  int fd = open_directory(directory);
  if (fd < 0) return -1;
  leaf[0] = '\0';
  char segment[SEGMENT_MAX + 1];
  const char* at = path;
  bool too_long = false;
  bool have = next_segment(at, segment, too_long);
  while (have) {
    if (too_long || is_dot_dot(segment)) break;
    char next[SEGMENT_MAX + 1];
    const bool more = next_segment(at, next, too_long);
    if (!more) {
      std::memcpy(leaf, segment, sizeof leaf);
      return fd;
    }
    if (!is_dot(segment)) {
      int sub = openat(fd, segment, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0 && errno == ENOENT && create && mkdirat(fd, segment, 0755) == 0) {
        sub = openat(fd, segment, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      close(fd);
      if (sub < 0) return -1;
      fd = sub;
    }
    std::memcpy(segment, next, sizeof segment);
  }
  if (have) {  // a refused segment
    close(fd);
    return -1;
  }
  return fd;  // no segment at all: the directory itself
}

// The leaf as a name to open at its folder: "." for the folder itself.
const char* leaf_name(const char (&leaf)[SEGMENT_MAX + 1]) {
  return leaf[0] == '\0' ? "." : leaf;
}

}  // namespace

int open_page_file(const char* directory, const char* path, ReadOnlyFile& file,
                   std::uint64_t& length) {
  char leaf[SEGMENT_MAX + 1];
  const int parent = open_parent(directory, path, false, leaf);
  if (parent < 0) return -1;
  const int fd = openat(parent, leaf_name(leaf), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  close(parent);
  if (fd < 0) return -1;
  return take_regular_file(file, fd, length);
}

int append_page_file(const char* directory, const char* path, const std::uint8_t* data,
                     std::size_t size) {
  char leaf[SEGMENT_MAX + 1];
  const int parent = open_parent(directory, path, true, leaf);
  if (parent < 0) return -1;
  if (leaf[0] == '\0' || is_dot(leaf)) {
    close(parent);
    return -1;
  }
  const int fd = openat(parent, leaf,
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  close(parent);
  if (fd < 0) return -1;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return -1;
  }
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool closed = close(fd) == 0;
  return done == size && closed ? 0 : -2;
}

int remove_page_file(const char* directory, const char* path) {
  char leaf[SEGMENT_MAX + 1];
  const int parent = open_parent(directory, path, false, leaf);
  if (parent < 0) return errno == ENOENT ? 0 : -1;
  if (leaf[0] == '\0' || is_dot(leaf)) {
    close(parent);
    return 0;
  }
  struct stat info {};
  int result = 0;
  if (fstatat(parent, leaf, &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode)
      && unlinkat(parent, leaf, 0) != 0 && errno != ENOENT) {
    result = -1;
  }
  close(parent);
  return result;
}

int clear_page_files(const char* directory) {
  const int fd = open_directory(directory);
  if (fd < 0) return -1;
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    close(fd);
    return -1;
  }
  while (const dirent* entry = readdir(listing)) {
    if (is_dot(entry->d_name) || is_dot_dot(entry->d_name)) continue;
    struct stat info {};
    if (fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode)) {
      unlinkat(fd, entry->d_name, 0);
    }
  }
  closedir(listing);
  return 0;
}
