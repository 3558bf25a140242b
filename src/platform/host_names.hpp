#pragma once
#include <array>
#include <cstddef>

// Names and addresses by which clients may reach this machine, as texts:
// host names in lower case, IPv4 addresses dotted, IPv6 addresses in their
// canonical form without brackets. Fixed storage; what does not fit is left
// out.
constexpr std::size_t HOST_NAMES_MAX = 48;
constexpr std::size_t HOST_NAME_LENGTH_MAX = 253;  // the longest name DNS can carry

struct HostNames {
  std::array<std::array<char, HOST_NAME_LENGTH_MAX + 1>, HOST_NAMES_MAX> Names{};
  std::size_t Count = 0;
};

enum class HostNameAdd {
  Added,
  Known,    // already in the list
  Full,     // HOST_NAMES_MAX names are held
  TooLong,  // empty, or longer than HOST_NAME_LENGTH_MAX
};

// Adds the text (length bytes; IPv6 addresses with or without brackets),
// lower-cased, and an IPv6 address in its canonical form.
HostNameAdd add_host_name(HostNames& names, const char* text, std::size_t length);

// Whether the text (length bytes, already without brackets) is one of the
// names; an IPv6 address matches in any of its spellings.
bool has_host_name(const HostNames& names, const char* text, std::size_t length);

// Adds the machine's own host name and the addresses of its interfaces. Asks
// the kernel only (no name service, nothing that can wait on the network).
void add_own_host_names(HostNames& names);
