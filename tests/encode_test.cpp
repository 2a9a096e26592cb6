// kova encode: the codes of new samples against a fixed dictionary solve the
// lasso, and the options of encoding do what they say.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>

#include "kova/kova.h"
#include "support.h"

using namespace kovatest;

namespace {

// These have to match the golden files, which hold 60 samples of length 16 and a dictionary of 20
// atoms. encode() repeats K and M as text, so a change here needs one there too.
const int K = 20, M = 16, N = 60;

class Encode : public ::testing::Test {
 protected:
  // The golden files are copied into the test's own folder because some tests write over them;
  // training, for example, replaces dictionary.txt.
  void SetUp() override {
    writeFile(dir / "samples.txt", readFile(dataDir() + "/golden/small/samples.txt"));
    writeFile(dir / "dictionary.txt", readFile(dataDir() + "/golden/small/dictionary.txt"));
  }
  // Runs the command on the fixture files, with the extra options after the positional arguments.
  // Every call writes codes.txt anew, so a test that compares two runs has to read the first
  // result before it starts the second.
  RunResult encode(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"encode",         "20",       "16", "samples.txt",
                                  "dictionary.txt", "codes.txt"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runKova(dir.path(), args);
  }
  // Code k of sample s from the feature file.
  std::vector<std::vector<double>> codes() const {
    // The file has a line per atom with a value per sample, so in the flat list of words code k of
    // sample s sits at k * N + s. Code 2 of sample 5, for instance, is word 2 * 60 + 5 = 125. The
    // result is transposed, to one vector per sample.
    std::vector<std::string> values = words(readFile(dir / "codes.txt"));
    std::vector<std::vector<double>> z(N, std::vector<double>(K));
    for (std::size_t k = 0; k < K; ++k)
      for (std::size_t s = 0; s < N; ++s) z[s][k] = std::strtod(values[k * N + s].c_str(), nullptr);
    return z;
  }
  TempDir dir;
};

// Returns NaN when the line is missing. Each comparison with NaN is false, so the EXPECT_NEAR,
// EXPECT_LE or EXPECT_GE that uses the value fails and does not pass by accident.
double printedObjective(const RunResult& run) {
  std::smatch match;
  if (!std::regex_search(run.out, match, std::regex("Total Decode Error is ([^\n]+)\n")))
    return NAN;
  return std::strtod(match[1].str().c_str(), nullptr);
}

// Half the squared length of D z - x plus lambda times the sum of |z[k]|, computed without the
// library so that it can judge the library's codes. Atoms are the rows of D: D[k][i] is entry i of
// atom k.
double objective(double** D, const double* x, const std::vector<double>& z, double lambda) {
  double squares = 0.0, l1 = 0.0;
  for (std::size_t i = 0; i < M; ++i) {
    double r = -x[i];
    for (std::size_t k = 0; k < K; ++k) r += D[k][i] * z[k];
    squares += r * r;
  }
  for (std::size_t k = 0; k < K; ++k) l1 += std::fabs(z[k]);
  return 0.5 * squares + lambda * l1;
}

// The lasso minimum by plain cyclic coordinate descent, every coordinate in
// index order, until no sweep moves a coordinate by more than 1e-14.
double lassoMinimum(double** D, const double* x, double lambda, bool nonNegative) {
  // r holds D z - x throughout. With z = 0 that is -x, hence the change of sign on the next line.
  std::vector<double> z(K, 0.0), r(x, x + M);
  for (double& v : r) v = -v;
  // The bound on the sweeps guarantees an end even if rounding keeps some coordinate moving by
  // more than the threshold.
  for (int sweep = 0; sweep < 1000000; ++sweep) {
    double largest = 0.0;
    for (std::size_t k = 0; k < K; ++k) {
      double norm2 = 0.0, gradient = 0.0;
      for (std::size_t i = 0; i < M; ++i) {
        norm2 += D[k][i] * D[k][i];
        gradient += D[k][i] * r[i];
      }
      // An atom of zeros has no influence on the residual, so its coefficient stays 0; going on
      // would divide by zero.
      if (norm2 == 0.0) continue;
      // u is the best value of this coordinate without the penalty, the others held fixed, and t
      // is the penalty's pull on it. For an atom of length 1, t is just lambda.
      double u = z[k] - gradient / norm2, t = lambda / norm2;
      // Soft thresholding moves u towards zero by t and stops there. With t = 0.13, u = 0.5
      // becomes 0.37, and u = -0.1 becomes 0.
      double next = u > t ? u - t : u < -t ? u + t : 0.0;
      // For a single coordinate the constrained minimum is the free one cut off at zero, because
      // the objective is convex: -0.37 becomes 0.
      if (nonNegative) next = std::max(next, 0.0);
      double change = next - z[k];
      // Updating the residual at once lets the next coordinate see this change and keeps r equal
      // to D z - x without a full recomputation.
      for (std::size_t i = 0; i < M; ++i) r[i] += change * D[k][i];
      z[k] = next;
      largest = std::max(largest, std::fabs(change));
    }
    if (largest < 1e-14) break;
  }
  return objective(D, x, z, lambda);
}

// One setting of the encoder. scaleOnly stands for --no-centre on the command line and is passed
// to SampleNormalization as well, so that both sides work on the same samples.
struct LassoCase {
  double lambda;
  bool nonNegative;
  bool scaleOnly;
};

void PrintTo(const LassoCase& c, std::ostream* os) {
  *os << "lambda " << c.lambda << (c.nonNegative ? " non-negative" : "")
      << (c.scaleOnly ? " no-centre" : "");
}

// Encode already derives from ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class Lasso : public Encode, public ::testing::WithParamInterface<LassoCase> {};

// With --tol 1e-9 every code reaches the minimum to a relative 1e-6; at the
// default tolerance (1e-6) to a relative 2e-5.
TEST_P(Lasso, EveryCodeReachesTheMinimumOfAnIndependentSolver) {
  LassoCase c = GetParam();
  // std::to_string writes six decimals, so 0.13 is passed as 0.130000. A lambda that needs more
  // digits would reach the command rounded and no longer match the one used by the solver here.
  std::vector<std::string> args{"--seed", "5", "--lambda", std::to_string(c.lambda)};
  if (c.nonNegative) args.push_back("--non-negative");
  if (c.scaleOnly) args.push_back("--no-centre");
  ASSERT_EQ(encode(args).status, 0);
  // These codes have to be read now, since the second run below overwrites codes.txt.
  std::vector<std::vector<double>> byDefault = codes();
  args.insert(args.end(), {"--tol", "1e-9"});
  RunResult run = encode(args);
  ASSERT_EQ(run.status, 0) << run.err;

  // The samples are read and normalised with the library in the same way as the command does it;
  // otherwise the objectives would refer to different data.
  double** samples = kova::ReadSample((dir / "samples.txt").c_str(), N, M);
  kova::SampleNormalization(samples, N, M, c.scaleOnly);
  double** D = kova::readDictionary((dir / "dictionary.txt").c_str(), K, M);
  std::vector<std::vector<double>> z = codes();
  double total = 0.0;
  for (std::size_t s = 0; s < N; ++s) {
    double best = lassoMinimum(D, samples[s], c.lambda, c.nonNegative);
    // The margin is relative to the minimum: for a best value of 2 the code may be off by 2e-6.
    // Objectives are compared rather than codes, as it is the minimum that both solvers must agree
    // on.
    EXPECT_NEAR(objective(D, samples[s], z[s], c.lambda), best, 1e-6 * best) << "sample " << s;
    EXPECT_NEAR(objective(D, samples[s], byDefault[s], c.lambda), best, 2e-5 * best)
        << "sample " << s << " at the default --tol";
    if (c.nonNegative) {
      EXPECT_GE(*std::min_element(z[s].begin(), z[s].end()), 0.0) << "sample " << s;
    }
    total += best;
  }
  // The command prints the mean objective per sample, so the sum of the 60 minima is divided by N
  // before the comparison.
  EXPECT_NEAR(printedObjective(run), total / N, 1e-5 * total / N);
  kova::clearDictionary(K, D);
  kova::clearSample(N, samples);
}

// Each row after the first changes one setting of it: a smaller lambda, non-negative codes, or
// samples that are not centred.
INSTANTIATE_TEST_SUITE_P(Settings, Lasso,
                         ::testing::Values(LassoCase{0.13, false, false},
                                           LassoCase{0.02, false, false},
                                           LassoCase{0.13, true, false},
                                           LassoCase{0.13, false, true}));

// Training writes over dictionary.txt, so the encoding that follows uses the dictionary just
// trained. Its features go to a separate file, and the two printed errors are compared.
TEST_F(Encode, TrainingSamplesCodeNoWorseThanTrainingLeftThem) {
  RunResult trained = runKova(
      dir.path(), {"20", "16", "samples.txt", "features.txt", "dictionary.txt", "--seed", "11"});
  ASSERT_EQ(trained.status, 0) << trained.err;
  RunResult run = encode({"--seed", "11"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LE(printedObjective(run), printedObjective(trained));
  // The error value is replaced by X so that the rest of the report can be compared exactly,
  // including the line saying that no sample was stopped by the limit of 100 codings.
  EXPECT_EQ(std::regex_replace(run.out, std::regex("Error is [^\n]+"), "Error is X"),
            "The number of samples is 60\n"
            "The dimension of each sample is 16\n"
            "The dimension of each sparse code is 20\n"
            "lambda is 0.13\n"
            "Begin to read sample.\n"
            "Begin to read dictionary.\n"
            "Encode samples\n"
            "Samples that reached --max-codings 100: 0 of 60\n"
            "Total Decode Error is X\n"
            "Save Features in codes.txt\n");
}

// Both ways of stopping early must change the codes and must not lower the objective. With
// --max-codings 1 each of the 60 samples uses up its one coding, so the report counts 60 of 60.
TEST_F(Encode, FewerCodingsOrALooserToleranceStopEarlier) {
  RunResult converged = encode({"--seed", "5"});
  ASSERT_EQ(converged.status, 0) << converged.err;
  std::string convergedCodes = readFile(dir / "codes.txt");
  for (const std::vector<std::string>& stop :
       std::vector<std::vector<std::string>>{{"--max-codings", "1"}, {"--tol", "0.5"}}) {
    std::vector<std::string> args{"--seed", "5"};
    args.insert(args.end(), stop.begin(), stop.end());
    RunResult early = encode(args);
    ASSERT_EQ(early.status, 0) << early.err;
    EXPECT_NE(readFile(dir / "codes.txt"), convergedCodes) << stop[0];
    EXPECT_GE(printedObjective(early), printedObjective(converged)) << stop[0];
    if (stop[0] == "--max-codings") {
      EXPECT_NE(early.out.find("Samples that reached --max-codings 1: 60 of 60\n"),
                std::string::npos);
    }
  }
}

TEST_F(Encode, SeedAndPassesDecideTheVisitingOrders) {
  // One coding per sample, so that the orders show in the codes.
  auto codesAt = [&](const std::string& clock, std::vector<std::string> extra) {
    std::vector<std::string> args{
        "encode", "20", "16", "samples.txt", "dictionary.txt", "codes.txt", "--max-codings", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult run = runKovaAtClock(dir.path(), args, clock);
    // This is an EXPECT because the lambda returns a string; a failed ASSERT would need to return
    // without a value.
    EXPECT_EQ(run.status, 0) << run.err;
    return readFile(dir / "codes.txt");
  };
  // With a seed, the clock has no effect and the files are equal. The number of passes does enter
  // the orders, so --passes 1 changes the result for the same seed. Without a seed, two different
  // clock times give different codes.
  std::string seeded = codesAt("2026-01-01 00:00:00", {"--seed", "9"});
  EXPECT_EQ(codesAt("2027-06-01 12:00:00", {"--seed", "9"}), seeded);
  EXPECT_NE(codesAt("2027-06-01 12:00:00", {"--seed", "9", "--passes", "1"}), seeded);
  EXPECT_NE(codesAt("2026-01-01 00:00:00", {}), codesAt("2027-06-01 12:00:00", {}));
}

// The failure is named on both streams, and the status is 1 because the command line itself was
// valid.
TEST_F(Encode, DictionaryThatCannotBeReadFailsNamingIt) {
  std::string dictionary = readFile(dir / "dictionary.txt");
  RunResult run =
      runKova(dir.path(), {"encode", "20", "16", "samples.txt", "missing.txt", "codes.txt"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("could not find dictionary file missing.txt\n"), std::string::npos);
  EXPECT_NE(run.err.find("kova: cannot open dictionary file missing.txt"), std::string::npos);
  EXPECT_FALSE(fileExists(dir / "codes.txt"));
}

// The reader ignores line breaks: a dictionary of another shape must be
// refused, not read in the wrong order.
TEST_F(Encode, DictionaryOfAnotherShapeIsRefused) {
  // Each pair is off in one dimension. 19 * 16 = 304 and 20 * 15 = 300 values would both fit into
  // the 320 of the file, so running out of values cannot reveal these cases; the shape itself has
  // to be checked.
  for (std::vector<std::string> KM :
       {std::vector<std::string>{"21", "16"}, {"19", "16"}, {"20", "15"}}) {
    RunResult run =
        runKova(dir.path(), {"encode", KM[0], KM[1], "samples.txt", "dictionary.txt", "codes.txt"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(lines(run.err).back(),
              "kova: dictionary.txt: holds 20 atoms of length 16 (values on its first line, lines "
              "with values), not K = " +
                  KM[0] + " atoms of length M = " + KM[1]);
    EXPECT_FALSE(fileExists(dir / "codes.txt"));
  }
}

// Codes of samples [first, first + count), coded in one call that numbers
// them from `first`.
std::vector<std::vector<double>> codeRange(double** D, double** samples, int first, int count,
                                           unsigned seed) {
  // The dense codes and the lists, one per sample, are handed to encodeSamples as a pair. The
  // codes are copied into the result before clearFeature releases them.
  double** codes = kova::FeatureInitialization(K, count);
  std::vector<std::vector<int>> lists(static_cast<std::size_t>(count));
  kova::EncodingOptions options;
  options.tol = 1e-9;
  options.seed = seed;
  // Sample s of this call counts as number first + s. The pointer passed below is moved by the
  // same amount, so number and data stay in step.
  options.firstIndex = static_cast<unsigned long long>(first);
  kova::encodeSamples(D, samples + first, {codes, lists.data()}, K, count, M, options);
  std::vector<std::vector<double>> result;
  for (int s = 0; s < count; ++s) result.emplace_back(codes[s], codes[s] + K);
  kova::clearFeature(count, codes);
  return result;
}

// Coding samples 0 to 22 and 23 to 59 in separate calls has to equal one call over all 60, bit for
// bit. This works because the visiting orders depend on the seed and the sample's number, not on
// its place in the call. Seed 78 must differ, or the equality would say nothing about the
// numbering.
TEST_F(Encode, ShardsNumberedFromTheirFirstSampleGiveTheCodesOfTheWhole) {
  double** samples = kova::ReadSample((dir / "samples.txt").c_str(), N, M);
  kova::SampleNormalization(samples, N, M, false);
  double** D = kova::readDictionary((dir / "dictionary.txt").c_str(), K, M);

  std::vector<std::vector<double>> whole = codeRange(D, samples, 0, N, 77u);
  std::vector<std::vector<double>> shards = codeRange(D, samples, 0, 23, 77u);
  std::vector<std::vector<double>> rest = codeRange(D, samples, 23, N - 23, 77u);
  shards.insert(shards.end(), rest.begin(), rest.end());
  EXPECT_EQ(shards, whole);
  EXPECT_NE(codeRange(D, samples, 0, N, 78u), whole);
  kova::clearDictionary(K, D);
  kova::clearSample(N, samples);
}

// The 60 samples of the fixture, normalised, and its dictionary, for the
// library's encoding.
class EncodeOnThreads : public Encode {
 protected:
  // The base class has to go first, because it puts the files read here into the folder.
  void SetUp() override {
    Encode::SetUp();
    samples_ = kova::ReadSample((dir / "samples.txt").c_str(), N, M);
    kova::SampleNormalization(samples_, N, M, false);
    dictionary_ = kova::readDictionary((dir / "dictionary.txt").c_str(), K, M);
  }
  void TearDown() override {
    kova::clearDictionary(K, dictionary_);
    kova::clearSample(N, samples_);
  }
  // The codes, sparse, as "k:value" per sample, and the outcome.
  std::vector<std::vector<std::pair<int, double>>> encodeSparse(
      const kova::EncodingOptions& options, kova::EncodingOutcome* outcome) {
    // The codes are allocated here, filled by encodeSamples and copied out before they are
    // released, so the returned pairs outlive them. The outcome is handed back through the
    // pointer, as the return value is already taken.
    kova::SparseCodes* codes = kova::newSparseCodes(N, K);
    *outcome = kova::encodeSamples(dictionary_, samples_, codes, K, N, M, options);
    std::vector<std::vector<std::pair<int, double>>> result(N);
    for (int s = 0; s < N; ++s)
      for (int n = 0; n < kova::sparseCount(codes, s); ++n)
        result[static_cast<std::size_t>(s)].emplace_back(kova::sparseIndices(codes, s)[n],
                                                         kova::sparseValues(codes, s)[n]);
    kova::releaseSparseCodes(codes);
    return result;
  }
  double** samples_ = nullptr;
  double** dictionary_ = nullptr;
};

// The result may not depend on how samples are divided among threads, so codes are compared for
// exact equality. A firstIndex other than 0 brings the numbering into the test, and the two checks
// on `alone` make sure that the limit of 3 codings stops some samples but not all.
TEST_F(EncodeOnThreads, EveryThreadCountGivesTheCodesOfOneThread) {
  kova::EncodingOptions options;
  options.seed = 77u;
  options.firstIndex = 5;
  options.maxCodings = 3;  // some samples reach it, others settle first
  kova::EncodingOutcome alone;
  auto expected = encodeSparse(options, &alone);
  EXPECT_GT(alone.atMaxCodings, 0u);
  EXPECT_LT(alone.atMaxCodings, static_cast<unsigned long long>(N));
  // 64 is more than the 60 samples, so the case in which not every thread can have a sample is
  // covered as well.
  for (int threads : {2, 3, 8, 64}) {
    options.threads = threads;
    kova::EncodingOutcome outcome;
    EXPECT_EQ(encodeSparse(options, &outcome), expected) << threads << " threads";
    EXPECT_EQ(outcome.atMaxCodings, alone.atMaxCodings);
    EXPECT_TRUE(outcome.completed);
  }
  // Dense codes on threads: the same values.
  double** dense = kova::FeatureInitialization(K, N);
  std::vector<std::vector<int>> lists(N);
  options.threads = 4;
  kova::encodeSamples(dictionary_, samples_, {dense, lists.data()}, K, N, M, options);
  for (std::size_t s = 0; s < N; ++s)
    for (const auto& entry : expected[s]) EXPECT_EQ(dense[s][entry.first], entry.second);
  kova::clearFeature(N, dense);
}

// The last report must show all 60 samples done. push_back takes no lock here, so the test relies
// on the encoder not calling its observer from two threads at once.
TEST_F(EncodeOnThreads, ObserverSeesTheEndAndCanStopTheThreads) {
  kova::EncodingOptions options;
  options.threads = 3;
  std::vector<kova::EncodingProgress> seen;
  options.observer = [&](const kova::EncodingProgress& progress) {
    seen.push_back(progress);
    return true;
  };
  kova::EncodingOutcome outcome;
  encodeSparse(options, &outcome);
  EXPECT_TRUE(outcome.completed);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().done, static_cast<unsigned long long>(N));
  EXPECT_EQ(seen.back().total, static_cast<unsigned long long>(N));

  // Returning false asks the encoder to stop. That is not a failure: the call returns normally,
  // and the outcome says that it was not completed.
  options.observer = [](const kova::EncodingProgress&) { return false; };
  encodeSparse(options, &outcome);
  EXPECT_FALSE(outcome.completed);
}

TEST_F(EncodeOnThreads, FailureOfOneThreadIsRaisedOnceAllHaveEnded) {
  kova::SparseCodes* codes = kova::newSparseCodes(N, K);
  codes->limit = 64;  // room for no more than a code or two
  kova::EncodingOptions options;
  options.threads = 4;
  // The message goes on with the number of the sample, which depends on the thread that runs out
  // of room first, so just its beginning is compared.
  EXPECT_THAT(
      failureOf([&] { kova::encodeSamples(dictionary_, samples_, codes, K, N, M, options); }),
      ::testing::StartsWith("memory: out of memory: the code of sample "));
  // The codes still belong to the test after the failure and have to be released here.
  kova::releaseSparseCodes(codes);
}

// A thread that cannot be started (here under a limit of processes, in a
// child process of a user without root's powers, which root's would lift)
// is a failure of its own, raised once the threads already started were
// stopped and joined: a thread left running would end the child by abort.
TEST_F(EncodeOnThreads, ThreadThatCannotStartIsAFailureOnceTheOthersEnded) {
  // The limit is set in a child so that it cannot affect later tests. Each path of the child ends
  // in _exit, which skips destructors and the rest of the test run; otherwise the child would
  // delete the folder its parent is still using.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group has to be changed before the user, because after setuid the process no longer has
    // the right to do so. Status 3 means that the preparation failed, and 1 that the wrong failure
    // was raised.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    // The system counts threads as processes of the user, so with a limit of 3 at least one of the
    // 4 requested threads cannot start. Which one it is depends on what else that user is running,
    // so the check below leaves the number open.
    rlimit limit{3, 3};  // the child and two threads
    if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(3);
    kova::EncodingOptions options;
    options.threads = 4;
    kova::EncodingOutcome outcome;
    std::string failure = failureOf([&] { encodeSparse(options, &outcome); });
    bool expected = failure.rfind("memory: cannot start thread ", 0) == 0 &&
                    failure.find(" of 4 for the encoding: Resource temporarily unavailable") !=
                        std::string::npos;
    if (!expected) std::fprintf(stderr, "failure: %s\n", failure.c_str());
    _exit(expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // std::thread ends the program if it is destroyed while still joinable, which would show here as
  // death by a signal and not as an exit status.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Help is given even where required arguments are missing, as in "encode 20 16 -h". The second
// list of words checks that options and commands belonging to training or patches stay out of this
// text.
TEST(EncodeHelp, ListsEncodeAndItsOptionsAlone) {
  TempDir dir;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"encode", "--help"}, {"encode", "20", "16", "-h"}}) {
    RunResult run = runKova(dir.path(), args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.rfind("usage: kova encode K M SAMPLES DICTIONARY FEATURES [options]\n", 0),
              0u);
    for (const char* own : {"--tol X", "--max-codings C", "--threads T", "--version"})
      EXPECT_NE(run.out.find(own), std::string::npos) << own;
    for (const char* other : {"--epochs", "--init", "kova patches", "Training"})
      EXPECT_EQ(run.out.find(other), std::string::npos) << other;
  }
}

// The files must be the same for 1 and 7 threads, and --quiet must leave standard output
// unchanged. Zero threads is refused as a command-line error, with status 2.
TEST_F(Encode, ThreadsGiveTheSameFilesAndQuietIsTaken) {
  RunResult one = encode({"--seed", "3", "--threads", "1"});
  ASSERT_EQ(one.status, 0) << one.err;
  std::string codes = readFile(dir / "codes.txt");
  RunResult many = encode({"--seed", "3", "--threads", "7", "--quiet"});
  ASSERT_EQ(many.status, 0) << many.err;
  EXPECT_EQ(readFile(dir / "codes.txt"), codes);
  EXPECT_EQ(many.out, one.out);
  EXPECT_EQ(encode({"--threads", "0"}).status, 2);
}

}  // namespace
