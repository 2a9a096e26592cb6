// How the program ends: at once after a deliberate stop, or with the one
// "kova: " line of a failure.
#include <cstdio>
#include <cstdlib>

#include "cli.h"
#include "kova.h"

namespace kova {

void stop(int status) {
  std::fflush(stdout);
  std::_Exit(status);
}

void stopWithMessage(const char* message, int status) {
  discardOutputInProgress();
  std::fflush(stdout);
  std::fprintf(stderr, "kova: %s\n", message);
  stop(status);
}

}  // namespace kova
