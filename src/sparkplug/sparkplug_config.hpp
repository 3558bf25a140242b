#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The edge node's file ("-MQTT="): where the brokers are, who the node is,
// and which variables it reports. Read once at start; a file with a mistake
// stops the start, so a plant never runs with half its metrics missing.

constexpr std::size_t MQTT_BROKERS_MAX = 8;
constexpr std::size_t MQTT_MESSAGE_SIZE = 320;
constexpr std::size_t MQTT_PASSWORD_MAX = 255;
// A birth carries every metric in one message; past this it would outgrow
// what brokers take by default and what a host handles in one go.
constexpr std::size_t METRICS_MAX = 4096;
constexpr std::uint32_t STORE_MAX_LIMIT = 1000000;

// Sparkplug data types as numbered on the wire.
enum class SpType : std::uint8_t {
  Int8 = 1,
  Int16 = 2,
  Int32 = 3,
  Int64 = 4,
  UInt8 = 5,
  UInt16 = 6,
  UInt32 = 7,
  Float = 9,
  Boolean = 11,
};

// A variable as the file names it: "O0", "M100.3", "F2". Bit is -1 for a
// whole cell.
struct SpCell {
  std::uint8_t Area = 0;
  std::uint16_t Index = 0;
  std::int8_t Bit = -1;
};

struct MetricConfig {
  std::string Name;
  SpCell Cell;
  SpType Type = SpType::Boolean;
  double Deadband = 0;
  bool Writable = false;
  bool FromSymbol = false;  // cell and type taken from the symbol file
  std::uint32_t Line = 0;   // where it stands in the file, for messages
};

struct BrokerAddress {
  std::string Host;
  std::uint16_t Port = 1883;
};

struct SparkplugConfig {
  std::vector<BrokerAddress> Brokers;
  std::string ClientId;
  std::string Username;
  std::string Password;  // read from password_file; never shown
  std::uint32_t KeepaliveS = 10;
  std::string TlsCaFile;
  std::string TlsCertFile;
  std::string TlsKeyFile;
  std::string GroupId;
  std::string EdgeNodeId;
  std::string PrimaryHostId;
  std::uint32_t PublishMs = 100;
  std::uint32_t StoreMax = 10000;
  std::string SymbolsPath;  // as resolved against the file's folder
  std::vector<MetricConfig> Metrics;  // listed ones, then the symbol file's
};

enum class SparkplugConfigLoad {
  Ok,
  CannotRead,  // the file cannot be opened or read
  Invalid,     // a syntax error, or a key, value or combination refused
};

// Reads and checks the file, the password file and the symbol file it names.
// On failure, message holds "<file>:<line>: <problem>".
SparkplugConfigLoad load_sparkplug_config(const char* path, SparkplugConfig& config,
                                          std::array<char, MQTT_MESSAGE_SIZE>& message);
// The same from text, for the tests; path only names the file in messages
// and is the folder that relative paths start from.
SparkplugConfigLoad parse_sparkplug_config(const std::string& text, const char* path,
                                           SparkplugConfig& config,
                                           std::array<char, MQTT_MESSAGE_SIZE>& message);

// "O0", "M100.3", "L20". False when it names no cell.
bool parse_sp_cell(const std::string& text, SpCell& cell);
// Whether a metric of type may stand on cell: Boolean on bits, Float on F,
// integers no wider than the cell.
bool type_fits_cell(SpType type, const SpCell& cell);
const char* sp_type_name(SpType type);
