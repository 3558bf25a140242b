#pragma once
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>

#include "memory/runtime_context.hpp"

// Both files live in the working directory, so that a program downloaded
// here comes back when the run-time is started here again.
constexpr const char* PROGRAM_FILE_NAME = "veltrona_prog.bin";
constexpr const char* PRESET_FILE_NAME = "veltrona_prd.bin";
// The presets of a download that replaces a stored program collect here and
// take the preset file's place only with the new program, so a download cut
// short leaves the stored program with its own presets.
constexpr const char* PENDING_PRESET_FILE_NAME = "veltrona_prd.bin.new";

// Says which program the pending presets belong to, while the two are
// stored one after the other at a download's end: a run-time that ends in
// between finishes the pair at its next start when the stored program is
// that one, and forgets the pending presets otherwise. The preset file has
// no header to say it, hence a file of its own.
constexpr const char* PRESET_PAIRING_FILE_NAME = "veltrona_prd.bin.pair";

// The page directory of the web server and of the link's file upload.
constexpr const char* PAGE_DIRECTORY = "vhtml";

// Names the page an upload is writing while it is open. It is in the working
// folder, not among the pages, so no request ever reaches it; a run-time that
// ends with an upload open finds it at its next start and removes the half
// page.
constexpr const char* UPLOAD_MARKER_FILE_NAME = "veltrona_upload.open";

// The page an upload over the link is writing, while it is open: the link
// opens and ends it, and the web server does not serve that page meanwhile,
// so nobody reads a page half written.
constexpr std::size_t PAGE_UPLOAD_PATH_SIZE = 260;
struct PageUpload {
  bool Open = false;
  // Inside the page directory, "/" between segments, NUL-terminated.
  std::array<char, PAGE_UPLOAD_PATH_SIZE> Path{};
};

// True while an upload is open and path (inside the page directory, "/" or a
// backslash between segments) names its page; empty and "." segments do not count,
// as they do not when the file is opened.
bool page_upload_covers(const PageUpload& upload, const char* path);

// An accepted begin: the marker names the page (inside the page directory)
// and is on the disk before any block. False when it cannot be made.
bool mark_page_upload(const char* path);
// The end: the page is brought to the disk, then the marker goes.
void finish_page_upload(const char* path);
// An upload that will never end (its connection went away, a new begin took
// its place, a block failed): its page and the marker go.
void drop_page_upload(const char* path);
// At start: the page an upload left open when the run-time ended goes, with
// the marker. True when there was one; its path (inside the page directory)
// into page.
bool settle_open_upload(char* page, std::size_t cap);

// A preset record: area (1 byte), index (2 bytes), value (4 bytes), little-endian.
constexpr std::uint32_t PRESET_RECORD_SIZE = 7;

// 1 when the program file exists, else 0.
int program_file_exists();
// 1 when the preset file exists, else 0.
int preset_file_exists();
// Removes both files; a missing one is no failure. Always 0.
int delete_stored_files();

// The results of the stored-file operations keep the numbers programs of
// the programming environment's era gave them.
enum class PresetWrite : int {
  Ok = 0,
  CannotOpen = -1,
  ShortWrite = -2,  // a partial record may stay at the end
};
enum class PresetLoad : int {
  Ok = 0,
  CannotOpen = -1,
  ShortRead = -2,  // the file ends inside a record; the records before it stay applied
};
enum class ProgramStore : int {
  Ok = 0,
  Failed = -1,  // any failure, an empty image included; no program file is left
};
enum class ProgramLoad : int {
  Ok = 0,
  CannotOpen = -1,  // or no buffer can be had: the previous image stays
  ShortRead = -2,   // an empty file too: then no image is left at all
};

// Appends one preset record as given, unchecked (checking happens when the
// file is read back).
PresetWrite append_preset_record(std::uint8_t area, std::uint16_t index, std::uint32_t value);
// The same into the named file.
PresetWrite append_preset_record_to(const char* name, std::uint8_t area, std::uint16_t index,
                                    std::uint32_t value);

// Writes one preset record into the named file: over the record at offset
// when offset holds one (>= 0), else at the end, and then offset says where
// it went.
PresetWrite put_preset_record(const char* name, std::int64_t& offset, std::uint8_t area,
                              std::uint16_t index, std::uint32_t value);
// Notes where the named file holds each variable's last record: at[(area -
// first_area) * 10000 + index] = offset + 1, for areas first_area to 7.
// Other records are passed over; a missing file, or one longer than a
// record per variable of those areas, notes nothing.
void index_preset_file(const char* name, std::uint32_t* at, std::uint32_t first_area);

// Forgets the pending presets.
void discard_pending_presets();

// A download's end when pending presets stand in for the preset file: the
// pairing, the program file, the presets' move, then the pairing goes. False
// when a store failed; then neither the new program nor its presets are
// left, so no program ever starts with another one's presets.
bool store_program_with_pending_presets(const RuntimeContext& ctx);

// At start, before the program is loaded: what a download's end left
// half done, finished or forgotten.
enum class PresetPairing {
  None,       // nothing was pending
  Completed,  // the stored program is the paired one: its presets took their place
  Forgotten,  // the download never reached its store: the pending presets went
};
PresetPairing settle_pending_presets();

// The CRC-32 of bytes, as the stored files check themselves with it.
std::uint32_t crc32_of(const std::uint8_t* bytes, std::size_t size);

// Which C, M, F and L cells a preset file named: the retained values that
// follow the presets at start must know which cells they leave alone.
constexpr std::size_t PRESET_NAME_BITS = 4 * AREA_SIZE;
using PresetNames = std::bitset<PRESET_NAME_BITS>;
// The bit of a C, M, F or L cell (in that order of areas); PRESET_NAME_BITS
// for any other area or an index outside it.
std::size_t preset_name_bit(std::uint8_t area, std::uint32_t index);

// Applies the preset records in file order to T presets, C, M, F and L cells.
// Records of other areas or with an index outside their area are skipped.
// named, when given, gets the bit of every C, M, F and L cell applied.
PresetLoad load_preset_file(RuntimeContext& ctx, PresetNames* named = nullptr);

// Stores the loaded image as the program file, replacing it as a whole (the
// image in memory is untouched).
ProgramStore store_program_file(const RuntimeContext& ctx);

// Loads the program file as the image; after ShortRead no image is left at
// all (Image null, ImageSize 0).
ProgramLoad load_program_file(RuntimeContext& ctx);
