// The AVX2 code path, compiled for AVX2 (without FMA) and called only where
// the processor has it. Nothing from the standard library is used here, so
// that no AVX2 copy of a shared inline function can reach the portable path.
#include <immintrin.h>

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

}  // namespace

// Lane j of `low` (of `high`) is the running sum of atom j (of atom 4 + j):
// every lane adds its products in index order, one multiply and one add
// each, exactly as the plain loop does, but eight sums advance together.
void gradientBlockAvx2(const double* const* atoms, const double* residual, int M,
                       double* gradients) {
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
      __m256d r = _mm256_broadcast_sd(residual + i + e);
      low = _mm256_add_pd(low, _mm256_mul_pd(r, c[e]));
      high = _mm256_add_pd(high, _mm256_mul_pd(r, d[e]));
    }
  }
  _mm256_storeu_pd(gradients, low);
  _mm256_storeu_pd(gradients + 4, high);
  for (; i < M; ++i)
    for (int j = 0; j < kGradientBlock; ++j) gradients[j] = gradients[j] + residual[i] * atoms[j][i];
}

// Eight row sums side by side, eight products per vector; the order of the
// additions is free here, since the result only feeds an error bound.
void filterBlockAvx2(const float* const* rows, const float* residual, int stride, float* sums) {
  __m256 a[kGradientBlock];
  for (int j = 0; j < kGradientBlock; ++j) a[j] = _mm256_setzero_ps();
  for (int i = 0; i < stride; i += 8) {
    __m256 r = _mm256_loadu_ps(residual + i);
    for (int j = 0; j < kGradientBlock; ++j)
      a[j] = _mm256_add_ps(a[j], _mm256_mul_ps(r, _mm256_loadu_ps(rows[j] + i)));
  }
  __m256 s0123 = _mm256_hadd_ps(_mm256_hadd_ps(a[0], a[1]), _mm256_hadd_ps(a[2], a[3]));
  __m256 s4567 = _mm256_hadd_ps(_mm256_hadd_ps(a[4], a[5]), _mm256_hadd_ps(a[6], a[7]));
  _mm256_storeu_ps(sums, _mm256_add_ps(_mm256_permute2f128_ps(s0123, s4567, 0x20),
                                       _mm256_permute2f128_ps(s0123, s4567, 0x31)));
}

}  // namespace kova
