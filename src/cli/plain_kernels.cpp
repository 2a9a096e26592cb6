// Linked into the plain build of kova: runs the plain loops of reference.cpp
// in place of the fast kernels, from before main() on.
#include "reference.h"

namespace {

const bool installed = (kova::useKernels(&kova::referenceKernels), true);

}  // namespace
