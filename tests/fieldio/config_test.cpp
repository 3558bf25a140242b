// The device file: the documented example loads with every key, and each
// kind of mistake is refused with its line.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "fieldio/io_config.hpp"
#include "memory/runtime_context.hpp"
#include "support/processes.hpp"

namespace {

// The loading test checks values from this text one by one, so a change here needs the matching
// change there. The first device sets on_loss and on_stop explicitly. The second leaves out both,
// and the status keys too, so that the defaults can be checked on it. Its one read takes 2000
// coils into U1000..U2999, which keeps clear of the first device's I0..I7 and M300..M303.
const char* const EXAMPLE = R"([[device]]
name = "station"
host = "127.0.0.1"
port = 1502
unit = 7
period_ms = 20
timeout_ms = 200
on_loss = "zero"
on_stop = "hold"
status_bit = "U200"
status_word = "M200"
poll_time = "L200"

[[device.read]]
table = "discrete_inputs"
address = 0
count = 8
to = "I0"

[[device.read]]
table = "input_registers"
address = 100
count = 4
to = "M300"

[[device.write]]
table = "coils"
address = 0
count = 8
from = "O0"
when = "change"

[[device.write]]
table = "holding_registers"
address = 10
count = 2
from = "C5"
when = "period"

[[device]]
name = "serial station"
serial = "/dev/ttyUSB0"
baud = 9600
parity = "E"
stop_bits = 2

[[device.read]]
table = "coils"
address = 0
count = 2000
to = "U1000"
)";

// Dir has to stay declared before Path: members are initialised in the order of declaration, and
// Path is built from Dir.
struct ConfigFile {
  test_support::TempDir Dir{"veltrona-ioconf"};
  std::string Path = (Dir.Path / "io.toml").string();
  // The stream is a temporary, destroyed at the end of this statement, so the text is flushed and
  // the file closed before a test loads it.
  explicit ConfigFile(const std::string& text) { std::ofstream(Path) << text; }
};

TEST(IoConfig, TheExampleLoadsWithEveryKey) {
  ConfigFile f(EXAMPLE);
  IoConfig config;
  // Zero-filled, so message.data() is a valid empty string for the failure output even if nothing
  // was written to it.
  std::array<char, IO_MESSAGE_SIZE> message{};
  ASSERT_EQ(load_io_config(f.Path.c_str(), config, message), IoConfigLoad::Ok) << message.data();
  // An assertion that ends the test, because both elements are indexed below.
  ASSERT_EQ(config.Devices.size(), 2u);
  const IoDeviceConfig& d = config.Devices[0];
  EXPECT_EQ(d.Name, "station");
  EXPECT_EQ(d.Host, "127.0.0.1");
  EXPECT_EQ(d.Port, 1502);
  EXPECT_EQ(d.Unit, 7);
  EXPECT_EQ(d.PeriodMs, 20u);
  EXPECT_EQ(d.TimeoutMs, 200u);
  // Both settings are the opposite of what the second device gets by default, so a loader that
  // ignored either key would fail here.
  EXPECT_TRUE(d.ZeroOnLoss);
  EXPECT_FALSE(d.ZeroOnStop);
  // A variable's name is split into its area and its number: "U200" becomes AREA_U and 200.
  EXPECT_EQ(d.StatusBit.At.Area, AREA_U);
  EXPECT_EQ(d.StatusBit.At.Index, 200);
  EXPECT_EQ(d.StatusWord.At.Area, AREA_M);
  EXPECT_EQ(d.PollTimeLong.At.Area, AREA_L);
  ASSERT_EQ(d.Reads.size(), 2u);
  EXPECT_EQ(d.Reads[1].Table, ModbusTable::InputRegisters);
  EXPECT_EQ(d.Reads[1].Address, 100);
  EXPECT_EQ(d.Reads[1].Local.Index, 300);
  ASSERT_EQ(d.Writes.size(), 2u);
  EXPECT_TRUE(d.Writes[0].OnChange);
  EXPECT_FALSE(d.Writes[1].OnChange);
  EXPECT_EQ(d.Writes[1].Local.Area, AREA_C);
  const IoDeviceConfig& s = config.Devices[1];
  EXPECT_EQ(s.Serial, "/dev/ttyUSB0");
  EXPECT_EQ(s.Baud, 9600);
  EXPECT_EQ(s.Parity, 'E');
  EXPECT_EQ(s.StopBits, 2);
  // This device names neither on_loss nor on_stop: the default is to hold on a lost connection and
  // to zero on a stop.
  EXPECT_FALSE(s.ZeroOnLoss);
  EXPECT_TRUE(s.ZeroOnStop);  // a stopped controller's outputs go to zero unless asked
  EXPECT_TRUE(config.Warnings.empty());
  EXPECT_FALSE(s.StatusBit.Given);
}

// One device around a mistake; the line is the mistake's.
std::string device_with(const std::string& lines) {
  return "[[device]]\nname = \"d\"\nhost = \"127.0.0.1\"\n" + lines
         + "\n[[device.read]]\ntable = \"coils\"\naddress = 0\ncount = 1\nto = \"I0\"\n";
}

struct Bad {
  std::string Text;
  std::string Expected;  // what the message ends with, after "<file>:"
};

TEST(IoConfig, MistakesAreRefusedWithTheirLine) {
  const std::string read = "[[device.read]]\ntable = \"coils\"\naddress = 0\ncount = 1\n";
  const Bad cases[] = {
      {"[[device]\nname = 1\n", "1: "},  // syntax, the parser's own words
      {"", "1: no [[device]] table"},
      {"[server]\n", "1: unknown key server"},
      {device_with("colour = \"red\""), "4: unknown key colour"},
      {"[[device]]\nhost = \"h\"\n" + read + "to = \"I0\"\n", "1: name missing"},
      {"[[device]]\nname = \"d\"\n" + read + "to = \"I0\"\n", "1: give either host (Modbus/TCP) or serial (RTU)"},
      {device_with("serial = \"/dev/x\""), "1: give either host (Modbus/TCP) or serial (RTU)"},
      {device_with("port = 70000"), "4: port must be 1 to 65535"},
      {device_with("port = \"502\""), "4: port must be an integer"},
      {device_with("unit = 256"), "4: unit must be 0 to 255"},
      {device_with("period_ms = 0"), "4: period_ms must be 1 to 60000"},
      {device_with("on_loss = \"drop\""), "4: on_loss must be \"hold\" or \"zero\""},
      {device_with("on_stop = \"off\""), "4: on_stop must be \"zero\" or \"hold\""},
      {device_with("status_bit = \"M200\""), "4: status_bit must be an I, O or U bit"},
      {device_with("status_word = \"X1\""), "4: status_word must name a variable, like \"M200\""},
      {device_with("status_word = \"M10000\""), "4: status_word must name a variable, like \"M200\""},
      {device_with("baud = 9600"), "4: baud is for serial devices"},
      {"[[device]]\nname = \"d\"\nserial = \"/dev/x\"\nparity = \"X\"\n" + read + "to = \"I0\"\n",
       "4: parity must be \"N\", \"E\" or \"O\""},
      {"[[device]]\nname = \"d\"\nhost = \"h\"\n", "1: a device needs a read or a write"},
      {device_with("") + "[[device.read]]\ntable = \"relays\"\n",
       "11: table must be coils, discrete_inputs, holding_registers or input_registers"},
      {device_with("") + "[[device.write]]\ntable = \"discrete_inputs\"\n",
       "11: table must be coils or holding_registers for a write"},
      {device_with("") + read + "to = \"M0\"\n", "14: to must be an I, O or U bit for a bit table"},
      {device_with("") + "[[device.read]]\ntable = \"holding_registers\"\naddress = 0\ncount = 1\n"
           "to = \"I0\"\n", "14: to must be an M or C word for a register table"},
      {device_with("") + "[[device.read]]\ntable = \"holding_registers\"\naddress = 0\n"
           "count = 126\nto = \"M0\"\n", "13: count must be 1 to 125"},
      {device_with("") + "[[device.read]]\ntable = \"coils\"\naddress = 0\ncount = 10\n"
           "to = \"I9995\"\n", "14: to plus count runs past the end of the area"},
      {device_with("") + "[[device.read]]\ntable = \"coils\"\naddress = 65530\ncount = 10\n"
           "to = \"I0\"\n", "13: address plus count past 65535"},
      {device_with("") + "[[device.read]]\ntable = \"coils\"\ncount = 1\nto = \"I0\"\n",
       "10: address missing"},
      {device_with("") + "[[device.write]]\ntable = \"coils\"\naddress = 0\ncount = 1\n"
           "from = \"O0\"\nwhen = \"sometimes\"\n", "15: when must be \"change\" or \"period\""},
      {device_with("") + device_with(""), "10: device name d given twice"},
  };
  for (const Bad& c : cases) {
    ConfigFile f(c.Text);
    IoConfig config;
    std::array<char, IO_MESSAGE_SIZE> message{};
    EXPECT_EQ(load_io_config(f.Path.c_str(), config, message), IoConfigLoad::Invalid) << c.Text;
    const std::string expected = f.Path + ":" + c.Expected;
    // Only the start of the message is compared. The syntax case relies on this: it expects just
    // "1: " and leaves the parser's wording open. A message shorter than expected simply compares
    // unequal.
    EXPECT_EQ(std::string(message.data()).substr(0, expected.size()), expected) << c.Text;
  }
}

// Control characters in a name (a line feed, an escape sequence, a C1
// control in UTF-8, a zero) are kept as \xNN; the rest of the name, other
// UTF-8 included, as it stands.
TEST(IoConfig, ControlCharactersInANameAreEscaped) {
  const struct {
    const char* Toml;  // the name as the file writes it
    const char* Name;
  } cases[] = {
      {R"("pump\nfake line")", "pump\\x0Afake line"},
      {R"("\u001b[31mred")", "\\x1B[31mred"},
      {R"("a\u0085b\u0000")", "a\\xC2\\x85b\\x00"},
      {R"("Förderband 2")", "Förderband 2"},
  };
  for (const auto& c : cases) {
    ConfigFile f("[[device]]\nname = " + std::string(c.Toml)
                 + "\nhost = \"127.0.0.1\"\n[[device.read]]\ntable = \"coils\"\naddress = 0\n"
                   "count = 1\nto = \"I0\"\n");
    IoConfig config;
    std::array<char, IO_MESSAGE_SIZE> message{};
    // Stops the test on a failed load, since Devices[0] is read next.
    ASSERT_EQ(load_io_config(f.Path.c_str(), config, message), IoConfigLoad::Ok) << message.data();
    EXPECT_EQ(config.Devices[0].Name, c.Name) << c.Toml;
  }
}

// Read blocks that fill the same variables load, with a warning naming both
// and the variables they share, across devices too; blocks side by side and
// in other areas are no overlap.
TEST(IoConfig, OverlappingReadsAreWarnedOf) {
  // Each block is exactly five lines long; the line numbers in the expected warnings depend on it.
  const auto read = [](const char* table, int count, const char* to) {
    return std::string("[[device.read]]\ntable = \"") + table + "\"\naddress = 0\ncount = "
           + std::to_string(count) + "\nto = \"" + to + "\"\n";
  };
  // The last coil read fills I13..I14 and so touches both earlier ones, I10..I13 and I14..I17, by
  // one variable each. M10..M13 and C10..C13 have the same numbers but lie in different areas.
  const std::string text =
      "[[device]]\nname = \"a\"\nhost = \"h\"\n" + read("coils", 4, "I10")  // lines 4..8
      + read("coils", 4, "I14") + read("holding_registers", 4, "M10")        // 9..13, 14..18
      + "[[device]]\nname = \"b\"\nhost = \"h\"\n" + read("coils", 2, "I13")  // 22..26
      + read("holding_registers", 4, "C10");                                 // 27..31
  ConfigFile f(text);
  IoConfig config;
  std::array<char, IO_MESSAGE_SIZE> message{};
  ASSERT_EQ(load_io_config(f.Path.c_str(), config, message), IoConfigLoad::Ok) << message.data();
  const std::vector<std::string> expected = {
      f.Path + ":22: read writes I13..I13, which the read at line 4 writes too",
      f.Path + ":22: read writes I14..I14, which the read at line 9 writes too",
  };
  // Comparing the whole list also checks the order and that there is no further warning, such as
  // one for the two adjacent reads of device a.
  EXPECT_EQ(config.Warnings, expected);
}

// The file's own name and no line: there is no line to point at.
TEST(IoConfig, AFileThatCannotBeReadIsNamed) {
  test_support::TempDir dir("veltrona-ioconf");
  const std::string missing = (dir.Path / "missing.toml").string();
  // The second path is a directory: it exists, and on Linux it can be opened for reading, with the
  // failure coming only at the read itself.
  for (const std::string& path : {missing, dir.Path.string()}) {
    IoConfig config;
    std::array<char, IO_MESSAGE_SIZE> message{};
    EXPECT_EQ(load_io_config(path.c_str(), config, message), IoConfigLoad::CannotRead) << path;
    EXPECT_EQ(std::string(message.data()), path + ": cannot be read");
  }
}

TEST(IoConfig, VariableNames) {
  struct Name {
    const char* Text;
    bool Valid;
    std::uint8_t Area;
    std::uint16_t Index;
  };
  // Lower case is accepted, and B is another letter for the U area. T ends at 99 where U goes to
  // 9999. M000001 is refused although its value would be in range. For refused names the area and
  // index are just fillers.
  const Name names[] = {{"I0", true, AREA_I, 0},     {"u9999", true, AREA_U, 9999},
                        {"B5", true, AREA_U, 5},     {"T99", true, AREA_T, 99},
                        {"T100", false, 0, 0},       {"L10000", false, 0, 0},
                        {"M", false, 0, 0},          {"M1x", false, 0, 0},
                        {"X1", false, 0, 0},         {"", false, 0, 0},
                        {"M000001", false, 0, 0}};
  for (const Name& n : names) {
    IoVariable v;
    EXPECT_EQ(parse_io_variable(n.Text, v), n.Valid) << n.Text;
    // After a refusal the content of v is not checked, so callers should not rely on it.
    if (n.Valid) {
      EXPECT_EQ(v.Area, n.Area) << n.Text;
      EXPECT_EQ(v.Index, n.Index) << n.Text;
    }
  }
}

}  // namespace
