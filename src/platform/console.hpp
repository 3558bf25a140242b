#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

// The terminal modes found at start, kept to be put back.
struct SavedTerminal;
struct SavedTerminalFree {
  void operator()(SavedTerminal* saved) const;
};

// The keyboard is stdin. When stdin is a terminal it is switched to byte-at-a-time reading without echo, and the modes found are
// put back when the record goes, so every way out of the run-time leaves the
// terminal as it was. A pipe or a file is read as it is; when it ends, reading
// stops and the run-time goes on.
struct ConsoleInput {
  ConsoleInput() = default;
  ConsoleInput(const ConsoleInput&) = delete;
  ConsoleInput& operator=(const ConsoleInput&) = delete;
  ~ConsoleInput();

  bool Readable = false;  // false before opening, after the input ended, or when it cannot be read
  std::unique_ptr<SavedTerminal, SavedTerminalFree> Saved;  // null: the modes were not changed
};

// Prepares stdin for key reading. The controlling terminal of a background
// job is not read at all, since reading it would stop the process; every
// other terminal is read.
void open_console_input(ConsoleInput& in);

// Reads the bytes waiting on the console, at most cap of them, without ever
// waiting. Returns how many were read; 0 when none are waiting.
std::size_t read_console_keys(ConsoleInput& in, std::uint8_t* bytes, std::size_t cap);

// Writes the whole text to stdout, waiting as long as it takes: used for the
// start-up messages, which must not be lost.
void console_write_all(const char* text, std::size_t size);

// Writes the text to stdout only when stdout can take it at once. Returns
// false, having written nothing, when it cannot.
bool console_try_write(const char* text, std::size_t size);

// Writes the text to stderr only when stderr can take it at once, so a log
// nobody reads never holds up the controller. Returns false, having written
// nothing, when it cannot.
bool error_try_write(const char* text, std::size_t size);

// True when stderr is a terminal.
bool stderr_is_terminal();

// The status line. Writing it on every pass would tie the cycle time to the
// console's speed, and a console nobody reads would stop the controller; so on
// a terminal a line is written when its marks or code change, and otherwise
// about every STATUS_INTERVAL_MS, and a line the console cannot take at once
// is skipped. Into a file or a journal, where nobody watches the counter run,
// a whole line goes out only when the marks or the code change, and one a
// minute shows the pass counter has moved on.
constexpr std::uint32_t STATUS_INTERVAL_MS = 50;
constexpr std::uint32_t STATUS_QUIET_INTERVAL_MS = 60000;

struct StatusLine {
  bool Written = false;          // a line has been written
  char Mark = 0;                 // R/S mark of the last line written
  char Fault = 0;                // fault mark of the last line written
  std::uint16_t Code = 0;        // fault code of the last line written
  std::uint32_t WrittenTick = 0;
  bool Refused = false;          // the console could not take the last line
  std::uint32_t RefusedTick = 0;
  bool Terminal = true;          // false: the quiet policy, lines ending in "\n"
};

// Prepares the status line for stdout as it is: a terminal or not.
void open_status_line(StatusLine& line);

// True when a line with these marks and code is to be written at tick now.
// After a refusal the console is not tried again within the same millisecond,
// so a blocked console costs one look per millisecond, not one per pass.
bool status_line_due(const StatusLine& line, char mark, char fault, std::uint16_t code,
                     std::uint32_t now);

// "%c - %c - %4.4X - %u" and end ("\r" on a terminal, "\n" otherwise) into
// text (at least STATUS_TEXT_SIZE bytes): its length.
constexpr std::size_t STATUS_TEXT_SIZE = 32;
std::size_t format_status_line(char* text, char mark, char fault, std::uint16_t code,
                               std::uint32_t counter, char end = '\r');

// Writes the line when it is due: the whole decision, formatting and write.
void show_status_line(StatusLine& line, char mark, char fault, std::uint16_t code,
                      std::uint32_t counter, std::uint32_t now);

// True when stdout is a terminal (progress bars and in-place refreshes are
// for people, not for pipes and files).
bool stdout_is_terminal();
