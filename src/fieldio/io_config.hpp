#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fieldio/modbus_map.hpp"

constexpr std::size_t IO_DEVICES_MAX = 16;
constexpr std::size_t IO_BLOCKS_MAX = 32;  // reads and writes of one device, each
constexpr std::size_t IO_MESSAGE_SIZE = 320;

// A variable named in the file ("I0", "M200"): its area and index.
struct IoVariable {
  std::uint8_t Area = 0;
  std::uint16_t Index = 0;
};

// An optional variable: a status bit or word the file may leave out.
struct IoOptionalVariable {
  bool Given = false;
  IoVariable At;
};

// One exchange of a device: Count remote addresses of Table from Address, to
// (reads) or from (writes) Count local variables from Local.
struct IoBlock {
  ModbusTable Table = ModbusTable::Coils;
  std::uint16_t Address = 0;
  std::uint16_t Count = 0;
  IoVariable Local;
  bool OnChange = true;  // writes only: "change" (true) or "period"
  std::uint32_t Line = 0;  // where the file gives it, for messages
};

struct IoDeviceConfig {
  std::string Name;
  std::string Host;    // Modbus/TCP when not empty
  std::string Serial;  // RTU when not empty
  std::uint16_t Port = 502;
  std::int32_t Baud = 19200;
  char Parity = 'N';
  std::int32_t StopBits = 1;
  std::uint8_t Unit = 1;
  std::uint32_t PeriodMs = 100;
  std::uint32_t TimeoutMs = 200;
  bool ZeroOnLoss = false;         // on_loss = "zero"
  bool ZeroOnStop = true;          // on_stop = "zero"; false: "hold"
  IoOptionalVariable StatusBit;    // 0x70 while the device answers
  IoOptionalVariable StatusWord;   // errors since start
  IoOptionalVariable PollTimeLong; // microseconds the last complete poll took
  std::vector<IoBlock> Reads;
  std::vector<IoBlock> Writes;
};

struct IoConfig {
  std::vector<IoDeviceConfig> Devices;
  // What the file asks for that works but is likely a mistake, each
  // "<file>:<line>: <problem>": the start goes on and tells them.
  std::vector<std::string> Warnings;
};

// Results of load_io_config.
enum class IoConfigLoad {
  Ok,
  CannotRead,  // the file cannot be opened or read
  Invalid,     // a syntax error or a key, value or combination refused
};

// Reads and checks the whole file. On failure, message holds
// "<file>:<line>: <problem>", or "<file>: cannot be read" for a file that
// cannot be opened or read, or is no regular file.
IoConfigLoad load_io_config(const char* path, IoConfig& config,
                            std::array<char, IO_MESSAGE_SIZE>& message);

// Parses a variable name like "U200" (letters I O U B T C M F L, index in the
// area's range). False when it is none.
bool parse_io_variable(const char* text, IoVariable& out);
