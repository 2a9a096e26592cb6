// What the training loops and the encoding share: the working arrays of a
// coding, the coding itself, and where the codes are kept. Not installed.
#ifndef KOVA_TRAINING_H
#define KOVA_TRAINING_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "block.h"
#include "kernels.h"
#include "kova/kova.h"

namespace kova {

inline std::size_t countOf(int n) { return static_cast<std::size_t>(n > 0 ? n : 0); }

// The words of a bitmap of K coordinates.
inline std::size_t markWords(int K) { return (countOf(K) + 63) / 64; }

// The working arrays of a training run or an encoding, taken at its start
// and released on every way out: the residual (M), the visiting order (K),
// the coordinates the first sweep left nonzero (K), the working space of
// the order, a bitmap of the K coordinates (all clear between codings), and
// the first sweep's filter of the dictionary.
struct Workspace {
  Workspace(double** dictionary, int K, int M)
      : residual(takeBlock<double>(countOf(M), "residual")),
        ints(takeBlock<int>(2 * countOf(K) + orderScratchInts(K), "coding scratch")),
        order(ints.get()),
        visited(ints.get() + countOf(K)),
        tree(ints.get() + 2 * countOf(K)),
        marks(takeBlock<std::uint64_t>(markWords(K), "coding scratch")),
        filter(dictionary == nullptr ? nullptr : takeSweepFilter(dictionary, K, M)) {
    std::fill(marks.get(), marks.get() + markWords(K), std::uint64_t{0});
  }
  ~Workspace() { releaseSweepFilter(filter); }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  Block<double> residual;
  Block<int> ints;
  int* order;
  int* visited;
  int* tree;
  Block<std::uint64_t> marks;
  SweepFilter* filter;  // nullptr: every gradient exact
};

// The coordinates of visited[0..count-1] whose code is nonzero, ascending,
// into `list` (empty): marked in the bitmap `marks` and read back word by
// word, which leaves the bitmap clear (a sort of the few nonzeros
// mispredicted most of its comparisons). The list grows at most once per
// coding (the sample's first, or when the code has more nonzeros than ever
// before), by at least double.
inline void listNonzeros(const double* code, const int* visited, int count, std::uint64_t* marks,
                         std::vector<int>& list) {
  std::size_t nonzeros = 0, first = ~std::size_t{0}, last = 0;
  for (int n = 0; n < count; ++n) {
    std::size_t k = static_cast<std::size_t>(visited[n]);
    bool nonzero = code[k] != 0.0;
    marks[k / 64] |= std::uint64_t{nonzero} << (k % 64);
    nonzeros += nonzero;
    first = std::min(first, k / 64);
    last = std::max(last, k / 64);
  }
  if (nonzeros > list.capacity()) list.reserve(std::max(nonzeros, 2 * list.capacity()));
  for (std::size_t w = first; w <= last && nonzeros > 0; ++w) {
    for (std::uint64_t bits = marks[w]; bits != 0; bits &= bits - 1)
      list.push_back(static_cast<int>(64 * w) + __builtin_ctzll(bits));
    marks[w] = 0;
  }
}

// The coding of UpdateFeature into `residual`, with the other working arrays
// and the first sweep's filter of `work`, drawing the visiting order from
// *seedWord. With `orderAhead`, the next coding will draw from the seed word
// this one leaves (the next of a training run), and its order may be built
// while this one waits on its further sweeps.
inline void codeSample(double** dictionary, const double* sample, double* residual, double* code,
                       std::vector<int>& list, double lambda, int passes, int K, int M,
                       bool nonNegative, Workspace& work, unsigned* seedWord,
                       bool orderAhead = false) {
  const Kernels& kernel = kernels();
  kernel.rebuildResidual(dictionary, sample, residual, code, list, M);
  list.clear();

  // First sweep: every coordinate once, in a fresh random order.
  int visited = kernel.firstSweep(dictionary, residual, code, K, M, lambda, nonNegative, seedWord,
                                  work.order, work.tree, work.visited, work.filter);

  // Further sweeps: only the coordinates the first sweep left nonzero, in
  // its visiting order.
  if (passes > 1)
    kernel.furtherSweeps(dictionary, residual, code, work.visited, visited, passes - 1, M, lambda,
                         nonNegative, orderAhead ? work.filter : nullptr, *seedWord);

  // The nonzero coordinates, ascending. Only coordinates left nonzero by the
  // first sweep can be nonzero now, so they are picked from those.
  listNonzeros(code, work.visited, visited, work.marks.get(), list);
}

// Asks for a row that the next coding reads (the next sample, or its dense
// code) while this one is coded: a large corpus is far from the cache, and
// the first sweep reads the whole code.
inline void prefetchRow(const double* row, int length) {
  for (int i = 0; i < length; i += 8) __builtin_prefetch(row + i);
}

inline double processorSeconds(std::clock_t ticks) {
  return static_cast<double>(ticks) / static_cast<double>(CLOCKS_PER_SEC);
}

// Where a training run or an encoding finds the code of sample s and leaves
// its new code: in place, in a vector set with its own lists (DenseCodes), or
// expanded from the sparse codes into one K-long working array and stored
// back (HeldSparse). The arithmetic is the same either way.
struct DenseCodes {
  double** codes;
  std::vector<int>* lists;

  // The code as the sample's previous coding left it, and its list.
  double* warm(unsigned s) { return codes[s]; }
  // A zero code and an empty list.
  double* zero(unsigned s, int K) {
    for (int k = 0; k < K; ++k) codes[s][k] = 0.0;
    lists[s].clear();
    return codes[s];
  }
  std::vector<int>& list(unsigned s) { return lists[s]; }
  void keep(unsigned) {}
  void prefetch(unsigned s, int K) const { prefetchRow(codes[s], K); }
  // On one thread whatever the count asked for.
  double meanObjective(double** dictionary, double** samples, double lambda, int N, int M, int K,
                       int /*threads*/ = 1) {
    return kernels().meanObjective(dictionary, samples, codes, lambda, N, M, K);
  }
};

struct HeldSparse {
  HeldSparse(SparseCodes* held, int K)
      : codes(held), work(takeBlock<double>(countOf(K), "working code")) {
    for (int k = 0; k < K; ++k) work[static_cast<std::size_t>(k)] = 0.0;
    listed.reserve(countOf(K));
  }

  SparseCodes* codes;
  Block<double> work;  // all 0.0 between two codings
  std::vector<int> listed;

  double* warm(unsigned s) {
    loadSparseCode(codes, static_cast<int>(s), work.get(), listed);
    return work.get();
  }
  double* zero(unsigned, int) {
    listed.clear();
    return work.get();
  }
  std::vector<int>& list(unsigned) { return listed; }
  void prefetch(unsigned, int) const {}  // the working code stays in the cache
  void keep(unsigned s) {
    storeSparseCode(codes, static_cast<int>(s), work.get(), listed);
    clearListed(work.get(), listed);
  }
  // On `threads` threads, the same bits.
  double meanObjective(double** dictionary, double** samples, double lambda, int N, int M, int K,
                       int threads = 1) {
    return kova::meanObjective(dictionary, samples, codes, lambda, N, M, K, threads);
  }
};

// The objective of the sample just coded, from the residual its coding
// left and its code's nonzero coordinates.
double codingObjective(const double* residual, const double* code, const std::vector<int>& list,
                       double lambda, int M);
// What a training loop does when epoch `epoch` (counted from 1) has ended:
// the epoch's mean objective into progress and state, the unused atoms
// resampled (with options.resampleUnused; the filter refreshed for them),
// and tol's verdict, which it returns (and leaves in outcome).
bool endEpoch(double** dictionary, double** samples, int K, int N, int M,
              const TrainingOptions& options, TrainingState& state, unsigned long long epoch,
              const std::vector<int>& nonzero, SweepFilter* filter, TrainingProgress& progress,
              TrainingOutcome& outcome);

// The state a training run goes on from: options.state, or a fresh one of
// its own with options.accumulator (when given) as A and options.statistics
// (when given) as its statistics. Fails when the state's accumulators are
// not K long.
class RunState {
 public:
  RunState(const TrainingOptions& options, int K);
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;
  TrainingState& get() { return state_; }
  // Once the run has ended: a state of its own hands A back to
  // options.accumulator and its statistics to options.statistics.
  void returnCarried() const;

 private:
  const TrainingOptions& options_;
  TrainingState own_;
  TrainingState& state_;
};

// The threads of a batch run on N samples with `options`.
int batchThreads(const TrainingOptions& options, int N);
// The training loop in batches (options.batch above 1), on dense codes with
// their lists or on codes held sparse.
TrainingOutcome trainInBatches(double** dictionary, Codes codes, double** samples, int K, int N,
                               int M, const TrainingOptions& options);

}  // namespace kova

#endif  // KOVA_TRAINING_H
