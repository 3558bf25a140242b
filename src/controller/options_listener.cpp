// What every listener shares.
#include "controller/option_rows.hpp"

namespace {

OptionTake take_bind(StartOptions& o, char* v) {
  o.BindAddress = text_or_null(v);
  return OptionTake::Ok;
}

bool show_bind(const StartOptions& o, char* out, std::size_t cap) { return show_text(o.BindAddress, out, cap); }

constexpr OptionRow ROWS[] = {
    {"-BIND=", "addr", "local address the listeners bind to (every address)", take_bind, show_bind,
     0},
};

}  // namespace

std::span<const OptionRow> listener_option_rows() { return ROWS; }
