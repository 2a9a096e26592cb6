// The plain loops that define the results of the fast kernels: each sum is
// one running sum in the stated order, computed one after another. Tests
// compare the fast kernels with these bit for bit; the benchmarks and the
// plain build (KOVA_PLAIN_KERNELS) run them in place of the fast ones.
#ifndef KOVA_REFERENCE_H
#define KOVA_REFERENCE_H

#include "kernels.h"

namespace kova {

extern const Kernels referenceKernels;

}  // namespace kova

#endif
