// Visiting order, sparse-code update, dictionary update, training loop and
// objective.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

#include "kernels.h"
#include "kova.h"
#include "cli/cli.h"

namespace kova {

namespace {

// The seed word of the visiting orders: set once per training run (and per
// sample by encodeSamples); every coding advances it by K draws.
unsigned myseed = 0;

}  // namespace

// ---------------------------------------------------------------------------
// Visiting order
// ---------------------------------------------------------------------------

void setVisitingSeed(unsigned seedWord) { myseed = seedWord; }

void orderFromDraws(int* order, int n) {
  int* scratch = static_cast<int*>(allocate(orderScratchInts(n), sizeof(int), "visiting order"));
  kernels().orderFromDraws(order, n, scratch);
  std::free(scratch);
}

namespace {

// n draws from the seed word, turned into the permutation.
void drawVisitingOrder(int* order, int n, int* scratch) {
  kernels().drawOrder(order, n, scratch, &myseed);
}

}  // namespace

int* getRandomIndex(int n) {
  std::size_t count = static_cast<std::size_t>(n > 0 ? n : 0);
  int* order = static_cast<int*>(allocate(count, sizeof(int), "visiting order"));
  int* scratch = static_cast<int*>(allocate(orderScratchInts(n), sizeof(int), "visiting order"));
  drawVisitingOrder(order, n, scratch);
  std::free(scratch);
  return order;
}

// ---------------------------------------------------------------------------
// Sparse-code update
// ---------------------------------------------------------------------------

double ShrinkageFunction(double value, double threshold) {
  if (value < -threshold) return value + threshold;
  if (value > threshold) return value - threshold;
  return 0.0;
}

double getNonNegativeFeature(double value, double change) {
  if (value + change >= 0) return change;
  return -value;
}

double getAbs(double value) {
  if (value < 0) return -value;
  return value;
}

namespace {

// The working arrays of one coding, taken once per training run: the
// visiting order (K), the coordinates the first sweep left nonzero (K) and
// the working space of the order.
struct CodingScratch {
  int* order;
  int* visited;
  int* tree;
};

CodingScratch takeCodingScratch(int K) {
  std::size_t count = static_cast<std::size_t>(K > 0 ? K : 0);
  int* block = static_cast<int*>(
      allocate(2 * count + orderScratchInts(K), sizeof(int), "coding scratch"));
  return CodingScratch{block, block + count, block + 2 * count};
}

void releaseCodingScratch(CodingScratch& scratch) { std::free(scratch.order); }

// The coding of UpdateFeature, on working arrays of the caller's, with the
// first sweep's filter when there is one.
void codeSample(double** dictionary, const double* sample, double* residual, double* code,
                std::vector<int>& list, double lambda, int passes, int K, int M,
                bool nonNegative, CodingScratch& scratch, SweepFilter* filter) {
  const Kernels& kernel = kernels();
  kernel.rebuildResidual(dictionary, sample, residual, code, list, M);
  list.clear();

  // First sweep: every coordinate once, in a fresh random order.
  drawVisitingOrder(scratch.order, K, scratch.tree);
  int visited = kernel.firstSweep(dictionary, residual, code, scratch.order, K, M, lambda,
                                  nonNegative, scratch.visited, filter);

  // Further sweeps: only the coordinates the first sweep left nonzero, in
  // its visiting order.
  if (passes > 1)
    kernel.furtherSweeps(dictionary, residual, code, scratch.visited, visited, passes - 1, M,
                         lambda, nonNegative);

  // The nonzero coordinates, ascending. Only coordinates left nonzero by the
  // first sweep can be nonzero now, so they are picked from those; the list
  // grows at most once per coding (the sample's first, or when the code has
  // more nonzeros than ever before), by at least double.
  std::size_t nonzeros = 0;
  for (int n = 0; n < visited; ++n) nonzeros += code[scratch.visited[n]] != 0.0;
  if (nonzeros > list.capacity()) list.reserve(std::max(nonzeros, 2 * list.capacity()));
  for (int n = 0; n < visited; ++n)
    if (code[scratch.visited[n]] != 0.0) list.push_back(scratch.visited[n]);
  std::sort(list.begin(), list.end());
}

}  // namespace

void UpdateFeature(double** dictionary, const double* sample, double* residual,
                   double* code, std::vector<int>& list, double lambda,
                   int passes, int K, int M, bool nonNegative) {
  CodingScratch scratch = takeCodingScratch(K);
  codeSample(dictionary, sample, residual, code, list, lambda, passes, K, M, nonNegative,
             scratch, nullptr);
  releaseCodingScratch(scratch);
}

// ---------------------------------------------------------------------------
// Dictionary update
// ---------------------------------------------------------------------------

double* Initialize_A(int K) {
  double* accumulator = static_cast<double*>(
      allocate(static_cast<std::size_t>(K > 0 ? K : 0), sizeof(double), "accumulator"));
  for (int k = 0; k < K; ++k) accumulator[k] = 0.0;
  return accumulator;
}

double* Initialize_A_Copy(int K) { return Initialize_A(K); }

void Initialize_A(double* destination, double* source, int n) {
  for (int i = 0; i < n; ++i) {
    destination[i] = source[i];
    source[i] = 0.0;
  }
}

void Update_A(double* first, double* second, const double* code,
              const std::vector<int>& list) {
  kernels().updateA(first, second, code, list);
}

double learningRate(const double* accumulator, int k) { return 1.0 / accumulator[k]; }

void UpdateWd(double** dictionary, const double* residual, const double* code,
              const double* rateAccumulator, const std::vector<int>& list,
              int M, bool nonNegative) {
  if (M == 0) return;
  kernels().updateWd(dictionary, residual, code, rateAccumulator, list, M, nonNegative);
}

// ---------------------------------------------------------------------------
// Training loop
// ---------------------------------------------------------------------------

namespace {

// Prints the mean objective for --monitor; returns the processor time it took.
std::clock_t printMeanObjective(double** dictionary, double** samples, double** codes,
                                double lambda, int N, int M, int K) {
  std::clock_t start = std::clock();
  std::cout << "Mean objective is " << meanObjective(dictionary, samples, codes, lambda, N, M, K)
            << std::endl;
  return std::clock() - start;
}

}  // namespace

void trainDecoder(double** dictionary, double** codes, double** samples,
                  double lambda, int passes, int K, int N, int M,
                  int iterations, bool nonNegative, unsigned clockSeconds,
                  std::vector<int>* lists, bool monitor, bool showProgress) {
  unsigned count = static_cast<unsigned>(iterations);
  if (count > 0 && N <= 0) fail("cannot train on 0 samples");
  double* residual = static_cast<double*>(
      allocate(static_cast<std::size_t>(M > 0 ? M : 0), sizeof(double), "residual"));
  double* A_Copy = Initialize_A_Copy(K);
  double* A = Initialize_A(K);
  CodingScratch scratch = takeCodingScratch(K);
  SweepFilter* filter = takeSweepFilter(dictionary, K, M);

  setVisitingSeed(seedWordFromClock(clockSeconds));

  std::cout << "Train decoder" << std::endl;
  ProgressDisplay progress;
  if (showProgress) startProgress(progress, count, static_cast<unsigned>(N));
  std::clock_t monitorTime = 0;
  std::clock_t start = std::clock();
  unsigned samplesCount = static_cast<unsigned>(N);
  for (unsigned i = 1; i <= count; ++i) {
    unsigned s = (i - 1) % samplesCount;
    if (s == 0) Initialize_A(A_Copy, A, K);
    codeSample(dictionary, samples[s], residual, codes[s], lists[s], lambda, passes, K, M,
               nonNegative, scratch, filter);
    Update_A(A_Copy, A, codes[s], lists[s]);
    UpdateWd(dictionary, residual, codes[s], A_Copy, lists[s], M, nonNegative);
    NormalizeWd(dictionary, lists[s], M);
    refreshSweepFilter(filter, dictionary, lists[s]);
    if (s == samplesCount - 1) {
      clearProgress(progress);
      std::cout << i << " iterations finished" << std::endl;
      if (monitor) monitorTime += printMeanObjective(dictionary, samples, codes, lambda, N, M, K);
    }
    if (showProgress) updateProgress(progress, i);
    if (i == count) break;  // count may be UINT_MAX
  }
  std::clock_t end = std::clock();
  clearProgress(progress);
  double seconds = static_cast<double>(end - start - monitorTime) / 1e6;

  std::cout << "Finish decoding process:" << std::endl;
  std::cout << "Train Decode Time is " << seconds << " seconds." << std::endl;
  calculateError(dictionary, samples, codes, lambda, N, M, K);

  releaseSweepFilter(filter);
  releaseCodingScratch(scratch);
  std::free(A);
  std::free(A_Copy);
  std::free(residual);
}

void trainDecoder(double** dictionary, double** codes, double** samples,
                  double lambda, int passes, int K, int N, int M,
                  int iterations, bool nonNegative, unsigned clockSeconds) {
  std::vector<int>* lists = NonZeroIndexInitialization(N > 0 ? N : 0);
  trainDecoder(dictionary, codes, samples, lambda, passes, K, N, M, iterations, nonNegative,
               clockSeconds, lists, false, false);
  delete[] lists;
}

void trainDecoder(double** dictionary, double** codes, double** samples,
                  double lambda, int passes, int K, int N, int M,
                  int iterations, bool nonNegative) {
  trainDecoder(dictionary, codes, samples, lambda, passes, K, N, M, iterations, nonNegative,
               static_cast<unsigned>(std::time(nullptr)));
}

// ---------------------------------------------------------------------------
// Encoding with a fixed dictionary
// ---------------------------------------------------------------------------

unsigned sampleSeedWord(unsigned seedWord, unsigned long long index) {
  // splitmix64 of the pair, high half of the result.
  unsigned long long z = (static_cast<unsigned long long>(seedWord) << 32) + index;
  z = z + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z = z ^ (z >> 31);
  return static_cast<unsigned>(z >> 32);
}

void encodeSamples(double** dictionary, double** samples, double** codes,
                   std::vector<int>* lists, double lambda, int passes, int K, int N, int M,
                   bool nonNegative, double tol, int maxCodings, unsigned long long firstIndex) {
  double* residual = static_cast<double*>(
      allocate(static_cast<std::size_t>(M > 0 ? M : 0), sizeof(double), "residual"));
  const unsigned seedWord = myseed;
  CodingScratch scratch = takeCodingScratch(K);
  SweepFilter* filter = takeSweepFilter(dictionary, K, M);
  for (int s = 0; s < N; ++s) {
    setVisitingSeed(sampleSeedWord(seedWord, firstIndex + static_cast<unsigned>(s)));
    for (int k = 0; k < K; ++k) codes[s][k] = 0.0;
    lists[s].clear();
    double previous = 0.0;
    for (int coding = 0; coding < maxCodings; ++coding) {
      codeSample(dictionary, samples[s], residual, codes[s], lists[s], lambda, passes, K, M,
                 nonNegative, scratch, filter);
      double objective = objectiveFromResidual(residual, codes[s], lambda, M, K);
      if (coding > 0 && previous - objective <= tol * previous) break;
      previous = objective;
    }
  }
  releaseSweepFilter(filter);
  releaseCodingScratch(scratch);
  std::free(residual);
}

// ---------------------------------------------------------------------------
// Objective
// ---------------------------------------------------------------------------

double computeLassoResult(double** dictionary, const double* sample,
                          const double* code, double lambda, int M, int K) {
  double squares = 0.0;
  for (int i = 0; i < M; ++i) {
    double r = -sample[i];
    for (int k = 0; k < K; ++k) r = r + dictionary[k][i] * code[k];
    squares = squares + r * r;
  }
  double l1 = 0.0;
  for (int k = 0; k < K; ++k) l1 = l1 + getAbs(code[k]);
  return lambda * l1 + squares * 0.5;
}

double meanObjective(double** dictionary, double** samples, double** codes,
                     double lambda, int N, int M, int K) {
  return kernels().meanObjective(dictionary, samples, codes, lambda, N, M, K);
}

void calculateError(double** dictionary, double** samples, double** codes,
                    double lambda, int N, int M, int K) {
  std::cout << "Total Decode Error is " << meanObjective(dictionary, samples, codes, lambda, N, M, K)
            << std::endl;
}

}  // namespace kova
