// What every listener shares.
#include "controller/option_rows.hpp"

namespace {

OptionTake take_bind(StartOptions& o, char* v) {
  o.BindAddress = text_or_null(v);
  return OptionTake::Ok;
}

// Given is kept apart from Address because a null Address alone cannot tell an option given empty
// from one never given; own_or_shared depends on that difference.
void take_own(ListenerBind& bind, char* v) {
  bind.Given = true;
  bind.Address = text_or_null(v);
}
OptionTake take_linkbind(StartOptions& o, char* v) {
  take_own(o.LinkBind, v);
  return OptionTake::Ok;
}
OptionTake take_webbind(StartOptions& o, char* v) {
  take_own(o.WebBind, v);
  return OptionTake::Ok;
}
OptionTake take_modbusbind(StartOptions& o, char* v) {
  take_own(o.ModbusBind, v);
  return OptionTake::Ok;
}

bool show_bind(const StartOptions& o, char* out, std::size_t cap) { return show_text(o.BindAddress, out, cap); }
// Given empty shows as given: it means every address whatever -BIND= says.
bool show_own(const ListenerBind& bind, char* out, std::size_t cap) {
  // False when the option was not given, leaving out untouched. A null Address becomes an empty
  // string, so show_text still gets text.
  return bind.Given && show_text(bind.Address != nullptr ? bind.Address : "", out, cap);
}
bool show_linkbind(const StartOptions& o, char* out, std::size_t cap) { return show_own(o.LinkBind, out, cap); }
bool show_webbind(const StartOptions& o, char* out, std::size_t cap) { return show_own(o.WebBind, out, cap); }
bool show_modbusbind(const StartOptions& o, char* out, std::size_t cap) {
  return show_own(o.ModbusBind, out, cap);
}

// Every row ends in 0, as the takers return Ok whatever the value; no address is checked at this
// point.
constexpr OptionRow ROWS[] = {
    {"-BIND=", "addr", "local address the listeners bind to (every address)", take_bind, show_bind,
     0},
    {"-LINKBIND=", "addr", "the programming link's own address; empty: every (-BIND=)",
     take_linkbind, show_linkbind, 0},
    {"-WEBBIND=", "addr", "the web server's own address; empty: every (-BIND=)", take_webbind,
     show_webbind, 0},
    {"-MODBUSBIND=", "addr", "the Modbus server's own address; empty: every (-BIND=)",
     take_modbusbind, show_modbusbind, 0},
};

// The listener's own option wins once it is given, even empty. With -BIND=A and an empty
// -WEBBIND=, the web server gets null, meaning every address, while a link without -LINKBIND= gets
// A.
const char* own_or_shared(const StartOptions& o, const ListenerBind& bind) {
  return bind.Given ? bind.Address : o.BindAddress;
}

}  // namespace

// Chosen when called and not while options are read, so -BIND= and -LINKBIND= may come in either
// order.
const char* link_bind_address(const StartOptions& o) { return own_or_shared(o, o.LinkBind); }
const char* web_bind_address(const StartOptions& o) { return own_or_shared(o, o.WebBind); }
const char* modbus_bind_address(const StartOptions& o) { return own_or_shared(o, o.ModbusBind); }

std::span<const OptionRow> listener_option_rows() { return ROWS; }
