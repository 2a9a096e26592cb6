// The hot loops of a training run, behind one table of functions.
//
// Every kernel has one contract and gives the same bits on every code path:
// each sum is one running sum in the order stated, with no fused
// multiply-add. The fast table computes several independent sums side by
// side (several atoms at once, or several entries at once) instead of one
// dependent sum after another, and the first sweep skips the exact
// gradients (and, in warm starts, the visiting order) that a bounded
// fixed-point estimate shows cannot matter (SweepFilter); where the
// processor has AVX2, it is used. The plain loops that define the results
// live in reference.cpp and can be swapped in with useKernels() (tests,
// benchmarks and the plain build).
#ifndef KOVA_KERNELS_H
#define KOVA_KERNELS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kova/kova.h"

namespace kova {

// A 16-bit fixed-point copy of the dictionary for the first sweep. A zero
// coordinate whose gradient lies within +-lambda stays zero whatever the
// gradient's exact value (the step is that of a zero gradient), and the copy
// proves that for most coordinates at an eighth of the memory traffic and
// without the dependent sum. Each atom's entries are kept as whole
// multiples of its length / kFixedLevels, the residual's likewise, and
// their products are summed exactly in 32-bit integers (by Cauchy-Schwarz
// no sum exceeds about kFixedLevels^2). The gradient as the plain loop
// computes it differs from the approximation by at most the rounding of the
// two copies (one level per entry: (2 sqrt(M) + M / kFixedLevels) /
// kFixedLevels * |r| * |atom| in all), the double sum's rounding (gamma *
// |r| * |atom|) and underflow. Only the coordinates it cannot settle get the
// exact gradient. Taken once per training run, refreshed for the atoms that
// each dictionary update moves.
constexpr int kFixedLevels = 32767;

// The visiting order of a coding yet to come (the next one of a training
// run), drawn from `seed` and built a few positions at a time while the
// further sweeps of the coding before wait on their chains of dependent
// adds, which leave the processor's other units idle.
struct OrderAhead {
  unsigned seed;          // the seed word its draws start from
  unsigned after;         // the seed word after its draws
  int built;              // positions of `order` done; -1: nothing drawn
  int* positions;         // the positions from the draws
  int* order;             // the order up to `built`, the positions after
  std::uint64_t bits[8];  // the values not yet taken (kWordsOrderLimit at most)
  int starts[8];          // how many of them come before each word
};

struct SweepFilter {
  int K, M, stride;              // stride: M rounded up to a multiple of 16
  std::int16_t* atoms;           // K rows of `stride` multiples, zero padded
  double* scales;                // per atom: its length, NaN where it has no copy
  double* lengths;               // per atom: its Euclidean length (double)
  std::int16_t* residual;        // the residual's copy, `stride` multiples
  double residualScale;          // its length, NaN where it has no copy
  double residualLength;         // the residual's Euclidean length
  double rounding;               // (2 sqrt(M) + M / kFixedLevels) / kFixedLevels
  double gamma;                  // bound on the relative rounding of a double sum of M terms
  double* approximations;        // K integer sums, working space of a sweep
  std::uint64_t exactGradients;  // how many the sweeps with it computed, for measuring it
  // Whether warm first sweeps try the candidates before the order: a
  // running share of the tries that ended on their first copy of the
  // residual (1 at the start), the warm sweeps made by the order since
  // the last try, and how many such sweeps lead to the next try.
  double firstCopyShare;
  int sinceTry, tryEvery;
  bool warmLast;     // whether the last first sweep started warm
  OrderAhead ahead;  // the next coding's order, where the code path builds it ahead
  bool sharesAtoms;  // atoms, scales and lengths belong to another filter
};

// The bound of the filter's error on the gradient of coordinate k is
// perAtom * lengths[k] + fixed; the approximation is sums[k] * scales[k] *
// unit.
struct FilterBound {
  double unit, perAtom, fixed;
};

// The filter's bound, derived term by term in docs/exactness.md.
//
// The lengths a copy is taken at. Below kShortestCopied the sum of squares
// may have lost part or all of itself to underflow (entries of about 1e-162
// or less leave a length of 0), so that the length no longer bounds the
// vector; above kLongestCopied the plain gradient's running sums could
// overflow where the bound stays finite. A length of exactly 0 is taken
// as a copy only where every entry is zero; a vector without a copy has
// the scale NaN, which settles nothing.
constexpr double kShortestCopied = 0x1p-480, kLongestCopied = 0x1p480;
// Takes the residual's copy and its length into the filter; returns the
// length.
double copyResidual(SweepFilter& filter, const double* residual);
// The bound for a residual that may have moved by up to `drift` from its
// copy: that adds drift * |atom| to the error, and drift to the length that
// bounds the double sum's rounding.
FilterBound filterBound(const SweepFilter& filter, double drift, double lambda);
// The drift after the residual moved by delta times an atom of length
// `atomLength` (through rounded products and sums) from a copy of length
// `length`, `drift` before.
double driftAfter(double drift, double delta, double atomLength, double length);

// A filter for the dictionary as it stands (nullptr when M is too large for
// the bound to mean anything); release with releaseSweepFilter.
SweepFilter* takeSweepFilter(double** dictionary, int K, int M);
// Bytes that takeSweepFilter takes for K atoms of length M (0 for none),
// the allocator's headers included.
std::uint64_t sweepFilterBytes(int K, int M);
// Copies the listed atoms again after they changed.
void refreshSweepFilter(SweepFilter* filter, double** dictionary, const std::vector<int>& list);
void releaseSweepFilter(SweepFilter* filter);
// A filter that reads the atoms' copy of `shared` and has working space of
// its own (nullptr for nullptr), so that threads coding against one
// dictionary keep one copy of it, refreshed once for all. `shared` must
// outlive it; releasing it leaves the copy alone.
SweepFilter* shareSweepFilter(const SweepFilter* shared);

// a + b with a as the first operand of the machine's addition. Where both
// are NaN, the processor gives the first operand's NaN, sign included; the
// compiler takes addition as commutative and may swap the operands of a
// plain a + b, so that two loops adding in the same order could still give
// NaNs of other signs. The sums of the objective are taken this way, the
// running sum on the left, in the plain loops and the fast kernels alike.
inline double plus(double a, double b) {
#if defined(__x86_64__) && defined(__AVX__)
  double sum;
  __asm__("vaddsd %2, %1, %0" : "=x"(sum) : "x"(a), "xm"(b));
  return sum;
#elif defined(__x86_64__)
  __asm__("addsd %1, %0" : "+x"(a) : "xm"(b));
  return a;
#else
  return a + b;
#endif
}

// ShrinkageFunction, getNonNegativeFeature, getAbs and learningRate as the
// loops use them, without the guard of the entry points.
inline double shrunk(double value, double threshold) {
  if (value < -threshold) return value + threshold;
  if (value > threshold) return value - threshold;
  return 0.0;
}

inline double nonNegativeChange(double value, double change) {
  if (value + change >= 0) return change;
  return -value;
}

inline double absolute(double value) {
  if (value < 0) return -value;
  return value;
}

inline double rateOf(const double* accumulator, int k) { return 1.0 / accumulator[k]; }

// computeLassoResult without its guard: the dense product over all K.
double denseObjective(double** dictionary, const double* sample, const double* code, double lambda,
                      int M, int K);
// 0.5 |r|^2 + lambda |z|_1 from a residual r = D z - x, each sum in index
// order.
double objectiveFromResidual(const double* residual, const double* code, double lambda, int M,
                             int K);
// Divides every entry by sqrt(sumOfSquares), unless that is exactly 0.
void divideByNorm(double* v, int M, double sumOfSquares);

struct Kernels {
  const char* name;

  // residual[i] = -sample[i] + sum over the list, in list order, of
  // dictionary[k][i] * code[k].
  void (*rebuildResidual)(double** dictionary, const double* sample, double* residual,
                          const double* code, const std::vector<int>& list, int M);
  // The first sweep of a coding: a fresh visiting order, drawn as
  // drawOrder draws it from *seed, then the coordinate step (gradient
  // summed from i = 0 up, z[k] = old + change, residual += change * atom
  // when the change is nonzero) on its K coordinates in turn. `order` (K
  // ints) and `scratch` (orderScratchInts(K) ints) are working space. Writes
  // the coordinates left nonzero right after their step to `visited`, in
  // visiting order, and returns how many there are. `filter` (nullptr:
  // none) may spare exact gradients, and the order itself, where they
  // cannot change the result.
  int (*firstSweep)(double** dictionary, double* residual, double* code, int K, int M,
                    double lambda, bool nonNegative, unsigned* seed, int* order, int* scratch,
                    int* visited, SweepFilter* filter);
  // `sweeps` further sweeps: the coordinate step on visited[0..count-1] in
  // turn, each sweep. With `ahead` (nullptr: none) they may also build the
  // visiting order that the first sweep with that filter will draw from
  // `nextSeed`, in its OrderAhead.
  void (*furtherSweeps)(double** dictionary, double* residual, double* code, const int* visited,
                        int count, int sweeps, int M, double lambda, bool nonNegative,
                        SweepFilter* ahead, unsigned nextSeed);
  // Update_A, UpdateWd and NormalizeWd as declared in kova.h.
  void (*updateA)(double* first, double* second, const double* code, const std::vector<int>& list);
  void (*updateWd)(double** dictionary, const double* residual, const double* code,
                   const double* rateAccumulator, const std::vector<int>& list, int M,
                   bool nonNegative);
  void (*normalizeWd)(double** dictionary, const std::vector<int>& list, int M);
  // orderFromDraws as declared in kova.h, with `scratch` of
  // orderScratchInts(n) ints.
  void (*orderFromDraws)(int* order, int n, int* scratch);
  // The same from n draws of rand_r on *seed, taken in order.
  void (*drawOrder)(int* order, int n, int* scratch, unsigned* seed);
  // meanObjective as declared in kova.h.
  double (*meanObjective)(double** dictionary, double** samples, double** codes, double lambda,
                          int N, int M, int K);
};

// The working space of Kernels::orderFromDraws, in ints.
inline std::size_t orderScratchInts(int n) {
  return 2 * static_cast<std::size_t>(n > 0 ? n : 0) + 48;
}

// The C library's rand_r (glibc's), step for step: three steps of the
// generator next = next * 1103515245 + 12345 (mod 2^32), and bits 16..26,
// 16..25 and 16..25 of the three states side by side make the draw (0 to
// 2^31 - 1). Written out here so that many draws can be computed at once:
// j steps from state s lead to lcgJump(j).multiplier * s +
// lcgJump(j).increment, whatever came between.
constexpr unsigned kLcgMultiplier = 1103515245u, kLcgIncrement = 12345u;

struct LcgJump {
  unsigned multiplier, increment;
};

constexpr LcgJump lcgJump(int steps) {
  LcgJump jump{1u, 0u};
  for (int j = 0; j < steps; ++j)
    jump =
        LcgJump{jump.multiplier * kLcgMultiplier, jump.increment * kLcgMultiplier + kLcgIncrement};
  return jump;
}

inline int drawFromStates(unsigned first, unsigned second, unsigned third) {
  return static_cast<int>((first >> 16 & 2047u) << 20 | (second >> 16 & 1023u) << 10 |
                          (third >> 16 & 1023u));
}

inline int randR(unsigned* seed) {
  unsigned first = *seed * kLcgMultiplier + kLcgIncrement;
  unsigned second = first * kLcgMultiplier + kLcgIncrement;
  unsigned third = second * kLcgMultiplier + kLcgIncrement;
  *seed = third;
  return drawFromStates(first, second, third);
}

// draws[0..n-1] = n successive randR(seed), *seed left as they leave it;
// kDrawBlock draws at a time, each from the block's first state by a jump.
constexpr int kDrawBlock = 8;
void drawsFromSeed(int* draws, int n, unsigned* seed);
void drawsFromSeedAvx2(int* draws, int n, unsigned* seed);

// The step t at which the order with positions[0..n-1] takes each of
// values[0..count-1] (distinct, below n): times[c] for values[c]. A value's
// rank among those not yet taken moves down by one at every step that takes
// a value below it, whatever the other values do, so the ranks of a few
// values are followed side by side without building the order. count is at
// most kMaxTimedValues, n at most kMaxTimedOrder.
constexpr int kMaxTimedValues = 64, kMaxTimedOrder = 32767;
void visitingTimes(const int* positions, int n, const int* values, int count, int* times);
void visitingTimesAvx2(const int* positions, int n, const int* values, int count, int* times);

// The filter's verdict on all K coordinates at once, from the integer sums
// in filter.approximations: coordinate k is settled when code[k] is zero and
// |approximation| + bound < lambda, and then takes its step's +0.0 (from
// -0.0 too); bit k % 64 of unsettled[k / 64] is set for every other one.
void settleAll(const SweepFilter& filter, const FilterBound& bound, double* code, double lambda,
               std::uint64_t* unsettled);
void settleAllAvx2(const SweepFilter& filter, const FilterBound& bound, double* code, double lambda,
                   std::uint64_t* unsettled);

// Sets the floating-point environment the results are defined in for its
// lifetime: rounding to nearest, no flush-to-zero, no denormals-are-zero,
// every exception masked (the SSE control register, and the x87 control
// word, whose rounding the C library's strtod and printf follow; the FPCR
// on 64-bit ARM; the C rounding mode elsewhere); restores the caller's
// after. A caller (a Python extension, an audio host, a library that sets
// them for the whole process) may have set any of them for its thread, and
// would otherwise get other bits, or a fixed-point copy rounded the wrong
// way. Only what differs is written, so that it costs two reads where
// nothing is set. Every entry point of the library that computes holds one;
// the loops within do not.
class ExactArithmetic {
 public:
  ExactArithmetic();
  ~ExactArithmetic();
  ExactArithmetic(const ExactArithmetic&) = delete;
  ExactArithmetic& operator=(const ExactArithmetic&) = delete;

 private:
#if defined(__x86_64__)
  unsigned sse_ = 0;        // the caller's control and status register
  unsigned short x87_ = 0;  // the caller's x87 control word
  bool sseSet_ = false, x87Set_ = false;
#elif defined(__aarch64__)
  std::uint64_t fpcr_ = 0;
  bool set_ = false;
#else
  int rounding_ = 0;
#endif
};

// `value` as it stands here, through an asm the compiler cannot see into:
// the compiler takes the environment as fixed and may move arithmetic on
// values held in registers across the guard's constructor or destructor,
// so entry points that compute in registers alone pin their arguments
// after the one and their result before the other.
inline double pinned(double value) {
  __asm__ volatile("" : "+m"(value));
  return value;
}

// The table in use: the one given to useKernels(), else the build's own
// (the fast one for this processor; the plain one with KOVA_PLAIN_KERNELS).
const Kernels& kernels();
// Selects a table for every thread (nullptr: back to the build's own).
void useKernels(const Kernels* table);
// The fast table; with avx2 true, the AVX2 code path (only where
// avx2Available()).
const Kernels& fastKernels(bool avx2);
// True where the processor has AVX2 and the build has the AVX2 code path.
bool avx2Available();

// meanObjective of sparse codes: each code expanded in turn and summed as
// the fast table's meanObjective sums the dense codes, to the same bits.
double sparseMeanObjective(double** dictionary, double** samples, const SparseCodes* codes,
                           double lambda, int N, int M, int K);
// Whether every entry of the V vectors of length L is finite.
bool allFinite(double** set, int V, int L);
// The objective of sample s under its code held sparse, as sparseMeanObjective
// adds it: `finite` tells whether the dictionary is all finite (allFinite);
// code: K zeros, which it leaves so; residual: M doubles and `used`, scratch.
double sparseObjective(double** dictionary, const double* sample, const SparseCodes* codes, int s,
                       double lambda, int M, int K, bool finite, double* code, double* residual,
                       std::vector<int>& used);

// The AVX2 code path (a translation unit of its own, compiled for AVX2).
// gradients[j] = sum over i = 0..M-1, in order, of residual[i] * atoms[j][i],
// for j = 0..kGradientBlock-1.
constexpr int kGradientBlock = 8;
void gradientBlockAvx2(const double* const* atoms, const double* residual, int M,
                       double* gradients);
// sums[j] = the sum over i < stride of residual[i] * rows[j][i], exactly,
// for j < kGradientBlock (every such sum stays within 32 bits).
void filterBlockAvx2(const std::int16_t* const* rows, const std::int16_t* residual, int stride,
                     double* sums);
// The plain gradient of `atom` (residual[i] * atom[i] summed from i = 0 up,
// as dot sums it) and, beside it, the exact sums of 2 * kGradientBlock rows
// with the residual's copy as filterBlockAvx2 sums them, into sums. M is
// at most stride, a multiple of 16 (the rows and the copy zero beyond M).
constexpr int kRowsBeside = 2 * kGradientBlock;
double dotBesideRowsAvx2(const double* residual, const double* atom, int M,
                         const std::int16_t* const* rows, const std::int16_t* copy, int stride,
                         double* sums);
// The filter's lengths and copies (kernel_loops.h's interleavedSumOfSquares,
// addScaledSumOfSquares and roundedMultiples) compiled for AVX2.
double interleavedSumOfSquaresAvx2(const double* v, int M);
double addScaledSumOfSquaresAvx2(double* residual, const double* atom, double delta, int M);
void roundedMultiplesAvx2(std::int16_t* copy, const double* values, int M, double factor);
// rebuildResidual, UpdateWd and NormalizeWd on the `count` coordinates of
// `list`, compiled for AVX2 (the same loops as the portable ones).
void rebuildResidualAvx2(double** dictionary, const double* sample, double* residual,
                         const double* code, const int* list, int count, int M);
void updateWdAvx2(double** dictionary, const double* residual, const double* code,
                  const double* rateAccumulator, const int* list, int count, int M,
                  bool nonNegative);
void normalizeWdAvx2(double** dictionary, const int* list, int count, int M);
// positions[t] = positions[t] % (n - t) for t < n, the draws being 0 or more.
void positionsAvx2(int* positions, int n);
// The visiting order from positions (order[t] = position t on entry), for n
// up to kChunkedOrderLimit, with `scratch` of orderScratchInts(n) ints.
constexpr int kChunkedOrderLimit = 1024, kWordsOrderLimit = 512;
void orderFromPositionsAvx2(int* order, int n, int* scratch);
// Whether the order of n values can be built ahead (the bitmap of words,
// up to kWordsOrderLimit values where the processor has BMI2); then
// startAheadAvx2 takes ahead.order's positions as the first step, and
// buildAheadAvx2 builds the order up to position upTo (rounded down to
// even, or n).
bool buildsAheadAvx2(int n);
void startAheadAvx2(OrderAhead& ahead, int n);
void buildAheadAvx2(OrderAhead& ahead, int n, int upTo);
// The gradient of a further step, summed as the plain loop sums it, after
// residual += delta * pending (when pending is not nullptr); with `ahead`
// (nullptr: none; its order of K values, built ahead where buildsAheadAvx2),
// two more positions of that order after every eight entries, which run
// beside the gradient's chain of adds.
double stepGradientAvx2(double* residual, const double* pending, double delta, const double* atom,
                        int M, OrderAhead* ahead, int K);

}  // namespace kova

#endif  // KOVA_KERNELS_H
