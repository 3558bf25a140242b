#pragma once
#include <memory>

// The signal mask and SIGPIPE and SIGXFSZ actions found at start, kept to be
// put back.
struct SavedSignals;
struct SavedSignalsFree {
  void operator()(SavedSignals* saved) const;
};

// SIGINT, SIGTERM and SIGHUP end the run-time the way Esc does. They are
// blocked and read from a descriptor between passes, so the shut-down runs on
// the main thread at a point of its choosing and no handler or global flag is
// needed. Threads started later inherit the mask, so no signal lands on them.
struct StopSignals {
  StopSignals() = default;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals();

  int Fd = -1;
  std::unique_ptr<SavedSignals, SavedSignalsFree> Saved;
};

// Takes over the three stop signals and ignores SIGPIPE and SIGXFSZ (a write
// to a closed peer, or past the process's file size limit, then returns an
// error instead of ending the process). 0; -1 when the
// signal descriptor cannot be had, and the stop signals keep their default
// action.
int open_stop_signals(StopSignals& s);

// True when a stop signal has arrived since the last call. Never waits.
bool stop_signal_arrived(StopSignals& s);
