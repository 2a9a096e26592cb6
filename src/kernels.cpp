// The fast kernels and the choice of the table in use.
//
// A plain running sum waits for each add before the next (about 3.5 cycles
// per product); the kernels here keep the order of every single sum but run
// several independent sums at once, and turn loops over atoms into loops
// over entries where the entries are independent.
#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "internal.h"
#include "kernel_loops.h"
#include "kernels.h"
#include "kova/kova.h"
#include "reference.h"

namespace kova {

double objectiveFromResidual(const double* residual, const double* code, double lambda, int M,
                             int K) {
  double squares = 0.0;
  for (int i = 0; i < M; ++i) squares = plus(squares, residual[i] * residual[i]);
  double l1 = 0.0;
  for (int k = 0; k < K; ++k) l1 = plus(l1, absolute(code[k]));
  return plus(lambda * l1, squares * 0.5);
}

double denseObjective(double** dictionary, const double* sample, const double* code, double lambda,
                      int M, int K) {
  double squares = 0.0;
  for (int i = 0; i < M; ++i) {
    double r = -sample[i];
    for (int k = 0; k < K; ++k) r = plus(r, dictionary[k][i] * code[k]);
    squares = plus(squares, r * r);
  }
  double l1 = 0.0;
  for (int k = 0; k < K; ++k) l1 = plus(l1, absolute(code[k]));
  return plus(lambda * l1, squares * 0.5);
}

void divideByNorm(double* v, int M, double sumOfSquares) { divideEntries(v, M, sumOfSquares); }

namespace {

// `yes` where the condition holds, else `no`, chosen with a bit mask: which
// case of the coordinate step holds is unpredictable, coordinate by
// coordinate, so it must not be a branch.
inline double pick(bool condition, double yes, double no) {
  std::uint64_t a, b;
  std::memcpy(&a, &yes, sizeof a);
  std::memcpy(&b, &no, sizeof b);
  std::uint64_t mask = 0 - static_cast<std::uint64_t>(condition);
  std::uint64_t chosen = (a & mask) | (b & ~mask);
  double result;
  std::memcpy(&result, &chosen, sizeof result);
  return result;
}

// The change of the coordinate step from the old value and the gradient:
// ShrinkageFunction, then getNonNegativeFeature, without branches.
inline double coordinateChange(double old, double gradient, double lambda, bool nonNegative) {
  double u = old - gradient;
  double shrunk = pick(u < -lambda, u + lambda, pick(u > lambda, u - lambda, 0.0));
  double delta = shrunk - old;
  return nonNegative ? pick(old + delta >= 0, delta, -old) : delta;
}

// The residual update of one step fused into the gradient of the next: each
// residual entry is final before the gradient reads it, and the data pass
// once through the cache instead of twice.
double addScaledThenDot(double* __restrict residual, const double* __restrict previous,
                        double delta, const double* __restrict atom, int M) {
  double sum = 0.0;
  for (int i = 0; i < M; ++i) {
    double r = residual[i] + delta * previous[i];
    residual[i] = r;
    sum = sum + r * atom[i];
  }
  return sum;
}

// Eight gradients at once, each its own running sum in index order: eight
// independent chains keep the adder busy where one chain would stall it.
void gradientBlockPortable(const double* const* atoms, const double* residual, int M,
                           double* gradients) {
  const double *a0 = atoms[0], *a1 = atoms[1], *a2 = atoms[2], *a3 = atoms[3];
  const double *a4 = atoms[4], *a5 = atoms[5], *a6 = atoms[6], *a7 = atoms[7];
  double g0 = 0.0, g1 = 0.0, g2 = 0.0, g3 = 0.0, g4 = 0.0, g5 = 0.0, g6 = 0.0, g7 = 0.0;
  for (int i = 0; i < M; ++i) {
    double r = residual[i];
    g0 = g0 + r * a0[i];
    g1 = g1 + r * a1[i];
    g2 = g2 + r * a2[i];
    g3 = g3 + r * a3[i];
    g4 = g4 + r * a4[i];
    g5 = g5 + r * a5[i];
    g6 = g6 + r * a6[i];
    g7 = g7 + r * a7[i];
  }
  gradients[0] = g0, gradients[1] = g1, gradients[2] = g2, gradients[3] = g3;
  gradients[4] = g4, gradients[5] = g5, gradients[6] = g6, gradients[7] = g7;
}

using GradientBlock = void (*)(const double* const*, const double*, int, double*);

// The gradients of the next kGradientBlock coordinates of the order are
// computed together; they stay exact as long as no step in the block changes
// the residual. After a step that does, the rest of the block is computed
// again from the new residual (codes are sparse, so that is rare).
int firstSweepWith(GradientBlock gradientBlock, double** dictionary, double* residual, double* code,
                   const int* order, int K, int M, double lambda, bool nonNegative, int* visited) {
  int count = 0;
  const double* atoms[kGradientBlock];
  double gradients[kGradientBlock];
  int t = 0;
  while (t < K) {
    int block = K - t < kGradientBlock ? K - t : kGradientBlock;
    // A short last block repeats its last atom in the unused places.
    for (int j = 0; j < kGradientBlock; ++j)
      atoms[j] = dictionary[order[t + (j < block ? j : block - 1)]];
    // The streamed atoms push the code and the atom pointers out of the
    // cache: fetch those of the next block while this one is computed.
    for (int n = t + block; n < t + 2 * kGradientBlock && n < K; ++n) {
      __builtin_prefetch(code + order[n]);
      __builtin_prefetch(dictionary + order[n]);
    }
    double olds[kGradientBlock];
    for (int j = 0; j < block; ++j) olds[j] = code[order[t + j]];
    gradientBlock(atoms, residual, M, gradients);
    double changes[kGradientBlock];
    for (int j = 0; j < block; ++j)
      changes[j] = coordinateChange(olds[j], gradients[j], lambda, nonNegative);
    int j = 0;
    while (j < block) {
      int k = order[t + j];
      code[k] = olds[j] + changes[j];
      if (code[k] != 0.0) visited[count++] = k;
      if (changes[j++] != 0.0) {
        addScaled(residual, dictionary[k], changes[j - 1], M);
        break;
      }
    }
    t += j;
  }
  return count;
}

// Eight exact sums of products of the filter's rows with the residual's
// copy. The filter's levels keep every sum below 2^31, so it is summed in 32
// bits (wrapping unsigned arithmetic, whose bits are those of the signed
// sum), which the compiler vectorises with the 16-bit multiply-adds, as the
// AVX2 path sums it; a 64-bit sum took one product at a time.
void filterBlockPortable(const std::int16_t* const* rows, const std::int16_t* residual, int stride,
                         double* sums) {
  for (int j = 0; j < kGradientBlock; ++j) {
    const std::int16_t* row = rows[j];
    std::uint32_t sum = 0;
    for (int i = 0; i < stride; ++i)
      sum += static_cast<std::uint32_t>(static_cast<std::int32_t>(row[i]) * residual[i]);
    sums[j] = static_cast<double>(static_cast<std::int32_t>(sum));
  }
}

using FilterBlock = void (*)(const std::int16_t* const*, const std::int16_t*, int, double*);

#ifdef KOVA_AVX2
// The filter's copies are taken with the AVX2 loops while the AVX2 table is
// in use: the same bits as the portable loops, twice the entries at a time.
bool copiesWithAvx2() { return avx2Available() && &kernels() == &fastKernels(true); }
#endif

// A vector's length for the filter's bound, with the squares summed in 16
// interleaved sums: the bound's margins cover any order of summation, so
// the sum need not wait for each add.
double boundLength(const double* v, int M) {
#ifdef KOVA_AVX2
  if (copiesWithAvx2()) return std::sqrt(interleavedSumOfSquaresAvx2(v, M));
#endif
  return std::sqrt(interleavedSumOfSquares(v, M));
}

bool allZero(const double* values, int M) {
  for (int i = 0; i < M; ++i)
    if (values[i] != 0.0) return false;
  return true;
}

// A fixed-point copy of M values of length `length`, as whole multiples of
// length / kFixedLevels rounded to nearest (by adding and taking away 1.5 *
// 2^52, which the compiler vectorises); returns the copy's scale, the
// length. No entry exceeds the length, and the rounding of the factor
// moves none by more than one level. NaN, with a zero copy, where the
// length is outside the lengths copied, so that any bound built on the
// copy fails rather than says something wrong.
double copyFixed(std::int16_t* copy, const double* values, int M, double length) {
  bool zero = length == 0.0 && allZero(values, M);
  bool usable = zero || (length >= kShortestCopied && length <= kLongestCopied);
  if (!usable || zero) {
    for (int i = 0; i < M; ++i) copy[i] = 0;
    return usable ? 0.0 : std::numeric_limits<double>::quiet_NaN();
  }
  double factor = kFixedLevels / length;
#ifdef KOVA_AVX2
  if (copiesWithAvx2()) {
    roundedMultiplesAvx2(copy, values, M, factor);
    return length;
  }
#endif
  roundedMultiples(copy, values, M, factor);
  return length;
}

}  // namespace

namespace {

void copyResidualAt(SweepFilter& filter, const double* residual, double length) {
  filter.residualLength = length;
  filter.residualScale = copyFixed(filter.residual, residual, filter.M, length);
}

// residual += delta * atom, then its copy, with the length summed as the
// entries are moved.
void moveResidual(SweepFilter& filter, double* residual, const double* atom, double delta) {
#ifdef KOVA_AVX2
  if (copiesWithAvx2()) {
    double squares = addScaledSumOfSquaresAvx2(residual, atom, delta, filter.M);
    return copyResidualAt(filter, residual, std::sqrt(squares));
  }
#endif
  copyResidualAt(filter, residual,
                 std::sqrt(addScaledSumOfSquares(residual, atom, delta, filter.M)));
}

}  // namespace

double copyResidual(SweepFilter& filter, const double* residual) {
  copyResidualAt(filter, residual, boundLength(residual, filter.M));
  return filter.residualLength;
}

// perAtom: the quantisation of both copies (rounding), the double sum's
// rounding (gamma, over the residual's length grown by the drift) and the
// drift itself, all rounded up by kUp to cover the lengths' rounding and
// the bound's own; fixed: the rounding of the approximation and of the
// comparison with lambda, and an absolute floor for what underflow takes
// from the approximation and the bound.
FilterBound filterBound(const SweepFilter& filter, double drift, double lambda) {
  constexpr double kUp = 1.0 + 0x1p-30;
  double levels = static_cast<double>(kFixedLevels);
  double length = filter.residualLength;
  return FilterBound{filter.residualScale / (levels * levels),
                     (filter.rounding * length + filter.gamma * (length + drift) + drift) * kUp,
                     0x1p-1000 + 0x1p-50 * lambda};
}

namespace {

// Whether the step of coordinate k certainly leaves it zero: it is zero
// and its gradient, approximated from the integer sum, lies within
// +-lambda.
inline bool settles(const FilterBound& bound, const SweepFilter& filter, double sum, int k,
                    double value, double lambda) {
  return value == 0.0 && std::fabs(sum * (filter.scales[k] * bound.unit)) +
                                 (bound.perAtom * filter.lengths[k] + bound.fixed) <
                             lambda;
}

using DotBesideRows = double (*)(const double*, const double*, int, const std::int16_t* const*,
                                 const std::int16_t*, int, double*);

// The approximate gradients of the places after an exact step, summed
// beside its gradient against the copy of the residual the step saw: if the
// step moves the residual, they still settle what they can with the drift
// of that one move in their bound.
struct RowsAhead {
  double sums[kRowsBeside];
  int first, count;  // the places they are for
  FilterBound bound;
};

// Settles places t, t + 1, ... of `ahead` as long as they settle; returns
// the first one left.
int settleAhead(const RowsAhead& ahead, const SweepFilter& filter, double* code, const int* order,
                int t, double lambda) {
  for (; t < ahead.first + ahead.count; ++t) {
    int k = order[t];
    if (!settles(ahead.bound, filter, ahead.sums[t - ahead.first], k, code[k], lambda)) break;
    code[k] = 0.0;
  }
  return t;
}

// The exact gradient of the coordinate at place t, with (where the code
// path can, and places follow) the approximations of the places after it
// beside it in `ahead`.
double exactGradient(DotBesideRows dotBesideRows, double** dictionary, const double* residual,
                     const int* order, int t, int K, int M, const SweepFilter& filter,
                     RowsAhead& ahead) {
  const double* atom = dictionary[order[t]];
  ahead.first = t + 1;
  ahead.count = K - ahead.first < kRowsBeside ? K - ahead.first : kRowsBeside;
  if (dotBesideRows == nullptr || ahead.count <= 0) {
    ahead.count = 0;
    return dot(residual, atom, M);
  }
  const std::int16_t* rows[kRowsBeside];
  for (int j = 0; j < kRowsBeside; ++j)
    rows[j] = filter.atoms + static_cast<std::size_t>(
                                 order[ahead.first + (j < ahead.count ? j : ahead.count - 1)]) *
                                 static_cast<std::size_t>(filter.stride);
  return dotBesideRows(residual, atom, M, rows, filter.residual, filter.stride, ahead.sums);
}

// The first sweep with a filter, from position `from` of the order on, with
// `count` coordinates visited so far: blocks of approximate gradients settle
// the zero coordinates whose step certainly keeps them zero (the step is
// then the one of a zero gradient); every other coordinate gets its exact
// gradient. A step that changes the residual makes the rest of the block's
// approximations stale, so they are computed again, except for those of the
// places right after it that settle with the move's drift in the bound
// (where the code path sums them beside the step's gradient: about 10 of
// the 16 places after a move on photograph patches at K = 500, M = 528).
int filteredSweepFrom(FilterBlock filterBlock, DotBesideRows dotBesideRows, double** dictionary,
                      double* residual, double* code, const int* order, int from, int K, int M,
                      double lambda, bool nonNegative, int* visited, int count,
                      SweepFilter& filter) {
  const std::int16_t* rows[kGradientBlock];
  double approximations[kGradientBlock];
  RowsAhead ahead;
  ahead.count = 0;
  copyResidual(filter, residual);
  int t = from;
  while (t < K) {
    if (ahead.count > 0) {
      t = settleAhead(ahead, filter, code, order, t, lambda);
      ahead.count = 0;
      if (t == K) break;
    }
    int block = K - t < kGradientBlock ? K - t : kGradientBlock;
    for (int j = 0; j < kGradientBlock; ++j)
      rows[j] = filter.atoms + static_cast<std::size_t>(order[t + (j < block ? j : block - 1)]) *
                                   static_cast<std::size_t>(filter.stride);
    for (int n = t + block; n < t + 2 * kGradientBlock && n < K; ++n) {
      __builtin_prefetch(code + order[n]);
      __builtin_prefetch(filter.lengths + order[n]);
    }
    filterBlock(rows, filter.residual, filter.stride, approximations);
    FilterBound bound = filterBound(filter, 0.0, lambda);
    unsigned unsettled = 0;
    for (int j = 0; j < block; ++j) {
      int k = order[t + j];
      unsettled |=
          static_cast<unsigned>(!settles(bound, filter, approximations[j], k, code[k], lambda))
          << j;
    }
    int j = 0;
    while (j < block) {
      // The step of a zero coordinate whose gradient is within +-lambda
      // leaves +0.0 (from -0.0 too) and does not touch the residual.
      int next = (unsettled >> j) != 0 ? j + __builtin_ctz(unsettled >> j) : block;
      for (; j < next; ++j) code[order[t + j]] = 0.0;
      if (j == block) break;
      int k = order[t + j];
      ++filter.exactGradients;
      double gradient =
          exactGradient(dotBesideRows, dictionary, residual, order, t + j, K, M, filter, ahead);
      ++j;
      double delta = coordinateChange(code[k], gradient, lambda, nonNegative);
      code[k] = code[k] + delta;
      if (code[k] != 0.0) visited[count++] = k;
      if (delta != 0.0) {
        // The bound of the copy the rows ahead were summed against.
        ahead.bound = filterBound(
            filter, driftAfter(0.0, delta, filter.lengths[k], filter.residualLength), lambda);
        moveResidual(filter, residual, dictionary[k], delta);
        break;
      }
      ahead.count = 0;  // the block's own approximations go on
    }
    t += j;
  }
  return count;
}

// A step of the order built ahead: its positions up to upTo.
using AheadStep = void (*)(OrderAhead& ahead, int n, int upTo);

// The gradient of a further step: the pending change of the last step
// (`pending` its atom, nullptr for none) first added to the residual,
// fused into the gradient so that the data pass once through the cache.
// With `ahead` (nullptr: none), the code path may build some of that
// order of K values beside the gradient's chain.
using StepGradient = double (*)(double* residual, const double* pending, double delta,
                                const double* atom, int M, OrderAhead* ahead, int K);

double stepGradientPortable(double* residual, const double* pending, double delta,
                            const double* atom, int M, OrderAhead* /*ahead*/, int /*K*/) {
  return pending != nullptr ? addScaledThenDot(residual, pending, delta, atom, M)
                            : dot(residual, atom, M);
}

// Every step of a further sweep depends on the one before: its gradient is
// one chain of M dependent adds, which leaves the processor's other units
// idle, so the next coding's order (`ahead`, nullptr for none) may be built
// beside it.
void furtherSweepsFast(StepGradient gradientOf, double** dictionary, double* residual, double* code,
                       const int* visited, int count, int sweeps, int M, double lambda,
                       bool nonNegative, OrderAhead* ahead, int K) {
  const double* pendingAtom = nullptr;  // the atom whose change is not yet in the residual
  double pendingDelta = 0.0;
  for (int sweep = 0; sweep < sweeps; ++sweep) {
    for (int n = 0; n < count; ++n) {
      int k = visited[n];
      const double* atom = dictionary[k];
      double gradient = gradientOf(residual, pendingAtom, pendingDelta, atom, M, ahead, K);
      double delta = coordinateChange(code[k], gradient, lambda, nonNegative);
      code[k] = code[k] + delta;
      pendingAtom = delta != 0.0 ? atom : nullptr;
      pendingDelta = delta;
    }
  }
  if (pendingAtom != nullptr) addScaled(residual, pendingAtom, pendingDelta, M);
}

int countOf(const std::vector<int>& list) { return static_cast<int>(list.size()); }

void rebuildResidualPortable(double** dictionary, const double* sample, double* residual,
                             const double* code, const std::vector<int>& list, int M) {
  rebuildResidualOver(dictionary, sample, residual, code, list.data(), countOf(list), M);
}

#ifdef KOVA_AVX2
void rebuildResidualAvx2Path(double** dictionary, const double* sample, double* residual,
                             const double* code, const std::vector<int>& list, int M) {
  rebuildResidualAvx2(dictionary, sample, residual, code, list.data(), countOf(list), M);
}
#endif

void updateAFast(double* first, double* second, const double* code, const std::vector<int>& list) {
  for (int k : list) {
    double square = code[k] * code[k];
    first[k] = square + first[k];
    second[k] = square + second[k];
  }
}

void updateWdPortable(double** dictionary, const double* residual, const double* code,
                      const double* rateAccumulator, const std::vector<int>& list, int M,
                      bool nonNegative) {
  updateAtoms(dictionary, residual, code, rateAccumulator, list.data(), countOf(list), M,
              nonNegative);
}

void normalizeWdPortable(double** dictionary, const std::vector<int>& list, int M) {
  normalizeAtoms(dictionary, list.data(), countOf(list), M);
}

#ifdef KOVA_AVX2
void updateWdAvx2Path(double** dictionary, const double* residual, const double* code,
                      const double* rateAccumulator, const std::vector<int>& list, int M,
                      bool nonNegative) {
  updateWdAvx2(dictionary, residual, code, rateAccumulator, list.data(), countOf(list), M,
               nonNegative);
}

void normalizeWdAvx2Path(double** dictionary, const std::vector<int>& list, int M) {
  normalizeWdAvx2(dictionary, list.data(), countOf(list), M);
}
#endif

// The position of the set bit of rank `rank` (0 for the lowest) in `word`,
// without a loop: byte counts, their running sums, the byte that holds the
// bit, then a small table within the byte.
int selectBit(std::uint64_t word, int rank) {
  static const auto kInByte = [] {
    std::array<std::array<unsigned char, 8>, 256> table{};
    for (std::size_t b = 0; b < 256; ++b)
      for (std::size_t bit = 0, seen = 0; bit < 8; ++bit)
        if (b >> bit & 1) table[b][seen++] = static_cast<unsigned char>(bit);
    return table;
  }();
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  std::uint64_t counts = word - ((word >> 1) & 0x5555555555555555ULL);
  counts = (counts & 0x3333333333333333ULL) + ((counts >> 2) & 0x3333333333333333ULL);
  counts = (counts + (counts >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
  std::uint64_t running = counts * kOnes;  // byte b: bits set in bytes 0..b
  // The high bit of byte b is set where the running count is at most rank.
  std::uint64_t atMost = ((static_cast<std::uint64_t>(rank) * kOnes | kHigh) - running) & kHigh;
  int byte = static_cast<int>(((atMost >> 7) * kOnes) >> 56);
  int before = byte == 0 ? 0 : static_cast<int>((running >> (8 * byte - 8)) & 0xff);
  return 8 * byte + kInByte[(word >> (8 * byte)) & 0xff][static_cast<std::size_t>(rank - before)];
}

// The remaining values of a visiting order: a bitmap of them, with a tree of
// counts over its 64-bit words (node 1 the root, node i's children 2i and
// 2i + 1, word w's count at leaves + w).
struct Remaining {
  int* tree;
  std::uint64_t* bits;
  int leaves;
};

// The value of rank `rank` (0 for the smallest) among the remaining ones: a
// fixed number of steps down the tree (nothing to mispredict), then
// selectBit. Returns the leaf; *bit is the bit within its word.
inline int findRank(const Remaining& left, int rank, int* bit) {
  int node = 1;
  while (node < left.leaves) {
    int inLeft = left.tree[2 * node];
    int right = rank >= inLeft;
    rank -= right * inLeft;
    node = 2 * node + right;
  }
  *bit = selectBit(left.bits[node - left.leaves], rank);
  return node;
}

inline int take(Remaining& left, int leaf, int bit) {
  int w = leaf - left.leaves;
  left.bits[w] &= ~(std::uint64_t{1} << bit);
  for (int node = leaf; node >= 1; node >>= 1) --left.tree[node];
  return 64 * w + bit;
}

// A draw of rand_r is never negative, and then the 32-bit remainder (quicker)
// is the 64-bit one.
inline int position(int draw, int count) {
  unsigned left = static_cast<unsigned>(count);
  return draw >= 0 ? static_cast<int>(static_cast<unsigned>(draw) % left)
                   : static_cast<int>(static_cast<unsigned long long>(draw) % left);
}

// order[t] = draw t % (n - t), the position among the values not yet taken.
void positionsFromDraws(int* order, int n) {
  for (int t = 0; t < n; ++t) order[t] = position(order[t], n - t);
}

// The value at each position among the values not yet taken, found in the
// bitmap instead of closing the gap in an array each time. Two positions at
// a time: the second one's rank among the values before the first is taken
// is its position, plus one from the first's rank on, so both searches run
// side by side on the same tree.
void orderFromPositionsInTree(int* order, int n, int* scratch) {
  int words = (n + 63) / 64;
  int leaves = 1;
  while (leaves < words) leaves *= 2;
  // scratch: the tree, then the 8-byte aligned bitmap.
  Remaining left{
      scratch,
      // NOLINTNEXTLINE(performance-no-int-to-ptr): the address rounded up within scratch
      reinterpret_cast<std::uint64_t*>(
          (reinterpret_cast<std::uintptr_t>(scratch + 2 * leaves) + 7) & ~std::uintptr_t{7}),
      leaves};
  for (int w = 0; w < leaves; ++w) {
    int inWord = w < words ? (n - 64 * w < 64 ? n - 64 * w : 64) : 0;
    if (w < words)
      left.bits[w] = inWord == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << inWord) - 1;
    left.tree[leaves + w] = inWord;
  }
  for (int node = leaves - 1; node >= 1; --node)
    left.tree[node] = left.tree[2 * node] + left.tree[2 * node + 1];
  int t = 0;
  for (; t + 1 < n; t += 2) {
    int first = order[t];
    int second = order[t + 1];
    second += second >= first;
    int firstBit, secondBit;
    int firstLeaf = findRank(left, first, &firstBit);
    int secondLeaf = findRank(left, second, &secondBit);
    order[t] = take(left, firstLeaf, firstBit);
    order[t + 1] = take(left, secondLeaf, secondBit);
  }
  if (t < n) {
    int bit;
    int leaf = findRank(left, order[t], &bit);
    order[t] = take(left, leaf, bit);
  }
}

// Up to 256 values: the values not yet taken as bytes in ascending order,
// each taken value's gap closed 32 bytes at a time (at most eight moves
// that do not wait for each other, against the search's chain of dependent
// steps; with more values, and so more bytes to move, the search wins).
void orderFromPositionsInBytes(int* order, int n, int* scratch) {
  unsigned char* left = reinterpret_cast<unsigned char*>(scratch);
  for (int v = 0; v < n; ++v) left[v] = static_cast<unsigned char>(v);
  for (int t = 0; t < n; ++t) {
    int p = order[t];
    order[t] = left[p];
    // Reads run 32 bytes ahead of the writes, within the scratch's slack.
    for (int i = p; i < n - t - 1; i += 32) {
      unsigned char moved[32];
      std::memcpy(moved, left + i + 1, 32);
      std::memcpy(left + i, moved, 32);
    }
  }
}

void orderFromPositionsPortable(int* order, int n, int* scratch) {
  if (n <= 256)
    orderFromPositionsInBytes(order, n, scratch);
  else
    orderFromPositionsInTree(order, n, scratch);
}

void orderFromDrawsPortable(int* order, int n, int* scratch) {
  positionsFromDraws(order, n);
  orderFromPositionsPortable(order, n, scratch);
}

// All draws first (they do not depend on each other once the generator is
// jumped ahead), then all positions, then the order.
void drawOrderPortable(int* order, int n, int* scratch, unsigned* seed) {
  drawsFromSeed(order, n, seed);
  orderFromDrawsPortable(order, n, scratch);
}

#ifdef KOVA_AVX2
void orderFromPositionsAvx2Path(int* order, int n, int* scratch) {
  if (n <= kChunkedOrderLimit)
    orderFromPositionsAvx2(order, n, scratch);
  else
    orderFromPositionsInTree(order, n, scratch);
}

void orderFromDrawsAvx2(int* order, int n, int* scratch) {
  positionsFromDraws(order, n);
  orderFromPositionsAvx2Path(order, n, scratch);
}

void drawOrderAvx2(int* order, int n, int* scratch, unsigned* seed) {
  drawsFromSeedAvx2(order, n, seed);
  positionsAvx2(order, n);
  orderFromPositionsAvx2Path(order, n, scratch);
}
#endif

// What the first sweep of a code path is made of.
struct SweepPath {
  GradientBlock gradientBlock;
  FilterBlock filterBlock;
  void (*draws)(int* draws, int n, unsigned* seed);
  void (*positions)(int* positions, int n);  // positions from draws of the generator
  void (*orderFromPositions)(int* order, int n, int* scratch);
  void (*visitingTimes)(const int* positions, int n, const int* values, int count, int* times);
  void (*settleAll)(const SweepFilter& filter, const FilterBound& bound, double* code,
                    double lambda, std::uint64_t* unsettled);
  int warmFilterFrom;  // the atom length from which a warm start by the order uses the filter
  DotBesideRows dotBesideRows;  // nullptr: the filtered sweep's exact gradients alone
  // The order built ahead (nullptr where the path does not): whether it can
  // be for n values, its first step and its steps up to a position.
  bool (*buildsAhead)(int n);
  void (*startAhead)(OrderAhead& ahead, int n);
  AheadStep buildAhead;
};

// Approximate gradients of all K coordinates against the residual's copy,
// in coordinate order: the rows are read one after another.
void approximateAll(FilterBlock filterBlock, SweepFilter& filter) {
  const std::int16_t* rows[kGradientBlock];
  double sums[kGradientBlock];
  for (int k = 0; k < filter.K; k += kGradientBlock) {
    int block = filter.K - k < kGradientBlock ? filter.K - k : kGradientBlock;
    for (int j = 0; j < kGradientBlock; ++j)
      rows[j] = filter.atoms + static_cast<std::size_t>(k + (j < block ? j : block - 1)) *
                                   static_cast<std::size_t>(filter.stride);
    filterBlock(rows, filter.residual, filter.stride, sums);
    for (int j = 0; j < block; ++j) filter.approximations[k + j] = sums[j];
  }
}

// How far the residual may drift from its fixed-point copy in a warm
// first sweep, relative to lambda: the zero coordinates whose approximate
// gradient stays within +-lambda by that much are settled without knowing
// when they are visited.
constexpr double kDriftBudget = 1.0 / 4;

}  // namespace

// |delta| |atom|, the rounding of the new residual and 2^-1000 for
// what underflow takes from the products delta * atom[i] (an absolute
// error, which the atoms' lengths would otherwise magnify), scaled up so
// that the rounding of the drift itself and of the atom's length cannot
// make it too small.
double driftAfter(double drift, double delta, double atomLength, double length) {
  double step = std::fabs(delta) * atomLength;
  return (drift + step + 0x1p-50 * (length + drift + step) + 0x1p-1000) * (1.0 + 0x1p-30);
}

namespace {

// How many fresh copies of the residual a warm first sweep takes before it
// builds the visiting order and goes on block by block.
constexpr int kMaxCopies = 3;

// The coordinates whose step the filter cannot settle, ascending, into
// candidates; false when there are more than kMaxTimedValues.
bool collectCandidates(const std::uint64_t* unsettled, int K, int* candidates, int* count) {
  *count = 0;
  for (int w = 0; w < (K + 63) / 64; ++w) {
    for (std::uint64_t bits = unsettled[w]; bits != 0; bits &= bits - 1) {
      if (*count == kMaxTimedValues) return false;
      candidates[(*count)++] = 64 * w + __builtin_ctzll(bits);
    }
  }
  return true;
}

// Whether a warm first sweep tries the candidates alone. That pays when the
// residual stays within the drift budget on the first copy: on samples close
// to a few atoms (make-example's, five planted atoms a sample) about four
// tries in five do, and the candidates make such a run 1.4x quicker. On
// photograph patches (about 13 nonzeros a code) fewer than one in five do,
// the rest take more copies or build the order anyway, and the tries make
// training slower (measured: 4 % at K = 256, M = 64, 12 % at K = 500,
// M = 528). So a run follows the share of its tries that ended on the first
// copy, and below kCandidatesPay goes by the order, trying the candidates
// again now and then to see whether the run has changed: at the 16th warm
// sweep after a try that ended on its first copy, twice as far after each
// one that did not, up to every 256th. On photograph patches at K = 500,
// M = 528 the tries every 16th sweep still cost about 2 % of training.
constexpr double kCandidatesPay = 0.5;
constexpr double kShareWeight = 1.0 / 32;
constexpr int kTryEvery = 16, kTryAtMostEvery = 256;

bool tryCandidates(SweepFilter& filter) {
  if (filter.firstCopyShare >= kCandidatesPay || ++filter.sinceTry >= filter.tryEvery) {
    filter.sinceTry = 0;
    return true;
  }
  return false;
}

void noteCandidateTry(SweepFilter& filter, bool firstCopy) {
  filter.firstCopyShare += ((firstCopy ? 1.0 : 0.0) - filter.firstCopyShare) * kShareWeight;
  filter.tryEvery =
      firstCopy ? kTryEvery
                : (2 * filter.tryEvery < kTryAtMostEvery ? 2 * filter.tryEvery : kTryAtMostEvery);
}

// A first sweep that needs no visiting order as long as the residual stays
// close to its copy. Approximate gradients of all coordinates against the
// copy settle every zero coordinate whose gradient stays within +-lambda
// even after the residual drifts by the budget; the others, the candidates
// (the nonzero ones among them), are the only steps that can do anything,
// and only their visiting times are needed. They are taken in that order:
// each is settled if the drift so far allows, else gets its exact gradient.
// When the drift passes the budget, the sweep starts again from a fresh
// copy, for the coordinates visited after the one that moved the residual
// last; after kMaxCopies copies, or with too many candidates, it builds the
// order and goes on block by block.
int sweepCandidates(const SweepPath& path, double** dictionary, double* residual, double* code,
                    int K, int M, double lambda, bool nonNegative, const int* positions, int* order,
                    bool ordered, int* scratch, int* visited, SweepFilter& filter) {
  const double budget = lambda * kDriftBudget;
  int from = 0;  // the coordinates visited before are done
  int nonzero = 0;
  for (int copies = 1; copies <= kMaxCopies; ++copies) {
    double length = copyResidual(filter, residual);
    approximateAll(path.filterBlock, filter);
    FilterBound bound = filterBound(filter, budget, lambda);
    std::uint64_t unsettled[(kMaxTimedOrder + 63) / 64];
    path.settleAll(filter, bound, code, lambda, unsettled);
    int candidates[kMaxTimedValues], count;
    if (!collectCandidates(unsettled, K, candidates, &count)) break;
    int times[kMaxTimedValues];
    path.visitingTimes(positions, K, candidates, count, times);
    // The candidates still to visit, in visiting order: each one's place
    // is the number of them visited before it (no branches, unlike a sort).
    int byTime[kMaxTimedValues], timeOf[kMaxTimedValues];
    int ahead = 0;
    for (int c = 0; c < count; ++c) {
      if (times[c] < from) continue;
      int before = 0;
      for (int other = 0; other < count; ++other)
        before += times[other] >= from && times[other] < times[c];
      byTime[before] = candidates[c];
      timeOf[before] = times[c];
      ++ahead;
    }

    double drift = 0.0;
    bound = filterBound(filter, drift, lambda);
    bool moved = false;
    for (int c = 0; c < ahead && !moved; ++c) {
      int k = byTime[c];
      if (settles(bound, filter, filter.approximations[k], k, code[k], lambda)) {
        code[k] = 0.0;
        continue;
      }
      ++filter.exactGradients;
      double delta =
          coordinateChange(code[k], dot(residual, dictionary[k], M), lambda, nonNegative);
      code[k] = code[k] + delta;
      if (code[k] != 0.0) visited[nonzero++] = k;
      if (delta == 0.0) continue;
      addScaled(residual, dictionary[k], delta, M);
      drift = driftAfter(drift, delta, filter.lengths[k], length);
      bound = filterBound(filter, drift, lambda);
      moved = !(drift <= budget);
      from = timeOf[c] + 1;
    }
    if (!moved) {
      noteCandidateTry(filter, copies == 1);
      return nonzero;
    }
  }
  noteCandidateTry(filter, false);
  if (!ordered) path.orderFromPositions(order, K, scratch);
  return filteredSweepFrom(path.filterBlock, path.dotBesideRows, dictionary, residual, code, order,
                           from, K, M, lambda, nonNegative, visited, nonzero, filter);
}

// Below this atom length, a sample's first coding (most of whose zero
// coordinates the first sweep moves) is quicker with blocks of eight exact
// gradients than with the filter, whose copies of the residual after every
// step would cost more than the gradients they spare (measured at K = 256:
// a quarter quicker at M = 64, slower from M = 128 on). A warm start moves
// the residual far less often (on photograph patches of 8 x 8, some 13
// times a sweep, with about 17 exact gradients in all) and goes by the
// filter at every length on the AVX2 path: 12 % quicker training than the
// blocks at K = 256, M = 64. The portable path, whose fixed-point sums take
// one product at a time, keeps the blocks for warm starts too (the filter
// was 10 % slower there).
constexpr int kShortAtoms = 96;

// The order built ahead, where it was drawn from *seed: finished, and *seed
// advanced past its draws; false where there is none.
bool takeAhead(const SweepPath& path, SweepFilter& filter, unsigned* seed) {
  OrderAhead& ahead = filter.ahead;
  if (path.buildAhead == nullptr || ahead.built < 0 || ahead.seed != *seed) return false;
  path.buildAhead(ahead, filter.K, filter.K);
  ahead.built = -1;
  *seed = ahead.after;
  return true;
}

// The next coding's order is built ahead where it will be used: where the
// path can, and where the last first sweep went by the order (a sample's
// first coding, or a warm start where the candidates do not pay) and so
// the next one will most likely go so too.
OrderAhead* startAhead(const SweepPath& path, SweepFilter* filter, unsigned seed) {
  if (filter == nullptr || path.buildAhead == nullptr) return nullptr;
  filter->ahead.built = -1;
  int K = filter->K;
  if (!path.buildsAhead(K) || (filter->warmLast && filter->firstCopyShare >= kCandidatesPay))
    return nullptr;
  OrderAhead& ahead = filter->ahead;
  ahead.seed = ahead.after = seed;
  path.draws(ahead.positions, K, &ahead.after);
  path.positions(ahead.positions, K);
  std::memcpy(ahead.order, ahead.positions, static_cast<std::size_t>(K) * sizeof(int));
  path.startAhead(ahead, K);
  return &ahead;
}

// The order's positions from the generator first; a warm start (a nonzero
// coordinate before the sweep) with a filter then tries the candidates
// alone where they pay, else builds the order and goes block by block with
// the filter; a sample's first coding builds the order and goes by the
// filter or, for short atoms, by exact gradients.
int firstSweepOn(const SweepPath& path, double** dictionary, double* residual, double* code, int K,
                 int M, double lambda, bool nonNegative, unsigned* seed, int* order, int* scratch,
                 int* visited, SweepFilter* filter) {
  // The positions, and the order built from them (in place where it was not
  // built ahead).
  const int* positions = order;
  bool ordered = filter != nullptr && takeAhead(path, *filter, seed);
  if (ordered) {
    positions = filter->ahead.positions;
    order = filter->ahead.order;
  } else {
    path.draws(order, K, seed);
    path.positions(order, K);
  }
  bool warm = false;
  for (int k = 0; filter != nullptr && k < K && !warm; ++k) warm = code[k] != 0.0;
  if (filter != nullptr) filter->warmLast = warm;
  if (warm && K <= kMaxTimedOrder && tryCandidates(*filter))
    return sweepCandidates(path, dictionary, residual, code, K, M, lambda, nonNegative, positions,
                           order, ordered, scratch, visited, *filter);
  if (!ordered) path.orderFromPositions(order, K, scratch);
  if (filter != nullptr && M >= (warm ? path.warmFilterFrom : kShortAtoms))
    return filteredSweepFrom(path.filterBlock, path.dotBesideRows, dictionary, residual, code,
                             order, 0, K, M, lambda, nonNegative, visited, 0, *filter);
  return firstSweepWith(path.gradientBlock, dictionary, residual, code, order, K, M, lambda,
                        nonNegative, visited);
}

const SweepPath kPortablePath = {gradientBlockPortable,
                                 filterBlockPortable,
                                 drawsFromSeed,
                                 positionsFromDraws,
                                 orderFromPositionsPortable,
                                 visitingTimes,
                                 settleAll,
                                 kShortAtoms,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
void furtherSweepsPortable(double** dictionary, double* residual, double* code, const int* visited,
                           int count, int sweeps, int M, double lambda, bool nonNegative,
                           SweepFilter* ahead, unsigned nextSeed) {
  furtherSweepsFast(stepGradientPortable, dictionary, residual, code, visited, count, sweeps, M,
                    lambda, nonNegative, startAhead(kPortablePath, ahead, nextSeed), 0);
}

int firstSweepPortable(double** dictionary, double* residual, double* code, int K, int M,
                       double lambda, bool nonNegative, unsigned* seed, int* order, int* scratch,
                       int* visited, SweepFilter* filter) {
  return firstSweepOn(kPortablePath, dictionary, residual, code, K, M, lambda, nonNegative, seed,
                      order, scratch, visited, filter);
}

#ifdef KOVA_AVX2
const SweepPath kAvx2Path = {
    gradientBlockAvx2,          filterBlockAvx2,   drawsFromSeedAvx2, positionsAvx2,
    orderFromPositionsAvx2Path, visitingTimesAvx2, settleAllAvx2,     1,
    dotBesideRowsAvx2,          buildsAheadAvx2,   startAheadAvx2,    buildAheadAvx2};

int firstSweepAvx2(double** dictionary, double* residual, double* code, int K, int M, double lambda,
                   bool nonNegative, unsigned* seed, int* order, int* scratch, int* visited,
                   SweepFilter* filter) {
  return firstSweepOn(kAvx2Path, dictionary, residual, code, K, M, lambda, nonNegative, seed, order,
                      scratch, visited, filter);
}

void furtherSweepsAvx2Path(double** dictionary, double* residual, double* code, const int* visited,
                           int count, int sweeps, int M, double lambda, bool nonNegative,
                           SweepFilter* ahead, unsigned nextSeed) {
  furtherSweepsFast(stepGradientAvx2, dictionary, residual, code, visited, count, sweeps, M, lambda,
                    nonNegative, startAhead(kAvx2Path, ahead, nextSeed),
                    ahead != nullptr ? ahead->K : 0);
}
#endif

}  // namespace

bool allFinite(double** set, int V, int L) {
  for (int j = 0; j < V; ++j)
    for (int i = 0; i < L; ++i)
      if (!std::isfinite(set[j][i])) return false;
  return true;
}

namespace {

double dictionaryObjective(double** dictionary, const double* sample, const double* code,
                           double lambda, int M, int K, double* residual, std::vector<int>& used) {
  used.clear();
  for (int k = 0; k < K; ++k)
    if (code[k] != 0.0) used.push_back(k);
  rebuildResidualPortable(dictionary, sample, residual, code, used, M);
  // The zeros left out of `used` add signed zeros to the L1 sum: no change.
  return objectiveFromResidual(residual, code, lambda, M, K);
}

// With finite atoms a zero code coordinate adds a signed zero to each
// residual entry, which leaves a nonzero sum as it is and cannot change the
// square of a zero one (nor can it change the L1 sum): the exact zeros are
// skipped, so a sample costs M x L instead of M x K.
double meanObjectiveFast(double** dictionary, double** samples, double** codes, double lambda,
                         int N, int M, int K) {
  if (N <= 0) return 0.0;
  double total = 0.0;
  if (!allFinite(dictionary, K, M)) {
    for (int s = 0; s < N; ++s)
      total = plus(total, denseObjective(dictionary, samples[s], codes[s], lambda, M, K));
    return total / static_cast<double>(N);
  }
  double* residual = static_cast<double*>(
      allocate(static_cast<std::size_t>(M > 0 ? M : 0), sizeof(double), "residual"));
  std::vector<int> used;
  used.reserve(static_cast<std::size_t>(K > 0 ? K : 0));
  for (int s = 0; s < N; ++s)
    total = plus(
        total, dictionaryObjective(dictionary, samples[s], codes[s], lambda, M, K, residual, used));
  std::free(residual);
  return total / static_cast<double>(N);
}

}  // namespace

double sparseObjective(double** dictionary, const double* sample, const SparseCodes* codes, int s,
                       double lambda, int M, int K, bool finite, double* code, double* residual,
                       std::vector<int>& used) {
  const int* indices = sparseIndices(codes, s);
  const double* values = sparseValues(codes, s);
  int count = sparseCount(codes, s);
  for (int n = 0; n < count; ++n) code[indices[n]] = values[n];
  double objective =
      finite ? dictionaryObjective(dictionary, sample, code, lambda, M, K, residual, used)
             : denseObjective(dictionary, sample, code, lambda, M, K);
  for (int n = 0; n < count; ++n) code[indices[n]] = 0.0;
  return objective;
}

double sparseMeanObjective(double** dictionary, double** samples, const SparseCodes* codes,
                           double lambda, int N, int M, int K) {
  if (N <= 0) return 0.0;
  std::size_t length = static_cast<std::size_t>(K > 0 ? K : 0);
  double* code = static_cast<double*>(allocate(length, sizeof(double), "working code"));
  double* residual = static_cast<double*>(
      allocate(static_cast<std::size_t>(M > 0 ? M : 0), sizeof(double), "residual"));
  for (std::size_t k = 0; k < length; ++k) code[k] = 0.0;
  bool finite = allFinite(dictionary, K, M);
  std::vector<int> used;
  used.reserve(length);
  double total = 0.0;
  for (int s = 0; s < N; ++s)
    total = plus(total, sparseObjective(dictionary, samples[s], codes, s, lambda, M, K, finite,
                                        code, residual, used));
  std::free(residual);
  std::free(code);
  return total / static_cast<double>(N);
}

namespace {

const Kernels kPortable = {
    "portable",        rebuildResidualPortable, firstSweepPortable,  furtherSweepsPortable,
    updateAFast,       updateWdPortable,        normalizeWdPortable, orderFromDrawsPortable,
    drawOrderPortable, meanObjectiveFast};

#ifdef KOVA_AVX2
const Kernels kAvx2 = {
    "avx2",        rebuildResidualAvx2Path, firstSweepAvx2,      furtherSweepsAvx2Path,
    updateAFast,   updateWdAvx2Path,        normalizeWdAvx2Path, orderFromDrawsAvx2,
    drawOrderAvx2, meanObjectiveFast};
#endif

// Set before main() by a plain build, or by tests; nullptr: the fast table.
std::atomic<const Kernels*> selected{nullptr};

}  // namespace

void drawsFromSeed(int* draws, int n, unsigned* seed) {
  // The jumps to the three states of each draw of a block.
  static constexpr auto kAhead = [] {
    std::array<LcgJump, 3 * kDrawBlock> jumps{};
    for (std::size_t j = 0; j < jumps.size(); ++j) jumps[j] = lcgJump(static_cast<int>(j) + 1);
    return jumps;
  }();
  constexpr LcgJump block = lcgJump(3 * kDrawBlock);
  unsigned state = *seed;
  int t = 0;
  for (; t + kDrawBlock <= n; t += kDrawBlock) {
    for (int j = 0; j < kDrawBlock; ++j) {
      const LcgJump* ahead = &kAhead[3 * static_cast<std::size_t>(j)];
      draws[t + j] = drawFromStates(ahead[0].multiplier * state + ahead[0].increment,
                                    ahead[1].multiplier * state + ahead[1].increment,
                                    ahead[2].multiplier * state + ahead[2].increment);
    }
    state = block.multiplier * state + block.increment;
  }
  for (; t < n; ++t) draws[t] = randR(&state);
  *seed = state;
}

void settleAll(const SweepFilter& filter, const FilterBound& bound, double* code, double lambda,
               std::uint64_t* unsettled) {
  int K = filter.K;
  for (int w = 0; w < (K + 63) / 64; ++w) unsettled[w] = 0;
  for (int k = 0; k < K; ++k) {
    if (settles(bound, filter, filter.approximations[k], k, code[k], lambda)) {
      if (std::signbit(code[k])) code[k] = 0.0;
    } else {
      unsettled[k / 64] |= std::uint64_t{1} << (k % 64);
    }
  }
}

void visitingTimes(const int* positions, int n, const int* values, int count, int* times) {
  int ranks[kMaxTimedValues];
  for (int c = 0; c < count; ++c) ranks[c] = values[c], times[c] = 0;
  for (int t = 0; t < n; ++t) {
    int p = positions[t];
    // Without branches, so that the candidates' steps run side by side.
    for (int c = 0; c < count; ++c) {
      int rank = ranks[c];
      times[c] = rank == p ? t : times[c];
      ranks[c] = rank == p ? -1 : rank - (rank > p);
    }
  }
}

// A build without the AVX2 code path (another processor than x86-64, or
// KOVA_AVX2=OFF) has the portable path alone.
#ifdef KOVA_AVX2
bool avx2Available() {
  static const bool available = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return available;
}

const Kernels& fastKernels(bool avx2) { return avx2 ? kAvx2 : kPortable; }
#else
bool avx2Available() { return false; }

const Kernels& fastKernels(bool) { return kPortable; }
#endif

namespace {

// The table a build runs: the fast one for this processor, or the plain
// loops in a build configured with KOVA_PLAIN_KERNELS (for measuring the
// fast ones against).
const Kernels& buildKernels() {
#ifdef KOVA_PLAIN_KERNELS
  return referenceKernels;
#else
  return fastKernels(avx2Available());
#endif
}

// The table named by the environment's KOVA_KERNELS ("plain", "portable"
// or "avx2"), so that a whole program can be run through each one and its
// outputs compared; without it, the build's own.
const Kernels& chosenKernels() {
  const char* name = std::getenv("KOVA_KERNELS");
  if (name == nullptr || *name == '\0') return buildKernels();
  std::string wanted = name;
  if (wanted == "plain") return referenceKernels;
  if (wanted == "portable") return fastKernels(false);
  if (wanted == "avx2") {
    if (!avx2Available())
      fail("KOVA_KERNELS is \"avx2\", but this build has no AVX2 path or this processor no AVX2");
    return fastKernels(true);
  }
  fail("KOVA_KERNELS is " + quotedWord(wanted) +
       ": the kernel tables are plain, portable and avx2");
}

}  // namespace

const Kernels& kernels() {
  // Chosen once, on first use, by whichever thread comes first.
  static const Kernels& standard = chosenKernels();
  const Kernels* table = selected.load(std::memory_order_acquire);
  return table != nullptr ? *table : standard;
}

void useKernels(const Kernels* table) { selected.store(table, std::memory_order_release); }

#if defined(__x86_64__)

namespace {

// Exceptions masked, round to nearest, no flush-to-zero or
// denormals-are-zero; the six exception flags are the caller's.
constexpr unsigned kSseExact = 0x1F80, kSseFlags = 0x3F;
// The x87 rounding control and exception masks.
constexpr unsigned short kX87Rounding = 0x0C00, kX87Masks = 0x003F;

}  // namespace

ExactArithmetic::ExactArithmetic() {
  sse_ = _mm_getcsr();
  unsigned sse = (sse_ & kSseFlags) | kSseExact;
  if ((sseSet_ = sse != sse_)) _mm_setcsr(sse);
  __asm__ volatile("fnstcw %0" : "=m"(x87_));
  unsigned short x87 = static_cast<unsigned short>((x87_ & ~kX87Rounding) | kX87Masks);
  if ((x87Set_ = x87 != x87_)) __asm__ volatile("fldcw %0" : : "m"(x87));
}

ExactArithmetic::~ExactArithmetic() {
  if (x87Set_) __asm__ volatile("fldcw %0" : : "m"(x87_));
  if (sseSet_) _mm_setcsr(sse_);
}

#elif defined(__aarch64__)

namespace {

// Rounding mode (bits 22-23), flush-to-zero (24) and the exception traps
// (8-12, 15).
constexpr std::uint64_t kFpcrNotExact = 3u << 22 | 1u << 24 | 0x9F00u;

}  // namespace

ExactArithmetic::ExactArithmetic() {
  __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr_));
  std::uint64_t fpcr = fpcr_ & ~kFpcrNotExact;
  if ((set_ = fpcr != fpcr_)) __asm__ volatile("msr fpcr, %0" : : "r"(fpcr));
}

ExactArithmetic::~ExactArithmetic() {
  if (set_) __asm__ volatile("msr fpcr, %0" : : "r"(fpcr_));
}

#else

ExactArithmetic::ExactArithmetic() : rounding_(std::fegetround()) {
  if (rounding_ != FE_TONEAREST) std::fesetround(FE_TONEAREST);
}

ExactArithmetic::~ExactArithmetic() {
  if (rounding_ != FE_TONEAREST) std::fesetround(rounding_);
}

#endif

namespace {

// Atom k's copy at the length filter->lengths[k].
void copyAtom(SweepFilter* filter, double** dictionary, int k) {
  std::int16_t* row =
      filter->atoms + static_cast<std::size_t>(k) * static_cast<std::size_t>(filter->stride);
  filter->scales[k] = copyFixed(row, dictionary[k], filter->M, filter->lengths[k]);
}

}  // namespace

namespace {

// The double sum's bound needs M * 2^-53 well below 1, the integer sums
// (at most (kFixedLevels + sqrt(M) / 2)^2) 32 bits.
bool takesSweepFilter(int K, int M) { return K > 0 && M > 0 && M <= (1 << 20); }

std::size_t filterStride(int M) { return (static_cast<std::size_t>(M) + 15) / 16 * 16; }

// The order built ahead: its positions and order in one block, nothing drawn.
void takeOrderAhead(OrderAhead& ahead, int K) {
  std::size_t count = static_cast<std::size_t>(K);
  ahead.positions = static_cast<int*>(allocate(2 * count, sizeof(int), "sweep filter"));
  ahead.order = ahead.positions + count;
  ahead.built = -1;
}

}  // namespace

std::uint64_t sweepFilterBytes(int K, int M) {
  if (!takesSweepFilter(K, M)) return 0;
  std::uint64_t stride = filterStride(M), count = static_cast<std::uint64_t>(K);
  // The structure, the atoms' and the residual's copies, three doubles an
  // atom and the order built ahead.
  return sizeof(SweepFilter) + (count + 1) * stride * sizeof(std::int16_t) +
         3 * count * sizeof(double) + 2 * count * sizeof(int) + 6 * 16;
}

SweepFilter* takeSweepFilter(double** dictionary, int K, int M) {
  if (!takesSweepFilter(K, M)) return nullptr;
  std::size_t stride = filterStride(M);
  std::size_t count = static_cast<std::size_t>(K);
  SweepFilter* filter = static_cast<SweepFilter*>(allocate(1, sizeof(SweepFilter), "sweep filter"));
  filter->atoms = nullptr;
  filter->residual = nullptr;
  filter->scales = filter->lengths = filter->approximations = nullptr;
  filter->ahead.positions = nullptr;
  filter->sharesAtoms = false;
  try {
    filter->atoms =
        static_cast<std::int16_t*>(allocate(count * stride, sizeof(std::int16_t), "sweep filter"));
    filter->residual =
        static_cast<std::int16_t*>(allocate(stride, sizeof(std::int16_t), "sweep filter"));
    filter->scales = static_cast<double*>(allocate(count, sizeof(double), "sweep filter"));
    filter->lengths = static_cast<double*>(allocate(count, sizeof(double), "sweep filter"));
    filter->approximations = static_cast<double*>(allocate(count, sizeof(double), "sweep filter"));
    takeOrderAhead(filter->ahead, K);
  } catch (...) {
    releaseSweepFilter(filter);
    throw;
  }
  filter->K = K;
  filter->M = M;
  filter->stride = static_cast<int>(stride);
  filter->exactGradients = 0;
  filter->firstCopyShare = 1.0;
  filter->sinceTry = 0;
  filter->warmLast = false;
  filter->tryEvery = kTryEvery;
  std::memset(filter->atoms, 0, count * stride * sizeof(std::int16_t));
  std::memset(filter->residual, 0, stride * sizeof(std::int16_t));
  filter->residualScale = filter->residualLength = 0.0;
  double entries = static_cast<double>(M);
  filter->rounding = (2.0 * std::sqrt(entries) + entries / kFixedLevels) / kFixedLevels;
  // gamma_M of the double sum, twice over.
  double twice = entries * 0x1p-53;
  filter->gamma = 2.0 * twice / (1.0 - twice);
  for (int k = 0; k < K; ++k) filter->lengths[k] = boundLength(dictionary[k], M);
  for (int k = 0; k < K; ++k) copyAtom(filter, dictionary, k);
  return filter;
}

void refreshSweepFilter(SweepFilter* filter, double** dictionary, const std::vector<int>& list) {
  if (filter == nullptr) return;
  // All the lengths first: each copy waits on its length's chain of sums
  // and square root, and so those chains overlap one another (a fifth
  // quicker for the some 13 atoms an update moves at K 256, M 64).
  for (int k : list) filter->lengths[k] = boundLength(dictionary[k], filter->M);
  for (int k : list) copyAtom(filter, dictionary, k);
}

SweepFilter* shareSweepFilter(const SweepFilter* shared) {
  if (shared == nullptr) return nullptr;
  SweepFilter* filter = static_cast<SweepFilter*>(allocate(1, sizeof(SweepFilter), "sweep filter"));
  *filter = *shared;
  filter->sharesAtoms = true;
  filter->residual = nullptr;
  filter->approximations = nullptr;
  filter->ahead.positions = nullptr;
  filter->exactGradients = 0;
  try {
    std::size_t stride = static_cast<std::size_t>(shared->stride);
    filter->residual =
        static_cast<std::int16_t*>(allocate(stride, sizeof(std::int16_t), "sweep filter"));
    filter->approximations = static_cast<double*>(
        allocate(static_cast<std::size_t>(shared->K), sizeof(double), "sweep filter"));
    takeOrderAhead(filter->ahead, shared->K);
  } catch (...) {
    releaseSweepFilter(filter);
    throw;
  }
  std::memset(filter->residual, 0, static_cast<std::size_t>(shared->stride) * sizeof(std::int16_t));
  filter->residualScale = filter->residualLength = 0.0;
  return filter;
}

void releaseSweepFilter(SweepFilter* filter) {
  if (filter == nullptr) return;
  if (!filter->sharesAtoms) {
    std::free(filter->atoms);
    std::free(filter->scales);
    std::free(filter->lengths);
  }
  std::free(filter->residual);
  std::free(filter->approximations);
  std::free(filter->ahead.positions);
  std::free(filter);
}

}  // namespace kova
