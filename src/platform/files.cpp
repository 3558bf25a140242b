#include "platform/files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

bool write_whole(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The directory holding path: its part before the last '/', or "." for none.
std::string directory_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return ".";
  if (slash == path) return "/";
  return std::string(path, static_cast<std::size_t>(slash - path));
}

// A rename is only durable once the directory entry itself is on the disk.
bool sync_directory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

int write_and_sync(int fd, const std::uint8_t* data, std::size_t size) {
  if (!write_whole(fd, data, size)) return -2;
  if (fsync(fd) != 0) return -3;
  return 0;
}

}  // namespace

int write_file_atomic(const char* path, const std::uint8_t* data, std::size_t size) {
  // A fixed name beside the target: a temporary file left by a crash is
  // simply overwritten by the next store. O_NOFOLLOW keeps a link planted
  // under that name from redirecting the write.
  const std::string temporary = std::string(path) + ".tmp";
  const int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  int result = write_and_sync(fd, data, size);
  if (close(fd) != 0 && result == 0) result = -3;
  if (result == 0 && std::rename(temporary.c_str(), path) != 0) result = -4;
  if (result != 0) {
    unlink(temporary.c_str());
    return result;
  }
  return sync_directory(directory_of(path)) ? 0 : -5;
}

bool sync_file(const char* path) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

int rename_durably(const char* from, const char* to) {
  if (std::rename(from, to) != 0) return -1;
  return sync_directory(directory_of(to)) ? 0 : -2;
}

bool remove_durably(const char* path) {
  if (std::remove(path) != 0 && errno != ENOENT) return false;
  return sync_directory(directory_of(path));
}
