/*
 * Holds whole conversations with the link's request handling and compares the replies, the files
 * on disk and the runtime context. It covers downloading a program image, reading it back and
 * uploading page files. Order matters in both transfers: a begin opens one, blocks need it open,
 * and an end closes it. The helpers at the top build request frames, and hand-built frames stand
 * in where a length or name has to be wrong. File names are relative, so a test that touches files
 * enters a temporary directory first.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "controller/run_cycle.hpp"
#include "controller/stored_files.hpp"
#include "image/image_encoder.hpp"
#include "link_test_support.hpp"

namespace fs = std::filesystem;

namespace {

// Replaces whatever the file held. The stream makes no directories, so the parent has to exist
// already.
void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The tag goes out without a length or a closing zero; its length follows from the size of the
// frame. Begin, end, set and compare requests share this layout.
Bytes identity(std::uint8_t code, std::uint32_t size, const std::string& tag) {
  return cat({{code}, u32(size), Bytes(tag.begin(), tag.end())});
}
// The length field is taken from the data, so the two agree here; a frame that announces more than
// it carries has to be built by hand.
Bytes block(std::uint8_t code, std::uint32_t offset, const Bytes& data) {
  return cat({{code}, u32(offset), u32(static_cast<std::uint32_t>(data.size())), data});
}
// Nine bytes in all: the code, a four-byte offset and a four-byte length.
Bytes read_block(std::uint32_t offset, std::uint32_t length) {
  return cat({{CMD_READ_BLOCK}, u32(offset), u32(length)});
}
// The name's length is not sent: the name runs to the end of the frame or to its first zero byte.
Bytes file_begin(std::uint32_t size, const std::string& name) {
  return cat({{CMD_FILE_BEGIN}, u32(size), Bytes(name.begin(), name.end())});
}

// One request and every reply it draws, as a step of a conversation.
struct Step {
  const char* name;
  Bytes request;
  std::vector<Bytes> replies;
};

// A step that differs does not stop the conversation, but each step relies on the state the
// earlier ones left, so the first failure reported is the one to look at.
void converse(LinkBench& b, const std::vector<Step>& steps) {
  for (const Step& s : steps) EXPECT_EQ(ask_all(b, s.request), s.replies) << s.name;
}

// The byte at offset n is n + 1, so a reply shows which part of the image it came from.
const Bytes TEN{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

TEST(Download, AWholeDownloadIsVerifiedStoredAndColdStarted) {
  InTempDir dir;
  write_file(PROGRAM_FILE_NAME, {0xAA});
  write_file(PRESET_FILE_NAME, {0xBB});
  LinkBench b;
  // Cleared first, so that the 1 expected at the end comes from the download.
  b.Ctx->ColdStartRequest = 0;
  // The fourth step would reach 6 + 5 = 11, one past the announced 10, and the fifth announces 4
  // bytes but carries 2. Both are refused without closing the download or touching the image,
  // since the end still verifies and the stored file equals TEN. The end draws two replies, the
  // first for the identity check and the second for storing.
  converse(b, {
      {"begin", identity(CMD_DOWNLOAD_BEGIN, 10, "abc"), {DONE}},
      {"first block", block(CMD_DOWNLOAD_BLOCK, 0, Bytes(TEN.begin(), TEN.begin() + 6)), {DONE}},
      {"second block", block(CMD_DOWNLOAD_BLOCK, 6, Bytes(TEN.begin() + 6, TEN.end())), {DONE}},
      {"block past the end", block(CMD_DOWNLOAD_BLOCK, 6, Bytes(5, 0)), {REJECTED}},
      {"block longer than its frame", cat({{CMD_DOWNLOAD_BLOCK}, u32(0), u32(4), {1, 2}}),
       {REJECTED}},
      {"end", identity(CMD_DOWNLOAD_END, 10, "abc"), {VERIFIED, DONE}},
      {"block after the end", block(CMD_DOWNLOAD_BLOCK, 0, {1}), {REJECTED}},
  });
  EXPECT_EQ(file_bytes(PROGRAM_FILE_NAME), TEN);
  EXPECT_FALSE(fs::exists(PRESET_FILE_NAME));  // the begin found a program file
  EXPECT_EQ(b.Ctx->ColdStartRequest, 1u);
  EXPECT_EQ(b.Ctx->ImageSize, 10u);
  EXPECT_FALSE(link_download_open(*b.Link));
}

TEST(Download, BeginChecksTagLengthAndSize) {
  struct Case {
    const char* name;
    Bytes request;
    Bytes reply;
    bool open;
  };
  // A tag has 1 to 12 bytes. The size may be 16u << 20 = 16777216 bytes but not one more, and a
  // refused begin opens nothing.
  const Case cases[] = {
      {"no tag", cat({{CMD_DOWNLOAD_BEGIN}, u32(10)}), REJECTED, false},
      {"13-byte tag", identity(CMD_DOWNLOAD_BEGIN, 10, "abcdefghijklm"), REJECTED, false},
      {"1-byte tag", identity(CMD_DOWNLOAD_BEGIN, 10, "a"), DONE, true},
      {"12-byte tag", identity(CMD_DOWNLOAD_BEGIN, 10, "abcdefghijkl"), DONE, true},
      {"16 MiB", identity(CMD_DOWNLOAD_BEGIN, 16u << 20, "a"), DONE, true},
      {"above 16 MiB", identity(CMD_DOWNLOAD_BEGIN, (16u << 20) + 1, "a"), REJECTED, false},
  };
  for (const Case& c : cases) {
    InTempDir dir;
    LinkBench b;
    EXPECT_EQ(ask(b, c.request), c.reply) << c.name;
    EXPECT_EQ(link_download_open(*b.Link), c.open) << c.name;
    if (c.open) {
      const TransferState& t = b.Link->Transfer;
      // Stops the test here if there is no buffer, as the next check reads through the pointer.
      ASSERT_NE(t.Incoming, nullptr);
      // Zero-filled: a part no block reaches reads as zeros.
      EXPECT_EQ(t.Incoming[t.IncomingSize - 1], 0) << c.name;
    }
  }
}

// The first begin opens a download and the second is refused for its size. The refusal also gives
// up the one already open, and since no program was loaded before it, the context ends with no
// image.
TEST(Download, RefusedBeginLeavesNoImageAndNoOpenDownload) {
  InTempDir dir;
  LinkBench b;
  ASSERT_EQ(ask(b, identity(CMD_DOWNLOAD_BEGIN, 4, "a")), DONE);
  EXPECT_EQ(ask(b, identity(CMD_DOWNLOAD_BEGIN, 0xFFFFFFFFu, "a")), REJECTED);
  EXPECT_EQ(b.Ctx->Image, nullptr);
  EXPECT_EQ(b.Ctx->ImageSize, 0u);
  EXPECT_FALSE(link_download_open(*b.Link));
}

TEST(Download, IdentityMismatchClosesTheDownloadAndStoresNothing) {
  struct Case {
    const char* name;
    Bytes end;
    std::vector<Bytes> replies;
  };
  // The end's tag is compared over the bytes it carries, so "ab" matches a stored "abc", and "abc"
  // with a zero matches because the stored tag ends in one. The last case has a size but no tag,
  // which is refused as a malformed frame before any comparison.
  const Case cases[] = {
      {"size one more", identity(CMD_DOWNLOAD_END, 11, "abc"), {DECLINED}},
      {"leading part of the tag", identity(CMD_DOWNLOAD_END, 10, "ab"), {VERIFIED, DONE}},
      {"one tag byte changed", identity(CMD_DOWNLOAD_END, 10, "abd"), {DECLINED}},
      {"tag with the stored zero", cat({identity(CMD_DOWNLOAD_END, 10, "abc"), {0}}),
       {VERIFIED, DONE}},
      {"too short", cat({{CMD_DOWNLOAD_END}, u32(10)}), {REJECTED}},
  };
  for (const Case& c : cases) {
    InTempDir dir;
    LinkBench b;
    ask(b, identity(CMD_DOWNLOAD_BEGIN, 10, "abc"));
    ask(b, block(CMD_DOWNLOAD_BLOCK, 0, TEN));
    EXPECT_EQ(ask_all(b, c.end), c.replies) << c.name;
    // A verified end draws two replies and the other ends one, so the count tells whether a
    // program file is expected.
    const bool stored = c.replies.size() == 2;
    EXPECT_EQ(fs::exists(PROGRAM_FILE_NAME), stored) << c.name;
    // A refused length leaves the download open; every other end closes it.
    EXPECT_EQ(link_download_open(*b.Link), c.replies[0] == REJECTED) << c.name;
  }
}

TEST(Download, ADownloadCutShortLeavesTheStoredProgram) {
  InTempDir dir;
  write_file(PROGRAM_FILE_NAME, {0xAA});
  write_file(PRESET_FILE_NAME, {0xBB});
  LinkBench b;
  ask(b, identity(CMD_DOWNLOAD_BEGIN, 10, "abc"));
  ask(b, block(CMD_DOWNLOAD_BLOCK, 0, Bytes(TEN.begin(), TEN.begin() + 6)));
  ask(b, {3, AREA_M, 5, 0, 0x34, 0x12});  // a preset of the new program
  // The connection goes here: the next start finds the last whole program
  // with its own presets.
  EXPECT_EQ(file_bytes(PROGRAM_FILE_NAME), (Bytes{0xAA}));
  EXPECT_EQ(file_bytes(PRESET_FILE_NAME), (Bytes{0xBB}));
}

// A preset sent during a download belongs to the incoming program, so it waits in the pending file
// while the preset file keeps 0xBB. A verified end puts it in place; a declined end throws it
// away. Either way the pending file is gone afterwards, so it cannot leak into a later download.
TEST(Download, TheNewProgramTakesItsOwnPresetsOnlyWhenStored) {
  InTempDir dir;
  write_file(PROGRAM_FILE_NAME, {0xAA});
  write_file(PRESET_FILE_NAME, {0xBB});
  LinkBench b;
  ask(b, identity(CMD_DOWNLOAD_BEGIN, 10, "abc"));
  ask(b, block(CMD_DOWNLOAD_BLOCK, 0, TEN));
  ask(b, {3, AREA_M, 5, 0, 0x34, 0x12});
  EXPECT_EQ(file_bytes(PRESET_FILE_NAME), (Bytes{0xBB}));
  EXPECT_EQ(ask_all(b, identity(CMD_DOWNLOAD_END, 10, "abc")), (std::vector<Bytes>{VERIFIED, DONE}));
  EXPECT_EQ(file_bytes(PROGRAM_FILE_NAME), TEN);
  // The record is the request without its leading 3, followed by two zero bytes.
  EXPECT_EQ(file_bytes(PRESET_FILE_NAME), (Bytes{AREA_M, 5, 0, 0x34, 0x12, 0, 0}));
  EXPECT_FALSE(fs::exists(PENDING_PRESET_FILE_NAME));

  // A declined end keeps the stored program and its presets.
  ask(b, identity(CMD_DOWNLOAD_BEGIN, 10, "abc"));
  ask(b, {3, AREA_M, 6, 0, 1, 0});
  // The tag differs, so the preset for 6 is discarded and the record for 5 from the first download
  // stays.
  EXPECT_EQ(ask(b, identity(CMD_DOWNLOAD_END, 10, "xyz")), DECLINED);
  EXPECT_EQ(file_bytes(PRESET_FILE_NAME), (Bytes{AREA_M, 5, 0, 0x34, 0x12, 0, 0}));
  EXPECT_FALSE(fs::exists(PENDING_PRESET_FILE_NAME));
}

// The begin leaves an image that is not yet whole. A cycle in that state may not use up the step
// request or stop the run state, and it may not report the unfinished image as a fault.
TEST(Download, NoPassRunsWhileTheImageIsFilling) {
  InTempDir dir;
  LinkBench b;
  RuntimeContext& ctx = *b.Ctx;
  ctx.RunFlag = 1;
  ask(b, identity(CMD_DOWNLOAD_BEGIN, 4, "a"));
  ctx.StepRequest = 1;
  run_cycle_without_pass(ctx);
  // The run state and the single-cycle request wait for a whole program.
  EXPECT_EQ(ctx.RunFlag, 1u);
  EXPECT_EQ(ctx.StepRequest, 1u);
  EXPECT_EQ(ctx.ColdStartRequest, 0u);
  EXPECT_EQ(ctx.M[M_FAULT_CODE], 0);
}

// A download that does not end verified never takes the program's place:
// the one loaded before the begin is there again, and the status says the
// program runs only while no download is open.
TEST(Download, TheProgramBeforeTheBeginStaysUnlessTheEndIsVerified) {
  struct Case {
    const char* name;
    std::uint32_t silence_ms;  // passes of time before the end, if any
    Bytes end;                 // empty: no end is sent
    bool replaced;
  };
  // The limit itself counts as too long: a silence of DOWNLOAD_IDLE_MS - 1 still lets the end
  // verify, while DOWNLOAD_IDLE_MS closes the download without an end.
  const Case cases[] = {
      {"declined end", 0, identity(CMD_DOWNLOAD_END, 10, "xyz"), false},
      {"silent just under the limit, then verified", DOWNLOAD_IDLE_MS - 1,
       identity(CMD_DOWNLOAD_END, 10, "abc"), true},
      {"silent for the limit", DOWNLOAD_IDLE_MS, {}, false},
      {"verified", 0, identity(CMD_DOWNLOAD_END, 10, "abc"), true},
  };
  const Bytes status{CMD_RUN_CONTROL, RUN_STATUS};
  for (const Case& c : cases) {
    InTempDir dir;
    LinkBench b;
    RuntimeContext& ctx = *b.Ctx;
    // The old program differs from TEN in both length and content, so the image comparison below
    // tells the two apart.
    ctx.Image.reset(new std::uint8_t[2]{0xAA, 0xBB});
    ctx.ImageSize = 2;
    ctx.RunFlag = 1;
    ask(b, identity(CMD_DOWNLOAD_BEGIN, 10, "abc"));
    ask(b, block(CMD_DOWNLOAD_BLOCK, 0, TEN));
    // The status answers 0 although RunFlag is 1, because the download is open.
    EXPECT_EQ(ask(b, status), (Bytes{REPLY_DONE, 0})) << c.name;
    // The clock is moved by hand, and link_poll is the call that notices the silence and closes
    // the download; moving the time alone would change nothing in the case without an end.
    ctx.Time.ManualMs += c.silence_ms;
    link_poll(ctx, *b.Link);
    if (!c.end.empty()) ask_all(b, c.end);
    EXPECT_FALSE(link_download_open(*b.Link)) << c.name;
    const Bytes image(ctx.Image.get(), ctx.Image.get() + ctx.ImageSize);
    EXPECT_EQ(image, c.replaced ? TEN : (Bytes{0xAA, 0xBB})) << c.name;
    // The run state survives both outcomes: the status is 1 again with either the new program or
    // the old one.
    EXPECT_EQ(ask(b, status), (Bytes{REPLY_DONE, 1})) << c.name;
  }
}

// Verifying and storing have separate replies, and the directory makes only the second step fail.
// The new image stays loaded and a cold start is still requested, although no program file holds
// it.
TEST(Download, StoreFailureAfterVerificationKeepsTheImage) {
  InTempDir dir;
  LinkBench b;
  ask(b, identity(CMD_DOWNLOAD_BEGIN, 3, "a"));
  ask(b, block(CMD_DOWNLOAD_BLOCK, 0, {1, 2, 3}));
  fs::create_directory(PROGRAM_FILE_NAME);  // no file can take this name
  EXPECT_EQ(ask_all(b, identity(CMD_DOWNLOAD_END, 3, "a")), (std::vector<Bytes>{VERIFIED, REJECTED}));
  EXPECT_EQ(b.Ctx->ImageSize, 3u);
  EXPECT_EQ(b.Ctx->ColdStartRequest, 1u);
  EXPECT_FALSE(link_download_open(*b.Link));
}

TEST(ReadBack, IsBoundedByTheIdentityAndTheImage) {
  LinkBench b;
  load_image(*b.Ctx, TEN.data(), 10);
  // A loaded image has no identity until one is set, so at first only a read of length 0 passes.
  // Later, 8 + 2 = 10 just fits and 8 + 3 does not. Offset 0xFFFFFFFF plus 2 wraps to 1 in 32 bits
  // and would look in range if the sum were compared. With an identity of 20, the read up to 5 +
  // 10 = 15 is inside the identity but beyond the 10-byte image, so both limits have to hold.
  converse(b, {
      {"compare after a start", identity(CMD_COMPARE_IDENTITY, 10, "x"), {DECLINED}},
      {"length 1 after a start", read_block(0, 1), {REJECTED}},
      {"length 0 after a start", read_block(0, 0), {DONE}},
      {"set identity", identity(CMD_SET_IDENTITY, 10, "prog"), {DONE}},
      {"compare", identity(CMD_COMPARE_IDENTITY, 10, "prog"), {DONE}},
      {"compare shorter tag", identity(CMD_COMPARE_IDENTITY, 10, "pr"), {DONE}},
      {"compare other size", identity(CMD_COMPARE_IDENTITY, 9, "prog"), {DECLINED}},
      {"compare no tag", cat({{CMD_COMPARE_IDENTITY}, u32(10)}), {REJECTED}},
      {"read all", read_block(0, 10), {cat({DONE, TEN})}},
      {"read tail", read_block(8, 2), {{0, 9, 10}}},
      {"read past", read_block(8, 3), {REJECTED}},
      {"offset wraps", read_block(0xFFFFFFFFu, 2), {REJECTED}},
      {"eight bytes", {CMD_READ_BLOCK, 0, 0, 0, 0, 1, 0, 0}, {REJECTED}},
      // An identity larger than the image never lets a read past the buffer.
      {"identity larger than the image", identity(CMD_SET_IDENTITY, 20, "prog"), {DONE}},
      {"read past the image", read_block(5, 10), {REJECTED}},
  });
  EXPECT_FALSE(link_download_open(*b.Link));
}

// The download is still open, so this also shows that an image can be read while it fills. One
// status byte precedes the data: 65534 bytes give a reply of 65535, the largest expected here, and
// one byte more is refused. Image offset 1000, where the block begins, is therefore at
// reply[1001].
TEST(ReadBack, LargeBlocksComeWhole) {
  InTempDir dir;
  LinkBench b;
  const std::uint32_t size = 70000;
  ask(b, identity(CMD_DOWNLOAD_BEGIN, size, "big"));
  ASSERT_EQ(ask(b, block(CMD_DOWNLOAD_BLOCK, 1000, Bytes(1000, 0x42))), DONE);
  const Bytes reply = ask(b, read_block(0, 65534));
  ASSERT_EQ(reply.size(), 65535u);
  EXPECT_EQ(reply[1000], 0);
  EXPECT_EQ(reply[1001], 0x42);
  EXPECT_EQ(ask(b, read_block(0, 65535)), REJECTED);
}

TEST(Upload, APageFileArrivesInOrderAndTheUploadCloses) {
  InTempDir dir;
  LinkBench b;
  write_file("vhtml/page.htm", {9, 9, 9});
  ASSERT_EQ(ask(b, file_begin(150, "page.htm")), DONE);
  EXPECT_FALSE(fs::exists("vhtml/page.htm"));  // gone before any block
  const Bytes first(100, 'a'), second(50, 'b');
  // Offset 150 plus 1 is beyond the announced 150, and the next frame announces 3 bytes but
  // carries 1. These refusals leave the upload open, since the end that follows is accepted; a
  // second end finds nothing open.
  converse(b, {
      {"first block", block(CMD_FILE_BLOCK, 0, first), {DONE}},
      {"second block", block(CMD_FILE_BLOCK, 100, second), {DONE}},
      {"past the size", block(CMD_FILE_BLOCK, 150, {1}), {REJECTED}},
      {"longer than its frame", cat({{CMD_FILE_BLOCK}, u32(0), u32(3), {1}}), {REJECTED}},
      {"end", {CMD_FILE_END}, {DONE}},
      {"second end", {CMD_FILE_END}, {REJECTED}},
      {"block after the end", block(CMD_FILE_BLOCK, 0, {1}), {REJECTED}},
  });
  EXPECT_EQ(file_bytes("vhtml/page.htm"), cat({first, second}));
}

// Neither upload is ended. The bytes can be read from disk once a block is acknowledged, and the
// second begin is accepted while the first upload is still open.
TEST(Upload, SubdirectoriesAreMadeAndBothSeparatorsServe) {
  InTempDir dir;
  LinkBench b;
  ASSERT_EQ(ask(b, file_begin(2, "img\\logo.gif")), DONE);
  EXPECT_EQ(ask(b, block(CMD_FILE_BLOCK, 0, {1, 2})), DONE);
  EXPECT_EQ(file_bytes("vhtml/img/logo.gif"), (Bytes{1, 2}));
  // A zero byte ends the name.
  ASSERT_EQ(ask(b, file_begin(1, std::string("a.htm\0junk", 10))), DONE);
  EXPECT_EQ(ask(b, block(CMD_FILE_BLOCK, 0, {7})), DONE);
  EXPECT_EQ(file_bytes("vhtml/a.htm"), (Bytes{7}));
}

TEST(Upload, ABlockThatFailsClosesTheUpload) {
  struct Case {
    const char* name;
    // Runs between the accepted begin and the block, so the failure strikes an upload that is
    // already open.
    void (*spoil)();
    Bytes data;
  };
  // Unlike a block outside the announced size, these close the upload. An empty block does so with
  // nothing spoiled; in the other cases the file cannot be opened, as its directory is gone or a
  // directory has its name.
  const Case cases[] = {
      {"zero-length block", [] {}, {}},
      {"page directory gone", [] { fs::remove_all(PAGE_DIRECTORY); }, {1}},
      {"a directory in the way", [] { fs::create_directories("vhtml/x.htm"); }, {1}},
  };
  for (const Case& c : cases) {
    InTempDir dir;
    LinkBench b;
    ASSERT_EQ(ask(b, file_begin(10, "x.htm")), DONE) << c.name;
    c.spoil();
    EXPECT_EQ(ask(b, block(CMD_FILE_BLOCK, 0, c.data)), REJECTED) << c.name;
    EXPECT_EQ(ask(b, {CMD_FILE_END}), REJECTED) << c.name << ": the upload is closed";
  }
}

TEST(Upload, NamesThatLeaveThePageDirectoryWriteAndDeleteNothing) {
  // With 254 characters the path would need 6 + 254 + 1 = 261 bytes, one too many.
  const std::string long_name(254, 'n');
  const char* names[] = {"..\\secret.txt", "../secret.txt", "a/../../secret.txt", "sub\\..",
                         "C:secret.txt", "c:\\secret.txt", "",
                         "dir/", long_name.c_str()};
  for (const char* name : names) {
    InTempDir dir;
    write_file("secret.txt", {1});
    write_file("vhtml/keep.htm", {2});
    LinkBench b;
    const std::string n(name);
    // The empty name is sent as a lone zero byte, so the frame does have a name field; a frame
    // without one is tried at the end of the test.
    const Bytes request = n.empty() ? cat({{CMD_FILE_BEGIN}, u32(1), {0}}) : file_begin(1, n);
    EXPECT_EQ(ask(b, request), REJECTED) << name;
    // The refused begin opened no upload, so the block has nowhere to go.
    EXPECT_EQ(ask(b, block(CMD_FILE_BLOCK, 0, {3})), REJECTED) << name;
    EXPECT_EQ(file_bytes("secret.txt"), (Bytes{1})) << name;
    EXPECT_EQ(file_bytes("vhtml/keep.htm"), (Bytes{2})) << name;
  }
  // The longest name that still fits in 260 bytes with "vhtml/" and the NUL.
  InTempDir dir;
  LinkBench b;
  EXPECT_EQ(ask(b, file_begin(1, std::string(253, 'n'))), DONE);
  EXPECT_EQ(ask(b, cat({{CMD_FILE_BEGIN}, u32(1)})), REJECTED);  // no name at all
}

TEST(Upload, ClearFilesKeepsSubdirectoriesAndAnOpenUpload) {
  InTempDir dir;
  LinkBench b;
  write_file("vhtml/a.htm", {1});
  write_file("vhtml/b.gif", {2});
  fs::create_directories("vhtml/sub");
  write_file("vhtml/sub/c.htm", {3});
  ASSERT_EQ(ask(b, file_begin(4, "d.htm")), DONE);
  EXPECT_EQ(ask(b, {CMD_CLEAR_FILES}), DONE);
  EXPECT_FALSE(fs::exists("vhtml/a.htm"));
  EXPECT_FALSE(fs::exists("vhtml/b.gif"));
  EXPECT_TRUE(fs::exists("vhtml/sub/c.htm"));
  // Clearing removed the files around it, but the upload begun before still takes its first block.
  EXPECT_EQ(ask(b, block(CMD_FILE_BLOCK, 0, {4})), DONE);
  // A missing page directory counts as already clear, and extra bytes after the code are ignored.
  fs::remove_all(PAGE_DIRECTORY);
  EXPECT_EQ(ask(b, {CMD_CLEAR_FILES, 1, 2}), DONE);
}

}  // namespace
