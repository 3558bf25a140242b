#include "platform/read_only_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

ReadOnlyFile::~ReadOnlyFile() {
  if (Descriptor >= 0) close(Descriptor);
}

int open_regular_file(ReadOnlyFile& file, const char* path, std::uint64_t& length) {
  // Non-blocking only for the open itself: a pipe's open would otherwise wait
  // for a writer.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return -2;
  }
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  close_file(file);
  file.Descriptor = fd;
  length = static_cast<std::uint64_t>(info.st_size);
  return 0;
}

void close_file(ReadOnlyFile& file) {
  if (file.Descriptor >= 0) close(file.Descriptor);
  file.Descriptor = -1;
}

std::size_t read_file_bytes(ReadOnlyFile& file, std::uint8_t* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = read(file.Descriptor, buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}
