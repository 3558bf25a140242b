#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

constexpr std::size_t LOGIN_ENTRIES = 16;
// The password buffer: 63 characters and the terminating zero.
constexpr std::size_t PASSWORD_SIZE = 64;

// A logged-in client: its IPv4 address as accept reports it (0: the entry is
// free) and the tick at which it was last seen. Logins never expire; the tick
// only decides which entry gives way when all are taken.
struct WebLogin {
  std::uint32_t Client;
  std::uint32_t LastSeen;
};

struct WebLoginTable {
  std::array<WebLogin, LOGIN_ENTRIES> Entries;
};

// Logs the client in at tick now. A client that holds an entry renews it, so
// one client never holds two; otherwise the lowest free entry is taken, or,
// when none is free, the one seen longest ago (the lowest of equal ages).
void login_add(WebLoginTable& table, std::uint32_t client, std::uint32_t now);

// Frees the client's entry, if it has one.
void login_remove(WebLoginTable& table, std::uint32_t client);

// 0 when the client is logged in (its last-seen tick becomes now); 1 when not.
int login_touch(WebLoginTable& table, std::uint32_t client, std::uint32_t now);

// Whether given (given_length bytes, no terminating zero needed) equals the
// password held in its zero-terminated buffer. An empty password matches
// nothing. The time taken does not depend on where the texts differ.
bool password_matches(const std::array<char, PASSWORD_SIZE>& password, const char* given,
                      std::size_t given_length);

// The login step of a page request. query is the text after "?" (query_length
// bytes) or null when there is none. A query "password=..." logs the client in
// when the rest equals the password, and out otherwise. 0 when the client may
// be served, 1 when it gets the password page.
int web_login_step(WebLoginTable& table, const std::array<char, PASSWORD_SIZE>& password,
                   std::uint32_t client, const char* query, std::size_t query_length,
                   std::uint32_t now);
