// The fast kernels against the plain reference loops, bit for bit, on both
// code paths (portable and AVX2), on random inputs of many shapes; the fast
// reader against fscanf and the fast writers against fprintf.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "internal.h"
#include "kernel_loops.h"
#include "kernels.h"
#include "kova/kova.h"
#include "reference.h"
#include "support.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

std::uint64_t bits(double value) {
  std::uint64_t b;
  std::memcpy(&b, &value, sizeof b);
  return b;
}

// Bit-for-bit equality of two arrays, naming the first entry that differs.
::testing::AssertionResult sameBits(const double* expected, const double* actual, int n) {
  for (int i = 0; i < n; ++i)
    if (bits(expected[i]) != bits(actual[i]))
      return ::testing::AssertionFailure()
             << "entry " << i << ": expected " << expected[i] << " (0x" << std::hex
             << bits(expected[i]) << "), got " << actual[i] << " (0x" << bits(actual[i]) << ")";
  return ::testing::AssertionSuccess();
}

// V vectors of L doubles as a vector set, with a copy for the other table.
struct Set {
  int V, L;
  std::vector<std::vector<double>> data;
  std::vector<double*> rows;
  Set(int v, int l)
      : V(v),
        L(l),
        data(static_cast<std::size_t>(v), std::vector<double>(static_cast<std::size_t>(l))) {
    for (auto& row : data) rows.push_back(row.data());
  }
  Set(const Set& other) : V(other.V), L(other.L), data(other.data) {
    for (auto& row : data) rows.push_back(row.data());
  }
  double** get() { return rows.data(); }
  ::testing::AssertionResult same(const Set& other) const {
    for (std::size_t j = 0; j < data.size(); ++j) {
      ::testing::AssertionResult result = sameBits(other.data[j].data(), data[j].data(), L);
      if (!result) return result << " of vector " << j;
    }
    return ::testing::AssertionSuccess();
  }
};

// One coding problem: a dictionary of unit atoms, a sample made of a few of
// them plus noise, and a warm-start code (sparse or dense) with its list.
struct Coding {
  int K, M;
  Set dictionary;
  std::vector<double> sample, code;
  std::vector<int> list;

  Coding(int atoms, int length, bool dense, unsigned seed)
      : K(atoms), M(length), dictionary(atoms, length) {
    std::mt19937_64 random(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    for (auto& atom : dictionary.data)
      for (double& v : atom) v = gauss(random);
    kova::DictionaryNormalization(K, M, dictionary.get());
    sample.assign(static_cast<std::size_t>(M), 0.0);
    for (int a = 0; a < 3 && K > 0; ++a) {
      double weight = gauss(random);
      const std::vector<double>& atom = dictionary.data[random() % static_cast<unsigned>(K)];
      for (std::size_t i = 0; i < sample.size(); ++i) sample[i] += weight * atom[i];
    }
    for (double& v : sample) v += 0.05 * gauss(random);
    code.assign(static_cast<std::size_t>(K), 0.0);
    for (double& v : code)
      if (dense || random() % 7 == 0) v = 0.3 * gauss(random);
    for (int k = 0; k < K; ++k)
      if (code[static_cast<std::size_t>(k)] != 0.0) list.push_back(k);
  }
};

struct Shape {
  int K, M;
};

const Shape kShapes[] = {{1, 1},  {1, 9},   {3, 1},   {5, 3},    {8, 8},    {9, 13},
                         {16, 4}, {17, 33}, {40, 37}, {100, 64}, {256, 64}, {500, 528}};

// Both code paths: the portable one always, AVX2 where the processor has it.
class FastKernels : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !kova::avx2Available()) GTEST_SKIP() << "no AVX2 on this processor";
  }
  const kova::Kernels& fast() const { return kova::fastKernels(GetParam()); }
  const kova::Kernels& plain() const { return kova::referenceKernels; }
};

// One coding's kernels in turn (rebuild, first sweep with its visiting
// order from a seed word, further sweeps) with a table, with or without the
// first sweep's filter; with `candidates` false, the filter's run has found
// that the candidates do not pay, so a warm start goes by the order.
struct SweepRun {
  std::vector<double> residual, code;
  std::vector<int> visited;
  unsigned seed;                 // the seed word after the sweep
  std::uint64_t exactGradients;  // the filter's count (0 without one)
};

SweepRun sweep(const kova::Kernels& table, bool filtered, const Coding& c, unsigned seed,
               double lambda, bool nonNegative, bool rebuild = true, bool candidates = true) {
  SweepRun run{std::vector<double>(static_cast<std::size_t>(c.M)), c.code,
               std::vector<int>(static_cast<std::size_t>(c.K), -1), seed, 0};
  Set dictionary = c.dictionary;
  if (rebuild)
    table.rebuildResidual(dictionary.get(), c.sample.data(), run.residual.data(), run.code.data(),
                          c.list, c.M);
  else
    for (std::size_t i = 0; i < c.sample.size(); ++i) run.residual[i] = -c.sample[i];
  kova::SweepFilter* filter =
      filtered ? kova::takeSweepFilter(dictionary.get(), c.K, c.M) : nullptr;
  if (filter != nullptr && !candidates) filter->firstCopyShare = 0.0;
  std::vector<int> order(static_cast<std::size_t>(c.K)), scratch(kova::orderScratchInts(c.K));
  int count = table.firstSweep(dictionary.get(), run.residual.data(), run.code.data(), c.K, c.M,
                               lambda, nonNegative, &run.seed, order.data(), scratch.data(),
                               run.visited.data(), filter);
  if (filter != nullptr) run.exactGradients = filter->exactGradients;
  kova::releaseSweepFilter(filter);
  table.furtherSweeps(dictionary.get(), run.residual.data(), run.code.data(), run.visited.data(),
                      count, 2, c.M, lambda, nonNegative, nullptr, 0);
  run.visited.resize(static_cast<std::size_t>(count));
  return run;
}

void expectSameRun(const SweepRun& expected, const SweepRun& actual, int K, int M) {
  EXPECT_EQ(expected.visited, actual.visited);
  EXPECT_TRUE(sameBits(expected.residual.data(), actual.residual.data(), M)) << "residual";
  EXPECT_TRUE(sameBits(expected.code.data(), actual.code.data(), K)) << "code";
  EXPECT_EQ(expected.seed, actual.seed) << "seed word";
}

// The coding problem again, warm-started from the code that `run` left.
Coding codedAgain(const Coding& c, const SweepRun& run) {
  Coding again = c;
  again.code = run.code;
  again.list.clear();
  for (int k = 0; k < c.K; ++k)
    if (run.code[static_cast<std::size_t>(k)] != 0.0) again.list.push_back(k);
  return again;
}

// Rebuild, first sweep and further sweeps of a whole coding, from the same
// warm start and seed word, for sparse, dense and zero codes, with and
// without the non-negative rule and the filter; then the next coding of the
// same sample, warm-started close to its solution, as in every epoch after
// the first, with the filter trying the candidates and going by the order.
TEST_P(FastKernels, CodingSweepsGiveTheSameBits) {
  enum Start { kSparse, kDense, kZero };
  unsigned seed = 1;
  for (const Shape& shape : kShapes) {
    for (Start start : {kSparse, kDense, kZero}) {
      for (bool nonNegative : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "K " << shape.K << " M " << shape.M << " start "
                                          << start << " nonNegative " << nonNegative);
        Coding c(shape.K, shape.M, start == kDense, seed++);
        if (start == kZero) {
          std::fill(c.code.begin(), c.code.end(), 0.0);
          c.list.clear();
        }
        SweepRun expected = sweep(plain(), false, c, seed, 0.13, nonNegative);
        expectSameRun(expected, sweep(fast(), false, c, seed, 0.13, nonNegative), c.K, c.M);
        expectSameRun(expected, sweep(fast(), true, c, seed, 0.13, nonNegative), c.K, c.M);
        Coding again = codedAgain(c, expected);
        SweepRun next = sweep(plain(), false, again, expected.seed, 0.13, nonNegative);
        expectSameRun(next, sweep(fast(), false, again, expected.seed, 0.13, nonNegative), c.K,
                      c.M);
        expectSameRun(next, sweep(fast(), true, again, expected.seed, 0.13, nonNegative), c.K, c.M);
        expectSameRun(next,
                      sweep(fast(), true, again, expected.seed, 0.13, nonNegative, true, false),
                      c.K, c.M);
      }
    }
  }
}

// A warm-started coding at the patch shape (the sample's second, close to
// its solution): the filter must leave most zero coordinates to their
// approximations, and the exact gradients it does compute include one for
// every coordinate that is nonzero before or after the sweep.
// One coding after another with one filter and the first one's dictionary,
// as a training run codes them:
// the first one's further sweeps build the second one's visiting order
// ahead (with `ahead`), drawn from the seed word the first leaves, or the
// second is drawn from the word after that one (`nextWord`), so that what
// was built ahead is not its order.
std::vector<SweepRun> codeInTurn(const kova::Kernels& table, bool filtered, bool ahead,
                                 bool nextWord, const Coding* codings, unsigned seed,
                                 bool candidates) {
  int K = codings[0].K, M = codings[0].M;
  Set dictionary = codings[0].dictionary;
  kova::SweepFilter* filter = filtered ? kova::takeSweepFilter(dictionary.get(), K, M) : nullptr;
  if (filter != nullptr && !candidates) filter->firstCopyShare = 0.0;
  std::vector<int> order(static_cast<std::size_t>(K)), scratch(kova::orderScratchInts(K));
  std::vector<SweepRun> runs;
  for (int n = 0; n < 2; ++n) {
    const Coding& c = codings[n];
    SweepRun run{std::vector<double>(static_cast<std::size_t>(M)), c.code,
                 std::vector<int>(static_cast<std::size_t>(K), -1), seed + (n == 1 && nextWord), 0};
    table.rebuildResidual(dictionary.get(), c.sample.data(), run.residual.data(), run.code.data(),
                          c.list, M);
    int count =
        table.firstSweep(dictionary.get(), run.residual.data(), run.code.data(), K, M, 0.13, false,
                         &run.seed, order.data(), scratch.data(), run.visited.data(), filter);
    table.furtherSweeps(dictionary.get(), run.residual.data(), run.code.data(), run.visited.data(),
                        count, 2, M, 0.13, false, ahead ? filter : nullptr, run.seed);
    run.visited.resize(static_cast<std::size_t>(count));
    seed = run.seed;
    runs.push_back(run);
  }
  kova::releaseSweepFilter(filter);
  return runs;
}

// The order built ahead is the one the next coding would draw, whether the
// further sweeps had room to build all of it or the first sweep finishes
// it (few nonzeros), for a sample's first coding and a warm one, by the
// candidates or by the order; where the next coding draws from another seed
// word the order built ahead is left, and where K is past the orders built
// ahead none is built.
TEST_P(FastKernels, OrderBuiltAheadGivesTheBitsOfTheOrderDrawnThen) {
  unsigned seed = 11;
  for (Shape shape : {Shape{256, 64}, Shape{17, 33}, Shape{500, 528}, Shape{3, 1}, Shape{513, 8},
                      Shape{255, 4}}) {
    for (bool warm : {false, true}) {
      for (bool candidates : {false, true}) {
        for (bool nextWord : {false, true}) {
          SCOPED_TRACE(::testing::Message()
                       << "K " << shape.K << " M " << shape.M << " warm " << warm << " candidates "
                       << candidates << " next word " << nextWord);
          Coding codings[2] = {Coding(shape.K, shape.M, false, seed),
                               Coding(shape.K, shape.M, false, seed + 1)};
          for (Coding& c : codings) {
            if (warm) continue;
            std::fill(c.code.begin(), c.code.end(), 0.0);
            c.list.clear();
          }
          std::vector<SweepRun> expected =
              codeInTurn(plain(), false, false, nextWord, codings, seed, true);
          std::vector<SweepRun> actual =
              codeInTurn(fast(), true, true, nextWord, codings, seed, candidates);
          for (int n = 0; n < 2; ++n)
            expectSameRun(expected[static_cast<std::size_t>(n)],
                          actual[static_cast<std::size_t>(n)], shape.K, shape.M);
          seed += 2;
        }
      }
    }
  }
}

TEST_P(FastKernels, FilterSettlesMostGradientsOfAWarmStart) {
  Coding c(256, 64, false, 41);
  std::fill(c.code.begin(), c.code.end(), 0.0);
  c.list.clear();
  SweepRun first = sweep(fast(), true, c, 5, 0.13, false);
  Coding again = codedAgain(c, first);
  ASSERT_FALSE(again.list.empty());
  SweepRun second = sweep(fast(), true, again, first.seed, 0.13, false);
  expectSameRun(sweep(plain(), false, again, first.seed, 0.13, false), second, c.K, c.M);
  std::size_t nonzero = again.list.size();
  EXPECT_GE(second.exactGradients, nonzero);
  EXPECT_LT(second.exactGradients, nonzero + 8) << "the filter settled too few gradients";
}

// The filter at its edge: lambda just below, at and just above the exact
// gradient of the first coordinate visited, a zero one, so that only the
// exact gradient can tell whether it changes; from a zero code and from a
// warm one (a nonzero coordinate visited later).
TEST_P(FastKernels, FilterDefersToTheExactGradientAtTheThreshold) {
  for (unsigned seed = 0; seed < 40; ++seed) {
    for (bool warm : {false, true}) {
      Coding c(24, seed % 2 == 0 ? 37 : 100, false, 300 + seed);
      std::fill(c.code.begin(), c.code.end(), 0.0);
      c.list.clear();
      std::vector<int> order(static_cast<std::size_t>(c.K)), scratch(kova::orderScratchInts(c.K));
      unsigned word = seed;
      plain().drawOrder(order.data(), c.K, scratch.data(), &word);
      if (warm) {
        c.code[static_cast<std::size_t>(order.back())] = 0.01;
        c.list.push_back(order.back());
      }
      std::vector<double> residual(static_cast<std::size_t>(c.M));
      plain().rebuildResidual(c.dictionary.get(), c.sample.data(), residual.data(), c.code.data(),
                              c.list, c.M);
      double gradient = 0.0;
      for (std::size_t i = 0; i < residual.size(); ++i)
        gradient =
            gradient + residual[i] * c.dictionary.data[static_cast<std::size_t>(order[0])][i];
      double edge = std::fabs(gradient);
      for (double lambda : {std::nextafter(edge, 0.0), edge, std::nextafter(edge, 1.0)}) {
        SCOPED_TRACE(::testing::Message()
                     << "seed " << seed << " warm " << warm << " lambda " << lambda);
        expectSameRun(sweep(plain(), false, c, seed, lambda, false),
                      sweep(fast(), true, c, seed, lambda, false), c.K, c.M);
      }
    }
  }
}

// The places right after a step that moves the residual are settled from
// approximations against the copy the step saw, with the move in their
// bound: the second coordinate visited (a zero one, its atom close to the
// first's, so that the first one's move shifts its gradient by about the
// move) with lambda just below, at and just above its exact gradient after
// the first coordinate's step, which is nonzero before the sweep.
TEST_P(FastKernels, RowsAfterAMoveDeferToTheExactGradientAtTheThreshold) {
  for (unsigned seed = 0; seed < 40; ++seed) {
    Coding c(40, seed % 2 == 0 ? 37 : 528, false, 500 + seed);
    std::vector<int> order(static_cast<std::size_t>(c.K)), scratch(kova::orderScratchInts(c.K));
    unsigned word = seed;
    plain().drawOrder(order.data(), c.K, scratch.data(), &word);
    std::vector<double>& first = c.dictionary.data[static_cast<std::size_t>(order[0])];
    std::vector<double>& second = c.dictionary.data[static_cast<std::size_t>(order[1])];
    for (std::size_t i = 0; i < second.size(); ++i) second[i] = first[i] + 0.2 * second[i];
    kova::DictionaryNormalization(c.K, c.M, c.dictionary.get());
    std::fill(c.code.begin(), c.code.end(), 0.0);
    c.code[static_cast<std::size_t>(order[0])] = 0.4;
    c.list = {order[0]};
    // The second coordinate's gradient after the first one's step at
    // threshold lambda, as the plain loops compute it.
    auto secondGradient = [&](double lambda) {
      std::vector<double> residual(static_cast<std::size_t>(c.M));
      plain().rebuildResidual(c.dictionary.get(), c.sample.data(), residual.data(), c.code.data(),
                              c.list, c.M);
      double old = c.code[static_cast<std::size_t>(order[0])];
      double delta =
          kova::ShrinkageFunction(old - kova::dot(residual.data(), first.data(), c.M), lambda) -
          old;
      if (delta != 0.0) kova::addScaled(residual.data(), first.data(), delta, c.M);
      return kova::dot(residual.data(), second.data(), c.M);
    };
    double edge = 0.13;
    for (int i = 0; i < 30; ++i) edge = std::fabs(secondGradient(edge));
    for (double lambda : {std::nextafter(edge, 0.0), edge, std::nextafter(edge, 1.0)}) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " lambda " << lambda);
      expectSameRun(sweep(plain(), false, c, seed, lambda, false),
                    sweep(fast(), true, c, seed, lambda, false, true, false), c.K, c.M);
    }
  }
}

// Changes in every block (a large sample and a small threshold) and none
// at all (a threshold no gradient reaches), NaN gradients, and signed zeros
// in the residual and the code; from a zero code but for coordinate 0 and
// from a warm one.
TEST_P(FastKernels, FirstSweepEdgeCasesGiveTheSameBits) {
  struct Case {
    const char* name;
    double lambda;
    double sampleValue;  // added to every sample entry
    double codeValue;    // the code of coordinate 0
  };
  const Case cases[] = {{"EveryStepChanges", 1e-9, 3.0, 0.0},  {"NoStepChanges", 1e9, 0.0, 0.0},
                        {"NaNSample", 0.13, kNaN, 0.0},        {"NaNCode", 0.13, 0.0, kNaN},
                        {"NegativeZeroCode", 0.13, 0.0, -0.0}, {"InfiniteSample", 0.13, kInf, 0.0},
                        {"HugeSample", 0.13, 1e300, 0.0},      {"TinySample", 1e-300, 1e-310, 0.0}};
  for (const Case& edge : cases) {
    for (const Shape& shape : {Shape{13, 7}, Shape{40, 37}}) {
      for (bool warm : {false, true}) {
        SCOPED_TRACE(::testing::Message() << edge.name << " K " << shape.K << " warm " << warm);
        Coding c(shape.K, shape.M, false, 99);
        for (double& v : c.sample) v += edge.sampleValue;
        c.sample[0] = -0.0;  // residual entry +0.0 at the first coding
        std::fill(c.code.begin(), c.code.end(), warm ? -0.0 : 0.0);
        c.code[0] = edge.codeValue;
        if (warm) c.code.back() = 0.05;
        SweepRun expected = sweep(plain(), false, c, 7, edge.lambda, false, false);
        expectSameRun(expected, sweep(fast(), false, c, 7, edge.lambda, false, false), c.K, c.M);
        expectSameRun(expected, sweep(fast(), true, c, 7, edge.lambda, false, false), c.K, c.M);
      }
    }
  }
}

// Vectors whose sum of squares underflows (entries of about 1e-162 or
// less; such a vector is left unscaled) and tiny thresholds, at lengths
// where the filter runs: samples, atoms (every other one, the rest unit
// length) or both underflowing, from a zero code and from a warm one.
TEST_P(FastKernels, UnderflowingLengthsGiveTheSameBits) {
  struct Scales {
    const char* name;
    double sample, atoms;
  };
  const Scales scales[] = {{"Samples", 1e-170, 1.0},
                           {"Atoms", 1.0, 1e-170},
                           {"Both", 1e-163, 1e-163},
                           {"NearTheEdge", 3e-162, 1.5e-162}};
  const double lambdas[] = {5e-324, 1e-320, 1e-310, 1e-300, 1e-250,
                            1e-200, 1e-180, 1e-170, 1e-160, 1e-150};
  unsigned seed = 1300;
  for (const Scales& scale : scales) {
    for (int M : {96, 128, 528}) {
      for (bool warm : {false, true}) {
        Coding c(24, M, false, seed++);
        for (double& v : c.sample) v *= scale.sample;
        for (std::size_t k = 0; k < c.dictionary.data.size(); k += 2)
          for (double& v : c.dictionary.data[k]) v *= scale.atoms;
        std::fill(c.code.begin(), c.code.end(), 0.0);
        c.list.clear();
        if (warm) {
          c.code[3] = 0.5, c.code[10] = -2.0;
          c.list = {3, 10};
        }
        for (double lambda : lambdas) {
          SCOPED_TRACE(::testing::Message()
                       << scale.name << " M " << M << " warm " << warm << " lambda " << lambda);
          SweepRun expected = sweep(plain(), false, c, seed, lambda, false);
          expectSameRun(expected, sweep(fast(), true, c, seed, lambda, false), c.K, c.M);
          expectSameRun(expected, sweep(fast(), false, c, seed, lambda, false), c.K, c.M);
        }
      }
    }
  }
}

// Update_A, UpdateWd and NormalizeWd, with and without the non-negative
// clamp; lists with repeats, an all-zero atom and NaN entries included.
TEST_P(FastKernels, DictionaryUpdateGivesTheSameBits) {
  unsigned seed = 500;
  for (const Shape& shape : kShapes) {
    for (bool nonNegative : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << "K " << shape.K << " M " << shape.M << " nonNegative " << nonNegative);
      Coding c(shape.K, shape.M, true, seed++);
      std::mt19937_64 random(seed);
      std::normal_distribution<double> gauss(0.0, 1.0);
      std::vector<double> residual(static_cast<std::size_t>(c.M));
      for (double& r : residual) r = 0.1 * gauss(random);
      residual[0] = -0.0;
      std::vector<int> list;
      for (int k = 0; k < c.K; k += 1 + static_cast<int>(random() % 3)) list.push_back(k);
      if (c.K > 2) {
        std::fill(c.dictionary.data[1].begin(), c.dictionary.data[1].end(), 0.0);
        c.dictionary.data[2][0] = kNaN;
        list.push_back(list.front());  // a repeat, out of order
      }
      Set dictionaries[2] = {c.dictionary, c.dictionary};
      std::vector<double> accumulators[2][2];
      const kova::Kernels* tables[2] = {&plain(), &fast()};
      for (int t = 0; t < 2; ++t) {
        accumulators[t][0].assign(static_cast<std::size_t>(c.K), 0.25);
        accumulators[t][1].assign(static_cast<std::size_t>(c.K), 0.0);
        tables[t]->updateA(accumulators[t][0].data(), accumulators[t][1].data(), c.code.data(),
                           list);
        tables[t]->updateWd(dictionaries[t].get(), residual.data(), c.code.data(),
                            accumulators[t][0].data(), list, c.M, nonNegative);
        tables[t]->normalizeWd(dictionaries[t].get(), list, c.M);
      }
      EXPECT_TRUE(sameBits(accumulators[0][0].data(), accumulators[1][0].data(), c.K));
      EXPECT_TRUE(sameBits(accumulators[0][1].data(), accumulators[1][1].data(), c.K));
      EXPECT_TRUE(dictionaries[1].same(dictionaries[0]));
    }
  }
}

// The decode error skips the exact zeros of the codes: the same bits with
// signed zeros in codes and samples, and through the dense sum when an atom
// holds an infinity or a NaN.
TEST_P(FastKernels, MeanObjectiveGivesTheSameBits) {
  unsigned seed = 900;
  for (const Shape& shape : kShapes) {
    for (double special : {0.0, kInf, kNaN}) {
      SCOPED_TRACE(::testing::Message()
                   << "K " << shape.K << " M " << shape.M << " special " << special);
      const int N = 6;
      Coding c(shape.K, shape.M, false, seed++);
      if (special != 0.0) c.dictionary.data[0][0] = special;
      Set samples(N, c.M), codes(N, c.K);
      std::mt19937_64 random(seed);
      std::normal_distribution<double> gauss(0.0, 1.0);
      for (std::size_t s = 0; s < N; ++s) {
        for (std::size_t i = 0; i < samples.data[s].size(); ++i)
          samples.data[s][i] = s == 1 ? -0.0 : gauss(random);
        for (std::size_t k = 0; k < codes.data[s].size(); ++k)
          codes.data[s][k] = s == 2              ? 0.0
                             : random() % 4 == 0 ? gauss(random)
                                                 : (k % 2 ? -0.0 : 0.0);
      }
      samples.data[3][0] = 0.0;
      // With a NaN atom every objective is NaN, the last sample's of the
      // other sign (its residual starts from -NaN): the running total keeps
      // the first one's.
      if (std::isnan(special)) samples.data[N - 1][0] = kNaN;
      double expected =
          plain().meanObjective(c.dictionary.get(), samples.get(), codes.get(), 0.13, N, c.M, c.K);
      double actual =
          fast().meanObjective(c.dictionary.get(), samples.get(), codes.get(), 0.13, N, c.M, c.K);
      EXPECT_TRUE(sameBits(&expected, &actual, 1));
      if (std::isnan(special)) {
        EXPECT_FALSE(std::signbit(expected));
      }
    }
  }
}

// The same permutation from the same draws, for sizes around the 64-bit
// words of the bitmaps and the search, the limits of the bitmaps, the bytes
// and words of the chunked order and its limit, with draws of any size and
// negative ones.
TEST_P(FastKernels, SamePermutationFromTheSameDraws) {
  std::mt19937 random(3);
  for (int n : {0,   1,   2,   3,   5,   31,  32,  33,  63,  64,   65,   127,
                128, 129, 255, 256, 257, 500, 511, 512, 513, 1024, 1025, 4097}) {
    for (int trial = 0; trial < 3; ++trial) {
      SCOPED_TRACE(::testing::Message() << "n " << n << " trial " << trial);
      std::vector<int> draws(static_cast<std::size_t>(n));
      for (int& d : draws)
        d = trial == 0   ? static_cast<int>(random() >> 1)
            : trial == 1 ? static_cast<int>(random() % 5)
                         : static_cast<int>(random());
      std::vector<int> expected = draws, actual = draws;
      std::vector<int> scratch(kova::orderScratchInts(n));
      plain().orderFromDraws(expected.data(), n, scratch.data());
      fast().orderFromDraws(actual.data(), n, scratch.data());
      EXPECT_EQ(expected, actual);
    }
  }
}

// The order drawn from a seed word: the same permutations, and the seed
// word left where the plain loop leaves it.
TEST_P(FastKernels, SameOrdersFromTheSameSeedWord) {
  for (int n : {0, 1, 2, 7, 8, 9, 64, 65, 256, 257, 500, 1024, 1025}) {
    SCOPED_TRACE(::testing::Message() << "n " << n);
    unsigned seeds[2] = {12345u, 12345u};
    const kova::Kernels* tables[2] = {&plain(), &fast()};
    std::vector<int> orders[2];
    std::vector<int> scratch(kova::orderScratchInts(n));
    for (int call = 0; call < 3; ++call) {
      for (int t = 0; t < 2; ++t) {
        orders[t].assign(static_cast<std::size_t>(n), -1);
        tables[t]->drawOrder(orders[t].data(), n, scratch.data(), &seeds[t]);
      }
      EXPECT_EQ(orders[0], orders[1]);
      EXPECT_EQ(seeds[0], seeds[1]);
    }
  }
}

// The visiting orders' own generator against the C library's rand_r: one
// draw from each of 2^24 states spread over the whole range, then
// sequences of every length up to a few blocks (and a long one) from many
// seed words on both code paths, each leaving the seed word where rand_r
// leaves it.
// The draws of the AVX2 path (only in a build that has it) or the portable one.
void drawsOnPath(bool avx2, int* draws, int n, unsigned* seed) {
#ifdef KOVA_AVX2
  if (avx2) return kova::drawsFromSeedAvx2(draws, n, seed);
#else
  (void)avx2;  // never true without the path: avx2Available() is false
#endif
  kova::drawsFromSeed(draws, n, seed);
}

#ifdef KOVA_AVX2
// The filter's lengths and fixed-point copies from the AVX2 translation
// unit against this file's own (portable) copy of the same loops, bit for
// bit: a compiler that fused or reordered the products in either would
// show here. Lengths around the 16 interleaved sums, values of mixed sizes.
TEST(FilterCopies, AvxLoopsGiveThePortableBits) {
  if (!kova::avx2Available()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937_64 random(9);
  std::normal_distribution<double> gauss(0.0, 1.0);
  for (int M : {0, 1, 15, 16, 17, 31, 64, 100, 528}) {
    SCOPED_TRACE(::testing::Message() << "M " << M);
    std::vector<double> values(static_cast<std::size_t>(M));
    for (std::size_t i = 0; i < values.size(); ++i)
      values[i] = gauss(random) * (i % 3 == 0 ? 1e-6 : i % 3 == 1 ? 1.0 : 1e3);
    double portable = kova::interleavedSumOfSquares(values.data(), M);
    double avx2 = kova::interleavedSumOfSquaresAvx2(values.data(), M);
    EXPECT_EQ(bits(portable), bits(avx2)) << "sum of squares";
    double factor = M == 0 ? 1.0 : kova::kFixedLevels / std::sqrt(portable);
    std::vector<short> expected(values.size()), actual(values.size());
    kova::roundedMultiples(expected.data(), values.data(), M, factor);
    kova::roundedMultiplesAvx2(actual.data(), values.data(), M, factor);
    EXPECT_EQ(expected, actual) << "copy";
    // The residual moved by a multiple of an atom, with its length summed on
    // the way: the moved entries and the length of the two passes.
    std::vector<double> atom(values.size()), moved = values, movedAvx2 = values;
    for (double& v : atom) v = gauss(random);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = values[i] + -0.37 * atom[i];
    double separate = kova::interleavedSumOfSquares(values.data(), M);
    EXPECT_EQ(bits(separate),
              bits(kova::addScaledSumOfSquares(moved.data(), atom.data(), -0.37, M)))
        << "moved, portable";
    EXPECT_EQ(bits(separate),
              bits(kova::addScaledSumOfSquaresAvx2(movedAvx2.data(), atom.data(), -0.37, M)))
        << "moved, AVX2";
    EXPECT_TRUE(sameBits(values.data(), moved.data(), M));
    EXPECT_TRUE(sameBits(values.data(), movedAvx2.data(), M));
  }
  // Ties, signed zeros and the extreme levels, at a factor of 1 and of 3
  // (each vector's entries run through every place of a 16-entry step).
  const double kSpecial[] = {
      0.5, -0.5,    1.5,      -1.5,    2.5,      -2.5,   0.49999999999999994, -0.0,
      0.0, 32767.0, -32767.0, 32766.5, -32766.5, 1e-300, 12345.678,           -9876.5};
  std::vector<double> special;
  for (std::size_t shift = 0; shift < 5; ++shift)
    for (std::size_t j = 0; j < 16 - (shift == 4 ? 13 : 0); ++j)
      special.push_back(kSpecial[(j + shift) % 16]);
  for (double factor : {1.0, 1.0 / 3}) {
    int M = static_cast<int>(special.size());
    std::vector<short> expected(special.size()), actual(special.size());
    kova::roundedMultiples(expected.data(), special.data(), M, factor);
    kova::roundedMultiplesAvx2(actual.data(), special.data(), M, factor);
    EXPECT_EQ(expected, actual) << "factor " << factor;
  }
}
#endif

#ifdef KOVA_AVX2
// The gradient summed beside the rows after it: the plain loop's bits, and
// the rows' sums of the filter's block, at lengths around its 16-entry
// steps and with fewer rows than places (the last repeated).
TEST(FilterCopies, GradientBesideTheRowsAfterIt) {
  if (!kova::avx2Available()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937_64 random(11);
  std::normal_distribution<double> gauss(0.0, 1.0);
  for (int M : {1, 15, 16, 17, 33, 100, 528}) {
    SCOPED_TRACE(::testing::Message() << "M " << M);
    Coding c(kova::kRowsBeside + 1, M, false, static_cast<unsigned>(M));
    kova::SweepFilter* filter = kova::takeSweepFilter(c.dictionary.get(), c.K, c.M);
    std::vector<double> residual(static_cast<std::size_t>(M));
    for (double& v : residual) v = gauss(random) * 1e-3;
    kova::copyResidual(*filter, residual.data());
    const std::int16_t* rows[kova::kRowsBeside];
    for (int j = 0; j < kova::kRowsBeside; ++j)
      rows[j] = filter->atoms +
                static_cast<std::size_t>(1 + j % 11) * static_cast<std::size_t>(filter->stride);
    double sums[kova::kRowsBeside], expected[kova::kRowsBeside];
    double gradient = kova::dotBesideRowsAvx2(residual.data(), c.dictionary.data[0].data(), M, rows,
                                              filter->residual, filter->stride, sums);
    EXPECT_EQ(bits(kova::dot(residual.data(), c.dictionary.data[0].data(), M)), bits(gradient));
    for (int j = 0; j < kova::kRowsBeside; j += kova::kGradientBlock)
      kova::filterBlockAvx2(rows + j, filter->residual, filter->stride, expected + j);
    EXPECT_TRUE(sameBits(expected, sums, kova::kRowsBeside));
    kova::releaseSweepFilter(filter);
  }
}
#endif

TEST(VisitingGenerator, DrawsWhatRandRDraws) {
  for (unsigned i = 0; i < (1u << 24); ++i) {
    unsigned ours = i * 0x9E3779B9u, theirs = ours;
    int draw = kova::randR(&ours);
    if (draw != rand_r(&theirs) || ours != theirs)
      FAIL() << "this C library's rand_r is not the generator the fast kernels copy (glibc's): "
             << "from state " << i * 0x9E3779B9u << " the copy draws " << draw
             << " and leaves seed " << ours << ", rand_r leaves seed " << theirs;
  }
  std::vector<bool> paths{false};
  if (kova::avx2Available()) paths.push_back(true);
  for (bool avx2 : paths) {
    for (unsigned s = 0; s < 1000; ++s) {
      for (int n : {0, 1, 7, 8, 9, 15, 16, 17, 23, 24, 25, 40, 1000}) {
        unsigned seed = s * 0x01000193u + 7u, theirs = seed;
        std::vector<int> draws(static_cast<std::size_t>(n)), expected;
        for (int t = 0; t < n; ++t) expected.push_back(rand_r(&theirs));
        drawsOnPath(avx2, draws.data(), n, &seed);
        ASSERT_EQ(expected, draws) << "avx2 " << avx2 << " seed word " << s << " n " << n;
        ASSERT_EQ(theirs, seed) << "avx2 " << avx2 << " seed word " << s << " n " << n;
      }
    }
  }
}

std::string pathName(const ::testing::TestParamInfo<bool>& path) {
  return path.param ? "Avx2" : "Portable";
}

INSTANTIATE_TEST_SUITE_P(CodePaths, FastKernels, ::testing::Values(false, true), pathName);

// Whole training runs through the interface: the fast tables and the plain
// loops leave the same dictionary and codes, bit for bit, and encode the
// samples against it to the same codes. The shapes go from below the
// filter's length to K 64, M 128, where every fast path runs (blocks of
// exact gradients, the filter's first codings, the warm sweeps' candidates),
// and include those of the reference runs.
class TrainingRun : public ::testing::TestWithParam<bool> {
 protected:
  void TearDown() override { kova::useKernels(nullptr); }
};

TEST_P(TrainingRun, SameDictionaryAndCodesAsThePlainLoops) {
  if (GetParam() && !kova::avx2Available()) GTEST_SKIP() << "no AVX2 on this processor";
  for (Shape shape : {Shape{12, 5}, Shape{30, 21}, Shape{20, 16}, Shape{12, 3}, Shape{64, 128}}) {
    for (bool nonNegative : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "K " << shape.K << " nonNegative " << nonNegative);
      const int N = 40;
      Coding source(shape.K, shape.M, false, 77);
      Set samples(N, shape.M);
      std::mt19937_64 random(5);
      std::normal_distribution<double> gauss(0.0, 1.0);
      for (auto& sample : samples.data)
        for (double& v : sample) v = gauss(random);
      kova::SampleNormalization(samples.get(), N, shape.M, false);
      Set dictionaries[2] = {source.dictionary, source.dictionary};
      Set codes[2] = {Set(N, shape.K), Set(N, shape.K)};
      Set encoded[2] = {Set(N, shape.K), Set(N, shape.K)};
      const kova::Kernels* tables[2] = {&kova::referenceKernels, &kova::fastKernels(GetParam())};
      double objectives[2];
      for (int t = 0; t < 2; ++t) {
        kova::useKernels(tables[t]);
        std::vector<std::vector<int>> lists(N);
        kova::TrainingOptions options;
        options.nonNegative = nonNegative;
        options.seed = 1767225600u;
        kova::trainDecoder(dictionaries[t].get(), {codes[t].get(), lists.data()}, samples.get(),
                           shape.K, N, shape.M, options);
        objectives[t] = kova::meanObjective(dictionaries[t].get(), samples.get(), codes[t].get(),
                                            0.13, N, shape.M, shape.K);
        kova::EncodingOptions encoding;
        encoding.lambda = 0.05;
        encoding.nonNegative = nonNegative;
        encoding.seed = 9u;
        kova::encodeSamples(source.dictionary.get(), samples.get(),
                            {encoded[t].get(), lists.data()}, shape.K, N, shape.M, encoding);
      }
      EXPECT_TRUE(dictionaries[1].same(dictionaries[0])) << "dictionary";
      EXPECT_TRUE(codes[1].same(codes[0])) << "codes";
      EXPECT_TRUE(encoded[1].same(encoded[0])) << "encoded";
      EXPECT_EQ(bits(objectives[1]), bits(objectives[0])) << "decode error";
    }
  }
}

// One sample, one atom, one iteration with a tiny threshold: a sample (or
// an atom) whose sum of squares underflows is left unscaled, and its
// gradient is still far above the threshold, so the code is nonzero (and
// the atom's update then divides by a square that underflowed).
TEST_P(TrainingRun, UnderflowingVectorIsCodedAsByThePlainLoops) {
  if (GetParam() && !kova::avx2Available()) GTEST_SKIP() << "no AVX2 on this processor";
  const int M = 96;
  for (bool tinySample : {true, false}) {
    SCOPED_TRACE(tinySample ? "sample of 1e-170" : "atom of 1e-170");
    Set samples(1, M), dictionaries[2] = {Set(1, M), Set(1, M)}, codes[2] = {Set(1, 1), Set(1, 1)};
    std::fill(samples.data[0].begin(), samples.data[0].end(), tinySample ? 1e-170 : 1.0);
    kova::SampleNormalization(samples.get(), 1, M, true);
    const kova::Kernels* tables[2] = {&kova::referenceKernels, &kova::fastKernels(GetParam())};
    for (int t = 0; t < 2; ++t) {
      std::fill(dictionaries[t].data[0].begin(), dictionaries[t].data[0].end(),
                tinySample ? 1.0 : 1e-170);
      kova::DictionaryNormalization(1, M, dictionaries[t].get());
      kova::useKernels(tables[t]);
      std::vector<std::vector<int>> lists(1);
      kova::TrainingOptions options;
      options.iterations = 1;
      options.lambda = 1e-300;
      options.passes = 1;
      options.seed = 1u;
      kova::trainDecoder(dictionaries[t].get(), {codes[t].get(), lists.data()}, samples.get(), 1, 1,
                         M, options);
    }
    EXPECT_NE(codes[0].data[0][0], 0.0);
    EXPECT_TRUE(codes[1].same(codes[0])) << "codes";
    EXPECT_TRUE(dictionaries[1].same(dictionaries[0])) << "dictionary";
  }
}

INSTANTIATE_TEST_SUITE_P(CodePaths, TrainingRun, ::testing::Values(false, true), pathName);

// ---------------------------------------------------------------------------
// Text files
// ---------------------------------------------------------------------------

struct ReadResult {
  bool complete;
  std::vector<std::uint64_t> values;  // the bits of the values read
  std::uint64_t done;
  std::string found;
};

// The plain text reader and writer, and the fast ones.
using ValueReader = bool (*)(std::FILE*, double**, int, int, std::uint64_t*, std::string*);
using ValueWriter = bool (*)(std::FILE*, double**, int, int, int);
const ValueWriter kWriters[2] = {kova::writeValuesPlain, kova::writeValuesFast};

// Reads `values` values from `text` with `reader`, as one vector.
ReadResult readWith(ValueReader reader, const std::string& path, int values) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  Set set(1, values);
  for (double& v : set.data[0]) v = -7.0;
  ReadResult result{false, {}, 0, ""};
  result.complete = reader(file, set.get(), 1, values, &result.done, &result.found);
  std::fclose(file);
  std::uint64_t read = result.complete ? static_cast<std::uint64_t>(values) : result.done;
  for (std::uint64_t i = 0; i < read; ++i) result.values.push_back(bits(set.data[0][i]));
  return result;
}

void expectSameReading(const std::string& text, int values, const kovatest::TempDir& dir) {
  std::string path = dir / "values.txt";
  kovatest::writeFile(path, text);
  ReadResult expected = readWith(kova::readValuesPlain, path, values);
  ReadResult actual = readWith(kova::readValuesFast, path, values);
  EXPECT_EQ(expected.complete, actual.complete) << '"' << text << '"';
  EXPECT_EQ(expected.values, actual.values) << '"' << text << '"';
  EXPECT_EQ(expected.done, actual.done) << '"' << text << '"';
  EXPECT_EQ(expected.found, actual.found) << '"' << text << '"';
}

// Every form "%lf" takes, and every way it stops or fails: what is read,
// where reading stops, and what the error message shows there.
TEST(FastReader, ReadsWhatFscanfReads) {
  kovatest::TempDir dir;
  const char* texts[] = {"+1",
                         "-1",
                         "0x1p-3",
                         "-0X1.8P+1",
                         "0x.8",
                         "0x1p",
                         "0x1p+",
                         "0x",
                         "0xg",
                         "0xp1",
                         "-0x",
                         "inf",
                         "-inf",
                         "INF",
                         "infinity",
                         "INFINITY",
                         "+Infinity",
                         "infi",
                         "infinx",
                         "infx",
                         "nan",
                         "NaN",
                         "-nan",
                         "+NAN",
                         "NaN(123)",
                         "nan(",
                         "nan()",
                         "nanq",
                         "nx",
                         "na",
                         "n",
                         "i",
                         "-nan(0x8000000000001)",
                         "nan(abc_9) 1",
                         "nan(1 5",
                         "nan(-1)",
                         "nan(12)x",
                         "na 5",
                         "nan(@i\x01.n\nfinity2",
                         "-nan(a.b) 2",
                         "nan(ab",
                         "nan((1)) 3",
                         "1e400",
                         "-1e400",
                         "1e-400",
                         "4.9e-324",
                         "2.4e-324",
                         "2.5e-324",
                         "2.2250738585072011e-308",
                         "1.7976931348623157e308",
                         "1.7976931348623159e308",
                         "1.5abc",
                         "1.2.3",
                         "1e+x",
                         "1ex",
                         "1e",
                         "1e+",
                         "0e",
                         "0ex",
                         "00x1",
                         ".5",
                         ".",
                         "-",
                         "+",
                         "--1",
                         "+-1",
                         "-.",
                         ".e1",
                         "1e5.3",
                         "0.000000000000000000000000000000000000000000000000001234",
                         "123456789012345678901234567890123456789012345678901234567890e-40",
                         "-0",
                         "-0.0",
                         "0",
                         "",
                         "   ",
                         "\t\n\v\f\r 7",
                         "1\v2\f3\r4",
                         "abc",
                         "\"quoted\"",
                         "a-very-long-word-that-is-longer-than-forty-characters-in-all"};
  for (const char* text : texts)
    for (int values : {1, 3}) expectSameReading(text, values, dir);
  expectSameReading(std::string("1 \0 2", 5), 3, dir);  // a NUL byte
}

// Random texts over the characters numbers are made of, against fscanf.
TEST(FastReader, AgreesWithFscanfOnRandomTexts) {
  kovatest::TempDir dir;
  const std::string alphabet = "0123456789012345.eE+-xXpPaAnNiIfFtTyY() \n\tq";
  std::mt19937 random(11);
  for (int trial = 0; trial < 1500; ++trial) {
    std::string text;
    int length = 1 + static_cast<int>(random() % 14);
    for (int c = 0; c < length; ++c) text += alphabet[random() % alphabet.size()];
    expectSameReading(text, 4, dir);
  }
}

// Numbers that straddle the reader's blocks, in a file of several blocks.
TEST(FastReader, ReadsAcrossBlocks) {
  kovatest::TempDir dir;
  std::mt19937_64 random(13);
  std::string text;
  int count = 0;
  char number[64];
  while (text.size() < 700 * 1024) {
    double value = std::ldexp(static_cast<double>(random() % 1000000) - 500000.0,
                              static_cast<int>(random() % 80) - 40);
    std::snprintf(number, sizeof number, count % 3 == 0 ? "%.17g" : "%.15lf", value);
    text += number;
    text += count % 11 == 0 ? "\n" : " ";
    ++count;
  }
  expectSameReading(text, count, dir);
  expectSameReading(text + "x", count + 1, dir);
  expectSameReading(text, count + 1, dir);  // one value too few
}

// The writers give the bytes of fprintf("%.50lf ") and fprintf("%.15lf "):
// signed zeros, ties at the last digit, tiny, huge and non-finite values,
// and values of every magnitude; also across the writer's blocks.
TEST(FastWriter, WritesTheBytesOfFprintf) {
  kovatest::TempDir dir;
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                -1.0,
                                0.5,
                                0.1,
                                1.0 / 3,
                                2.0 / 3,
                                kNaN,
                                -kNaN,
                                kInf,
                                -kInf,
                                5e-324,
                                -5e-324,
                                1e-300,
                                std::numeric_limits<double>::max(),
                                -std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::min(),
                                1e15,
                                1e16,
                                123456.789,
                                0.5e-15,
                                1.5e-15,
                                2.5e-15,
                                0.5e-50,
                                1.5e-50};
  for (int k = 1; k < 64; ++k) {
    values.push_back(std::ldexp(k, -16));   // ties at the fifteenth decimal
    values.push_back(-std::ldexp(k, -51));  // ties at the fiftieth decimal
    values.push_back(std::ldexp(2 * k + 1, -52));
  }
  std::mt19937_64 random(17);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int v = 0; v < 2000; ++v)
    values.push_back(std::ldexp(unit(random), static_cast<int>(random() % 2100) - 1070));
  for (int decimals : {15, 50}) {
    for (Shape shape : {Shape{0, 3}, Shape{3, 0}, Shape{1, 1}, Shape{7, 13}, Shape{0, 0}}) {
      Set set(shape.K, shape.M);
      std::size_t next = 0;
      for (auto& vector : set.data)
        for (double& v : vector) v = values[next++ % values.size()];
      std::string written[2];
      for (int t = 0; t < 2; ++t) {
        std::string path = dir / ("written" + std::to_string(t));
        std::FILE* file = std::fopen(path.c_str(), "w");
        EXPECT_TRUE(kWriters[t](file, set.get(), shape.K, shape.M, decimals));
        std::fclose(file);
        written[t] = kovatest::readFile(path);
      }
      EXPECT_EQ(written[0], written[1]) << decimals << " decimals, " << shape.K << " x " << shape.M;
    }
    // Every value once, as a file of many blocks.
    int count = static_cast<int>(values.size());
    Set set(count, 40);
    for (std::size_t j = 0; j < set.data.size(); ++j)
      for (std::size_t i = 0; i < 40; ++i) set.data[j][i] = values[(j + i) % values.size()];
    std::string written[2];
    for (int t = 0; t < 2; ++t) {
      std::string path = dir / ("all" + std::to_string(t));
      std::FILE* file = std::fopen(path.c_str(), "w");
      EXPECT_TRUE(kWriters[t](file, set.get(), count, 40, decimals));
      std::fclose(file);
      written[t] = kovatest::readFile(path);
    }
    EXPECT_GT(written[0].size(), 2u * 256 * 1024);
    EXPECT_TRUE(written[0] == written[1]) << decimals << " decimals, all values";
  }
}

// A full device makes the fast writer report the failure.
TEST(FastWriter, ReportsAFailedWrite) {
  std::FILE* file = std::fopen("/dev/full", "w");
  if (file == nullptr) GTEST_SKIP() << "no /dev/full";
  Set set(300, 1000);
  EXPECT_FALSE(kova::writeValuesFast(file, set.get(), 300, 1000, 50));
  std::fclose(file);
}

}  // namespace
