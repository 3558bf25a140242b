// The run-time's Modbus/TCP server against mbpoll, a client nobody here wrote.
#include <gtest/gtest.h>

#include <string>

#include "fieldio_support.hpp"

namespace {

using namespace fieldio_test;

// Each call is a separate mbpoll process, so nothing carries over from one call to the next except
// what the run-time itself holds.
struct Mbpoll {
  std::uint16_t Port;
  // mbpoll with 0-based addresses, one poll, on the run-time's port.
  test_support::ToolRun run(std::vector<std::string> args) {
    std::vector<std::string> all = {"-m", "tcp", "-p", std::to_string(Port), "-0", "-1", "-o", "1"};
    all.insert(all.end(), args.begin(), args.end());
    // The fixed options fill indexes 0 to 7, so index 8 puts the host right behind them and ahead
    // of the caller's options. Adding or dropping a fixed option means changing this index too, or
    // the host can land between an option and its value.
    all.insert(all.begin() + 8, "127.0.0.1");
    return test_support::run_tool("/usr/bin/mbpoll", all, 10000);
  }
  // Writes: mbpoll takes the host before the values and polls once by itself.
  test_support::ToolRun write(std::vector<std::string> args, std::vector<std::string> values) {
    std::vector<std::string> all = {"-m", "tcp", "-p", std::to_string(Port), "-0"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("127.0.0.1");
    all.insert(all.end(), values.begin(), values.end());
    return test_support::run_tool("/usr/bin/mbpoll", all, 10000);
  }
};

// One row of the table: an optional write, then a read whose output must contain Expected. An
// empty Write makes the row read-only.
struct Exchange {
  const char* What;
  std::vector<std::string> Write;  // mbpoll options for the write
  std::vector<std::string> Values;
  std::vector<std::string> Read;   // mbpoll options for the read back
  std::string Expected;            // a line of the read's output
};

TEST(ModbusServerEndToEnd, MbpollReadsAndWritesEveryTable) {
  RtWithModbus rt;
  ASSERT_TRUE(rt.start({"-BIND=127.0.0.1"})) << rt.log_text();
  EXPECT_NE(rt.log_text().find("VELTRONA MODBUS SERVER ON PORT " + std::to_string(rt.ModbusPort)),
            std::string::npos);
  Mbpoll mb{rt.ModbusPort};
  // The rows run in order against one run-time: the input register row writes nothing and finds
  // the 1234 left by the M10 row before it. Longs and floats take two registers each, which puts
  // L4 at 20008 (20000 + 4 x 2) and F2 at 40004 (40000 + 2 x 2).
  const Exchange exchanges[] = {
      {"coil O5", {"-t", "0", "-r", "5"}, {"1"}, {"-t", "0", "-r", "5"}, "[5]: \t1"},
      {"coil U7", {"-t", "0", "-r", "10007"}, {"1"}, {"-t", "0", "-r", "10007"}, "[10007]: \t1"},
      {"M10", {"-t", "4", "-r", "10"}, {"1234"}, {"-t", "4", "-r", "10"}, "[10]: \t1234"},
      {"M10 as an input register", {}, {}, {"-t", "3", "-r", "10"}, "[10]: \t1234"},
      {"C3", {"-t", "4", "-r", "10003"}, {"4321"}, {"-t", "4", "-r", "10003"}, "[10003]: \t4321"},
      {"L4", {"-t", "4:int", "-B", "-r", "20008"}, {"100000"},
       {"-t", "4:int", "-B", "-r", "20008"}, "[20008]: \t100000"},
      {"F2", {"-t", "4:float", "-B", "-r", "40004"}, {"2.5"},
       {"-t", "3:float", "-B", "-r", "40004"}, "[40004]: \t2.5"},
      {"discrete input I3", {}, {}, {"-t", "1", "-r", "3"}, "[3]: \t0"},
      {"timer bit T0", {}, {}, {"-t", "1", "-r", "10000"}, "[10000]: \t0"},
  };
  for (const Exchange& e : exchanges) {
    if (!e.Write.empty()) {
      const auto w = mb.write(e.Write, e.Values);
      EXPECT_EQ(w.Status, 0) << e.What << w.Out << w.Err;
    }
    // A coil write reaches the state bit that reads give at the end of the
    // next pass; the program runs, so that is at once.
    bool seen = false;
    // Declared outside the loop so that a failure can show what the last read gave.
    std::string out;
    for (int i = 0; i < 20 && !seen; ++i) {
      const auto r = mb.run(e.Read);
      out = r.Out + r.Err;
      seen = out.find(e.Expected) != std::string::npos;
      if (!seen) pause_ms(20);
    }
    EXPECT_TRUE(seen) << e.What << ": " << out;
  }
}

TEST(ModbusServerEndToEnd, ExceptionsReachTheClient) {
  RtWithModbus rt;
  ASSERT_TRUE(rt.start()) << rt.log_text();
  Mbpoll mb{rt.ModbusPort};
  // Two registers from 59999 would reach 60000, so the expected answer is an exception for the
  // whole request, not a value for the first register.
  const auto past = mb.run({"-t", "4", "-r", "59999", "-c", "2"});
  EXPECT_NE((past.Out + past.Err).find("Illegal data address"), std::string::npos)
      << past.Out << past.Err;
  // Coil 10000 is where the U bits start (U7 is 10007 in the test above), so this pair would span
  // two ranges.
  const auto across = mb.run({"-t", "0", "-r", "9999", "-c", "2"});
  EXPECT_NE((across.Out + across.Err).find("Illegal data address"), std::string::npos)
      << across.Out << across.Err;
  // The server keeps serving afterwards.
  const auto ok = mb.run({"-t", "4", "-r", "0"});
  EXPECT_EQ(ok.Status, 0) << ok.Out << ok.Err;
}

// Eight clients at once; a ninth is closed at once, and a freed place is
// taken again.
TEST(ModbusServerEndToEnd, AtMostEightConnections) {
  RtWithModbus rt;
  ASSERT_TRUE(rt.start()) << rt.log_text();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<Client>(rt.ModbusPort));
    // A completed read proves that the server has taken this client on. Without it, some of the
    // eight could still be waiting to be accepted when the ninth arrives.
    EXPECT_GE(clients.back()->holding(0), 0) << i;
  }
  // The connect itself succeeds, because the operating system can complete it before the server
  // accepts; the refusal shows only afterwards, as a close.
  const int ninth = tcp_connect("127.0.0.1", rt.ModbusPort);
  ASSERT_GE(ninth, 0);
  bool readable = false;
  ASSERT_EQ(wait_readable(&ninth, 1, 3000, &readable), 1);
  std::uint8_t byte = 0;
  // Zero is an orderly close and a negative value an error such as a reset; either counts as
  // turned away.
  EXPECT_LE(socket_receive(ninth, &byte, 1), 0);  // closed, not served
  socket_close(ninth);
  clients.pop_back();
  // The server may need a moment to notice the freed place, and a refused connection stays closed,
  // so each try opens a new one.
  EXPECT_TRUE(wait_for(3000, [&] {
    Client again(rt.ModbusPort);
    return again.holding(0) >= 0;
  }));
  for (auto& c : clients) EXPECT_GE(c->holding(0), 0);
}

TEST(ModbusServerEndToEnd, APortInUseIsReportedAndTheStartGoesOn) {
  const int holder = tcp_listen_at("127.0.0.1", 0, 1, false);
  ASSERT_GE(holder, 0);
  RtWithModbus rt;
  rt.ModbusPort = socket_local_port(holder);
  ASSERT_TRUE(rt.write_program());
  const std::uint16_t link_port = test_support::free_port();
  ASSERT_TRUE(rt.launch(rt.Home.Path,
                        {"-IPPORT=" + std::to_string(link_port),
                         "-HTTPP=" + std::to_string(test_support::free_port()), "-BIND=127.0.0.1",
                         "-MODBUS=" + std::to_string(rt.ModbusPort)},
                        rt.to_log(), RtWithModbus::Ports::GIVEN));
  // The console line and the event come after the link opens, each on its
  // own stream: wait for the event itself, the last of them.
  const std::string event = " modbus server failed port=" + std::to_string(rt.ModbusPort)
                            + " reason=\"PORT IN USE OR NOT PERMITTED\"";
  EXPECT_TRUE(wait_for(5000, [&] { return rt.log_text().find(event) != std::string::npos; })) << rt.log_text();
  const std::string log = rt.log_text();
  EXPECT_NE(log.find("FAILED: PORT IN USE OR NOT PERMITTED"), std::string::npos) << log;
  EXPECT_TRUE(port_open(link_port)) << log;
  // The event log has it after the start line.
  const std::size_t start = log.find(" start version=");
  const std::size_t failed = log.find(event);
  EXPECT_NE(failed, std::string::npos) << log;
  EXPECT_LT(start, failed) << log;
  socket_close(holder);
}

TEST(ModbusServerEndToEnd, RefusedOptionsStopTheStart) {
  struct Refused {
    const char* Option;
    const char* Message;
  };
  // 0 and 65536 are the nearest values outside the accepted range, and 502x must be refused rather
  // than read as 502.
  const Refused cases[] = {
      {"-MODBUS=0", "VELTRONA MODBUS PORT 0 REFUSED: 1 TO 65535"},
      {"-MODBUS=65536", "VELTRONA MODBUS PORT 65536 REFUSED: 1 TO 65535"},
      {"-MODBUS=", "VELTRONA OPTION -MODBUS= REFUSED: NOT A WHOLE DECIMAL NUMBER"},
      {"-MODBUS=502x", "VELTRONA OPTION -MODBUS=502x REFUSED: NOT A WHOLE DECIMAL NUMBER"},
      {"-IOCONF=", "VELTRONA OPTION -IOCONF= REFUSED: NO FILE NAMED"},
  };
  for (const Refused& c : cases) {
    const auto run = test_support::run_tool(
        VELTRONA_RT_PATH, {"-IPPORT=" + std::to_string(test_support::free_port()), c.Option},
        10000);
    EXPECT_EQ(run.Status, 252) << c.Option;
    EXPECT_NE(run.Out.find(c.Message), std::string::npos) << run.Out;
  }
}

}  // namespace
