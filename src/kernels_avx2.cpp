// The AVX2 code path, compiled for AVX2 (without FMA) and called only where
// the processor has it. Nothing from the standard library is used here, so
// that no AVX2 copy of a shared inline function can reach the portable path
// (kernel_loops.h has its own copy in each translation unit).
#include <immintrin.h>

#include "kernel_loops.h"
#include "kernels.h"

namespace kova {

namespace {

// Entry i of four atoms in one vector: the four rows of a 4 x 4 block
// (entries i..i+3 of four atoms) transposed in registers.
inline void transpose(__m256d x0, __m256d x1, __m256d x2, __m256d x3, __m256d* c) {
  __m256d t0 = _mm256_unpacklo_pd(x0, x1);  // x0[0] x1[0] x0[2] x1[2]
  __m256d t1 = _mm256_unpackhi_pd(x0, x1);  // x0[1] x1[1] x0[3] x1[3]
  __m256d t2 = _mm256_unpacklo_pd(x2, x3);
  __m256d t3 = _mm256_unpackhi_pd(x2, x3);
  c[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
  c[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
  c[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
  c[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// Lane j of `low` (of `high`) is the running sum of atom j (of atom 4 + j)
// of its entries times the residual's (with `squares`, times its own):
// every lane adds its products in index order, one multiply and one add
// each, exactly as the plain loop does, but eight sums advance together.
template <bool squares>
inline void laneSums(const double* const* atoms, const double* residual, int M, double* sums) {
  const double *a0 = atoms[0], *a1 = atoms[1], *a2 = atoms[2], *a3 = atoms[3];
  const double *a4 = atoms[4], *a5 = atoms[5], *a6 = atoms[6], *a7 = atoms[7];
  __m256d low = _mm256_setzero_pd();
  __m256d high = _mm256_setzero_pd();
  int i = 0;
  for (; i + 4 <= M; i += 4) {
    __m256d c[4], d[4];
    transpose(_mm256_loadu_pd(a0 + i), _mm256_loadu_pd(a1 + i), _mm256_loadu_pd(a2 + i),
              _mm256_loadu_pd(a3 + i), c);
    transpose(_mm256_loadu_pd(a4 + i), _mm256_loadu_pd(a5 + i), _mm256_loadu_pd(a6 + i),
              _mm256_loadu_pd(a7 + i), d);
    for (int e = 0; e < 4; ++e) {
      if constexpr (squares) {
        low = _mm256_add_pd(low, _mm256_mul_pd(c[e], c[e]));
        high = _mm256_add_pd(high, _mm256_mul_pd(d[e], d[e]));
      } else {
        __m256d r = _mm256_broadcast_sd(residual + i + e);
        low = _mm256_add_pd(low, _mm256_mul_pd(r, c[e]));
        high = _mm256_add_pd(high, _mm256_mul_pd(r, d[e]));
      }
    }
  }
  _mm256_storeu_pd(sums, low);
  _mm256_storeu_pd(sums + 4, high);
  for (; i < M; ++i)
    for (int j = 0; j < kGradientBlock; ++j)
      sums[j] = sums[j] + (squares ? atoms[j][i] : residual[i]) * atoms[j][i];
}

}  // namespace

void gradientBlockAvx2(const double* const* atoms, const double* residual, int M,
                       double* gradients) {
  laneSums<false>(atoms, residual, M, gradients);
}

namespace {

// sums[j] = the sum of the eight 32-bit lanes of a[j], for j < 8.
inline void storeRowSums(const __m256i* a, double* sums) {
  // Lane j of `eight` is the sum of row j.
  __m256i s0123 = _mm256_hadd_epi32(_mm256_hadd_epi32(a[0], a[1]), _mm256_hadd_epi32(a[2], a[3]));
  __m256i s4567 = _mm256_hadd_epi32(_mm256_hadd_epi32(a[4], a[5]), _mm256_hadd_epi32(a[6], a[7]));
  __m256i eight = _mm256_add_epi32(_mm256_permute2x128_si256(s0123, s4567, 0x20),
                                   _mm256_permute2x128_si256(s0123, s4567, 0x31));
  _mm256_storeu_pd(sums, _mm256_cvtepi32_pd(_mm256_castsi256_si128(eight)));
  _mm256_storeu_pd(sums + 4, _mm256_cvtepi32_pd(_mm256_extracti128_si256(eight, 1)));
}

// a[j] += the products of entries i..i+15 of row j and of the residual's copy.
inline void addRowProducts(__m256i* a, const std::int16_t* const* rows,
                           const std::int16_t* residual, int i) {
  __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(residual + i));
  for (int j = 0; j < kGradientBlock; ++j)
    a[j] = _mm256_add_epi32(
        a[j],
        _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[j] + i)), r));
}

}  // namespace

// Eight row sums side by side, sixteen products per row and step, exact in
// 32-bit integers (the filter's levels keep every sum below 2^31).
void filterBlockAvx2(const std::int16_t* const* rows, const std::int16_t* residual, int stride,
                     double* sums) {
  __m256i a[kGradientBlock];
  for (int j = 0; j < kGradientBlock; ++j) a[j] = _mm256_setzero_si256();
  for (int i = 0; i < stride; i += 16) addRowProducts(a, rows, residual, i);
  storeRowSums(a, sums);
}

// The gradient is one chain of dependent adds, which leaves the processor's
// other units idle: sixteen entries of it, then two steps of the rows' sums
// (eight rows each), so that the two run side by side. The rows are taken
// in two groups of eight, each over all its columns in turn.
double dotBesideRowsAvx2(const double* residual, const double* atom, int M,
                         const std::int16_t* const* rows, const std::int16_t* copy, int stride,
                         double* sums) {
  const int columns = stride / 16;
  __m256i a[kGradientBlock];
  for (int j = 0; j < kGradientBlock; ++j) a[j] = _mm256_setzero_si256();
  int group = 0, column = 0;
  double sum = 0.0;
  for (int c = 0; c < columns; ++c) {
    int end = 16 * c + 16 < M ? 16 * c + 16 : M;
    for (int i = 16 * c; i < end; ++i) sum = sum + residual[i] * atom[i];
    for (int step = 0; step < kRowsBeside / kGradientBlock; ++step) {
      addRowProducts(a, rows + kGradientBlock * group, copy, 16 * column);
      if (++column == columns) {
        storeRowSums(a, sums + kGradientBlock * group);
        for (int j = 0; j < kGradientBlock; ++j) a[j] = _mm256_setzero_si256();
        column = 0;
        ++group;
      }
    }
  }
  return sum;
}

namespace {

// The filter's lengths (interleavedSumOfSquares, addScaledSumOfSquares)
// with their 16 sums in four registers, sums 0-3, 4-7, 8-11 and 12-15, and
// added pairwise there: the loops over an array of sums went through the
// stack (cleared with a string store, read back lane by lane), which cost
// more than the squares at M = 64. `first` is sum 0 with the entries past
// the last 16 in it; sum l takes sum l + 8, then l + 4, l + 2 and l + 1.
inline double addedPairwise(__m256d s0, __m256d s1, __m256d s2, __m256d s3, double first) {
  s0 = _mm256_blend_pd(s0, _mm256_castpd128_pd256(_mm_set_sd(first)), 1);
  s0 = _mm256_add_pd(_mm256_add_pd(s0, s2), _mm256_add_pd(s1, s3));
  __m128d two = _mm_add_pd(_mm256_castpd256_pd128(s0), _mm256_extractf128_pd(s0, 1));
  return _mm_cvtsd_f64(_mm_add_sd(two, _mm_unpackhi_pd(two, two)));
}

inline double firstLane(__m256d v) { return _mm_cvtsd_f64(_mm256_castpd256_pd128(v)); }

}  // namespace

double interleavedSumOfSquaresAvx2(const double* v, int M) {
  __m256d s[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(),
                  _mm256_setzero_pd()};
  int i = 0;
  for (; i + 16 <= M; i += 16) {
    for (int q = 0; q < 4; ++q) {
      __m256d x = _mm256_loadu_pd(v + i + 4 * q);
      s[q] = _mm256_add_pd(s[q], _mm256_mul_pd(x, x));
    }
  }
  double first = firstLane(s[0]);
  for (; i < M; ++i) first += v[i] * v[i];
  return addedPairwise(s[0], s[1], s[2], s[3], first);
}

double addScaledSumOfSquaresAvx2(double* residual, const double* atom, double delta, int M) {
  const __m256d scale = _mm256_set1_pd(delta);
  __m256d s[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(),
                  _mm256_setzero_pd()};
  int i = 0;
  for (; i + 16 <= M; i += 16) {
    for (int q = 0; q < 4; ++q) {
      __m256d r = _mm256_add_pd(_mm256_loadu_pd(residual + i + 4 * q),
                                _mm256_mul_pd(scale, _mm256_loadu_pd(atom + i + 4 * q)));
      _mm256_storeu_pd(residual + i + 4 * q, r);
      s[q] = _mm256_add_pd(s[q], _mm256_mul_pd(r, r));
    }
  }
  double first = firstLane(s[0]);
  for (; i < M; ++i) {
    double r = residual[i] + delta * atom[i];
    residual[i] = r;
    first += r * r;
  }
  return addedPairwise(s[0], s[1], s[2], s[3], first);
}

// Sixteen entries at a time. Once 1.5 * 2^52 is added, a product below 2^51
// in magnitude is rounded to an integer n and the low bits of the double's
// pattern hold n in two's complement: its low 16 bits are the entry, picked
// out with two unsigned packs of the masked words instead of a conversion
// of each double to an integer.
void roundedMultiplesAvx2(std::int16_t* copy, const double* values, int M, double factor) {
  const __m256d scale = _mm256_set1_pd(factor), round = _mm256_set1_pd(0x1.8p52);
  const __m256i low16 = _mm256_set1_epi64x(0xFFFF);
  auto pattern = [&](const double* v) {
    __m256d shifted = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(v), scale), round);
    return _mm256_and_si256(_mm256_castpd_si256(shifted), low16);
  };
  int i = 0;
  for (; i + 16 <= M; i += 16) {
    // The words of 64-bit lanes packed into 32-bit lanes, then into 16-bit
    // ones, each pack within the two halves of the vectors: the pairs of
    // entries come out as 0-1, 4-5, 8-9, 12-13, 2-3, 6-7, 10-11, 14-15.
    __m256i first = _mm256_packus_epi32(pattern(values + i), pattern(values + i + 4));
    __m256i second = _mm256_packus_epi32(pattern(values + i + 8), pattern(values + i + 12));
    __m256i words = _mm256_permutevar8x32_epi32(_mm256_packus_epi32(first, second),
                                                _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(copy + i), words);
  }
  roundedMultiples(copy + i, values + i, M - i, factor);
}

void rebuildResidualAvx2(double** dictionary, const double* sample, double* residual,
                         const double* code, const int* list, int count, int M) {
  rebuildResidualOver(dictionary, sample, residual, code, list, count, M);
}

void updateWdAvx2(double** dictionary, const double* residual, const double* code,
                  const double* rateAccumulator, const int* list, int count, int M,
                  bool nonNegative) {
  updateAtoms(dictionary, residual, code, rateAccumulator, list, count, M, nonNegative);
}

namespace {

bool distinct(double* const* atoms, int count) {
  for (int a = 1; a < count; ++a)
    for (int b = 0; b < a; ++b)
      if (atoms[a] == atoms[b]) return false;
  return true;
}

}  // namespace

// The sums of squares of eight atoms side by side (a short last group
// repeats its last atom in the unused places), then each atom's
// divisions; a group that lists an atom twice is scaled one listing at a
// time, as the plain loop scales it.
void normalizeWdAvx2(double** dictionary, const int* list, int count, int M) {
  if (M == 0) return;
  for (int a = 0; a < count; a += kGradientBlock) {
    int group = count - a < kGradientBlock ? count - a : kGradientBlock;
    double* atoms[kGradientBlock];
    for (int j = 0; j < kGradientBlock; ++j)
      atoms[j] = dictionary[list[a + (j < group ? j : group - 1)]];
    if (!distinct(atoms, group)) {
      for (int j = 0; j < group; ++j) divideEntries(atoms[j], M, dot(atoms[j], atoms[j], M));
      continue;
    }
    double sums[kGradientBlock];
    laneSums<true>(atoms, nullptr, M, sums);
    for (int j = 0; j < group; ++j) divideEntries(atoms[j], M, sums[j]);
  }
}

// Lane j computes draw j of a block of kDrawBlock: its first state one jump
// from the block's starting state, the other two one step after another.
void drawsFromSeedAvx2(int* draws, int n, unsigned* seed) {
  static_assert(kDrawBlock == 8, "one vector of draws per block");
  constexpr LcgJump j0 = lcgJump(1), j1 = lcgJump(4), j2 = lcgJump(7), j3 = lcgJump(10);
  constexpr LcgJump j4 = lcgJump(13), j5 = lcgJump(16), j6 = lcgJump(19), j7 = lcgJump(22);
  constexpr LcgJump block = lcgJump(3 * kDrawBlock);
  const __m256i jumpMultipliers =
      _mm256_setr_epi32(static_cast<int>(j0.multiplier), static_cast<int>(j1.multiplier),
                        static_cast<int>(j2.multiplier), static_cast<int>(j3.multiplier),
                        static_cast<int>(j4.multiplier), static_cast<int>(j5.multiplier),
                        static_cast<int>(j6.multiplier), static_cast<int>(j7.multiplier));
  const __m256i jumpIncrements =
      _mm256_setr_epi32(static_cast<int>(j0.increment), static_cast<int>(j1.increment),
                        static_cast<int>(j2.increment), static_cast<int>(j3.increment),
                        static_cast<int>(j4.increment), static_cast<int>(j5.increment),
                        static_cast<int>(j6.increment), static_cast<int>(j7.increment));
  const __m256i multiplier = _mm256_set1_epi32(static_cast<int>(kLcgMultiplier));
  const __m256i increment = _mm256_set1_epi32(static_cast<int>(kLcgIncrement));
  const __m256i eleven = _mm256_set1_epi32(2047), ten = _mm256_set1_epi32(1023);
  unsigned state = *seed;
  int t = 0;
  for (; t + kDrawBlock <= n; t += kDrawBlock) {
    __m256i start = _mm256_set1_epi32(static_cast<int>(state));
    __m256i first = _mm256_add_epi32(_mm256_mullo_epi32(start, jumpMultipliers), jumpIncrements);
    __m256i second = _mm256_add_epi32(_mm256_mullo_epi32(first, multiplier), increment);
    __m256i third = _mm256_add_epi32(_mm256_mullo_epi32(second, multiplier), increment);
    __m256i high = _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(first, 16), eleven), 20);
    __m256i middle = _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(second, 16), ten), 10);
    __m256i low = _mm256_and_si256(_mm256_srli_epi32(third, 16), ten);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(draws + t),
                        _mm256_or_si256(_mm256_or_si256(high, middle), low));
    state = block.multiplier * state + block.increment;
  }
  *seed = state;
  drawsFromSeed(draws + t, n - t, seed);
}

// The remainder of a draw a < 2^31 by a count b >= 1 through the double
// quotient: a / b rounds to below floor(a / b) + 1 (the gap is at least
// 1 / b, the rounding error at most a / b * 2^-53 < 1 / b) and an exact
// quotient is exact, so the truncated quotient is floor(a / b).
void positionsAvx2(int* positions, int n) {
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  int t = 0;
  for (; t + 8 <= n; t += 8) {
    __m256i draws = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(positions + t));
    __m256i counts = _mm256_sub_epi32(_mm256_set1_epi32(n - t), lanes);
    __m256d lowQuotient = _mm256_div_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(draws)),
                                        _mm256_cvtepi32_pd(_mm256_castsi256_si128(counts)));
    __m256d highQuotient = _mm256_div_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(draws, 1)),
                                         _mm256_cvtepi32_pd(_mm256_extracti128_si256(counts, 1)));
    __m256i quotients =
        _mm256_set_m128i(_mm256_cvttpd_epi32(highQuotient), _mm256_cvttpd_epi32(lowQuotient));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(positions + t),
                        _mm256_sub_epi32(draws, _mm256_mullo_epi32(quotients, counts)));
  }
  for (; t < n; ++t) positions[t] = positions[t] % (n - t);
}

namespace {

// Lanes where index >= threshold, compared as unsigned elements.
template <class Element>
inline __m256i atLeast(__m256i index, __m256i threshold) {
  if constexpr (sizeof(Element) == 1)
    return _mm256_cmpeq_epi8(_mm256_max_epu8(index, threshold), index);
  else
    return _mm256_cmpeq_epi16(_mm256_max_epu16(index, threshold), index);
}

template <class Element>
inline __m256i broadcast(int value) {
  if constexpr (sizeof(Element) == 1)
    return _mm256_set1_epi8(static_cast<char>(value));
  else
    return _mm256_set1_epi16(static_cast<short>(value));
}

// One chunk after `count` removals: element i takes the element i + m
// places on, m being the number of thresholds at or below i (the
// thresholds ascend, so the last blend that applies is the right one).
// `middle` holds the upper half of `low` and the lower half of the chunk
// after it, so that the byte shifts reach across.
template <class Element, int count, int done = 0>
inline __m256i shiftChunk(__m256i result, __m256i low, __m256i middle, __m256i index,
                          const __m256i* thresholds) {
  if constexpr (done == count) {
    return result;
  } else {
    __m256i shifted =
        _mm256_alignr_epi8(middle, low, (done + 1) * static_cast<int>(sizeof(Element)));
    result = _mm256_blendv_epi8(result, shifted, atLeast<Element>(index, thresholds[done]));
    return shiftChunk<Element, count, done + 1>(result, low, middle, index, thresholds);
  }
}

// left[q], read as the whole chunk that the last pass stored (a load of one
// element of it would wait for the store to reach the cache) and picked out
// in registers.
template <class Element>
inline int valueAt(const Element* left, int q) {
  constexpr int perChunk = 32 / static_cast<int>(sizeof(Element));
  constexpr int perWord = 4 / static_cast<int>(sizeof(Element));
  __m256i chunk = _mm256_load_si256(reinterpret_cast<const __m256i*>(left) + q / perChunk);
  __m256i word = _mm256_permutevar8x32_epi32(chunk, _mm256_set1_epi32(q % perChunk / perWord));
  unsigned bits = static_cast<unsigned>(_mm_cvtsi128_si32(_mm256_castsi256_si128(word)));
  return static_cast<int>(bits >> (8 * sizeof(Element) * static_cast<std::size_t>(q % perWord)) &
                          ((1u << (8 * sizeof(Element))) - 1));
}

// x inserted into the `count` ascending values of `sorted`: place i takes
// the larger of the value before it and the smaller of its own and x, a
// fixed network with nothing to mispredict.
inline void insertSorted(int* sorted, int count, int x) {
  sorted[count] = sorted[count - 1] > x ? sorted[count - 1] : x;
  for (int i = count - 1; i > 0; --i) {
    int smaller = sorted[i] < x ? sorted[i] : x;
    sorted[i] = sorted[i - 1] > smaller ? sorted[i - 1] : smaller;
  }
  sorted[0] = sorted[0] < x ? sorted[0] : x;
}

// Takes the values at positions order[t..t+count-1] (each counted after the
// ones before it are gone) out of left[0..size-1], writing them to order;
// returns the new size. The positions are first turned into positions in
// the array as it stands (a position moves up past every earlier one at or
// below it, in ascending order), so that one pass over the chunks removes
// all of them. The pass starts at the first chunk, not the first one that
// changes: its length then follows the size, which the branch predictor
// can follow.
template <class Element, int count>
inline int removeGroup(int* order, int t, Element* left, int size) {
  constexpr int perChunk = 32 / static_cast<int>(sizeof(Element));
  int sorted[static_cast<std::size_t>(count)];  // (array bounds are unsigned)
  for (int j = 0; j < count; ++j) {
    int q = order[t + j];
    for (int i = 0; i < j; ++i) q += sorted[i] <= q;
    if (j == 0)
      sorted[0] = q;
    else
      insertSorted(sorted, j, q);
    order[t + j] = valueAt(left, q);
  }
  size -= count;
  if (size <= 0) return size;
  __m256i thresholds[static_cast<std::size_t>(count)];
  for (int i = 0; i < count; ++i) thresholds[i] = broadcast<Element>(sorted[i] - i);
  __m256i index;
  if constexpr (sizeof(Element) == 1)
    index = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                             20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
  else
    index = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m256i step = broadcast<Element>(perChunk);
  __m256i* chunks = reinterpret_cast<__m256i*>(left);
  __m256i low = _mm256_load_si256(chunks);
  for (int c = 0, last = (size - 1) / perChunk; c <= last; ++c) {
    __m256i high = _mm256_load_si256(chunks + c + 1);
    __m256i middle = _mm256_permute2x128_si256(low, high, 0x21);
    _mm256_store_si256(chunks + c, shiftChunk<Element, count>(low, low, middle, index, thresholds));
    low = high;
    if constexpr (sizeof(Element) == 1)
      index = _mm256_add_epi8(index, step);
    else
      index = _mm256_add_epi16(index, step);
  }
  return size;
}

// The values not yet taken in ascending order, as bytes (n up to 256) or
// 16-bit words, in 32-byte chunks; two values are taken at a time, so that
// the chunks are moved once for both (more at a time cost more in the
// moves than they save in waiting for the chunks stored by the last pass).
template <class Element>
void orderInChunks(int* order, int n, int* scratch) {
  constexpr int perChunk = 32 / static_cast<int>(sizeof(Element));
  unsigned long long rounded = (reinterpret_cast<unsigned long long>(scratch) + 31) & ~31ull;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the address rounded up within scratch
  Element* left = reinterpret_cast<Element*>(rounded);
  int padded = (n + perChunk - 1) / perChunk * perChunk + perChunk;
  for (int v = 0; v < padded; ++v) left[v] = static_cast<Element>(v < n ? v : 0);
  int size = n, t = 0;
  for (; t + 2 <= n; t += 2) size = removeGroup<Element, 2>(order, t, left, size);
  for (; t < n; ++t) size = removeGroup<Element, 1>(order, t, left, size);
}

// Up to 512 values: the values not yet taken as a bitmap of eight 64-bit
// words, and starts[j], the number of them in words 0..j-1, as the eight
// 32-bit lanes of one vector (lanes past the last word hold the count of
// all, which no rank reaches). A rank's word is the last lane at or below
// it, found by one comparison of all lanes; its bit is the one pdep
// deposits at its rank within the word (BMI2). Each value takes a few
// dependent steps in registers instead of moving the values behind it, and
// a compare and an add per word in scalar code would cost more than the
// steps themselves. Two positions at a time, as in the tree search: the
// second one's rank among the values before the first is taken is its
// position, plus one from the first's rank on.
#define KOVA_WITH_BMI2 __attribute__((target("avx2,bmi,bmi2")))

// The value of a rank: its word, and its bit within the word.
struct Place {
  int word;
  std::uint64_t bit;
};

KOVA_WITH_BMI2 inline Place placeOfRank(const std::uint64_t* bits, __m256i starts, int rank) {
  __m256i above = _mm256_cmpgt_epi32(starts, _mm256_set1_epi32(rank));
  unsigned mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(above)));
  int word = static_cast<int>(_tzcnt_u32(mask | 0x100u)) - 1;
  __m256i start = _mm256_permutevar8x32_epi32(starts, _mm256_set1_epi32(word));
  int inWord = rank - _mm_cvtsi128_si32(_mm256_castsi256_si128(start));
  return Place{word, _pdep_u64(std::uint64_t{1} << inWord, bits[word])};
}

// Takes the value out: the lanes after its word count one value fewer
// (adding -1 where the comparison holds).
KOVA_WITH_BMI2 inline int takePlace(std::uint64_t* bits, __m256i* starts, Place place) {
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  bits[place.word] &= ~place.bit;
  *starts = _mm256_add_epi32(*starts, _mm256_cmpgt_epi32(lanes, _mm256_set1_epi32(place.word)));
  return 64 * place.word + static_cast<int>(_tzcnt_u64(place.bit));
}

// The bitmap of the n values 0..n-1 and the counts before each word.
KOVA_WITH_BMI2 inline __m256i allRemaining(int n, std::uint64_t* bits) {
  alignas(32) int firsts[8];
  for (int w = 0; w < 8; ++w) {
    int inWord = n - 64 * w < 0 ? 0 : (n - 64 * w < 64 ? n - 64 * w : 64);
    bits[w] = inWord == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << inWord) - 1;
    firsts[w] = 64 * w < n ? 64 * w : n;
  }
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(firsts));
}

// Positions from..to-1 of the order (`from` even, `to` even or n), the
// values not yet taken being `bits` and `starts`.
KOVA_WITH_BMI2 inline void takeInWords(int* order, int from, int to, std::uint64_t* bits,
                                       __m256i* starts) {
  int t = from;
  for (; t + 1 < to; t += 2) {
    int first = order[t];
    int second = order[t + 1];
    second += second >= first;
    Place firstPlace = placeOfRank(bits, *starts, first);
    Place secondPlace = placeOfRank(bits, *starts, second);
    order[t] = takePlace(bits, starts, firstPlace);
    order[t + 1] = takePlace(bits, starts, secondPlace);
  }
  if (t < to) order[t] = takePlace(bits, starts, placeOfRank(bits, *starts, order[t]));
}

KOVA_WITH_BMI2 void orderInWords(int* order, int n) {
  std::uint64_t bits[8];
  __m256i starts = allRemaining(n, bits);
  takeInWords(order, 0, n, bits, &starts);
}

// (The processor's features are read at start-up; a static here would bring
// a guard that the portable path shares.)
bool bmi2Available() { return __builtin_cpu_supports("bmi2"); }

}  // namespace

// Measured at K = 256 and 500 (the visiting order from given draws, least
// of 12 runs): the words 17 % and 35 % quicker than the chunks with scalar
// counts per word, and the counts in one vector a further 5 % and 35 %.
void orderFromPositionsAvx2(int* order, int n, int* scratch) {
  if (n <= kWordsOrderLimit && bmi2Available())
    orderInWords(order, n);
  else if (n <= 256)
    orderInChunks<unsigned char>(order, n, scratch);
  else
    orderInChunks<unsigned short>(order, n, scratch);
}

bool buildsAheadAvx2(int n) { return n <= kWordsOrderLimit && bmi2Available(); }

KOVA_WITH_BMI2 void startAheadAvx2(OrderAhead& ahead, int n) {
  __m256i starts = allRemaining(n, ahead.bits);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(ahead.starts), starts);
  ahead.built = 0;
}

KOVA_WITH_BMI2 void buildAheadAvx2(OrderAhead& ahead, int n, int upTo) {
  int to = upTo < n ? upTo & ~1 : n;
  if (ahead.built >= to) return;
  __m256i starts = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ahead.starts));
  takeInWords(ahead.order, ahead.built, to, ahead.bits, &starts);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(ahead.starts), starts);
  ahead.built = to;
}

namespace {

// sum + the four lanes of v, in lane order.
inline double addLanes(double sum, __m256d v) {
  __m128d low = _mm256_castpd256_pd128(v), high = _mm256_extractf128_pd(v, 1);
  sum = sum + _mm_cvtsd_f64(low);
  sum = sum + _mm_cvtsd_f64(_mm_unpackhi_pd(low, low));
  sum = sum + _mm_cvtsd_f64(high);
  return sum + _mm_cvtsd_f64(_mm_unpackhi_pd(high, high));
}

// Entries i..i+3 of a further step's gradient: the pending change added to
// the residual (with `moves`), then the products four at a time, added to
// the one running sum lane by lane (fewer instructions for the same chain
// of adds, so that other work finds room beside it).
template <bool moves>
inline double fourProducts(double sum, double* residual, const double* pending, __m256d deltas,
                           const double* atom, int i) {
  __m256d r = _mm256_loadu_pd(residual + i);
  if constexpr (moves) {
    r = _mm256_add_pd(r, _mm256_mul_pd(deltas, _mm256_loadu_pd(pending + i)));
    _mm256_storeu_pd(residual + i, r);
  }
  return addLanes(sum, _mm256_mul_pd(r, _mm256_loadu_pd(atom + i)));
}

// The entries from i on, one at a time.
template <bool moves>
inline double lastProducts(double sum, double* residual, const double* pending, double delta,
                           const double* atom, int i, int M) {
  for (; i < M; ++i) {
    double r = residual[i];
    if constexpr (moves) {
      r = r + delta * pending[i];
      residual[i] = r;
    }
    sum = sum + r * atom[i];
  }
  return sum;
}

template <bool moves>
double stepGradientOn(double* residual, const double* pending, double delta, const double* atom,
                      int M) {
  const __m256d deltas = _mm256_set1_pd(delta);
  double sum = 0.0;
  int i = 0;
  for (; i + 4 <= M; i += 4) sum = fourProducts<moves>(sum, residual, pending, deltas, atom, i);
  return lastProducts<moves>(sum, residual, pending, delta, atom, i, M);
}

// The same, with two positions of the order ahead taken after every eight
// entries until it is built: the order's short chains run beside the
// gradient's.
template <bool moves>
KOVA_WITH_BMI2 double stepGradientBuilding(double* residual, const double* pending, double delta,
                                           const double* atom, int M, OrderAhead& ahead, int K) {
  const __m256d deltas = _mm256_set1_pd(delta);
  __m256i starts = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ahead.starts));
  int t = ahead.built;
  double sum = 0.0;
  int i = 0;
  for (; i + 4 <= M; i += 4) {
    sum = fourProducts<moves>(sum, residual, pending, deltas, atom, i);
    if ((i & 4) != 0 && t < K) {
      int to = t + 2 < K ? t + 2 : K;
      takeInWords(ahead.order, t, to, ahead.bits, &starts);
      t = to;
    }
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(ahead.starts), starts);
  ahead.built = t;
  return lastProducts<moves>(sum, residual, pending, delta, atom, i, M);
}

}  // namespace

double stepGradientAvx2(double* residual, const double* pending, double delta, const double* atom,
                        int M, OrderAhead* ahead, int K) {
  bool building = ahead != nullptr && ahead->built < K;
  if (pending != nullptr)
    return building ? stepGradientBuilding<true>(residual, pending, delta, atom, M, *ahead, K)
                    : stepGradientOn<true>(residual, pending, delta, atom, M);
  return building ? stepGradientBuilding<false>(residual, pending, delta, atom, M, *ahead, K)
                  : stepGradientOn<false>(residual, pending, delta, atom, M);
}

namespace {

// The ranks of up to 16 * vectors values as 16-bit lanes (n below 2^15):
// at each step the lane whose rank is the position is taken (its rank
// becomes -1, which no later position matches or exceeds) and the lanes
// above it move down by one. Every step costs a few operations on each
// vector; the vectors do not wait for each other.
template <int vectors>
void followRanks(const int* positions, int n, const int* values, int count, int* times) {
  __m256i ranks[static_cast<std::size_t>(vectors)], taken[static_cast<std::size_t>(vectors)];
  for (int v = 0; v < vectors; ++v) {
    alignas(32) short lanes[16];
    for (int c = 0; c < 16; ++c)
      lanes[c] = static_cast<short>(16 * v + c < count ? values[16 * v + c] : -1);
    ranks[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes));
    taken[v] = _mm256_setzero_si256();
  }
  __m256i step = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi16(1);
  for (int t = 0; t < n; ++t) {
    __m256i position = _mm256_set1_epi16(static_cast<short>(positions[t]));
    for (int v = 0; v < vectors; ++v) {
      __m256i here = _mm256_cmpeq_epi16(ranks[v], position);
      __m256i above = _mm256_cmpgt_epi16(ranks[v], position);
      taken[v] = _mm256_blendv_epi8(taken[v], step, here);
      ranks[v] = _mm256_or_si256(_mm256_add_epi16(ranks[v], above), here);
    }
    step = _mm256_add_epi16(step, one);
  }
  for (int v = 0; v < vectors; ++v) {
    alignas(32) short lanes[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), taken[v]);
    for (int c = 0; c < 16 && 16 * v + c < count; ++c) times[16 * v + c] = lanes[c];
  }
}

}  // namespace

void visitingTimesAvx2(const int* positions, int n, const int* values, int count, int* times) {
  static_assert(kMaxTimedValues == 64, "four vectors of ranks at the most");
  switch ((count + 15) / 16) {
    case 0:
      return;
    case 1:
      return followRanks<1>(positions, n, values, count, times);
    case 2:
      return followRanks<2>(positions, n, values, count, times);
    case 3:
      return followRanks<3>(positions, n, values, count, times);
    default:
      return followRanks<4>(positions, n, values, count, times);
  }
}

// Four coordinates at a time, as settleAll decides them one by one.
void settleAllAvx2(const SweepFilter& filter, const FilterBound& bound, double* code, double lambda,
                   std::uint64_t* unsettled) {
  const __m256d unit = _mm256_set1_pd(bound.unit), perAtom = _mm256_set1_pd(bound.perAtom);
  const __m256d fixed = _mm256_set1_pd(bound.fixed), lambdas = _mm256_set1_pd(lambda);
  const __m256d zero = _mm256_setzero_pd(), sign = _mm256_set1_pd(-0.0);
  const int K = filter.K;
  for (int w = 0; w < (K + 63) / 64; ++w) unsettled[w] = 0;
  int k = 0;
  for (; k + 4 <= K; k += 4) {
    __m256d magnitude = _mm256_andnot_pd(
        sign, _mm256_mul_pd(_mm256_loadu_pd(filter.approximations + k),
                            _mm256_mul_pd(_mm256_loadu_pd(filter.scales + k), unit)));
    __m256d error =
        _mm256_add_pd(_mm256_mul_pd(perAtom, _mm256_loadu_pd(filter.lengths + k)), fixed);
    __m256d values = _mm256_loadu_pd(code + k);
    __m256d settled =
        _mm256_and_pd(_mm256_cmp_pd(values, zero, _CMP_EQ_OQ),
                      _mm256_cmp_pd(_mm256_add_pd(magnitude, error), lambdas, _CMP_LT_OQ));
    unsigned bits = static_cast<unsigned>(_mm256_movemask_pd(settled));
    unsettled[k / 64] |= static_cast<std::uint64_t>(~bits & 15u) << (k % 64);
    // A settled -0.0 takes its step's +0.0.
    if ((static_cast<unsigned>(_mm256_movemask_pd(values)) & bits) != 0)
      _mm256_storeu_pd(code + k, _mm256_andnot_pd(settled, values));
  }
  for (; k < K; ++k) {
    double magnitude = filter.approximations[k] * (filter.scales[k] * bound.unit);
    magnitude = magnitude < 0 ? -magnitude : magnitude;
    if (code[k] == 0.0 && magnitude + (bound.perAtom * filter.lengths[k] + bound.fixed) < lambda)
      code[k] = 0.0;
    else
      unsettled[k / 64] |= std::uint64_t{1} << (k % 64);
  }
}

}  // namespace kova
