// -PRIORITY= and -CPU= on the real run-time: the main loop's thread alone
// runs under SCHED_FIFO and on the one processor, every worker keeps the
// normal policy and every processor; refusals are told and the start goes
// on, or, for a value that cannot be taken, the start is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include "platform/realtime.hpp"
#include "support/processes.hpp"

namespace fs = std::filesystem;

namespace {

using test_support::DEADLINE_MS;
using test_support::read_text;

// The run-time in dir, listening wherever the system lets it, its standard
// error in dir/err.txt.
struct Rt : test_support::Rt {
  fs::path Err;
  ~Rt() { kill_now(); }
  void start(const fs::path& dir, std::vector<std::string> options) {
    Err = dir / "err.txt";
    options.insert(options.begin(), {"-IPPORT=0", "-HTTPP=0"});
    test_support::ChildStreams streams;
    streams.ErrFile = Err;
    launch(dir, std::move(options), streams, Ports::GIVEN);
  }
  // Waits until standard error holds text; what it holds.
  std::string wait_for(const std::string& text) { return test_support::wait_for_text(Err, text); }
};

std::vector<pid_t> threads_of(pid_t pid) {
  std::vector<pid_t> tids;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    tids.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return tids;
}

// The policy as /proc shows it too (field 41 of the thread's stat line).
int policy_in_proc(pid_t pid, pid_t tid) {
  const std::string stat =
      read_text("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 41 && fields >> field; ++i) {
    if (i == 41) return std::stoi(field);
  }
  return -1;
}

TEST(RealTime, OnlyTheMainLoopRunsUnderFifoWithItsMemoryLocked) {
  test_support::TempDir dir("veltrona-rt-fifo");
  Rt rt;
  rt.start(dir.Path, {"-CYCLE=5", "-PRIORITY=10"});
  const std::string err = rt.wait_for("main loop");
  if (err.find("real-time priority 10 refused") != std::string::npos) {
    GTEST_SKIP() << "this system refuses SCHED_FIFO here: " << err;
  }
  // A sanitizer's shadow maps terabytes: locking it all is refused, and said.
  const bool too_large = err.find("locking the memory refused: the process maps") != std::string::npos;
  ASSERT_NE(err.find(too_large ? "main loop under SCHED_FIFO at priority 10, memory not locked"
                               : "main loop under SCHED_FIFO at priority 10, memory locked"),
            std::string::npos)
      << err;
  const std::vector<pid_t> tids = threads_of(rt.Pid);
  // The link's accept and receive workers at least.
  EXPECT_GE(tids.size(), 3u);
  for (const pid_t tid : tids) {
    SCOPED_TRACE(tid);
    const int expected = tid == rt.Pid ? SCHED_FIFO : SCHED_OTHER;
    EXPECT_EQ(thread_policy(tid), expected);
    EXPECT_EQ(policy_in_proc(rt.Pid, tid), expected);
  }
  sched_param param{};
  ASSERT_EQ(sched_getparam(rt.Pid, &param), 0);
  EXPECT_EQ(param.sched_priority, 10);
  // Locked memory shows in the process's status: more than nothing.
  const std::string status = read_text("/proc/" + std::to_string(rt.Pid) + "/status");
  const std::size_t at = status.find("VmLck:");
  ASSERT_NE(at, std::string::npos);
  if (!too_large) {
    EXPECT_GT(std::stol(status.substr(at + 6)), 0) << status.substr(at, 30);
  }
  EXPECT_EQ(rt.stop(DEADLINE_MS), 0);
}

// An unprivileged user under a real-time priority limit of 0 and a finite
// locked-memory limit, as a service without LimitRTPRIO= and LimitMEMLOCK=
// runs: both refusals are told with the limit and what would allow it, and
// the controller runs on with the normal policy.
TEST(RealTime, ARefusedPriorityAndLockAreToldAndTheStartGoesOn) {
  if (geteuid() != 0 || !fs::exists("/usr/bin/setpriv") || !fs::exists("/usr/bin/prlimit")) {
    GTEST_SKIP() << "needs root, setpriv and prlimit to become an unprivileged user";
  }
  test_support::TempDir dir("veltrona-rt-refused");
  fs::permissions(dir.Path, fs::perms::all);
  test_support::Child rt;
  const fs::path err = dir.Path / "err.txt";
  rt.Pid = test_support::spawn_to_files(
      "/usr/bin/prlimit",
      {"prlimit", "--rtprio=0:0", "--memlock=65536:65536", "/usr/bin/setpriv", "--reuid=65534",
       "--regid=65534", "--clear-groups", VELTRONA_RT_PATH, "-IPPORT=0", "-HTTPP=0", "-CYCLE=5",
       "-PRIORITY=10"},
      dir.Path, {}, err);
  const std::string text = test_support::wait_for_text(err, "normal policy");
  EXPECT_NE(text.find("locking the memory refused: Cannot allocate memory: the locked-memory "
                      "limit is 65536 bytes (LimitMEMLOCK=infinity in the unit"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("real-time priority 10 refused: Operation not permitted: the real-time "
                      "priority limit is 0 (LimitRTPRIO= in the unit"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("the main loop keeps the normal policy"), std::string::npos) << text;
  // The start event comes once the refusals are behind the start.
  EXPECT_NE(test_support::wait_for_text(err, " start version=").find(" start version="),
            std::string::npos);
  EXPECT_TRUE(rt.running());
  EXPECT_EQ(thread_policy(rt.Pid), SCHED_OTHER);
  EXPECT_EQ(rt.stop(DEADLINE_MS), 0);
}

TEST(RealTime, CpuPinsTheMainLoopAloneAndARefusedOneIsTold) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one processor: nothing to pin apart";
  int cpu = CPU_SETSIZE - 1;
  while (!CPU_ISSET(cpu, &allowed)) --cpu;  // the last one this process may use
  {
    test_support::TempDir dir("veltrona-rt-cpu");
    Rt rt;
    rt.start(dir.Path, {"-CPU=" + std::to_string(cpu)});
    const std::string err = rt.wait_for("main loop on processor");
    ASSERT_NE(err.find("main loop on processor " + std::to_string(cpu)), std::string::npos) << err;
    for (const pid_t tid : threads_of(rt.Pid)) {
      EXPECT_EQ(thread_pinned_to(tid, cpu), tid == rt.Pid) << tid;
      EXPECT_EQ(thread_policy(tid), SCHED_OTHER) << tid;
    }
    EXPECT_EQ(rt.stop(DEADLINE_MS), 0);
  }
  // A processor the process may not use: told, and the start goes on.
  int outside = CPU_SETSIZE - 1;
  while (outside >= 0 && CPU_ISSET(outside, &allowed)) --outside;
  ASSERT_GE(outside, 0);
  test_support::TempDir dir("veltrona-rt-cpu");
  Rt rt;
  rt.start(dir.Path, {"-CPU=" + std::to_string(outside)});
  const std::string err = rt.wait_for("not pinned");
  EXPECT_NE(err.find("processor " + std::to_string(outside) + " refused: Invalid argument"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("the main loop is not pinned"), std::string::npos) << err;
  EXPECT_NE(rt.wait_for(" start version=").find(" start version="), std::string::npos);
  EXPECT_TRUE(rt.running());
  EXPECT_FALSE(thread_pinned_to(rt.Pid, outside));
  EXPECT_EQ(rt.stop(DEADLINE_MS), 0);
}

TEST(RealTime, PriorityWithoutACycleOrOutOfRangeRefusesTheStart) {
  const struct {
    std::vector<std::string> words;
    const char* message;
  } cases[] = {
      {{"-PRIORITY=80"},
       "VELTRONA PRIORITY 80 REFUSED: ONLY WITH -CYCLE= (A FREE-RUNNING LOOP NEVER SLEEPS)"},
      {{"-PRIORITY=80", "-CYCLE=0"}, "VELTRONA PRIORITY 80 REFUSED: ONLY WITH -CYCLE="},
      {{"-PRIORITY=0", "-CYCLE=1"}, "VELTRONA PRIORITY 0 REFUSED: 1 TO 99"},
      {{"-PRIORITY=100", "-CYCLE=1"}, "VELTRONA PRIORITY 100 REFUSED: 1 TO 99"},
      {{"-PRIORITY=high", "-CYCLE=1"},
       "VELTRONA OPTION -PRIORITY=high REFUSED: NOT A WHOLE DECIMAL NUMBER"},
      {{"-CPU=-1"}, "VELTRONA OPTION -CPU=-1 REFUSED: OUT OF RANGE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.front());
    std::vector<std::string> args{"-IPPORT=0", "-HTTPP=0"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const test_support::ToolRun r = test_support::run_tool(VELTRONA_RT_PATH, args, DEADLINE_MS);
    EXPECT_EQ(r.Status, 252);
    EXPECT_NE(r.Out.find(c.message), std::string::npos) << r.Out;
    EXPECT_EQ(r.Out.find("CONSOLE LOADED"), std::string::npos) << "refused before anything opens";
  }
}

}  // namespace
