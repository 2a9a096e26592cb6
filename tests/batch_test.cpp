// Training in batches: the run against a literal model of it, the same bits
// for every thread count and for the coding split into pieces, stopping, and
// the command line's --batch and --threads.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "internal.h"
#include "kova/kova.h"
#include "support.h"

namespace {

using kovatest::RunResult;
using kovatest::TempDir;

// A vector set of V x L, released with the object.
struct Set {
  // rows is built from the parameters, not from V and L, so it doesn't depend on the order of the
  // members. The destructor does need V, to release as many rows as were taken.
  Set(int count, int length)
      : V(count), L(length), rows(kova::newVectorSet(count, length, true, "test set")) {}
  ~Set() { kova::clearDictionary(V, rows); }
  // The set owns its rows: a copy would hold the same pointer, and the two destructors would
  // release it twice. Contents move with copyFrom instead.
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;
  // Row after row in one array of V * L values, so that two sets can be compared with a single
  // memcmp.
  std::vector<double> values() const {
    std::vector<double> all;
    for (int v = 0; v < V; ++v) all.insert(all.end(), rows[v], rows[v] + L);
    return all;
  }
  // Copies V rows of L values, the shape of this set. The other set must be at least as large in
  // both; nothing checks it.
  void copyFrom(const Set& other) {
    for (int v = 0; v < V; ++v)
      std::memcpy(rows[v], other.rows[v], sizeof(double) * static_cast<std::size_t>(L));
  }
  int V, L;
  double** rows;
};

// N centred unit-length samples of length M (values from a fixed generator,
// a few entries each, so that codes are sparse and atoms are shared), and
// the first K as the initial atoms.
struct Problem {
  // The generator starts from a fixed seed, so two problems of the same shape hold the same
  // samples; writeSamples relies on this to give several folders equal input. n must be at least
  // k, because the first k samples are copied as atoms.
  Problem(int n, int m, int k) : N(n), M(m), K(k), samples(n, m), start(k, m) {
    std::mt19937 random(11);
    // The first draw decides whether an entry is nonzero, about one time in three, and only then
    // is a second draw taken for its value: 0 gives -1.0, 1500 gives 0.5, 2000 gives 1.0.
    for (int s = 0; s < N; ++s)
      for (int i = 0; i < M; ++i)
        samples.rows[s][i] =
            random() % 3 == 0 ? static_cast<double>(random() % 2001) / 1000.0 - 1.0 : 0.0;
    // Done before the atoms are copied below, so that the initial atoms come from the samples as
    // training sees them.
    kova::SampleNormalization(samples.rows, N, M, false);
    for (int a = 0; a < K; ++a)
      std::memcpy(start.rows[a], samples.rows[a], sizeof(double) * static_cast<std::size_t>(M));
    kova::DictionaryNormalization(K, M, start.rows);
  }
  int N, M, K;
  Set samples, start;
};

// Dictionary and codes after a training run.
struct Outcome {
  // The order matters: the train and literal functions fill this struct by position, atoms first.
  std::vector<double> atoms, codes;
  // The sizes are compared first, so memcmp never reads past the shorter array. With == on the
  // doubles a NaN would differ from itself and -0.0 would equal 0.0.
  bool operator==(const Outcome& other) const {
    // Bit for bit, NaN and -0.0 included.
    return atoms.size() == other.atoms.size() && codes.size() == other.codes.size() &&
           std::memcmp(atoms.data(), other.atoms.data(), atoms.size() * sizeof(double)) == 0 &&
           std::memcmp(codes.data(), other.codes.data(), codes.size() * sizeof(double)) == 0;
  }
};

// The seed is the 5 that the literal runs pass to seedWordFromClock. Options not set here keep
// their defaults, while the literal runs write 0.13 and 3 into UpdateFeature, so the comparison
// also needs the defaults to agree with those two numbers.
kova::TrainingOptions batchOptions(int batch, int threads) {
  kova::TrainingOptions options;
  options.seed = 5;
  options.batch = batch;
  options.threads = threads;
  return options;
}

// iterations counts coded samples, not batches or epochs: 3 * p.N is three epochs. options is
// taken by value so that the count can be set without touching the caller's.
Outcome trainDense(const Problem& p, int iterations, kova::TrainingOptions options) {
  Set atoms(p.K, p.M), codes(p.N, p.K);
  atoms.copyFrom(p.start);
  std::vector<std::vector<int>> lists(static_cast<std::size_t>(p.N));
  options.iterations = iterations;
  kova::trainDecoder(atoms.rows, kova::Codes(codes.rows, lists.data()), p.samples.rows, p.K, p.N,
                     p.M, options);
  return {atoms.values(), codes.values()};
}

Outcome trainSparse(const Problem& p, int iterations, kova::TrainingOptions options) {
  Set atoms(p.K, p.M), codes(p.N, p.K);
  atoms.copyFrom(p.start);
  kova::SparseCodes* held = kova::newSparseCodes(p.N, p.K);
  options.iterations = iterations;
  kova::trainDecoder(atoms.rows, held, p.samples.rows, p.K, p.N, p.M, options);
  // Only the stored entries are written; the other coordinates stay as the new set holds them.
  // This gives the codes the dense layout that Outcome compares.
  for (int s = 0; s < p.N; ++s)
    for (int n = 0; n < kova::sparseCount(held, s); ++n)
      codes.rows[s][kova::sparseIndices(held, s)[n]] = kova::sparseValues(held, s)[n];
  kova::releaseSparseCodes(held);
  return {atoms.values(), codes.values()};
}

// The batch run as written down: batches of `batch` samples within each
// epoch, every sample of a batch coded (UpdateFeature, warm) against a copy
// of the dictionary of the batch's start, then the updates of Update_A,
// UpdateWd and NormalizeWd sample by sample from those codings.
Outcome literalBatchRun(const Problem& p, int iterations, int batch, bool nonNegative) {
  // One residual row for each sample, because the residuals of a whole batch must last until the
  // update loop reads them. The literal statistics run manages with a single row, as its update
  // doesn't use them.
  Set atoms(p.K, p.M), codes(p.N, p.K), frozen(p.K, p.M), residuals(p.N, p.M);
  atoms.copyFrom(p.start);
  std::vector<std::vector<int>> lists(static_cast<std::size_t>(p.N));
  std::vector<double> rates(static_cast<std::size_t>(p.K), 0.0), squares = rates;
  // This word stays the same for the whole run; the words the codings draw from are derived from
  // it below.
  unsigned seedWord = kova::seedWordFromClock(5);
  int done = 0;
  for (unsigned long long epoch = 0; done < iterations; ++epoch) {
    for (int first = 0; first < p.N && done < iterations;) {
      // The smallest of the batch, the rest of the epoch and the rest of the run. With 300 samples
      // and batches of 8, the batch at 296 has 4 samples; in a run of 913, the fourth epoch makes
      // a batch of 8 and then one of 5.
      int size = std::min({batch, p.N - first, iterations - done});
      // The accumulators start again from the epoch's first batch and carry over between the
      // batches within it.
      if (first == 0) kova::Initialize_A(rates.data(), squares.data(), p.K);
      // Codings read this copy and updates write atoms, so no sample of the batch is coded against
      // an atom that another one has moved.
      frozen.copyFrom(atoms);
      for (int s = first; s < first + size; ++s) {
        // The word depends on the epoch and the sample's index, not on the codings made before it.
        // That lets samples be coded in any order, or on any thread, with the same visiting order.
        // UpdateFeature gets the address of a local, so what it leaves there is dropped.
        unsigned seed = kova::batchSeedWord(seedWord, epoch, static_cast<unsigned>(s));
        kova::UpdateFeature(frozen.rows, p.samples.rows[s], residuals.rows[s], codes.rows[s],
                            lists[static_cast<std::size_t>(s)], 0.13, 3, p.K, p.M, nonNegative,
                            &seed);
      }
      // This loop must keep sample order: each update starts from the atoms the previous one left.
      // Within a sample, Update_A comes first because UpdateWd reads the rates, and the atoms of
      // the list are normalized only after they moved.
      for (int s = first; s < first + size; ++s) {
        const std::vector<int>& list = lists[static_cast<std::size_t>(s)];
        kova::Update_A(rates.data(), squares.data(), codes.rows[s], list);
        kova::UpdateWd(atoms.rows, residuals.rows[s], codes.rows[s], rates.data(), list, p.M,
                       nonNegative);
        kova::NormalizeWd(atoms.rows, list, p.M);
      }
      first += size;
      done += size;
    }
  }
  return {atoms.values(), codes.values()};
}

struct BatchCase {
  const char* name;
  int batch, threads;
  int iterations;  // in samples; N = 300
  bool nonNegative;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of BatchCase. Without it a failure would show the bytes of the struct.
void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

class BatchRun : public ::testing::TestWithParam<BatchCase> {};

// Declared ahead because the test below needs it; the definition stands with the other tests of
// the statistics update.
Outcome literalStatisticsRun(const Problem& p, int iterations, int batch, bool nonNegative);

// Both updates against their literal runs.
TEST_P(BatchRun, IsTheLiteralRunOnDenseAndSparseCodes) {
  const BatchCase& c = GetParam();
  Problem p(300, 6, 10);
  kova::TrainingOptions options = batchOptions(c.batch, c.threads);
  options.nonNegative = c.nonNegative;
  // A batch of 1000 becomes 300 here, the whole epoch.
  int batch = std::min(c.batch, p.N);
  for (kova::BatchUpdate update : {kova::BatchUpdate::steps, kova::BatchUpdate::statistics}) {
    options.update = update;
    bool steps = update == kova::BatchUpdate::steps;
    // The literal run is made once for each update and serves as the reference for both ways of
    // holding the codes, so dense and sparse are also shown equal to each other.
    Outcome expected = steps ? literalBatchRun(p, c.iterations, batch, c.nonNegative)
                             : literalStatisticsRun(p, c.iterations, batch, c.nonNegative);
    EXPECT_TRUE(trainDense(p, c.iterations, options) == expected)
        << (steps ? "steps" : "statistics");
    EXPECT_TRUE(trainSparse(p, c.iterations, options) == expected)
        << (steps ? "steps" : "statistics");
  }
}

// The 913 iterations are three epochs and 13 samples more, so that run ends on a batch of 5.
// Batches of 40 leave 20 samples at the end of an epoch, and batches of 150 divide it evenly.
INSTANTIATE_TEST_SUITE_P(
    Cases, BatchRun,
    ::testing::Values(
        // 300 = 37 x 8 + 4: each epoch ends with a short batch.
        BatchCase{"small batches on one thread", 8, 1, 900, false},
        BatchCase{"small batches, the run ending inside an epoch", 8, 3, 913, false},
        // 150 samples are three blocks of coding, each overlapping the
        // update of the one before.
        BatchCase{"batches of several blocks", 150, 4, 600, false},
        BatchCase{"a batch larger than the samples is the epoch", 1000, 2, 600, false},
        BatchCase{"non-negative", 40, 5, 600, true}),
    [](const ::testing::TestParamInfo<BatchCase>& row) {
      // GoogleTest accepts only letters, digits and underscores in these names and wants them
      // unique: "non-negative" becomes "non_negative". Two cases whose names differ only in
      // punctuation would clash.
      std::string name = row.param.name;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST(BatchThreads, EveryThreadCountGivesTheSameBits) {
  Problem p(700, 8, 24);
  // The run on one thread is the reference. 700 = 10 x 64 + 60, so each of the three epochs also
  // has a short last batch.
  Outcome one = trainSparse(p, 3 * p.N, batchOptions(64, 1));
  for (int threads : {2, 7, 15})
    EXPECT_TRUE(trainSparse(p, 3 * p.N, batchOptions(64, threads)) == one) << threads;
}

// The mean objective on threads is the one-thread sum to the bit, over
// more samples than one round of it takes, with a finite dictionary and with
// one that holds a NaN (which takes the dense product).
TEST(BatchThreads, MeanObjectiveOnThreadsIsTheOneThreadSum) {
  // 70001 leaves a remainder of 1 when divided by 2 and by 7, so neither thread count can take
  // equal parts of the samples.
  Problem p(70001, 6, 12);
  kova::SparseCodes* codes = kova::newSparseCodes(p.N, p.K);
  std::mt19937 random(3);
  // One array serves all the samples: it is filled at the two listed coordinates, stored, and put
  // back to zero by clearListed, the way HeldSparse treats its working code.
  std::vector<double> code(static_cast<std::size_t>(p.K), 0.0);
  std::vector<int> list;
  for (int s = 0; s < p.N; ++s) {
    // One index from 0 to 3 and one from 4 to 11, so the list is ascending and free of duplicates
    // without a sort. The elements of a braced list are evaluated from left to right, which fixes
    // which draw goes to which index.
    list = {static_cast<int>(random() % 4), 4 + static_cast<int>(random() % 8)};
    for (int k : list)
      code[static_cast<std::size_t>(k)] = static_cast<double>(random() % 201) / 100.0 - 1.0;
    kova::storeSparseCode(codes, s, code.data(), list);
    kova::clearListed(code.data(), list);
  }
  // The finite case has to come first: the NaN is written into the problem's own atoms and stays
  // there. Atom 3 can be the first index of a code, so samples do use it.
  for (bool finite : {true, false}) {
    if (!finite) p.start.rows[3][2] = std::nan("");
    // The thread count is left out here, which makes this the one-thread sum the others are held
    // against.
    double one = kova::meanObjective(p.start.rows, p.samples.rows, codes, 0.13, p.N, p.M, p.K);
    for (int threads : {2, 7}) {
      double many =
          kova::meanObjective(p.start.rows, p.samples.rows, codes, 0.13, p.N, p.M, p.K, threads);
      // Compared as bytes because in the second round both values may be NaN, and EXPECT_EQ on two
      // NaNs would fail.
      EXPECT_EQ(0, std::memcmp(&one, &many, sizeof one)) << threads << (finite ? "" : ", a NaN");
    }
  }
  kova::releaseSparseCodes(codes);
}

// The coding split into pieces at any points (each with the index of its
// first sample, as workers holding parts of the samples code them) and the
// update from the pieces' codings in sample order give the run's bits.
TEST(BatchPieces, CodedInPiecesAndUpdatedGiveTheRun) {
  Problem p(300, 6, 10);
  // Batches of 70 start at 0, 70, 140, 210 and 280, the last with 20 samples. None of these starts
  // falls on a border of the pieces except 0, so pieces and batches cut across each other.
  const int batch = 70, epochs = 3;
  Set atoms(p.K, p.M);
  atoms.copyFrom(p.start);
  kova::SparseCodes* codes = kova::newSparseCodes(p.N, p.K);
  std::vector<double> rates(static_cast<std::size_t>(p.K), 0.0), squares = rates;
  // The first batch, 0 to 70, meets four pieces: 0 to 1, 1 to 33, 33 to 34 and 34 to 70. The
  // second meets two, 70 to 90 and 90 to 140, and the later ones lie within the last piece.
  std::vector<int> cuts{0, 1, 33, 34, 90, 300};  // the pieces' borders, as workers hold them
  for (int epoch = 0; epoch < epochs; ++epoch) {
    // The caller resets the accumulators at an epoch's start, as the literal run does; between the
    // batches of an epoch they must be kept.
    kova::Initialize_A(rates.data(), squares.data(), p.K);
    for (int first = 0; first < p.N; first += batch) {
      int last = std::min(p.N, first + batch);
      std::vector<double> residuals(static_cast<std::size_t>((last - first) * p.M));
      // One entry more than there are samples: sample n of the batch owns the entries from
      // starts[n] up to, but not including, starts[n + 1]. Codes with 2, 0 and 3 nonzeros give 0,
      // 2, 2, 5.
      std::vector<std::int64_t> starts{0};
      std::vector<int> indices;
      std::vector<double> values;
      for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
        // The part of piece c that lies in this batch, in indices of the whole sample set. For the
        // batch at 70, the piece from 34 to 90 gives 70 to 90, while the piece from 1 to 33 gives
        // 70 to 33 and is skipped.
        int from = std::max(first, cuts[c]), to = std::min(last, cuts[c + 1]);
        if (from >= to) continue;
        // The piece's codes and samples as a worker holds them.
        kova::SparseCodes* piece = kova::newSparseCodes(to - from, p.K);
        std::vector<double> code(static_cast<std::size_t>(p.K), 0.0);
        std::vector<int> list;
        // The codes of the last epoch go into the piece under indices counted from its own start,
        // so that the coding begins warm, as in the unsplit run.
        for (int s = from; s < to; ++s) {
          kova::loadSparseCode(codes, s, code.data(), list);
          kova::storeSparseCode(piece, s - from, code.data(), list);
          kova::clearListed(code.data(), list);
        }
        // The pieces run on 1, 2, 3, 1 and 2 threads, so the result must not depend on the thread
        // count of a piece either.
        kova::TrainingOptions options = batchOptions(batch, static_cast<int>(c % 3) + 1);
        // The pieces of a batch are all coded before updateFromBatch moves the atoms. Samples and
        // codes are indexed from the piece's start, so from is passed as well to tell which
        // samples of the whole set they are. The residuals go to the piece's place in the batch's
        // array: with from = 33, first = 0 and M = 6, at offset 198.
        kova::codeBatch(atoms.rows, p.samples.rows + from, piece, p.K, to - from, p.M,
                        static_cast<unsigned long long>(epoch),
                        static_cast<unsigned long long>(from), options,
                        residuals.data() + static_cast<std::size_t>((from - first) * p.M));
        // Each new code goes two ways: back into codes, for the warm start of the next epoch, and
        // onto the flat arrays for the update. Pieces and samples are both taken in ascending
        // order, which gives the sample order the update needs.
        for (int s = from; s < to; ++s) {
          kova::loadSparseCode(piece, s - from, code.data(), list);
          kova::storeSparseCode(codes, s, code.data(), list);
          for (int k : list) {
            indices.push_back(k);
            values.push_back(code[static_cast<std::size_t>(k)]);
          }
          // Pushed for a sample without nonzeros too; otherwise the codes of the samples after it
          // would be read as those of their predecessors.
          starts.push_back(static_cast<std::int64_t>(indices.size()));
          kova::clearListed(code.data(), list);
        }
        kova::releaseSparseCodes(piece);
      }
      // The pointers are taken only now that the vectors have stopped growing, since a push_back
      // may move their storage. The vectors outlive the call below, which is as long as the
      // pointers are used.
      kova::BatchCodings codings;
      codings.count = last - first;
      codings.starts = starts.data();
      codings.indices = indices.data();
      codings.values = values.data();
      codings.residuals = residuals.data();
      kova::updateFromBatch(atoms.rows, p.K, p.M, rates.data(), squares.data(), codings, false, 3);
    }
  }
  Set dense(p.N, p.K);
  for (int s = 0; s < p.N; ++s)
    for (int n = 0; n < kova::sparseCount(codes, s); ++n)
      dense.rows[s][kova::sparseIndices(codes, s)[n]] = kova::sparseValues(codes, s)[n];
  kova::releaseSparseCodes(codes);
  // The parentheses around the Outcome are needed: the preprocessor doesn't treat braces as
  // grouping, so the comma inside them would split the macro's argument.
  EXPECT_TRUE((Outcome{atoms.values(), dense.values()}) ==
              trainDense(p, epochs * p.N, batchOptions(batch, 2)));
}

TEST(BatchObserver, SeesEveryBatchAndStopsAfterOne) {
  Problem p(300, 6, 10);
  kova::TrainingOptions options = batchOptions(64, 3);
  // Asks for the mean objective, which the observer below expects to be a number when an epoch has
  // ended and NaN after any other batch.
  options.monitor = true;
  std::vector<unsigned long long> seen, epochEnds;
  options.observer = [&](const kova::TrainingProgress& progress) {
    seen.push_back(progress.done);
    if (progress.epochEnded) epochEnds.push_back(progress.done);
    EXPECT_EQ(std::isnan(progress.meanObjective), !progress.epochEnded);
    // Returning false stops the run. 428 = 300 + 2 x 64 is the second batch of the second epoch,
    // so the stop falls inside an epoch.
    return progress.done != 428;
  };
  // Set up by hand instead of with trainDense, because the test needs the TrainingOutcome that
  // trainDense drops.
  Set atoms(p.K, p.M), codes(p.N, p.K);
  atoms.copyFrom(p.start);
  std::vector<std::vector<int>> lists(static_cast<std::size_t>(p.N));
  options.iterations = 3 * p.N;
  kova::TrainingOutcome outcome = kova::trainDecoder(
      atoms.rows, kova::Codes(codes.rows, lists.data()), p.samples.rows, p.K, p.N, p.M, options);
  EXPECT_FALSE(outcome.completed);
  // Batches of 64 within each epoch of 300: 64, 128, 192, 256, 300, 364, 428.
  EXPECT_EQ(seen, (std::vector<unsigned long long>{64, 128, 192, 256, 300, 364, 428}));
  // The second epoch was cut off, so it must not be reported as ended.
  EXPECT_EQ(epochEnds, (std::vector<unsigned long long>{300}));
  // A stopped run is the run of that many codings.
  EXPECT_TRUE((Outcome{atoms.values(), codes.values()}) == trainDense(p, 428, batchOptions(64, 1)));
}

// A batch run stopped after a batch and continued from its state (as a
// checkpoint holds it) makes the bits of the run never stopped, with the
// epoch's objective, tol and the resampling of unused atoms in play.
TEST(BatchState, StoppedAndContinuedIsTheRunNeverStopped) {
  Problem p(300, 6, 40);  // more atoms than the codes use: some are resampled
  kova::TrainingOptions options = batchOptions(64, 3);
  options.iterations = 6 * p.N;
  options.resampleUnused = true;
  options.tol = 1e-9;
  // Runs until done equals stopAt and then, if that stopped it, goes on from the same state,
  // atoms, codes and lists. A stopAt of 0 matches no batch and gives the uninterrupted run.
  // resampled may be null; otherwise it receives the count of resampled atoms at each epoch's end.
  auto run = [&](unsigned long long stopAt, std::vector<unsigned long long>* resampled) {
    Set atoms(p.K, p.M), codes(p.N, p.K);
    atoms.copyFrom(p.start);
    std::vector<std::vector<int>> lists(static_cast<std::size_t>(p.N));
    kova::TrainingState state = kova::freshTrainingState(p.K, options.seed);
    // A copy for this call: its state and observer refer to locals of the lambda and must not be
    // left in the shared options.
    kova::TrainingOptions these = options;
    these.state = &state;
    these.observer = [&](const kova::TrainingProgress& progress) {
      if (progress.epochEnded && resampled != nullptr)
        resampled->push_back(static_cast<unsigned long long>(progress.resampled));
      return progress.done != stopAt;
    };
    kova::Codes into(codes.rows, lists.data());
    kova::TrainingOutcome first =
        kova::trainDecoder(atoms.rows, into, p.samples.rows, p.K, p.N, p.M, these);
    EXPECT_EQ(first.completed, stopAt == 0);
    // iterations is still 6 * N in this second call, so matching the uninterrupted run requires
    // the codings already made to count toward it.
    if (!first.completed)
      kova::trainDecoder(atoms.rows, into, p.samples.rows, p.K, p.N, p.M, these);
    return Outcome{atoms.values(), codes.values()};
  };
  std::vector<unsigned long long> resampled;
  Outcome whole = run(0, &resampled);
  // Guards the test itself: if no atom were resampled in the first epoch, the comparisons below
  // could pass without the resampling having taken part.
  EXPECT_GT(resampled.at(0), 0u);
  // 364 = 300 + 64, after the first batch of the second epoch. The stop at 600 instead falls after
  // the epoch's objective, tol and resampling have had their turn.
  EXPECT_TRUE(run(364, nullptr) == whole);  // inside the second epoch
  EXPECT_TRUE(run(600, nullptr) == whole);  // at an epoch's end
}

// ---------------------------------------------------------------------------
// The statistics update
// ---------------------------------------------------------------------------

kova::TrainingOptions statisticsOptions(int batch, int threads) {
  kova::TrainingOptions options = batchOptions(batch, threads);
  options.update = kova::BatchUpdate::statistics;
  return options;
}

// The statistics run as written down, in plain loops: every epoch visits
// the samples in the shuffled order, in batches of `batch`; each sample of
// a batch is coded warm against a copy of the batch's starting dictionary;
// then the statistics are scaled by (1 - 1/t)^50 and given the batch's
// codes, and one pass over the atoms moves each by them.
Outcome literalStatisticsRun(const Problem& p, int iterations, int batch, bool nonNegative) {
  Set atoms(p.K, p.M), codes(p.N, p.K), frozen(p.K, p.M), residual(1, p.M);
  atoms.copyFrom(p.start);
  std::vector<std::vector<int>> lists(static_cast<std::size_t>(p.N));
  // A gathers the products of codes, K x K, and B the products of codes and samples, K x M. Both
  // last for the whole run; unlike the accumulators of the steps update they aren't reset at an
  // epoch's start.
  std::vector<std::vector<double>> A(static_cast<std::size_t>(p.K),
                                     std::vector<double>(static_cast<std::size_t>(p.K), 0.0));
  std::vector<std::vector<double>> B(static_cast<std::size_t>(p.K),
                                     std::vector<double>(static_cast<std::size_t>(p.M), 0.0));
  unsigned seedWord = kova::seedWordFromClock(5);
  // Drawn once: every epoch visits the samples in this same order.
  std::vector<int> order = kova::shuffledOrder(p.N, seedWord);
  int done = 0;
  // Counts batches over the whole run, across epochs.
  unsigned long long t = 0;
  for (unsigned long long epoch = 0; done < iterations; ++epoch) {
    for (int first = 0; first < p.N && done < iterations;) {
      int size = std::min({batch, p.N - first, iterations - done});
      frozen.copyFrom(atoms);
      for (int n = first; n < first + size; ++n) {
        // n is a place in the order and s the sample found there. Codes, lists and the seed word
        // go by s, so the place of a sample in the order doesn't change its visiting order.
        int s = order[static_cast<std::size_t>(n)];
        unsigned seed = kova::batchSeedWord(seedWord, epoch, static_cast<unsigned>(s));
        kova::UpdateFeature(frozen.rows, p.samples.rows[s], residual.rows[0], codes.rows[s],
                            lists[static_cast<std::size_t>(s)], 0.13, 3, p.K, p.M, nonNegative,
                            &seed);
      }
      // Counted before it is used, so the first batch has t = 1 and a scale of 0, which avoids a
      // division by zero. At t = 2 the scale is 0.5^50, about 9e-16, and at t = 100 it is about
      // 0.6: early batches are forgotten fast, later ones slowly.
      ++t;
      double scale = 1.0;
      // Multiplied out because the results are compared bit for bit, and std::pow may round
      // differently from 50 products.
      for (int n = 0; n < 50; ++n) scale *= 1.0 - 1.0 / static_cast<double>(t);
      // The old statistics are scaled before the batch is added, so the batch's own codes enter
      // with full weight.
      for (int k = 0; k < p.K; ++k) {
        for (double& a : A[static_cast<std::size_t>(k)]) a *= scale;
        for (double& b : B[static_cast<std::size_t>(k)]) b *= scale;
      }
      // Added in visiting order, as floating-point sums depend on the order of their terms. The
      // lists hold the nonzero coordinates, so pairs with a zero factor are left out.
      for (int n = first; n < first + size; ++n) {
        int s = order[static_cast<std::size_t>(n)];
        for (int k : lists[static_cast<std::size_t>(s)]) {
          for (int l : lists[static_cast<std::size_t>(s)])
            A[static_cast<std::size_t>(k)][static_cast<std::size_t>(l)] +=
                codes.rows[s][k] * codes.rows[s][l];
          for (int i = 0; i < p.M; ++i)
            B[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)] +=
                codes.rows[s][k] * p.samples.rows[s][i];
        }
      }
      // The atoms are replaced in place, one after another: atom j is computed from the new atoms
      // before it and the old ones from j on. Another order of the loop would give other bits.
      for (int j = 0; j < p.K; ++j) {
        const std::vector<double>& row = A[static_cast<std::size_t>(j)];
        // An atom that no code has used has 0 on the diagonal; it is left as it is, and the
        // division below is never by zero. Written with a negation so that a NaN is skipped as
        // well.
        if (!(row[static_cast<std::size_t>(j)] > 0.0)) continue;
        // A copy, since B itself must survive for the next batches.
        std::vector<double> moved = B[static_cast<std::size_t>(j)];
        // The sum includes k = j, whose share is given back when the old atom is added below. With
        // one atom, A = 2, B = 3 and an old value of 1: 3 - 2 x 1 = 1, then 1 + 1 / 2 = 1.5, which
        // is B / A.
        for (int k = 0; k < p.K; ++k)
          if (row[static_cast<std::size_t>(k)] != 0.0)
            for (int i = 0; i < p.M; ++i)
              moved[static_cast<std::size_t>(i)] -=
                  row[static_cast<std::size_t>(k)] * atoms.rows[k][i];
        double squares = 0.0;
        // Negative values are cut to 0 before they enter the norm, so the atom has unit length
        // after the cut and not just before it.
        for (int i = 0; i < p.M; ++i) {
          double& value = moved[static_cast<std::size_t>(i)];
          value = atoms.rows[j][i] + value / row[static_cast<std::size_t>(j)];
          if (nonNegative && value < 0.0) value = 0.0;
          squares += value * value;
        }
        // If every value came out 0, for example after the cut, there is nothing to scale, and the
        // atom keeps its old values because moved is not copied back.
        double norm = std::sqrt(squares);
        if (norm != 0.0)
          for (int i = 0; i < p.M; ++i)
            atoms.rows[j][i] = moved[static_cast<std::size_t>(i)] / norm;
      }
      first += size;
      done += size;
    }
  }
  return {atoms.values(), codes.values()};
}

TEST(StatisticsThreads, EveryThreadCountGivesTheSameBits) {
  Problem p(700, 8, 24);
  // Sparse codes and the same problem as in the test of the steps update, so the two differ only
  // in the update.
  Outcome one = trainSparse(p, 3 * p.N, statisticsOptions(64, 1));
  for (int threads : {2, 7})
    EXPECT_TRUE(trainSparse(p, 3 * p.N, statisticsOptions(64, threads)) == one) << threads;
}

TEST(StatisticsOrder, IsAPermutationFixedByTheSeed) {
  for (int N : {1, 2, 1000}) {
    std::vector<int> order = kova::shuffledOrder(N, 77);
    EXPECT_EQ(order, kova::shuffledOrder(N, 77));
    std::vector<int> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (int s = 0; s < N; ++s) EXPECT_EQ(sorted[static_cast<std::size_t>(s)], s);
    // Only checked for the large N: with 1 sample there is a single order, and with 2 a shuffle
    // can well leave them sorted or agree for two seeds.
    if (N == 1000) {
      EXPECT_NE(order, sorted);
      EXPECT_NE(order, kova::shuffledOrder(N, 78));
    }
  }
}

// What the statistics cannot do: a run of single samples, an accumulator
// of the steps update, resampling unused atoms; and a state of one update
// taken up by the other.
TEST(StatisticsRefusals, NameWhatCannotBeDone) {
  Problem p(50, 6, 10);
  // Two states that tell which update they come from: one has codings done but no statistics, the
  // other has batches counted in its statistics.
  kova::TrainingState steps = kova::freshTrainingState(p.K, 5);
  steps.done = 20;
  kova::TrainingState ofStatistics = kova::freshTrainingState(p.K, 5);
  ofStatistics.statistics.batches = 3;
  kova::BatchStatistics statistics;
  std::vector<double> accumulator(static_cast<std::size_t>(p.K), 0.0);
  struct Refused {
    // A part of the message, not the whole of it; the test searches for it in what().
    const char* expected;
    std::function<void(kova::TrainingOptions&)> change;
  };
  // Each case changes options that are otherwise valid for the statistics update. ofStatistics is
  // also of the wrong shape, as the last case shows, so in the earlier cases that use it the
  // refusal they name has to come before the check of the shape.
  const Refused cases[] = {
      {"needs batches of more than one sample", [](kova::TrainingOptions& o) { o.batch = 1; }},
      {"the statistics update takes no accumulator",
       [&](kova::TrainingOptions& o) { o.accumulator = accumulator.data(); }},
      {"cannot resample unused atoms", [](kova::TrainingOptions& o) { o.resampleUnused = true; }},
      {"the training state is of a run with the steps update; this run has the statistics update",
       [&](kova::TrainingOptions& o) { o.state = &steps; }},
      {"the training state is of a run with the statistics update; this run has the steps update",
       [&](kova::TrainingOptions& o) {
         o.update = kova::BatchUpdate::steps;
         o.state = &ofStatistics;
       }},
      {"the steps update takes no statistics",
       [&](kova::TrainingOptions& o) {
         o.update = kova::BatchUpdate::steps;
         o.statistics = &statistics;
       }},
      {"goes on from the state's statistics",
       [&](kova::TrainingOptions& o) {
         o.state = &ofStatistics;
         o.statistics = &statistics;
       }},
      {"the statistics are of another shape than A of K x K and B of K x M (K = 10, M = 6)",
       [&](kova::TrainingOptions& o) { o.state = &ofStatistics; }},
  };
  for (const Refused& c : cases) {
    // Fresh for each case, so that one change doesn't carry into the next.
    kova::TrainingOptions options = statisticsOptions(8, 2);
    c.change(options);
    try {
      trainDense(p, p.N, options);
      // Reached only when the run was not refused. An exception of another type is not caught here
      // and fails the test through GoogleTest.
      ADD_FAILURE() << c.expected;
    } catch (const kova::Error& error) {
      EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
    }
  }
}

// Statistics carried from one run into the next (with the codes and the
// epochs made) go on to the bits of one longer run.
TEST(StatisticsCarried, GoOnToTheLongerRun) {
  Problem p(300, 6, 10);
  // Four epochs in one run on 3 threads, against one and then three epochs on 2 threads below.
  Outcome longer = trainSparse(p, 4 * p.N, statisticsOptions(64, 3));
  Set atoms(p.K, p.M), codes(p.N, p.K);
  atoms.copyFrom(p.start);
  // Shared by both runs: the second must start warm from the codes the first left, as the longer
  // run does in its second epoch.
  kova::SparseCodes* held = kova::newSparseCodes(p.N, p.K);
  kova::BatchStatistics statistics;
  kova::TrainingOptions options = statisticsOptions(64, 2);
  // Both runs use this object: the first leaves its statistics in it, and the second takes them up
  // from there.
  options.statistics = &statistics;
  options.iterations = p.N;
  kova::trainDecoder(atoms.rows, held, p.samples.rows, p.K, p.N, p.M, options);
  EXPECT_EQ(statistics.batches, 5u);  // 64, 128, 192, 256, 300
  options.iterations = 3 * p.N;
  // The epoch goes into the seed word of each coding. Counted from 0 again, the second run would
  // repeat the visiting orders of the first epoch instead of going on to those of the second.
  options.firstEpoch = 1;
  kova::trainDecoder(atoms.rows, held, p.samples.rows, p.K, p.N, p.M, options);
  // The count goes on through both runs: 5 batches in each of 1 + 3 epochs.
  EXPECT_EQ(statistics.batches, 20u);
  for (int s = 0; s < p.N; ++s)
    for (int n = 0; n < kova::sparseCount(held, s); ++n)
      codes.rows[s][kova::sparseIndices(held, s)[n]] = kova::sparseValues(held, s)[n];
  kova::releaseSparseCodes(held);
  EXPECT_TRUE((Outcome{atoms.values(), codes.values()}) == longer);
}

// ---------------------------------------------------------------------------
// The command line
// ---------------------------------------------------------------------------

// A .npy file of N samples of length M from the generator of Problem.
void writeSamples(const std::string& path, int N, int M) {
  // Only the samples are used, so one atom is enough. They are written as Problem normalized them.
  Problem p(N, M, 1);
  std::vector<double> values = p.samples.values();
  kovatest::writeFile(path,
                      kovatest::npyFile("{'descr': '<f8', 'fortran_order': False, 'shape': (" +
                                            std::to_string(N) + ", " + std::to_string(M) + "), }",
                                        kovatest::bytesOf(values)));
}

std::vector<std::string> outputsOf(const std::string& folder) {
  return {kovatest::readFile(folder + "/f.txt"), kovatest::readFile(folder + "/d.txt"),
          kovatest::readFile(folder + "/RandomPatchDictionary.txt")};
}

TEST(BatchCommand, BatchOneIsThePlainRun) {
  TempDir plain, one;
  // The two folders get equal files, so a difference in the outputs can come only from the added
  // --batch 1.
  for (const TempDir* dir : {&plain, &one}) writeSamples(*dir / "s.npy", 200, 8);
  RunResult a =
      kovatest::runKova(plain.path(), {"12", "8", "s.npy", "f.txt", "d.txt", "--seed", "3"});
  RunResult b = kovatest::runKova(
      one.path(), {"12", "8", "s.npy", "f.txt", "d.txt", "--seed", "3", "--batch", "1"});
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(outputsOf(plain.path()), outputsOf(one.path()));
  // The lines but the processor time.
  std::vector<std::string> linesA = kovatest::lines(a.out), linesB = kovatest::lines(b.out);
  // An assertion that ends the test, because the loop below indexes linesB by the length of
  // linesA.
  ASSERT_EQ(linesA.size(), linesB.size());
  for (std::size_t n = 0; n < linesA.size(); ++n)
    if (linesA[n].rfind("Train Decode Time", 0) != 0) {
      EXPECT_EQ(linesA[n], linesB[n]);
    }
}

TEST(BatchCommand, ThreadCountsWriteTheSameFiles) {
  std::vector<std::string> first;
  for (const char* threads : {"1", "2", "7", "15"}) {
    TempDir dir;
    writeSamples(dir / "s.npy", 500, 16);
    RunResult result = kovatest::runKova(
        dir.path(), {"40", "16", "s.npy", "f.txt", "d.txt", "--seed", "3", "--batch", "64",
                     "--threads", threads, "--epochs", "3", "--monitor"});
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<std::string> files = outputsOf(dir.path());
    // The input is read back after the run, so it too has to be the same for every thread count.
    files.push_back(kovatest::readFile(dir / "s.npy"));
    // The first thread count supplies the reference, and the others are compared with it.
    if (first.empty()) first = files;
    EXPECT_EQ(files, first) << "--threads " << threads;
  }
}

TEST(BatchCommand, ThreadsWithoutBatchAreSaidToDoNothing) {
  TempDir dir;
  writeSamples(dir / "s.npy", 50, 4);
  RunResult result = kovatest::runKova(
      dir.path(), {"5", "4", "s.npy", "f.txt", "d.txt", "--seed", "1", "--threads", "4"});
  // The option is ignored with a warning, not refused: the run still succeeds.
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(kovatest::lines(result.err).at(0),
            "kova: warning: --threads 4 has no effect without --batch: the online run codes one "
            "sample at a time");
}

TEST(BatchCommand, StatisticsThreadCountsWriteTheSameFiles) {
  std::vector<std::string> first;
  for (const char* threads : {"1", "2", "7"}) {
    TempDir dir;
    writeSamples(dir / "s.npy", 500, 16);
    RunResult result = kovatest::runKova(
        dir.path(), {"40", "16", "s.npy", "f.txt", "d.txt", "--seed", "3", "--batch", "64",
                     "--update", "statistics", "--threads", threads, "--epochs", "3"});
    ASSERT_EQ(result.status, 0) << result.err;
    if (first.empty()) first = outputsOf(dir.path());
    EXPECT_EQ(outputsOf(dir.path()), first) << "--threads " << threads;
  }
}

TEST(BatchCommand, StatisticsUpdateIsRefusedWhereItCannotApply) {
  struct Refused {
    // Put after the five positional arguments, which are the same in all the cases.
    std::vector<std::string> options;
    const char* message;
  };
  const Refused cases[] = {
      {{"--update", "statistics"}, "kova: --update statistics needs --batch B above 1"},
      {{"--update", "statistics", "--batch", "8", "--resample-unused"},
       "kova: --update statistics cannot be used with --resample-unused"},
      {{"--update", "stats", "--batch", "8"},
       "kova: --update 'stats': expected steps or statistics"},
  };
  for (const Refused& c : cases) {
    TempDir dir;
    writeSamples(dir / "s.npy", 50, 4);
    std::vector<std::string> args{"5", "4", "s.npy", "f.txt", "d.txt"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunResult result = kovatest::runKova(dir.path(), args);
    EXPECT_EQ(result.status, 2) << c.message;
    EXPECT_EQ(kovatest::lines(result.err).at(0), c.message);
    // Only the input is in the folder: the refusal comes before any output file is left there.
    EXPECT_EQ(kovatest::folderListing(dir.path()), (std::vector<std::string>{"s.npy"}));
  }
}

TEST(BatchCommand, CtrlCEndsABatchRunOnThreadsAndWritesNoResult) {
  TempDir dir;
  writeSamples(dir / "s.npy", 4000, 64);
  // Started takes the whole command line, the program first, where runKova is given only the
  // arguments. The 100000 epochs keep the run from ending by itself before the signal.
  kovatest::Started kova(
      dir.path(), {kovatest::kovaBinary(), "256", "64", "s.npy", "f.txt", "d.txt", "--batch", "64",
                   "--threads", "4", "--epochs", "100000"});
  // 4000 iterations are one pass over the samples, so the signal arrives when training is under
  // way on its threads, not during the start.
  ASSERT_TRUE(kova.waitForOutput("4000 iterations finished"));
  kova.signal(SIGINT);
  RunResult result = kova.finish();
  // The shell's convention for a program ended by a signal: SIGINT is 2, so the status is 130.
  EXPECT_EQ(result.status, 128 + SIGINT);
  // The initial dictionary is there although the run was cut short; f.txt and d.txt are not, and
  // no partly written file may be left beside them.
  EXPECT_EQ(kovatest::folderListing(dir.path()),
            (std::vector<std::string>{"RandomPatchDictionary.txt", "s.npy"}));
}

}  // namespace
