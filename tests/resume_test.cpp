// Stopping and going on: a training run stopped anywhere and resumed from
// its state or its checkpoint file makes the bits of the run never stopped;
// a checkpoint of another run, or a damaged one, is refused with the reason.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kova/kova.h"
#include "support.h"

namespace {

using kovatest::failureOf;
using kovatest::readFile;
using kovatest::RunResult;
using kovatest::TempDir;
using kovatest::writeFile;

// The three sizes differ, so a mix-up of rows and columns can show in the results. A whole run is
// kEpochs * N = 28 codings, which lets the stop points below be written as sums of N.
constexpr int K = 5, M = 6, N = 7, kEpochs = 4;

// Prepared samples with two zero ones (as constant patches are once
// centred), so that resampling has atoms to replace.
double** makeSamples() {
  double** samples = kova::newVectorSet(N, M, true, "samples");
  for (int s = 0; s < N; ++s)
    for (int i = 0; i < M; ++i)
      samples[s][i] = s == 2 || s == 5 ? 0.0 : std::sin(1.7 * s + 0.9 * i * (s + 1)) + 0.1 * i;
  // Comes before the atoms are copied, so TrainingRun starts its dictionary from the processed
  // samples, not from the raw sines.
  kova::SampleNormalization(samples, N, M, false);
  return samples;
}

// A training run's dictionary (starting from samples 0, 2, 3, 5, 6: two zero
// atoms), sparse codes and state, released with the object.
struct TrainingRun {
  // Builds its own samples from the same formula each time, so two runs share no memory yet begin
  // from equal bits. The body relies on samples and dictionary both being set up by the
  // initialisers before it.
  TrainingRun()
      : samples(makeSamples()),
        dictionary(kova::newVectorSet(K, M, true, "atoms")),
        codes(kova::newSparseCodes(N, K)) {
    // Atom k starts as sample drawn[k], so atoms 1 and 3 are the copies of samples 2 and 5.
    const int drawn[K] = {0, 2, 3, 5, 6};
    for (int k = 0; k < K; ++k) std::memcpy(dictionary[k], samples[drawn[k]], M * sizeof(double));
  }
  // The object owns all three raw pointers. Copying is deleted below because a copy would release
  // the same memory a second time.
  ~TrainingRun() {
    kova::clearSample(N, samples);
    kova::clearDictionary(K, dictionary);
    kova::releaseSparseCodes(codes);
  }
  TrainingRun(const TrainingRun&) = delete;
  TrainingRun& operator=(const TrainingRun&) = delete;

  // Trains up to `stopAfter` codings (0: to the end) from `state`.
  kova::TrainingOutcome train(kova::TrainingOptions options, kova::TrainingState& state,
                              unsigned long long stopAfter = 0) {
    // Options are taken by value, so these settings leave the caller's copy alone and replace
    // whatever it held for iterations, state and observer. The total stays 28 even for a run that
    // is to be stopped early; the stop comes from the observer.
    options.iterations = kEpochs * N;
    options.state = &state;
    // Returning false ends the training. The test is for equality, so stopAfter has to be a count
    // the observer is really called with: with batches of 3 that means the end of a batch, such as
    // 3, 6, 7 or 10. A count that is never reported lets the run go to its end.
    options.observer = [&](const kova::TrainingProgress& progress) {
      return progress.done != stopAfter;
    };
    return kova::trainDecoder(dictionary, codes, samples, K, N, M, options);
  }
  // The bits of the dictionary and of the codes.
  std::string bits() const {
    // Raw bytes are compared instead of doubles, so 0.0 and -0.0 count as different and a NaN
    // equals the same NaN. No rounding difference is tolerated.
    std::string all;
    for (int k = 0; k < K; ++k)
      all.append(reinterpret_cast<const char*>(dictionary[k]), M * sizeof(double));
    for (int s = 0; s < N; ++s) {
      int count = kova::sparseCount(codes, s);
      // The count goes in front of each sample's code to keep the codes apart: a nonzero that
      // moves from one sample to the next changes the string.
      all += std::to_string(count) + ":";
      all.append(reinterpret_cast<const char*>(kova::sparseIndices(codes, s)),
                 static_cast<std::size_t>(count) * sizeof(int));
      all.append(reinterpret_cast<const char*>(kova::sparseValues(codes, s)),
                 static_cast<std::size_t>(count) * sizeof(double));
    }
    return all;
  }

  double** samples;
  double** dictionary;
  kova::SparseCodes* codes;
};

// Names and values are plain text, passed to both save and load. The tests below train with other
// settings than these, such as a lambda of 0.05, because the identity is compared with the
// identity and not with the options. K has to agree with the constant above, since the file also
// stores K as a number.
const kova::RunIdentity kIdentity{{"K", "5"}, {"--lambda", "0.13"}, {"--seed", "9"}};

struct ResumeCase {
  const char* name;
  unsigned long long stopAfter;  // codings before the stop
  std::function<void(kova::TrainingOptions&)> options;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the bytes of the struct.
void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

// Batches of 3 moved by the statistics update, on `threads` threads.
std::function<void(kova::TrainingOptions&)> statisticsUpdate(int threads) {
  // The thread count is captured by value because the returned function outlives this call.
  return [threads](kova::TrainingOptions& o) {
    o.batch = 3;
    o.threads = threads;
    o.update = kova::BatchUpdate::statistics;
  };
}

// Each case sets a stop point and a change to the common options; the one test body below serves
// them all.
class ResumedRun : public ::testing::TestWithParam<ResumeCase> {};

// The run is stopped after `stopAfter` codings, saved to a checkpoint file,
// read back into a fresh run and finished there.
TEST_P(ResumedRun, MakesTheBitsOfTheRunNeverStopped) {
  kova::TrainingOptions options;
  options.seed = 9;
  options.lambda = 0.05;
  // Applied after the common settings, so a case can override them.
  GetParam().options(options);

  // The reference run has no stop point, so it goes on until its iterations are used up or its tol
  // is met.
  TrainingRun whole;
  kova::TrainingState wholeState = kova::freshTrainingState(K, options.seed);
  kova::TrainingOutcome unstopped = whole.train(options, wholeState);

  TempDir dir;
  std::string path = dir / "run.ckpt";
  {
    // The inner scope destroys the first run and its state before the resumed one is built,
    // leaving the file as the one link between them.
    TrainingRun first;
    kova::TrainingState state = kova::freshTrainingState(K, options.seed);
    first.train(options, state, GetParam().stopAfter);
    kova::saveCheckpoint(path.c_str(), kIdentity, first.dictionary, K, M, first.codes, state);
  }
  TrainingRun resumed;
  kova::TrainingState state = kova::freshTrainingState(K, 12345);  // all replaced by the file's
  // Also overwrites the dictionary and codes that the constructor set up. Without that the resumed
  // run would go on from the starting atoms.
  kova::loadCheckpoint(path.c_str(), kIdentity, resumed.dictionary, K, M, resumed.codes, state);
  kova::TrainingOutcome outcome = resumed.train(options, state);
  EXPECT_EQ(resumed.bits(), whole.bits());
  // Matters most where tol ends the run: with AtConvergence the stop falls on the very epoch that
  // converged, and the resumed run still has to report it. The count of codings below then shows
  // that it did not train on, staying at 14 as in the whole run.
  EXPECT_EQ(outcome.converged, unstopped.converged);
  EXPECT_EQ(state.done, wholeState.done);
}

// The stops cover the places where state could get lost: inside an epoch (N - 1 = 6, 2 * N + 3 =
// 17), on its edge (7, 14) and after the last coding (28). The statistics cases stop at 3, 10, 14,
// 20 and 28, which are all ends of a batch when an epoch of 7 is cut into 3, 3 and 1.
INSTANTIATE_TEST_SUITE_P(
    StopPoints, ResumedRun,
    ::testing::Values(
        ResumeCase{"AfterTheFirstCoding", 1, [](kova::TrainingOptions&) {}},
        ResumeCase{"BeforeAnEpochsLastCoding", N - 1, [](kova::TrainingOptions&) {}},
        ResumeCase{"AtAnEpochsEnd", N, [](kova::TrainingOptions&) {}},
        ResumeCase{"MidRun", 2 * N + 3, [](kova::TrainingOptions&) {}},
        ResumeCase{"AtTheEnd", kEpochs* N, [](kova::TrainingOptions&) {}},
        ResumeCase{"ResamplingMidEpoch", N + 4,
                   [](kova::TrainingOptions& o) { o.resampleUnused = true; }},
        ResumeCase{"ResamplingAtAnEpochsEnd", 2 * N,
                   [](kova::TrainingOptions& o) { o.resampleUnused = true; }},
        ResumeCase{"NonNegativeResampling", N + 2,
                   [](kova::TrainingOptions& o) {
                     o.resampleUnused = true;
                     o.nonNegative = true;
                   }},
        // A tol that ends the run after its second epoch: stopped before,
        // and at, the epoch that converged.
        ResumeCase{"BeforeConvergence", N + 3, [](kova::TrainingOptions& o) { o.tol = 1e9; }},
        ResumeCase{"AtConvergence", 2 * N, [](kova::TrainingOptions& o) { o.tol = 1e9; }},
        // Batches of 3, 3 and 1 an epoch: stopped after a batch.
        ResumeCase{"StatisticsMidEpoch", N + 3, statisticsUpdate(1)},
        ResumeCase{"StatisticsAtAnEpochsEnd", 2 * N, statisticsUpdate(1)},
        ResumeCase{"StatisticsOnThreadsMidEpoch", 2 * N + 6, statisticsUpdate(3)},
        ResumeCase{"StatisticsOnThreadsAfterTheFirstBatch", 3, statisticsUpdate(3)},
        ResumeCase{"StatisticsAtTheEnd", kEpochs* N, statisticsUpdate(2)}));

// ---------------------------------------------------------------------------
// Damaged and foreign checkpoints
// ---------------------------------------------------------------------------

// FNV-1a of the bytes, as the file's last 8 bytes hold it.
void resealed(std::string& file) {
  // Starts from the offset basis of 64-bit FNV-1a and multiplies by its prime. The file needs at
  // least 8 bytes, or the positions written below would wrap round.
  std::uint64_t h = 0xCBF29CE484222325ull;
  // Leaves out the last 8 bytes, which hold the checksum itself. The cast to unsigned char keeps
  // bytes of 0x80 and above from being sign-extended into the upper bits of the hash.
  for (std::size_t i = 0; i + 8 < file.size(); ++i)
    h = (h ^ static_cast<unsigned char>(file[i])) * 0x100000001B3ull;
  // Lowest byte first, whatever the byte order of the machine running the test.
  for (std::size_t b = 0; b < 8; ++b) file[file.size() - 8 + b] = static_cast<char>(h >> (8 * b));
}

// Overwrites four bytes in place, lowest first, so the file keeps its length and the offsets
// computed below stay valid. The four bytes from `at` must lie inside the file.
void putU32(std::string& file, std::size_t at, std::uint32_t value) {
  for (std::size_t b = 0; b < 4; ++b) file[at + b] = static_cast<char>(value >> (8 * b));
}

// Where the parts of a checkpoint of kIdentity for this run begin.
std::size_t afterIdentity() {
  // The magic takes 8 bytes, the version 4 and the number of fields 4, so the first field starts
  // at 16. Each field is a length and its text, for the name and then for the value: 10 bytes for
  // K, 20 for --lambda and 15 for --seed, which gives 16 + 45 = 61.
  std::size_t at = 8 + 4 + 4;
  for (const auto& field : kIdentity) at += 4 + field.first.size() + 4 + field.second.size();
  return at;
}
// At 61 + 24 = 85. The block it skips begins with K as a 32-bit number; the first of the two flag
// bytes found here is the converged flag.
std::size_t flagsAt() { return afterIdentity() + 12 + 8 + 4; }
// At 85 + 18 = 103, the first of the accumulated squares.
std::size_t accumulatorAt() { return flagsAt() + 2 + 16; }
// `used` tells whether the file has one byte per atom for resampling. With it the first code is at
// 103 + 80 + 5 + 240 + 8 = 436. The last 8 of these bytes hold the total of nonzeros, which is why
// a case below writes at this offset minus 8.
std::size_t firstCodeAt(bool used) {
  return accumulatorAt() + 16 * K + (used ? K : 0) + 8 * K * M + 8;
}

// The change works on the whole file held in a string. One that alters a value and is meant to get
// past the checksum has to call resealed as its last step.
struct Damage {
  const char* name;
  std::function<void(std::string&)> change;
  std::string message;  // the part of the failure that names the damage
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

// The checkpoint of a run with `options` stopped after N + 3 codings,
// damaged as `damage` says, is refused naming the file and the damage.
void expectRefused(kova::TrainingOptions options, const Damage& damage) {
  TempDir dir;
  std::string path = dir / "run.ckpt";
  {
    TrainingRun run;
    // The options are a copy; the seed is set to match the state and the identity, which both say
    // 9.
    options.seed = 9;
    kova::TrainingState state = kova::freshTrainingState(K, 9);
    // N + 3 = 10 is a coding inside the second epoch and also the end of a batch of 3, so the same
    // stop serves both kinds of update.
    run.train(options, state, N + 3);
    kova::saveCheckpoint(path.c_str(), kIdentity, run.dictionary, K, M, run.codes, state);
  }
  std::string file = readFile(path);
  damage.change(file);
  writeFile(path, file);

  // A new run and a plain state take the load, so nothing of the saved run is at hand when the
  // file is read.
  TrainingRun run;
  kova::TrainingState state;
  std::string failure = failureOf([&] {
    kova::loadCheckpoint(path.c_str(), kIdentity, run.dictionary, K, M, run.codes, state);
  });
  // The path and the reason are looked for separately, so a case needs to give just the part of
  // the message that tells its damage from the others.
  EXPECT_NE(failure.find(path + ": "), std::string::npos) << failure;
  EXPECT_NE(failure.find(damage.message), std::string::npos) << failure;
}

class DamagedCheckpoint : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedCheckpoint, IsRefusedWithOneClearReason) {
  kova::TrainingOptions options;
  // Resampling puts the per-atom bytes into the file, which the cases below count on when they
  // call firstCodeAt(true).
  options.resampleUnused = true;
  expectRefused(options, GetParam());
}

// The cases also fix the order of the checks. LaterVersion is not sealed again, so its checksum is
// wrong too, yet the version is what has to be named: it is checked before the checksum. A file
// too short to hold the header is reported as cut short, while a cut further on shows up as a
// checksum that does not match.
INSTANTIATE_TEST_SUITE_P(
    Faults, DamagedCheckpoint,
    ::testing::Values(
        Damage{"Empty", [](std::string& f) { f.clear(); }, "not a kova checkpoint"},
        Damage{"OtherFile", [](std::string& f) { f = "1 2 3\n4 5 6\n"; }, "not a kova checkpoint"},
        Damage{"CutInTheMagic", [](std::string& f) { f.resize(5); }, "cut short after 5 bytes"},
        Damage{"CutAfterTheVersion", [](std::string& f) { f.resize(14); }, "cut short"},
        Damage{"CutInTheCodes", [](std::string& f) { f.resize(f.size() - 20); },
               "checksum does not match"},
        Damage{"OneByteLess", [](std::string& f) { f.pop_back(); }, "checksum does not match"},
        Damage{"OneByteMore", [](std::string& f) { f.push_back('x'); }, "checksum does not match"},
        Damage{"FlippedBit", [](std::string& f) { f[f.size() / 2] ^= 4; },
               "checksum does not match"},
        Damage{"LaterVersion", [](std::string& f) { putU32(f, 8, 2); },
               "a checkpoint of version 2; this kova reads version 1"},
        // Sealed again, so that only the reader's checks of the values stand.
        Damage{"HugeIdentity",
               [](std::string& f) {
                 // Offset 12 holds the number of fields. The value is the largest signed 32-bit
                 // number, far more fields than the file has bytes.
                 putU32(f, 12, 0x7FFFFFFF);
                 resealed(f);
               },
               "an identity of 2147483647 fields"},
        Damage{"FieldBeyondTheFile",
               [](std::string& f) {
                 // Offset 16 holds the length of the first field's name. The value is chosen near
                 // the top of 32 bits: added to the position 20 after it, it makes 4294967300,
                 // which would wrap to 4 in 32-bit arithmetic and seem to fit in the file.
                 putU32(f, 16, 0xFFFFFFF0);
                 resealed(f);
               },
               "a field's name of 4294967280 bytes"},
        Damage{"OtherK",
               [](std::string& f) {
                 // K is in the file twice, as text in the identity and as a number after it. The
                 // number alone is changed here, so the two disagree.
                 putU32(f, afterIdentity(), 6);
                 resealed(f);
               },
               "K is 6 where the identity says 5"},
        Damage{"FlagNeitherZeroNorOne",
               [](std::string& f) {
                 f[flagsAt()] = 2;
                 resealed(f);
               },
               "the converged flag is 2"},
        Damage{"NegativeAccumulator",
               [](std::string& f) {
                 // The last byte of a little-endian double holds its sign and the top of its
                 // exponent. 0xBF there makes the value negative, and neither zero, infinite nor
                 // NaN, whatever the other seven bytes are.
                 f[accumulatorAt() + 7] = static_cast<char>(0xBF);  // -1.x
                 resealed(f);
               },
               "the accumulated squares hold a negative value"},
        Damage{"CodeCountBeyondK",
               [](std::string& f) {
                 // One more than K, the smallest count that has to be refused.
                 putU32(f, firstCodeAt(true), 6);
                 resealed(f);
               },
               "code 0 has 6 nonzeros, more than K = 5"},
        Damage{"CodeCountBeyondTheFile",
               [](std::string& f) {
                 // Changes the low half of the total of nonzeros, at 436 - 8 = 428, while the
                 // codes after it stay as they were.
                 putU32(f, firstCodeAt(true) - 8, 0xFFFFFFFF);
                 resealed(f);
               },
               "the nonzeros go beyond the end of the file"},
        Damage{"CoordinateBeyondK",
               [](std::string& f) {
                 // Skips the count of code 0 and overwrites its first coordinate. Coordinates run
                 // from 0 to 4, so 5 is the first one out of range. Code 0 must have a nonzero for
                 // these bytes to be a coordinate at all.
                 putU32(f, firstCodeAt(true) + 4, 5);
                 resealed(f);
               },
               "code 0 lists coordinate 5 out of ascending order or beyond K = 5"},
        Damage{"ZeroAmongTheNonzeros",
               [](std::string& f) {
                 // The lowest byte is enough to read the count, since a code has at most K = 5
                 // nonzeros.
                 std::size_t count = static_cast<unsigned char>(f[firstCodeAt(true)]);
                 // In a code the 4-byte coordinates come first and the 8-byte values after them.
                 // With 2 nonzeros the first value would be at 436 + 4 + 8 = 448.
                 std::size_t value = firstCodeAt(true) + 4 + 4 * count;
                 for (std::size_t b = 0; b < 8; ++b) f[value + b] = 0;
                 resealed(f);
               },
               "code 0 holds a zero among its nonzeros"}));

// The statistics close a checkpoint of the statistics update: t (u64), A
// (K x K) and B (K x M), then the checksum.
std::size_t statisticsAt(const std::string& file) {
  // Counted back from the end because the codes in front vary in length: 8 bytes of checksum, 8 *
  // (25 + 30) = 440 of A and B, and 8 of t, so 456 before the end. It holds just while the file
  // has its full length, so a change that resizes the file must take the offset first.
  return file.size() - 8 - 8 * (K * K + K * M) - 8;
}
// Passes over t and the 200 bytes of A, which puts B 248 bytes before the end.
std::size_t statisticsBAt(const std::string& file) { return statisticsAt(file) + 8 + 8 * K * K; }

// The copy into an integer gives the exact bits of the double, so a NaN or an infinity can be
// written as well.
void putF64(std::string& file, std::size_t at, double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  for (std::size_t b = 0; b < 8; ++b) file[at + b] = static_cast<char>(bits >> (8 * b));
}

class DamagedStatistics : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedStatistics, IsRefusedWithOneClearReason) {
  kova::TrainingOptions options;
  // statisticsUpdate returns a function, which is applied to the options at once. Stopped after 10
  // codings, the run has done four batches: 3, 3, 1 and 3.
  statisticsUpdate(2)(options);
  expectRefused(options, GetParam());
}

// Sealed again, so that only the reader's checks of the values stand.
INSTANTIATE_TEST_SUITE_P(
    Faults, DamagedStatistics,
    ::testing::Values(Damage{"CutShort",
                             [](std::string& f) {
                               // Takes out the last value of B and keeps the 8 checksum bytes at
                               // the end, so that sealing the file again has a place to write.
                               f.erase(f.size() - 16, 8);
                               resealed(f);
                             },
                             "the statistics go beyond the end of the file"},
                      Damage{"CutInTheCount",
                             [](std::string& f) {
                               // Keeps the first 4 of the 8 bytes of t and removes the rest up to
                               // the checksum, which is 456 - 12 = 444 bytes. Both arguments are
                               // worked out before the string shrinks.
                               f.erase(statisticsAt(f) + 4, f.size() - 8 - statisticsAt(f) - 4);
                               resealed(f);
                             },
                             "the statistics' batch count go beyond the end of the file"},
                      Damage{"BytesAfterThem",
                             [](std::string& f) {
                               // Put in front of the checksum; added at the very end, the bytes
                               // would be taken for part of it.
                               f.insert(f.size() - 8, 3, 'x');
                               resealed(f);
                             },
                             "3 bytes after the statistics"},
                      Damage{"HugeK",
                             [](std::string& f) {
                               // The reader has to compare K with the identity before it works out
                               // the size of the statistics: 8 * K * K for this value is about 2
                               // to the 65th, more than 64 bits hold.
                               putU32(f, afterIdentity(), 0x7FFFFFFF);
                               resealed(f);
                             },
                             "K is 2147483647 where the identity says 5"},
                      Damage{"NoBatches",
                             [](std::string& f) {
                               for (std::size_t b = 0; b < 8; ++b) f[statisticsAt(f) + b] = 0;
                               resealed(f);
                             },
                             "statistics of 0 batches"},
                      Damage{"NaNInA",
                             [](std::string& f) {
                               // Entry 3 of A is row 0, column 3. Its mirror entry stays as it
                               // was, so A is no longer symmetric either, but the message has to
                               // name the NaN: finite values are checked before symmetry.
                               putF64(f, statisticsAt(f) + 8 + 8 * 3, std::nan(""));
                               resealed(f);
                             },
                             "the statistics A hold nan"},
                      Damage{"InfinityInB",
                             [](std::string& f) {
                               // Entry 7 of B with rows of M = 6 is row 1, column 1.
                               putF64(f, statisticsBAt(f) + 8 * 7, -HUGE_VAL);
                               resealed(f);
                             },
                             "the statistics B hold -inf"},
                      Damage{"NegativeDiagonal",
                             [](std::string& f) {
                               // A step of K + 1 = 6 entries from the start of A lands on row 1,
                               // column 1, the diagonal entry of atom 1.
                               putF64(f, statisticsAt(f) + 8 + 8 * (K + 1), -0.5);
                               resealed(f);
                             },
                             "the statistics A hold a negative diagonal entry (atom 1)"},
                      Damage{"ASkewed",
                             [](std::string& f) {
                               // Changes row 0, column 2 and leaves row 2, column 0 alone. The
                               // value is finite and off the diagonal, so the earlier checks let
                               // it pass.
                               putF64(f, statisticsAt(f) + 8 + 8 * 2, 0.125);
                               resealed(f);
                             },
                             "the statistics A are not symmetric (row 0, column 2)"}));

// `run` is the identity given to the load, while the file always carries kIdentity. `message` is
// the end of the failure, after the words common to the cases.
struct Foreign {
  const char* name;
  kova::RunIdentity run;
  std::string message;
};

void PrintTo(const Foreign& f, std::ostream* os) { *os << f.name; }

class ForeignCheckpoint : public ::testing::TestWithParam<Foreign> {};

TEST_P(ForeignCheckpoint, NamesTheSettingThatDiffers) {
  TempDir dir;
  std::string path = dir / "run.ckpt";
  TrainingRun run;
  // The state is saved untrained, since the comparison of identities is all that is at stake here.
  kova::TrainingState state = kova::freshTrainingState(K, 9);
  kova::saveCheckpoint(path.c_str(), kIdentity, run.dictionary, K, M, run.codes, state);
  std::string failure = failureOf([&] {
    kova::loadCheckpoint(path.c_str(), GetParam().run, run.dictionary, K, M, run.codes, state);
  });
  // The whole text is compared, not a part of it as for the damaged files.
  EXPECT_EQ(failure, "input: " + path + ": the checkpoint is of a run " + GetParam().message);
}

// Covers the three ways two identities can differ: another value, a field missing from the
// checkpoint, and a field missing from this run.
INSTANTIATE_TEST_SUITE_P(
    Faults, ForeignCheckpoint,
    ::testing::Values(Foreign{"OtherValue",
                              {{"K", "5"}, {"--lambda", "0.2"}, {"--seed", "9"}},
                              "with --lambda 0.13; this run has --lambda 0.2"},
                      Foreign{"FieldItHasNot",
                              {{"K", "5"}, {"--lambda", "0.13"}, {"--seed", "9"}, {"--batch", "8"}},
                              "without --batch; this run has --batch 8"},
                      Foreign{"FieldThisRunHasNot",
                              {{"K", "5"}, {"--lambda", "0.13"}},
                              "with --seed 9; this run has no --seed"}));

TEST(CheckpointOfAState, IsNotWrittenWithStatisticsItsReaderWouldRefuse) {
  TempDir dir;
  std::string path = dir / "run.ckpt";
  TrainingRun run;
  kova::TrainingState state = kova::freshTrainingState(K, 9);
  // Claims one batch while the matrices have no entries, which the reader could not match with K x
  // K and K x M.
  state.statistics.batches = 1;  // and no A nor B
  std::string failure = failureOf([&] {
    kova::saveCheckpoint(path.c_str(), kIdentity, run.dictionary, K, M, run.codes, state);
  });
  EXPECT_NE(failure.find("cannot write checkpoint " + path +
                         ": the training state holds "
                         "statistics of another shape than K x K and K x M"),
            std::string::npos)
      << failure;
  // The refusal must not leave an empty or half-written file under the checkpoint's name.
  EXPECT_FALSE(kovatest::fileExists(path));
}

// ---------------------------------------------------------------------------
// The program
// ---------------------------------------------------------------------------

// A sample file of 400 samples of length 16 from the example maker.
class ResumingProgram : public ::testing::Test {
 protected:
  // A failed assertion here makes GoogleTest skip the test body, so no test runs on missing
  // samples.
  void SetUp() override {
    RunResult made =
        kovatest::run(dir.path(), {kovatest::makeExampleBinary(), "samples.txt", "planted.txt",
                                   "12", "16", "400", "3", "0.05", "7"});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  // The command line of a run in a folder beside the samples, with `extra`.
  static std::vector<std::string> command(const std::vector<std::string>& extra) {
    // Each run works in a folder of its own one level below the samples. The samples are therefore
    // reached through the parent, while the output names are relative and land in the run's
    // folder, so runs do not overwrite each other's files.
    std::vector<std::string> args{
        kovatest::kovaBinary(), "12",     "16", "../samples.txt", "features.txt",
        "dictionary.txt",       "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  RunResult train(const std::string& folder, const std::vector<std::string>& extra) {
    return kovatest::run(folder, command(extra));
  }
  std::string folder(const std::string& name) {
    std::string path = dir / name;
    kovatest::run(dir.path(), {"mkdir", "-p", path});
    return path;
  }
  // The output files of a run, in one string.
  static std::string outputs(const std::string& folder) {
    return readFile(folder + "/RandomPatchDictionary.txt") + readFile(folder + "/dictionary.txt") +
           readFile(folder + "/features.txt");
  }
  TempDir dir;
};

// TestWithParam would bring in a second ::testing::Test base beside the one of ResumingProgram, so
// the parameter comes from the interface class alone.
class InterruptedProgram : public ResumingProgram,
                           public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(InterruptedProgram, SavesItsCheckpointAndResumesToTheSameFiles) {
  std::string whole = folder("whole"), parts = folder("parts");
  // 400 epochs of 400 samples are 160000 codings, which leaves time for the signal to arrive
  // before the end.
  std::vector<std::string> run{"--seed", "4", "--epochs", "400"};
  run.insert(run.end(), GetParam().begin(), GetParam().end());
  ASSERT_EQ(train(whole, run).status, 0);

  std::vector<std::string> args{"--checkpoint", "run.ckpt", "--checkpoint-every", "100"};
  args.insert(args.end(), run.begin(), run.end());
  // Starts the program without waiting for it, so that it can be signalled while it trains.
  kovatest::Started started(parts, command(args));
  // Somewhere after the first epoch.
  ASSERT_TRUE(started.waitForOutput("400 iterations finished"));
  started.signal(SIGINT);
  RunResult stopped = started.finish();
  if (stopped.status != 0) {  // a run that ended before the signal is just as good
    // 128 plus the signal's number is the shell's convention for a process ended by a signal.
    EXPECT_EQ(stopped.status, 128 + SIGINT);
    EXPECT_NE(stopped.err.find("; run.ckpt holds the run: the same command with --resume run.ckpt"),
              std::string::npos)
        << stopped.err;
    // With no features from the stopped run, the features compared at the end can only come from
    // the resumed one.
    EXPECT_FALSE(kovatest::fileExists(parts + "/features.txt"));
  }
  // Repeats the settings of the interrupted run and adds --resume. If the run had ended before the
  // signal, its checkpoint is resumed all the same and has to lead to the same files.
  std::vector<std::string> resume = run;
  resume.insert(resume.end(),
                {"--checkpoint", "run.ckpt", "--checkpoint-every", "100", "--resume", "run.ckpt"});
  RunResult resumed = train(parts, resume);
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_NE(resumed.out.find("Resume from run.ckpt after "), std::string::npos);
  EXPECT_EQ(outputs(parts), outputs(whole));
}

// Each set of options goes to the whole, the interrupted and the resumed run alike.
INSTANTIATE_TEST_SUITE_P(
    Modes, InterruptedProgram,
    ::testing::Values(
        std::vector<std::string>{"--resample-unused"},
        std::vector<std::string>{"--resample-unused", "--batch", "16", "--threads", "3"},
        std::vector<std::string>{"--batch", "16", "--update", "statistics"},
        std::vector<std::string>{"--batch", "16", "--update", "statistics", "--threads", "3"}));

// tests/data/checkpoint/earlier.ckpt was written by the kova before the
// statistics update's checkpoints (the samples of `make-example samples.txt
// planted.txt 6 8 40 2 0.05 7`, then `kova 6 8 samples.txt features.txt
// dictionary.txt --seed 4 --epochs 2 --checkpoint earlier.ckpt`): it still
// loads and goes on to the files of the longer run.
TEST(EarlierCheckpoint, GoesOnToTheFilesOfTheRunNeverStopped) {
  TempDir dir;
  RunResult made = kovatest::run(dir.path(), {kovatest::makeExampleBinary(), "samples.txt",
                                              "planted.txt", "6", "8", "40", "2", "0.05", "7"});
  ASSERT_EQ(made.status, 0) << made.err;
  std::string whole = dir / "whole", resumed = dir / "resumed";
  kovatest::run(dir.path(), {"mkdir", whole, resumed});
  writeFile(resumed + "/earlier.ckpt", readFile(kovatest::dataDir() + "/checkpoint/earlier.ckpt"));
  std::vector<std::string> args{
      "6",        "8", "../samples.txt", "features.txt", "dictionary.txt", "--quiet", "--seed", "4",
      "--epochs", "5"};
  ASSERT_EQ(kovatest::runKova(whole, args).status, 0);
  // Added after the whole run has used the list, so both runs have the same settings up to this
  // point.
  args.insert(args.end(), {"--resume", "earlier.ckpt"});
  RunResult run = kovatest::runKova(resumed, args);
  ASSERT_EQ(run.status, 0) << run.err;
  // 80 iterations are the 2 epochs of 40 samples in the stored file; 3 of the 5 epochs are left to
  // do.
  EXPECT_NE(run.out.find("Resume from earlier.ckpt after 80 iterations"), std::string::npos);
  for (const char* name : {"RandomPatchDictionary.txt", "dictionary.txt", "features.txt"})
    EXPECT_EQ(readFile(resumed + "/" + name), readFile(whole + "/" + name)) << name;
}

TEST_F(ResumingProgram, ResumedWithMoreEpochsIsTheLongerRun) {
  std::string longer = folder("longer"), extended = folder("extended");
  ASSERT_EQ(train(longer, {"--seed", "4", "--epochs", "5", "--init", "nonzero"}).status, 0);
  // Stops at its own end after 2 epochs, not by a signal. The number of epochs may then grow to 5
  // on resuming without the checkpoint being refused as another run's.
  ASSERT_EQ(train(extended, {"--seed", "4", "--epochs", "2", "--init", "nonzero", "--checkpoint",
                             "run.ckpt", "--checkpoint-every", "2"})
                .status,
            0);
  // The seed comes from the checkpoint.
  RunResult resumed =
      train(extended, {"--epochs", "5", "--init", "nonzero", "--resume", "run.ckpt"});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(outputs(extended), outputs(longer));
}

TEST_F(ResumingProgram, CheckpointOfAnotherRunIsRefusedNamingTheDifference) {
  std::string first = folder("first");
  ASSERT_EQ(train(first, {"--seed", "4", "--epochs", "2", "--checkpoint", "run.ckpt"}).status, 0);
  // Kept to show below that a refused resume leaves the files of the finished run as they were.
  std::string before = outputs(first);
  struct Case {
    std::vector<std::string> args;
    std::string named;
  };
  // Most cases pass no seed, so that the setting under test is the one named. In the last case
  // both --batch and --update differ from the checkpoint, and the message has to name --update.
  for (const Case& c : std::vector<Case>{
           {{"--seed", "5"}, "with --seed 4; this run has --seed 5"},
           {{"--lambda", "0.2"}, "with --lambda 0.13; this run has --lambda 0.2"},
           {{"--resample-unused"}, "with --resample-unused off; this run has --resample-unused on"},
           {{"--no-centre"}, "with --no-centre off; this run has --no-centre on"},
           {{"--batch", "8"}, "with --batch 1; this run has --batch 8"},
           {{"--batch", "8", "--update", "statistics"},
            "with --update steps; this run has --update statistics"}}) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--resume", "run.ckpt"});
    RunResult refused = train(first, args);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("run.ckpt: the checkpoint is of a run " + c.named),
              std::string::npos)
        << refused.err;
  }
  EXPECT_EQ(outputs(first), before);
}

TEST_F(ResumingProgram, CheckpointOfTheOtherUpdateIsRefusedNamingBoth) {
  std::string first = folder("first");
  ASSERT_EQ(train(first, {"--seed", "4", "--epochs", "2", "--batch", "8", "--update", "statistics",
                          "--checkpoint", "run.ckpt"})
                .status,
            0);
  std::string before = outputs(first);
  // The empty list stands for a command without --update: it has to be refused with the same words
  // as an explicit --update steps.
  for (const std::vector<std::string>& steps :
       {std::vector<std::string>{"--update", "steps"}, std::vector<std::string>{}}) {
    std::vector<std::string> args{"--batch", "8", "--resume", "run.ckpt"};
    args.insert(args.end(), steps.begin(), steps.end());
    RunResult refused = train(first, args);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(kovatest::lines(refused.err).at(0),
              "kova: run.ckpt: the checkpoint is of a run with --update statistics; this run has "
              "--update steps");
  }
  EXPECT_EQ(outputs(first), before);
}

// Ctrl-C well inside a long run of the statistics update, on threads: the
// checkpoint it leaves, resumed to a nearer end, gives the files of the run
// of that many epochs never stopped.
TEST_F(ResumingProgram, StatisticsStoppedByCtrlCResumeToTheFilesOfTheRunNeverStopped) {
  std::string whole = folder("whole"), parts = folder("parts");
  std::vector<std::string> run{"--seed",   "4",          "--batch",   "24",
                               "--update", "statistics", "--threads", "3"};
  // 1000000 epochs of 400 samples cannot finish before the signal, so the test below can insist on
  // the exit status of an interrupted run.
  std::vector<std::string> args{"--checkpoint", "run.ckpt", "--epochs", "1000000"};
  args.insert(args.end(), run.begin(), run.end());
  kovatest::Started started(parts, command(args));
  ASSERT_TRUE(started.waitForOutput("4000 iterations finished"));
  started.signal(SIGINT);
  RunResult stopped = started.finish();
  ASSERT_EQ(stopped.status, 128 + SIGINT) << stopped.err;
  // "kova: interrupted after D of ... iterations; ..."
  std::vector<std::string> words = kovatest::words(stopped.err);
  ASSERT_GE(words.size(), 4u);
  ASSERT_EQ(words[1], "interrupted");
  // The fourth word is the count of iterations done, after "kova:", "interrupted" and "after".
  unsigned long long done = std::stoull(words[3]);
  // The remainder by 400 is the position inside the epoch. An epoch is 16 batches of 24 and one of
  // 16, so its end, with remainder 0, passes too.
  EXPECT_EQ(done % 400 % 24, 0u) << done;  // after a batch: 24, 48, ... 384, 400 an epoch
  // Sets an end past the stop with more than one epoch still to train. Stopped at 4048, the run
  // gets 10 + 2 = 12 epochs, or 4800 iterations.
  std::string epochs = std::to_string(done / 400 + 2);

  std::vector<std::string> resume = run;
  resume.insert(resume.end(),
                {"--epochs", epochs, "--checkpoint", "run.ckpt", "--resume", "run.ckpt"});
  RunResult resumed = train(parts, resume);
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_NE(resumed.out.find("Resume from run.ckpt after " + std::to_string(done)),
            std::string::npos);
  // The reference run comes last because its length is not known until the other one has been
  // stopped.
  run.insert(run.end(), {"--epochs", epochs});
  ASSERT_EQ(train(whole, run).status, 0);
  EXPECT_EQ(outputs(parts), outputs(whole));
}

}  // namespace
