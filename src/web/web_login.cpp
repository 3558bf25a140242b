/*
 * Keeps the table of logged-in clients and decides, for each page request, whether its client may
 * be served. A password query passes the per-client lock and the shared guess budget before it is
 * compared; the outcome then adds or removes the login and updates the guess counts. Every request
 * ends in the same lookup of the login entry, which gives the result. All state sits in the
 * WebLoginTable passed in, and time is a wrapping millisecond tick, so ages are taken as unsigned
 * differences.
 */
#include "web/web_login.hpp"

#include <cstring>

namespace {

constexpr char PASSWORD_QUERY[] = "password=";
constexpr std::size_t PASSWORD_QUERY_LENGTH = sizeof PASSWORD_QUERY - 1;

// Client 0 would match a free entry, so callers that use the entry found rule out 0 first.
template <typename Entry, std::size_t N>
Entry* find_client(std::array<Entry, N>& entries, std::uint32_t client) {
  for (Entry& e : entries) {
    if (e.Client == client) return &e;
  }
  return nullptr;
}

// A free entry, else the one whose tick (the field given) lies furthest
// back, the lowest of equal ages.
template <typename Entry, std::size_t N>
Entry& entry_to_take(std::array<Entry, N>& entries, std::uint32_t Entry::*tick, std::uint32_t now) {
  // Across a wrap, with now at 5, a tick of 0xFFFFFFFB has age 10 and is taken before a tick of 2,
  // whose age is 3.
  Entry* oldest = &entries[0];
  for (Entry& e : entries) {
    if (e.Client == 0) return e;
    // Ages as unsigned differences survive the tick's wrap.
    if (now - e.*tick > now - (*oldest).*tick) oldest = &e;
  }
  return *oldest;
}

PasswordGuesses* find_guesses(WebLoginTable& table, std::uint32_t client) {
  return find_client(table.Guesses, client);
}

void count_wrong_password(WebLoginTable& table, std::uint32_t client, std::uint32_t now) {
  PasswordGuesses* held = find_guesses(table, client);
  // A new entry starts with LastWrong at now and Wrong at 0, so the steps below leave it at 1.
  if (held == nullptr) {
    held = &entry_to_take(table.Guesses, &PasswordGuesses::LastWrong, now);
    *held = PasswordGuesses{client, now, 0, false};
  }
  // An operator's occasional typo does not add up to a lock-out.
  if (now - held->LastWrong > GUESS_MEMORY_MS) held->Wrong = 0;
  held->LastWrong = now;
  held->Wrong += 1;
  if (held->Wrong >= WRONG_PASSWORDS_ALLOWED) held->Locked = true;
}

// The guesses that came back since the budget was last looked at.
void regain_guesses(GuessBudget& b, std::uint32_t now) {
  // With nothing spent, Since follows now; otherwise idle time would count towards a guess spent
  // later.
  if (b.Spent == 0) {
    b.Since = now;
    return;
  }
  // With 4 spent and 1200 ms gone, 2 come back and Since moves on by 1000, so the remaining 200 ms
  // still count towards the next.
  const std::uint32_t back = (now - b.Since) / GUESS_REGAIN_MS;
  if (back >= b.Spent) {
    b = GuessBudget{0, now};
  } else {
    b.Spent -= back;
    b.Since += back * GUESS_REGAIN_MS;
  }
}

void spend_guess(GuessBudget& b, std::uint32_t now) {
  regain_guesses(b, now);
  // Logged-in clients can still guess wrong at the limit; the cap keeps full recovery within 10
  // times 500 ms.
  if (b.Spent < GUESSES_BUDGET) ++b.Spent;
}

void forget_wrong_passwords(WebLoginTable& table, std::uint32_t client) {
  if (PasswordGuesses* g = find_guesses(table, client)) *g = PasswordGuesses{};
}

}  // namespace

bool guesses_spent(WebLoginTable& table, std::uint32_t now) {
  regain_guesses(table.Budget, now);
  return table.Budget.Spent >= GUESSES_BUDGET;
}

bool login_locked(WebLoginTable& table, std::uint32_t client, std::uint32_t now) {
  PasswordGuesses* g = client != 0 ? find_guesses(table, client) : nullptr;
  if (g == nullptr || !g->Locked) return false;
  // Refused queries leave LastWrong alone, so asking again during the lock does not prolong it.
  if (now - g->LastWrong < LOGIN_LOCK_MS) return true;
  *g = PasswordGuesses{};  // the lock is over: the count starts anew
  return false;
}

void login_add(WebLoginTable& table, std::uint32_t client, std::uint32_t now) {
  if (client == 0) return;  // 0 marks a free entry and can name no client
  WebLogin* held = find_client(table.Entries, client);
  WebLogin& e = held ? *held : entry_to_take(table.Entries, &WebLogin::LastSeen, now);
  e = WebLogin{client, now};
}

void login_remove(WebLoginTable& table, std::uint32_t client) {
  if (client == 0) return;
  // Clearing Client is enough: a free entry is taken before any LastSeen is compared.
  if (WebLogin* e = find_client(table.Entries, client)) e->Client = 0;
}

int login_touch(WebLoginTable& table, std::uint32_t client, std::uint32_t now) {
  WebLogin* e = client != 0 ? find_client(table.Entries, client) : nullptr;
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
  // The lengths must count too: past its end a text reads as zeros, so "abc" and "abc" plus a zero
  // byte would otherwise be equal.
  unsigned difference = given_length != stored_length ? 1u : 0u;
  for (std::size_t i = 0; i < PASSWORD_SIZE - 1; ++i) {
    const auto g = static_cast<unsigned char>(i < given_length ? given[i] : '\0');
    const auto p = static_cast<unsigned char>(i < stored_length ? password[i] : '\0');
    difference |= static_cast<unsigned>(g ^ p);
  }
  return stored_length > 0 && difference == 0;
}

bool is_password_query(const char* query, std::size_t query_length) {
  return query != nullptr && query_length >= PASSWORD_QUERY_LENGTH
      && std::memcmp(query, PASSWORD_QUERY, PASSWORD_QUERY_LENGTH) == 0;
}

int web_login_step(WebLoginTable& table, const std::array<char, PASSWORD_SIZE>& password,
                   std::uint32_t client, const char* query, std::size_t query_length,
                   std::uint32_t now, LoginAttempt* attempt) {
  if (is_password_query(query, query_length)) {
    const char* given = query + PASSWORD_QUERY_LENGTH;
    if (attempt != nullptr) *attempt = LoginAttempt::Refused;
    // Read before the branches below change the table.
    const bool logged_in = client != 0 && find_client(table.Entries, client) != nullptr;
    if (login_locked(table, client, now) || (!logged_in && guesses_spent(table, now))) {
      login_remove(table, client);
    } else if (password_matches(password, given, query_length - PASSWORD_QUERY_LENGTH)) {
      if (attempt != nullptr) *attempt = LoginAttempt::Accepted;
      login_add(table, client, now);
      forget_wrong_passwords(table, client);
    } else {
      login_remove(table, client);
      if (client != 0) count_wrong_password(table, client, now);
      spend_guess(table.Budget, now);
    }
  }
  // A login added above is found here, and one removed gives 1.
  return login_touch(table, client, now);
}
