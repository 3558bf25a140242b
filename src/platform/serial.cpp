/*
 * Sets up a terminal device in raw mode and moves bytes through it without blocking reads. Opening
 * applies the line settings before the port record takes the descriptor, so a failed open leaves
 * the port closed. Reading goes through the record's buffer: the byte and block readers both ask
 * whether a byte is waiting, and that question refills the buffer once it is used up. Writing
 * bypasses the buffer and goes straight to the descriptor, either waiting for room or taking what
 * fits.
 */
#include "platform/serial.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The limit holds for one wait, not for the block: a slow line that keeps taking bytes may need
// longer than this in all.
constexpr int WRITE_STALL_MS = 1000;

struct BaudSpeed {
  std::int32_t Baud;
  speed_t Speed;
};

constexpr BaudSpeed BAUD_SPEEDS[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

bool speed_of(std::int32_t baud, speed_t& speed) {
  for (const BaudSpeed& b : BAUD_SPEEDS) {
    if (b.Baud == baud) {
      speed = b.Speed;
      return true;
    }
  }
  return false;
}

tcflag_t character_size(std::int32_t data_bits) {
  switch (data_bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
  }
}

// Only sets bits, so the caller must have cleared the parity flags first. With CMSPAR the parity
// bit is constant, and PARODD then chooses mark (1) over space (0).
void set_parity(termios& t, std::int32_t parity) {
  switch (parity) {
    case 'O': t.c_cflag |= PARENB | PARODD; break;
    case 'E': t.c_cflag |= PARENB; break;
    case 'M': t.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case 'S': t.c_cflag |= PARENB | CMSPAR; break;
    default: return;  // no parity and no checking
  }
  t.c_iflag |= INPCK;
}

bool configure(int fd, std::int32_t baud, std::int32_t parity, std::int32_t data_bits,
               std::int32_t stop_bits) {
  speed_t speed{};
  // Both values are checked before the device is touched, so a bad one leaves the terminal
  // settings as they were.
  if (!speed_of(baud, speed) || (stop_bits != 1 && stop_bits != 2)) return false;
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  // What follows only ORs bits in, so a size, parity or second stop bit left by an earlier user of
  // the device would otherwise mix with the new settings.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  // CREAD turns the receiver on; CLOCAL ignores the modem control lines, so a cable without
  // carrier detect still works.
  t.c_cflag |= character_size(data_bits) | CREAD | CLOCAL;
  if (stop_bits == 2) t.c_cflag |= CSTOPB;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  set_parity(t, parity);
  // With both at zero a read returns at once with whatever has arrived, even nothing.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) return false;
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

// Reads from the device only when the buffered bytes have all been taken, so untaken bytes are
// never overwritten. Afterwards Next equal to Count means that nothing is waiting.
void refill(SerialPort& port) {
  if (port.Fd < 0 || port.Next < port.Count) return;
  port.Next = 0;
  port.Count = 0;
  ssize_t n = 0;
  do {
    n = read(port.Fd, port.Buffer.data(), port.Buffer.size());
  } while (n < 0 && errno == EINTR);
  // Would-block, line errors and a hung-up peer all read as no byte now.
  if (n > 0) port.Count = static_cast<std::size_t>(n);
}

}  // namespace

int serial_device_name(std::int32_t com_port, char* out, std::size_t out_size) {
  // Widened before the subtraction, so the smallest 32-bit number cannot overflow. COM 1 gives
  // /dev/ttyS0.
  const long long number = static_cast<long long>(com_port) - 1;
  const int n = std::snprintf(out, out_size, "/dev/ttyS%lld", number);
  return n > 0 && static_cast<std::size_t>(n) < out_size ? 0 : -1;
}

int serial_open(SerialPort& port, const char* device, std::int32_t baud, std::int32_t parity,
                std::int32_t data_bits, std::int32_t stop_bits) {
  serial_close(port);
  const int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (!isatty(fd) || !configure(fd, baud, parity, data_bits, stop_bits)) {
    close(fd);
    return -1;
  }
  // Drops bytes that came in before the new settings held; at another baud rate they would be
  // garbage.
  tcflush(fd, TCIOFLUSH);
  port.Fd = fd;
  port.Next = 0;
  port.Count = 0;
  return 0;
}

int serial_bytes_waiting(SerialPort& port) {
  refill(port);
  return port.Next < port.Count ? 1 : 0;
}

int serial_read_byte(SerialPort& port) {
  if (serial_bytes_waiting(port) == 0) return -1;
  return port.Buffer[port.Next++];
}

std::size_t serial_read(SerialPort& port, std::uint8_t* out, std::size_t size) {
  std::size_t taken = 0;
  // The outer test refills the buffer, the inner loop empties it. With 5000 bytes waiting and room
  // for them, one pass can take 4096 and the next 904.
  while (taken < size && serial_bytes_waiting(port) != 0) {
    while (taken < size && port.Next < port.Count) out[taken++] = port.Buffer[port.Next++];
  }
  return taken;
}

int serial_write(SerialPort& port, const std::uint8_t* data, std::size_t count) {
  if (port.Fd < 0) return -1;
  while (count > 0) {
    const ssize_t n = write(port.Fd, data, count);
    if (n > 0) {
      data += n;
      count -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    // The line is full: sleep until it takes bytes again, then retry with what is left of the
    // block.
    pollfd p{port.Fd, POLLOUT, 0};
    if (poll(&p, 1, WRITE_STALL_MS) <= 0) return -1;
  }
  return 0;
}

long serial_write_some(SerialPort& port, const std::uint8_t* data, std::size_t count) {
  if (port.Fd < 0) return -1;
  for (;;) {
    const ssize_t n = write(port.Fd, data, count);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

void serial_close(SerialPort& port) {
  if (port.Fd >= 0) close(port.Fd);
  port.Fd = -1;
  port.Next = 0;
  port.Count = 0;
}
