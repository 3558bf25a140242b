#include "web/web_login.hpp"

#include <cstring>

namespace {

constexpr char PASSWORD_QUERY[] = "password=";
constexpr std::size_t PASSWORD_QUERY_LENGTH = sizeof PASSWORD_QUERY - 1;

WebLogin* find_client(WebLoginTable& table, std::uint32_t client) {
  for (WebLogin& e : table.Entries) {
    if (e.Client == client) return &e;
  }
  return nullptr;
}

WebLogin& entry_to_take(WebLoginTable& table, std::uint32_t now) {
  WebLogin* oldest = &table.Entries[0];
  for (WebLogin& e : table.Entries) {
    if (e.Client == 0) return e;
    // Ages as unsigned differences survive the tick's wrap.
    if (now - e.LastSeen > now - oldest->LastSeen) oldest = &e;
  }
  return *oldest;
}

}  // namespace

void login_add(WebLoginTable& table, std::uint32_t client, std::uint32_t now) {
  if (client == 0) return;  // 0 marks a free entry and can name no client
  WebLogin* held = find_client(table, client);
  WebLogin& e = held ? *held : entry_to_take(table, now);
  e = WebLogin{client, now};
}

void login_remove(WebLoginTable& table, std::uint32_t client) {
  if (client == 0) return;
  if (WebLogin* e = find_client(table, client)) e->Client = 0;
}

int login_touch(WebLoginTable& table, std::uint32_t client, std::uint32_t now) {
  WebLogin* e = client != 0 ? find_client(table, client) : nullptr;
  if (e == nullptr) return 1;
  e->LastSeen = now;
  return 0;
}

bool password_matches(const std::array<char, PASSWORD_SIZE>& password, const char* given,
                      std::size_t given_length) {
  // Every position of the buffer is compared whatever the texts hold, so the
  // time tells an attacker nothing about how much of a guess was right.
  std::size_t stored_length = 0;
  while (stored_length < PASSWORD_SIZE - 1 && password[stored_length] != '\0') ++stored_length;
  unsigned difference = given_length != stored_length ? 1u : 0u;
  for (std::size_t i = 0; i < PASSWORD_SIZE - 1; ++i) {
    const auto g = static_cast<unsigned char>(i < given_length ? given[i] : '\0');
    const auto p = static_cast<unsigned char>(i < stored_length ? password[i] : '\0');
    difference |= static_cast<unsigned>(g ^ p);
  }
  return stored_length > 0 && difference == 0;
}

int web_login_step(WebLoginTable& table, const std::array<char, PASSWORD_SIZE>& password,
                   std::uint32_t client, const char* query, std::size_t query_length,
                   std::uint32_t now) {
  if (query != nullptr && query_length >= PASSWORD_QUERY_LENGTH
      && std::memcmp(query, PASSWORD_QUERY, PASSWORD_QUERY_LENGTH) == 0) {
    const char* given = query + PASSWORD_QUERY_LENGTH;
    if (password_matches(password, given, query_length - PASSWORD_QUERY_LENGTH)) {
      login_add(table, client, now);
    } else {
      login_remove(table, client);
    }
  }
  return login_touch(table, client, now);
}
