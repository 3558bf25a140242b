// The compiler's texts: messages, the source map and the listing.
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "tools/asm/asm.hpp"
#include "tools/st/st.hpp"

// Renders compiler results as text and reads one of those texts back: map_lookup parses the lines
// that format_map writes, so the two must change together. Map offsets are printed through hex,
// which st_listing also uses to match map entries against disassembled lines.
std::string format_message(const std::string& file, const StMessage& m) {
  return file + ":" + std::to_string(m.Line) + ":" + std::to_string(m.Column) + ": "
         + (m.Severity == ST_ERROR ? "error: " : m.Severity == ST_WARNING ? "warning: " : "note: ") + m.Text;
}

namespace {

// Pads to four digits but does not cut longer values: 12 gives "000C" and 65536 gives "10000".
std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04X", v);
  return buf;
}

const std::string& file_of(const std::vector<std::string>& files, std::uint16_t k) {
  return files[k < files.size() ? k : 0];
}

}  // namespace

std::string format_map(const std::vector<std::string>& files, const StProgram& p) {
  std::string out = "; offset source (" + p.Name + ")\n";
  for (const StMapEntry& e : p.Map) out += hex(e.Offset) + " " + file_of(files, e.File) + ":" + std::to_string(e.Line) + "\n";
  return out;
}

std::string st_listing(const std::vector<std::string>& files, const StProgram& p) {
  const std::string text = disassemble(p.Image.data(), static_cast<std::uint32_t>(p.Image.size()));
  std::istringstream in(text);
  std::string line, out;
  std::size_t next = 0;
  while (std::getline(in, line)) {
    // The disassembler ends each step's line with "; OFFSET".
    const std::size_t semi = line.rfind("; ");
    // Only the entry at next is compared, so p.Map must follow the order of the disassembly; an
    // entry that matches no line holds back those after it. Offset 12 matches a line ending in ";
    // 000C".
    if (semi != std::string::npos && next < p.Map.size() && line.substr(semi + 2) == hex(p.Map[next].Offset)) {
      line += "  " + file_of(files, p.Map[next].File) + ":" + std::to_string(p.Map[next].Line);
      ++next;
    }
    out += line + "\n";
  }
  return out;
}

// Matches the exact offset, not the nearest one below. Returns 0 when there is none and leaves
// file unchanged.
std::uint32_t map_lookup(const std::string& map_text, std::uint32_t offset, std::string& file) {
  std::istringstream in(map_text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == ';') continue;
    const std::size_t space = line.find(' ');
    const std::size_t colon = line.rfind(':');
    if (space == std::string::npos || colon == std::string::npos || colon < space) continue;
    unsigned long at = 0;
    if (std::sscanf(line.c_str(), "%lx", &at) != 1 || at != offset) continue;
    file = line.substr(space + 1, colon - space - 1);
    return static_cast<std::uint32_t>(std::strtoul(line.c_str() + colon + 1, nullptr, 10));
  }
  return 0;
}
