// Visiting order, sparse-code update, dictionary update, training loop and
// objective.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "block.h"
#include "internal.h"
#include "kernels.h"
#include "kova/kova.h"
#include "threads.h"
#include "training.h"

namespace kova {

namespace {

// The seed word of getRandomIndex and of UpdateFeature without a seed of
// its own: one per thread, set by setVisitingSeed. Training and encoding
// keep their seed words in their own working state instead.
thread_local unsigned myseed = 0;

}  // namespace

// ---------------------------------------------------------------------------
// Visiting order
// ---------------------------------------------------------------------------

void setVisitingSeed(unsigned seedWord) { myseed = seedWord; }

void orderFromDraws(int* order, int n) {
  Block<int> scratch = takeBlock<int>(orderScratchInts(n), "visiting order");
  kernels().orderFromDraws(order, n, scratch.get());
}

int* getRandomIndex(int n) {
  Block<int> order = takeBlock<int>(countOf(n), "visiting order");
  Block<int> scratch = takeBlock<int>(orderScratchInts(n), "visiting order");
  kernels().drawOrder(order.get(), n, scratch.get(), &myseed);
  return order.release();
}

// ---------------------------------------------------------------------------
// Sparse-code update
// ---------------------------------------------------------------------------

double ShrinkageFunction(double value, double threshold) {
  ExactArithmetic exact;
  return pinned(shrunk(pinned(value), pinned(threshold)));
}

double getNonNegativeFeature(double value, double change) {
  ExactArithmetic exact;
  return pinned(nonNegativeChange(pinned(value), pinned(change)));
}

double getAbs(double value) {
  ExactArithmetic exact;
  return pinned(absolute(pinned(value)));
}

std::uint64_t codingScratchBytes(int K, int M) {
  std::uint64_t atoms = countOf(K);
  // A Workspace (residual, its ints, its bitmap, the filter) and the K-long
  // working code of codes held sparse with its list, each block with its
  // header.
  return countOf(M) * sizeof(double) + (2 * atoms + orderScratchInts(K)) * sizeof(int) +
         markWords(K) * sizeof(std::uint64_t) + sweepFilterBytes(K, M) +
         atoms * (sizeof(double) + sizeof(int)) + 5 * 16;
}

namespace {

// Refuses a training run or an encoding whose working arrays on `threads`
// threads (and a training's accumulators) would not fit in memory beside
// the samples and the dictionary, before any of them is taken: with
// overcommit they would be had, and the kernel would end the process. A
// training in batches also keeps each thread's share of a batch's codings.
void checkCodingMemory(int K, int N, int M, int threads, bool training, bool batches = false,
                       std::uint64_t statistics = 0) {
  std::uint64_t scratch = codingScratchBytes(K, M);
  if (batches) scratch = addBytes(scratch, batchScratchBytes(K, M));
  std::uint64_t all = scratch > UINT64_MAX / static_cast<std::uint64_t>(threads)
                          ? UINT64_MAX
                          : scratch * static_cast<std::uint64_t>(threads);
  if (training) all = addBytes(all, addBytes(2 * countOf(K) * sizeof(double), statistics));
  all = addBytes(all, addBytes(vectorSetBytes(N, M), vectorSetBytes(K, M)));
  std::string threadsText = threads == 1 ? "1 thread" : std::to_string(threads) + " threads";
  checkMemoryFor(all, std::string(training ? "training" : "coding") + " on " + threadsText +
                          ", each with " + std::to_string(scratch) +
                          " bytes of working arrays for " + std::to_string(K) +
                          " atoms of length " + std::to_string(M) +
                          ", beside the samples and the dictionary,");
}

// The statistics update needs batches, and goes on from statistics alone.
void requireStatisticsRun(const TrainingOptions& options) {
  if (options.batch <= 1)
    fail("the statistics update needs batches of more than one sample (batch " +
         std::to_string(options.batch) + ")");
  if (options.accumulator != nullptr)
    fail(
        "the statistics update takes no accumulator: a run goes on from the statistics of an "
        "earlier one (TrainingOptions::statistics)");
  if (options.resampleUnused)
    fail(
        "the statistics update cannot resample unused atoms: their statistics would stay those "
        "of the atoms replaced");
}

const char* updateName(bool statistics) { return statistics ? "statistics" : "steps"; }

// A run goes on only from what a run of its own update left: a state or
// statistics of the other update would give bits that no run makes.
void requireCarriedUpdate(const TrainingOptions& options, bool statistics) {
  if (options.statistics != nullptr && (!statistics || options.state != nullptr))
    fail(statistics ? "a run given a state goes on from the state's statistics, not from "
                      "TrainingOptions::statistics"
                    : "the steps update takes no statistics: a run goes on from the accumulator "
                      "of an earlier one");
  const TrainingState* state = options.state;
  if (state == nullptr) return;
  bool ofStatistics = state->statistics.batches > 0;
  if (ofStatistics != statistics && (ofStatistics || state->done > 0))
    fail(std::string("the training state is of a run with the ") + updateName(ofStatistics) +
         " update; this run has the " + updateName(statistics) + " update");
}

}  // namespace

void UpdateFeature(double** dictionary, const double* sample, double* residual, double* code,
                   std::vector<int>& list, double lambda, int passes, int K, int M,
                   bool nonNegative, unsigned* seedWord) {
  ExactArithmetic exact;
  Workspace work(nullptr, K, 0);  // the caller's residual; no filter
  codeSample(dictionary, sample, residual, code, list, lambda, passes, K, M, nonNegative, work,
             seedWord);
}

void UpdateFeature(double** dictionary, const double* sample, double* residual, double* code,
                   std::vector<int>& list, double lambda, int passes, int K, int M,
                   bool nonNegative) {
  UpdateFeature(dictionary, sample, residual, code, list, lambda, passes, K, M, nonNegative,
                &myseed);
}

// ---------------------------------------------------------------------------
// Dictionary update
// ---------------------------------------------------------------------------

double* Initialize_A(int K) {
  double* accumulator = static_cast<double*>(allocate(countOf(K), sizeof(double), "accumulator"));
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

void Update_A(double* first, double* second, const double* code, const std::vector<int>& list) {
  ExactArithmetic exact;
  kernels().updateA(first, second, code, list);
}

double learningRate(const double* accumulator, int k) {
  ExactArithmetic exact;
  return pinned(rateOf(accumulator, k));
}

void UpdateWd(double** dictionary, const double* residual, const double* code,
              const double* rateAccumulator, const std::vector<int>& list, int M,
              bool nonNegative) {
  if (M == 0) return;
  ExactArithmetic exact;
  kernels().updateWd(dictionary, residual, code, rateAccumulator, list, M, nonNegative);
}

// ---------------------------------------------------------------------------
// Training loop
// ---------------------------------------------------------------------------

// The objective of the sample just coded, from the residual its coding
// left: the sum over the nonzero coordinates alone is the sum over all K
// (the zeros add +0.0), in the same order.
double codingObjective(const double* residual, const double* code, const std::vector<int>& list,
                       double lambda, int M) {
  double squares = 0.0;
  for (int i = 0; i < M; ++i) squares = plus(squares, residual[i] * residual[i]);
  double l1 = 0.0;
  for (int k : list) l1 = plus(l1, absolute(code[k]));  // within the caller's guard
  return plus(lambda * l1, squares * 0.5);
}

namespace {

// The sample that replaces unused atom k at the end of epoch `epoch`: one
// of the nonzero samples, by a hash of the run's seed word, the epoch and k.
int replacementSample(unsigned runSeedWord, unsigned long long epoch, int k,
                      const std::vector<int>& nonzero) {
  unsigned long long index = epoch * 0x100000000ull + static_cast<unsigned>(k);
  unsigned draw = sampleSeedWord(~runSeedWord, index);
  return nonzero[draw % nonzero.size()];
}

// Replaces every atom that no code of the epoch used by a nonzero sample,
// scaled to unit length; returns how many were replaced.
int resampleUnusedAtoms(double** dictionary, double** samples, int K, int M,
                        const std::vector<int>& nonzero, unsigned runSeedWord,
                        unsigned long long epoch, bool nonNegative,
                        const std::vector<unsigned char>& used, SweepFilter* filter) {
  if (nonzero.empty()) return 0;
  std::vector<int> replaced;
  for (int k = 0; k < K; ++k) {
    if (used[static_cast<std::size_t>(k)]) continue;
    const double* sample = samples[replacementSample(runSeedWord, epoch, k, nonzero)];
    for (int i = 0; i < M; ++i) dictionary[k][i] = nonNegative && sample[i] < 0 ? 0.0 : sample[i];
    replaced.push_back(k);
  }
  NormalizeWd(dictionary, replaced, M);
  refreshSweepFilter(filter, dictionary, replaced);
  return static_cast<int>(replaced.size());
}

// The relative fall of the mean objective from one epoch to the next.
double relativeImprovement(double previous, double last) { return (previous - last) / previous; }

}  // namespace

bool endEpoch(double** dictionary, double** samples, int K, int N, int M,
              const TrainingOptions& options, TrainingState& state, unsigned long long epoch,
              const std::vector<int>& nonzero, SweepFilter* filter, TrainingProgress& progress,
              TrainingOutcome& outcome) {
  double previous = state.lastEpochObjective;
  double last = state.epochObjective / static_cast<double>(N);
  progress.epochObjective = last;
  progress.resampled =
      options.resampleUnused
          ? resampleUnusedAtoms(dictionary, samples, K, M, nonzero, seedWordFromClock(options.seed),
                                epoch, options.nonNegative, state.used, filter)
          : 0;
  state.lastEpochObjective = last;
  // False while there is no previous epoch (NaN).
  bool converged = options.tol >= 0.0 && previous - last < options.tol * previous;
  if (converged) {
    state.converged = true;
    outcome.converged = true;
    outcome.improvement = relativeImprovement(previous, last);
  }
  return converged;
}

namespace {

template <class CodeStore>
TrainingOutcome trainLoop(double** dictionary, CodeStore& codes, double** samples, int K, int N,
                          int M, const TrainingOptions& options) {
  // Ten epochs unless told otherwise; the count is taken as unsigned.
  unsigned count = options.iterations < 0 ? 10u * static_cast<unsigned>(N)
                                          : static_cast<unsigned>(options.iterations);
  if (count > 0 && N <= 0) fail("cannot train on 0 samples");
  ExactArithmetic exact;
  const Kernels& kernel = kernels();
  RunState runState(options, K);
  TrainingState& state = runState.get();
  Workspace work(dictionary, K, M);
  double* A = state.A.data();
  double* A_Copy = state.A_Copy.data();
  std::vector<int> nonzero;
  if (options.resampleUnused) {
    nonzero = nonzeroVectors(samples, N, M);
    state.used.resize(countOf(K), 0);
  }
  bool stopsByTol = options.tol >= 0.0;

  TrainingProgress progress;
  progress.total = count;
  progress.perEpoch = static_cast<unsigned>(N);
  std::clock_t objectiveTime = 0;
  std::clock_t start = std::clock();
  unsigned samplesCount = static_cast<unsigned>(N);
  TrainingOutcome outcome;
  outcome.converged = stopsByTol && state.converged;
  // The first coding to make, 0 for none.
  unsigned first =
      state.done < count && !outcome.converged ? static_cast<unsigned>(state.done) + 1 : 0;
  for (unsigned i = first; i != 0 && i <= count; ++i) {
    unsigned s = (i - 1) % samplesCount;
    if (s == 0) {
      Initialize_A(A_Copy, A, K);
      state.epochObjective = 0.0;
      std::fill(state.used.begin(), state.used.end(), 0);
    }
    unsigned next = s + 1 < samplesCount ? s + 1 : 0;
    codes.prefetch(next, K);
    prefetchRow(samples[next], M);
    double* code = codes.warm(s);
    std::vector<int>& list = codes.list(s);
    codeSample(dictionary, samples[s], work.residual.get(), code, list, options.lambda,
               options.passes, K, M, options.nonNegative, work, &state.seedWord, true);
    state.epochObjective = plus(
        state.epochObjective, codingObjective(work.residual.get(), code, list, options.lambda, M));
    // Update_A, UpdateWd and NormalizeWd, within this run's guard.
    kernel.updateA(A_Copy, A, code, list);
    kernel.updateWd(dictionary, work.residual.get(), code, A_Copy, list, M, options.nonNegative);
    kernel.normalizeWd(dictionary, list, M);
    refreshSweepFilter(work.filter, dictionary, list);
    if (options.resampleUnused)
      for (int k : list) state.used[static_cast<std::size_t>(k)] = 1;
    codes.keep(s);
    state.done = i;

    progress.done = i;
    progress.epochEnded = s == samplesCount - 1;
    progress.meanObjective = std::numeric_limits<double>::quiet_NaN();
    bool converged = false;
    if (progress.epochEnded) {
      converged = endEpoch(dictionary, samples, K, N, M, options, state, i / samplesCount, nonzero,
                           work.filter, progress, outcome);
      if (options.monitor) {
        std::clock_t before = std::clock();
        progress.meanObjective = codes.meanObjective(dictionary, samples, options.lambda, N, M, K);
        objectiveTime += std::clock() - before;
      }
      progress.seconds = processorSeconds(std::clock() - start - objectiveTime);
    }
    bool goOn = !options.observer || options.observer(progress);
    if (!goOn) {
      outcome.completed = false;
      break;
    }
    if (converged || i == count) break;  // count may be UINT_MAX
  }
  runState.returnCarried();
  outcome.seconds = processorSeconds(std::clock() - start - objectiveTime);
  return outcome;
}

// Codes samples [first, last) of an encoding, each from a zero code; returns
// how many of them reached options.maxCodings.
template <class CodeStore>
unsigned long long encodeRange(double** dictionary, double** samples, CodeStore& codes, int K,
                               int M, const EncodingOptions& options, unsigned seedWord,
                               Workspace& work, long long first, long long last) {
  double* residual = work.residual.get();
  unsigned long long atMaxCodings = 0;
  for (long long s = first; s < last; ++s) {
    unsigned sampleSeed =
        sampleSeedWord(seedWord, options.firstIndex + static_cast<unsigned long long>(s));
    unsigned at = static_cast<unsigned>(s);
    double* code = codes.zero(at, K);
    std::vector<int>& list = codes.list(at);
    double previous = 0.0;
    int coding = 0;
    for (; coding < options.maxCodings; ++coding) {
      codeSample(dictionary, samples[s], residual, code, list, options.lambda, options.passes, K, M,
                 options.nonNegative, work, &sampleSeed);
      double objective = objectiveFromResidual(residual, code, options.lambda, M, K);
      if (coding > 0 && previous - objective <= options.tol * previous) break;
      previous = objective;
    }
    atMaxCodings += coding == options.maxCodings;
    codes.keep(at);
  }
  return atMaxCodings;
}

// Samples go to the threads in chunks: a thread that meets slow samples
// takes fewer chunks, and a chunk amortises the shared counter.
constexpr long long kEncodingChunk = 16;

// The encoding on options.threads threads, each with its own working
// arrays and its own view of the codes (makeCodes()); every sample's code
// depends on its index alone, so the split changes no bit. The calling
// thread watches: it reports to the observer, stops the threads when asked
// to, and raises the first failure of any thread once all have ended.
template <class MakeCodes>
EncodingOutcome encodeOnThreads(double** dictionary, double** samples, int K, int N, int M,
                                const EncodingOptions& options, unsigned seedWord,
                                MakeCodes makeCodes) {
  std::atomic<long long> next{0};
  std::atomic<unsigned long long> done{0}, atMaxCodings{0};
  std::atomic<bool> stop{false};
  int running = 0;  // threads still coding, under `lock`
  std::mutex lock;
  std::condition_variable ended;
  std::exception_ptr failure;  // the first failure of a thread, under `lock`
  auto work = [&] {
    try {
      ExactArithmetic exact;  // a new thread starts with its creator's settings
      Workspace workspace(dictionary, K, M);
      auto codes = makeCodes();
      while (!stop.load(std::memory_order_relaxed)) {
        long long first = next.fetch_add(kEncodingChunk);
        if (first >= N) break;
        long long last = std::min<long long>(N, first + kEncodingChunk);
        atMaxCodings += encodeRange(dictionary, samples, codes, K, M, options, seedWord, workspace,
                                    first, last);
        done += static_cast<unsigned long long>(last - first);
      }
    } catch (...) {
      std::lock_guard<std::mutex> held(lock);
      if (!failure) failure = std::current_exception();
      stop = true;
    }
    {
      std::lock_guard<std::mutex> held(lock);
      --running;
    }
    ended.notify_all();
  };

  long long chunks = (static_cast<long long>(N) + kEncodingChunk - 1) / kEncodingChunk;
  int threads =
      static_cast<int>(std::max<long long>(1, std::min<long long>(options.threads, chunks)));
  checkCodingMemory(K, N, M, threads, false);
  EncodingOutcome outcome;
  if (threads == 1 && !options.observer) {
    running = 1;
    work();
  } else {
    running = threads;
    EncodingProgress progress;
    progress.total = static_cast<unsigned long long>(N > 0 ? N : 0);
    auto report = [&] {
      progress.done = done.load();
      if (!options.observer || options.observer(progress)) return;
      outcome.completed = false;
      stop = true;
    };
    ThreadTeam team("the encoding", [&] { stop = true; });
    team.start(threads, [&](int) { work(); });
    // A report every tenth of a second until the last thread ends.
    std::unique_lock<std::mutex> held(lock);
    while (!ended.wait_for(held, std::chrono::milliseconds(100), [&] { return running == 0; })) {
      held.unlock();
      if (!stop) report();
      held.lock();
    }
    held.unlock();
    report();
    team.join();
  }
  if (failure) std::rethrow_exception(failure);
  outcome.atMaxCodings = atMaxCodings.load();
  return outcome;
}

}  // namespace

RunState::RunState(const TrainingOptions& options, int K)
    : options_(options), state_(options.state != nullptr ? *options.state : own_) {
  if (options.state == nullptr) {
    own_ = freshTrainingState(K, options.seed);
    if (options.accumulator != nullptr) own_.A.assign(options.accumulator, options.accumulator + K);
    if (options.statistics != nullptr) own_.statistics = *options.statistics;
  }
  if (state_.A.size() != countOf(K) || state_.A_Copy.size() != countOf(K))
    fail("the training state holds accumulators of another length than K = " + std::to_string(K));
}

void RunState::returnCarried() const {
  if (options_.state != nullptr) return;
  if (options_.accumulator != nullptr)
    std::copy(own_.A.begin(), own_.A.end(), options_.accumulator);
  if (options_.statistics != nullptr) *options_.statistics = own_.statistics;
}

TrainingState freshTrainingState(int K, unsigned seed) {
  TrainingState state;
  state.seedWord = seedWordFromClock(seed);
  state.A.assign(countOf(K), 0.0);
  state.A_Copy.assign(countOf(K), 0.0);
  return state;
}

TrainingOutcome trainDecoder(double** dictionary, Codes codes, double** samples, int K, int N,
                             int M, const TrainingOptions& options) {
  bool statistics = options.update == BatchUpdate::statistics;
  if (statistics) requireStatisticsRun(options);
  requireCarriedUpdate(options, statistics);
  if (options.batch > 1) {
    checkCodingMemory(K, N, M, batchThreads(options, N), true, true,
                      statistics ? statisticsBytes(K, M, N) : 0);
    return trainInBatches(dictionary, codes, samples, K, N, M, options);
  }
  checkCodingMemory(K, N, M, 1, true);
  if (codes.sparse != nullptr) {
    HeldSparse sparse(codes.sparse, K);
    return trainLoop(dictionary, sparse, samples, K, N, M, options);
  }
  DenseCodes dense{codes.dense, codes.lists};
  return trainLoop(dictionary, dense, samples, K, N, M, options);
}

void trainDecoder(double** dictionary, double** codes, double** samples, double lambda, int passes,
                  int K, int N, int M, int iterations, bool nonNegative) {
  std::unique_ptr<std::vector<int>[]> lists(NonZeroIndexInitialization(N > 0 ? N : 0));
  TrainingOptions options;
  options.iterations = iterations;
  options.lambda = lambda;
  options.passes = passes;
  options.nonNegative = nonNegative;
  options.seed = static_cast<unsigned>(std::time(nullptr));
  trainDecoder(dictionary, Codes(codes, lists.get()), samples, K, N, M, options);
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

EncodingOutcome encodeSamples(double** dictionary, double** samples, Codes codes, int K, int N,
                              int M, const EncodingOptions& options) {
  unsigned seedWord = seedWordFromClock(options.seed);
  if (codes.sparse != nullptr)
    return encodeOnThreads(dictionary, samples, K, N, M, options, seedWord,
                           [&] { return HeldSparse(codes.sparse, K); });
  return encodeOnThreads(dictionary, samples, K, N, M, options, seedWord, [&] {
    return DenseCodes{codes.dense, codes.lists};
  });
}

int availableCores() {
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
  return std::max(1, CPU_COUNT(&cores));
}

// ---------------------------------------------------------------------------
// Objective
// ---------------------------------------------------------------------------

double computeLassoResult(double** dictionary, const double* sample, const double* code,
                          double lambda, int M, int K) {
  ExactArithmetic exact;
  return denseObjective(dictionary, sample, code, lambda, M, K);
}

double meanObjective(double** dictionary, double** samples, double** codes, double lambda, int N,
                     int M, int K) {
  ExactArithmetic exact;
  return kernels().meanObjective(dictionary, samples, codes, lambda, N, M, K);
}

double meanObjective(double** dictionary, double** samples, const SparseCodes* codes, double lambda,
                     int N, int M, int K) {
  ExactArithmetic exact;
  return sparseMeanObjective(dictionary, samples, codes, lambda, N, M, K);
}

void calculateError(double** dictionary, double** samples, double** codes, double lambda, int N,
                    int M, int K, std::ostream& out) {
  ExactArithmetic exact;  // the number is printed in it too
  out << "Total Decode Error is " << meanObjective(dictionary, samples, codes, lambda, N, M, K)
      << std::endl;
}

}  // namespace kova
