#include "platform/console.hpp"

#include <cerrno>
#include <cstdio>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

struct SavedTerminal {
  termios Modes;
};

void SavedTerminalFree::operator()(SavedTerminal* saved) const { delete saved; }

ConsoleInput::~ConsoleInput() {
  if (Saved) tcsetattr(STDIN_FILENO, TCSANOW, &Saved->Modes);
}

namespace {

// Only a background job of the terminal's own session is stopped by the
// kernel for reading it or changing its modes. A terminal that is not this
// process's controlling terminal (a new session, a supervisor's
// pseudo-terminal) answers tcgetpgrp with an error and is read like any other.
bool background_job(int fd) {
  const pid_t foreground = tcgetpgrp(fd);
  return foreground >= 0 && foreground != getpgrp();
}

}  // namespace

void open_console_input(ConsoleInput& in) {
  in.Readable = false;
  if (!isatty(STDIN_FILENO)) {
    in.Readable = true;
    return;
  }
  if (background_job(STDIN_FILENO)) return;
  auto saved = std::unique_ptr<SavedTerminal, SavedTerminalFree>(new SavedTerminal{});
  if (tcgetattr(STDIN_FILENO, &saved->Modes) != 0) return;
  termios keys = saved->Modes;
  // Signals from the keyboard (Ctrl-C) stay on: they end the run-time like Esc.
  keys.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  // VMIN 0 and VTIME 0: a read returns at once with what is there, so the
  // descriptor, which the parent shell shares, needs no non-blocking flag.
  keys.c_cc[VMIN] = 0;
  keys.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &keys) != 0) return;
  in.Saved = std::move(saved);
  in.Readable = true;
}

std::size_t read_console_keys(ConsoleInput& in, std::uint8_t* bytes, std::size_t cap) {
  if (!in.Readable || cap == 0) return 0;
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return 0;
  if ((p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) return 0;
  const ssize_t n = read(STDIN_FILENO, bytes, cap);
  if (n > 0) return static_cast<std::size_t>(n);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  // A terminal in this mode reads 0 when nothing is typed; anything else
  // reading 0 after poll said readable has ended.
  if (n == 0 && in.Saved) return 0;
  in.Readable = false;
  return 0;
}

void console_write_all(const char* text, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(STDOUT_FILENO, text, size);
    if (n > 0) {
      text += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{STDOUT_FILENO, POLLOUT, 0};
      poll(&p, 1, -1);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // a closed or broken console: nothing left to tell it
    }
  }
}

namespace {

// Writes only when the descriptor says it can take bytes now.
bool try_write(int fd, const char* text, std::size_t size) {
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, 0) <= 0 || (p.revents & POLLOUT) == 0) return false;
  return write(fd, text, size) > 0;
}

}  // namespace

bool console_try_write(const char* text, std::size_t size) {
  return try_write(STDOUT_FILENO, text, size);
}

bool error_try_write(const char* text, std::size_t size) {
  return try_write(STDERR_FILENO, text, size);
}

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

void open_status_line(StatusLine& line) {
  line = StatusLine{};
  line.Terminal = stdout_is_terminal();
}

bool status_line_due(const StatusLine& line, char mark, char fault, std::uint16_t code,
                     std::uint32_t now) {
  if (line.Refused && line.RefusedTick == now) return false;
  if (!line.Written) return true;
  if (mark != line.Mark || fault != line.Fault || code != line.Code) return true;
  const std::uint32_t interval = line.Terminal ? STATUS_INTERVAL_MS : STATUS_QUIET_INTERVAL_MS;
  return now - line.WrittenTick >= interval;
}

std::size_t format_status_line(char* text, char mark, char fault, std::uint16_t code,
                               std::uint32_t counter, char end) {
  // The status line's form must stay as it is: operators and tools read it.
  const int n = std::snprintf(text, STATUS_TEXT_SIZE, "%c - %c - %4.4X - %u%c", mark, fault,
                              static_cast<unsigned>(code), static_cast<unsigned>(counter), end);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void show_status_line(StatusLine& line, char mark, char fault, std::uint16_t code,
                      std::uint32_t counter, std::uint32_t now) {
  if (!status_line_due(line, mark, fault, code, now)) return;
  char text[STATUS_TEXT_SIZE];
  const std::size_t size =
      format_status_line(text, mark, fault, code, counter, line.Terminal ? '\r' : '\n');
  if (!console_try_write(text, size)) {
    line.Refused = true;
    line.RefusedTick = now;
    return;
  }
  line = StatusLine{true, mark, fault, code, now, false, 0, line.Terminal};
}

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }
