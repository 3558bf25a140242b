#include "client_io.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "client_commands.hpp"

namespace {

std::string connection_text(const IoDeviceConfig& d) {
  char text[160];
  // An empty Serial selects the TCP form. Otherwise the text reads like "rtu /dev/ttyS0 9600 8N1
  // unit 3", where the 8 is fixed in the format.
  if (d.Serial.empty()) {
    std::snprintf(text, sizeof text, "tcp %s:%u unit %u", d.Host.c_str(), unsigned{d.Port},
                  unsigned{d.Unit});
  } else {
    std::snprintf(text, sizeof text, "rtu %s %d 8%c%d unit %u", d.Serial.c_str(),
                  static_cast<int>(d.Baud), d.Parity, static_cast<int>(d.StopBits),
                  unsigned{d.Unit});
  }
  return text;
}

// One variable's value over the link. An exit status.
int read_one(LinkSession& s, const IoVariable& v, std::uint32_t& value) {
  std::vector<VariableValue> values;
  const int r = read_range_values(s, VariableRange{v.Area, v.Index, 1}, values);
  // A successful read that brings no values counts as 0; on failure the caller's value is left
  // alone.
  if (r == EXIT_DONE) value = values.empty() ? 0 : values[0].Raw;
  return r;
}

int read_figures(LinkSession& s, const IoDeviceConfig& d, DeviceFigures& f) {
  std::uint32_t v = 0;
  int r = EXIT_DONE;
  // A figure without a variable is skipped with r still EXIT_DONE, so the next one is tried. The
  // first failed read stops the chain and leaves its Have flag false.
  if (d.StatusBit.Given && (r = read_one(s, d.StatusBit.At, v)) == EXIT_DONE) {
    f.HaveState = true;
    f.Online = v != 0;
  }
  if (r == EXIT_DONE && d.StatusWord.Given && (r = read_one(s, d.StatusWord.At, v)) == EXIT_DONE) {
    f.HaveErrors = true;
    f.Errors = v;
  }
  if (r == EXIT_DONE && d.PollTimeLong.Given
      && (r = read_one(s, d.PollTimeLong.At, v)) == EXIT_DONE) {
    f.HavePollTime = true;
    f.PollUs = v;
  }
  return r;
}

nlohmann::json variable_or_null(const IoOptionalVariable& v) {
  if (!v.Given) return nullptr;
  return variable_name(v.At.Area, v.At.Index);
}

}  // namespace

std::string io_description(const IoConfig& config, const std::string& file_name) {
  nlohmann::json devices = nlohmann::json::array();
  for (const IoDeviceConfig& d : config.Devices) {
    devices.push_back({{"name", d.Name},
                       {"connection", connection_text(d)},
                       {"period_ms", d.PeriodMs},
                       {"timeout_ms", d.TimeoutMs},
                       {"status_bit", variable_or_null(d.StatusBit)},
                       {"status_word", variable_or_null(d.StatusWord)},
                       {"poll_time", variable_or_null(d.PollTimeLong)}});
  }
  const nlohmann::json file = {
      {"format", "veltrona-io"}, {"version", 1}, {"file", file_name}, {"devices", devices}};
  // Names from the file may hold any bytes; the pages take what is valid.
  return file.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool read_io_config(const std::string& path, IoConfig& config) {
  std::array<char, IO_MESSAGE_SIZE> message{};
  if (load_io_config(path.c_str(), config, message) == IoConfigLoad::Ok) return true;
  std::fprintf(stderr, "veltrona-link: %s\n", message.data());
  return false;
}

bool figures_look_unset(const std::vector<DeviceFigures>& figures) {
  // A polled station is online with a poll time, or offline with an error
  // counted at its first failed attempt; all zero means nobody polls.
  for (const DeviceFigures& f : figures) {
    if ((f.HaveState && f.Online) || (f.HaveErrors && f.Errors != 0)
        || (f.HavePollTime && f.PollUs != 0)) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> format_io_table(const IoConfig& config,
                                         const std::vector<DeviceFigures>& figures) {
  std::vector<std::string> lines;
  char text[320];
  std::snprintf(text, sizeof text, "%-16s %-36s %-8s %12s %8s\n", "device", "connection", "state",
                "poll time", "errors");
  lines.push_back(text);
  // Stops at the shorter of the two lists, so neither is indexed past its end.
  for (std::size_t i = 0; i < config.Devices.size() && i < figures.size(); ++i) {
    const DeviceFigures& f = figures[i];
    const std::string poll = f.HavePollTime ? std::to_string(f.PollUs) + " us" : "-";
    const std::string errors = f.HaveErrors ? std::to_string(f.Errors) : "-";
    std::snprintf(text, sizeof text, "%-16s %-36s %-8s %12s %8s\n",
                  config.Devices[i].Name.c_str(), connection_text(config.Devices[i]).c_str(),
                  f.HaveState ? (f.Online ? "online" : "offline") : "-", poll.c_str(),
                  errors.c_str());
    lines.push_back(text);
  }
  return lines;
}

int command_io(LinkSession& s, const std::string& conf_path) {
  IoConfig config;
  if (!read_io_config(conf_path, config)) return EXIT_FILE;
  std::vector<DeviceFigures> figures(config.Devices.size());
  for (std::size_t i = 0; i < config.Devices.size(); ++i) {
    const int r = read_figures(s, config.Devices[i], figures[i]);
    if (r != EXIT_DONE) return r;
  }
  for (const std::string& line : format_io_table(config, figures)) std::fputs(line.c_str(), stdout);
  if (figures_look_unset(figures)) {
    std::printf("note: every figure is 0, as if no station was ever polled: the run-time seems to "
                "run without -IOCONF=%s (or with another file), or has only just started\n",
                conf_path.c_str());
  }
  return EXIT_DONE;
}
