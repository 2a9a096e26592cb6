// The program's clean-up when a signal ends it: the temporaries of the
// outputs being written are removed, and the process ends by the signal.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include "cli.h"
#include "kova/kova.h"

namespace kova {

namespace {

// The signals that end a run after its clean-up.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The temporaries of the outputs being written, as the library reports
// them: a fixed table of slots, so that a signal handler can read it
// without taking a lock or memory. A slot is free, being filled, or live.
class LiveOutputs final : public OutputWatcher {
 public:
  int created(int folder, const char* name) override {
    for (int s = 0; s < kSlots; ++s) {
      int expected = kFree;
      if (!slots_[s].state.compare_exchange_strong(expected, kFilling)) continue;
      slots_[s].folder = folder;
      std::strncpy(slots_[s].name, name, NAME_MAX);
      slots_[s].name[NAME_MAX] = '\0';
      slots_[s].state.store(kLive);
      return s;
    }
    return -1;  // more outputs at once than slots: this one is not cleaned up
  }
  void removed(int token) override { slots_[token].state.store(kFree); }
  // Safe in a signal handler.
  void removeAll() {
    for (Slot& slot : slots_)
      if (slot.state.load() == kLive) unlinkat(slot.folder, slot.name, 0);
  }

 private:
  static constexpr int kSlots = 64;
  static constexpr int kFree = 0, kFilling = 1, kLive = 2;
  struct Slot {
    std::atomic<int> state{kFree};
    int folder = -1;
    char name[NAME_MAX + 1] = {};
  };
  static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the slots");
  Slot slots_[kSlots];
};

LiveOutputs liveOutputs;

sigset_t endingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kEndingSignals) sigaddset(&set, signal);
  return set;
}

// Runs with every ending signal blocked (the action's mask), so that a
// second signal cannot cut the clean-up short; the signal raised again ends
// the process by its default action once the handler returns.
void onEndingSignal(int signal) {
  liveOutputs.removeAll();
  struct sigaction standard;
  std::memset(&standard, 0, sizeof standard);
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  sigaction(signal, &standard, nullptr);
  raise(signal);
}

}  // namespace

void removeOutputsOnSignal() {
  watchOutputs(&liveOutputs);
  for (int signal : kEndingSignals) {
    struct sigaction action, previous;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onEndingSignal;
    action.sa_mask = endingSignals();
    // A signal that the caller chose to ignore (nohup, a background job)
    // stays ignored.
    if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
  // A file that grows beyond the file size limit fails its write (EFBIG)
  // and goes the way of any failed write, rather than ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
}

void removeLiveOutputs() {
  sigset_t ending = endingSignals(), previous;
  pthread_sigmask(SIG_BLOCK, &ending, &previous);
  liveOutputs.removeAll();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace kova
