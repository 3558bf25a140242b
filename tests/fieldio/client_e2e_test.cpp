// Remote I/O from a device file: pymodbus stations over Modbus/TCP and over
// RTU on a socat pseudo-terminal pair, stations that fail in every way, and
// device files the start refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "fieldio_support.hpp"

namespace {

using namespace fieldio_test;
namespace fs = std::filesystem;

// The loop through a station: its discrete inputs 0..3 into I10..I13, which
// the program copies to O0..O3, written to its coils 0..3 and read back from
// there into I20..I23.
std::string loop_blocks() {
  return block("read", "discrete_inputs", 0, 4, "I10") + block("write", "coils", 0, 4, "O0")
         + block("read", "coils", 0, 4, "I20");
}

// Discrete input 0..3 of the run-time, as text: "1011".
std::string rt_bits(Client& rt, int first) {
  std::string s;
  for (int i = first; i < first + 4; ++i) s += std::to_string(rt.discrete(i));
  return s;
}

TEST(RemoteIoEndToEnd, TcpStationClosesTheLoop) {
  RtWithModbus rt;
  Child station;
  const std::uint16_t sp = test_support::free_port();
  ASSERT_TRUE(start_tcp_station(station, sp, rt.Home.Path, "1011"));
  const std::string conf =
      device("station", tcp_at(sp), 200) + loop_blocks()
      + block("read", "input_registers", 0, 4, "M300")
      + block("write", "holding_registers", 10, 1, "M310", "period");
  ASSERT_TRUE(rt.start({write_file(rt.Home.Path, conf)})) << rt.log_text();
  Client rtc(rt.ModbusPort);
  Client stc(sp);
  EXPECT_TRUE(wait_for(5000, [&] { return rtc.coil(10200) == 1; })) << rt.log_text();
  EXPECT_TRUE(wait_for(3000, [&] { return rt_bits(rtc, 10) == "1011"; })) << rt_bits(rtc, 10);
  // station -> controller -> program -> station -> controller
  EXPECT_TRUE(wait_for(3000, [&] { return rt_bits(rtc, 20) == "1011"; })) << rt_bits(rtc, 20);
  EXPECT_EQ(stc.coil(0), 1);
  EXPECT_EQ(stc.coil(1), 0);
  EXPECT_EQ(rtc.holding(303), 3);
  // A word written to the controller reaches the station's register.
  ASSERT_TRUE(rtc.set_holding(310, 777));
  EXPECT_TRUE(wait_for(3000, [&] { return stc.holding(10) == 777; }));
  // A change made at the station directly is written over on change only:
  // the controller's O1 is still 0, so the station's coil stays as set
  // until O1 changes.
  ASSERT_TRUE(stc.set_coil(1, true));
  pause_ms(200);
  EXPECT_EQ(stc.coil(1), 1);
  // The poll time is published in L200 (registers 20400, 20401).
  EXPECT_GT(rtc.holding(20401) + rtc.holding(20400), 0);
}

TEST(RemoteIoEndToEnd, RtuStationOnAPseudoTerminal) {
  RtWithModbus rt;
  Child socat;
  const fs::path rt_end = rt.Home.Path / "tty-rt";
  const fs::path station_end = rt.Home.Path / "tty-station";
  ASSERT_TRUE(socat.start({"/usr/bin/socat", "pty,raw,echo=0,link=" + rt_end.string(),
                           "pty,raw,echo=0,link=" + station_end.string()},
                          rt.Home.Path, rt.Home.Path / "socat.log"));
  ASSERT_TRUE(wait_for(5000, [&] { return fs::exists(rt_end) && fs::exists(station_end); }));
  Child station;
  ASSERT_TRUE(start_station(station, {"rtu", station_end.string(), "0110"}, rt.Home.Path));
  const std::string where = "serial = \"" + rt_end.string() + "\"\nbaud = 19200\nparity = \"N\"\n"
                            "stop_bits = 1\nunit = 3";
  ASSERT_TRUE(rt.start({write_file(rt.Home.Path, device("rtu", where, 200) + loop_blocks())}))
      << rt.log_text();
  Client rtc(rt.ModbusPort);
  EXPECT_TRUE(wait_for(10000, [&] { return rtc.coil(10200) == 1; })) << rt.log_text();
  EXPECT_TRUE(wait_for(5000, [&] { return rt_bits(rtc, 10) == "0110"; })) << rt_bits(rtc, 10);
  EXPECT_TRUE(wait_for(5000, [&] { return rt_bits(rtc, 20) == "0110"; })) << rt_bits(rtc, 20);
}

// Killed and restarted: offline at once, the errors counted, inputs held or
// zeroed as the file says, back online after the restart.
TEST(RemoteIoEndToEnd, StationKilledAndRestarted) {
  RtWithModbus rt;
  const std::uint16_t sp = test_support::free_port();
  auto station = std::make_unique<Child>();
  ASSERT_TRUE(start_tcp_station(*station, sp, rt.Home.Path, "1"));
  const std::string conf = device("hold", tcp_at(sp), 201)
                           + block("read", "discrete_inputs", 0, 1, "I0")
                           + device("zero", tcp_at(sp) + "\non_loss = \"zero\"", 202)
                           + block("read", "discrete_inputs", 0, 1, "I1");
  ASSERT_TRUE(rt.start({write_file(rt.Home.Path, conf)})) << rt.log_text();
  Client rtc(rt.ModbusPort);
  ASSERT_TRUE(wait_for(5000, [&] {
    return rtc.coil(10201) == 1 && rtc.coil(10202) == 1 && rt_bits(rtc, 0) == "1100";
  })) << rt_bits(rtc, 0);
  const int errors_before = rtc.holding(201);
  station->stop(SIGKILL);
  EXPECT_TRUE(wait_for(3000, [&] { return rtc.coil(10201) == 0 && rtc.coil(10202) == 0; }));
  EXPECT_TRUE(wait_for(3000, [&] { return rt_bits(rtc, 0) == "1000"; })) << rt_bits(rtc, 0);
  EXPECT_GT(rtc.holding(201), errors_before);
  EXPECT_GT(rtc.holding(202), 0);
  station = std::make_unique<Child>();
  ASSERT_TRUE(start_tcp_station(*station, sp, rt.Home.Path, "1"))
      << std::ifstream(rt.Home.Path / "station.log").rdbuf();
  // The pause between attempts grows to at most a few seconds.
  EXPECT_TRUE(wait_for(10000, [&] {
    return rtc.coil(10201) == 1 && rtc.coil(10202) == 1 && rt_bits(rtc, 0) == "1100";
  })) << rt_bits(rtc, 0);
  // The event log tells each device going offline and coming back.
  const std::string log = rt.log_text();
  EXPECT_NE(log.find(" device offline name="), std::string::npos) << log;
  EXPECT_NE(log.find(" device online name="), std::string::npos) << log;
}

// Stations that never answer, answer late, for another unit, with an
// exception or with garbage: each is offline with its errors counted, a good
// station beside them is online, and the controller keeps cycling and
// serving all along.
TEST(RemoteIoEndToEnd, MisbehavingStationsStallNothing) {
  RtWithModbus rt;
  const char* modes[] = {"silent", "slow", "wrong_unit", "exception", "garbage"};
  std::vector<std::unique_ptr<Child>> stations;
  std::string conf;
  for (int i = 0; i < 5; ++i) {
    const std::uint16_t port = test_support::free_port();
    stations.push_back(std::make_unique<Child>());
    ASSERT_TRUE(start_station(*stations.back(), {"fault", modes[i], std::to_string(port)},
                              rt.Home.Path));
    ASSERT_TRUE(wait_for(5000, [&] { return port_open(port); })) << modes[i];
    std::string input = std::to_string(30 + i);
    input.insert(0, 1, 'I');  // "I" + to_string trips a false g++ 12 warning
    conf += device(modes[i], tcp_at(port), 210 + i);
    conf += block("read", "discrete_inputs", 0, 1, input);
  }
  const std::uint16_t good = test_support::free_port();
  stations.push_back(std::make_unique<Child>());
  ASSERT_TRUE(start_tcp_station(*stations.back(), good, rt.Home.Path, "1"));
  conf += device("good", tcp_at(good), 220) + block("read", "discrete_inputs", 0, 1, "I40");
  ASSERT_TRUE(rt.start({"-CYCLE=10", "-STATS=500", write_file(rt.Home.Path, conf)}))
      << rt.log_text();
  Client rtc(rt.ModbusPort);
  ASSERT_TRUE(wait_for(5000, [&] { return rtc.coil(10220) == 1 && rtc.discrete(40) == 1; }));
  // Two seconds of faults: every request to the controller is answered
  // promptly, and its cycles go on (their count is L501, registers 21002 and
  // 21003).
  const auto passes = [&] { return rtc.holding(21002) * 65536 + rtc.holding(21003); };
  const int passes_before = passes();
  int slowest_ms = 0;
  const auto end = after_ms(2000);
  while (remaining_ms(end) > 0) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_GE(rtc.holding(0), 0);
    slowest_ms = std::max(slowest_ms, test_support::ms_since(t0));
    pause_ms(10);
  }
  EXPECT_LT(slowest_ms, 500);
  EXPECT_GT(passes() - passes_before, 50);  // 200 at -CYCLE=10
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(rtc.coil(10210 + i), 0) << modes[i];
    EXPECT_GT(rtc.holding(210 + i), 0) << modes[i];
  }
  EXPECT_EQ(rtc.coil(10220), 1);
  EXPECT_EQ(rtc.holding(220), 0);
}

// Replies that do not fit their request: each is an error of its poll, so
// the device is offline and no block's values ever land in another block's
// variables. Two read blocks of one shape from addresses 0 and 100 (the
// station's register n holds n) show a reply taken for the wrong request.
// A station that answers right but later than its period stays online and
// counts the overruns; one that answers right is online with no errors.
TEST(RemoteIoEndToEnd, RepliesThatDoNotFitTheirRequestAreErrors) {
  struct Case {
    const char* Mode;
    bool Online;
    bool Errors;
  };
  const Case cases[] = {
      {"twice", false, true},          {"trickle", false, true},
      {"wrong_tid", false, true},      {"wrong_protocol", false, true},
      {"wrong_length", false, true},   {"late", true, true},
      {"right", true, false},
  };
  RtWithModbus rt;
  std::vector<std::unique_ptr<Child>> stations;
  std::string conf;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::uint16_t port = test_support::free_port();
    stations.push_back(std::make_unique<Child>());
    ASSERT_TRUE(start_station(*stations.back(), {"fault", cases[i].Mode, std::to_string(port)},
                              rt.Home.Path));
    ASSERT_TRUE(wait_for(5000, [&] { return port_open(port); })) << cases[i].Mode;
    const int at = 1000 + 20 * static_cast<int>(i);
    std::string first = std::to_string(at);
    first.insert(0, 1, 'M');
    std::string second = std::to_string(at + 10);
    second.insert(0, 1, 'M');
    // A station that answers right must never be late for its period, even
    // on a loaded machine: only the late one is given a period it overruns.
    const int period_ms = cases[i].Errors ? 20 : 250;
    conf += device(cases[i].Mode, tcp_at(port), 300 + static_cast<int>(i), period_ms);
    conf += block("read", "input_registers", 0, 4, first);
    conf += block("read", "input_registers", 100, 4, second);
  }
  ASSERT_TRUE(rt.start({write_file(rt.Home.Path, conf)})) << rt.log_text();
  Client rtc(rt.ModbusPort);
  const auto words = [&](int at) {
    std::string s;
    for (int k = 0; k < 4; ++k) s += std::to_string(rtc.holding(at + k)) + " ";
    return s;
  };
  const int right = 300 + static_cast<int>(std::size(cases)) - 1;
  const int right_at = 1000 + 20 * (right - 300);
  ASSERT_TRUE(wait_for(5000, [&] {
    for (int i = 300; i < right; ++i) {
      if (rtc.holding(i) < 3) return false;
    }
    return rtc.coil(10000 + right) == 1 && words(right_at + 10) == "100 101 102 103 ";
  })) << rt.log_text();
  EXPECT_EQ(words(right_at), "0 1 2 3 ");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const int status = 300 + static_cast<int>(i);
    const int at = 1000 + 20 * static_cast<int>(i);
    EXPECT_EQ(rtc.coil(10000 + status), c.Online ? 1 : 0) << c.Mode;
    EXPECT_EQ(rtc.holding(status) > 0, c.Errors) << c.Mode;
    const std::string first = words(at);
    const std::string second = words(at + 10);
    EXPECT_TRUE(first == "0 0 0 0 " || first == "0 1 2 3 ") << c.Mode << ": " << first;
    EXPECT_TRUE(second == "0 0 0 0 " || second == "100 101 102 103 ") << c.Mode << ": " << second;
  }
}

TEST(RemoteIoEndToEnd, ABadDeviceFileStopsTheStart) {
  test_support::TempDir dir("veltrona-fieldio");
  const std::string option =
      write_file(dir.Path, "[[device]]\nname = \"d\"\nhost = \"127.0.0.1\"\nperiod_ms = -5\n");
  const auto run = test_support::run_tool(
      VELTRONA_RT_PATH, {"-IPPORT=" + std::to_string(test_support::free_port()), option}, 10000);
  EXPECT_EQ(run.Status, 251);
  EXPECT_NE(run.Out.find("VELTRONA I/O CONFIGURATION REFUSED: " + (dir.Path / "io.toml").string()
                         + ":4: period_ms must be 1 to 60000"),
            std::string::npos)
      << run.Out;
  const auto missing = test_support::run_tool(
      VELTRONA_RT_PATH, {"-IPPORT=" + std::to_string(test_support::free_port()),
                         "-IOCONF=" + (dir.Path / "none.toml").string()}, 10000);
  EXPECT_EQ(missing.Status, 251);
}

// A station that never answers is in the event log at its first poll, not
// only once it has answered: its name escaped, so a line feed in it cannot
// start a line of its own.
TEST(RemoteIoEndToEnd, AStationThatNeverAnsweredIsLoggedAtOnce) {
  RtWithModbus rt;
  const std::string conf = device("nobody\\nfake", tcp_at(test_support::free_port()), 200)
                           + block("read", "coils", 0, 1, "I0");
  ASSERT_TRUE(rt.start({write_file(rt.Home.Path, conf)})) << rt.log_text();
  EXPECT_TRUE(wait_for(3000, [&] {
    return rt.log_text().find(" device offline name=nobody\\x0Afake errors=1 reason=no-connection")
           != std::string::npos;
  })) << rt.log_text();
  EXPECT_EQ(rt.log_text().find("\nfake"), std::string::npos) << rt.log_text();
}

// veltrona-link io reads each device's figures over the link, from the
// variables the same file names.
TEST(RemoteIoEndToEnd, LinkToolShowsEachDevice) {
  RtWithModbus rt;
  Child station;
  const std::uint16_t sp = test_support::free_port();
  ASSERT_TRUE(start_tcp_station(station, sp, rt.Home.Path));
  const std::string conf = device("station", tcp_at(sp), 200)
                           + block("read", "coils", 0, 1, "I0")
                           + device("nobody", tcp_at(test_support::free_port()), 201)
                           + block("read", "coils", 0, 1, "I1");
  const std::string option = write_file(rt.Home.Path, conf);
  ASSERT_TRUE(rt.start({option})) << rt.log_text();
  Client rtc(rt.ModbusPort);
  ASSERT_TRUE(wait_for(5000, [&] { return rtc.coil(10200) == 1 && rtc.holding(201) > 0; }));
  const auto run = test_support::run_tool(
      VELTRONA_LINK_PATH,
      {"-p", std::to_string(rt.Port), "io", "--conf", option.substr(std::strlen("-IOCONF="))},
      10000);
  ASSERT_EQ(run.Status, 0) << run.Out << run.Err;
  const auto line_of = [&](const std::string& name) {
    const std::size_t at = run.Out.find("\n" + name + " ");
    return at == std::string::npos ? std::string() : run.Out.substr(at + 1, run.Out.find('\n', at + 1) - at - 1);
  };
  const std::string station_line = line_of("station");
  const std::string nobody_line = line_of("nobody");
  EXPECT_NE(station_line.find("tcp 127.0.0.1:" + std::to_string(sp)), std::string::npos) << run.Out;
  EXPECT_NE(station_line.find(" online "), std::string::npos) << run.Out;
  EXPECT_NE(station_line.find(" us "), std::string::npos) << run.Out;
  EXPECT_NE(nobody_line.find(" offline "), std::string::npos) << run.Out;
  EXPECT_NE(nobody_line.substr(nobody_line.size() - 2), " 0") << run.Out;  // errors counted
  const auto bad = test_support::run_tool(
      VELTRONA_LINK_PATH, {"-p", std::to_string(rt.Port), "io", "--conf", "/nonexistent.toml"},
      10000);
  EXPECT_EQ(bad.Status, 7) << bad.Err;
}

int thread_count(pid_t pid) {
  int n = 0;
  for ([[maybe_unused]] const auto& e :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++n;
  }
  return n;
}

// The server adds no thread; each device adds its worker; without either
// option the run-time is as it was.
TEST(RemoteIoEndToEnd, ThreadsAddedOnlyByDevices) {
  test_support::TempDir dir("veltrona-fieldio");
  const std::uint16_t link = test_support::free_port();
  Child plain;
  ASSERT_TRUE(plain.start({VELTRONA_RT_PATH, "-IPPORT=" + std::to_string(link),
                           "-HTTPP=" + std::to_string(test_support::free_port())},
                          dir.Path, dir.Path / "plain.log"));
  ASSERT_TRUE(wait_for(5000, [&] { return port_open(link); }));
  const int base = thread_count(plain.Pid);
  plain.stop();
  RtWithModbus server_only;
  ASSERT_TRUE(server_only.start());
  EXPECT_EQ(thread_count(server_only.Pid), base);
  RtWithModbus with_devices;
  const std::uint16_t nobody = test_support::free_port();
  const std::string conf = device("a", tcp_at(nobody), 200) + block("read", "coils", 0, 1, "I0")
                           + device("b", tcp_at(nobody), 201) + block("read", "coils", 0, 1, "I1");
  ASSERT_TRUE(with_devices.start({write_file(with_devices.Home.Path, conf)}));
  EXPECT_EQ(thread_count(with_devices.Pid), base + 2);
}

}  // namespace
