#include "controller/stored_files.hpp"

#include <zlib.h>

#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <system_error>

#include "memory/bytes.hpp"
#include "memory/runtime_context.hpp"
#include "platform/files.hpp"
#include "platform/page_files.hpp"

namespace {

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

int file_exists(const char* name) {
  std::error_code ec;
  return std::filesystem::exists(name, ec) ? 1 : 0;
}

// Opens a regular file for reading and tells its length. A directory of that
// name would open on this system and report a meaningless length.
File open_for_reading(const char* name, std::uint64_t& length) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(name, ec)) return nullptr;
  File f(std::fopen(name, "rb"));
  if (!f || std::fseek(f.get(), 0, SEEK_END) != 0) return nullptr;
  const long end = std::ftell(f.get());
  if (end < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) return nullptr;
  length = static_cast<std::uint64_t>(end);
  return f;
}

void apply_preset(RuntimeContext& ctx, const std::uint8_t* record) {
  const std::uint8_t area = record[0];
  const std::uint16_t index = get_u16le(record + 1);
  const std::uint32_t value = get_u32le(record + 3);
  // Bit areas are never preset; an index from the file is outside input.
  if (area < AREA_T || !index_in_area(ctx, area, index)) return;
  const auto word = static_cast<std::uint16_t>(value & 0xFFFFu);
  switch (area) {
    case AREA_T: ctx.Timers[index].Preset = value; break;
    case AREA_C: ctx.C[index] = word; break;
    case AREA_M: ctx.M[index] = word; break;
    case AREA_F: ctx.F[index] = std::bit_cast<float>(value); break;
    default: ctx.L[index] = value; break;
  }
}

// The pairing file: "VPRP", the paired program's size and CRC-32, whether
// pending presets exist (1) or the program has none (0), then the CRC-32 of
// those 13 bytes.
constexpr std::uint8_t PAIRING_MAGIC[4] = {'V', 'P', 'R', 'P'};
constexpr std::size_t PAIRING_SIZE = 17;

struct Pairing {
  std::uint32_t Size = 0;
  std::uint32_t Crc = 0;
  bool HasPresets = false;
};

bool write_pairing(const Pairing& p) {
  std::array<std::uint8_t, PAIRING_SIZE> bytes{};
  std::memcpy(bytes.data(), PAIRING_MAGIC, sizeof PAIRING_MAGIC);
  put_u32le(bytes.data() + 4, p.Size);
  put_u32le(bytes.data() + 8, p.Crc);
  bytes[12] = p.HasPresets ? 1 : 0;
  put_u32le(bytes.data() + 13, crc32_of(bytes.data(), 13));
  return write_file_atomic(PRESET_PAIRING_FILE_NAME, bytes.data(), bytes.size()) == 0;
}

// False for a pairing file that is missing or not whole.
bool read_pairing(Pairing& p) {
  std::uint64_t length = 0;
  const File f = open_for_reading(PRESET_PAIRING_FILE_NAME, length);
  std::array<std::uint8_t, PAIRING_SIZE> bytes{};
  if (!f || length != PAIRING_SIZE || std::fread(bytes.data(), bytes.size(), 1, f.get()) != 1
      || std::memcmp(bytes.data(), PAIRING_MAGIC, sizeof PAIRING_MAGIC) != 0
      || get_u32le(bytes.data() + 13) != crc32_of(bytes.data(), 13) || bytes[12] > 1) {
    return false;
  }
  p = Pairing{get_u32le(bytes.data() + 4), get_u32le(bytes.data() + 8), bytes[12] == 1};
  return true;
}

// Whether the program file is the paired program, byte for byte as far as
// its size and CRC-32 tell.
bool program_file_is(const Pairing& p) {
  std::uint64_t length = 0;
  const File f = open_for_reading(PROGRAM_FILE_NAME, length);
  if (!f || length != p.Size) return false;
  std::array<std::uint8_t, 4096> chunk{};
  uLong crc = crc32_z(0L, Z_NULL, 0);
  for (std::uint64_t left = length; left > 0;) {
    const std::size_t n = left < chunk.size() ? static_cast<std::size_t>(left) : chunk.size();
    if (std::fread(chunk.data(), n, 1, f.get()) != 1) return false;
    crc = crc32_z(crc, chunk.data(), n);
    left -= n;
  }
  return static_cast<std::uint32_t>(crc) == p.Crc;
}

// The presets of the paired program take the preset file's place; without
// pending presets (moved already, or the program has none) the pairing says
// which.
bool finish_pair(const Pairing& p) {
  if (!p.HasPresets) return remove_durably(PRESET_FILE_NAME);
  if (!file_exists(PENDING_PRESET_FILE_NAME)) return true;
  return rename_durably(PENDING_PRESET_FILE_NAME, PRESET_FILE_NAME) != -1;
}

bool is_page_separator(char c) { return c == '/' || c == '\\'; }

// The next segment of a page path that names something, skipping separators
// and "." segments; p moves past it. Its length, 0 at the path's end.
std::size_t next_segment(const char*& p, const char*& segment) {
  for (;;) {
    while (is_page_separator(*p)) ++p;
    segment = p;
    while (*p != 0 && !is_page_separator(*p)) ++p;
    const std::size_t n = static_cast<std::size_t>(p - segment);
    if (n != 1 || segment[0] != '.') return n;
  }
}

}  // namespace

bool page_upload_covers(const PageUpload& upload, const char* path) {
  if (!upload.Open) return false;
  const char* a = upload.Path.data();
  const char* b = path;
  for (;;) {
    const char* sa = nullptr;
    const char* sb = nullptr;
    const std::size_t na = next_segment(a, sa);
    const std::size_t nb = next_segment(b, sb);
    if (na != nb || std::memcmp(sa, sb, na) != 0) return false;
    if (na == 0) return true;
  }
}

bool mark_page_upload(const char* path) {
  const std::size_t n = std::strlen(path);
  return n < PAGE_UPLOAD_PATH_SIZE
      && write_file_atomic(UPLOAD_MARKER_FILE_NAME, reinterpret_cast<const std::uint8_t*>(path), n)
             == 0;
}

void finish_page_upload(const char* path) {
  char full[PAGE_UPLOAD_PATH_SIZE + 16];
  std::snprintf(full, sizeof full, "%s/%s", PAGE_DIRECTORY, path);
  sync_file(full);
  remove_durably(UPLOAD_MARKER_FILE_NAME);
}

void drop_page_upload(const char* path) {
  remove_page_file(PAGE_DIRECTORY, path);
  remove_durably(UPLOAD_MARKER_FILE_NAME);
}

bool settle_open_upload(char* page, std::size_t cap) {
  std::uint64_t length = 0;
  const File f = open_for_reading(UPLOAD_MARKER_FILE_NAME, length);
  if (!f) return false;
  std::array<char, PAGE_UPLOAD_PATH_SIZE> path{};
  // A marker that is no page path of ours names nothing to remove; it goes.
  const bool named = length > 0 && length < path.size()
                  && std::fread(path.data(), static_cast<std::size_t>(length), 1, f.get()) == 1
                  && std::memchr(path.data(), 0, static_cast<std::size_t>(length)) == nullptr;
  if (named) remove_page_file(PAGE_DIRECTORY, path.data());
  std::remove(UPLOAD_MARKER_FILE_NAME);
  if (cap > 0) std::snprintf(page, cap, "%s", named ? path.data() : "?");
  return true;
}

std::uint32_t crc32_of(const std::uint8_t* bytes, std::size_t size) {
  return static_cast<std::uint32_t>(crc32_z(0L, bytes, size));
}

bool store_program_with_pending_presets(const RuntimeContext& ctx) {
  const bool has_presets = file_exists(PENDING_PRESET_FILE_NAME) != 0;
  // The presets must be on the disk before the pairing can promise them.
  const bool ready = ctx.Image && ctx.ImageSize > 0
                  && (!has_presets || sync_file(PENDING_PRESET_FILE_NAME))
                  && write_pairing(Pairing{ctx.ImageSize, crc32_of(ctx.Image.get(), ctx.ImageSize),
                                           has_presets});
  bool stored = ready && store_program_file(ctx) == ProgramStore::Ok;
  if (stored) stored = finish_pair(Pairing{0, 0, has_presets});
  if (!stored) {
    discard_pending_presets();
    std::remove(PROGRAM_FILE_NAME);
  }
  remove_durably(PRESET_PAIRING_FILE_NAME);
  return stored;
}

PresetPairing settle_pending_presets() {
  Pairing p;
  if (!read_pairing(p)) {
    // A pending preset file without a pairing is a download that never
    // reached its end.
    const bool pending = file_exists(PENDING_PRESET_FILE_NAME) != 0;
    discard_pending_presets();
    std::remove(PRESET_PAIRING_FILE_NAME);
    return pending ? PresetPairing::Forgotten : PresetPairing::None;
  }
  PresetPairing result = PresetPairing::Forgotten;
  if (program_file_is(p) && finish_pair(p)) result = PresetPairing::Completed;
  discard_pending_presets();
  remove_durably(PRESET_PAIRING_FILE_NAME);
  return result;
}

int program_file_exists() { return file_exists(PROGRAM_FILE_NAME); }

int preset_file_exists() { return file_exists(PRESET_FILE_NAME); }

int delete_stored_files() {
  std::remove(PROGRAM_FILE_NAME);
  std::remove(PRESET_FILE_NAME);
  return 0;
}

PresetWrite append_preset_record(std::uint8_t area, std::uint16_t index, std::uint32_t value) {
  return append_preset_record_to(PRESET_FILE_NAME, area, index, value);
}

void discard_pending_presets() { std::remove(PENDING_PRESET_FILE_NAME); }

PresetWrite append_preset_record_to(const char* name, std::uint8_t area, std::uint16_t index,
                                    std::uint32_t value) {
  std::int64_t offset = -1;
  return put_preset_record(name, offset, area, index, value);
}

PresetWrite put_preset_record(const char* name, std::int64_t& offset, std::uint8_t area,
                              std::uint16_t index, std::uint32_t value) {
  // One open either way: appended records learn where they went from the
  // end of the file they were appended to.
  const bool append = offset < 0;
  std::FILE* f = std::fopen(name, append ? "ab" : "r+b");
  if (f == nullptr) return PresetWrite::CannotOpen;
  long at = -1;
  if (append) {
    if (std::fseek(f, 0, SEEK_END) == 0) at = std::ftell(f);
  } else if (std::fseek(f, static_cast<long>(offset), SEEK_SET) == 0) {
    at = static_cast<long>(offset);
  }
  std::array<std::uint8_t, PRESET_RECORD_SIZE> record{};
  record[0] = area;
  put_u16le(record.data() + 1, index);
  put_u32le(record.data() + 3, value);
  const bool written = at >= 0 && std::fwrite(record.data(), 1, 1, f) == 1
                    && std::fwrite(record.data() + 1, 2, 1, f) == 1
                    && std::fwrite(record.data() + 3, 4, 1, f) == 1;
  // The bytes may only reach the file when it is closed: a failing close is
  // a short write too.
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) return PresetWrite::ShortWrite;
  offset = at;
  return PresetWrite::Ok;
}

void index_preset_file(const char* name, std::uint32_t* at, std::uint32_t first_area) {
  std::uint64_t length = 0;
  const File f = open_for_reading(name, length);
  // A file longer than one record per variable was grown by appending
  // alone; reading it all would hold up the start of a download, so it is
  // not indexed and the download's records go after it, where they win.
  const std::uint64_t most =
      std::uint64_t{AREA_COUNT - first_area} * AREA_SIZE * PRESET_RECORD_SIZE;
  if (!f || length > most) return;
  std::array<std::uint8_t, PRESET_RECORD_SIZE> record{};
  for (std::uint64_t offset = 0; offset + PRESET_RECORD_SIZE <= length;
       offset += PRESET_RECORD_SIZE) {
    if (std::fread(record.data(), record.size(), 1, f.get()) != 1) return;
    const std::uint32_t area = record[0];
    const std::uint32_t index = get_u16le(record.data() + 1);
    if (area < first_area || area >= AREA_COUNT || index >= AREA_SIZE) continue;
    // The offsets of a file the link writes stay far below 4 GiB.
    at[(area - first_area) * AREA_SIZE + index] = static_cast<std::uint32_t>(offset + 1);
  }
}

std::size_t preset_name_bit(std::uint8_t area, std::uint32_t index) {
  if (area < AREA_C || area >= AREA_COUNT || index >= AREA_SIZE) return PRESET_NAME_BITS;
  return static_cast<std::size_t>(area - AREA_C) * AREA_SIZE + index;
}

PresetLoad load_preset_file(RuntimeContext& ctx, PresetNames* named) {
  std::uint64_t length = 0;
  const File f = open_for_reading(PRESET_FILE_NAME, length);
  if (!f) return PresetLoad::CannotOpen;
  std::array<std::uint8_t, PRESET_RECORD_SIZE> record{};
  for (std::uint64_t at = 0; at < length; at += PRESET_RECORD_SIZE) {
    if (std::fread(record.data(), record.size(), 1, f.get()) != 1) return PresetLoad::ShortRead;
    apply_preset(ctx, record.data());
    if (named == nullptr) continue;
    const std::size_t bit = preset_name_bit(record[0], get_u16le(record.data() + 1));
    if (bit < PRESET_NAME_BITS && index_in_area(ctx, record[0], get_u16le(record.data() + 1))) {
      named->set(bit);
    }
  }
  return PresetLoad::Ok;
}

ProgramStore store_program_file(const RuntimeContext& ctx) {
  // An empty image is no program, and the next start must not find one.
  if (ctx.Image && ctx.ImageSize > 0
      && write_file_atomic(PROGRAM_FILE_NAME, ctx.Image.get(), ctx.ImageSize) == 0) {
    return ProgramStore::Ok;
  }
  std::remove(PROGRAM_FILE_NAME);
  return ProgramStore::Failed;
}

ProgramLoad load_program_file(RuntimeContext& ctx) {
  std::uint64_t length = 0;
  const File f = open_for_reading(PROGRAM_FILE_NAME, length);
  if (!f || length > std::numeric_limits<std::uint32_t>::max()) return ProgramLoad::CannotOpen;
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[length]);
  if (!buffer) return ProgramLoad::CannotOpen;
  // The old image goes before the read: a file that cannot be read whole
  // leaves no program rather than one it no longer matches.
  ctx.Image.reset();
  ctx.ImageSize = 0;
  if (length == 0 || std::fread(buffer.get(), length, 1, f.get()) != 1) return ProgramLoad::ShortRead;
  ctx.Image = std::move(buffer);
  ctx.ImageSize = static_cast<std::uint32_t>(length);
  return ProgramLoad::Ok;
}
