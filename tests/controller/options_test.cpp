/*
 * Checks how command line words become StartOptions, and that the option table behind them is
 * consistent. A test builds an Args, hands its pointers to read_options and looks at the fields; a
 * later word for the same option replaces an earlier one. Text options are kept as pointers into
 * the argument vector, so tests that look at text hold the Args themselves, while read() serves
 * for numbers, flags and null checks. A refused value shows in RefusedWord and RefusedStatus and
 * is not reported by any return value. The last tests walk the table itself and compare it with
 * the help text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "controller/options.hpp"

namespace {

// An argument vector of writable words, as the process gets it.
struct Args {
  // Owns the characters that Pointers refers to. Changing this vector after construction, or
  // copying or moving an Args, can leave the pointers aimed at other or freed storage.
  std::vector<std::string> Words;
  std::vector<char*> Pointers;

  explicit Args(std::vector<std::string> words) : Words(std::move(words)) {
    // The program name goes in before the pointers are taken, since an insertion moves the
    // strings. It also puts the first option at index 1, where a real argument vector has it.
    Words.insert(Words.begin(), "veltrona-rt");
    for (std::string& w : Words) Pointers.push_back(w.data());
    // An argument vector ends with a null pointer, which count() leaves out because it counts
    // Words.
    Pointers.push_back(nullptr);
  }
  int count() const { return static_cast<int>(Words.size()); }
};

// The Args ends with this call, so pointer fields of the result may be compared with null but not
// read. A test that needs the text must keep its own Args.
StartOptions read(std::vector<std::string> words) {
  Args args(std::move(words));
  StartOptions o;
  read_options(o, args.count(), args.Pointers.data());
  return o;
}

TEST(Options, DefaultsWithoutArguments) {
  const StartOptions o = read({});
  EXPECT_EQ(o.ComPort, 0);
  EXPECT_EQ(o.BaudRate, 115200);
  EXPECT_EQ(o.Parity, 'N');
  EXPECT_EQ(o.StopBits, 1);
  EXPECT_EQ(o.SlaveAddress, 1);
  EXPECT_EQ(o.IpPort, 5000);
  EXPECT_EQ(o.HttpPort, 80);
  EXPECT_STREQ(o.WebPassword.data(), "");
  EXPECT_FALSE(o.WebPasswordTooLong);
  EXPECT_EQ(o.ComDevice, nullptr);
  EXPECT_EQ(o.WatchdogMs, 1000u);
}

TEST(Options, NumericValues) {
  struct Case {
    std::vector<std::string> words;
    std::int32_t com, baud, stop;
    std::uint8_t slave;
    std::uint16_t ip, http;
  };
  // Numbers are cut to the width of their field: 300 - 256 = 44 for the 8-bit slave address, 70000
  // - 65536 = 4464 and 65536 to 0 for the 16-bit ports, and -1 to 255. Text after the digits is
  // ignored, and a value without digits gives 0, not the default.
  const Case cases[] = {
      {{"-SLAVE=300"}, 0, 115200, 1, 44, 5000, 80},
      {{"-IPPORT=70000", "-HTTPP=65536"}, 0, 115200, 1, 1, 4464, 0},
      {{"-BAUD=9600x"}, 0, 9600, 1, 1, 5000, 80},
      {{"-BAUD=x"}, 0, 0, 1, 1, 5000, 80},
      {{"-BAUD="}, 0, 0, 1, 1, 5000, 80},
      {{"-baud= \t+19200", "-stopbit=2", "-Com=3"}, 3, 19200, 2, 1, 5000, 80},
      {{"-SLAVE=-1", "-COM=-7"}, -7, 115200, 1, 255, 5000, 80},
      {{"-BAUD=4800", "-BAUD=2400"}, 0, 2400, 1, 1, 5000, 80},
      // Past 32 bits the value saturates before it is cut to the stored width.
      {{"-BAUD=99999999999", "-IPPORT=99999999999"}, 0, 2147483647, 1, 1, 0xFFFF, 80},
      {{"-BAUD=-99999999999", "-COM=-2147483648"}, -2147483647 - 1, -2147483647 - 1, 1, 1, 5000,
       80},
      // Words matching no option, or a name without its "=", change nothing.
      {{"-COM", "COM=5", "-SLAVE 9", "--BAUD=1", "-COMX=4", "hello"}, 0, 115200, 1, 1, 5000, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.front());
    const StartOptions o = read(c.words);
    EXPECT_EQ(o.ComPort, c.com);
    EXPECT_EQ(o.BaudRate, c.baud);
    EXPECT_EQ(o.StopBits, c.stop);
    EXPECT_EQ(o.SlaveAddress, c.slave);
    EXPECT_EQ(o.IpPort, c.ip);
    EXPECT_EQ(o.HttpPort, c.http);
  }
}

TEST(Options, ParityTakesTheOneCharacterAfterTheName) {
  struct Case {
    const char* word;
    std::int32_t parity;
  };
  // An empty value goes back to 'N'. The byte E9 must come out as 233, so it has to be read as
  // unsigned; as a signed char it would be -23.
  const Case cases[] = {{"-PARITY=E", 'E'}, {"-parity=odd", 'o'}, {"-PARITY=", 'N'},
                        {"-PARITY=\xE9", 0xE9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    // The leading -PARITY=O makes the empty case tell something: without it 'N' could be just the
    // untouched default.
    EXPECT_EQ(read({"-PARITY=O", c.word}).Parity, c.parity);
  }
}

TEST(Options, ExtraOptions) {
  Args args({"-COMDEV=/dev/pts/7", "-WATCHDOG=250"});
  StartOptions o;
  read_options(o, args.count(), args.Pointers.data());
  ASSERT_NE(o.ComDevice, nullptr);
  EXPECT_STREQ(o.ComDevice, "/dev/pts/7");
  EXPECT_EQ(o.ComPort, 0) << "-COMDEV= must not be read as -COM=";
  EXPECT_EQ(o.WatchdogMs, 250u);
  // A later empty value takes back the device given before it.
  EXPECT_EQ(read({"-COMDEV=/dev/x", "-COMDEV="}).ComDevice, nullptr);
  // Zero and negative numbers are both stored as the largest 32-bit value, not as a time of 0 ms.
  EXPECT_EQ(read({"-WATCHDOG=0"}).WatchdogMs, 0xFFFFFFFFu);
  EXPECT_EQ(read({"-WATCHDOG=-5"}).WatchdogMs, 0xFFFFFFFFu);
}

TEST(Options, BindAddressIsKeptAsTypedAndEmptyMeansEveryAddress) {
  Args args({"-bind=127.0.0.1"});
  StartOptions o;
  read_options(o, args.count(), args.Pointers.data());
  ASSERT_NE(o.BindAddress, nullptr);
  EXPECT_STREQ(o.BindAddress, "127.0.0.1");
  EXPECT_EQ(read({}).BindAddress, nullptr);
  EXPECT_EQ(read({"-BIND=10.0.0.1", "-BIND="}).BindAddress, nullptr);
}

TEST(Options, WebPasswordIsTakenWholeOrRefusedAndHiddenInArgv) {
  struct Case {
    std::vector<std::string> words;
    std::string password;
    bool too_long;
  };
  // The longest password accepted; one character more is refused as a whole instead of being cut.
  const std::string max(63, 'p');
  // The last word decides both fields: a password that is too long also discards a good one before
  // it, and a good one after it clears the flag again.
  const Case cases[] = {
      {{"-WEBPW=secret"}, "secret", false},
      {{"-webpw=" + max}, max, false},
      {{"-WEBPW=" + max + "q"}, "", true},
      {{"-WEBPW=first", "-WEBPW=" + max + "q"}, "", true},
      {{"-WEBPW=" + max + "q", "-WEBPW=second"}, "second", false},
      {{"-WEBPW=secret", "-WEBPW="}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.back().substr(0, 12));
    Args args(c.words);
    StartOptions o;
    read_options(o, args.count(), args.Pointers.data());
    EXPECT_EQ(std::string(o.WebPassword.data()), c.password);
    EXPECT_EQ(o.WebPasswordTooLong, c.too_long);
    // Starts at 1 to pass over the program name, so word i here was c.words[i - 1]. The case's own
    // words are unchanged, because Args took a copy.
    for (std::size_t i = 1; i < args.Words.size(); ++i) {
      const std::string& w = args.Words[i];
      // The value is overwritten in place, so the word keeps its length.
      EXPECT_EQ(w.size(), c.words[i - 1].size());
      // "-WEBPW=" is 7 characters long, so everything from index 7 on must be an x. An empty value
      // has nothing there and passes.
      EXPECT_EQ(w.find_first_not_of('x', 7), std::string::npos) << w;
    }
  }
}

TEST(Options, DecimalValueEdges) {
  struct Case {
    const char* text;
    std::int32_t value;
  };
  // White space may lead but not follow the sign, and only one sign is taken, so "- 3" and "+-3"
  // give 0. Leading zeros do not count towards overflow: the long row of them still reads as 123.
  const Case cases[] = {
      {"0", 0},          {"  42", 42},      {"\n\v\f\r\t7", 7}, {"-0", 0},
      {"+-3", 0},        {"- 3", 0},        {"12 34", 12},      {"2147483647", 2147483647},
      {"2147483648", 2147483647},           {"-2147483648", -2147483647 - 1},
      {"-2147483649", -2147483647 - 1},     {"000000000000000000000123", 123},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decimal_value(c.text), c.value);
  }
}

}  // namespace

namespace {

TEST(Options, CycleAndStats) {
  struct Case {
    std::vector<std::string> words;
    std::int32_t cycle;
    // Needed beside the number because 0 is a valid place for the figures, so StatsAt alone cannot
    // tell "not given" from "given as 0".
    bool stats_given;
    std::int32_t stats_at;
  };
  const Case cases[] = {
      {{}, 0, false, 0},
      {{"-CYCLE=10", "-STATS=9000"}, 10, true, 9000},
      {{"-cycle=5", "-cycle=0"}, 0, false, 0},
      // Kept as given: the start refuses what does not fit.
      {{"-CYCLE=-3", "-STATS=-1"}, -3, true, -1},
  };
  // No trace from words.front() here: the first case has no words, and front() of an empty vector
  // is undefined.
  for (const Case& c : cases) {
    const StartOptions o = read(c.words);
    EXPECT_EQ(o.CycleMs, c.cycle);
    EXPECT_EQ(o.StatsGiven, c.stats_given);
    EXPECT_EQ(o.StatsAt, c.stats_at);
  }
}

// Each listener takes its own address when given, else -BIND='s; given
// empty, every address whatever -BIND= says.
TEST(Options, ListenerAddressesDefaultToBind) {
  // Null stands for every address.
  const StartOptions none = read({});
  EXPECT_EQ(link_bind_address(none), nullptr);
  EXPECT_EQ(web_bind_address(none), nullptr);
  EXPECT_EQ(modbus_bind_address(none), nullptr);
  // The addresses point into the argument vector, which must outlive them.
  Args shared_args({"-BIND=127.0.0.1"});
  StartOptions shared;
  read_options(shared, shared_args.count(), shared_args.Pointers.data());
  EXPECT_STREQ(link_bind_address(shared), "127.0.0.1");
  EXPECT_STREQ(web_bind_address(shared), "127.0.0.1");
  EXPECT_STREQ(modbus_bind_address(shared), "127.0.0.1");
  // -linkbind= comes before -BIND= and still wins, so the order of the words does not matter. The
  // empty -WEBBIND= differs from a missing one: it gives null instead of falling back to
  // 127.0.0.1.
  Args own_args({"-linkbind=127.0.0.2", "-BIND=127.0.0.1", "-WEBBIND=", "-MODBUSBIND=10.0.0.1"});
  StartOptions own;
  read_options(own, own_args.count(), own_args.Pointers.data());
  EXPECT_STREQ(link_bind_address(own), "127.0.0.2");
  EXPECT_EQ(web_bind_address(own), nullptr);
  EXPECT_STREQ(modbus_bind_address(own), "10.0.0.1");
  char text[512];
  format_options_in_effect(own, text, sizeof text);
  // The empty -WEBBIND= has to be shown too, or the text would read as if that listener followed
  // -BIND=.
  EXPECT_NE(std::string(text).find("-BIND=127.0.0.1 -LINKBIND=127.0.0.2 -WEBBIND= -MODBUSBIND=10.0.0.1"),
            std::string::npos)
      << text;
  format_options_in_effect(shared, text, sizeof text);
  // With -BIND= alone no listener option may follow it in the text; a space and a dash after the
  // address would start one.
  EXPECT_EQ(std::string(text).find("BIND=127.0.0.1 -"), std::string::npos) << text;
}

TEST(Options, PriorityAndCpu) {
  const StartOptions none = read({});
  EXPECT_FALSE(none.PriorityGiven);
  EXPECT_FALSE(none.CpuGiven);
  const StartOptions o = read({"-CYCLE=1", "-priority=80", "-CPU=3"});
  EXPECT_TRUE(o.PriorityGiven);
  EXPECT_EQ(o.Priority, 80);
  EXPECT_TRUE(o.CpuGiven);
  EXPECT_EQ(o.Cpu, 3);
  // Kept as given: the start refuses a priority outside 1..99.
  EXPECT_EQ(read({"-PRIORITY=0"}).Priority, 0);
  EXPECT_TRUE(read({"-PRIORITY=0"}).PriorityGiven);
  // Unlike a priority of 0, which is a number and is kept, these are refused while reading. A
  // negative CPU is among them.
  for (const char* word : {"-PRIORITY=high", "-PRIORITY=", "-CPU=x", "-CPU=-1", "-CPU="}) {
    Args args({word});
    StartOptions r;
    read_options(r, args.count(), args.Pointers.data());
    ASSERT_NE(r.RefusedWord, nullptr) << word;
    EXPECT_STREQ(r.RefusedWord, word);
    EXPECT_EQ(r.RefusedStatus, EXIT_OPTIONS_REFUSED) << word;
  }
  char text[512];
  format_options_in_effect(o, text, sizeof text);
  EXPECT_NE(std::string(text).find(" -PRIORITY=80 -CPU=3"), std::string::npos) << text;
  format_options_in_effect(none, text, sizeof text);
  EXPECT_EQ(std::string(text).find("-PRIORITY="), std::string::npos) << text;
  EXPECT_EQ(std::string(text).find("-CPU="), std::string::npos) << text;
}

// The run-time's own options take whole numbers only: a typing error must
// not turn the watchdog off or pick another cycle time in silence.
TEST(Options, OwnOptionsRefuseValuesThatAreNoNumber) {
  struct Case {
    std::vector<std::string> words;
    const char* refused;  // the word named, or null
  };
  // A sign is allowed and -5 is a whole number, so neither is refused. For -RETAINMS= the limits
  // show at 0 and 60001, both refused, with 60000 still taken.
  const Case cases[] = {
      {{"-WATCHDOG=abc"}, "-WATCHDOG=abc"},
      {{"-WATCHDOG=250ms"}, "-WATCHDOG=250ms"},
      {{"-watchdog="}, "-watchdog="},
      {{"-CYCLE=10", "-CYCLE=1O"}, "-CYCLE=1O"},
      {{"-STATS="}, "-STATS="},
      {{"-STATS=x", "-CYCLE=y"}, "-STATS=x"},  // the first bad word is named
      {{"-COMDEV="}, "-COMDEV="},
      {{"-WATCHDOG=-5", "-CYCLE=+10", "-STATS=9000", "-COMDEV=/dev/x"}, nullptr},
      {{"-RETAIN=M10-M20,m15"}, "-RETAIN=M10-M20,m15"},
      {{"-RETAINMS=0"}, "-RETAINMS=0"},
      {{"-RETAINMS=60001"}, "-RETAINMS=60001"},
      {{"-RETAIN=none", "-RETAINMS=60000"}, nullptr},
      // The described options keep their lenient reading.
      {{"-BAUD=9600x", "-IPPORT=", "-HTTPP=abc"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.front());
    // RefusedWord points into the argument vector, which must outlive it.
    Args args(c.words);
    StartOptions o;
    read_options(o, args.count(), args.Pointers.data());
    if (c.refused == nullptr) {
      EXPECT_EQ(o.RefusedWord, nullptr) << o.RefusedWord;
    } else {
      ASSERT_NE(o.RefusedWord, nullptr);
      EXPECT_STREQ(o.RefusedWord, c.refused);
      EXPECT_NE(o.RefusedWhy, nullptr);
    }
  }
  EXPECT_EQ(read({"-WATCHDOG=abc"}).WatchdogMs, 1000u) << "a refused value is not taken";
}

// Every name must be one a Host can give; the list is kept as typed.
TEST(Options, WebHostsAreRefusedWhenANameIsEmptyOrTooLong) {
  const std::string longest(253, 'h');
  struct Case {
    std::string word;
    bool refused;
  };
  // One comma at the end is allowed, but an empty name at the front or between two commas is not.
  // A name of 253 characters passes and 254 does not; a wholly empty list is no error.
  const Case cases[] = {
      {"-WEBHOST=hmi.plant.local,10.0.0.5,[fd00::5]", false},
      {"-WEBHOST=hmi,", false},
      {"-WEBHOST=" + longest, false},
      {"-WEBHOST=" + longest + "h", true},
      {"-WEBHOST=a,,b", true},
      {"-WEBHOST=,a", true},
      {"-WEBHOST=", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    Args args({c.word});
    StartOptions o;
    read_options(o, args.count(), args.Pointers.data());
    EXPECT_EQ(o.RefusedWord != nullptr, c.refused);
    EXPECT_EQ(o.RefusedStatus, c.refused ? EXIT_OPTIONS_REFUSED : 0);
    // "-WEBHOST=" is 9 characters long; the rest must come back unchanged, commas and brackets
    // included.
    const std::string value = c.word.substr(9);
    if (!c.refused) {
      // WebHosts may be null for the empty list, and a std::string must not be built from null.
      EXPECT_EQ(o.WebHosts ? std::string(o.WebHosts) : "", value);
    }
  }
}

TEST(Options, OptionWordsAreKnownByTheirNames) {
  // Case is ignored and the value is not looked at, so an empty one still counts. The "=" belongs
  // to the name, which is why "-COM" below is unknown.
  for (const char* word : {"-COM=1", "-iPpOrT=5001", "-HTTPP=", "-bind=127.0.0.1", "-STATS=1"}) {
    EXPECT_TRUE(is_option_word(word)) << word;
  }
  for (const char* word : {"-IPORT=5001", "-HTTP=8084", "-COM", "--help", "", "x"}) {
    EXPECT_FALSE(is_option_word(word)) << word;
  }
}

// The table is what every other place reads: its rows must be whole, and no
// name may start another, or the order of the rows would decide a word.
TEST(OptionTable, RowsAreWholeAndNoNameStartsAnother) {
  std::vector<std::string> names;
  for (std::size_t g = 0; g < OPTION_GROUPS; ++g) {
    EXPECT_FALSE(option_group(g).empty()) << g;
    for (const OptionRow& row : option_group(g)) {
      const std::string name = row.Name;
      // At least a dash, one character and the "=".
      EXPECT_TRUE(name.size() >= 3 && name[0] == '-' && name.back() == '=') << name;
      EXPECT_NE(row.Take, nullptr) << name;
      EXPECT_TRUE(row.Help != nullptr && row.Help[0] != '\0') << name;
      EXPECT_TRUE(row.RefusedStatus == 0 || row.RefusedStatus == EXIT_OPTIONS_REFUSED) << name;
      names.push_back(name);
    }
  }
  for (const std::string& a : names) {
    for (const std::string& b : names) {
      // Compares addresses, not text, so a row is skipped only against itself and two rows with
      // the same name still fail.
      if (&a != &b) {
        // rfind from position 0 can match only at the start. The closing "=" keeps -COM= from
        // starting -COMDEV=.
        EXPECT_NE(b.rfind(a, 0), 0u) << a << " starts " << b;
      }
    }
  }
  // Every name must be found in this buffer, so it has to stay large enough as the help grows.
  char help[8192];
  format_option_help(help, sizeof help);
  for (const std::string& name : names) {
    EXPECT_NE(std::string(help).find("  " + name), std::string::npos) << name;
  }
}

TEST(OptionTable, ARefusedValueCarriesItsRowsStatus) {
  Args args({"-CYCLE=x"});
  StartOptions o;
  read_options(o, args.count(), args.Pointers.data());
  EXPECT_EQ(o.RefusedStatus, EXIT_OPTIONS_REFUSED);
  EXPECT_EQ(read({"-CYCLE=10"}).RefusedStatus, 0);
}

}  // namespace
