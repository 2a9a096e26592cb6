# The plain loops draw the visiting orders with the C library's rand_r; the
# fast kernels compute many draws at once with a copy of glibc's generator
# (src/kernels.h: three steps of next = next * 1103515245 + 12345, bits
# 16..26, 16..25 and 16..25 side by side). Their results agree only where
# the C library's rand_r is that generator, so the build stops where it is
# not (the test VisitingGenerator.DrawsWhatRandRDraws checks it again, over
# 2^24 states). Skipped when cross-compiling: the test still runs there.
include(CheckCXXSourceRuns)
if(NOT CMAKE_CROSSCOMPILING)
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_runs([[
#include <cstdlib>
int main() {
  for (unsigned i = 0; i < 100000; ++i) {
    unsigned theirs = i * 0x9E3779B9u, state = theirs;
    unsigned first = state * 1103515245u + 12345u;
    unsigned second = first * 1103515245u + 12345u;
    unsigned third = second * 1103515245u + 12345u;
    int ours = static_cast<int>((first >> 16 & 2047u) << 20 | (second >> 16 & 1023u) << 10 |
                                (third >> 16 & 1023u));
    if (rand_r(&theirs) != ours || theirs != third) return 1;
  }
  return 0;
}
]] KOVA_RAND_R_IS_GLIBCS)
  unset(CMAKE_REQUIRED_QUIET)
  if(NOT KOVA_RAND_R_IS_GLIBCS)
    message(FATAL_ERROR
      "This C library's rand_r is not glibc's generator, which kova's fast kernels copy to draw "
      "many visiting orders at once: the fast kernels would give other codes than the plain "
      "loops, which call rand_r. kova needs glibc's rand_r (or a C library with the same one).")
  endif()
endif()
