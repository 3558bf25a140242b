#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "web/web_login.hpp"

namespace {

std::array<char, PASSWORD_SIZE> password_of(const char* text) {
  std::array<char, PASSWORD_SIZE> p{};
  // The array starts zeroed and the copy stops one short of its end, so a terminator is there even
  // for a text that is too long.
  std::strncpy(p.data(), text, PASSWORD_SIZE - 1);
  return p;
}

int step(WebLoginTable& t, const char* password, std::uint32_t client, const char* query,
         std::uint32_t now) {
  // A null query stands for a request without one; its length is given as 0 because strlen must
  // not see a null pointer.
  return web_login_step(t, password_of(password), client, query, query ? std::strlen(query) : 0,
                        now);
}

int logged_in_entries(const WebLoginTable& t) {
  int n = 0;
  // Client 0 marks a free entry, which is why the tests number their clients from 1.
  for (const WebLogin& e : t.Entries) n += e.Client != 0;
  return n;
}

TEST(Password, ComparedWholeAndAsSent) {
  struct Case {
    const char* stored;
    const char* given;
    bool matches;
  };
  // An empty stored password matches nothing, not even an empty one. The given text is compared
  // undecoded, so a%20b is not a b.
  const Case cases[] = {
      {"secret", "secret", true},    {"secret", "Secret", false}, {"secret", "secre", false},
      {"secret", "secrets", false},  {"secret", "", false},       {"", "", false},
      {"a b", "a%20b", false},       {"a b", "a b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " / " + c.given);
    EXPECT_EQ(password_matches(password_of(c.stored), c.given, std::strlen(c.given)), c.matches);
  }
  const std::string longest(63, 'p');
  EXPECT_TRUE(password_matches(password_of(longest.c_str()), longest.data(), 63));
  // The stored password is a full prefix of the given one here, so comparing only the stored
  // length would wrongly match.
  EXPECT_FALSE(password_matches(password_of(longest.c_str()), (longest + "p").data(), 64));
}

TEST(Login, QueryLogsInOrOut) {
  WebLoginTable t{};
  EXPECT_EQ(step(t, "secret", 7, nullptr, 1), 1) << "nobody is logged in at first";
  EXPECT_EQ(step(t, "secret", 7, "password=secret", 2), 0);
  EXPECT_EQ(step(t, "secret", 7, nullptr, 3), 0) << "later requests need no query";
  EXPECT_EQ(step(t, "secret", 7, "x=1", 4), 0) << "other queries leave the login alone";
  EXPECT_EQ(step(t, "secret", 8, nullptr, 5), 1) << "another address is another client";
  EXPECT_EQ(step(t, "secret", 7, "Password=secret", 6), 0) << "not a password query";
  EXPECT_EQ(step(t, "secret", 7, "password=wrong", 7), 1) << "a wrong password logs out";
  EXPECT_EQ(step(t, "secret", 7, nullptr, 8), 1);
  // Everything behind the equals sign is the password, so the ampersand does not end it and the
  // client stays out.
  EXPECT_EQ(step(t, "secret", 7, "password=secret&x", 9), 1);
  EXPECT_EQ(logged_in_entries(t), 0);
}

TEST(Login, NoPasswordSetLetsNobodyIn) {
  WebLoginTable t{};
  EXPECT_EQ(step(t, "", 7, "password=", 1), 1);
  EXPECT_EQ(step(t, "", 7, "password=x", 2), 1);
  EXPECT_EQ(logged_in_entries(t), 0);
}

TEST(Login, ARenewingClientKeepsOneEntry) {
  WebLoginTable t{};
  // Twenty logins are more than the sixteen entries, so a new entry for each would fill the table.
  for (std::uint32_t tick = 1; tick <= 20; ++tick) login_add(t, 7, tick);
  EXPECT_EQ(logged_in_entries(t), 1);
  EXPECT_EQ(t.Entries[0].LastSeen, 20u);
  login_remove(t, 7);
  EXPECT_EQ(login_touch(t, 7, 21), 1) << "a single entry, so one removal logs it out";
}

TEST(Login, AFullTableGivesUpTheClientSeenLongestAgo) {
  struct Case {
    const char* what;
    std::uint32_t first_tick;  // entry i logs in at first_tick + i
    std::uint32_t touched;     // client touched again before the 17th login (0: none)
    std::uint32_t now;
    std::uint32_t evicted;
  };
  // Without a touch client 1 is the oldest. Touched at 116 it becomes the newest, and client 2,
  // seen at 101, goes instead. In the last case client 1 is seen at 0xFFFFFFF8 and is 28 ticks old
  // at 20, while client 9 is seen at tick 0: comparing ticks instead of ages would evict client 9.
  const Case cases[] = {
      {"oldest login", 100, 0, 500, 1},
      {"a touch renews", 100, 1, 500, 2},
      {"ages across the tick's wrap", 0xFFFFFFF8u, 0, 20, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WebLoginTable t{};
    for (std::uint32_t i = 0; i < 16; ++i) login_add(t, i + 1, c.first_tick + i);
    if (c.touched != 0) {
      EXPECT_EQ(login_touch(t, c.touched, c.first_tick + 16), 0);
    }
    login_add(t, 99, c.now);
    EXPECT_EQ(logged_in_entries(t), 16);
    EXPECT_EQ(login_touch(t, 99, c.now), 0);
    EXPECT_EQ(login_touch(t, c.evicted, c.now), 1);
    // Touching renews an entry, so these checks come after the login whose eviction they examine.
    for (std::uint32_t i = 1; i <= 16; ++i) {
      if (i != c.evicted) {
        EXPECT_EQ(login_touch(t, i, c.now), 0) << i;
      }
    }
  }
}

TEST(Login, EqualAgesGiveUpTheLowestEntry) {
  WebLoginTable t{};
  for (std::uint32_t i = 0; i < 16; ++i) login_add(t, i + 1, 50);
  login_add(t, 99, 60);
  EXPECT_EQ(t.Entries[0].Client, 99u);
  // Client 5 sits in entry 4, so its removal leaves a gap in the middle of the table.
  login_remove(t, 5);
  login_add(t, 100, 70);
  EXPECT_EQ(t.Entries[4].Client, 100u) << "a free entry is taken before any is given up";
}

// Five wrong passwords in a row lock the address out for a while: even the
// right one does not log it in then. Other addresses are not touched, a
// lock ends by itself, and wrong passwords far apart never add up to one.
TEST(Login, PasswordGuessingIsSlowedPerAddress) {
  WebLoginTable t{};
  constexpr std::uint32_t A = 0x0100007F;
  constexpr std::uint32_t B = 0x0200007F;
  std::uint32_t now = 1000;
  for (std::uint32_t i = 0; i < WRONG_PASSWORDS_ALLOWED; ++i) {
    EXPECT_FALSE(login_locked(t, A, now)) << i;
    EXPECT_EQ(step(t, "secret", A, "password=guess", now++), 1);
  }
  EXPECT_TRUE(login_locked(t, A, now));
  EXPECT_EQ(step(t, "secret", A, "password=secret", now), 1) << "refused while locked";
  EXPECT_EQ(step(t, "secret", B, "password=secret", now), 0) << "another address logs in";
  now += LOGIN_LOCK_MS;
  EXPECT_EQ(step(t, "secret", A, "password=secret", now), 0) << "the lock is over";
  // A right password forgets the wrong ones before it.
  for (std::uint32_t i = 0; i + 1 < WRONG_PASSWORDS_ALLOWED; ++i) step(t, "secret", A, "password=x", now);
  EXPECT_EQ(step(t, "secret", A, "password=secret", now), 0);
  EXPECT_EQ(step(t, "secret", A, "password=x", now), 1);
  EXPECT_FALSE(login_locked(t, A, now));
  // Typos a minute apart never lock.
  WebLoginTable slow{};
  for (std::uint32_t i = 0; i < 2 * WRONG_PASSWORDS_ALLOWED; ++i) {
    step(slow, "secret", A, "password=typo", now);
    now += GUESS_MEMORY_MS + 1;
  }
  EXPECT_EQ(step(slow, "secret", A, "password=secret", now), 0);
  // More guessing addresses than entries: the table stays bounded and the
  // newest guessers are still counted.
  WebLoginTable many{};
  for (std::uint32_t c = 1; c <= GUESS_ENTRIES + 4; ++c) {
    // Paced so that the budget shared by all addresses never runs out.
    for (std::uint32_t i = 0; i < WRONG_PASSWORDS_ALLOWED; ++i) {
      step(many, "secret", c, "password=x", now);
      now += GUESS_REGAIN_MS;
    }
  }
  EXPECT_TRUE(login_locked(many, GUESS_ENTRIES + 4, now));
}

}  // namespace

namespace {

// Guessing from more addresses than the per-address count can tell apart:
// once the budget of guesses is spent, addresses not logged in are refused
// unread, even with the right password, until guesses come back; clients
// logged in before are not touched.
TEST(Login, GuessingFromManyAddressesSpendsOneBudget) {
  WebLoginTable t{};
  constexpr std::uint32_t OPERATOR = 0x0A00000A;
  std::uint32_t now = 1000;
  EXPECT_EQ(step(t, "secret", OPERATOR, "password=secret", now), 0);
  // One guess from each address: none comes near its own lock.
  for (std::uint32_t i = 0; i < GUESSES_BUDGET; ++i) {
    EXPECT_EQ(step(t, "secret", 100 + i, "password=secret", now), 0) << "not spent yet: " << i;
    EXPECT_EQ(step(t, "secret", 100 + i, "password=guess", now), 1);
  }
  EXPECT_TRUE(guesses_spent(t, now));
  EXPECT_EQ(step(t, "secret", 500, "password=secret", now), 1) << "refused unread";
  EXPECT_EQ(step(t, "secret", 501, "password=secret", now + GUESS_REGAIN_MS - 1), 1);
  EXPECT_EQ(step(t, "secret", OPERATOR, nullptr, now), 0) << "a login made before stays";
  EXPECT_EQ(step(t, "secret", OPERATOR, "password=secret", now), 0) << "and may renew itself";
  now += GUESS_REGAIN_MS;
  EXPECT_EQ(step(t, "secret", 502, "password=secret", now), 0) << "a guess came back";
  EXPECT_EQ(step(t, "secret", 503, "password=guess", now), 1);
  EXPECT_EQ(step(t, "secret", 504, "password=secret", now), 1) << "and was spent again";
  now += GUESSES_BUDGET * GUESS_REGAIN_MS;
  EXPECT_FALSE(guesses_spent(t, now)) << "all came back";
  // Refused queries spend nothing: guessing on through a spent budget
  // does not keep it spent any longer.
  for (std::uint32_t i = 0; i < GUESSES_BUDGET; ++i) step(t, "secret", 600 + i, "password=x", now);
  for (std::uint32_t i = 0; i < 100; ++i) step(t, "secret", 700 + i, "password=x", now + i);
  EXPECT_EQ(step(t, "secret", 900, "password=secret", now + GUESS_REGAIN_MS), 0);
}

}  // namespace
