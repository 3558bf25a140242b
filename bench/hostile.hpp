#pragma once
// The hostile load tool's scenarios: each one sets peers that misbehave on
// purpose against a real run-time, while the tool itself keeps a
// well-behaved link client and web client going and reads the run-time's
// own cycle figures before and during the attack.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>

struct HostileTarget {
  std::uint16_t LinkPort = 0;
  std::uint16_t WebPort = 0;
  std::filesystem::path Dir;   // the run-time's working directory; vhtml/ is inside
  const char* Password = "";   // the web password the run-time was started with
  // A scenario whose name begins with "serial" gets a run-time whose link is
  // a pseudo-terminal: this is its master side (raw mode), else -1.
  int SerialMaster = -1;
  // A scenario whose name begins with "modbus" gets a run-time in periodic
  // mode with its Modbus server on this port.
  std::uint16_t ModbusPort = 0;
  int Pid = -1;  // the run-time's process
  // A scenario whose name begins with "mqtt" gets a run-time whose edge node
  // reports to this port, where nothing listens until the scenario does.
  std::uint16_t BrokerPort = 0;
};

// Runs the scenario's peers until stop is set, then ends them (threads
// joined, sockets closed) and returns. Never waits unbounded on the
// run-time: every receive and connect has a time limit.
using HostileRun = void (*)(const HostileTarget& target, const std::atomic<int>& stop);

struct HostileScenario {
  const char* Name;   // one word, for the command line
  const char* What;   // one line for the report
  HostileRun Run;
};

// The link's scenarios (hostile_link.cpp) and the web server's (hostile_web.cpp).
extern const HostileScenario LINK_SCENARIOS[];
extern const std::size_t LINK_SCENARIO_COUNT;
extern const HostileScenario WEB_SCENARIOS[];
extern const std::size_t WEB_SCENARIO_COUNT;
extern const HostileScenario MODBUS_SCENARIOS[];  // hostile_modbus.cpp
extern const std::size_t MODBUS_SCENARIO_COUNT;
// The edge node's (hostile_mqtt.cpp), and the node file their run-time reads.
extern const HostileScenario MQTT_SCENARIOS[];
extern const std::size_t MQTT_SCENARIO_COUNT;
constexpr const char* MQTT_NODE_FILE = "mqtt.toml";
bool write_mqtt_node_file(const HostileTarget& t);
