// Outputs in their safe state: a pymodbus station's coils, read at the
// station, after each way the controller stops or the run-time ends. The
// "zero" device writes O0..O3 to coils 0..3, the "hold" device the same to
// coils 10..13; the station's discrete inputs 1011 come in as I10..I13 and
// the program copies them to O0..O3.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

#include "fieldio_support.hpp"

namespace {

using namespace fieldio_test;

// The copying program, then a step that faults (0x8006) once M20 indexes
// past the M area, and a loop that holds the pass while U7 is on, so the
// watchdog cuts it.
constexpr const char* PROGRAM =
    "    ASSIGN O0 IF I10\n    ASSIGN O1 IF I11\n    ASSIGN O2 IF I12\n    ASSIGN O3 IF I13\n"
    "    INC M[M20]\n"
    "    JUMP @0 IF U7\n";

struct SafeRig {
  RtWithModbus Rt;
  Child Station;
  Child Silent;
  std::uint16_t StationPort = test_support::free_port();
  std::unique_ptr<Client> AtStation;
  std::unique_ptr<Client> AtRt;

  // with_silent adds a third "zero" device at a station that never answers.
  bool start(bool with_silent, bool on_console = false) {
    if (!start_tcp_station(Station, StationPort, Rt.Home.Path, "1011")) return false;
    std::string conf = device("zero", tcp_at(StationPort), 200)
                       + block("read", "discrete_inputs", 0, 4, "I10")
                       + block("write", "coils", 0, 4, "O0")
                       + device("hold", tcp_at(StationPort) + "\non_stop = \"hold\"", 201)
                       + block("write", "coils", 10, 4, "O0");
    if (with_silent) {
      const std::uint16_t port = test_support::free_port();
      if (!start_station(Silent, {"fault", "silent", std::to_string(port)}, Rt.Home.Path)
          || !wait_for(5000, [&] { return port_open(port); })) {
        return false;
      }
      conf += device("silent", tcp_at(port), 202) + block("write", "coils", 0, 4, "O0");
    }
    Rt.Program = PROGRAM;
    if (!Rt.start({"-WATCHDOG=100", write_file(Rt.Home.Path, conf)}, on_console)) return false;
    AtStation = std::make_unique<Client>(StationPort);
    AtRt = std::make_unique<Client>(Rt.ModbusPort);
    return wait_for(5000, [&] { return coils(0) == "1011" && coils(10) == "1011"; });
  }

  // The station's coils first..first+3, as text: "1011".
  std::string coils(int first) {
    std::string s;
    for (int i = first; i < first + 4; ++i) s += std::to_string(AtStation->coil(i));
    return s;
  }

  int link(const char* command) {
    return test_support::run_tool(VELTRONA_LINK_PATH,
                                  {"-p", std::to_string(Rt.Port), command}, 10000)
        .Status;
  }
};

// Stopped over the link, by a fault and by the watchdog: the "zero" device's
// coils go to 0 and the "hold" device's stay; the event log says why. Run
// again (after a stop), the program's outputs go out again.
TEST(SafeOutputsEndToEnd, AStoppedControllerZeroesItsZeroDevices) {
  struct Case {
    const char* Cause;
  };
  const Case cases[] = {{"link"}, {"fault"}, {"watchdog"}};
  for (const Case& c : cases) {
    SafeRig rig;
    ASSERT_TRUE(rig.start(false)) << c.Cause << ": " << rig.Rt.log_text();
    const std::string cause = c.Cause;
    if (cause == "link") {
      ASSERT_EQ(rig.link("stop"), 0);
    } else if (cause == "fault") {
      ASSERT_TRUE(rig.AtRt->set_holding(20, 20000));  // M20: the index past the area
    } else {
      ASSERT_TRUE(rig.AtRt->set_coil(10007, true));  // U7
    }
    EXPECT_TRUE(wait_for(3000, [&] { return rig.coils(0) == "0000"; })) << c.Cause;
    EXPECT_EQ(rig.coils(10), "1011") << c.Cause;
    EXPECT_TRUE(wait_for(3000, [&] {
      return rig.Rt.log_text().find(" outputs safe cause=" + cause + " devices=1")
             != std::string::npos;
    })) << rig.Rt.log_text();
    if (cause == "link") {
      ASSERT_EQ(rig.link("run"), 0);
      EXPECT_TRUE(wait_for(3000, [&] { return rig.coils(0) == "1011"; }));
    }
  }
}

// The run-time ended by SIGTERM, SIGINT or Esc on its console: before it
// exits, every "zero" device is written zeros once; one that does not answer
// holds the end up no longer than the budget and is named in the event log.
TEST(SafeOutputsEndToEnd, AnEndingRunTimeZeroesItsZeroDevicesFirst) {
  struct Case {
    const char* Name;
    int Signal;  // 0: Esc on the console
  };
  const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"Esc", 0}};
  for (const Case& c : cases) {
    SafeRig rig;
    ASSERT_TRUE(rig.start(true, c.Signal == 0)) << c.Name << ": " << rig.Rt.log_text();
    if (c.Signal != 0) {
      kill(rig.Rt.Pid, c.Signal);
    } else {
      ASSERT_EQ(write(rig.Rt.Console, "\x1b", 1), 1);
    }
    EXPECT_EQ(rig.Rt.wait_exit(5000), 0) << c.Name;
    EXPECT_EQ(rig.coils(0), "0000") << c.Name;
    EXPECT_EQ(rig.coils(10), "1011") << c.Name;
    const std::string log = rig.Rt.log_text();
    EXPECT_NE(log.find(" outputs safe cause=shut-down devices=2 unanswered=silent(timed-out)"),
              std::string::npos)
        << c.Name << ": " << log;
  }
}

}  // namespace
