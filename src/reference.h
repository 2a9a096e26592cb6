// The plain loops that define the results of the fast kernels: each sum is
// one running sum in the stated order, computed one after another. Tests
// compare the fast kernels with these bit for bit; the benchmarks and the
// plain build (KOVA_PLAIN_KERNELS) run them in place of the fast ones.
#ifndef KOVA_REFERENCE_H
#define KOVA_REFERENCE_H

#include "kernels.h"

namespace kova {

extern const Kernels referenceKernels;

// The text reader and writer of the matrix files as fscanf("%lf"),
// fscanf("%40s") and fprintf("%.<decimals>lf ") do it, one value at a time:
// the plain forms of readValuesFast and writeValuesFast.
bool readValuesPlain(std::FILE* file, double** set, int V, int L, std::uint64_t* done,
                     std::string* found);
bool writeValuesPlain(std::FILE* file, double** set, int V, int L, int decimals);

}  // namespace kova

#endif
