// How the program ends: at once after a deliberate stop, or with the one
// "kova: " line of a failure; and what it does first about standard output.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "cli.h"
#include "kova/kova.h"

namespace kova {

int checkedExit(int status) {
  bool flushed = std::fflush(stdout) == 0;
  int reason = errno;
  if (status != kExitOk || (flushed && !std::ferror(stdout) && std::cout.good())) return status;
  // A write that failed earlier left no reason behind; a write of nothing
  // tells it for a closed descriptor or a full device.
  bool known = !flushed || write(STDOUT_FILENO, "", 0) < 0;
  if (flushed) reason = errno;
  std::fprintf(stderr, "kova: cannot write standard output%s%s\n", known ? ": " : "",
               known ? std::strerror(reason) : "");
  return kExitFailure;
}

void holdStandardDescriptors() {
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor: this one, as those below it are taken.
    int taken = open("/dev/null", O_RDONLY);
    if (taken >= 0 && taken != descriptor) {
      dup2(taken, descriptor);
      close(taken);
    }
  }
}

void stop(int status) { std::_Exit(checkedExit(status)); }

void stopWithMessage(const char* message, int status) {
  removeLiveOutputs();
  std::fflush(stdout);
  std::fprintf(stderr, "kova: %s\n", message);
  stop(status);
}

}  // namespace kova
