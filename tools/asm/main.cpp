// veltrona-asm: build a program text into an image, print an image as text,
// or check an image for what the run-time would fault on.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/asm/asm.hpp"
#include "veltrona_version.hpp"

namespace {

// Picks one of three commands from the command line and turns its outcome into the exit status.
// Each command reads its whole input file into memory, hands it to the assembler, disassembler or
// checker, and prints or writes the result. Listings and findings go to stdout, while assembly
// errors and file errors go to stderr. The image size is checked before it is narrowed to the 32
// bits that the image functions take.
constexpr int EXIT_FINDINGS = 1;  // errors in the text, or findings in the image
constexpr int EXIT_USAGE = 2;     // bad command line or a file that cannot be read or written

constexpr const char* USAGE =
    "usage: veltrona-asm build FILE.vasm -o OUT.bin\n"
    "       veltrona-asm dis IMAGE.bin\n"
    "       veltrona-asm check IMAGE.bin\n"
    "       veltrona-asm --help | --version\n";

constexpr const char* HELP =
    "\n"
    "  build  assemble a program text into an image (errors as file:line:column)\n"
    "  dis    print an image as program text; building the text gives the same bytes\n"
    "  check  list what the run-time would fault on and what a compiler must ensure,\n"
    "         and warn about likely mistakes (an accumulator used before any load);\n"
    "         an image with warnings only is clean\n"
    "\n"
    "Exit status: 0 done (check: clean); 1 errors in the text or findings in the\n"
    "image; 2 bad command line or a file that cannot be read or written.\n";

// For bad command lines only; the help command prints the same text to stdout and exits with 0.
int usage() {
  std::fputs(USAGE, stderr);
  return EXIT_USAGE;
}

// 0, or -1 when the file cannot be opened, -2 when it cannot be read whole.
int read_file(const char* path, std::vector<std::uint8_t>& out) {
  // Binary mode keeps line ends and zero bytes unchanged.
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return -1;
  std::uint8_t buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  // fread returns 0 both at the end and on an error, so ferror tells them apart; it must be asked
  // before the file is closed. An empty file succeeds with no bytes.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  return failed ? -2 : 0;
}

// 0, or -1 when the file cannot be created, -2 when the write falls short (the
// partial file is removed).
int write_file(const char* path, const std::vector<std::uint8_t>& bytes) {
  // Empties an existing file at once, so a later failure loses its old content as well.
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return -1;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Buffered bytes may reach the disk only now, so a full disk can show up first in fclose. It is
  // a statement of its own so that the file is closed after a short write too.
  const bool closed = std::fclose(f) == 0;
  if (written && closed) return 0;
  std::remove(path);
  return -2;
}

bool read_input(const char* path, std::vector<std::uint8_t>& out) {
  if (read_file(path, out) == 0) return true;
  std::fprintf(stderr, "veltrona-asm: cannot read %s\n", path);
  return false;
}

bool image_fits(const char* path, const std::vector<std::uint8_t>& bytes) {
  // 4294967295 bytes still fit; one more would turn into size 0 in the callers' cast.
  if (bytes.size() <= 0xFFFFFFFFu) return true;
  std::fprintf(stderr, "veltrona-asm: %s is too large for an image\n", path);
  return false;
}

int build(const char* source, const char* output) {
  std::vector<std::uint8_t> text;
  if (!read_input(source, text)) return EXIT_USAGE;
  std::vector<std::uint8_t> image;
  std::vector<AsmError> errors;
  // Building the string from both ends of the data keeps zero bytes. Nothing has been written yet,
  // so errors in the text leave an existing output file untouched.
  if (assemble(std::string(text.begin(), text.end()), image, errors) != 0) {
    for (const AsmError& e : errors) std::fprintf(stderr, "%s\n", format_error(source, e).c_str());
    return EXIT_FINDINGS;
  }
  if (write_file(output, image) != 0) {
    std::fprintf(stderr, "veltrona-asm: cannot write %s\n", output);
    return EXIT_USAGE;
  }
  return 0;
}

int dis(const char* path) {
  std::vector<std::uint8_t> image;
  // The order matters: the size is only known after the read, and the cast below relies on it
  // fitting.
  if (!read_input(path, image) || !image_fits(path, image)) return EXIT_USAGE;
  const std::string text = disassemble(image.data(), static_cast<std::uint32_t>(image.size()));
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

int check(const char* path) {
  std::vector<std::uint8_t> image;
  if (!read_input(path, image) || !image_fits(path, image)) return EXIT_USAGE;
  std::vector<Finding> findings;
  check_image(image.data(), static_cast<std::uint32_t>(image.size()), findings);
  for (const Finding& f : findings) std::printf("%s: %s\n", path, format_finding(f).c_str());
  // Asks image_clean and not whether the list is empty: an image with warnings only has its
  // warnings printed, is then called clean and gives status 0.
  const bool clean = image_clean(findings);
  if (clean) std::printf("%s: clean\n", path);
  return clean ? 0 : EXIT_FINDINGS;
}

}  // namespace

int main(int argc, char** argv) {
  // argc is compared first in each test, so that no missing argument is read.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0
                    || std::strcmp(argv[1], "help") == 0)) {
    std::fputs(USAGE, stdout);
    std::fputs(HELP, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("veltrona-asm %s\n", VELTRONA_VERSION);
    return 0;
  }
  // The order is fixed: the source comes before -o and the output last, which makes five with the
  // program name.
  if (argc == 5 && std::strcmp(argv[1], "build") == 0 && std::strcmp(argv[3], "-o") == 0) {
    return build(argv[2], argv[4]);
  }
  if (argc == 3 && std::strcmp(argv[1], "dis") == 0) return dis(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "check") == 0) return check(argv[2]);
  // Reached by an unknown command and by a known one with the wrong number of arguments.
  return usage();
}
