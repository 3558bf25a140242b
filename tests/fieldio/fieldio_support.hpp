#pragma once
// Processes and clients of the field I/O end-to-end tests: the run-time with
// its Modbus options, remote stations, a socat pseudo-terminal pair, and a
// libmodbus client with a short timeout.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <modbus/modbus.h>

#include "platform/sockets.hpp"
#include "support/processes.hpp"

namespace fieldio_test {

using test_support::after_ms;
using test_support::pause_ms;
using test_support::remaining_ms;

// A child process with its output in a log file, ended (SIGTERM, then
// SIGKILL) when the record goes.
struct Child : test_support::Child {
  ~Child() { stop(); }

  // argv[0] is the program started. With console, the child's standard
  // input and output are the slave of a new pseudo-terminal, whose master is
  // then in *console; its standard error goes to log all the same.
  bool start(const std::vector<std::string>& argv, const std::filesystem::path& dir,
             const std::filesystem::path& log, int* console = nullptr) {
    test_support::ChildStreams streams;
    streams.AppendFiles = true;
    int slave = -1;
    if (console != nullptr) {
      if (openpty(console, &slave, nullptr, nullptr, nullptr) != 0) return false;
      fcntl(*console, F_SETFD, FD_CLOEXEC);
      fcntl(slave, F_SETFD, FD_CLOEXEC);
      streams.In = slave;
      streams.Out = slave;
      streams.NewSession = true;
      streams.ControllingTerminal = true;
      streams.ErrFile = log;
    } else {
      streams.OutFile = log;
      streams.ErrToOut = true;
    }
    const bool started = test_support::Child::start(argv[0].c_str(), argv, dir, streams);
    if (slave >= 0) close(slave);
    return started;
  }

  // The exit status (or 128 + signal), or -1 when it has not ended by then.
  int wait_exit(int deadline_ms) {
    const int status = test_support::Child::wait_exit(deadline_ms);
    return status == test_support::NOT_EXITED ? -1 : status;
  }

  void stop(int sig = SIGTERM) {
    if (Pid <= 0) return;
    kill(Pid, sig);
    if (wait_exit(test_support::DEADLINE_MS) < 0) kill_now();
    Pid = -1;
  }
};

inline bool wait_for(int deadline_ms, const std::function<bool()>& done) {
  const auto deadline = after_ms(deadline_ms);
  while (!done()) {
    if (remaining_ms(deadline) <= 0) return false;
    pause_ms(20);
  }
  return true;
}

inline bool port_open(std::uint16_t port) {
  const int fd = tcp_connect("127.0.0.1", port);
  if (fd < 0) return false;
  socket_close(fd);
  return true;
}

// A libmodbus client on loopback; reconnects when a call fails.
struct Client {
  modbus_t* Bus = nullptr;
  explicit Client(std::uint16_t port, int unit = 1) {
    Bus = modbus_new_tcp("127.0.0.1", port);
    modbus_set_slave(Bus, unit);
    modbus_set_response_timeout(Bus, 1, 0);
    modbus_connect(Bus);
  }
  ~Client() {
    modbus_close(Bus);
    modbus_free(Bus);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  void reconnect() {
    modbus_close(Bus);
    modbus_connect(Bus);
  }
  // The value of one bit or register, or -1 when the call failed.
  int coil(int address) { return bit(address, false); }
  int discrete(int address) { return bit(address, true); }
  int holding(int address) {
    std::uint16_t v = 0;
    if (modbus_read_registers(Bus, address, 1, &v) == 1) return v;
    reconnect();
    return -1;
  }
  bool set_coil(int address, bool on) {
    if (modbus_write_bit(Bus, address, on ? 1 : 0) == 1) return true;
    reconnect();
    return false;
  }
  bool set_holding(int address, std::uint16_t value) {
    if (modbus_write_register(Bus, address, value) == 1) return true;
    reconnect();
    return false;
  }

 private:
  int bit(int address, bool input) {
    std::uint8_t v = 0;
    const int n = input ? modbus_read_input_bits(Bus, address, 1, &v)
                        : modbus_read_bits(Bus, address, 1, &v);
    if (n == 1) return v;
    reconnect();
    return -1;
  }
};

// The run-time in its own directory, with a program that copies inputs to
// outputs (so it runs, and the loop through a station closes), its Modbus
// server on a free port and the given options; its output in rt.log.
struct RtWithModbus : test_support::Rt {
  test_support::TempDir Home{"veltrona-fieldio"};
  std::uint16_t ModbusPort = test_support::free_port();
  // The program's text: by default O0..O3 follow I10..I13.
  std::string Program =
      "    ASSIGN O0 IF I10\n    ASSIGN O1 IF I11\n    ASSIGN O2 IF I12\n    ASSIGN O3 IF I13\n";

  RtWithModbus() { choose_ports(); }
  // Ended before its directory goes.
  ~RtWithModbus() { stop(); }

  std::filesystem::path log() const { return Home.Path / "rt.log"; }

  bool write_program() {
    const auto source = Home.Path / "copy.vasm";
    std::ofstream(source) << Program;
    const auto run = test_support::run_tool(
        VELTRONA_ASM_PATH,
        {"build", source.string(), "-o", (Home.Path / "veltrona_prog.bin").string()}, 10000);
    return run.Status == 0;
  }

  // With on_console, the console is a pseudo-terminal (Console) and only
  // standard error goes to the log.
  bool start(std::vector<std::string> options = {}, bool on_console = false) {
    if (!write_program()) return false;
    options.insert(options.begin(), "-MODBUS=" + std::to_string(ModbusPort));
    bool started = false;
    if (on_console) {
      test_support::ChildStreams streams;
      streams.AppendFiles = true;
      streams.ErrFile = log();
      started = launch_on_terminal(Home.Path, std::move(options), true, streams);
    } else {
      started = launch(Home.Path, std::move(options), to_log());
    }
    return started && wait_for(5000, [&] { return port_open(ModbusPort); });
  }

  // Standard output and error appended to the log.
  test_support::ChildStreams to_log() const {
    test_support::ChildStreams streams;
    streams.AppendFiles = true;
    streams.OutFile = log();
    streams.ErrToOut = true;
    return streams;
  }

  std::string log_text() const { return test_support::read_text(log()); }
};

inline std::string station_script() { return std::string(FIELDIO_TEST_DIR) + "/station.py"; }

// A station from station.py (see there for the kinds).
inline bool start_station(Child& c, const std::vector<std::string>& args,
                          const std::filesystem::path& dir) {
  std::vector<std::string> argv = {"/usr/bin/python3", station_script()};
  argv.insert(argv.end(), args.begin(), args.end());
  return c.start(argv, dir, dir / "station.log");
}

// A device file's parts: a device with its status bit, word and poll time
// at U, M and L status; where a TCP device is; a read or write block.
inline std::string device(const std::string& name, const std::string& where, int status,
                          int period_ms = 20) {
  return "[[device]]\nname = \"" + name + "\"\n" + where + "\nperiod_ms = "
         + std::to_string(period_ms) + "\ntimeout_ms = 200\n"
         + "status_bit = \"U" + std::to_string(status) + "\"\nstatus_word = \"M"
         + std::to_string(status) + "\"\npoll_time = \"L" + std::to_string(status) + "\"\n";
}

inline std::string tcp_at(std::uint16_t port) {
  return "host = \"127.0.0.1\"\nport = " + std::to_string(port);
}

inline std::string block(const char* kind, const char* table, int address, int count,
                         const std::string& local, const char* when = nullptr) {
  std::string b = std::string("[[device.") + kind + "]]\ntable = \"" + table + "\"\naddress = "
                  + std::to_string(address) + "\ncount = " + std::to_string(count) + "\n"
                  + (kind[0] == 'r' ? "to" : "from") + " = \"" + local + "\"\n";
  if (when != nullptr) b += std::string("when = \"") + when + "\"\n";
  return b;
}

inline std::string write_file(const std::filesystem::path& dir, const std::string& text) {
  const std::filesystem::path path = dir / "io.toml";
  std::ofstream(path) << text;
  return "-IOCONF=" + path.string();
}

inline bool start_tcp_station(Child& station, std::uint16_t port,
                              const std::filesystem::path& dir, const std::string& di_bits = "") {
  return start_station(station, {"tcp", std::to_string(port), di_bits}, dir)
         && wait_for(10000, [&] { return port_open(port); });
}

}  // namespace fieldio_test
