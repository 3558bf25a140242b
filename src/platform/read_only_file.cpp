/*
 * Ties an open descriptor to a record once fstat has shown a regular file. Opening by path goes
 * through the same check as a descriptor handed in, and the record changes after that check has
 * passed. Closing sets the descriptor to -1, which the destructor and a second close take as
 * nothing to do.
 */
#include "platform/read_only_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

ReadOnlyFile::~ReadOnlyFile() {
  if (Descriptor >= 0) close(Descriptor);
}

int take_regular_file(ReadOnlyFile& file, int descriptor, std::uint64_t& length) {
  struct stat info {};
  if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(descriptor);
    return -2;
  }
  const int flags = fcntl(descriptor, F_GETFL, 0);
  if (flags >= 0) fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
  // The record's earlier file is closed here and not sooner, so a refused descriptor leaves it
  // open and readable.
  close_file(file);
  file.Descriptor = descriptor;
  length = static_cast<std::uint64_t>(info.st_size);
  return 0;
}

int open_regular_file(ReadOnlyFile& file, const char* path, std::uint64_t& length) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  return take_regular_file(file, fd, length);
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
    // Zero is the end of the file; an error stops the loop too, and the bytes read before it still
    // count.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}
