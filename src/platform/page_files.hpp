#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/read_only_file.hpp"

// Files inside the page directory, reached one path segment at a time with
// symbolic links refused on the way and at the end: a link someone placed in
// the directory never leads a read, a write or a delete anywhere else. The
// directory itself is named by the operator and taken as it is. Paths are
// relative to it, "/" between segments; empty and "." segments are skipped
// and a ".." segment is refused.

// Opens the file for reading when it is a regular file. 0 with its length;
// -1 it cannot be reached or opened (missing, a link, a ".."); -2 it is no
// regular file (a directory, a pipe).
int open_page_file(const char* directory, const char* path, ReadOnlyFile& file,
                   std::uint64_t& length);

// Appends size bytes to the file, creating it and the folders its path names
// inside the directory. 0; -1 the directory, a folder or the file cannot be
// reached, made or opened (a link on the way, a directory where the file
// should be); -2 the write fell short.
int append_page_file(const char* directory, const char* path, const std::uint8_t* data,
                     std::size_t size);

// Removes the file (a link is removed itself, never what it names). A
// directory stays. 0 when nothing of that name is left or it is a directory;
// -1 it could not be removed.
int remove_page_file(const char* directory, const char* path);

// Removes every entry of the directory that is not a directory itself (links
// included, as links). 0; -1 the directory cannot be opened.
int clear_page_files(const char* directory);
