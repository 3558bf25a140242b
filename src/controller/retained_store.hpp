#pragma once
#include <array>
#include <atomic>
#include <bitset>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "controller/stored_files.hpp"
#include "memory/runtime_context.hpp"

// Retained cells: C, M, F and L cells whose values survive a restart, a crash
// and a power cut. They are kept in one store file beside the program file,
// replaced as a whole through a temporary file, its sync, a rename and the
// directory's sync, so the file on disk is always either the previous store or
// the new one, never a mixture. One whole file also means start-up has no
// choice of copies to make: the store is good and loaded, or refused and not
// loaded at all.
//
// The main thread only compares the retained cells with the copy it handed
// over last, between cycles, and hands over a new copy when one changed; a
// worker thread writes it, so the scan never waits on the disk.
constexpr const char* RETAIN_FILE_NAME = "veltrona_ret.bin";

constexpr std::size_t RETAIN_RANGES_MAX = 16;
constexpr std::size_t RETAIN_CELLS_MAX = PRESET_NAME_BITS;

// How long a changed retained value may wait before it is on disk, unless
// "-RETAINMS=" says otherwise.
constexpr std::uint32_t RETAIN_DELAY_MS_DEFAULT = 200;
constexpr std::uint32_t RETAIN_DELAY_MS_MAX = 60000;

struct RetainRange {
  std::uint8_t Area = 0;
  std::uint16_t First = 0;
  std::uint16_t Count = 0;
};

struct RetainRanges {
  std::array<RetainRange, RETAIN_RANGES_MAX> Ranges{};
  std::size_t Count = 0;
};

// M8000-M8999, C800-C899, L8000-L8999, F8000-F8999: where the Structured
// Text compiler places VAR RETAIN variables, so they persist with no option.
RetainRanges default_retain_ranges();

enum class RetainParse {
  Ok,
  BadArea,      // a letter other than C, M, F or L
  BadNumber,    // an index that is no decimal number below 10000
  Reversed,     // the last index before the first
  TooMany,      // more than RETAIN_RANGES_MAX ranges
  Overlap,      // two ranges share a cell
};
// "M8000-M8999,C800-C899,L5" (a lone cell is a range of one) or "none" (no
// retained cells). Case is ignored. out is changed only on Ok.
RetainParse parse_retain_ranges(const char* text, RetainRanges& out);

// The number of cells the ranges hold.
std::size_t retain_cell_count(const RetainRanges& ranges);

// "M8000-M8999,C800-C899,..." into text (cap bytes, cut when it does not fit;
// RETAIN_TEXT_SIZE holds any ranges).
constexpr std::size_t RETAIN_TEXT_SIZE = RETAIN_RANGES_MAX * 12 + 1;
void retain_ranges_text(const RetainRanges& ranges, char* text, std::size_t cap);

// What identifies the program a store was written under.
struct ProgramTag {
  std::uint32_t Size = 0;
  std::uint32_t Crc = 0;
  bool operator==(const ProgramTag&) const = default;
};
ProgramTag program_tag(const RuntimeContext& ctx);

enum class RetainLoad {
  Loaded,
  Missing,      // no store: nothing retained has changed here yet
  Unreadable,   // the file cannot be opened or read
  WrongLength,  // not the length its own header gives: cut short or grown
  BadHeader,    // not a store, or one this run-time cannot read
  BadCheck,     // its check sum does not match: a byte changed
};
const char* retain_load_reason(RetainLoad result);

// The store file as bytes: header, ranges, values, check sum. Exposed for the
// tests, which damage it.
std::size_t encode_retained(const RetainRanges& ranges, const ProgramTag& tag,
                            const std::uint8_t* values, std::uint8_t* out, std::size_t cap);
std::size_t retained_file_size(const RetainRanges& ranges);

struct RetainLoaded {
  RetainLoad Result = RetainLoad::Missing;
  std::uint32_t Cells = 0;        // cells set from the store
  bool SameProgram = false;       // the store was written under the program now loaded
};

// The writer's side, shared between the main thread and the worker under
// Lock. Outgoing holds four little-endian bytes per retained cell.
struct RetainShared {
  std::mutex Lock;
  std::condition_variable Wake;
  std::unique_ptr<std::uint8_t[]> Outgoing;
  ProgramTag OutgoingTag;
  bool Pending = false;  // Outgoing holds a copy the worker has not taken
  bool Urgent = false;   // write it now, without waiting out the gap
  bool Stop = false;
  std::uint32_t Writes = 0;    // stores written
  std::uint32_t Failures = 0;  // stores that could not be written
};

struct RetainStore {
  RetainRanges Ranges;
  std::uint32_t DelayMs = RETAIN_DELAY_MS_DEFAULT;
  std::size_t Cells = 0;
  // The main thread's copy of the retained cells as last handed over, in
  // the areas' own form, so a change is found by comparing memory.
  std::unique_ptr<std::array<std::uint16_t, AREA_SIZE>> MirrorC, MirrorM;
  std::unique_ptr<std::array<float, AREA_SIZE>> MirrorF;
  std::unique_ptr<std::array<std::uint32_t, AREA_SIZE>> MirrorL;
  const std::uint8_t* Image = nullptr;  // the image the tag was taken of
  std::uint32_t ImageSize = 0;
  ProgramTag Tag;
  bool Dirty = false;  // a change the worker has not been handed yet
  bool Hurry = false;  // a stop asked for the write at once; not yet told the worker
  // The worker's own: what the file holds now, and whether there is one.
  std::unique_ptr<std::uint8_t[]> OnDisk;
  ProgramTag OnDiskTag;
  bool FileExists = false;
  std::unique_ptr<std::uint8_t[]> Writing;  // the copy being written
  std::unique_ptr<std::uint8_t[]> FileBytes;
  std::unique_ptr<RetainShared> Shared;
  std::thread Worker;
  bool Ready = false;  // prepared: the buffers are there
  bool Open = false;   // started: retain_poll hands changes over
  RetainStore() = default;
  RetainStore(const RetainStore&) = delete;
  RetainStore& operator=(const RetainStore&) = delete;
  // Ends the worker of a store that was never closed (a start that failed).
  ~RetainStore();
};

// Allocates the store's buffers for the ranges and starts the worker, which
// waits for the first copy. Early in the start, so the thread is there
// before any other part of the run-time looks at its threads. False when
// memory cannot be had.
bool retain_prepare(RetainStore& store, const RetainRanges& ranges, std::uint32_t delay_ms);

// Loads the store file into ctx, after the program and the preset file:
// when the store was written under the program now loaded, its values are
// newer than the presets and win; otherwise (a kill between a download and
// the store that followed it) the presets win for the cells they named.
// Only cells inside the ranges are set. A store that is refused sets nothing.
RetainLoaded load_retained(RetainStore& store, RuntimeContext& ctx, const PresetNames& named);

// Takes the retained cells as they are now as the state on disk; from here
// on retain_poll hands changes over. Call once, after load_retained.
bool retain_start(RetainStore& store, const RuntimeContext& ctx);

// Between cycles: hands a changed copy of the retained cells to the worker,
// never waiting for it. urgent (a stop, a fault stop) asks for the write at
// once instead of after the gap.
void retain_poll(RetainStore& store, const RuntimeContext& ctx, bool urgent);

// At shut-down: hands over what changed, lets the worker write it and ends
// the worker.
void retain_close(RetainStore& store, const RuntimeContext& ctx);

// Stores written and stores that failed so far (for the event log and tests).
void retain_counts(RetainStore& store, std::uint32_t& writes, std::uint32_t& failures);
