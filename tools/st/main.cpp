// veltrona-st: compiles a Structured Text program into a program image, with
// the equivalent assembly, the source map and the symbol file on request.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/st/st.hpp"
#include "veltrona_version.hpp"

namespace {

// Turns the command line into StOptions and a list of source texts, passes both to
// compile_st_files, and writes the parts of the resulting StProgram that were asked for. Options
// are checked before a source is opened, and all sources are read before compiling starts.
// Messages go to stderr and the listing to stdout, so the listing can be piped on its own. The
// position of a file in the sources list is its identity later on: messages, map and listing refer
// to files by that index.
constexpr int EXIT_ERRORS = 1;  // the program has errors: nothing written
constexpr int EXIT_USAGE = 2;   // bad command line, or a file that cannot be read or written

// Succeeds only for exactly three conversions: "0-99" gives 3, while "0-99x" also fills extra,
// gives 4 and is refused. On failure out is left as it was. Callers pass limits of at most 9999,
// so both casts fit in 16 bits.
bool parse_range(const std::string& text, std::uint32_t limit, StRange& out) {
  unsigned first = 0, last = 0;
  char dash = 0, extra = 0;
  if (std::sscanf(text.c_str(), "%u%c%u%c", &first, &dash, &last, &extra) != 3 || dash != '-') return false;
  if (first > last || last > limit) return false;
  out.First = static_cast<std::uint16_t>(first);
  out.Last = static_cast<std::uint16_t>(last);
  return true;
}

// "M8000-8999,C800-899,L8000-8999,F8000-F8999": a range per area letter; the
// areas not named keep their default.
bool parse_retain(const std::string& text, StRetainRanges& out) {
  std::istringstream parts(text);
  std::string part;
  // Empty text yields no parts and returns true, leaving all the defaults. When a letter is
  // repeated, the later range replaces the earlier one.
  while (std::getline(parts, part, ',')) {
    if (part.size() < 2) return false;
    std::string digits = part.substr(1);
    const std::size_t dash = digits.find('-');
    // Drops an area letter repeated after the dash, since parse_range takes digits only:
    // "F8000-F8999" leaves "8000-F8999" here, which becomes "8000-8999". A different letter there
    // stays and makes parse_range refuse the part.
    if (dash != std::string::npos && dash + 1 < digits.size() && digits[dash + 1] == part[0]) digits.erase(dash + 1, 1);
    StRange* r = part[0] == 'M' ? &out.M : part[0] == 'C' ? &out.C : part[0] == 'L' ? &out.L : part[0] == 'F' ? &out.F : nullptr;
    if (r == nullptr || !parse_range(digits, 9999, *r)) return false;
  }
  return true;
}

// Writes through a temporary name and renames, so a failed write leaves no
// partial file behind.
bool write_whole(const std::string& path, const std::string& bytes) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered, so a late failure such as a full disk shows in the
    // check below; the destructor would close without reporting it.
    out.close();
    if (!out) {
      std::remove(tmp.c_str());
      return false;
    }
  }
  // The temporary file sits in the same directory as the target, and path changes only once all
  // the bytes are written.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

// Without any output named, the image goes beside the source, named after it.
std::string default_image(const std::string& source) {
  std::filesystem::path p(source);
  p.replace_extension(".bin");
  return p.string();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Compiles an IEC 61131-3 Structured Text program into a Veltrona program image.", "veltrona-st"};
  app.set_version_flag("--version", std::string("veltrona-st ") + VELTRONA_VERSION);
  // One help that shows the build options too.
  app.set_help_flag();
  app.set_help_all_flag("-h,--help", "print this help and exit");
  app.require_subcommand(1);
  CLI::App* build = app.add_subcommand("build", "compile FILE.st [MORE.st ...] into an image (FILE.bin beside the first unless -o, --map, --symbols or --listing is given)");
  std::vector<std::string> sources;
  std::string output, map_path, symbols_path, alloc = "1000-9999", timers = "0-99";
  std::string retain = "M8000-8999,C800-899,L8000-8999,F8000-8999";
  bool listing = false;
  build->add_option("sources", sources, "the Structured Text files (their PROGRAMs, blocks, functions, types, configuration)")->required();
  build->add_option("-o,--output", output, "the image to write (FILE.bin)");
  build->add_flag("--listing", listing, "print the equivalent assembly on standard output");
  build->add_option("--map", map_path, "write the source map (image offset -> file:line)");
  build->add_option("--symbols", symbols_path, "write the symbol file (names, types, cells, Modbus addresses)");
  build->add_option("--alloc", alloc, "indexes of M, L, F and C for unlocated variables")->capture_default_str();
  build->add_option("--timers", timers, "timer numbers for TON, TOF and TP instances")->capture_default_str();
  build->add_option("--retain", retain, "the run-time's retained cells, where VAR RETAIN variables go")->capture_default_str();
  CLI::App* check = app.add_subcommand("check", "compile FILE.st [MORE.st ...] for its messages only: nothing is written, and a library (blocks and functions, no PROGRAM) is accepted");
  check->add_option("sources", sources, "the Structured Text files")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    // Help and version also arrive as a ParseError, with code 0. The library's other codes become
    // EXIT_USAGE, so that 1 keeps meaning errors in the program.
    return code == 0 ? 0 : EXIT_USAGE;
  }
  StOptions options;
  // These checks also run for the check command, which has no such options and so passes the
  // defaults through them.
  if (!parse_range(alloc, 9999, options.Alloc)) {
    std::fprintf(stderr, "veltrona-st: --alloc %s is not FIRST-LAST within 0-9999\n", alloc.c_str());
    return EXIT_USAGE;
  }
  if (!parse_range(timers, 99, options.Timers)) {
    std::fprintf(stderr, "veltrona-st: --timers %s is not FIRST-LAST within 0-99\n", timers.c_str());
    return EXIT_USAGE;
  }
  if (!parse_retain(retain, options.Retain)) {
    std::fprintf(stderr, "veltrona-st: --retain %s is not a list of M, C, L or F ranges (M8000-8999,C800-899)\n",
                 retain.c_str());
    return EXIT_USAGE;
  }
  options.CheckOnly = check->parsed();
  // Asking for just a map, symbols or a listing leaves output empty, and an empty output means no
  // image is written. sources[0] exists because the option is required.
  if (!options.CheckOnly && output.empty() && map_path.empty() && symbols_path.empty() && !listing) output = default_image(sources[0]);
  std::vector<std::string> texts;
  for (const std::string& source : sources) {
    std::ifstream in(source, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "veltrona-st: cannot read %s\n", source.c_str());
      return EXIT_USAGE;
    }
    std::stringstream text;
    // An empty file sets the fail state of text, yet str() still gives an empty string, so it is
    // compiled as empty text and texts stays in step with sources.
    text << in.rdbuf();
    texts.push_back(text.str());
  }
  StProgram program;
  const StResult r = compile_st_files(texts, options, program);
  // Printed before the result is tested, so warnings appear on success too. A file index outside
  // the list falls back to the first source.
  for (const StMessage& m : program.Messages)
    std::fprintf(stderr, "%s\n", format_message(sources[m.File < sources.size() ? m.File : 0], m).c_str());
  if (r != StResult::Ok) return EXIT_ERRORS;
  if (options.CheckOnly) return 0;
  // The outputs are written in turn: if the map or symbols fail, files written earlier stay in
  // place.
  if (!output.empty()
      && !write_whole(output, std::string(program.Image.begin(), program.Image.end()))) {
    std::fprintf(stderr, "veltrona-st: cannot write %s\n", output.c_str());
    return EXIT_USAGE;
  }
  if (!map_path.empty() && !write_whole(map_path, format_map(sources, program))) {
    std::fprintf(stderr, "veltrona-st: cannot write %s\n", map_path.c_str());
    return EXIT_USAGE;
  }
  if (!symbols_path.empty() && !write_whole(symbols_path, format_symbols(program, options, sources))) {
    std::fprintf(stderr, "veltrona-st: cannot write %s\n", symbols_path.c_str());
    return EXIT_USAGE;
  }
  if (listing) std::fputs(st_listing(sources, program).c_str(), stdout);
  return 0;
}
