// Interrupts that wait for the training run to save where it stands.
#include <csignal>
#include <cstring>

#include "cli.h"
#include "kova/kova.h"

namespace kova {

namespace {

volatile std::sig_atomic_t pending = 0;

void recordInterrupt(int signal) { pending = signal; }

}  // namespace

void deferInterrupts() {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action, previous;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = recordInterrupt;
    sigemptyset(&action.sa_mask);
    // A signal that the caller chose to ignore stays ignored.
    if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
}

int pendingInterrupt() { return pending; }

void endByInterrupt(int signal) {
  removeOutputsOnSignal();
  std::raise(signal);
  stop(128 + signal);  // a signal that was held
}

}  // namespace kova
