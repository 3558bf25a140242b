#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

// A serial line in raw mode. Bytes read from the device wait in Buffer, so
// the framing layer can take them one at a time without a system call each.
struct SerialPort {
  int Fd = -1;
  std::array<std::uint8_t, 4096> Buffer{};
  std::size_t Next = 0;   // the oldest byte not yet taken
  std::size_t Count = 0;  // bytes in Buffer from position 0
};

// The device of a COM number: /dev/ttyS{n-1}. Writes the NUL-terminated path;
// 0, or -1 when it does not fit in out_size.
int serial_device_name(std::int32_t com_port, char* out, std::size_t out_size);

// Opens the device in raw mode: 8 data bits (data_bits is taken as given
// otherwise, 5 to 8), the baud rate, parity by letter ('N' none, 'O' odd,
// 'E' even, 'M' mark, 'S' space; any other character, lower case included,
// none) and 1 or 2 stop bits, no flow control. Reads never block.
// 0, or -1 with the port closed: the device cannot be opened or is no
// terminal, the baud rate is not one the system offers, the stop-bit value
// is neither 1 nor 2, or the settings are refused.
int serial_open(SerialPort& port, const char* device, std::int32_t baud, std::int32_t parity,
                std::int32_t data_bits, std::int32_t stop_bits);

// 1 when a byte can be taken now, else 0. Device errors count as no byte.
int serial_bytes_waiting(SerialPort& port);

// The next byte, or -1 when none is waiting.
int serial_read_byte(SerialPort& port);

// Bytes waiting, taken into out (up to size); never waits. The count.
std::size_t serial_read(SerialPort& port, std::uint8_t* out, std::size_t size);

// Writes the whole block before returning, waiting for the line as needed but
// never longer than about a second without progress (a line nobody reads
// must not stop the controller). 0 when all was written, else -1.
int serial_write(SerialPort& port, const std::uint8_t* data, std::size_t count);

// Writes what the line takes now, never waiting: the count taken (0 when the
// line is full), or -1 when the device fails.
long serial_write_some(SerialPort& port, const std::uint8_t* data, std::size_t count);

void serial_close(SerialPort& port);
