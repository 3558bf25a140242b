/*
 * Keeps a caller's fixed-size list of host texts and tells whether a given text is in it. Adding
 * and looking up both go through normal_form first, so plain string equality in holds is enough.
 * The machine's own name and interface addresses enter by the same add_host_name, so an address
 * found on two interfaces is stored once.
 */
#include "platform/host_names.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Name = std::array<char, HOST_NAME_LENGTH_MAX + 1>;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The name as it is kept: brackets off, lower case, an IPv6 address in the
// one spelling inet_ntop gives. false when it cannot be a name.
bool normal_form(const char* text, std::size_t length, Name& out) {
  if (length >= 2 && text[0] == '[' && text[length - 1] == ']') {
    ++text;
    length -= 2;
  }
  if (length == 0 || length > HOST_NAME_LENGTH_MAX) return false;
  for (std::size_t i = 0; i < length; ++i) out[i] = lower(text[i]);
  out[length] = '\0';
  if (std::memchr(out.data(), ':', length) == nullptr) return true;
  in6_addr address{};
  // "FE80:0:0::1" is lower-cased, parsed and written back as "fe80::1"; "host:80" does not parse
  // and stays as it is.
  if (inet_pton(AF_INET6, out.data(), &address) != 1) return true;  // kept as given
  return inet_ntop(AF_INET6, &address, out.data(), static_cast<socklen_t>(out.size())) != nullptr;
}

bool holds(const HostNames& names, const Name& name) {
  for (std::size_t i = 0; i < names.Count; ++i) {
    if (std::strcmp(names.Names[i].data(), name.data()) == 0) return true;
  }
  return false;
}

void add_address(HostNames& names, const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* bytes = nullptr;
  if (address->sa_family == AF_INET) {
    bytes = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
  } else if (address->sa_family == AF_INET6) {
    // Only the address bytes are taken, so a link-local address is listed without its interface
    // zone.
    bytes = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  } else {
    return;
  }
  if (inet_ntop(address->sa_family, bytes, text, sizeof text) != nullptr) {
    add_host_name(names, text, std::strlen(text));
  }
}

}  // namespace

HostNameAdd add_host_name(HostNames& names, const char* text, std::size_t length) {
  Name name{};
  if (!normal_form(text, length, name)) return HostNameAdd::TooLong;
  // Looked up before the capacity check, so a duplicate reports Known even when the list is full.
  if (holds(names, name)) return HostNameAdd::Known;
  if (names.Count == HOST_NAMES_MAX) return HostNameAdd::Full;
  names.Names[names.Count++] = name;
  return HostNameAdd::Added;
}

bool has_host_name(const HostNames& names, const char* text, std::size_t length) {
  Name name{};
  return normal_form(text, length, name) && holds(names, name);
}

void add_own_host_names(HostNames& names) {
  char host[HOST_NAME_LENGTH_MAX + 1] = {};
  // The last byte is held back and stays zero, which ends the text even if gethostname cuts a long
  // name without terminating it.
  if (gethostname(host, sizeof host - 1) == 0) add_host_name(names, host, std::strlen(host));
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface without an address is listed with a null ifa_addr.
    if (a->ifa_addr != nullptr) add_address(names, a->ifa_addr);
  }
  freeifaddrs(list);
}
