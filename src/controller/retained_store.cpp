#include "controller/retained_store.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#include "memory/bytes.hpp"
#include "platform/files.hpp"

namespace {

// The store file, little-endian: "VRET", format 1 (2 bytes), range count (2),
// program size (4) and check sum (4) of the program it was written under;
// then per range area (1), first index (2), count (2); then four bytes per
// cell, range by range; last the CRC-32 of everything before it.
constexpr std::uint8_t RETAIN_MAGIC[4] = {'V', 'R', 'E', 'T'};
constexpr std::uint16_t RETAIN_FORMAT = 1;
constexpr std::size_t HEADER_SIZE = 16;
constexpr std::size_t RANGE_SIZE = 5;
constexpr std::size_t CELL_SIZE = 4;
constexpr std::size_t CHECK_SIZE = 4;
// The tag of a store that was refused: no program has it.
constexpr ProgramTag REFUSED_TAG{0xFFFFFFFFu, 0xFFFFFFFFu};
constexpr std::size_t RETAIN_FILE_MAX =
    HEADER_SIZE + RETAIN_RANGES_MAX * RANGE_SIZE + RETAIN_CELLS_MAX * CELL_SIZE + CHECK_SIZE;

char area_letter(std::uint8_t area) {
  switch (area) {
    case AREA_C: return 'C';
    case AREA_M: return 'M';
    case AREA_F: return 'F';
    default: return 'L';
  }
}

bool retained_area(std::uint8_t area) {
  return area == AREA_C || area == AREA_M || area == AREA_F || area == AREA_L;
}

bool area_of_letter(char c, std::uint8_t& area) {
  switch (c) {
    case 'C': case 'c': area = AREA_C; return true;
    case 'M': case 'm': area = AREA_M; return true;
    case 'F': case 'f': area = AREA_F; return true;
    case 'L': case 'l': area = AREA_L; return true;
    default: return false;
  }
}

// One "M8000" or "8000" after the letter; p moves past it.
bool parse_index(const char*& p, std::uint16_t& index) {
  std::uint32_t v = 0;
  const char* start = p;
  while (*p >= '0' && *p <= '9' && p - start < 5) v = v * 10 + static_cast<std::uint32_t>(*p++ - '0');
  if (p == start || (*p >= '0' && *p <= '9') || v >= AREA_SIZE) return false;
  index = static_cast<std::uint16_t>(v);
  return true;
}

RetainParse parse_range(const char*& p, RetainRange& r) {
  if (!area_of_letter(*p, r.Area)) return RetainParse::BadArea;
  ++p;
  std::uint16_t first = 0;
  if (!parse_index(p, first)) return RetainParse::BadNumber;
  std::uint16_t last = first;
  if (*p == '-') {
    ++p;
    std::uint8_t area = r.Area;
    // The letter may be repeated after the dash ("M8000-M8999"); another one
    // would say two areas at once.
    if (area_of_letter(*p, area)) {
      if (area != r.Area) return RetainParse::BadArea;
      ++p;
    }
    if (!parse_index(p, last)) return RetainParse::BadNumber;
  }
  if (last < first) return RetainParse::Reversed;
  r.First = first;
  r.Count = static_cast<std::uint16_t>(last - first + 1);
  return RetainParse::Ok;
}

bool is_none(const char* text) {
  return (text[0] == 'n' || text[0] == 'N') && (text[1] == 'o' || text[1] == 'O')
      && (text[2] == 'n' || text[2] == 'N') && (text[3] == 'e' || text[3] == 'E') && text[4] == 0;
}

bool ranges_overlap(const RetainRange& a, const RetainRange& b) {
  return a.Area == b.Area && a.First < b.First + b.Count && b.First < a.First + a.Count;
}

bool in_ranges(const RetainRanges& ranges, std::uint8_t area, std::uint32_t index) {
  for (std::size_t i = 0; i < ranges.Count; ++i) {
    const RetainRange& r = ranges.Ranges[i];
    if (r.Area == area && index >= r.First && index < std::uint32_t{r.First} + r.Count) return true;
  }
  return false;
}

// The retained cells as they are now, four little-endian bytes each.
void gather_values(const RetainRanges& ranges, const RuntimeContext& ctx, std::uint8_t* out) {
  for (std::size_t i = 0; i < ranges.Count; ++i) {
    const RetainRange& r = ranges.Ranges[i];
    for (std::uint32_t k = 0; k < r.Count; ++k) {
      put_u32le(out, value_cell(ctx, r.Area, std::uint32_t{r.First} + k));
      out += CELL_SIZE;
    }
  }
}

template <typename Cell>
bool range_changed(const std::array<Cell, AREA_SIZE>& cells, std::array<Cell, AREA_SIZE>& mirror,
                   const RetainRange& r) {
  // Compared as bytes, so a float's NaN and its signed zeros count by their
  // bits like every other value.
  const std::size_t bytes = std::size_t{r.Count} * sizeof(Cell);
  if (std::memcmp(cells.data() + r.First, mirror.data() + r.First, bytes) == 0) return false;
  std::memcpy(mirror.data() + r.First, cells.data() + r.First, bytes);
  return true;
}

// Compares every retained range with the mirror, taking the changes in.
bool cells_changed(RetainStore& store, const RuntimeContext& ctx) {
  bool changed = false;
  for (std::size_t i = 0; i < store.Ranges.Count; ++i) {
    const RetainRange& r = store.Ranges.Ranges[i];
    switch (r.Area) {
      case AREA_C: changed = range_changed(ctx.C, *store.MirrorC, r) || changed; break;
      case AREA_M: changed = range_changed(ctx.M, *store.MirrorM, r) || changed; break;
      case AREA_F: changed = range_changed(ctx.F, *store.MirrorF, r) || changed; break;
      default: changed = range_changed(ctx.L, *store.MirrorL, r) || changed; break;
    }
  }
  return changed;
}

// A download replaced the image: the store is tagged with the new program
// from its next write on.
bool program_changed(RetainStore& store, const RuntimeContext& ctx) {
  if (ctx.Image.get() == store.Image && ctx.ImageSize == store.ImageSize) return false;
  store.Image = ctx.Image.get();
  store.ImageSize = ctx.ImageSize;
  const ProgramTag tag = program_tag(ctx);
  if (tag == store.Tag) return false;
  store.Tag = tag;
  return true;
}

// Hands the cells to the worker (copy) or only hurries the copy it holds,
// when its lock is free at once; otherwise the change stays marked and goes
// at the next cycle.
bool hand_over(RetainStore& store, const RuntimeContext& ctx, bool copy, bool urgent, bool wait) {
  RetainShared& s = *store.Shared;
  std::unique_lock hold(s.Lock, std::defer_lock);
  if (wait) {
    hold.lock();
  } else if (!hold.try_lock()) {
    return false;
  }
  if (copy) {
    gather_values(store.Ranges, ctx, s.Outgoing.get());
    s.OutgoingTag = store.Tag;
    s.Pending = true;
  }
  // Hurrying nothing would only cut the gap before some later change.
  if (urgent && s.Pending) s.Urgent = true;
  hold.unlock();
  s.Wake.notify_one();
  return true;
}

// The worker's write of one copy, when it differs from the file. A change
// of program alone is written only into a store that exists: no store file
// appears before a retained value has changed.
void write_copy(RetainStore& store) {
  RetainShared& s = *store.Shared;
  const std::size_t bytes = store.Cells * CELL_SIZE;
  ProgramTag tag;
  {
    std::lock_guard hold(s.Lock);
    std::memcpy(store.Writing.get(), s.Outgoing.get(), bytes);
    tag = s.OutgoingTag;
    s.Pending = false;
    s.Urgent = false;
  }
  const bool values_differ = std::memcmp(store.Writing.get(), store.OnDisk.get(), bytes) != 0;
  if (!values_differ && (!store.FileExists || tag == store.OnDiskTag)) return;
  const std::size_t size =
      encode_retained(store.Ranges, tag, store.Writing.get(), store.FileBytes.get(), RETAIN_FILE_MAX);
  const int written = write_file_atomic(RETAIN_FILE_NAME, store.FileBytes.get(), size);
  std::lock_guard hold(s.Lock);
  // -5: the file is in place, only its directory entry may not have
  // reached the disk; it counts as written but the next change tries again.
  if (written == 0 || written == -5) {
    std::memcpy(store.OnDisk.get(), store.Writing.get(), bytes);
    store.OnDiskTag = tag;
    store.FileExists = true;
    ++s.Writes;
  }
  if (written != 0) ++s.Failures;
}

// Writes at most once per half the delay, so a value that changes in every
// cycle costs a few writes a second and a change still reaches the disk
// within the delay. A stop's write goes at once.
void worker_loop(RetainStore& store) {
  RetainShared& s = *store.Shared;
  const auto gap = std::chrono::milliseconds(store.DelayMs / 2);
  auto last = std::chrono::steady_clock::now() - gap;
  for (;;) {
    {
      std::unique_lock hold(s.Lock);
      s.Wake.wait(hold, [&] { return s.Pending || s.Stop; });
      if (!s.Pending) return;
      const auto due = last + gap;
      s.Wake.wait_until(hold, due, [&] { return s.Urgent || s.Stop; });
    }
    last = std::chrono::steady_clock::now();
    write_copy(store);
  }
}

RetainLoad check_file(const std::uint8_t* bytes, std::size_t size, RetainRanges& ranges) {
  if (size < HEADER_SIZE + CHECK_SIZE) return RetainLoad::WrongLength;
  if (std::memcmp(bytes, RETAIN_MAGIC, sizeof RETAIN_MAGIC) != 0) return RetainLoad::BadHeader;
  const std::size_t count = get_u16le(bytes + 6);
  if (count > RETAIN_RANGES_MAX) return RetainLoad::BadHeader;
  if (size < HEADER_SIZE + count * RANGE_SIZE + CHECK_SIZE) return RetainLoad::WrongLength;
  ranges.Count = count;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = bytes + HEADER_SIZE + i * RANGE_SIZE;
    ranges.Ranges[i] = RetainRange{p[0], get_u16le(p + 1), get_u16le(p + 3)};
  }
  if (size != retained_file_size(ranges)) return RetainLoad::WrongLength;
  if (get_u32le(bytes + size - CHECK_SIZE) != crc32_of(bytes, size - CHECK_SIZE)) {
    return RetainLoad::BadCheck;
  }
  // Checked after the sum, so that a damaged byte reads as damage.
  if (get_u16le(bytes + 4) != RETAIN_FORMAT) return RetainLoad::BadHeader;
  for (std::size_t i = 0; i < count; ++i) {
    const RetainRange& r = ranges.Ranges[i];
    if (!retained_area(r.Area) || std::uint32_t{r.First} + r.Count > AREA_SIZE) {
      return RetainLoad::BadHeader;
    }
  }
  return RetainLoad::Loaded;
}

bool read_whole(const char* name, std::uint8_t* out, std::size_t cap, std::size_t& size,
                bool& missing) {
  std::error_code ec;
  missing = !std::filesystem::exists(name, ec);
  if (missing || !std::filesystem::is_regular_file(name, ec)) return false;
  std::FILE* f = std::fopen(name, "rb");
  if (f == nullptr) return false;
  size = std::fread(out, 1, cap, f);
  // One byte past the largest store says it is no store of ours.
  std::uint8_t more = 0;
  if (size == cap && std::fread(&more, 1, 1, f) == 1) ++size;
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  return !failed;
}

}  // namespace

RetainRanges default_retain_ranges() {
  RetainRanges r;
  r.Ranges[0] = RetainRange{AREA_M, 8000, 1000};
  r.Ranges[1] = RetainRange{AREA_C, 800, 100};
  r.Ranges[2] = RetainRange{AREA_L, 8000, 1000};
  r.Ranges[3] = RetainRange{AREA_F, 8000, 1000};
  r.Count = 4;
  return r;
}

RetainParse parse_retain_ranges(const char* text, RetainRanges& out) {
  RetainRanges ranges;
  if (is_none(text)) {
    out = ranges;
    return RetainParse::Ok;
  }
  const char* p = text;
  for (;;) {
    if (ranges.Count == RETAIN_RANGES_MAX) return RetainParse::TooMany;
    RetainRange r;
    const RetainParse parsed = parse_range(p, r);
    if (parsed != RetainParse::Ok) return parsed;
    for (std::size_t i = 0; i < ranges.Count; ++i) {
      if (ranges_overlap(ranges.Ranges[i], r)) return RetainParse::Overlap;
    }
    ranges.Ranges[ranges.Count++] = r;
    if (*p == 0) break;
    if (*p++ != ',') return RetainParse::BadNumber;
  }
  out = ranges;
  return RetainParse::Ok;
}

std::size_t retain_cell_count(const RetainRanges& ranges) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < ranges.Count; ++i) n += ranges.Ranges[i].Count;
  return n;
}

void retain_ranges_text(const RetainRanges& ranges, char* text, std::size_t cap) {
  if (cap == 0) return;
  text[0] = 0;
  if (ranges.Count == 0) {
    std::snprintf(text, cap, "none");
    return;
  }
  std::size_t size = 0;
  for (std::size_t i = 0; i < ranges.Count && size + 1 < cap; ++i) {
    const RetainRange& r = ranges.Ranges[i];
    const char c = area_letter(r.Area);
    const int n = std::snprintf(text + size, cap - size, "%s%c%u-%c%u", i > 0 ? "," : "", c,
                                unsigned{r.First}, c, unsigned{r.First} + r.Count - 1u);
    if (n < 0) return;
    size += static_cast<std::size_t>(n);
  }
}

ProgramTag program_tag(const RuntimeContext& ctx) {
  if (!ctx.Image || ctx.ImageSize == 0) return ProgramTag{};
  return ProgramTag{ctx.ImageSize, crc32_of(ctx.Image.get(), ctx.ImageSize)};
}

const char* retain_load_reason(RetainLoad result) {
  switch (result) {
    case RetainLoad::Loaded: return "loaded";
    case RetainLoad::Missing: return "missing";
    case RetainLoad::Unreadable: return "unreadable";
    case RetainLoad::WrongLength: return "wrong length";
    case RetainLoad::BadHeader: return "bad header";
    case RetainLoad::BadCheck: return "bad check sum";
  }
  return "?";
}

std::size_t retained_file_size(const RetainRanges& ranges) {
  return HEADER_SIZE + ranges.Count * RANGE_SIZE + retain_cell_count(ranges) * CELL_SIZE
       + CHECK_SIZE;
}

std::size_t encode_retained(const RetainRanges& ranges, const ProgramTag& tag,
                            const std::uint8_t* values, std::uint8_t* out, std::size_t cap) {
  const std::size_t size = retained_file_size(ranges);
  if (size > cap) return 0;
  std::memcpy(out, RETAIN_MAGIC, sizeof RETAIN_MAGIC);
  put_u16le(out + 4, RETAIN_FORMAT);
  put_u16le(out + 6, static_cast<std::uint16_t>(ranges.Count));
  put_u32le(out + 8, tag.Size);
  put_u32le(out + 12, tag.Crc);
  std::uint8_t* p = out + HEADER_SIZE;
  for (std::size_t i = 0; i < ranges.Count; ++i, p += RANGE_SIZE) {
    const RetainRange& r = ranges.Ranges[i];
    p[0] = r.Area;
    put_u16le(p + 1, r.First);
    put_u16le(p + 3, r.Count);
  }
  const std::size_t value_bytes = retain_cell_count(ranges) * CELL_SIZE;
  if (value_bytes > 0) std::memcpy(p, values, value_bytes);
  put_u32le(out + size - CHECK_SIZE, crc32_of(out, size - CHECK_SIZE));
  return size;
}

bool retain_prepare(RetainStore& store, const RetainRanges& ranges, std::uint32_t delay_ms) {
  store.Ranges = ranges;
  store.DelayMs = delay_ms;
  store.Cells = retain_cell_count(ranges);
  const std::size_t bytes = store.Cells * CELL_SIZE + 1;  // never an empty buffer
  store.MirrorC.reset(new (std::nothrow) std::array<std::uint16_t, AREA_SIZE>{});
  store.MirrorM.reset(new (std::nothrow) std::array<std::uint16_t, AREA_SIZE>{});
  store.MirrorF.reset(new (std::nothrow) std::array<float, AREA_SIZE>{});
  store.MirrorL.reset(new (std::nothrow) std::array<std::uint32_t, AREA_SIZE>{});
  store.OnDisk.reset(new (std::nothrow) std::uint8_t[bytes]());
  store.Writing.reset(new (std::nothrow) std::uint8_t[bytes]());
  store.FileBytes.reset(new (std::nothrow) std::uint8_t[RETAIN_FILE_MAX + 1]());
  store.Shared.reset(new (std::nothrow) RetainShared);
  if (store.Shared) store.Shared->Outgoing.reset(new (std::nothrow) std::uint8_t[bytes]());
  store.Ready = store.MirrorC && store.MirrorM && store.MirrorF && store.MirrorL && store.OnDisk
             && store.Writing && store.FileBytes && store.Shared && store.Shared->Outgoing;
  if (store.Ready && store.Cells > 0 && !store.Worker.joinable()) {
    store.Worker = std::thread(worker_loop, std::ref(store));
  }
  return store.Ready;
}

RetainStore::~RetainStore() {
  if (!Worker.joinable()) return;
  {
    std::lock_guard hold(Shared->Lock);
    Shared->Stop = true;
  }
  Shared->Wake.notify_one();
  Worker.join();
}

RetainLoaded load_retained(RetainStore& store, RuntimeContext& ctx, const PresetNames& named) {
  RetainLoaded loaded;
  std::size_t size = 0;
  bool missing = false;
  std::uint8_t* bytes = store.FileBytes.get();
  if (!read_whole(RETAIN_FILE_NAME, bytes, RETAIN_FILE_MAX, size, missing)) {
    loaded.Result = missing ? RetainLoad::Missing : RetainLoad::Unreadable;
    return loaded;
  }
  store.FileExists = true;
  // A store that is refused is replaced whole at the first change.
  store.OnDiskTag = REFUSED_TAG;
  RetainRanges stored;
  loaded.Result = check_file(bytes, size, stored);
  if (loaded.Result != RetainLoad::Loaded) return loaded;
  const ProgramTag tag{get_u32le(bytes + 8), get_u32le(bytes + 12)};
  store.OnDiskTag = tag;
  loaded.SameProgram = ctx.Image != nullptr && tag == program_tag(ctx);
  const std::uint8_t* p = bytes + HEADER_SIZE + stored.Count * RANGE_SIZE;
  for (std::size_t i = 0; i < stored.Count; ++i) {
    const RetainRange& r = stored.Ranges[i];
    for (std::uint32_t k = 0; k < r.Count; ++k, p += CELL_SIZE) {
      const std::uint32_t index = std::uint32_t{r.First} + k;
      // Cells the range no longer names stay as the start made them.
      if (!in_ranges(store.Ranges, r.Area, index)) continue;
      if (!loaded.SameProgram
          && named.test(preset_name_bit(r.Area, index))) {
        continue;
      }
      set_value_cell(ctx, r.Area, index, get_u32le(p));
      ++loaded.Cells;
    }
  }
  return loaded;
}

bool retain_start(RetainStore& store, const RuntimeContext& ctx) {
  if (!store.Ready || store.Open) return false;
  // What is in the cells now is what a restart would bring back already:
  // it counts as written, so nothing is written before something changes.
  std::memcpy(store.MirrorC->data(), ctx.C.data(), sizeof ctx.C);
  std::memcpy(store.MirrorM->data(), ctx.M.data(), sizeof ctx.M);
  std::memcpy(store.MirrorF->data(), ctx.F.data(), sizeof ctx.F);
  std::memcpy(store.MirrorL->data(), ctx.L.data(), sizeof ctx.L);
  gather_values(store.Ranges, ctx, store.OnDisk.get());
  store.Image = ctx.Image.get();
  store.ImageSize = ctx.ImageSize;
  store.Tag = program_tag(ctx);
  if (!store.FileExists) store.OnDiskTag = store.Tag;
  // A store of another program (the run-time ended between a download and
  // the store that follows it) is tagged with this one at once, so the next
  // start brings back what the cells hold now.
  store.Dirty = store.FileExists && store.OnDiskTag != store.Tag
             && store.OnDiskTag != REFUSED_TAG;
  store.Open = store.Worker.joinable();
  return true;
}

void retain_poll(RetainStore& store, const RuntimeContext& ctx, bool urgent) {
  if (!store.Open) return;
  if (cells_changed(store, ctx)) store.Dirty = true;
  if (program_changed(store, ctx)) store.Dirty = true;
  // A stop also hurries a copy handed over before it and still waiting out
  // the gap.
  store.Hurry = store.Hurry || urgent;
  if (!store.Dirty && !store.Hurry) return;
  if (hand_over(store, ctx, store.Dirty, store.Hurry, false)) {
    store.Dirty = false;
    store.Hurry = false;
  }
}

void retain_close(RetainStore& store, const RuntimeContext& ctx) {
  if (!store.Worker.joinable()) return;
  if (store.Open && (cells_changed(store, ctx) || program_changed(store, ctx))) store.Dirty = true;
  if (store.Open && store.Dirty) hand_over(store, ctx, true, true, true);
  store.Dirty = false;
  store.Hurry = false;
  {
    std::lock_guard hold(store.Shared->Lock);
    store.Shared->Stop = true;
  }
  store.Shared->Wake.notify_one();
  store.Worker.join();
  store.Open = false;
}

void retain_counts(RetainStore& store, std::uint32_t& writes, std::uint32_t& failures) {
  writes = 0;
  failures = 0;
  if (!store.Shared) return;
  std::lock_guard hold(store.Shared->Lock);
  writes = store.Shared->Writes;
  failures = store.Shared->Failures;
}
