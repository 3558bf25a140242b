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

// Password guessing is slowed per address: after WRONG_PASSWORDS_ALLOWED
// wrong passwords, each within GUESS_MEMORY_MS of the one before, the
// address's password queries are refused unread for LOGIN_LOCK_MS.
constexpr std::size_t GUESS_ENTRIES = 16;
constexpr std::uint32_t WRONG_PASSWORDS_ALLOWED = 5;
constexpr std::uint32_t LOGIN_LOCK_MS = 5000;
constexpr std::uint32_t GUESS_MEMORY_MS = 60000;

// The wrong passwords of one address (0: the entry is free).
struct PasswordGuesses {
  std::uint32_t Client;
  std::uint32_t LastWrong;  // tick of the latest wrong password
  std::uint32_t Wrong;      // how many in a row
  bool Locked;              // refused until LOGIN_LOCK_MS after LastWrong
};

// Guessing is also bounded for all addresses together: the per-address
// count forgets an address once more addresses guess than it has entries.
// Every wrong password spends one of GUESSES_BUDGET guesses, and one comes
// back every GUESS_REGAIN_MS; while none is left, password queries from
// addresses not logged in are refused unread, so the rate stays at about
// two a second however many addresses take part. A client logged in is
// never refused by it.
constexpr std::uint32_t GUESSES_BUDGET = 10;
constexpr std::uint32_t GUESS_REGAIN_MS = 500;

struct GuessBudget {
  std::uint32_t Spent;  // guesses spent and not yet come back
  std::uint32_t Since;  // tick from which the next one comes back
};

struct WebLoginTable {
  std::array<WebLogin, LOGIN_ENTRIES> Entries;
  std::array<PasswordGuesses, GUESS_ENTRIES> Guesses;
  GuessBudget Budget;
};

// Whether every guess of the budget is spent at tick now.
bool guesses_spent(WebLoginTable& table, std::uint32_t now);

// Logs the client in at tick now. A client that holds an entry renews it, so
// one client never holds two; otherwise the lowest free entry is taken, or,
// when none is free, the one seen longest ago (the lowest of equal ages).
void login_add(WebLoginTable& table, std::uint32_t client, std::uint32_t now);

// Frees the client's entry, if it has one.
void login_remove(WebLoginTable& table, std::uint32_t client);

// 0 when the client is logged in (its last-seen tick becomes now); 1 when not.
int login_touch(WebLoginTable& table, std::uint32_t client, std::uint32_t now);

// Whether the client's password queries are refused at tick now.
bool login_locked(WebLoginTable& table, std::uint32_t client, std::uint32_t now);

// Whether given (given_length bytes, no terminating zero needed) equals the
// password held in its zero-terminated buffer. An empty password matches
// nothing. The time taken does not depend on where the texts differ.
bool password_matches(const std::array<char, PASSWORD_SIZE>& password, const char* given,
                      std::size_t given_length);

// Whether a page request's query (query_length bytes, or null) is a
// password query: it begins with "password=".
bool is_password_query(const char* query, std::size_t query_length);

// What a page request's password query came to, for the event log.
enum class LoginAttempt : std::uint8_t { None, Accepted, Refused };

// The login step of a page request. query is the text after "?" (query_length
// bytes) or null when there is none. A query "password=..." logs the client in
// when the rest equals the password, and out otherwise; while the address is
// locked out for guessing, the query logs it out without being compared, and
// while the budget of guesses is spent, a query from a client not logged in
// is not compared either. 0
// when the client may be served, 1 when it gets the password page. attempt,
// when given, says whether a password was given and taken.
int web_login_step(WebLoginTable& table, const std::array<char, PASSWORD_SIZE>& password,
                   std::uint32_t client, const char* query, std::size_t query_length,
                   std::uint32_t now, LoginAttempt* attempt = nullptr);
