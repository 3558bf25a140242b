/*
 * Feeds made-up timed reads through decode_keys and compares the joined output with the keys
 * expected. A KeyDecoder carries an unfinished escape sequence from one read to the next, so the
 * reads of a case must go in order. Ticks are plain numbers, so no case really waits.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/keys.hpp"

namespace {

// Bytes as read at one tick; an empty read is a look that found nothing.
struct Read {
  std::uint32_t tick;
  std::string bytes;
};

std::string decode(KeyDecoder& d, const std::vector<Read>& reads) {
  std::string keys;
  for (const Read& r : reads) {
    // One more than the bytes read, as an Esc held from before may come out too: "[A" read at W
    // gives three keys, and an empty read can give one.
    std::vector<std::uint8_t> out(r.bytes.size() + 1);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(r.bytes.data());
    const std::size_t n = decode_keys(d, bytes, r.bytes.size(), r.tick, out.data());
    keys.append(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return keys;
}

TEST(KeyDecoder, Table) {
  struct Case {
    const char* what;
    std::vector<Read> reads;
    std::string keys;
  };
  // Cases count from the wait itself to pin its edge: a lone Esc is still held at W - 1 and
  // delivered at W.
  const std::uint32_t W = ESC_WAIT_MS;
  const Case cases[] = {
      {"letters in upper case", {{0, "rSx1"}}, "RSX1"},
      {"lone Esc waits", {{0, "\x1b"}, {W - 1, ""}}, ""},
      {"lone Esc after the wait", {{0, "\x1b"}, {W - 1, ""}, {W, ""}}, "\x1b"},
      {"arrow key", {{0, "\x1b[A"}, {2 * W, ""}}, ""},
      {"arrow key split over reads", {{0, "\x1b"}, {1, "["}, {2, "B"}, {3 * W, ""}}, ""},
      {"application cursor key", {{0, "\x1bOA"}, {2 * W, ""}}, ""},
      {"F1 and F5", {{0, "\x1bOP\x1b[15~"}, {2 * W, ""}}, ""},
      {"Linux console F1", {{0, "\x1b[[A"}, {2 * W, ""}}, ""},
      {"modified arrow then r", {{0, "\x1b[1;5Cr"}}, "R"},
      {"Esc then a letter at once", {{0, "\x1bs"}}, "\x1bS"},
      {"Esc Esc", {{0, "\x1b\x1b"}, {W, ""}}, "\x1b\x1b"},
      {"'[' typed long after Esc", {{0, "\x1b"}, {W, "[A"}}, "\x1b[A"},
      {"broken-off sequence does not eat the next key", {{0, "\x1b["}, {W, "r"}}, "R"},
      {"control byte breaks a sequence", {{0, "\x1b[1\nr"}}, "\nR"},
      {"Esc inside a sequence starts anew", {{0, "\x1b[1\x1b"}, {W, ""}}, "\x1b"},
      {"tick wrap", {{0xFFFFFFF0u, "\x1b"}, {0xFFFFFFF0u + W - 1, ""}, {0xFFFFFFF0u + W, ""}},
       "\x1b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh for each case, or the Esc still held after "lone Esc waits" would leak into the next.
    KeyDecoder d;
    EXPECT_EQ(decode(d, c.reads), c.keys);
  }
}

}  // namespace
