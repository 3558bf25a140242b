// Program download, read-back and identity; page file upload and clearing.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#include "controller/event_log.hpp"
#include "controller/stored_files.hpp"
#include "link/link.hpp"
#include "memory/bytes.hpp"
#include "memory/runtime_context.hpp"
#include "platform/page_files.hpp"

namespace fs = std::filesystem;

namespace {

struct BlockRequest {
  std::uint32_t Offset;
  std::uint32_t Length;
  const std::uint8_t* Bytes;
};

// An upload path ("vhtml/..." from upload_path) as a path inside the page
// directory: page files are reached from there without following links.
const char* in_page_directory(const char* upload) { return upload + std::strlen(PAGE_DIRECTORY) + 1; }

bool identity_request_valid(std::uint32_t length) {
  return length >= IDENTITY_MIN_PAYLOAD && length <= IDENTITY_MAX_PAYLOAD;
}

// The tag given may be a leading part of the stored one: the bytes it gives
// are compared, and the stored tag's zero ends it.
bool identity_matches(const TransferState& t, const std::uint8_t* request, std::uint32_t length) {
  if (get_u32le(request + 1) != t.IdentitySize) return false;
  const std::uint32_t tag_length = length - static_cast<std::uint32_t>(IDENTITY_TAG_OFFSET);
  return std::memcmp(request + IDENTITY_TAG_OFFSET, t.IdentityTag.data(), tag_length) == 0;
}

void store_identity(TransferState& t, const std::uint8_t* request, std::uint32_t length) {
  const std::uint32_t tag_length = length - static_cast<std::uint32_t>(IDENTITY_TAG_OFFSET);
  t.IdentitySize = get_u32le(request + 1);
  std::memcpy(t.IdentityTag.data(), request + IDENTITY_TAG_OFFSET, tag_length);
  t.IdentityTag[tag_length] = 0;
}

// A block request whose length field promises more bytes than the frame
// carries is refused, never read past.
bool parse_block(const std::uint8_t* request, std::uint32_t length, BlockRequest& block) {
  if (length < BLOCK_DATA_OFFSET) return false;
  block.Offset = get_u32le(request + 1);
  block.Length = get_u32le(request + 5);
  block.Bytes = request + BLOCK_DATA_OFFSET;
  return block.Length <= length - BLOCK_DATA_OFFSET;
}

bool owns_download(const LinkState& link) {
  const RequestSource& owner = link.Transfer.DownloadOwner;
  return owner.Receiver == link.Source.Receiver && owner.Generation == link.Source.Generation;
}

// The address of the peer whose request is being carried out; 0 on the
// serial line.
std::uint32_t request_peer(LinkState& link) {
  if (link.Kind != LINK_TCP || link.Source.Receiver >= CONNECTION_SLOTS) return 0;
  std::lock_guard hold(link.Server.TableLock);
  return link.Server.Slots[link.Source.Receiver].PeerAddress;
}

void log_download_step(LinkState& link, DownloadStep step) {
  if (link.Log != nullptr) log_download(*link.Log, step, request_peer(link));
}

// Ends an open download without a new program: what it received is
// forgotten, and the program that ran before its begin runs again.
void drop_download(TransferState& t) {
  t.DownloadOpen = 0;
  t.Incoming.reset();
  t.IncomingSize = 0;
  if (t.PresetsPending) discard_pending_presets();
}

void download_begin(RuntimeContext& ctx, LinkState& link, const std::uint8_t* request,
                    std::uint32_t length) {
  if (!identity_request_valid(length)) return send_rejected(link);
  TransferState& t = link.Transfer;
  store_identity(t, request, length);
  drop_download(t);
  // The stored program and its presets stay until the new program replaces
  // them whole at the end, so a download cut short (or a crash) leaves the
  // last good program to start with, presets included. The download's
  // writes collect in the pending preset file meanwhile.
  t.PresetsPending = program_file_exists() ? 1u : 0u;
  discard_pending_presets();
  t.PresetAt.fill(0);
  if (!t.PresetsPending) index_preset_file(PRESET_FILE_NAME, t.PresetAt.data(), PRESET_AREA_FIRST);
  const std::uint32_t size = t.IdentitySize;
  // Zero-filled, so that a part no block reached reads as zeros, not as
  // whatever the heap held. The program in the context runs on beside it.
  std::unique_ptr<std::uint8_t[]> buffer;
  if (size <= DOWNLOAD_MAX_SIZE) buffer.reset(new (std::nothrow) std::uint8_t[size]());
  if (!buffer) return send_rejected(link);
  if (size > 0) {
    t.Incoming = std::move(buffer);
    t.IncomingSize = size;
  }
  t.DownloadOwner = link.Source;
  t.DownloadPeer = request_peer(link);
  t.DownloadLastMs = read_tick(ctx.Time);
  send_done(link);
  t.DownloadOpen = 1;
  log_download_step(link, DownloadStep::Begun);
}

void download_block(RuntimeContext& ctx, LinkState& link, const std::uint8_t* request,
                    std::uint32_t length) {
  TransferState& t = link.Transfer;
  BlockRequest b{};
  if (!t.DownloadOpen || !owns_download(link) || !parse_block(request, length, b)
      || !range_fits(b.Offset, b.Length, t.IdentitySize)
      || !range_fits(b.Offset, b.Length, t.IncomingSize)) {
    return send_rejected(link);
  }
  t.DownloadLastMs = read_tick(ctx.Time);
  if (b.Length > 0) std::memcpy(t.Incoming.get() + b.Offset, b.Bytes, b.Length);
  send_done(link);
}

void download_end(RuntimeContext& ctx, LinkState& link, const std::uint8_t* request,
                  std::uint32_t length) {
  TransferState& t = link.Transfer;
  if (!t.DownloadOpen || !owns_download(link) || !identity_request_valid(length)) {
    return send_rejected(link);
  }
  if (!identity_matches(t, request, length)) {
    // An image that is not the one announced never runs.
    drop_download(t);
    log_download_step(link, DownloadStep::Declined);
    return send_declined(link);
  }
  ctx.Image = std::move(t.Incoming);
  ctx.ImageSize = t.IncomingSize;
  t.IncomingSize = 0;
  ctx.ColdStartRequest = 1;
  send_verified(link);
  log_download_step(link, DownloadStep::Verified);
  // A new program never starts with the presets of the one it replaced,
  // even when the run-time ends between the two stores.
  const bool stored = t.PresetsPending ? store_program_with_pending_presets(ctx)
                                       : store_program_file(ctx) == ProgramStore::Ok;
  t.DownloadOpen = 0;
  log_download_step(link, stored ? DownloadStep::Stored : DownloadStep::NotStored);
  if (stored) {
    send_done(link);
  } else {
    send_rejected(link);
  }
}

void read_block(const RuntimeContext& ctx, LinkState& link, const std::uint8_t* request,
                std::uint32_t length) {
  if (length != READ_BLOCK_PAYLOAD) return send_rejected(link);
  const std::uint32_t offset = get_u32le(request + 1);
  const std::uint32_t n = get_u32le(request + 5);
  // The reply carries the bytes after its code: a frame's payload less one.
  // While a download is open, its own blocks are read back.
  const TransferState& t = link.Transfer;
  const std::uint8_t* image = t.DownloadOpen ? t.Incoming.get() : ctx.Image.get();
  const std::uint32_t size = t.DownloadOpen ? t.IncomingSize : ctx.ImageSize;
  if (n > FRAME_MAX_PAYLOAD - 1 || !range_fits(offset, n, t.IdentitySize)
      || !range_fits(offset, n, size)) {
    return send_rejected(link);
  }
  std::uint8_t* reply = reply_payload(link);
  reply[0] = REPLY_DONE;
  if (n > 0) std::memcpy(reply + 1, image + offset, n);
  send_built_reply(link, n + 1);
}

void log_page_dropped(LinkState& link, const char* cause) {
  if (link.Log == nullptr) return;
  log_event(*link.Log, EventKind::PageDropped, "page=%s cause=%s", link.Transfer.Upload.Path.data(),
            cause);
}

// An upload that can never end takes its half page with it, so nothing
// half written is ever served or left for the next start.
void drop_upload(LinkState& link, const char* cause) {
  PageUpload& u = link.Transfer.Upload;
  if (!u.Open) return;
  u.Open = false;
  drop_page_upload(u.Path.data());
  log_page_dropped(link, cause);
}

void file_begin(LinkState& link, const std::uint8_t* request, std::uint32_t length) {
  if (length < FILE_BEGIN_MIN_PAYLOAD || length > FILE_BEGIN_MAX_PAYLOAD) return send_rejected(link);
  TransferState& t = link.Transfer;
  char path[UPLOAD_PATH_SIZE];
  if (!upload_path(request + FILE_NAME_OFFSET, length - FILE_NAME_OFFSET, path, sizeof path)) {
    return send_rejected(link);
  }
  // A new begin takes the place of an open upload, whose page is half done.
  drop_upload(link, "replaced");
  // The old file goes at once, so a broken upload never leaves it looking
  // whole. A directory of that name is no file and stays.
  const char* page = in_page_directory(path);
  remove_page_file(PAGE_DIRECTORY, page);
  // Without the marker a kill during the upload would leave the half page
  // for good: a begin that cannot make it is refused.
  if (!mark_page_upload(page)) return send_rejected(link);
  t.UploadSize = get_u32le(request + 1);
  std::snprintf(t.Upload.Path.data(), t.Upload.Path.size(), "%s", page);
  t.Upload.Open = true;
  t.UploadOwner = link.Source;
  send_done(link);
}

bool append_block(const char* page, const BlockRequest& b) {
  // The page directory itself is made only at start; the folders inside it
  // that a name asks for are made here. The file is only ever appended to:
  // blocks must come in order.
  return b.Offset <= 0x7FFFFFFFu && b.Length > 0
      && append_page_file(PAGE_DIRECTORY, page, b.Bytes, b.Length) == 0;
}

void file_block(LinkState& link, const std::uint8_t* request, std::uint32_t length) {
  TransferState& t = link.Transfer;
  BlockRequest b{};
  if (!t.Upload.Open || !parse_block(request, length, b)
      || !range_fits(b.Offset, b.Length, t.UploadSize)) {
    return send_rejected(link);
  }
  if (!append_block(t.Upload.Path.data(), b)) {
    drop_upload(link, "block");
    return send_rejected(link);
  }
  send_done(link);
}

void file_end(LinkState& link) {
  PageUpload& u = link.Transfer.Upload;
  if (!u.Open) return send_rejected(link);
  u.Open = false;
  finish_page_upload(u.Path.data());
  send_done(link);
}

// Whether the TCP connection a request came from has closed or been reused.
bool connection_gone(LinkState& link, const RequestSource& owner) {
  if (link.Kind != LINK_TCP || owner.Receiver >= CONNECTION_SLOTS) return false;
  std::lock_guard hold(link.Server.TableLock);
  const ConnectionSlot& s = link.Server.Slots[owner.Receiver];
  return !s.Connected || s.Generation != owner.Generation;
}

void check_download_owner(RuntimeContext& ctx, LinkState& link) {
  TransferState& t = link.Transfer;
  if (!t.DownloadOpen) return;
  const bool gone = connection_gone(link, t.DownloadOwner);
  const bool silent = read_tick(ctx.Time) - t.DownloadLastMs >= DOWNLOAD_IDLE_MS;
  if (!gone && !silent) return;
  if (link.Log != nullptr) log_download_dropped(*link.Log, t.DownloadPeer, !gone);
  drop_download(t);
}

bool is_separator(std::uint8_t c) { return c == '/' || c == '\\'; }

}  // namespace

bool upload_path(const std::uint8_t* name, std::size_t name_length, char* out,
                 std::size_t out_size) {
  const std::size_t prefix = std::strlen(PAGE_DIRECTORY);
  if (out_size < prefix + 2) return false;
  std::memcpy(out, PAGE_DIRECTORY, prefix);
  out[prefix] = '/';
  std::size_t at = prefix + 1;
  std::size_t segment = at;  // where the current path segment began
  for (std::size_t i = 0; i < name_length && name[i] != 0; ++i) {
    const std::uint8_t c = name[i];
    if (c == ':') return false;
    if (is_separator(c)) {
      if (at - segment == 2 && out[segment] == '.' && out[segment + 1] == '.') return false;
      if (at + 1 >= out_size) return false;
      out[at++] = '/';
      segment = at;
      continue;
    }
    if (at + 1 >= out_size) return false;
    out[at++] = static_cast<char>(c);
  }
  // The last segment must name a file: not empty (a directory) and not "..".
  if (at == segment) return false;
  if (at - segment == 2 && out[segment] == '.' && out[segment + 1] == '.') return false;
  out[at] = 0;
  return true;
}

int clear_page_directory() {
  clear_page_files(PAGE_DIRECTORY);
  return 0;
}

void handle_transfer(RuntimeContext& ctx, LinkState& link, const std::uint8_t* request,
                     std::uint32_t length) {
  switch (request[0]) {
    case CMD_DOWNLOAD_BEGIN: return download_begin(ctx, link, request, length);
    case CMD_DOWNLOAD_BLOCK: return download_block(ctx, link, request, length);
    case CMD_DOWNLOAD_END: return download_end(ctx, link, request, length);
    case CMD_SET_IDENTITY:
      if (!identity_request_valid(length)) return send_rejected(link);
      store_identity(link.Transfer, request, length);
      return send_done(link);
    case CMD_READ_BLOCK: return read_block(ctx, link, request, length);
    case CMD_COMPARE_IDENTITY:
      if (!identity_request_valid(length)) return send_rejected(link);
      if (identity_matches(link.Transfer, request, length)) return send_done(link);
      return send_declined(link);
    case CMD_FILE_BEGIN: return file_begin(link, request, length);
    case CMD_FILE_BLOCK: return file_block(link, request, length);
    case CMD_FILE_END: return file_end(link);
    default:
      clear_page_directory();
      return send_done(link);
  }
}

void check_transfer_owners(RuntimeContext& ctx, LinkState& link) {
  check_download_owner(ctx, link);
  if (link.Transfer.Upload.Open && connection_gone(link, link.Transfer.UploadOwner)) {
    drop_upload(link, "connection");
  }
}
