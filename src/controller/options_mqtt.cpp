// The edge node's option.
#include "controller/option_rows.hpp"

namespace {

// Refuses a value that text_or_null turns into null. Only the path is stored; the file is not
// opened here, so its contents cannot affect this result.
OptionTake take_mqtt(StartOptions& o, char* v) {
  o.MqttConfig = text_or_null(v);
  return o.MqttConfig != nullptr ? OptionTake::Ok : OptionTake::NoFile;
}

bool show_mqtt(const StartOptions& o, char* out, std::size_t cap) {
  return show_text(o.MqttConfig, out, cap);
}

constexpr OptionRow ROWS[] = {
    {"-MQTT=", "file",
     "a Sparkplug B edge node reporting to MQTT brokers, from a TOML file;\n"
     "a file unreadable or with a mistake: exit status 251",
     take_mqtt, show_mqtt, EXIT_OPTIONS_REFUSED},
};

}  // namespace

std::span<const OptionRow> mqtt_option_rows() { return ROWS; }
