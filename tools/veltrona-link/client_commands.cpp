#include "client_commands.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "link/link_frame.hpp"
#include "memory/bytes.hpp"
#include "memory/fault.hpp"
#include "memory/runtime_context.hpp"
#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/signals.hpp"
#include "platform/sockets.hpp"
#include "tools/asm/asm.hpp"
#include "tools/st/st.hpp"
#include "client_io.hpp"
#include "client_symbols.hpp"

namespace fs = std::filesystem;

namespace {

// A read-back reply is REPLY_DONE and the bytes, and a reply frame holds at
// most 1019 payload bytes on any controller.
constexpr std::uint32_t READ_BACK_BLOCK = 1018;
// The longest name whose path, behind "vhtml/" and before a terminating
// zero, fits the controller's 260 bytes.
constexpr std::size_t UPLOAD_NAME_MAX = 260 - 7;
constexpr std::size_t PROGRESS_WIDTH = 40;

// Expects a result other than SESSION_OK. A request too long for a frame is a local failure and
// gives EXIT_FAILED; the other results mean that no usable answer came and share EXIT_NO_ANSWER. A
// code without a branch of its own is reported as a sending failure.
int session_failure(int r, const std::string& what, int timeout_ms) {
  if (r == SESSION_TIMEOUT) {
    std::fprintf(stderr, "veltrona-link: %s: no answer within %d ms\n", what.c_str(), timeout_ms);
  } else if (r == SESSION_CLOSED) {
    std::fprintf(stderr, "veltrona-link: %s: the controller closed the connection\n",
                 what.c_str());
  } else if (r == SESSION_TOO_LONG) {
    std::fprintf(stderr, "veltrona-link: %s: the request does not fit a frame\n", what.c_str());
    return EXIT_FAILED;
  } else {
    std::fprintf(stderr, "veltrona-link: %s: sending failed\n", what.c_str());
  }
  return EXIT_NO_ANSWER;
}

// The length and first byte are printed to help tell what arrived. An empty reply has no first
// byte to read, so 0x00 is shown for it, and the length of 0 tells the two cases apart.
int unexpected_reply(const LinkSession& s, const std::string& what) {
  std::fprintf(stderr, "veltrona-link: %s: unexpected reply of %zu bytes (first 0x%02X)\n",
               what.c_str(), reply_length(s),
               reply_length(s) > 0 ? static_cast<unsigned>(reply_payload(s)[0]) : 0u);
  return EXIT_FAILED;
}

// A data reply of exactly `length` bytes, or the refusal's exit status.
int check_data(const LinkSession& s, int r, const std::string& what, std::size_t length) {
  if (r != SESSION_OK) return session_failure(r, what, s.TimeoutMs);
  // The length is tested first: with an expected length of 1 or more, an empty reply is turned
  // away before its first byte is looked at. The expected length includes the status byte, so a
  // caller wanting n data bytes asks for n + 1.
  if (reply_length(s) == length && reply_payload(s)[0] == REPLY_DONE) return EXIT_DONE;
  if (reply_code(s) >= 0) return check_done(s, r, what);
  return unexpected_reply(s, what);
}

// Byte 0 is the command, bytes 1 to 4 the size in little-endian order, and the tag follows without
// a terminating zero, since the returned length marks its end. The caller's buffer must have room
// for IDENTITY_TAG_OFFSET plus the tag's length.
std::size_t build_identity(std::uint8_t command, std::uint32_t size, const std::string& tag,
                           std::uint8_t* out) {
  out[0] = command;
  put_u32le(out + 1, size);
  std::copy(tag.begin(), tag.end(), out + IDENTITY_TAG_OFFSET);
  return IDENTITY_TAG_OFFSET + tag.size();
}

// Program and file transfers share this layout: the command in byte 0, the offset in bytes 1 to 4,
// the length in bytes 5 to 8, then the data. The result is the payload length to send, which for
// the last block is usually shorter than the buffer.
std::size_t build_block(std::uint8_t command, std::uint32_t offset, const std::uint8_t* bytes,
                        std::uint32_t length, std::uint8_t* out) {
  out[0] = command;
  put_u32le(out + 1, offset);
  put_u32le(out + 5, length);
  std::copy(bytes, bytes + length, out + BLOCK_DATA_OFFSET);
  return BLOCK_DATA_OFFSET + length;
}

// Replaces what bytes held, but only once the file is open; if opening fails the vector keeps its
// old content. An empty file is no error here and gives an empty vector, so callers that need
// content test for it themselves.
int read_file(const std::string& path, std::vector<std::uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    std::fprintf(stderr, "veltrona-link: cannot open %s\n", path.c_str());
    return EXIT_FILE;
  }
  bytes.clear();
  std::uint8_t chunk[65536];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  // fread returns 0 both at the end of the file and on an error, so ferror tells them apart. It
  // has to be asked before fclose, after which the stream may no longer be used.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    std::fprintf(stderr, "veltrona-link: cannot read %s\n", path.c_str());
    return EXIT_FILE;
  }
  return EXIT_DONE;
}

int write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // The write is skipped when the file did not open. An empty vector counts as written, because 0
  // bytes were asked for and 0 were written, so a read-back of nothing still creates the file.
  const bool ok = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (f && std::fclose(f) != 0) return EXIT_FILE;
  if (!ok) {
    std::fprintf(stderr, "veltrona-link: cannot write %s\n", path.c_str());
    return EXIT_FILE;
  }
  return EXIT_DONE;
}

// Redrawn only when the percentage moves, so a large file over a fast link
// does not flood the terminal.
void show_progress(bool on, std::uint64_t done, std::uint64_t total, std::uint64_t& shown) {
  // The 64-bit type keeps done * 100 from overflowing for sizes near the 32-bit limit. An empty
  // total counts as complete, which also avoids a division by zero.
  const std::uint64_t percent = total == 0 ? 100 : done * 100 / total;
  // The first call has done at 0 and shown at 0, so the percentages are equal; the test on done
  // lets that first bar be drawn. Later, 3 of 1000 bytes is still 0 percent and draws nothing,
  // while 10 of 1000 is 1 percent and redraws.
  if (!on || (percent == shown && done != 0)) return;
  shown = percent;
  std::printf("\r%s", progress_text(done, total, PROGRESS_WIDTH).c_str());
  std::fflush(stdout);
}

// Download and compare both take their tag from here, so the same image gives the same tag in both
// without the user having to repeat it. A tag given on the command line goes before the one
// derived from the bytes.
std::string program_tag(const ClientOptions& o, const std::vector<std::uint8_t>& image) {
  return o.Tag.empty() ? content_tag(image.data(), image.size()) : o.Tag;
}

int load_program_file(const std::string& path, std::vector<std::uint8_t>& image) {
  const int r = read_file(path, image);
  if (r != EXIT_DONE) return r;
  // This bound also makes the later conversion of the image size to 32 bits lossless for images
  // that come through here.
  if (image.empty() || image.size() > DOWNLOAD_MAX_SIZE) {
    std::fprintf(stderr, "veltrona-link: %s: a program has 1 to %u bytes, this file %zu\n",
                 path.c_str(), static_cast<unsigned>(DOWNLOAD_MAX_SIZE), image.size());
    return EXIT_FILE;
  }
  return EXIT_DONE;
}

// Whether a read-back of `length` bytes at 0 is within the program identity.
int probe_read(LinkSession& s, std::uint32_t length, bool& inside) {
  std::uint8_t req[READ_BLOCK_PAYLOAD];
  req[0] = CMD_READ_BLOCK;
  // One byte at length - 1 is enough to test a whole length: for length 100 the request asks for 1
  // byte at offset 99. Length 0 asks for no bytes at offset 0, as length - 1 would wrap around.
  put_u32le(req + 1, length == 0 ? 0 : length - 1);
  put_u32le(req + 5, length == 0 ? 0 : 1);
  const int r = transact(s, req, sizeof req);
  if (r != SESSION_OK) return session_failure(r, "read back", s.TimeoutMs);
  // A refusal is an answer here, not an error: it sets inside to false and prints nothing. A
  // successful probe is the status byte plus the one byte asked for, so 2 bytes, or the status
  // byte alone for length 0.
  inside = reply_payload(s)[0] == REPLY_DONE && reply_length(s) == (length == 0 ? 1u : 2u);
  return EXIT_DONE;
}

// The size the controller lets be read back: the largest n for which the
// last byte of n can be read, found by halving.
int readable_size(LinkSession& s, std::uint32_t& size) {
  // The search keeps good as a length known to be readable and bad as one known or assumed not to
  // be, and ends when they are neighbours. Were the limit 7 and the true size 5, bad would start
  // at 8: 4 is inside, 6 outside, 5 inside, and good ends at 5. If no probe succeeds the size is
  // 0.
  std::uint32_t good = 0;
  std::uint32_t bad = DOWNLOAD_MAX_SIZE + 1;
  while (bad - good > 1) {
    // Halving the distance instead of the sum avoids overflow. As bad - good is at least 2, mid
    // lies strictly between them, so each round narrows the range and a length of 0 is not probed.
    const std::uint32_t mid = good + (bad - good) / 2;
    bool inside = false;
    const int r = probe_read(s, mid, inside);
    if (r != EXIT_DONE) return r;
    (inside ? good : bad) = mid;
  }
  size = good;
  return EXIT_DONE;
}

// Fetches size bytes from offset 0 in pieces. For 2500 bytes the offsets are 0, 1018 and 2036 with
// 1018, 1018 and 464 bytes, and the expected replies are one byte longer for the status byte. A
// size above what the controller lets be read ends in its refusal, so callers determine or set the
// identity first.
int read_back(LinkSession& s, std::uint32_t size, std::vector<std::uint8_t>& bytes) {
  bytes.clear();
  std::uint8_t req[READ_BLOCK_PAYLOAD];
  for (std::uint32_t offset = 0; offset < size;) {
    const std::uint32_t n = std::min(READ_BACK_BLOCK, size - offset);
    req[0] = CMD_READ_BLOCK;
    put_u32le(req + 1, offset);
    put_u32le(req + 5, n);
    const std::string what = "read back at byte " + std::to_string(offset);
    const int r = check_data(s, transact(s, req, sizeof req), what, n + 1);
    if (r != EXIT_DONE) return r;
    // Skips the status byte and copies the data out at once, because the next request replaces the
    // reply in the session.
    bytes.insert(bytes.end(), reply_payload(s) + 1, reply_payload(s) + 1 + n);
    offset += n;
  }
  return EXIT_DONE;
}

// For identity requests that end with a single reply. The end of a download builds its own request
// instead, as it must see REPLY_VERIFIED before check_done would treat it as unexpected.
int send_identity(LinkSession& s, std::uint8_t command, std::uint32_t size,
                  const std::string& tag, const std::string& what, const char* declined_why) {
  std::uint8_t req[IDENTITY_MAX_PAYLOAD];
  const std::size_t n = build_identity(command, size, tag, req);
  return check_done(s, transact(s, req, n), what, declined_why);
}

int upload_bytes(LinkSession& s, const std::string& name, const std::vector<std::uint8_t>& bytes,
                 std::uint32_t block) {
  if (name.empty() || name.size() > UPLOAD_NAME_MAX) {
    std::fprintf(stderr, "veltrona-link: upload name \"%s\" must have 1 to %zu characters\n",
                 name.c_str(), UPLOAD_NAME_MAX);
    return EXIT_USAGE;
  }
  std::vector<std::uint8_t> req(FILE_NAME_OFFSET + name.size());
  req[0] = CMD_FILE_BEGIN;
  put_u32le(req.data() + 1, static_cast<std::uint32_t>(bytes.size()));
  std::copy(name.begin(), name.end(), req.begin() + FILE_NAME_OFFSET);
  int r = check_done(s, transact(s, req.data(), req.size()), "upload " + name);
  if (r != EXIT_DONE) return r;
  std::vector<std::uint8_t> block_req(BLOCK_DATA_OFFSET + block);
  for (std::uint32_t offset = 0; offset < bytes.size();) {
    const std::uint32_t n = std::min<std::uint32_t>(block, static_cast<std::uint32_t>(bytes.size()) - offset);
    const std::size_t len = build_block(CMD_FILE_BLOCK, offset, bytes.data() + offset, n,
                                        block_req.data());
    r = check_done(s, transact(s, block_req.data(), len),
                   "upload " + name + " at byte " + std::to_string(offset));
    if (r != EXIT_DONE) return r;
    offset += n;
  }
  const std::uint8_t end = CMD_FILE_END;
  r = check_done(s, transact(s, &end, 1), "upload " + name + ": end");
  if (r != EXIT_DONE) return r;
  if (bytes.empty()) {
    std::printf("%s: empty, so the controller holds no file of that name now\n", name.c_str());
  } else {
    std::printf("uploaded %s (%zu bytes)\n", name.c_str(), bytes.size());
  }
  return EXIT_DONE;
}

int upload_file(LinkSession& s, const std::string& local, const std::string& name,
                std::uint32_t block) {
  std::vector<std::uint8_t> bytes;
  const int r = read_file(local, bytes);
  return r != EXIT_DONE ? r : upload_bytes(s, name, bytes, block);
}

// The name of a file below a folder, with "/" between its parts.
std::string relative_name(const fs::path& root, const fs::path& file) {
  // For the folder pages and the file pages/img/a.png this gives img/a.png: the folder's own name
  // is left out, and generic_string supplies forward slashes on platforms that use another
  // separator.
  return file.lexically_relative(root).generic_string();
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// 1 when the controller's identity matches (size, tag), 0 when it differs,
// else the failure's exit status (negated, so it cannot be taken for 1).
int identity_matches(LinkSession& s, std::uint32_t size, const std::string& tag) {
  std::uint8_t req[IDENTITY_MAX_PAYLOAD];
  // Arguments are evaluated before the call, so build_identity has filled req by the time transact
  // reads it.
  const int r = transact(s, req, build_identity(CMD_COMPARE_IDENTITY, size, tag, req));
  // A mismatch is the usual outcome while a tag is being searched for, so it is caught before
  // check_done, which would print a message for every wrong guess.
  if (r == SESSION_OK && reply_code(s) == REPLY_DECLINED) return 0;
  const int status = check_done(s, r, "status: program identity");
  return status == EXIT_DONE ? 1 : -status;
}

// No command sends the identity's tag, but a comparison matches a leading
// part of it: the tag is found a byte at a time, hexadecimal digits (the
// default tags) tried first, and it ends where the tag and a zero byte match.
int read_identity_tag(LinkSession& s, std::uint32_t size, std::string& tag) {
  // The string is extended to every byte value from 1 to 255, each once: the 22 digits and letters
  // first, then the rest. Zero is left out because it marks the end of a tag.
  std::string order = "0123456789abcdefABCDEF";
  for (int c = 1; c < 256; ++c) {
    if (order.find(static_cast<char>(c)) == std::string::npos) order += static_cast<char>(c);
  }
  tag.clear();
  while (tag.size() < IDENTITY_TAG_MAX) {
    if (!tag.empty()) {
      // For a stored tag of "a1", "0" to "9" fail and "a" matches; then "a" with a zero fails,
      // "a0" fails, "a1" matches, and "a1" with a zero ends the search. The loop condition leaves
      // room for this extra byte, and a tag of the full IDENTITY_TAG_MAX length ends the loop
      // without the test.
      const int ends = identity_matches(s, size, tag + '\0');
      if (ends != 0) return ends == 1 ? EXIT_DONE : -ends;
    }
    int found = 0;
    for (const char c : order) {
      found = identity_matches(s, size, tag + c);
      // A negative result is a link or controller failure whose sign is turned back into the exit
      // status. Going on would mistake a broken connection for a wrong guess.
      if (found < 0) return -found;
      if (found == 1) {
        tag += c;
        break;
      }
    }
    // No byte value continues the tag, so the part found so far is returned as the result and not
    // as an error. If the first byte already finds no match, the tag is left empty.
    if (found == 0) return EXIT_DONE;
  }
  return EXIT_DONE;
}

// What the controller shows of its run state and its last fault.
struct FaultView {
  bool Running = false;
  bool Latched = false;   // U12's state bit
  bool ActionFault = false;  // U9
  bool ProgramFault = false;  // U10
  std::uint16_t Code = 0;     // M21
  std::uint32_t Offset = 0;   // L20
};

// Reads a range of one variable and hands back its raw bits. On failure value keeps what it held,
// so callers give it a starting value.
int read_one(LinkSession& s, std::uint8_t area, std::uint16_t index, std::uint32_t& value) {
  std::vector<VariableValue> values;
  const int r = read_range_values(s, VariableRange{area, index, 1}, values);
  if (r == EXIT_DONE) value = values.empty() ? 0 : values[0].Raw;
  return r;
}

// The answer is the status byte and one state byte, where any value but 0 means running. This asks
// the run control itself instead of deriving the state from the fault bits.
int read_run_state(LinkSession& s, bool& running) {
  const std::uint8_t req[] = {CMD_RUN_CONTROL, RUN_STATUS};
  const int r = check_data(s, transact(s, req, sizeof req), "status", 2);
  if (r == EXIT_DONE) running = reply_payload(s)[1] != 0;
  return r;
}

// Collects the view with four requests: run state, bits, fault code and offset. The controller can
// run passes between them, so while it is running the values need not belong to the same moment.
int read_fault_view(LinkSession& s, FaultView& v) {
  std::vector<VariableValue> bits;
  int r = read_run_state(s, v.Running);
  // Four neighbouring bits, U9 to U12, are read in one request. Entry 0 is U9, entry 1 is U10 and
  // entry 3 is U12; entry 2, U11, is not used.
  if (r == EXIT_DONE) r = read_range_values(s, VariableRange{AREA_U, U_ACTION_FAULT, 4}, bits);
  if (r != EXIT_DONE) return r;
  v.ActionFault = bits[0].Raw != 0;
  v.ProgramFault = bits[1].Raw != 0;
  v.Latched = bits[3].Raw != 0;
  std::uint32_t code = 0;
  r = read_one(s, AREA_M, M_FAULT_CODE, code);
  if (r == EXIT_DONE) r = read_one(s, AREA_L, L_FAULT_OFFSET, v.Offset);
  v.Code = static_cast<std::uint16_t>(code);
  return r;
}

std::string fault_text(const FaultView& v) {
  char text[160];
  std::snprintf(text, sizeof text, "fault code %04X (M21, %s) at offset %u (L20)",
                static_cast<unsigned>(v.Code), fault_name(v.Code), static_cast<unsigned>(v.Offset));
  return text;
}

// Sends the items one at a time in the order given and stops at the first failure. Items written
// before it stay written, so the order of a list matters to its caller.
int write_items(LinkSession& s, const std::vector<WriteItem>& items, const char* what) {
  std::uint8_t req[8];
  for (const WriteItem& item : items) {
    const int r = check_done(s, transact(s, req, build_write_variable(item, req)),
                             std::string(what) + ": write " + variable_name(item.Area, item.Index));
    if (r != EXIT_DONE) return r;
  }
  return EXIT_DONE;
}

// Passes run between link requests, so a reply that comes back after a
// request shows what the cycles since made of it. Waits, asking, until the
// bit's state is `state` or the time is up.
int wait_bit(LinkSession& s, std::uint16_t index, bool state, int ms, bool& reached) {
  const std::uint32_t start = tick_ms();
  for (;;) {
    std::uint32_t value = 0;
    const int r = read_one(s, AREA_U, index, value);
    if (r != EXIT_DONE) return r;
    // The bit is read before the clock is looked at, so it is asked for at least once even with a
    // time of 0. Running out of time also returns EXIT_DONE: callers must look at reached as well
    // as the status.
    reached = (value != 0) == state;
    if (reached || tick_ms() - start >= static_cast<std::uint32_t>(ms)) return EXIT_DONE;
    pause_ms(5);
  }
}

// A REPLY_DONE means that the pass was accepted. Its effect on the bits is looked for separately
// with wait_bit.
int request_pass(LinkSession& s, const char* what) {
  const std::uint8_t req[] = {CMD_RUN_CONTROL, RUN_ONE_CYCLE};
  return check_done(s, transact(s, req, sizeof req), what,
                    "the controller is running; it is not stopped on a fault");
}

// How long run and reset-fault give the controller to show a fault: many
// cycles of a free-running loop, a few of a -CYCLE= of up to 100 ms.
constexpr int SETTLE_MS = 400;
// The longest the pass before a watchdog reset is waited for.
constexpr int COMMIT_PASS_MS = 5000;

// Moves the cursor back over the previous table so the next overwrites it.
void rewind_lines(std::size_t lines) {
  // With nothing drawn yet the sequence must not be sent at all: many terminals take a count of 0
  // as 1 and would move up over the line before the table.
  if (lines > 0) std::printf("\x1b[%zuA", lines);
}

}  // namespace

// The common end of requests that are answered by a status alone. The session result is tested
// first, because without SESSION_OK there is no fresh reply to judge. The text in declined_why
// explains REPLY_DECLINED, whose meaning depends on the command sent.
int check_done(const LinkSession& s, int session_result, const std::string& what,
               const char* declined_why) {
  if (session_result != SESSION_OK) return session_failure(session_result, what, s.TimeoutMs);
  switch (reply_code(s)) {
    case REPLY_DONE:
      return EXIT_DONE;
    case REPLY_REJECTED:
      std::fprintf(stderr,
                   "veltrona-link: %s: refused by the controller (REPLY_REJECTED: bad length, "
                   "area, index or range, no transfer open, or a file or memory failure)\n",
                   what.c_str());
      return EXIT_REJECTED;
    case REPLY_DECLINED:
      std::fprintf(stderr, "veltrona-link: %s: declined by the controller (REPLY_DECLINED: %s)\n",
                   what.c_str(), declined_why);
      return EXIT_DECLINED;
    default:
      return unexpected_reply(s, what);
  }
}

int command_identify(LinkSession& s) {
  const std::uint8_t req = CMD_IDENTIFY;
  const int r = check_data(s, transact(s, &req, 1), "identify", IDENTIFY_REPLY_SIZE);
  if (r != EXIT_DONE) return r;
  const std::uint8_t* p = reply_payload(s);
  std::string name;
  // The name starts at byte 4 and ends at a zero byte or at the end of the reply, so a name
  // filling its whole field needs no terminator. Before it come the status byte, the block size in
  // bytes 1 and 2 and the identification code in byte 3; block size bytes 00 04 read as 1024.
  for (std::size_t i = 4; i < IDENTIFY_REPLY_SIZE && p[i] != 0; ++i) name += static_cast<char>(p[i]);
  std::printf("station:             %s\n", name.c_str());
  std::printf("identification code: %u\n", static_cast<unsigned>(p[3]));
  std::printf("link block size:     %u bytes\n", static_cast<unsigned>(get_u16le(p + 1)));
  // The address comes from the reply's frame, not its payload, so it shows which station answered
  // when the request went to any station.
  std::printf("reply address:       %u\n", static_cast<unsigned>(s.Rx.Address));
  return EXIT_DONE;
}

// The source line of the step at the fault offset, from a map that
// veltrona-st wrote for the program.
int show_fault_source(const std::string& map_path, const FaultView& v) {
  std::vector<std::uint8_t> bytes;
  const int r = read_file(map_path, bytes);
  if (r != EXIT_DONE) return r;
  std::string source;
  // A line of 0 means that the map has no step at the offset. That is printed as information and
  // the status command goes on; only a map file that cannot be read ends it.
  const std::uint32_t line = map_lookup(std::string(bytes.begin(), bytes.end()), v.Offset, source);
  if (line == 0) {
    std::printf("source:   offset %u is no step of %s\n", static_cast<unsigned>(v.Offset), map_path.c_str());
  } else {
    std::printf("source:   %s:%u (the step at offset %u)\n", source.c_str(), static_cast<unsigned>(line),
                static_cast<unsigned>(v.Offset));
  }
  return EXIT_DONE;
}

int command_status(LinkSession& s, const ClientOptions& o) {
  FaultView v;
  int r = read_fault_view(s, v);
  if (r != EXIT_DONE) return r;
  std::printf("%s\n", v.Running ? "running" : "stopped");
  if (v.Latched) {
    std::printf("fault:    latched (U12)%s%s, %s\n", v.ActionFault ? ", action fault (U9)" : "",
                v.ProgramFault ? ", program fault (U10)" : "", fault_text(v).c_str());
  } else {
    std::printf("fault:    none (U12 clear); last fault code %04X (M21, %s) at offset %u (L20)\n",
                static_cast<unsigned>(v.Code), fault_name(v.Code), static_cast<unsigned>(v.Offset));
  }
  if (!o.Map.empty() && v.Code != 0) {
    r = show_fault_source(o.Map, v);
    if (r != EXIT_DONE) return r;
  }
  std::uint32_t size = 0;
  r = readable_size(s, size);
  if (r != EXIT_DONE) return r;
  std::string tag;
  if (size != 0) r = read_identity_tag(s, size, tag);
  if (r != EXIT_DONE) return r;
  if (size == 0) {
    std::printf("program:  identity not set since the start (a download or compare "
                "--set-identity sets it)\n");
  } else {
    std::printf("program:  %u bytes, tag %s\n", static_cast<unsigned>(size), tag.c_str());
  }
  return EXIT_DONE;
}

int command_reset_fault(LinkSession& s) {
  FaultView v;
  int r = read_fault_view(s, v);
  if (r != EXIT_DONE) return r;
  if (v.Running) {
    std::printf("the controller is running: no fault is latched\n");
    return EXIT_DONE;
  }
  std::printf("%s: %s\n", v.Latched ? "latched fault" : "no fault latched; last", fault_text(v).c_str());
  // A pass the watchdog cut still commits what was written before it, but
  // it ran on the old state: an input fixed since (written over the link or
  // by a remote station) shows to the program only in the pass after the
  // commit. That pass runs first, so the reset is judged on the fixed input.
  if (v.Latched && v.Code == FAULT_WATCHDOG) {
    r = request_pass(s, "reset-fault: pass that commits the inputs");
    // The read is answered once that pass has ended, which may take as long
    // as the watchdog allows.
    const int timeout = s.TimeoutMs;
    s.TimeoutMs = std::max(timeout, COMMIT_PASS_MS);
    FaultView committed;
    if (r == EXIT_DONE) r = read_fault_view(s, committed);
    s.TimeoutMs = timeout;
    if (r != EXIT_DONE) return r;
  }
  // U12 shows clear to the run test only after two end-of-pass updates; U9
  // and U10 are reset before the second pass, so its update shows in them.
  r = write_items(s, {{AREA_U, U_FAULT, 0}, {AREA_M, M_FAULT_CODE, 0}, {AREA_L, L_FAULT_OFFSET, 0}},
                  "reset-fault");
  if (r == EXIT_DONE) r = request_pass(s, "reset-fault: first pass");
  bool cleared = false;
  if (r == EXIT_DONE) r = wait_bit(s, U_FAULT, false, SETTLE_MS, cleared);
  if (r == EXIT_DONE && cleared) {
    r = write_items(s, {{AREA_U, U_ACTION_FAULT, 0}, {AREA_U, U_PROGRAM_FAULT, 0}}, "reset-fault");
  }
  if (r == EXIT_DONE && cleared) r = request_pass(s, "reset-fault: second pass");
  if (r == EXIT_DONE && cleared && (v.ActionFault || v.ProgramFault)) {
    r = wait_bit(s, v.ActionFault ? U_ACTION_FAULT : U_PROGRAM_FAULT, false, SETTLE_MS, cleared);
  }
  if (r != EXIT_DONE) return r;
  FaultView after;
  r = read_fault_view(s, after);
  if (r != EXIT_DONE) return r;
  if (!cleared || after.Latched) {
    std::printf("the fault came back in the passes the reset needs: %s\n",
                fault_text(after).c_str());
    return EXIT_STOPPED;
  }
  std::printf("reset U12, U9 and U10, cleared M21 and L20, ran two passes: no fault latched; "
              "the controller is stopped (veltrona-link run starts it)\n");
  return EXIT_DONE;
}

int command_run_control(LinkSession& s, std::uint8_t sub_code) {
  struct Say {
    std::uint8_t Sub;
    const char* What;
    const char* Declined;
    const char* Done;
  };
  constexpr Say says[] = {
      {RUN_STOP, "stop", "the controller is already stopped", "stopped"},
      {RUN_START, "run", "the controller is already running", "running"},
      {RUN_ONE_CYCLE, "cycle", "the controller is running; one cycle is for a stopped one",
       "one cycle requested"},
      {RUN_COLD_START, "cold-start", "not expected for a cold start", "cold start requested"},
  };
  const Say* say = &says[0];
  for (const Say& x : says) {
    if (x.Sub == sub_code) say = &x;
  }
  const std::uint8_t req[] = {CMD_RUN_CONTROL, sub_code};
  const int sent = transact(s, req, sizeof req);
  // A run asked of a running controller has what it wants: scripts such as
  // "download x && run" must not fail on it, so the tool takes the
  // controller's "declined" as done.
  if (sub_code == RUN_START && sent == SESSION_OK && reply_code(s) == REPLY_DECLINED) {
    std::printf("running (it was already)\n");
    return EXIT_DONE;
  }
  int r = check_done(s, sent, say->What, say->Declined);
  if (r != EXIT_DONE || sub_code != RUN_START) {
    if (r == EXIT_DONE) std::printf("%s\n", say->Done);
    return r;
  }
  // A latched fault lets a run last one pass; say so rather than "running".
  pause_ms(SETTLE_MS);
  FaultView v;
  r = read_fault_view(s, v);
  if (r != EXIT_DONE) return r;
  if (v.Running) {
    std::printf("running\n");
    return EXIT_DONE;
  }
  std::printf("stopped again%s: %s%s\n", v.Latched ? " on a fault" : "", fault_text(v).c_str(),
              v.Latched ? "; veltrona-link reset-fault clears it" : "");
  return EXIT_STOPPED;
}

int transfer_block_size(LinkSession& s, const ClientOptions& o, std::uint32_t& block) {
  // A block size from the command line is used as it is, without asking the controller.
  if (o.Block != 0) {
    block = o.Block;
    return EXIT_DONE;
  }
  const std::uint8_t req = CMD_IDENTIFY;
  const int r = check_data(s, transact(s, &req, 1), "identify", IDENTIFY_REPLY_SIZE);
  if (r != EXIT_DONE) return r;
  // The size the station names is its own limit, but a block must also fit this program's payload
  // store behind its header fields. The test below therefore replaces 0, which would stall the
  // transfer loops, and anything too large for the store.
  block = get_u16le(reply_payload(s) + 1);
  // A station naming no usable size gets the smallest the link knows.
  if (block == 0 || block > PAYLOAD_STORE_SIZE - BLOCK_DATA_OFFSET) block = LINK_BLOCK_SIZE_SERIAL;
  return EXIT_DONE;
}

// Sends begin, the blocks in rising order and end. The begin and end requests carry the same size
// and tag, and the end is declined when they differ from the identity the controller holds.
int download_image(LinkSession& s, const std::vector<std::uint8_t>& image, const std::string& tag,
                   std::uint32_t block, bool progress) {
  const auto size = static_cast<std::uint32_t>(image.size());
  int r = send_identity(s, CMD_DOWNLOAD_BEGIN, size, tag, "download: begin",
                        "not expected for a download begin");
  if (r != EXIT_DONE) return r;
  std::vector<std::uint8_t> req(BLOCK_DATA_OFFSET + block);
  std::uint64_t shown = 0;
  show_progress(progress, 0, size, shown);
  // An image of 2500 bytes in blocks of 1024 goes out as 1024, 1024 and 452 bytes at offsets 0,
  // 1024 and 2048. Taking the smaller of block and size - offset keeps the last copy within the
  // image.
  for (std::uint32_t offset = 0; offset < size;) {
    const std::uint32_t n = std::min(block, size - offset);
    const std::size_t len = build_block(CMD_DOWNLOAD_BLOCK, offset, image.data() + offset, n,
                                        req.data());
    r = check_done(s, transact(s, req.data(), len),
                   "download: block at byte " + std::to_string(offset));
    if (r != EXIT_DONE) {
      // The bar is drawn without a line end, so this moves off its line once the transfer has
      // failed.
      if (progress) std::printf("\n");
      return r;
    }
    offset += n;
    show_progress(progress, offset, size, shown);
  }
  if (progress) std::printf("\n");
  std::uint8_t end[IDENTITY_MAX_PAYLOAD];
  r = transact(s, end, build_identity(CMD_DOWNLOAD_END, size, tag, end));
  // The end request can be answered twice: REPLY_VERIFIED first, then the outcome of storing the
  // program. The second reply comes without another request, so it is taken with receive_reply,
  // and only it decides whether the download succeeded.
  if (r == SESSION_OK && reply_code(s) == REPLY_VERIFIED) {
    return check_done(s, receive_reply(s),
                      "download: the program was verified, but storing it in the program file");
  }
  return check_done(s, r, "download: end", "the identity the controller holds differs");
}

namespace {

// The most checker findings a download shows; veltrona-asm check lists all.
constexpr std::size_t FINDINGS_SHOWN = 10;

std::string lower_extension(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// A program image is binary from its first record on; a file whose start
// is all printable text is a document or a source under another name.
bool looks_like_text(const std::vector<std::uint8_t>& bytes) {
  const std::size_t n = std::min<std::size_t>(bytes.size(), 256);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = bytes[i];
    if (b < 0x20 && b != '\n' && b != '\r' && b != '\t') return false;
    if (b == 0x7F) return false;
  }
  return n > 0;
}

void show_findings(const std::string& path, const std::vector<Finding>& findings) {
  for (std::size_t i = 0; i < findings.size() && i < FINDINGS_SHOWN; ++i) {
    std::fprintf(stderr, "veltrona-link: %s: %s\n", path.c_str(), format_finding(findings[i]).c_str());
  }
  if (findings.size() > FINDINGS_SHOWN) {
    std::fprintf(stderr, "veltrona-link: %s: %zu more findings (veltrona-asm check %s lists them all)\n",
                 path.c_str(), findings.size() - FINDINGS_SHOWN, path.c_str());
  }
}

}  // namespace

int prepare_download(const std::string& path, bool force, std::vector<std::uint8_t>& image) {
  int r = EXIT_DONE;
  const std::string ext = lower_extension(path);
  if (ext == ".st") {
    std::vector<std::uint8_t> text;
    r = read_file(path, text);
    if (r != EXIT_DONE) return r;
    StProgram program;
    const StResult compiled = compile_st(std::string(text.begin(), text.end()), StOptions{}, program);
    for (const StMessage& m : program.Messages) std::fprintf(stderr, "%s\n", format_message(path, m).c_str());
    if (compiled != StResult::Ok) {
      std::fprintf(stderr, "veltrona-link: %s does not compile; nothing was sent\n", path.c_str());
      return EXIT_NOT_CLEAN;
    }
    image = std::move(program.Image);
  } else if (ext == ".vasm") {
    std::vector<std::uint8_t> text;
    r = read_file(path, text);
    if (r != EXIT_DONE) return r;
    std::vector<AsmError> errors;
    if (assemble(std::string(text.begin(), text.end()), image, errors) != 0) {
      for (const AsmError& e : errors) std::fprintf(stderr, "%s\n", format_error(path, e).c_str());
      std::fprintf(stderr, "veltrona-link: %s does not assemble; nothing was sent\n", path.c_str());
      return EXIT_NOT_CLEAN;
    }
  } else {
    r = load_program_file(path, image);
    if (r != EXIT_DONE) return r;
  }
  std::vector<Finding> findings;
  check_image(image.data(), static_cast<std::uint32_t>(image.size()), findings);
  if (!image_clean(findings) && !force && ext != ".st" && ext != ".vasm" && looks_like_text(image)) {
    std::fprintf(stderr,
                 "veltrona-link: %s: not a program image: the file is text (%zu checker findings); "
                 "a source is assembled or compiled when its name ends in .vasm or .st; nothing "
                 "was sent (--force sends it anyway)\n",
                 path.c_str(), findings.size());
    return EXIT_NOT_CLEAN;
  }
  show_findings(path, findings);
  if (image_clean(findings) || force) return EXIT_DONE;
  std::fprintf(stderr,
               "veltrona-link: %s is not a clean program image (above); nothing was sent "
               "(--force sends it anyway)\n",
               path.c_str());
  return EXIT_NOT_CLEAN;
}

// Decided: the warning does not stop the download, since scripts and the
// programming cycle rely on it; --stop-first is the careful way.
int before_download(LinkSession& s, const ClientOptions& o) {
  bool running = false;
  int r = read_run_state(s, running);
  // Both a failed reading and a stopped controller end here; in the second case r is EXIT_DONE and
  // the download goes ahead without a warning.
  if (r != EXIT_DONE || !running) return r;
  if (o.StopFirst) {
    r = command_run_control(s, RUN_STOP);
    if (r == EXIT_DONE) std::printf("stopped before the download; it stays stopped\n");
    return r;
  }
  std::fprintf(stderr,
               "veltrona-link: warning: the controller is running. The download replaces its "
               "program and ends with a cold start: outputs, internal bits and timer bits are "
               "cleared and timers restart from their presets; counters, words, longs, floats and "
               "presets are kept, but a program that sets presets in its first pass (U0) sets "
               "them again. It goes on running the new program. --stop-first stops it "
               "first.\n");
  return EXIT_DONE;
}

int command_download(LinkSession& s, const ClientOptions& o, const std::string& path) {
  std::vector<std::uint8_t> image;
  int r = prepare_download(path, o.Force, image);
  if (r != EXIT_DONE) return r;
  // Comes after the image has been prepared, so a file that does not compile or pass the check
  // leaves a running controller running, even with --stop-first.
  r = before_download(s, o);
  if (r != EXIT_DONE) return r;
  std::uint32_t block = 0;
  r = transfer_block_size(s, o, block);
  if (r != EXIT_DONE) return r;
  // The tag is derived from the finished image, not from the source text. A change to the source
  // that leaves the image bytes the same therefore leaves the tag the same.
  const std::string tag = program_tag(o, image);
  r = download_image(s, image, tag, block, stdout_is_terminal());
  if (r != EXIT_DONE) return r;
  std::printf("downloaded %s: %zu bytes in blocks of %u, tag %s; verified and stored\n",
              path.c_str(), image.size(), static_cast<unsigned>(block), tag.c_str());
  return EXIT_DONE;
}

int command_compare(LinkSession& s, const ClientOptions& o, const std::string& path) {
  std::vector<std::uint8_t> image;
  int r = load_program_file(path, image);
  if (r != EXIT_DONE) return r;
  const std::string tag = program_tag(o, image);
  const auto size = static_cast<std::uint32_t>(image.size());
  // Setting the identity first makes the controller hold the size and tag of this file, so the
  // identity comparison that follows says little about the loaded program. The comparison of bytes
  // is then the real test.
  if (o.SetIdentity) {
    r = send_identity(s, CMD_SET_IDENTITY, size, tag, "compare: set identity",
                      "not expected for setting the identity");
    if (r != EXIT_DONE) return r;
  }
  // One short request can rule out a different program before the whole image is read back. It
  // also establishes the size up to which the controller lets the program be read.
  r = send_identity(s, CMD_COMPARE_IDENTITY, size, tag, "compare",
                    "the controller's program identity is not that of the file; after a restart "
                    "it is unknown until set (--set-identity)");
  if (r != EXIT_DONE) return r;
  std::vector<std::uint8_t> loaded;
  r = read_back(s, size, loaded);
  if (r != EXIT_DONE) return r;
  // This form of mismatch reads as many bytes from loaded as image has. That holds because
  // read_back returns success only after appending exactly size bytes.
  const auto diff = std::mismatch(image.begin(), image.end(), loaded.begin());
  if (diff.first != image.end()) {
    std::printf("%s differs from the controller's program at byte %td\n", path.c_str(),
                diff.first - image.begin());
    return EXIT_FAILED;
  }
  std::printf("the controller holds %s: %u bytes, tag %s, every byte equal\n", path.c_str(),
              static_cast<unsigned>(size), tag.c_str());
  return EXIT_DONE;
}

int command_readback(LinkSession& s, const ClientOptions& o, const std::string& path) {
  int r = EXIT_DONE;
  // A size of 0 counts as given; only a negative one means that the option was absent. Setting the
  // identity replaces the one the controller holds, with the tag "readback" if none was named.
  if (o.Size >= 0) {
    r = send_identity(s, CMD_SET_IDENTITY, static_cast<std::uint32_t>(o.Size),
                      o.Tag.empty() ? std::string("readback") : o.Tag, "readback: set identity",
                      "not expected for setting the identity");
    if (r != EXIT_DONE) return r;
  }
  std::uint32_t size = 0;
  // Even after a size has been set, the length is taken from what the controller lets be read. If
  // that is 0, no block is requested and the file is written empty.
  r = readable_size(s, size);
  if (r != EXIT_DONE) return r;
  std::vector<std::uint8_t> bytes;
  r = read_back(s, size, bytes);
  if (r != EXIT_DONE) return r;
  r = write_file(path, bytes);
  if (r == EXIT_DONE) std::printf("read back %u bytes into %s\n", static_cast<unsigned>(size), path.c_str());
  return r;
}

int read_range_values(LinkSession& s, const VariableRange& range,
                      std::vector<VariableValue>& values) {
  const bool bits = is_bit_area(range.Area);
  const std::uint16_t chunk = read_chunk_limit(range.Area, bits);
  std::uint8_t req[READ_AREA_PAYLOAD];
  values.clear();
  // The range is split into requests of at most chunk variables. If the limit were 100, 250
  // variables from index 10 would be read as 100 from 10, 100 from 110 and 50 from 210.
  for (std::uint32_t done = 0; done < range.Count;) {
    const auto n = static_cast<std::uint16_t>(std::min<std::uint32_t>(chunk, range.Count - done));
    const auto first = static_cast<std::uint16_t>(range.First + done);
    const std::string what = "read " + variable_name(range.Area, first)
                           + (n > 1 ? ".." + variable_name(range.Area, first + n - 1u) : "");
    int r = transact(s, req, build_read_area(range.Area, bits, first, n, req));
    // A reply with values is longer than one byte, so a single byte is a status. check_done
    // reports a refusal; a lone REPLY_DONE passes it but brings no values, and is reported as
    // unexpected.
    if (r != SESSION_OK || reply_length(s) == 1) {
      const int status = check_done(s, r, what);
      if (status != EXIT_DONE) return status;
      return unexpected_reply(s, what);
    }
    // Marks where this chunk's values begin, so that the presets read below are filled into the
    // same timers and not into those of an earlier chunk.
    const std::size_t before = values.size();
    if (decode_read_reply(range.Area, bits, n, reply_payload(s), reply_length(s), values) != 0) {
      return unexpected_reply(s, what);
    }
    if (range.Area == AREA_T) {
      // Timers take a second request for their presets. The values of the first reply have been
      // decoded by now, which is necessary because this request reuses both req and the session's
      // reply.
      r = transact(s, req, build_read_area(AREA_TIMER_PRESETS, false, first, n, req));
      // The status byte is followed by four bytes for each preset, so 10 timers need a reply of 41
      // bytes.
      const int status = check_data(s, r, what + " presets", 1 + std::size_t{n} * 4);
      if (status != EXIT_DONE) return status;
      decode_presets(n, reply_payload(s), reply_length(s), values.data() + before);
    }
    done += n;
  }
  return EXIT_DONE;
}

// Adds to lines without clearing it, so the tables of several ranges follow one another in the
// order given. The values vector is reused, as read_range_values empties it first.
int read_ranges(LinkSession& s, const std::vector<VariableRange>& ranges,
                std::vector<std::string>& lines) {
  std::vector<VariableValue> values;
  for (const VariableRange& range : ranges) {
    const int r = read_range_values(s, range, values);
    if (r != EXIT_DONE) return r;
    const std::vector<std::string> table = format_range(range, values);
    lines.insert(lines.end(), table.begin(), table.end());
  }
  return EXIT_DONE;
}

int command_read(LinkSession& s, const std::vector<WatchItem>& items) {
  std::vector<std::string> lines;
  const int r = read_watch_items(s, items, lines);
  if (r != EXIT_DONE) return r;
  for (const std::string& line : lines) std::fputs(line.c_str(), stdout);
  return EXIT_DONE;
}

// Reports each item as soon as it is accepted. If a later one fails, the lines already printed
// tell which writes took effect, since none is taken back.
int command_write(LinkSession& s, const std::vector<WriteItem>& items) {
  std::uint8_t req[8];
  for (const WriteItem& item : items) {
    const std::string what = "write " + variable_name(item.Area, item.Index);
    const int r = check_done(s, transact(s, req, build_write_variable(item, req)), what);
    if (r != EXIT_DONE) return r;
    std::printf("%s: done\n", what.c_str());
  }
  return EXIT_DONE;
}

int command_watch(LinkSession& s, const ClientOptions& o, const std::vector<WatchItem>& items) {
  // Ctrl-C is taken as a signal read between refreshes, so the last table
  // stays whole on the screen and the exit is a clean one.
  StopSignals stop;
  const bool have_signals = open_stop_signals(stop) == 0;
  const bool in_place = stdout_is_terminal();
  std::size_t shown = 0;
  for (std::uint32_t n = 0; o.Count == 0 || n < o.Count; ++n) {
    if (n > 0) {
      bool readable = false;
      wait_readable(&stop.Fd, have_signals ? 1 : 0, o.IntervalMs, &readable);
      if (have_signals && stop_signal_arrived(stop)) break;
    }
    std::vector<std::string> lines;
    const int r = read_watch_items(s, items, lines);
    if (r != EXIT_DONE) return r;
    if (in_place) {
      rewind_lines(shown);
      for (const std::string& line : lines) std::printf("\x1b[2K%s", line.c_str());
    } else {
      if (n > 0) std::printf("\n");
      for (const std::string& line : lines) std::fputs(line.c_str(), stdout);
    }
    std::fflush(stdout);
    shown = lines.size();
  }
  return EXIT_DONE;
}

namespace {

// What the diagnostics pages read beside them: the stations' description
// made from the run-time's -IOCONF= file, the program's symbol file and its
// source map. All read and checked before anything is sent.
struct PageExtra {
  std::string Name;
  std::vector<std::uint8_t> Bytes;
};

int page_extras(const ClientOptions& o, std::vector<PageExtra>& extras) {
  SymbolTable table;
  if (!o.Symbols.empty() && !read_symbols(o.Symbols, table)) return EXIT_FILE;
  if (!o.IoConf.empty()) {
    IoConfig config;
    if (!read_io_config(o.IoConf, config)) return EXIT_FILE;
    const std::string json = io_description(config, fs::path(o.IoConf).filename().string());
    extras.push_back({"diag/io.json", std::vector<std::uint8_t>(json.begin(), json.end())});
  }
  const std::pair<const std::string*, const char*> files[] = {{&o.Symbols, "diag/program.sym"},
                                                              {&o.Map, "diag/program.map"}};
  for (const auto& [local, name] : files) {
    if (local->empty()) continue;
    PageExtra e{name, {}};
    const int r = read_file(*local, e.Bytes);
    if (r != EXIT_DONE) return r;
    extras.push_back(std::move(e));
  }
  return EXIT_DONE;
}

}  // namespace

int command_upload(LinkSession& s, const ClientOptions& o, const std::string& path) {
  std::error_code ec;
  const bool folder = fs::is_directory(path, ec);
  if (!folder && !fs::is_regular_file(path, ec)) {
    std::fprintf(stderr, "veltrona-link: %s is neither a file nor a folder\n", path.c_str());
    return EXIT_FILE;
  }
  std::vector<PageExtra> extras;
  int r = page_extras(o, extras);
  if (r != EXIT_DONE) return r;
  std::vector<fs::path> files;
  if (folder) {
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec)) files.push_back(it->path());
    }
    if (ec) {
      std::fprintf(stderr, "veltrona-link: cannot list %s\n", path.c_str());
      return EXIT_FILE;
    }
    std::sort(files.begin(), files.end());
  }
  std::uint32_t block = 0;
  r = transfer_block_size(s, o, block);
  if (r != EXIT_DONE) return r;
  if (!folder) {
    r = upload_file(s, path, o.As.empty() ? fs::path(path).filename().string() : o.As, block);
  }
  for (const fs::path& f : files) {
    if (r == EXIT_DONE) r = upload_file(s, f.string(), relative_name(path, f), block);
  }
  for (const PageExtra& e : extras) {
    if (r == EXIT_DONE) r = upload_bytes(s, e.Name, e.Bytes, block);
  }
  if (r == EXIT_DONE && folder) std::printf("uploaded %zu files from %s\n", files.size(), path.c_str());
  return r;
}

int command_clear_pages(LinkSession& s) {
  const std::uint8_t req = CMD_CLEAR_FILES;
  const int r = check_done(s, transact(s, &req, 1), "clear-pages");
  if (r == EXIT_DONE) std::printf("page directory cleared\n");
  return r;
}
