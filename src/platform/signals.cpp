#include "platform/signals.hpp"

#include <signal.h>

#include <sys/signalfd.h>
#include <unistd.h>

struct SavedSignals {
  sigset_t Mask;
  struct sigaction Pipe;
  struct sigaction FileSize;
};

void SavedSignalsFree::operator()(SavedSignals* saved) const { delete saved; }

namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

bool read_one(int fd) {
  signalfd_siginfo info{};
  return read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
}

}  // namespace

StopSignals::~StopSignals() {
  if (!Saved) return;
  if (Fd >= 0) {
    // A signal still pending would be delivered the moment the mask is put
    // back and end the process with its default action: take it first.
    while (read_one(Fd)) {
    }
    close(Fd);
  }
  sigaction(SIGPIPE, &Saved->Pipe, nullptr);
  sigaction(SIGXFSZ, &Saved->FileSize, nullptr);
  pthread_sigmask(SIG_SETMASK, &Saved->Mask, nullptr);
}

int open_stop_signals(StopSignals& s) {
  auto saved = std::unique_ptr<SavedSignals, SavedSignalsFree>(new SavedSignals{});
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &saved->Pipe);
  // A file that may not grow (a size limit on the process) must fail the
  // write that meets the limit, not end the controller.
  sigaction(SIGXFSZ, &ignore, &saved->FileSize);
  const sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, &saved->Mask);
  s.Saved = std::move(saved);
  s.Fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (s.Fd >= 0) return 0;
  pthread_sigmask(SIG_SETMASK, &s.Saved->Mask, nullptr);
  return -1;
}

bool stop_signal_arrived(StopSignals& s) { return s.Fd >= 0 && read_one(s.Fd); }
