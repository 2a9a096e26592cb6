// Mini-batch training on threads. The samples of a batch are coded at once,
// each against the dictionary as it stood at the batch's start, and then the
// batch's updates are applied sample by sample, split across the threads by
// atom: an atom's update reads only its own accumulators, its own code value
// and the sample's residual, so the split changes no bit. While the threads
// code one block of a batch they also apply the updates of the block before
// it, to the working dictionary, which the coding does not read.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "block.h"
#include "internal.h"
#include "kernels.h"
#include "kova/kova.h"
#include "threads.h"
#include "training.h"

namespace kova {

namespace {

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

inline void pauseBriefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A counter that threads wait on: a short spin first (the phases of a batch
// follow each other within microseconds), then sleep until it moves. All its
// operations are sequentially consistent, which keeps a sleeper from missing
// the wake-up: it counts itself a sleeper before it looks at the value, and
// the counter is moved before the sleepers are counted.
class Signal {
 public:
  unsigned value() const { return value_.load(); }

  void advance() {
    value_.fetch_add(1);
    if (sleepers_.load() > 0) {
      std::lock_guard<std::mutex> held(lock_);
      woken_.notify_all();
    }
  }

  template <class Reached>
  void waitFor(Reached reached) {
    for (int spin = 0; spin < kSpins; ++spin) {
      if (reached(value())) return;
      pauseBriefly();
    }
    std::unique_lock<std::mutex> held(lock_);
    sleepers_.fetch_add(1);
    woken_.wait(held, [&] { return reached(value()); });
    sleepers_.fetch_sub(1);
  }

 private:
  static constexpr int kSpins = 2000;
  std::atomic<unsigned> value_{0};
  std::atomic<int> sleepers_{0};
  std::mutex lock_;
  std::condition_variable woken_;
};

// Threads that work through phases of numbered items together: the calling
// thread starts a phase and works on it too, and the phase is over when its
// last item is done, whichever threads did them. A phase has items of two
// kinds, done kind after kind (a batch's updates by atom range, then its
// codings). Each kind is dealt out in equal shares of consecutive items, and
// thread t takes its own share first, in order, so that from phase to phase
// a thread works on the same data, which stays in its cache; a thread that
// has done its share takes what is left of the others', from their ends, so
// that a thread the system leaves waiting for a while delays no phase. An
// item is claimed by compare-and-swap of its claim, which the phase's start
// marks free for that phase alone: a thread that comes late never takes an
// item of a phase that has ended. The first failure of any item is raised by
// runPhase once the phase is over.
class Team {
 public:
  // The most items of each kind (the ticket counts them in 16 bits), and
  // the most threads, which keeps the items of a batch's phase below that.
  static constexpr int kMostItems = 0xffff, kMostThreads = 1024;

  // `mostItems`: the most items, of both kinds, of any phase.
  Team(int threads, int mostItems, std::function<void(int thread, int item)> work)
      : work_(std::move(work)),
        threads_(threads),
        claims_(countOf(mostItems)),
        helpers_("the training", [this] { stopHelpers(); }) {
    helpers_.start(threads - 1, [this](int t) { help(t + 1); });
  }
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  // Items 0..first - 1, then first..first + then - 1.
  void runPhase(int first, int then = 0) {
    unsigned finished = finished_.value() + static_cast<unsigned>(first + then);
    ++phase_;
    std::uint64_t free = (phase_ & 0xffffffff) << 1;
    for (std::size_t item = 0; item < countOf(first + then); ++item)
      claims_[item].store(free, std::memory_order_relaxed);
    ticket_.store((phase_ & 0xffffffff) << 32 | static_cast<std::uint64_t>(first) << 16 |
                  static_cast<std::uint64_t>(then));
    started_.advance();
    takeItems(0);
    finished_.waitFor([finished](unsigned value) { return value == finished; });
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void help(int t) {
    ExactArithmetic exact;  // a new thread starts with its creator's settings
    for (unsigned seen = 0;;) {
      started_.waitFor([seen](unsigned value) { return value != seen; });
      seen = started_.value();
      if (quit_) return;
      takeItems(t);
    }
  }

  // The ticket: bits 32 and up, the phase (its low 32 bits); 16 to 31, the
  // items of the first kind; 0 to 15, those of the second.
  void takeItems(int t) {
    std::uint64_t ticket = ticket_.load();
    std::uint64_t free = ticket >> 32 << 1;
    int first = static_cast<int>(ticket >> 16 & 0xffff), then = static_cast<int>(ticket & 0xffff);
    takeKind(t, 0, first, free);
    takeKind(t, first, then, free);
  }

  // Items from..from + count - 1: thread t's share, then the others'.
  void takeKind(int t, int from, int count, std::uint64_t free) {
    auto shareStart = [&](int u) { return from + static_cast<int>(1LL * count * u / threads_); };
    for (int item = shareStart(t); item < shareStart(t + 1); ++item) take(t, item, free);
    for (int other = 1; other < threads_; ++other) {
      int u = (t + other) % threads_;
      for (int item = shareStart(u + 1) - 1; item >= shareStart(u); --item) take(t, item, free);
    }
  }

  void take(int t, int item, std::uint64_t free) {
    std::atomic<std::uint64_t>& claim = claims_[static_cast<std::size_t>(item)];
    std::uint64_t expected = free;
    if (claim.load(std::memory_order_relaxed) != free ||
        !claim.compare_exchange_strong(expected, free | 1))
      return;
    runGuarded(t, item);
    finished_.advance();
  }

  void runGuarded(int t, int item) {
    try {
      work_(t, item);
    } catch (...) {
      std::lock_guard<std::mutex> held(failureLock_);
      if (!failure_) failure_ = std::current_exception();
    }
  }

  void stopHelpers() {
    quit_ = true;
    started_.advance();
  }

  // Declared before the helpers, which use them until they are joined.
  std::function<void(int, int)> work_;
  int threads_;
  std::uint64_t phase_ = 0;
  std::atomic<std::uint64_t> ticket_{0};
  // Per item: the phase it is free in, twice, plus 1 once it is taken.
  std::vector<std::atomic<std::uint64_t>> claims_;
  Signal started_, finished_;
  std::atomic<bool> quit_{false};
  std::mutex failureLock_;
  std::exception_ptr failure_;
  ThreadTeam helpers_;
};

int threadCount(int asked, long long work) {
  long long threads = asked > 0 ? asked : availableCores();
  threads = std::min<long long>(threads, Team::kMostThreads);
  return static_cast<int>(std::max(1LL, std::min(threads, work)));
}

// ---------------------------------------------------------------------------
// The update of a batch, by atoms
// ---------------------------------------------------------------------------

// The atoms split into ranges for the threads: `perThread` ranges a thread.
// A range's update reads the residual of every sample that moves it, and a
// thread that holds fewer, wider ranges reads each residual fewer times (a
// batch run takes one range a thread: its atoms, accumulators and their
// residuals then stay in that thread's cache). A range is a whole number of
// eight atoms, eight accumulator entries.
struct AtomRanges {
  AtomRanges(int atoms, int threads, int perThread)
      : K(atoms),
        perRange(
            std::max(8, (atoms + 8 * perThread * threads - 1) / (8 * perThread * threads) * 8)),
        count((atoms + perRange - 1) / perRange) {}
  int first(int range) const { return range * perRange; }
  int last(int range) const { return std::min(K, (range + 1) * perRange); }
  int K, perRange, count;
};

// A sample of a batch as its update reads it.
struct Coded {
  const int* list;  // its nonzero coordinates, ascending
  int count;
  const double* values;  // their values, in list order
  const double* residual;
  const double* sample;  // read by the statistics update alone
};

// One thread's working space for the update: the atoms of a range that a
// sample moves, their code values at their coordinates, and the atoms moved
// but not yet scaled to unit length.
struct Mover {
  explicit Mover(int K) : code(takeBlock<double>(countOf(K), "batch update")) {
    atoms.reserve(countOf(K));
    unscaled.reserve(countOf(K));
  }
  std::vector<int> atoms;
  Block<double> code;
  std::vector<int> unscaled;
};

// Whether the sample's atoms must wait for the unscaled ones to be scaled:
// it moves one of them again, or together they fill a group of the scaling.
bool mustScaleFirst(const std::vector<int>& unscaled, const std::vector<int>& atoms) {
  if (unscaled.empty()) return false;
  if (unscaled.size() + atoms.size() > static_cast<std::size_t>(kGradientBlock)) return true;
  for (int k : atoms)
    if (std::find(unscaled.begin(), unscaled.end(), k) != unscaled.end()) return true;
  return false;
}

// The atoms of range `range` moved by the samples of `codings` in turn, as
// Update_A, UpdateWd and NormalizeWd move them for one sample; the moved
// ones are marked in `moved` (nullptr: not marked). A thread's range holds
// few of a sample's atoms, and NormalizeWd's sums are chains of M adds that
// it runs eight atoms side by side: the scaling of an atom waits until
// eight are moved, or until a sample moves it again, and the atoms of
// several samples are scaled together. Each atom still moves and is scaled
// in sample order, reading no other atom, so no bit changes.
void moveAtoms(double** dictionary, const Coded* codings, int count, const AtomRanges& ranges,
               int range, double* rateAccumulator, double* accumulator, int M, bool nonNegative,
               Mover& mover, unsigned char* moved) {
  for (int j = 0; j < count; ++j) {
    const Coded& coded = codings[j];
    // The next sample's coding lies in the cache of the thread that made
    // it: asked for now, it comes while this sample's atoms move.
    if (j + 1 < count) {
      __builtin_prefetch(codings[j + 1].list);
      __builtin_prefetch(codings[j + 1].values);
      prefetchRow(codings[j + 1].residual, M);
    }
    const int* from = std::lower_bound(coded.list, coded.list + coded.count, ranges.first(range));
    const int* to = std::lower_bound(from, coded.list + coded.count, ranges.last(range));
    if (from == to) continue;
    mover.atoms.assign(from, to);
    for (const int* at = from; at != to; ++at)
      mover.code[static_cast<std::size_t>(*at)] = coded.values[at - coded.list];
    // Update_A, UpdateWd and NormalizeWd, within the caller's guard.
    const Kernels& kernel = kernels();
    if (mustScaleFirst(mover.unscaled, mover.atoms)) {
      kernel.normalizeWd(dictionary, mover.unscaled, M);
      mover.unscaled.clear();
    }
    kernel.updateA(rateAccumulator, accumulator, mover.code.get(), mover.atoms);
    kernel.updateWd(dictionary, coded.residual, mover.code.get(), rateAccumulator, mover.atoms, M,
                    nonNegative);
    mover.unscaled.insert(mover.unscaled.end(), mover.atoms.begin(), mover.atoms.end());
    if (moved != nullptr)
      for (int k : mover.atoms) moved[k] = 1;
  }
  kernels().normalizeWd(dictionary, mover.unscaled, M);
  mover.unscaled.clear();
}

// ---------------------------------------------------------------------------
// The update from accumulated statistics
// ---------------------------------------------------------------------------

// The statistics of a run's codes (BatchUpdate::statistics), kept in the
// run's state, zero before its first batch; and the working arrays of the
// pass over the atoms.
struct Statistics {
  Statistics(BatchStatistics& kept, int K, int M)
      : A(kept.A),
        B(kept.B),
        batches(kept.batches),
        moved(takeBlock<double>(countOf(M), "statistics")) {
    if (batches == 0) {
      A.assign(countOf(K) * countOf(K), 0.0);
      B.assign(countOf(K) * countOf(M), 0.0);
    }
    if (A.size() != countOf(K) * countOf(K) || B.size() != countOf(K) * countOf(M))
      fail("the statistics are of another shape than A of K x K and B of K x M (K = " +
           std::to_string(K) + ", M = " + std::to_string(M) + ")");
    weighted.reserve(countOf(K));
  }
  std::vector<double>& A;       // K x K, row by row
  std::vector<double>& B;       // K x M, row by row
  unsigned long long& batches;  // the batches accumulated so far
  Block<double> moved;          // M: the atom being moved
  std::vector<int> weighted;    // the atoms its row of A weighs (nonzero)
};

// What the statistics are scaled by before batch t (from 1) adds its codes:
// 1 - 1/t multiplied into 1.0 kForgetting times.
double forgetting(unsigned long long t) {
  double factor = 1.0 - 1.0 / static_cast<double>(t), scale = 1.0;
  for (int n = 0; n < kForgetting; ++n) scale *= factor;
  return scale;
}

// Rows first..last - 1 of the statistics, scaled by `scale` (unless 1.0),
// then given the codes of `codings` in turn: each row's sums run in sample
// order whichever thread makes them.
void accumulateRows(Statistics& statistics, const Coded* codings, int count, int first, int last,
                    double scale, int K, int M) {
  std::size_t width = countOf(K), length = countOf(M);
  double* A = statistics.A.data();
  double* B = statistics.B.data();
  if (scale != 1.0) {
    for (std::size_t e = countOf(first) * width; e < countOf(last) * width; ++e) A[e] *= scale;
    for (std::size_t e = countOf(first) * length; e < countOf(last) * length; ++e) B[e] *= scale;
  }
  for (int j = 0; j < count; ++j) {
    const Coded& coded = codings[j];
    const int* end = coded.list + coded.count;
    const int* from = std::lower_bound(coded.list, end, first);
    for (const int* at = from; at != end && *at < last; ++at) {
      double value = coded.values[at - coded.list];
      double* row = A + countOf(*at) * width;
      for (int n = 0; n < coded.count; ++n) row[coded.list[n]] += value * coded.values[n];
      double* sums = B + countOf(*at) * length;
      for (std::size_t i = 0; i < length; ++i) sums[i] += value * coded.sample[i];
    }
  }
}

// moved[i] -= row[k] * dictionary[k][i] for the atoms k of `weighted` in
// turn. Four atoms a pass over the entries, so that `moved` is read and
// written a quarter as often; the entries innermost, which the compiler
// vectorises; each entry's differences still run over k in order.
void subtractWeighted(double* moved, const double* row, double** dictionary,
                      const std::vector<int>& weighted, std::size_t length) {
  std::size_t n = 0;
  for (; n + 4 <= weighted.size(); n += 4) {
    const int* k = weighted.data() + n;
    const double *a = dictionary[k[0]], *b = dictionary[k[1]], *c = dictionary[k[2]],
                 *d = dictionary[k[3]];
    double wa = row[k[0]], wb = row[k[1]], wc = row[k[2]], wd = row[k[3]];
    for (std::size_t i = 0; i < length; ++i)
      moved[i] = moved[i] - wa * a[i] - wb * b[i] - wc * c[i] - wd * d[i];
  }
  for (; n < weighted.size(); ++n) {
    const double* atom = dictionary[weighted[n]];
    double weight = row[weighted[n]];
    for (std::size_t i = 0; i < length; ++i) moved[i] -= weight * atom[i];
  }
}

// One pass over the atoms in index order: atom j (with A[j][j] > 0) moves to
// d_j + (B_j - sum over k of A[j][k] d_k) / A[j][j], the atoms before it
// already moved, and is scaled to unit length (left as it was if the
// result is zero).
void moveAtomsByStatistics(double** dictionary, Statistics& statistics, int K, int M,
                           bool nonNegative) {
  std::size_t width = countOf(K), length = countOf(M);
  double* moved = statistics.moved.get();
  for (int j = 0; j < K; ++j) {
    const double* row = statistics.A.data() + countOf(j) * width;
    double diagonal = row[j];
    if (!(diagonal > 0.0)) continue;
    const double* sums = statistics.B.data() + countOf(j) * length;
    std::copy(sums, sums + length, moved);
    std::vector<int>& weighted = statistics.weighted;
    weighted.clear();
    for (int k = 0; k < K; ++k)
      if (row[k] != 0.0) weighted.push_back(k);
    subtractWeighted(moved, row, dictionary, weighted, length);
    double* atom = dictionary[j];
    for (std::size_t i = 0; i < length; ++i) {
      double value = atom[i] + moved[i] / diagonal;
      moved[i] = nonNegative && value < 0.0 ? 0.0 : value;
    }
    double squares = 0.0;
    for (std::size_t i = 0; i < length; ++i) squares += moved[i] * moved[i];
    double norm = std::sqrt(squares);
    if (norm == 0.0) continue;
    for (std::size_t i = 0; i < length; ++i) atom[i] = moved[i] / norm;
  }
}

// ---------------------------------------------------------------------------
// The coding of a batch
// ---------------------------------------------------------------------------

// One thread's coding state: its working arrays, with a view of the shared
// filter, and its view of the codes.
template <class Codes>
struct Coder {
  Coder(const SweepFilter* shared, Codes view, int K, int M)
      : work(nullptr, K, M), codes(std::move(view)), mover(K) {
    work.filter = shareSweepFilter(shared);
  }
  Workspace work;
  Codes codes;
  Mover mover;
};

struct CodingSettings {
  double lambda;
  int passes;
  bool nonNegative;
  unsigned seedWord;
};

// Codes sample s, warm from its code, with the seed word `seed`; leaves its
// residual in `residual` and, when `keptList` is given, its list and values
// there. Returns its objective as it was coded.
template <class Codes>
double codeWarm(Coder<Codes>& coder, double** dictionary, const double* sample, unsigned s,
                unsigned seed, int K, int M, const CodingSettings& settings, double* residual,
                std::vector<int>* keptList, double* keptValues) {
  double* code = coder.codes.warm(s);
  std::vector<int>& list = coder.codes.list(s);
  codeSample(dictionary, sample, residual, code, list, settings.lambda, settings.passes, K, M,
             settings.nonNegative, coder.work, &seed);
  double objective = codingObjective(residual, code, list, settings.lambda, M);
  if (keptList != nullptr) {
    keptList->assign(list.begin(), list.end());
    for (std::size_t n = 0; n < list.size(); ++n) keptValues[n] = code[list[n]];
  }
  coder.codes.keep(s);
  return objective;
}

// A vector set's rows over one block of V rows of L doubles, each row on
// cache lines of its own: rows that threads write side by side (a batch's
// residuals) share no line, whose traffic between the cores would slow
// every step of the coding.
struct RowBlock {
  static constexpr std::size_t kLine = 64 / sizeof(double);
  RowBlock(int V, int L, const char* what)
      : stride((countOf(L) + kLine - 1) / kLine * kLine),
        entries(takeBlock<double>(countOf(V) * stride + kLine - 1, what)),
        rows(countOf(V)) {
    double* first = entries.get();
    first += (kLine - reinterpret_cast<std::uintptr_t>(first) / sizeof(double) % kLine) % kLine;
    for (std::size_t v = 0; v < rows.size(); ++v) rows[v] = first + v * stride;
  }
  std::size_t stride;  // L rounded up to whole cache lines
  Block<double> entries;
  std::vector<double*> rows;
};

// The samples of one block of a batch as they were coded: residuals, lists
// and values, and the update's view of them.
struct Slots {
  Slots(int count, int K, int M)
      : residuals(count, M, "batch residuals"),
        values(count, K, "batch codes"),
        lists(countOf(count)),
        coded(countOf(count)),
        objectives(countOf(count)) {
    for (std::vector<int>& list : lists) list.reserve(countOf(K));
  }
  // Sample j's coding as the update reads it.
  void keep(int j, const double* sample) {
    std::size_t at = static_cast<std::size_t>(j);
    const std::vector<int>& list = lists[at];
    coded[at] = Coded{list.data(), static_cast<int>(list.size()), values.rows[at],
                      residuals.rows[at], sample};
  }
  RowBlock residuals, values;
  std::vector<std::vector<int>> lists;
  std::vector<Coded> coded;
  std::vector<double> objectives;  // of each sample as it was coded
};

// ---------------------------------------------------------------------------
// The batch run
// ---------------------------------------------------------------------------

// The samples of a batch's block a thread: a block of several samples a
// thread lets each thread code many samples between two phases.
constexpr int kBlockPerThread = 256;

// A training run in batches. The threads code against `frozen`, a copy of
// the dictionary as the batch started (with the filter of that copy); the
// updates go to the caller's dictionary, and once a batch's last update is
// made, the atoms it moved are copied into `frozen` again.
template <class Codes>
class BatchRun {
 public:
  template <class MakeCodes>
  BatchRun(double** dictionary, double** samples, int K, int N, int M,
           const TrainingOptions& options, TrainingState& state, MakeCodes makeCodes)
      : dictionary_(dictionary),
        samples_(samples),
        K_(K),
        N_(N),
        M_(M),
        batch_(std::min(options.batch, N)),
        options_(options),
        state_(state),
        settings_{options.lambda, options.passes, options.nonNegative,
                  seedWordFromClock(options.seed)},
        frozen_(K, M, "batch dictionary"),
        accumulators_(2, K, "batch accumulators"),
        moved_(countOf(K), 0),
        threads_(batchThreads(options, N)),
        ranges_(K, threads_, 1),
        blockSize_(std::max(64, kBlockPerThread * threads_)),
        perItem_(samplesPerItem(M, blockSize_, ranges_.count)),
        slots_{Slots(std::min(blockSize_, batch_), K, M),
               Slots(std::min(blockSize_, batch_), K, M)} {
    if (options.update == BatchUpdate::statistics) {
      statistics_.reset(new Statistics(state.statistics, K, M));
      order_ = shuffledOrder(N, settings_.seedWord);
    }
    for (std::size_t k = 0; k < frozen_.rows.size(); ++k)
      std::memcpy(frozen_.rows[k], dictionary[k], countOf(M) * sizeof(double));
    std::copy(state_.A_Copy.begin(), state_.A_Copy.end(), rates());
    std::copy(state_.A.begin(), state_.A.end(), squares());
    filter_ = takeSweepFilter(frozen_.rows.data(), K, M);
    try {
      for (int t = 0; t < threads_; ++t)
        coders_.emplace_back(new Coder<Codes>(filter_, makeCodes(), K, M));
    } catch (...) {
      releaseSweepFilter(filter_);
      throw;
    }
    if (options.resampleUnused) {
      nonzero_ = nonzeroVectors(samples, N, M);
      state_.used.resize(countOf(K), 0);
    }
  }
  ~BatchRun() {
    coders_.clear();
    releaseSweepFilter(filter_);
  }
  BatchRun(const BatchRun&) = delete;
  BatchRun& operator=(const BatchRun&) = delete;

  // Batches from where the state stands until `count` codings are made (or
  // tol or the observer ends the run).
  TrainingOutcome run(unsigned count) {
    Team team(threads_, groups(std::min(blockSize_, batch_)) + ranges_.count,
              [this](int t, int item) { work(*coders_[static_cast<std::size_t>(t)], item); });
    TrainingProgress progress;
    progress.total = count;
    progress.perEpoch = static_cast<unsigned>(N_);
    std::clock_t objectiveTime = 0;
    std::clock_t start = std::clock();
    TrainingOutcome outcome;
    outcome.converged = options_.tol >= 0.0 && state_.converged;
    while (state_.done < count && !outcome.converged) {
      int first = static_cast<int>(state_.done % static_cast<unsigned>(N_));
      unsigned long long epoch = state_.done / static_cast<unsigned>(N_);
      int size = static_cast<int>(std::min<unsigned long long>(
          static_cast<unsigned long long>(std::min(batch_, N_ - first)), count - state_.done));
      if (first == 0) startEpoch();
      runBatch(team, static_cast<unsigned>(first), size, options_.firstEpoch + epoch);
      std::copy(rates(), rates() + K_, state_.A_Copy.begin());
      std::copy(squares(), squares() + K_, state_.A.begin());
      state_.done += static_cast<unsigned>(size);

      progress.done = state_.done;
      progress.epochEnded = first + size == N_;
      progress.meanObjective = std::numeric_limits<double>::quiet_NaN();
      bool converged = false;
      if (progress.epochEnded) {
        converged = endEpoch(dictionary_, samples_, K_, N_, M_, options_, state_, epoch + 1,
                             nonzero_, nullptr, progress, outcome);
        if (progress.resampled > 0) refreshResampled();
        if (options_.monitor) {
          std::clock_t before = std::clock();
          progress.meanObjective = coders_[0]->codes.meanObjective(
              dictionary_, samples_, options_.lambda, N_, M_, K_, threads_);
          objectiveTime += std::clock() - before;
        }
        progress.seconds = processorSeconds(std::clock() - start - objectiveTime);
      }
      if (options_.observer && !options_.observer(progress)) {
        outcome.completed = false;
        break;
      }
      if (converged) break;
    }
    outcome.seconds = processorSeconds(std::clock() - start - objectiveTime);
    return outcome;
  }

 private:
  // What the threads do in the phase under way: move the atoms by the
  // `updates` samples of the block before, range by range (the first items;
  // none in a block's first phase), and code samples first..first + toCode
  // - 1 into slots_[buffer] (the items after those). The updates come
  // first: a range is one long item, and the threads that finish theirs
  // early take more of the short codings, which evens out the phase.
  struct Phase {
    unsigned first = 0;
    int toCode = 0;
    int buffer = 0;
    unsigned long long epoch = 0;
    const Slots* toUpdate = nullptr;
    int updates = 0;
    bool batchEnds = false;
    double scale = 1.0;  // of the statistics, before this phase's updates
  };

  // A batch of `size` samples from `first`, in blocks: the phase that codes
  // block p also updates from block p - 1, and one more phase updates from
  // the last block. That last update overlaps no coding, so the last block
  // is a short one; the others are of equal length, at most blockSize_.
  void runBatch(Team& team, unsigned first, int size, unsigned long long epoch) {
    int last = std::min(size, std::max(perItem_ * threads_, blockSize_ / 8));
    int head = size - last;
    int headBlocks = (head + blockSize_ - 1) / blockSize_;
    int perBlock = headBlocks > 0 ? (head + headBlocks - 1) / headBlocks : 0;
    int blocks = headBlocks + 1;
    auto start = [&](int p) { return p <= headBlocks ? std::min(head, p * perBlock) : size; };
    auto length = [&](int p) { return start(p + 1) - start(p); };
    double scale = statistics_ ? forgetting(++statistics_->batches) : 1.0;
    for (int p = 0; p <= blocks; ++p) {
      phase_.first = first + static_cast<unsigned>(start(p));
      phase_.toCode = p < blocks ? length(p) : 0;
      phase_.buffer = p % 2;
      phase_.epoch = epoch;
      phase_.toUpdate = p > 0 ? &slots_[(p - 1) % 2] : nullptr;
      phase_.updates = p > 0 ? length(p - 1) : 0;
      phase_.batchEnds = p == blocks;
      phase_.scale = p == 1 ? scale : 1.0;
      team.runPhase(updateItems(), groups(phase_.toCode));
      // The objectives of the block just coded, summed in sample order.
      for (int j = 0; j < phase_.toCode; ++j)
        state_.epochObjective = plus(state_.epochObjective,
                                     slots_[phase_.buffer].objectives[static_cast<std::size_t>(j)]);
    }
    if (statistics_) moveAllAtoms();
  }

  // The statistics update's pass over the atoms, once the batch's codes
  // are in the statistics; then every atom into the coding's dictionary
  // and its filter.
  void moveAllAtoms() {
    moveAtomsByStatistics(dictionary_, *statistics_, K_, M_, options_.nonNegative);
    std::vector<int>& atoms = coders_[0]->mover.atoms;
    atoms.clear();
    for (int k = 0; k < K_; ++k) {
      std::memcpy(frozen_.rows[static_cast<std::size_t>(k)], dictionary_[k],
                  countOf(M_) * sizeof(double));
      atoms.push_back(k);
    }
    refreshSweepFilter(filter_, frozen_.rows.data(), atoms);
  }

  // The sample at `position` of an epoch's visiting order.
  unsigned sampleAt(unsigned position) const {
    return order_.empty() ? position : static_cast<unsigned>(order_[position]);
  }

  void startEpoch() {
    Initialize_A(rates(), squares(), K_);
    state_.epochObjective = 0.0;
    std::fill(state_.used.begin(), state_.used.end(), 0);
  }

  // The atoms that the epoch's end resampled (those no code of it used),
  // into the coding's dictionary and its filter.
  void refreshResampled() {
    std::vector<int> replaced;
    for (int k = 0; k < K_; ++k) {
      if (state_.used[static_cast<std::size_t>(k)] != 0) continue;
      std::memcpy(frozen_.rows[static_cast<std::size_t>(k)], dictionary_[k],
                  countOf(M_) * sizeof(double));
      replaced.push_back(k);
    }
    refreshSweepFilter(filter_, frozen_.rows.data(), replaced);
  }

  // Samples coded by one item: about as many as code in the time of eight
  // of 64 entries (a few neighbours, so that a thread writes lines of the
  // slots that no other thread writes, and taking an item costs little
  // beside the coding), but one or two of long samples, so that a phase
  // does not end waiting long for its last codings; and few enough items
  // for the team.
  static int samplesPerItem(int M, int blockSize, int ranges) {
    int room = Team::kMostItems - ranges;
    return std::max(std::clamp(512 / std::max(M, 1), 1, 8), (blockSize + room - 1) / room);
  }
  int groups(int samples) const { return (samples + perItem_ - 1) / perItem_; }

  int updateItems() const { return phase_.toUpdate != nullptr ? ranges_.count : 0; }

  void work(Coder<Codes>& coder, int item) {
    int updates = updateItems();
    if (item < updates) return updateRange(coder, item);
    item -= updates;
    for (int j = item * perItem_; j < std::min(phase_.toCode, (item + 1) * perItem_); ++j) {
      prefetchSample(coder, j + 1);
      codeOne(coder, j);
    }
  }

  // Asks for what the coding of sample j of the phase reads first, its
  // sample and its code, which a large corpus holds far from the cache:
  // they come while the sample before is coded.
  void prefetchSample(const Coder<Codes>& coder, int j) const {
    if (j >= phase_.toCode) return;
    unsigned s = sampleAt(phase_.first + static_cast<unsigned>(j));
    coder.codes.prefetch(s, K_);
    prefetchRow(samples_[s], M_);
  }

  void codeOne(Coder<Codes>& coder, int j) {
    unsigned s = sampleAt(phase_.first + static_cast<unsigned>(j));
    Slots& slots = slots_[phase_.buffer];
    std::size_t at = static_cast<std::size_t>(j);
    slots.objectives[at] =
        codeWarm(coder, frozen_.rows.data(), samples_[s], s,
                 batchSeedWord(settings_.seedWord, phase_.epoch, s), K_, M_, settings_,
                 slots.residuals.rows[at], &slots.lists[at], slots.values.rows[at]);
    slots.keep(j, samples_[s]);
  }

  void updateRange(Coder<Codes>& coder, int range) {
    int first = ranges_.first(range), last = ranges_.last(range);
    if (statistics_)
      return accumulateRows(*statistics_, phase_.toUpdate->coded.data(), phase_.updates, first,
                            last, phase_.scale, K_, M_);
    moveAtoms(dictionary_, phase_.toUpdate->coded.data(), phase_.updates, ranges_, range, rates(),
              squares(), M_, options_.nonNegative, coder.mover, moved_.data());
    if (phase_.batchEnds) refreshFrozen(coder.mover.atoms, first, last);
  }

  // The batch's last update is made: the atoms of the range that moved are
  // copied into the coding's dictionary and its filter.
  void refreshFrozen(std::vector<int>& atoms, int first, int last) {
    atoms.clear();
    for (int k = first; k < last; ++k) {
      if (moved_[static_cast<std::size_t>(k)] == 0) continue;
      moved_[static_cast<std::size_t>(k)] = 0;
      if (options_.resampleUnused) state_.used[static_cast<std::size_t>(k)] = 1;
      std::memcpy(frozen_.rows[static_cast<std::size_t>(k)], dictionary_[k],
                  countOf(M_) * sizeof(double));
      atoms.push_back(k);
    }
    refreshSweepFilter(filter_, frozen_.rows.data(), atoms);
  }

  // The batch's working accumulators, A_Copy and A of the state.
  double* rates() { return accumulators_.rows[0]; }
  double* squares() { return accumulators_.rows[1]; }

  double** dictionary_;
  double** samples_;
  int K_, N_, M_, batch_;
  const TrainingOptions& options_;
  TrainingState& state_;
  CodingSettings settings_;
  RowBlock frozen_;
  // The state's accumulators while batches run, each on lines of its own
  // and copied back after every batch: a thread's range of atoms then
  // writes lines that no other thread writes.
  RowBlock accumulators_;
  SweepFilter* filter_ = nullptr;
  std::vector<unsigned char> moved_;  // atoms the batch in progress moved
  std::vector<int> nonzero_;          // the nonzero samples, with resampleUnused
  int threads_;
  AtomRanges ranges_;
  int blockSize_;
  int perItem_;
  Slots slots_[2];
  std::vector<std::unique_ptr<Coder<Codes>>> coders_;
  Phase phase_;
  // With BatchUpdate::statistics: the statistics, and the samples in the
  // order every epoch visits them (empty otherwise: in index order).
  std::unique_ptr<Statistics> statistics_;
  std::vector<int> order_;
};

template <class Codes, class MakeCodes>
TrainingOutcome trainBatches(double** dictionary, double** samples, int K, int N, int M,
                             const TrainingOptions& options, MakeCodes makeCodes) {
  // Ten epochs unless told otherwise; the count is taken as unsigned.
  unsigned count = options.iterations < 0 ? 10u * static_cast<unsigned>(N)
                                          : static_cast<unsigned>(options.iterations);
  if (count > 0 && N <= 0) fail("cannot train on 0 samples");
  ExactArithmetic exact;
  RunState runState(options, K);
  TrainingState& state = runState.get();
  TrainingOutcome outcome;
  if (state.done < count) {
    BatchRun<Codes> run(dictionary, samples, K, N, M, options, state, makeCodes);
    outcome = run.run(count);
  }
  runState.returnCarried();
  return outcome;
}

}  // namespace

std::uint64_t batchScratchBytes(int K, int M) {
  std::uint64_t atoms = countOf(K), header = 16;
  // Per sample of the two blocks: its residual on whole cache lines, its
  // values and list (room for K each), the update's view and the objective;
  // then the update's K-long code and atom list.
  std::uint64_t perSample = (countOf(M) + 7) / 8 * 64 + atoms * (sizeof(double) + sizeof(int)) +
                            header + sizeof(std::vector<int>) + sizeof(Coded) + sizeof(double) +
                            2 * sizeof(double*);
  return 2 * kBlockPerThread * perSample + atoms * (sizeof(double) + sizeof(int)) + 2 * header;
}

std::uint64_t statisticsBytes(int K, int M, int N) {
  // A and B as K rows each (a little over their size), the visiting order.
  return addBytes(addBytes(vectorSetBytes(K, K), vectorSetBytes(K, M)),
                  static_cast<std::uint64_t>(countOf(N)) * sizeof(int));
}

std::vector<int> shuffledOrder(int N, unsigned seedWord) {
  std::vector<int> order(countOf(N));
  for (int s = 0; s < N; ++s) order[countOf(s)] = s;
  // The draws of an epoch number that no run reaches; position n swaps with
  // one of 0..n (Fisher and Yates), taken from the draw's high bits.
  for (int n = N - 1; n > 0; --n) {
    unsigned draw = batchSeedWord(seedWord, ~0ull, static_cast<unsigned long long>(n));
    std::uint64_t other =
        static_cast<std::uint64_t>(draw) * static_cast<std::uint64_t>(n + 1) >> 32;
    std::swap(order[countOf(n)], order[static_cast<std::size_t>(other)]);
  }
  return order;
}

int batchThreads(const TrainingOptions& options, int N) {
  return threadCount(options.threads, std::min(options.batch, N));
}

TrainingOutcome trainInBatches(double** dictionary, Codes codes, double** samples, int K, int N,
                               int M, const TrainingOptions& options) {
  if (codes.sparse != nullptr)
    return trainBatches<HeldSparse>(dictionary, samples, K, N, M, options,
                                    [&] { return HeldSparse(codes.sparse, K); });
  return trainBatches<DenseCodes>(dictionary, samples, K, N, M, options, [&] {
    return DenseCodes{codes.dense, codes.lists};
  });
}

unsigned batchSeedWord(unsigned seedWord, unsigned long long epoch, unsigned long long index) {
  return sampleSeedWord(sampleSeedWord(seedWord, epoch), index);
}

void codeBatch(double** dictionary, double** samples, SparseCodes* codes, int K, int n, int M,
               unsigned long long epoch, unsigned long long firstIndex,
               const TrainingOptions& options, double* residuals, double* objectives) {
  if (n <= 0) return;
  ExactArithmetic exact;
  CodingSettings settings{options.lambda, options.passes, options.nonNegative,
                          seedWordFromClock(options.seed)};
  SweepFilter* filter = takeSweepFilter(dictionary, K, M);
  std::unique_ptr<SweepFilter, void (*)(SweepFilter*)> owned(filter, releaseSweepFilter);
  int threads = threadCount(options.threads, n);
  std::vector<std::unique_ptr<Coder<HeldSparse>>> coders;
  coders.reserve(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t)
    coders.emplace_back(new Coder<HeldSparse>(filter, HeldSparse(codes, K), K, M));
  // A phase takes at most Team::kMostItems items: a few samples an item.
  int perItem = (n + Team::kMostItems - 1) / Team::kMostItems;
  int items = (n + perItem - 1) / perItem;
  Team team(threads, items, [&](int t, int item) {
    int first = item * perItem, last = std::min(n, first + perItem);
    for (int j = first; j < last; ++j) {
      unsigned seed =
          batchSeedWord(settings.seedWord, epoch, firstIndex + static_cast<unsigned>(j));
      double objective =
          codeWarm(*coders[static_cast<std::size_t>(t)], dictionary, samples[j],
                   static_cast<unsigned>(j), seed, K, M, settings,
                   residuals + static_cast<std::size_t>(j) * countOf(M), nullptr, nullptr);
      if (objectives != nullptr) objectives[j] = objective;
    }
  });
  team.runPhase(items);
}

namespace {

// One thread's working arrays for the objectives of codes held sparse.
struct ObjectiveScratch {
  ObjectiveScratch(int K, int M)
      : code(takeBlock<double>(countOf(K), "working code")),
        residual(takeBlock<double>(countOf(M), "residual")) {
    std::fill(code.get(), code.get() + countOf(K), 0.0);
    used.reserve(countOf(K));
  }
  Block<double> code, residual;  // code: all 0.0 between two samples
  std::vector<int> used;
};

}  // namespace

double meanObjective(double** dictionary, double** samples, const SparseCodes* codes, double lambda,
                     int N, int M, int K, int threads) {
  // Rounds of samples whose objectives are found side by side, a run of
  // neighbours an item, then added in order.
  constexpr int kPerItem = 64, kPerRound = 1 << 16;
  int count = threadCount(threads, (N + kPerItem - 1) / kPerItem);
  if (N <= 0 || count == 1) return meanObjective(dictionary, samples, codes, lambda, N, M, K);
  ExactArithmetic exact;
  bool finite = allFinite(dictionary, K, M);
  std::vector<double> objectives(countOf(std::min(N, kPerRound)));
  std::vector<std::unique_ptr<ObjectiveScratch>> scratch;
  scratch.reserve(countOf(count));
  for (int t = 0; t < count; ++t) scratch.emplace_back(new ObjectiveScratch(K, M));
  int first = 0, length = 0;
  Team team(count, kPerRound / kPerItem, [&](int t, int item) {
    ObjectiveScratch& own = *scratch[static_cast<std::size_t>(t)];
    for (int j = item * kPerItem; j < std::min(length, (item + 1) * kPerItem); ++j)
      objectives[static_cast<std::size_t>(j)] =
          sparseObjective(dictionary, samples[first + j], codes, first + j, lambda, M, K, finite,
                          own.code.get(), own.residual.get(), own.used);
  });
  double total = 0.0;
  for (; first < N; first += length) {
    length = std::min(kPerRound, N - first);
    team.runPhase((length + kPerItem - 1) / kPerItem);
    for (int j = 0; j < length; ++j) total = plus(total, objectives[static_cast<std::size_t>(j)]);
  }
  return total / static_cast<double>(N);
}

void updateFromBatch(double** dictionary, int K, int M, double* rateAccumulator,
                     double* accumulator, const BatchCodings& codings, bool nonNegative,
                     int threads) {
  if (codings.count <= 0 || K <= 0) return;
  ExactArithmetic exact;
  std::vector<Coded> coded(countOf(codings.count));
  for (std::size_t j = 0; j < coded.size(); ++j) {
    std::int64_t from = codings.starts[j];
    coded[j] = Coded{codings.indices + from, static_cast<int>(codings.starts[j + 1] - from),
                     codings.values + from, codings.residuals + j * countOf(M), nullptr};
  }
  int count = threadCount(threads, K);
  AtomRanges ranges(K, count, 2);
  std::vector<std::unique_ptr<Mover>> movers;
  movers.reserve(static_cast<std::size_t>(count));
  for (int t = 0; t < count; ++t) movers.emplace_back(new Mover(K));
  Team team(count, ranges.count, [&](int t, int range) {
    moveAtoms(dictionary, coded.data(), codings.count, ranges, range, rateAccumulator, accumulator,
              M, nonNegative, *movers[static_cast<std::size_t>(t)], nullptr);
  });
  team.runPhase(ranges.count);
}

}  // namespace kova
