#pragma once
#include <cstddef>
#include <cstdint>

// A file opened for reading, closed when the record goes.
struct ReadOnlyFile {
  int Descriptor = -1;
  ReadOnlyFile() = default;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();
};

// Takes descriptor, opened for reading with O_NONBLOCK (so that opening a
// pipe could not wait for a writer), into file when it is a regular file: a
// directory opens for reading too, and a pipe would hold the reader up. 0
// with the file's length; -2 it is no regular file (the descriptor is closed).
int take_regular_file(ReadOnlyFile& file, int descriptor, std::uint64_t& length);

// Opens path (as given: an operator's file, not a page) for reading when it
// names a regular file. 0 with its length; -1 it cannot be opened; -2 it is
// no regular file.
int open_regular_file(ReadOnlyFile& file, const char* path, std::uint64_t& length);

// Closes the file, if one is open; the record can be opened again.
void close_file(ReadOnlyFile& file);

// Reads up to size bytes from the current position; how many it read (fewer
// only at the end of the file or on an error).
std::size_t read_file_bytes(ReadOnlyFile& file, std::uint8_t* buffer, std::size_t size);
