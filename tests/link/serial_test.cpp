/*
 * Runs the serial port functions against a pseudo-terminal, so no hardware is needed. The port
 * under test opens the slave end by name while the test plays the remote device on the master end.
 * One test reads the applied settings back through the port's own descriptor, another moves bytes
 * in both directions.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "platform/serial.hpp"

namespace {

// Holds both ends open for its whole life, so that closing the port under test does not hang up
// the master side.
struct Pty {
  int Master = -1;
  int Slave = -1;
  char Name[256] = {};
  Pty() { openpty(&Master, &Slave, Name, nullptr, nullptr); }
  ~Pty() {
    close(Master);
    close(Slave);
  }
};

TEST(Serial, DeviceNamesFollowTheComNumber) {
  char name[32];
  ASSERT_EQ(serial_device_name(1, name, sizeof name), 0);
  EXPECT_STREQ(name, "/dev/ttyS0");
  ASSERT_EQ(serial_device_name(3, name, sizeof name), 0);
  EXPECT_STREQ(name, "/dev/ttyS2");
  // Number 100 needs /dev/ttyS99, 11 characters and a NUL, which 10 bytes cannot hold.
  EXPECT_EQ(serial_device_name(100, name, 10), -1);
}

TEST(Serial, SettingsFollowTheOptionsAndBadOnesFailWithThePortClosed) {
  struct Case {
    std::int32_t baud;
    std::int32_t parity;
    std::int32_t stop_bits;
    int result;
    tcflag_t parity_flags;  // PARODD | CMSPAR as set
    bool checking;
    bool two_stop_bits;
  };
  // An unknown parity letter, lower-case 'e' included, opens the port without parity, whereas a
  // bad stop bit count or an odd speed makes the open fail.
  const Case cases[] = {
      {115200, 'N', 1, 0, 0, false, false},
      {9600, 'E', 2, 0, 0, true, true},
      {9600, 'O', 1, 0, PARODD, true, false},
      {9600, 'M', 1, 0, PARODD | CMSPAR, true, false},
      {9600, 'S', 1, 0, CMSPAR, true, false},
      {9600, 'e', 1, 0, 0, false, false},
      {9600, 'X', 1, 0, 0, false, false},
      {9600, 'N', 0, -1, 0, false, false},
      {9600, 'N', 3, -1, 0, false, false},
      {12345, 'N', 1, -1, 0, false, false},
  };
  for (const Case& c : cases) {
    Pty pty;
    SerialPort port;
    ASSERT_EQ(serial_open(port, pty.Name, c.baud, c.parity, 8, c.stop_bits), c.result)
        << c.baud << " " << char(c.parity) << " " << c.stop_bits;
    if (c.result != 0) {
      EXPECT_EQ(port.Fd, -1);
      continue;
    }
    termios t{};
    ASSERT_EQ(tcgetattr(port.Fd, &t), 0);
    // A pseudo-terminal keeps no parity-enable bit of its own, so the
    // parity shows here in its kind and in the input checking.
    EXPECT_EQ(t.c_cflag & (PARODD | CMSPAR), c.parity_flags) << char(c.parity);
    EXPECT_EQ((t.c_iflag & INPCK) != 0, c.checking) << char(c.parity);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop_bits);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(cfgetospeed(&t), c.baud == 9600 ? speed_t{B9600} : speed_t{B115200});
    serial_close(port);
  }
}

TEST(Serial, ReadsNeverWaitAndWritesArriveWhole) {
  Pty pty;
  termios t{};
  tcgetattr(pty.Master, &t);
  // Raw mode turns off echo, line buffering and character translation, which would otherwise alter
  // the bytes.
  cfmakeraw(&t);
  tcsetattr(pty.Master, TCSANOW, &t);
  SerialPort port;
  ASSERT_EQ(serial_open(port, pty.Name, 115200, 'N', 8, 1), 0);
  EXPECT_EQ(serial_bytes_waiting(port), 0);
  EXPECT_EQ(serial_read_byte(port), -1);
  const std::uint8_t in[3] = {0x5A, 0x00, 0xFF};
  ASSERT_EQ(write(pty.Master, in, 3), 3);
  // The pseudo-terminal hands bytes on asynchronously.
  pollfd p{port.Fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  // Three bytes were sent and none is taken yet, but 1 is expected: the result tells whether input
  // waits, not how much.
  EXPECT_EQ(serial_bytes_waiting(port), 1);
  EXPECT_EQ(serial_read_byte(port), 0x5A);
  EXPECT_EQ(serial_read_byte(port), 0x00);
  // The byte 0xFF comes back as 255, distinct from the -1 that means no byte.
  EXPECT_EQ(serial_read_byte(port), 0xFF);
  EXPECT_EQ(serial_read_byte(port), -1);
  const std::uint8_t out[4] = {1, 2, 3, 4};
  EXPECT_EQ(serial_write(port, out, 4), 0);
  std::uint8_t got[4] = {};
  EXPECT_EQ(read(pty.Master, got, 4), 4);
  EXPECT_EQ(got[3], 4);
  serial_close(port);
  EXPECT_EQ(serial_write(port, out, 4), -1);
}

}  // namespace
