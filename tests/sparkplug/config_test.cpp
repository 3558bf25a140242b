// The edge node's file: the documented example loads with every key, and
// each kind of mistake is refused with its line.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "memory/runtime_context.hpp"
#include "sparkplug/sparkplug_config.hpp"
#include "support/processes.hpp"

namespace {

using test_support::TempDir;

// Feeds TOML texts to parse_sparkplug_config and checks either the filled SparkplugConfig or the
// start of the refusal message. The tests go through parse, which names a file in a fresh
// temporary directory, so that password and symbol files named in the text are looked for there.
// The refusal tests splice one mistake into BASE, and the line numbers they expect follow from its
// layout, so a line added to BASE shifts them.
const char* const EXAMPLE = R"([mqtt]
brokers = ["127.0.0.1:1883", "broker2.plant:8883"]
client_id = "line3"
username = "plc"
password_file = "mqtt-password"
keepalive_s = 10
tls_ca_file = ""

[sparkplug]
group_id = "plant1"
edge_node_id = "line3"
primary_host_id = "scada"
publish_ms = 100
store_max = 10000

[[metric]]
name = "Pump/Running"
variable = "O0"
type = "Boolean"
deadband = 0
writable = false

[[metric]]
name = "Pump/Speed"
variable = "F2"
type = "Float"
deadband = 0.5
writable = true

[[metric]]
name = "Valve/Open"
variable = "M100.3"
type = "Boolean"
)";

// The stream is a temporary, closed at the end of the statement, so the file is complete before
// the parser looks for it.
void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// The text is handed over directly and mqtt.toml is never written; its path serves the messages
// and the search for files named in the text.
SparkplugConfigLoad parse(const TempDir& dir, const std::string& text, SparkplugConfig& c,
                          std::string& message) {
  // Zeroed, so that the message reads as empty if the parser writes none.
  std::array<char, MQTT_MESSAGE_SIZE> m{};
  const std::string path = (dir.Path / "mqtt.toml").string();
  const SparkplugConfigLoad r = parse_sparkplug_config(text, path.c_str(), c, m);
  message = m.data();
  // The first colon ends the path, and the search for a slash runs backwards from there.
  // "/tmp/d/mqtt.toml:2: x" becomes "mqtt.toml:2: x", and slashes later in the message are left
  // alone.
  const std::size_t slash = message.rfind('/', message.find(':'));
  if (slash != std::string::npos) message = message.substr(slash + 1);
  return r;
}

TEST(SparkplugConfig, TheDocumentedExampleLoadsEveryKey) {
  TempDir dir;
  write_file(dir.Path / "mqtt-password", "s3cret\n");
  SparkplugConfig c;
  std::string message;
  ASSERT_EQ(parse(dir, EXAMPLE, c, message), SparkplugConfigLoad::Ok) << message;
  // An ASSERT, because the lines below index into the list.
  ASSERT_EQ(c.Brokers.size(), 2u);
  EXPECT_EQ(c.Brokers[1].Host, "broker2.plant");
  EXPECT_EQ(c.Brokers[1].Port, 8883);
  EXPECT_EQ(c.Password, "s3cret");  // the line end is not part of it
  EXPECT_EQ(c.PrimaryHostId, "scada");
  EXPECT_EQ(c.PublishMs, 100u);
  ASSERT_EQ(c.Metrics.size(), 3u);
  EXPECT_EQ(c.Metrics[1].Cell.Area, AREA_F);
  EXPECT_TRUE(c.Metrics[1].Writable);
  EXPECT_DOUBLE_EQ(c.Metrics[1].Deadband, 0.5);
  EXPECT_EQ(c.Metrics[2].Cell.Area, AREA_M);
  // "M100.3" splits into word 100 and bit 3 of that word.
  EXPECT_EQ(c.Metrics[2].Cell.Index, 100);
  EXPECT_EQ(c.Metrics[2].Cell.Bit, 3);
}

TEST(SparkplugConfig, DefaultsFillWhatIsLeftOut) {
  TempDir dir;
  SparkplugConfig c;
  std::string message;
  ASSERT_EQ(parse(dir, "[mqtt]\nbrokers = [\"h:1\"]\n[sparkplug]\ngroup_id = \"g\"\n"
                       "edge_node_id = \"n\"\n", c, message),
            SparkplugConfigLoad::Ok) << message;
  // A client id that is left out takes the edge node's id.
  EXPECT_EQ(c.ClientId, "n");
  EXPECT_EQ(c.KeepaliveS, 10u);
  EXPECT_EQ(c.PublishMs, 100u);
  EXPECT_EQ(c.StoreMax, 10000u);
  EXPECT_TRUE(c.Metrics.empty());
}

// The two tables splice Change in differently: the first puts it in place of everything before
// [sparkplug], the second in place of everything from the variable line to the end. Message is
// only the start of the expected text.
struct Refusal {
  const char* Change;  // replaces the marked line of the base
  const char* Message;
};

// Lines as the messages count them: 1 [mqtt], 2 brokers, 3 [sparkplug], 4 group_id, 5
// edge_node_id, 6 [[metric]], 7 name, 8 variable, 9 type.
const char* const BASE = "[mqtt]\nbrokers = [\"127.0.0.1:1883\"]\n[sparkplug]\ngroup_id = \"g\"\n"
                         "edge_node_id = \"n\"\n[[metric]]\nname = \"a\"\nvariable = \"O0\"\n"
                         "type = \"Boolean\"\n";

TEST(SparkplugConfig, EachMistakeIsRefusedWithItsLine) {
  const Refusal cases[] = {
      {"[mqtt]\nbrokers = []\n", "mqtt.toml:2: brokers must be a list of 1 to 8 \"host:port\" strings"},
      {"[mqtt]\nbrokers = [\"nohost\"]\n", "mqtt.toml:2: a broker must be \"host:port\", port 1 to 65535"},
      {"[mqtt]\nbrokers = [\"h:0\"]\n", "mqtt.toml:2: a broker must be \"host:port\", port 1 to 65535"},
      {"[mqtt]\nbrokers = [\"h:65536\"]\n", "mqtt.toml:2: a broker must be \"host:port\", port 1 to 65535"},
      {"[mqtt]\nbrokers = [\"h:1\"]\nkeepalive_s = 4\n", "mqtt.toml:3: keepalive_s must be an integer from 5 to 3600"},
      {"[mqtt]\nbrokers = [\"h:1\"]\nbroker = 1\n", "mqtt.toml:3: unknown key broker"},
      {"[mqtt]\nbrokers = [\"h:1\"]\npassword_file = \"pw\"\n", "mqtt.toml:3: password_file needs username"},
      {"[mqtt]\nbrokers = [\"h:1\"]\nusername = \"u\"\npassword_file = \"missing\"\n",
       "mqtt.toml:4: password_file missing cannot be read"},
      {"[mqtt]\nbrokers = [\"h:1\"]\ntls_cert_file = \"c\"\n", "mqtt.toml:1: tls_cert_file and tls_key_file go together"},
      {"[mqtt]\nbrokers = [\"h:1\"\n", "mqtt.toml:3: "},  // where the parser sees it
  };
  for (const Refusal& r : cases) {
    TempDir dir;
    std::string text = BASE;
    text.replace(0, text.find("[sparkplug]"), r.Change);
    SparkplugConfig c;
    std::string message;
    EXPECT_EQ(parse(dir, text, c, message), SparkplugConfigLoad::Invalid) << r.Change;
    EXPECT_EQ(message.substr(0, std::string(r.Message).size()), r.Message) << r.Change;
  }
}

TEST(SparkplugConfig, EachMetricMistakeIsRefusedWithItsLine) {
  const Refusal cases[] = {
      {"variable = \"O10000\"\ntype = \"Boolean\"\n", "mqtt.toml:8: variable must name a cell"},
      {"variable = \"M1.16\"\ntype = \"Boolean\"\n", "mqtt.toml:8: variable must name a cell"},
      {"variable = \"O1.2\"\ntype = \"Boolean\"\n", "mqtt.toml:8: variable must name a cell"},
      {"variable = \"T100\"\ntype = \"UInt32\"\n", "mqtt.toml:8: variable must name a cell"},
      {"variable = \"O0\"\ntype = \"Double\"\n", "mqtt.toml:9: type must be Boolean, Int8"},
      {"variable = \"O0\"\ntype = \"Float\"\n", "mqtt.toml:9: type Float does not fit O0"},
      {"variable = \"M5\"\ntype = \"Int32\"\n", "mqtt.toml:9: type Int32 does not fit M5"},
      {"variable = \"F5\"\ntype = \"Int16\"\n", "mqtt.toml:9: type Int16 does not fit F5"},
      {"variable = \"M5\"\ntype = \"Int16\"\ndeadband = -1\n", "mqtt.toml:10: deadband must be a number, 0 or more"},
      {"variable = \"M5\"\ntype = \"Int16\"\nwritable = 1\n", "mqtt.toml:10: writable must be true or false"},
      {"type = \"Int16\"\n", "mqtt.toml:6: variable missing"},
      {"variable = \"O0\"\n", "mqtt.toml:6: type missing"},
      {"\n", "mqtt.toml:6: variable missing (no symbol file names it)"},
      {"variable = \"O0\"\ntype = \"Boolean\"\n[[metric]]\nname = \"A\"\nvariable = \"O1\"\ntype = \"Boolean\"\n",
       "mqtt.toml:10: metric A twice"},
  };
  for (const Refusal& r : cases) {
    TempDir dir;
    std::string text = BASE;
    text.replace(text.find("variable"), std::string::npos, r.Change);
    SparkplugConfig c;
    std::string message;
    EXPECT_EQ(parse(dir, text, c, message), SparkplugConfigLoad::Invalid) << r.Change;
    EXPECT_EQ(message.substr(0, std::string(r.Message).size()), r.Message) << r.Change;
  }
}

// In MQTT a slash separates topic levels and + and # are wildcards, so an id holding one would
// change the meaning of the topic built from it.
TEST(SparkplugConfig, IdsThatWouldBreakTopicsAreRefused) {
  for (const char* id : {"a/b", "a+", "#", ""}) {
    TempDir dir;
    std::string text = BASE;
    // The length 3 covers both quotes, which are put back around the new id.
    text.replace(text.find("\"g\""), 3, std::string("\"") + id + "\"");
    SparkplugConfig c;
    std::string message;
    EXPECT_EQ(parse(dir, text, c, message), SparkplugConfigLoad::Invalid) << id;
    // Searching backwards from position 0 can match only there, so this tests how the message
    // starts.
    EXPECT_EQ(message.rfind("mqtt.toml:4: group_id must", 0), 0u) << message;
  }
}

TEST(SparkplugConfig, ASymbolFileGivesEveryVariableAndAListedNameMakesOneWritable) {
  TempDir dir;
  write_file(dir.Path / "pump.sym", R"({"format": "veltrona-symbols", "version": 1, "program": "P",
    "sources": ["p.st"], "cycle_ms": null, "symbols": [
    {"name": "start", "type": "BOOL", "area": "I", "index": 0, "retain": false},
    {"name": "speed", "type": "INT", "area": "M", "index": 1001, "retain": false},
    {"name": "levels", "type": "REAL", "area": "F", "index": 10, "retain": false,
     "dims": [[1, 3]], "stride": 1}]})");
  std::string text = BASE;
  // The symbols key must come before the [[metric]] header: in TOML a key belongs to the header
  // above it, here [sparkplug].
  text.replace(text.find("[[metric]]"), std::string::npos,
               "symbols = \"pump.sym\"\n[[metric]]\nname = \"Speed\"\nwritable = true\n");
  SparkplugConfig c;
  std::string message;
  ASSERT_EQ(parse(dir, text, c, message), SparkplugConfigLoad::Ok) << message;
  // Five metrics: the listed Speed, then start and the three elements of levels. Speed matches the
  // symbol speed in spite of its capital, takes cell and type from it, and is not added a second
  // time.
  ASSERT_EQ(c.Metrics.size(), 5u);
  EXPECT_EQ(c.Metrics[0].Name, "Speed");
  EXPECT_TRUE(c.Metrics[0].Writable);
  EXPECT_EQ(c.Metrics[0].Cell.Index, 1001);
  EXPECT_EQ(c.Metrics[0].Type, SpType::Int16);
  EXPECT_EQ(c.Metrics[1].Name, "start");
  // A symbol that no [[metric]] entry lists can be read but not written.
  EXPECT_FALSE(c.Metrics[1].Writable);
  EXPECT_EQ(c.Metrics[4].Name, "levels[3]");
  // The array starts at index 10 with lower bound 1 and stride 1, so element 3 lies at 10 + (3 -
  // 1) * 1 = 12.
  EXPECT_EQ(c.Metrics[4].Cell.Index, 12);
  EXPECT_EQ(c.Metrics[4].Type, SpType::Float);
}

TEST(SparkplugConfig, AMissingSymbolFileIsRefusedOnItsLine) {
  TempDir dir;
  std::string text = BASE;
  text.replace(text.find("[[metric]]"), 0, "symbols = \"none.sym\"\n");
  SparkplugConfig c;
  std::string message;
  EXPECT_EQ(parse(dir, text, c, message), SparkplugConfigLoad::Invalid);
  EXPECT_EQ(message.rfind("mqtt.toml:6: symbols ", 0), 0u) << message;
}

}  // namespace
