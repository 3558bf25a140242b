#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "fieldio/io_config.hpp"
#include "link_session.hpp"

// "veltrona-link io --conf FILE": the state of each remote I/O device of a
// run-time started with -IOCONF=FILE. The run-time publishes each device's
// figures into the variables the file names (status_bit, status_word,
// poll_time); the command reads the same file to know which, and reads them
// over the link. A figure the file gives no variable for shows as "-".

struct DeviceFigures {
  bool HaveState = false;
  bool Online = false;
  bool HaveErrors = false;
  std::uint32_t Errors = 0;
  bool HavePollTime = false;
  std::uint32_t PollUs = 0;
};

// True when no station shows any sign of being polled: offline, no error,
// no poll time. A run-time that polls the file's stations counts an error at
// the first failed attempt and a poll time at the first answer.
bool figures_look_unset(const std::vector<DeviceFigures>& figures);

// The table: a heading, then one line per device, "\n" at each end.
std::vector<std::string> format_io_table(const IoConfig& config,
                                         const std::vector<DeviceFigures>& figures);

// The stations as the diagnostics pages show them (diag/io.json beside the
// pages): each device's name, connection, poll period and the variables its
// figures are published in, as JSON.
std::string io_description(const IoConfig& config, const std::string& file_name);

// Reads and checks a device file; false with the reason on stderr.
bool read_io_config(const std::string& path, IoConfig& config);

// Reads the file and the figures and prints the table. An exit status:
// EXIT_FILE when the file is refused (the reason on stderr).
int command_io(LinkSession& s, const std::string& conf_path);
