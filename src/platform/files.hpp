#pragma once
#include <cstddef>
#include <cstdint>

// Replaces the file at path by size bytes of data so that, whatever happens
// on the way (a full disk, a crash, a power cut), the file afterwards is
// either the old one or the whole new one: the bytes go to a temporary file
// beside it, reach the disk, and only then take the file's name.
// 0; -1 the temporary file cannot be created; -2 a write fell short; -3 the
// data could not be brought to the disk; -4 the rename failed; -5 the
// directory could not be brought to the disk (the new file is in place but
// might not survive a crash). On -1 to -4 no temporary file is left.
int write_file_atomic(const char* path, const std::uint8_t* data, std::size_t size);

// Brings a file written through stdio (closed since) to the disk. False when
// it cannot be opened or synced.
bool sync_file(const char* path);

// Renames from to to and brings the directory entry to the disk, so the
// rename survives a power cut. 0; -1 the rename failed; -2 the directory
// could not be synced (the rename is done).
int rename_durably(const char* from, const char* to);

// Removes path and brings the directory entry to the disk. A missing file
// is no failure. False when the removal or the sync failed.
bool remove_durably(const char* path);
