// Loops of the fast kernels that need nothing but the compiler's own
// vectorisation, included by the portable code path (kernels.cpp) and by
// the AVX2 one (kernels_avx2.cpp, compiled for AVX2): each gets its own
// copy, of internal linkage, compiled for its instruction set. Nothing from
// the standard library, so that no AVX2 copy of a shared inline function
// can reach the portable path.
#ifndef KOVA_KERNEL_LOOPS_H
#define KOVA_KERNEL_LOOPS_H

namespace kova {
namespace {

// residual[i] = residual[i] + delta * atom[i]; independent entries, so the
// compiler may run several at once.
inline void addScaled(double* __restrict residual, const double* __restrict atom, double delta,
                      int M) {
  for (int i = 0; i < M; ++i) residual[i] = residual[i] + delta * atom[i];
}

// One running sum of residual[i] * atom[i] from i = 0 up.
inline double dot(const double* residual, const double* atom, int M) {
  double sum = 0.0;
  for (int i = 0; i < M; ++i) sum = sum + residual[i] * atom[i];
  return sum;
}

// Four atoms a pass over the contiguous, independent entries, each entry's
// additions still in list order: the four atoms stream in from memory side
// by side (the sample's atoms are seldom in the cache), and the residual is
// read and written once for the four.
inline void rebuildResidualOver(double** dictionary, const double* sample, double* residual,
                                const double* code, const int* list, int count, int M) {
  for (int i = 0; i < M; ++i) residual[i] = -sample[i];
  int n = 0;
  for (; n + 4 <= count; n += 4) {
    const double* __restrict a0 = dictionary[list[n]], * __restrict a1 = dictionary[list[n + 1]];
    const double* __restrict a2 = dictionary[list[n + 2]], * __restrict a3 =
                                                               dictionary[list[n + 3]];
    double c0 = code[list[n]], c1 = code[list[n + 1]], c2 = code[list[n + 2]],
           c3 = code[list[n + 3]];
    double* __restrict r = residual;
    for (int i = 0; i < M; ++i)
      r[i] = (((r[i] + c0 * a0[i]) + c1 * a1[i]) + c2 * a2[i]) + c3 * a3[i];
  }
  for (; n < count; ++n) addScaled(residual, dictionary[list[n]], code[list[n]], M);
}

// Every (atom, entry) pair is independent, so atoms go outside and the
// contiguous entries inside. The rate is learningRate's reciprocal.
inline void updateAtoms(double** dictionary, const double* residual, const double* code,
                        const double* rateAccumulator, const int* list, int count, int M,
                        bool nonNegative) {
  for (int n = 0; n < count; ++n) {
    int k = list[n];
    double* __restrict atom = dictionary[k];
    double scale = code[k];
    double rate = 1.0 / rateAccumulator[k];
    if (nonNegative) {
      for (int i = 0; i < M; ++i) {
        double x = atom[i] - (scale * residual[i]) * rate;
        atom[i] = x < 0 ? 0.0 : x;
      }
    } else {
      for (int i = 0; i < M; ++i) atom[i] = atom[i] - (scale * residual[i]) * rate;
    }
  }
}

// Every entry divided by sqrt(sumOfSquares), unless that is exactly 0.
inline void divideEntries(double* __restrict v, int M, double sumOfSquares) {
  double norm = __builtin_sqrt(sumOfSquares);
  if (norm == 0.0) return;
  for (int e = 0; e < M; ++e) v[e] = v[e] / norm;
}

// The sums of squares of four atoms side by side, each in index order; an
// atom listed twice in a group of four is scaled one listing at a time.
inline void normalizeAtoms(double** dictionary, const int* list, int count, int M) {
  if (M == 0) return;
  int a = 0;
  for (; a + 4 <= count; a += 4) {
    double *v0 = dictionary[list[a]], *v1 = dictionary[list[a + 1]];
    double *v2 = dictionary[list[a + 2]], *v3 = dictionary[list[a + 3]];
    if (v0 == v1 || v0 == v2 || v0 == v3 || v1 == v2 || v1 == v3 || v2 == v3) {
      for (int n = a; n < a + 4; ++n) {
        double* v = dictionary[list[n]];
        divideEntries(v, M, dot(v, v, M));
      }
      continue;
    }
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (int e = 0; e < M; ++e) {
      s0 = s0 + v0[e] * v0[e];
      s1 = s1 + v1[e] * v1[e];
      s2 = s2 + v2[e] * v2[e];
      s3 = s3 + v3[e] * v3[e];
    }
    divideEntries(v0, M, s0);
    divideEntries(v1, M, s1);
    divideEntries(v2, M, s2);
    divideEntries(v3, M, s3);
  }
  for (; a < count; ++a) {
    double* v = dictionary[list[a]];
    divideEntries(v, M, dot(v, v, M));
  }
}

// The sum of v[i] * v[i] in 16 interleaved sums (sum i % 16 takes entry
// i, the entries past the last 16 go to sum 0), added pairwise at the end:
// the filter's lengths need no order, and the sums need not wait for each
// other.
inline double interleavedSumOfSquares(const double* v, int M) {
  constexpr int kLanes = 16;
  double s[kLanes] = {};
  int i = 0;
  for (; i + kLanes <= M; i += kLanes)
    for (int lane = 0; lane < kLanes; ++lane) s[lane] += v[i + lane] * v[i + lane];
  for (; i < M; ++i) s[0] += v[i] * v[i];
  for (int width = kLanes / 2; width > 0; width /= 2)
    for (int lane = 0; lane < width; ++lane) s[lane] += s[lane + width];
  return s[0];
}

// residual[i] = residual[i] + delta * atom[i], returning the sum of squares
// of the new entries as interleavedSumOfSquares sums them (the same sums in
// the same order, so the same bits): the filter's length of the moved
// residual without a second pass over it.
inline double addScaledSumOfSquares(double* __restrict residual, const double* __restrict atom,
                                    double delta, int M) {
  constexpr int kLanes = 16;
  double s[kLanes] = {};
  int i = 0;
  for (; i + kLanes <= M; i += kLanes) {
    for (int lane = 0; lane < kLanes; ++lane) {
      double r = residual[i + lane] + delta * atom[i + lane];
      residual[i + lane] = r;
      s[lane] += r * r;
    }
  }
  for (; i < M; ++i) {
    double r = residual[i] + delta * atom[i];
    residual[i] = r;
    s[0] += r * r;
  }
  for (int width = kLanes / 2; width > 0; width /= 2)
    for (int lane = 0; lane < width; ++lane) s[lane] += s[lane + width];
  return s[0];
}

// copy[i] = values[i] * factor rounded to the nearest integer (by adding
// and taking away 1.5 * 2^52, which vectorises), for products within 16
// bits.
inline void roundedMultiples(short* __restrict copy, const double* __restrict values, int M,
                             double factor) {
  constexpr double kRound = 0x1.8p52;
  for (int i = 0; i < M; ++i) copy[i] = static_cast<short>((values[i] * factor + kRound) - kRound);
}

}  // namespace
}  // namespace kova

#endif  // KOVA_KERNEL_LOOPS_H
