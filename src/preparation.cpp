// Unit-length scaling of samples and atoms, and the initial dictionary.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "internal.h"
#include "kernels.h"
#include "kova/kova.h"
#include "threads.h"

namespace kova {

namespace {

double sumOfSquares(const double* v, int M) {
  double s = 0.0;
  for (int e = 0; e < M; ++e) s = s + v[e] * v[e];
  return s;
}

bool allFinite(const double* v, int M) {
  for (int e = 0; e < M; ++e)
    if (!std::isfinite(v[e])) return false;
  return true;
}

// Scales; true when the values are finite but the sum of their squares is
// not (it overflowed), so that the division leaves zeros or NaN.
bool scaleToUnitLength(double* v, int M) {
  if (M == 0) return false;
  double s = sumOfSquares(v, M);
  bool overflowed = !std::isfinite(s) && allFinite(v, M);
  divideByNorm(v, M, s);
  return overflowed;
}

// Subtracts the mean, summed in index order, from every entry; true when
// the entries were finite. A finite sum means finite entries, so only an
// infinite or NaN one needs a look at them.
bool subtractMean(double* v, int M) {
  double sum = 0.0;
  for (int e = 0; e < M; ++e) sum = sum + v[e];
  bool finiteValues = std::isfinite(sum) || allFinite(v, M);
  double mean = sum / static_cast<double>(M);
  for (int e = 0; e < M; ++e) v[e] = v[e] - mean;
  return finiteValues;
}

// Subtracts the mean, then scales; the sum of squares is taken of the
// centred values as they are stored. True when the values are finite but
// their sum or the sum of the centred values' squares is not.
bool centreAndScale(double* v, int M) {
  if (M == 0) return false;
  bool finiteValues = subtractMean(v, M);
  double s = sumOfSquares(v, M);
  divideByNorm(v, M, s);
  return finiteValues && !std::isfinite(s);
}

// Samples begin..end - 1; the first that overflowed, or -1.
int normalizeSamples(double** samples, int begin, int end, int M, bool scaleOnly) {
  int first = -1;
  for (int s = begin; s < end; ++s) {
    bool overflowed = scaleOnly ? scaleToUnitLength(samples[s], M) : centreAndScale(samples[s], M);
    if (overflowed && first < 0) first = s;
  }
  return first;
}

}  // namespace

void SampleNormalization(double** samples, int N, int M, bool scaleOnly, int* firstOverflowed) {
  ExactArithmetic exact;
  *firstOverflowed = normalizeSamples(samples, 0, N, M, scaleOnly);
}

void SampleNormalization(double** samples, int N, int M, bool scaleOnly, int* firstOverflowed,
                         int threads) {
  ExactArithmetic exact;
  // Shares of a few thousand samples at least, each keeping its first
  // overflow: the earliest share's is the run's.
  constexpr int kLeastShare = 4096;
  int count = shareCount(threads, static_cast<std::uint64_t>(N > 0 ? N : 0), kLeastShare);
  std::vector<int> firsts(static_cast<std::size_t>(count), -1);
  forEachShare(count, static_cast<std::size_t>(N > 0 ? N : 0), "the scaling of the samples",
               [&](int share, std::size_t begin, std::size_t end) {
                 firsts[static_cast<std::size_t>(share)] = normalizeSamples(
                     samples, static_cast<int>(begin), static_cast<int>(end), M, scaleOnly);
               });
  *firstOverflowed = -1;
  for (int first : firsts)
    if (first >= 0) {
      *firstOverflowed = first;
      break;
    }
}

void SampleNormalization(double** samples, int N, int M, bool scaleOnly) {
  int ignored;
  SampleNormalization(samples, N, M, scaleOnly, &ignored);
}

void centreSamples(double** samples, int N, int M) {
  ExactArithmetic exact;
  if (M == 0) return;
  for (int s = 0; s < N; ++s) subtractMean(samples[s], M);
}

void DictionaryNormalization(int K, int M, double** dictionary, int* firstOverflowed) {
  ExactArithmetic exact;
  *firstOverflowed = -1;
  for (int k = 0; k < K; ++k)
    if (scaleToUnitLength(dictionary[k], M) && *firstOverflowed < 0) *firstOverflowed = k;
}

void DictionaryNormalization(int K, int M, double** dictionary) {
  int ignored;
  DictionaryNormalization(K, M, dictionary, &ignored);
}

void NormalizeWd(double** dictionary, const std::vector<int>& list, int M) {
  ExactArithmetic exact;
  kernels().normalizeWd(dictionary, list, M);
}

// ---------------------------------------------------------------------------
// Initial dictionary
// ---------------------------------------------------------------------------

unsigned seedWordFromClock(unsigned clockSeconds) {
  // The first value of the C library's generator after srand(clockSeconds),
  // drawn from a private state of the same kind (128 bytes, as srand's) so
  // that the caller's own rand() sequence is left alone.
  char state[128];
  struct random_data generator;
  std::memset(&generator, 0, sizeof generator);
  initstate_r(clockSeconds, state, sizeof state, &generator);
  std::int32_t first = 0;
  random_r(&generator, &first);
  return static_cast<unsigned>(first) * 2147483647u;
}

void randomPatchIndices(int K, int N, unsigned seed, int* indices) {
  if (K > 0 && N <= 0) fail("cannot draw an initial dictionary from 0 samples");
  unsigned word = seedWordFromClock(seed);
  for (int a = 0; a < K; ++a) indices[a] = rand_r(&word) % N;
}

double** GenerateRandomPatchDictionary(int K, int M, int N, double** samples,
                                       unsigned clockSeconds) {
  std::vector<int> drawn(static_cast<std::size_t>(K > 0 ? K : 0));
  randomPatchIndices(K, N, clockSeconds, drawn.data());
  double** dictionary = InitializeDictionary(K, M);
  for (int a = 0; a < K; ++a)
    std::memcpy(dictionary[a], samples[drawn[static_cast<std::size_t>(a)]],
                static_cast<std::size_t>(M) * sizeof(double));
  return dictionary;
}

bool isZeroVector(const double* v, int L) {
  for (int e = 0; e < L; ++e)
    if (v[e] != 0.0) return false;
  return true;
}

int countZeroVectors(double** set, int V, int L) {
  ExactArithmetic exact;  // a subnormal entry is nonzero
  int zeros = 0;
  for (int v = 0; v < V; ++v) zeros += isZeroVector(set[v], L);
  return zeros;
}

std::vector<int> nonzeroVectors(double** set, int V, int L) {
  std::vector<int> nonzero;
  for (int v = 0; v < V; ++v)
    if (!isZeroVector(set[v], L)) nonzero.push_back(v);
  return nonzero;
}

double** GenerateNonzeroPatchDictionary(int K, int M, int N, double** samples, unsigned seed) {
  ExactArithmetic exact;  // a subnormal entry is nonzero
  if (K > 0 && N <= 0) fail("cannot draw an initial dictionary from 0 samples");
  std::vector<int> nonzero = nonzeroVectors(samples, N, M);
  if (K > 0 && nonzero.empty())
    fail("cannot draw nonzero initial atoms: all " + std::to_string(N) +
         " samples are zero after preparation (constant samples are zero once centred)");
  double** dictionary = InitializeDictionary(K, M);
  unsigned seedWord = seedWordFromClock(seed);
  int count = static_cast<int>(nonzero.size());
  for (int a = 0; a < K; ++a) {
    int j = nonzero[static_cast<std::size_t>(rand_r(&seedWord) % count)];
    std::memcpy(dictionary[a], samples[j], static_cast<std::size_t>(M) * sizeof(double));
  }
  return dictionary;
}

double** GenerateRandomPatchDictionary(int K, int M, int N, double** samples) {
  return GenerateRandomPatchDictionary(K, M, N, samples, static_cast<unsigned>(std::time(nullptr)));
}

double** GenerateRandomDictionary(int K, int M, unsigned clockSeconds) {
  double** dictionary = InitializeDictionary(K, M);
  unsigned seed = seedWordFromClock(clockSeconds);
  for (int a = 0; a < K; ++a)
    for (int e = 0; e < M; ++e) dictionary[a][e] = (rand_r(&seed) * (1.0 / 2147483648.0)) * 2 - 1.0;
  return dictionary;
}

double** GenerateRandomDictionary(int K, int M) {
  return GenerateRandomDictionary(K, M, static_cast<unsigned>(std::time(nullptr)));
}

}  // namespace kova
