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

// The table: a heading, then one line per device, "\n" at each end.
std::vector<std::string> format_io_table(const IoConfig& config,
                                         const std::vector<DeviceFigures>& figures);

// Reads the file and the figures and prints the table. An exit status:
// EXIT_FILE when the file is refused (the reason on stderr).
int command_io(LinkSession& s, const std::string& conf_path);
