// Normalisation, initial dictionaries, coding, dictionary update, training
// loop and objective, on small worked cases whose results are known exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <sstream>
#include <vector>

#include "kova/kova.h"
#include "support.h"

namespace {

using Vectors = std::vector<std::vector<double>>;

// A vector set made from rows, released with the object.
class VectorSet {
 public:
  // Every row takes the length of the first, and that many entries are read from each, so later
  // rows must be at least as long. An empty set gets length 0, which keeps vectors[0] from being
  // touched.
  explicit VectorSet(const Vectors& vectors) : count_(static_cast<int>(vectors.size())) {
    int length = vectors.empty() ? 0 : static_cast<int>(vectors[0].size());
    set_ = kova::InitializeDictionary(count_, length);
    for (std::size_t j = 0; j < vectors.size(); ++j)
      std::copy_n(vectors[j].begin(), length, set_[j]);
  }
  // The rows come from the library's own allocator, so its matching release gets the same count
  // that was allocated.
  ~VectorSet() { kova::clearDictionary(count_, set_); }
  // A copy would hold the same rows and release them a second time.
  VectorSet(const VectorSet&) = delete;
  VectorSet& operator=(const VectorSet&) = delete;
  // A const set still hands out writable rows. The functions under test normalise and update the
  // vectors in place through this pointer.
  double** get() const { return set_; }
  double* operator[](int j) const { return set_[j]; }

 private:
  int count_;
  double** set_;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------
// Normalisation
// ---------------------------------------------------------------------------

struct NormalisationCase {
  // Also used as the test's name suffix, so it has to be unique and made of letters, digits or
  // underscores.
  const char* name;
  std::vector<double> input;
  // True skips the centring and only divides by the norm: (3, 4) has norm 5 and becomes (0.6,
  // 0.8).
  bool scaleOnly;
  std::vector<double> expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const NormalisationCase& c, std::ostream* os) { *os << c.name; }

class SampleNormalisation : public ::testing::TestWithParam<NormalisationCase> {};

TEST_P(SampleNormalisation, CentresAndScalesEachSample) {
  const NormalisationCase& c = GetParam();
  VectorSet samples({c.input});
  kova::SampleNormalization(samples.get(), 1, static_cast<int>(c.input.size()), c.scaleOnly);
  for (std::size_t e = 0; e < c.expected.size(); ++e)
    EXPECT_DOUBLE_EQ(samples[0][e], c.expected[e]) << "entry " << e;
}

INSTANTIATE_TEST_SUITE_P(
    WorkedCases, SampleNormalisation,
    ::testing::Values(
        NormalisationCase{"ScaleOnly", {3.0, 4.0}, true, {0.6, 0.8}},
        NormalisationCase{
            "Centred", {1.0, 2.0, 3.0}, false, {-1 / std::sqrt(2.0), 0.0, 1 / std::sqrt(2.0)}},
        // Norm exactly 0 after centring: left alone, not divided.
        NormalisationCase{"ConstantBecomesZero", {1.0, 1.0, 1.0, 1.0}, false, {0.0, 0.0, 0.0, 0.0}},
        // No tolerance: the mean misses 0.1 by one unit in the last place, and
        // the tiny centred entries are scaled up to unit length.
        NormalisationCase{"NoTolerance",
                          {0.1, 0.1, 0.1},
                          false,
                          {-1 / std::sqrt(3.0), -1 / std::sqrt(3.0), -1 / std::sqrt(3.0)}}),
    [](const ::testing::TestParamInfo<NormalisationCase>& param) { return param.param.name; });

TEST(Normalisation, CentringAloneIsTheCentringOfNormalisation) {
  VectorSet centred({{1.0, 2.0, 6.0}, {0.1, 0.1, 0.1}, {0.3, -7.25, 1e-3}});
  VectorSet normalised({{1.0, 2.0, 6.0}, {0.1, 0.1, 0.1}, {0.3, -7.25, 1e-3}});
  // The mean of (1, 2, 6) is 3, so the row becomes (-2, -1, 3). Nothing is scaled yet, which is
  // why the next two checks can ask for exact values.
  kova::centreSamples(centred.get(), 3, 3);
  EXPECT_EQ(centred[0][0], -2.0);
  EXPECT_EQ(centred[0][2], 3.0);
  kova::SampleNormalization(centred.get(), 3, 3, true);  // then scaled alone
  // The two-step and one-step results are compared with EXPECT_EQ, not a tolerance, so both paths
  // have to do the same arithmetic in the same order. The (0.1, 0.1, 0.1) row would show a
  // difference in the rounding of its mean.
  kova::SampleNormalization(normalised.get(), 3, 3, false);
  for (int j = 0; j < 3; ++j)
    for (int e = 0; e < 3; ++e) EXPECT_EQ(centred[j][e], normalised[j][e]) << j << ", " << e;
}

TEST(Normalisation, NaNReachesEveryEntry) {
  VectorSet samples({{1.0, kNaN, 2.0}, {1.0, kNaN, 2.0}});
  kova::SampleNormalization(samples.get(), 1, 3, false);   // centred: through the mean
  // Starts at the second row, so each of the two rows goes through one path only. The arguments
  // here are count, length, vectors, unlike SampleNormalization, which takes the vectors first.
  kova::DictionaryNormalization(1, 3, samples.get() + 1);  // scaled: through the norm
  for (int j = 0; j < 2; ++j)
    for (int e = 0; e < 3; ++e) EXPECT_TRUE(std::isnan(samples[j][e]));
}

TEST(Normalisation, NormalizeWdTouchesOnlyListedAtomsAndKeepsZeroAtoms) {
  VectorSet atoms({{3.0, 4.0}, {0.0, 0.0}, {5.0, 12.0}});
  // Atom 0 is left out of the list and must keep its norm of 5. Atom 1 is listed but has norm 0,
  // and dividing by it would turn its entries into NaN. Atom 2 has norm 13.
  kova::NormalizeWd(atoms.get(), {1, 2}, 2);
  EXPECT_EQ(atoms[0][0], 3.0);
  EXPECT_EQ(atoms[1][0], 0.0);
  EXPECT_EQ(atoms[1][1], 0.0);
  EXPECT_DOUBLE_EQ(atoms[2][0], 5.0 / 13.0);
  EXPECT_DOUBLE_EQ(atoms[2][1], 12.0 / 13.0);
}

// ---------------------------------------------------------------------------
// Initial dictionaries
// ---------------------------------------------------------------------------

TEST(InitialDictionary, RandomPatchAtomsAreBitExactSamples) {
  // These values show up a copy that is not exact: 1e-300 would vanish in single precision, and
  // -0.0 and NaN need the byte comparison below, since == takes -0.0 for 0.0 and never matches
  // NaN.
  VectorSet samples({{0.1, -0.2, 0.3}, {1e-300, -0.0, 7.0}, {kNaN, 1.0, 2.0}});
  // More atoms than samples, so the draw has to repeat samples.
  const int K = 10;
  double** dictionary = kova::GenerateRandomPatchDictionary(K, 3, 3, samples.get(), 42u);
  for (int a = 0; a < K; ++a) {
    bool matched = false;
    for (int j = 0; j < 3 && !matched; ++j)
      matched = std::memcmp(dictionary[a], samples[j], 3 * sizeof(double)) == 0;
    EXPECT_TRUE(matched) << "atom " << a;
  }
  kova::clearDictionary(K, dictionary);
}

TEST(InitialDictionary, UniformAtomsLieOnTheGridInMinusOneToOne) {
  const int K = 50, M = 40;
  double** dictionary = kova::GenerateRandomDictionary(K, M, 123u);
  // Both start at the opposite end of the range, so the first value drawn replaces them.
  double low = 1.0, high = -1.0;
  for (int a = 0; a < K; ++a)
    for (int e = 0; e < M; ++e) {
      double v = dictionary[a][e];
      ASSERT_GE(v, -1.0);
      ASSERT_LT(v, 1.0);
      // A value on the grid is -1 plus a whole number of steps of 2^-30, so shifting and scaling
      // it back must give an integer. For example, -0.5 gives 536870912.
      double steps = (v + 1.0) * 1073741824.0;  // 2^30
      ASSERT_EQ(steps, std::floor(steps));
      low = std::min(low, v);
      high = std::max(high, v);
    }
  // Among 2000 values spread evenly over the range, some surely fall in its outer twentieths. A
  // draw that covered just half of the range would fail one of these two checks.
  EXPECT_LT(low, -0.9);
  EXPECT_GT(high, 0.9);
  kova::clearDictionary(K, dictionary);
}

TEST(InitialDictionary, NoSamplesToDrawFrom) {
  // The sample pointer is null, so the count has to be refused before any sample is read.
  EXPECT_EQ(kovatest::failureOf([] { kova::GenerateRandomPatchDictionary(3, 2, 0, nullptr, 1u); }),
            "input: cannot draw an initial dictionary from 0 samples");
}

TEST(InitialDictionary, NonzeroAtomsAreDrawnOnlyAmongNonzeroSamples) {
  // -0.0 is zero, NaN is not.
  VectorSet samples({{0.0, 0.0}, {0.6, 0.8}, {-0.0, 0.0}, {NAN, 0.0}, {0.0, -1.0}});
  // Samples 0 and 2 are the zero ones. The five differ in their bytes, so each atom can match one
  // sample at most in the count below.
  double** atoms = kova::GenerateNonzeroPatchDictionary(40, 2, 5, samples.get(), 3u);
  std::vector<int> drawn(5, 0);
  for (int a = 0; a < 40; ++a)
    for (int s = 0; s < 5; ++s)
      drawn[static_cast<std::size_t>(s)] +=
          std::memcmp(atoms[a], samples[s], 2 * sizeof(double)) == 0;
  kova::clearDictionary(40, atoms);
  EXPECT_EQ(drawn[0] + drawn[2], 0);
  // Together with the check above, this accounts for all 40 atoms: none matched a zero sample and
  // none failed to match.
  EXPECT_EQ(drawn[1] + drawn[3] + drawn[4], 40);
  // The product is positive only if each of the three nonzero samples was drawn at least once.
  EXPECT_GT(drawn[1] * drawn[3] * drawn[4], 0);
  EXPECT_EQ(kova::countZeroVectors(samples.get(), 5, 2), 2);

  // Without zero samples the draw is that of GenerateRandomPatchDictionary.
  VectorSet nonzero({{0.6, 0.8}, {1.0, 0.0}, {0.0, -1.0}});
  double** plain = kova::GenerateRandomPatchDictionary(9, 2, 3, nonzero.get(), 3u);
  // The same seed must give the same atoms, so leaving out zero samples may not use up extra draws
  // or change the order of the candidates.
  double** chosen = kova::GenerateNonzeroPatchDictionary(9, 2, 3, nonzero.get(), 3u);
  for (int a = 0; a < 9; ++a) EXPECT_EQ(std::memcmp(plain[a], chosen[a], 2 * sizeof(double)), 0);
  kova::clearDictionary(9, plain);
  kova::clearDictionary(9, chosen);

  VectorSet zeros({{0.0, 0.0}, {-0.0, 0.0}});
  EXPECT_EQ(
      kovatest::failureOf([&] { kova::GenerateNonzeroPatchDictionary(3, 2, 2, zeros.get(), 1u); }),
      "input: cannot draw nonzero initial atoms: all 2 samples are zero after preparation "
      "(constant samples are zero once centred)");
}

// ---------------------------------------------------------------------------
// Visiting order
// ---------------------------------------------------------------------------

TEST(VisitingOrder, DrawsBecomePositionsAmongTheValuesLeft) {
  // Each draw is reduced modulo the number of values left: 5 % 4, 2 % 3, 7 % 2, 0 % 1. From {0, 1,
  // 2, 3} position 1 takes 1, from {0, 2, 3} position 2 takes 3, from {0, 2} position 1 takes 2,
  // and 0 remains.
  int order[] = {5, 2, 7, 0};  // positions 1, 2, 1, 0
  kova::orderFromDraws(order, 4);
  EXPECT_EQ(std::vector<int>(order, order + 4), (std::vector<int>{1, 3, 2, 0}));
}

TEST(VisitingOrder, EveryCallIsAPermutationContinuingOneSequence) {
  kova::setVisitingSeed(99u);
  int* first = kova::getRandomIndex(30);
  int* second = kova::getRandomIndex(30);
  // Copies are sorted below, so the returned arrays keep their order for the comparison after
  // reseeding.
  std::vector<int> a(first, first + 30), b(second, second + 30);
  EXPECT_NE(a, b);
  std::sort(a.begin(), a.end());
  for (int v = 0; v < 30; ++v) EXPECT_EQ(a[static_cast<std::size_t>(v)], v);

  // Setting the seed again restarts the sequence, so the next order must equal the first one, not
  // the third.
  kova::setVisitingSeed(99u);
  int* again = kova::getRandomIndex(30);
  EXPECT_TRUE(std::equal(first, first + 30, again));
  // The caller owns each returned order and releases it with free, not delete[].
  for (int* p : {first, second, again}) std::free(p);
}

// The next visiting order of two coordinates.
std::vector<int> nextOrderOfTwo() {
  int* order = kova::getRandomIndex(2);
  std::vector<int> result(order, order + 2);
  std::free(order);
  return result;
}

// An order of two has just two outcomes, so a single seed could agree by luck. Eight seeds are
// compared, first recording what follows from the seed itself and what follows after one draw.
TEST(VisitingOrder, EmptyOrderMakesNoDrawAndSingleOrderMakesOne) {
  std::vector<std::vector<int>> fromFive, afterOneDraw;
  for (int repeat = 0; repeat < 8; ++repeat) {
    unsigned word = 5u + static_cast<unsigned>(repeat);
    kova::setVisitingSeed(word);
    fromFive.push_back(nextOrderOfTwo());
    // rand_r advances the word it is given, so seeding with the new value puts the visiting
    // sequence exactly one draw further on.
    rand_r(&word);
    kova::setVisitingSeed(word);
    afterOneDraw.push_back(nextOrderOfTwo());
  }
  for (int repeat = 0; repeat < 8; ++repeat) {
    unsigned word = 5u + static_cast<unsigned>(repeat);
    kova::setVisitingSeed(word);
    // The returned pointer may be null or not, as free accepts both. The order that follows must
    // be the one from the untouched seed.
    std::free(kova::getRandomIndex(0));
    EXPECT_EQ(nextOrderOfTwo(), fromFive[static_cast<std::size_t>(repeat)]);

    kova::setVisitingSeed(word);
    int* single = kova::getRandomIndex(1);
    EXPECT_EQ(single[0], 0);
    std::free(single);
    EXPECT_EQ(nextOrderOfTwo(), afterOneDraw[static_cast<std::size_t>(repeat)]);
  }
}

// ---------------------------------------------------------------------------
// Scalar functions of the coordinate step
// ---------------------------------------------------------------------------

TEST(ScalarFunctions, SoftThresholdingIsStrictAtThePlusAndMinusThreshold) {
  EXPECT_EQ(kova::ShrinkageFunction(0.13, 0.13), 0.0);
  EXPECT_EQ(kova::ShrinkageFunction(-0.13, 0.13), 0.0);
  EXPECT_FALSE(std::signbit(kova::ShrinkageFunction(-0.1, 0.13)));  // +0.0
  // NaN compares false with both thresholds and so falls into the zero case.
  EXPECT_EQ(kova::ShrinkageFunction(kNaN, 0.13), 0.0);
  EXPECT_EQ(kova::ShrinkageFunction(0.5, 0.25), 0.25);
  EXPECT_EQ(kova::ShrinkageFunction(-0.5, 0.25), -0.25);
}

TEST(ScalarFunctions, NonNegativeChangeAndAbsoluteValue) {
  // The arguments are the old value and the proposed change, and the result is the change to
  // apply. 0.5 - 0.25 stays positive, so the change is kept; 0.5 - 0.75 would be negative, so the
  // change becomes -0.5 and the value lands on 0.
  EXPECT_EQ(kova::getNonNegativeFeature(0.5, -0.25), -0.25);
  EXPECT_EQ(kova::getNonNegativeFeature(0.5, -0.75), -0.5);
  EXPECT_EQ(kova::getNonNegativeFeature(0.5, -0.5), -0.5);  // sum exactly 0 is kept
  // A sum of NaN does not pass the test for being at least 0, so the value is taken back to 0 as
  // if it had gone negative.
  EXPECT_EQ(kova::getNonNegativeFeature(0.5, kNaN), -0.5);
  EXPECT_EQ(kova::getAbs(-2.5), 2.5);
  // -0.0 is not below zero, so it comes back with its sign, where std::fabs would clear it.
  EXPECT_TRUE(std::signbit(kova::getAbs(-0.0)));
  EXPECT_TRUE(std::isnan(kova::getAbs(kNaN)));
}

// ---------------------------------------------------------------------------
// Sparse-code update
// ---------------------------------------------------------------------------

TEST(SparseCode, StoresOldPlusChangeRatherThanTheShrunkValue) {
  // Atom (1), sample (0.25), warm start 1.0: the residual is 0.75, the
  // candidate 0.25 and the shrunk value exactly 0.1 for lambda 0.15.
  VectorSet atoms(Vectors{{1.0}});
  double sample[] = {0.25}, residual[1], code[] = {1.0};
  // The list arrives naming the nonzero entry of the warm start and leaves naming the nonzero
  // entries of the new code.
  std::vector<int> list{0};
  kova::UpdateFeature(atoms.get(), sample, residual, code, list, 0.15, 1, 1, 1, false);
  // The change is 0.1 - 1.0, and adding it back to 1.0 rounds to just below 0.1. The same change
  // moves the residual, so code and residual stay in step.
  EXPECT_EQ(code[0], 0.09999999999999998);
  EXPECT_NE(code[0], 0.1);
  EXPECT_EQ(residual[0], 0.75 + (0.1 - 1.0));
  EXPECT_EQ(list, std::vector<int>{0});
}

TEST(SparseCode, FirstCodingOfAnOrthonormalDictionaryIsTheSoftThresholdedProjection) {
  // Orthonormal atoms: one sweep finds the exact lasso solution.
  VectorSet atoms({{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}});
  // With lambda 0.1 the entries shrink to 0.8, 0 and -0.4. The residual is left unset because the
  // update fills it before use.
  double sample[] = {0.9, -0.05, -0.5}, residual[3], code[] = {0.0, 0.0, 0.0};
  std::vector<int> list;
  kova::setVisitingSeed(1u);
  kova::UpdateFeature(atoms.get(), sample, residual, code, list, 0.1, 3, 3, 3, false);
  EXPECT_DOUBLE_EQ(code[0], 0.8);
  EXPECT_EQ(code[1], 0.0);  // |-0.05| < lambda: stays zero, not listed
  EXPECT_DOUBLE_EQ(code[2], -0.4);
  EXPECT_EQ(list, (std::vector<int>{0, 2}));
  for (int i = 0; i < 3; ++i) {
    double expected =
        atoms[0][i] * code[0] + atoms[1][i] * code[1] + atoms[2][i] * code[2] - sample[i];
    EXPECT_DOUBLE_EQ(residual[i], expected) << "residual is D z - x";
  }
}

TEST(SparseCode, NonNegativeCodesEndAtExactlyZero) {
  VectorSet atoms({{1.0, 0.0}, {0.0, 1.0}});
  double sample[] = {-0.9, 0.6}, residual[2], code[] = {0.3, 0.0};
  std::vector<int> list{0};
  // The residual starts at 0.3 + 0.9 = 1.2, so the candidate is -0.9 and shrinks to -0.8. The
  // change is cut to -0.3, which gives exactly 0 and a residual of 0.9. No seed is needed: the
  // atoms are orthogonal, so the visiting order does not alter the result.
  kova::UpdateFeature(atoms.get(), sample, residual, code, list, 0.1, 3, 2, 2, true);
  EXPECT_EQ(code[0], 0.0);
  EXPECT_FALSE(std::signbit(code[0]));
  EXPECT_DOUBLE_EQ(code[1], 0.5);
  EXPECT_EQ(list, std::vector<int>{1});
  EXPECT_DOUBLE_EQ(residual[0], 0.9);  // moved by -old times the atom
}

TEST(SparseCode, NoSweepsBeyondTheFirstForOneZeroOrNegativePasses) {
  auto codeWithPasses = [](int passes) {
    VectorSet atoms({{0.6, 0.8}, {0.8, 0.6}});
    double sample[] = {1.0, 0.9}, residual[2], code[] = {0.0, 0.0};
    std::vector<int> list;
    // Reseeding in each call gives every run the same visiting orders, so the results can differ
    // only through the number of passes.
    kova::setVisitingSeed(3u);
    kova::UpdateFeature(atoms.get(), sample, residual, code, list, 0.01, passes, 2, 2, false);
    return std::vector<double>{code[0], code[1], residual[0], residual[1]};
  };
  std::vector<double> one = codeWithPasses(1);
  EXPECT_EQ(codeWithPasses(0), one);
  EXPECT_EQ(codeWithPasses(-4), one);
  EXPECT_NE(codeWithPasses(3), one);  // correlated atoms: further sweeps do move
}

TEST(SparseCode, NaNSampleLeavesFiniteCodeAllZero) {
  VectorSet atoms({{1.0, 0.0}, {0.0, 1.0}});
  double sample[] = {kNaN, 0.5}, residual[2], code[] = {0.0, 0.0};
  std::vector<int> list;
  // Both atoms multiply the NaN entry, and 0 times NaN is NaN, so both candidates are NaN and
  // shrink to 0. With a finite first entry the second code would have been 0.4.
  kova::UpdateFeature(atoms.get(), sample, residual, code, list, 0.1, 3, 2, 2, false);
  EXPECT_EQ(code[0], 0.0);
  EXPECT_EQ(code[1], 0.0);
  EXPECT_TRUE(list.empty());
}

TEST(SparseCode, EmptyCodeLengthLeavesMinusTheSample) {
  // The 9.0s show that old residual contents are overwritten. With no atoms D z is an empty sum,
  // so minus the sample remains, and the null atom and code pointers go unread.
  double sample[] = {0.5, -0.25}, residual[2] = {9.0, 9.0};
  std::vector<int> list;
  kova::UpdateFeature(nullptr, sample, residual, nullptr, list, 0.1, 3, 0, 2, false);
  EXPECT_EQ(residual[0], -0.5);
  EXPECT_EQ(residual[1], 0.25);
  EXPECT_TRUE(list.empty());
}

// ---------------------------------------------------------------------------
// Dictionary update and accumulators
// ---------------------------------------------------------------------------

TEST(DictionaryUpdate, WorkedStepAndRenormalisation) {
  VectorSet atoms({{1.0, 0.0}});
  double code[] = {0.5}, residual[] = {0.1, -0.2};
  double* A_Copy = kova::Initialize_A_Copy(1);
  double* A = kova::Initialize_A(1);
  std::vector<int> list{0};
  // Adds the square of each listed code, 0.5 * 0.5 = 0.25, to both accumulators. This has to come
  // before UpdateWd, which divides by the sum: from its initial zero the rate would be infinite.
  kova::Update_A(A_Copy, A, code, list);
  EXPECT_EQ(A_Copy[0], 0.25);
  EXPECT_EQ(A[0], 0.25);
  EXPECT_EQ(kova::learningRate(A_Copy, 0), 4.0);
  // The step is rate times code times residual, 4 * 0.5 * (0.1, -0.2) = (0.2, -0.4), subtracted
  // from the atom.
  kova::UpdateWd(atoms.get(), residual, code, A_Copy, list, 2, false);
  EXPECT_DOUBLE_EQ(atoms[0][0], 0.8);
  EXPECT_DOUBLE_EQ(atoms[0][1], 0.4);
  kova::NormalizeWd(atoms.get(), list, 2);
  EXPECT_DOUBLE_EQ(atoms[0][0], 2 / std::sqrt(5.0));
  EXPECT_DOUBLE_EQ(atoms[0][1], 1 / std::sqrt(5.0));
  std::free(A);
  std::free(A_Copy);
}

TEST(DictionaryUpdate, NonNegativeClampReplacesOnlyValuesBelowZero) {
  // Despite its name, rate holds the accumulated square. UpdateWd inverts it to 4, so the step is
  // 2 * (0.3, -0.2) and the plain atom ends at (-0.5, 0.7).
  double code[] = {0.5}, residual[] = {0.3, -0.2}, rate[] = {0.25};
  std::vector<int> list{0};
  VectorSet plain({{0.1, 0.3}});
  VectorSet clamped({{0.1, 0.3}});
  kova::UpdateWd(plain.get(), residual, code, rate, list, 2, false);
  kova::UpdateWd(clamped.get(), residual, code, rate, list, 2, true);
  EXPECT_DOUBLE_EQ(plain[0][0], -0.5);
  EXPECT_DOUBLE_EQ(plain[0][1], 0.7);
  EXPECT_EQ(clamped[0][0], 0.0);
  EXPECT_DOUBLE_EQ(clamped[0][1], 0.7);

  // -0.0 and NaN are not below zero and pass the clamp unchanged.
  VectorSet edge({{-0.0, kNaN}});
  // A zero residual makes the step zero, so only the clamp could alter these two entries.
  double zeroResidual[] = {0.0, 0.0};
  kova::UpdateWd(edge.get(), zeroResidual, code, rate, list, 2, true);
  EXPECT_TRUE(std::signbit(edge[0][0]));
  EXPECT_TRUE(std::isnan(edge[0][1]));
}

TEST(DictionaryUpdate, EmptyListChangesNothing) {
  VectorSet atoms({{0.3, 0.4}});
  // The code and residual are nonzero, so only the empty list can be what prevents a change.
  double code[] = {0.5}, residual[] = {1.0, 1.0}, A[] = {1.0}, A_Copy[] = {2.0};
  std::vector<int> empty;
  kova::Update_A(A_Copy, A, code, empty);
  kova::UpdateWd(atoms.get(), residual, code, A_Copy, empty, 2, false);
  EXPECT_EQ(A[0], 1.0);
  EXPECT_EQ(A_Copy[0], 2.0);
  EXPECT_EQ(atoms[0][0], 0.3);
  EXPECT_EQ(atoms[0][1], 0.4);
}

TEST(Accumulators, RollOverAtTheSecondEpoch) {
  double* A_Copy = kova::Initialize_A_Copy(1);
  double* A = kova::Initialize_A(1);
  std::vector<int> list{0};
  double first[] = {0.5}, second[] = {0.25};
  kova::Initialize_A(A_Copy, A, 1);  // first epoch begins: copies zeros
  kova::Update_A(A_Copy, A, first, list);
  kova::Update_A(A_Copy, A, second, list);
  EXPECT_EQ(A[0], 0.3125);
  EXPECT_EQ(A_Copy[0], 0.3125);
  // The epoch's sum moves into A_Copy and A restarts at 0. From here A_Copy is last epoch's
  // squares plus this epoch's so far, and A is this epoch's alone. All the values are exact binary
  // fractions, so the checks can be exact.
  kova::Initialize_A(A_Copy, A, 1);  // second epoch
  EXPECT_EQ(A_Copy[0], 0.3125);
  EXPECT_EQ(A[0], 0.0);
  kova::Update_A(A_Copy, A, first, list);
  EXPECT_EQ(A_Copy[0], 0.5625);
  EXPECT_EQ(A[0], 0.25);
  EXPECT_EQ(kova::learningRate(A_Copy, 0), 1 / 0.5625);
  std::free(A);
  std::free(A_Copy);
}

// ---------------------------------------------------------------------------
// Objective
// ---------------------------------------------------------------------------

TEST(Objective, ResidualAndL1Terms) {
  VectorSet atoms({{1.0, 0.0}, {0.0, 1.0}});
  double sample[] = {0.5, -0.5};
  double zero[] = {0.0, 0.0}, exact[] = {0.5, -0.5}, positive[] = {0.5, 0.5};
  // The objective is half the squared residual plus lambda times the sum of absolute codes. A zero
  // code leaves 0.5 * (0.25 + 0.25) = 0.25, while an exact code leaves only 0.13 * 1.
  EXPECT_DOUBLE_EQ(kova::computeLassoResult(atoms.get(), sample, zero, 0.13, 2, 2), 0.25);
  EXPECT_DOUBLE_EQ(kova::computeLassoResult(atoms.get(), sample, exact, 0.13, 2, 2), 0.13);
  // Same L1 term for (0.5, -0.5) and (0.5, 0.5); the second misses by 1 in entry 1.
  EXPECT_DOUBLE_EQ(kova::computeLassoResult(atoms.get(), sample, positive, 0.13, 2, 2), 0.13 + 0.5);
  EXPECT_DOUBLE_EQ(kova::computeLassoResult(atoms.get(), sample, positive, 0.0, 2, 2), 0.5);
  // The last two arguments are the sample length and then the number of atoms, the reverse of
  // UpdateFeature. Length 0 leaves just the L1 term, and no atoms leaves just the residual term.
  EXPECT_DOUBLE_EQ(kova::computeLassoResult(atoms.get(), sample, exact, 0.13, 0, 2), 0.13);
  EXPECT_DOUBLE_EQ(kova::computeLassoResult(atoms.get(), sample, nullptr, 0.13, 2, 0), 0.25);
}

TEST(Objective, MeanOverSamplesAndNoSamples) {
  VectorSet atoms(Vectors{{1.0}});
  VectorSet samples({{1.0}, {0.5}});
  VectorSet codes({{1.0}, {0.0}});
  // (0.13 + 0) and (0 + 0.125), over two samples.
  EXPECT_DOUBLE_EQ(kova::meanObjective(atoms.get(), samples.get(), codes.get(), 0.13, 2, 1, 1),
                   (0.13 + 0.125) / 2);
  // No samples gives 0 instead of the NaN of 0 / 0.
  EXPECT_EQ(kova::meanObjective(atoms.get(), samples.get(), codes.get(), 0.13, 0, 1, 1), 0.0);
  std::ostringstream printed;
  kova::calculateError(atoms.get(), samples.get(), codes.get(), 0.13, 2, 1, 1, printed);
  EXPECT_EQ(printed.str(), "Total Decode Error is 0.1275\n");
}

// ---------------------------------------------------------------------------
// Training loop
// ---------------------------------------------------------------------------

// Four samples of length 2 with two atoms, for the loop's bookkeeping.
class TrainingLoop : public ::testing::Test {
 protected:
  VectorSet samples_{{{0.6, 0.8}, {-0.8, 0.6}, {1.0, 0.0}, {0.0, -1.0}}};
  VectorSet atoms_{{{1.0, 0.0}, {0.0, 1.0}}};
  VectorSet codes_{{{0, 0}, {0, 0}, {0, 0}, {0, 0}}};
  std::vector<std::vector<int>> lists_ = std::vector<std::vector<int>>(4);
  kova::TrainingOptions options_ = seedOne();
  std::vector<kova::TrainingProgress> epochEnds_;  // what the observer saw at each epoch's end
  unsigned long long calls_ = 0;

  static kova::TrainingOptions seedOne() {
    kova::TrainingOptions options;
    options.seed = 1u;
    return options;
  }
  // The default stopAfter of 0 never stops a run, since done counts from 1. The observer refers to
  // this call's parameter and is valid only while train runs. calls_ is not reset, so each test
  // trains through here once.
  kova::TrainingOutcome train(int iterations, unsigned long long stopAfter = 0) {
    options_.observer = [&](const kova::TrainingProgress& progress) {
      ++calls_;
      EXPECT_EQ(progress.done, calls_);
      if (progress.epochEnded) epochEnds_.push_back(progress);
      return progress.done != stopAfter;
    };
    options_.iterations = iterations;
    // The three counts are atoms, samples and sample length. Codes and lists travel together, with
    // one list per sample.
    return kova::trainDecoder(atoms_.get(), {codes_.get(), lists_.data()}, samples_.get(), 2, 4, 2,
                              options_);
  }
  std::vector<unsigned long long> epochEndCounts() const {
    std::vector<unsigned long long> done;
    for (const kova::TrainingProgress& p : epochEnds_) done.push_back(p.done);
    return done;
  }
  std::vector<double> state() const { return stateOf(atoms_, codes_); }
  // Some entries of the dictionary and of the codes.
  static std::vector<double> stateOf(const VectorSet& atoms, const VectorSet& codes) {
    return {atoms[0][0], atoms[0][1], atoms[1][0], atoms[1][1],
            codes[0][0], codes[1][1], codes[3][1]};
  }
};

TEST_F(TrainingLoop, NoIterationLeavesEverythingAndReportsNothing) {
  EXPECT_TRUE(train(0).completed);
  EXPECT_EQ(calls_, 0u);
  EXPECT_EQ(state(), (std::vector<double>{1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0}));
}

TEST_F(TrainingLoop, ObserverSeesEveryCodingAndEveryCompleteEpochOnly) {
  EXPECT_TRUE(train(10).completed);
  EXPECT_EQ(calls_, 10u);
  // Ten codings of four samples make two full epochs. The last two codings reach the observer but
  // end no epoch.
  EXPECT_EQ(epochEndCounts(), (std::vector<unsigned long long>{4, 8}));
  EXPECT_EQ(epochEnds_[0].total, 10u);
  EXPECT_EQ(epochEnds_[0].perEpoch, 4u);
  EXPECT_TRUE(std::isnan(epochEnds_[0].meanObjective));  // not asked for
}

TEST_F(TrainingLoop, MonitorGivesTheMeanObjectiveOfEachEpochsEnd) {
  options_.monitor = true;
  train(4);
  ASSERT_EQ(epochEnds_.size(), 1u);
  // The fixture sets no lambda, so 0.13 has to match the default in TrainingOptions. Nothing moves
  // after the last coding, so the recomputed mean must be equal exactly.
  EXPECT_EQ(epochEnds_[0].meanObjective,
            kova::meanObjective(atoms_.get(), samples_.get(), codes_.get(), 0.13, 4, 2, 2));
}

TEST_F(TrainingLoop, StoppedRunIsTheRunOfThatManyCodings) {
  // Coding 5 is the first of the second epoch, so the stop falls inside an epoch.
  EXPECT_FALSE(train(12, 5).completed);
  EXPECT_EQ(calls_, 5u);
  std::vector<double> stopped = state();
  VectorSet atoms({{1.0, 0.0}, {0.0, 1.0}});
  VectorSet codes({{0, 0}, {0, 0}, {0, 0}, {0, 0}});
  std::vector<std::vector<int>> lists(4);
  kova::TrainingOptions fiveCodings = seedOne();
  // This run is planned for 5 codings, not 12. Equal states therefore also show that the planned
  // total has no effect on the steps.
  fiveCodings.iterations = 5;
  kova::trainDecoder(atoms.get(), {codes.get(), lists.data()}, samples_.get(), 2, 4, 2,
                     fiveCodings);
  EXPECT_EQ(stopped, stateOf(atoms, codes));
}

TEST_F(TrainingLoop, GivenAccumulatorHoldsTheSquaresOfTheLastEpoch) {
  std::vector<double> accumulator{7.0, 7.0};  // rolled into the rates at the first coding
  options_.accumulator = accumulator.data();
  train(4);
  // Four iterations code each sample once, so the final codes are the very ones whose squares were
  // accumulated. The starting 7s must leave no trace in the sum.
  std::vector<double> squares(2, 0.0);
  for (int s = 0; s < 4; ++s)
    for (int k = 0; k < 2; ++k) squares[static_cast<std::size_t>(k)] += codes_[s][k] * codes_[s][k];
  EXPECT_EQ(accumulator, squares);
}

TEST_F(TrainingLoop, ResamplingReplacesOnlyTheAtomsNoCodeOfTheEpochUsed) {
  // Atom 1 is zero: no code uses it, so it never moves.
  atoms_[1][0] = atoms_[1][1] = 0.0;
  VectorSet plainAtoms({{1.0, 0.0}, {0.0, 0.0}});
  VectorSet plainCodes({{0, 0}, {0, 0}, {0, 0}, {0, 0}});
  std::vector<std::vector<int>> plainLists(4);
  kova::TrainingOptions plain = seedOne();
  plain.iterations = 4;
  kova::trainDecoder(plainAtoms.get(), {plainCodes.get(), plainLists.data()}, samples_.get(), 2, 4,
                     2, plain);
  EXPECT_EQ(plainAtoms[1][0], 0.0);

  // Replacement comes after the epoch's last coding, so the codes and the used atom must still
  // match the plain run exactly.
  options_.resampleUnused = true;
  train(4);
  ASSERT_EQ(epochEnds_.size(), 1u);
  EXPECT_EQ(epochEnds_[0].resampled, 1);
  // The used atom and the codes are those of the plain run; the unused atom
  // is now one of the samples (all of unit length).
  EXPECT_EQ(stateOf(atoms_, codes_)[0], stateOf(plainAtoms, plainCodes)[0]);
  EXPECT_EQ(stateOf(atoms_, codes_)[1], stateOf(plainAtoms, plainCodes)[1]);
  for (int s = 0; s < 4; ++s) EXPECT_EQ(codes_[s][0], plainCodes[s][0]);
  bool isSample = false;
  for (int s = 0; s < 4; ++s)
    isSample |= atoms_[1][0] == samples_[s][0] && atoms_[1][1] == samples_[s][1];
  EXPECT_TRUE(isSample) << atoms_[1][0] << " " << atoms_[1][1];
}

TEST_F(TrainingLoop, EpochObjectiveIsTheMeanOfTheCodingsAndTolStopsWhenItSettles) {
  options_.tol = 1e9;  // any epoch after the first falls by less
  // The first epoch has nothing to be compared with, so the earliest stop is at the end of the
  // second, after 8 of the 40 codings. Stopping by tol still counts as completed, unlike a stop by
  // the observer.
  kova::TrainingOutcome outcome = train(40);
  EXPECT_TRUE(outcome.converged);
  EXPECT_TRUE(outcome.completed);
  ASSERT_EQ(epochEndCounts(), (std::vector<unsigned long long>{4, 8}));
  double first = epochEnds_[0].epochObjective, second = epochEnds_[1].epochObjective;
  // The improvement is relative to the previous epoch, which makes tol independent of the
  // objective's scale.
  EXPECT_EQ(outcome.improvement, (first - second) / first);
  // Each sample's objective as it was coded lies between the objective of
  // its zero code (0.5 for these unit samples) and 0.
  EXPECT_GT(first, 0.0);
  EXPECT_LT(first, 0.5);

  // tol 0 stops only when the objective rises; without tol every epoch runs.
  for (double tol : {-1.0, 0.0}) {
    VectorSet atoms({{1.0, 0.0}, {0.0, 1.0}});
    VectorSet codes({{0, 0}, {0, 0}, {0, 0}, {0, 0}});
    std::vector<std::vector<int>> lists(4);
    kova::TrainingOptions options = seedOne();
    options.iterations = 40;
    options.tol = tol;
    int epochs = 0;
    options.observer = [&](const kova::TrainingProgress& progress) {
      epochs += progress.epochEnded;
      return true;
    };
    outcome = kova::trainDecoder(atoms.get(), {codes.get(), lists.data()}, samples_.get(), 2, 4, 2,
                                 options);
    if (tol < 0) {
      // 40 codings of 4 samples make 10 epochs when nothing ends the run early.
      EXPECT_EQ(epochs, 10);
    }
    EXPECT_EQ(outcome.converged, epochs < 10);
  }
}

TEST(TrainingLoopSingleSample, EpochObjectiveIsTheSamplesObjectiveBeforeTheAtomsMove) {
  VectorSet samples({{0.6, 0.8}});
  VectorSet atoms({{1.0, 0.0}, {0.0, 1.0}});
  // Training moves the atoms in place, so a copy of the starting ones is needed to recompute the
  // objective.
  VectorSet before({{1.0, 0.0}, {0.0, 1.0}});
  VectorSet codes(Vectors{{0.0, 0.0}});
  std::vector<int> list;
  kova::TrainingOptions options;
  options.iterations = 1;
  double seen = NAN;
  options.observer = [&](const kova::TrainingProgress& progress) {
    seen = progress.epochObjective;
    return true;
  };
  kova::trainDecoder(atoms.get(), {codes.get(), &list}, samples.get(), 2, 1, 2, options);
  // The atoms are orthonormal, so the code is (0.47, 0.67) and both residual entries are -0.13.
  // The objective is 0.0169 + 0.13 * 1.14 = 0.1651.
  EXPECT_NEAR(seen, kova::computeLassoResult(before.get(), samples[0], codes[0], 0.13, 2, 2),
              1e-15);
  // The gap shows that the reported value cannot have been computed with the updated atoms.
  EXPECT_GT(
      std::abs(seen - kova::computeLassoResult(atoms.get(), samples[0], codes[0], 0.13, 2, 2)),
      1e-3);
}

TEST(TrainingLoopSingleSample, EveryIterationEndsAnEpoch) {
  VectorSet samples({{0.6, 0.8}});
  VectorSet atoms({{1.0, 0.0}});
  VectorSet codes(Vectors{{0.0}});
  std::vector<int> list;
  kova::TrainingOptions options;
  int epochs = 0;
  options.observer = [&](const kova::TrainingProgress& progress) {
    epochs += progress.epochEnded;
    return true;
  };
  options.iterations = 3;
  kova::trainDecoder(atoms.get(), {codes.get(), &list}, samples.get(), 1, 1, 2, options);
  EXPECT_EQ(epochs, 3);
  // The one atom follows the one sample.
  EXPECT_NEAR(atoms[0][0], 0.6, 1e-12);
  EXPECT_NEAR(atoms[0][1], 0.8, 1e-12);
}

TEST(TrainingLoopFailure, NoSamplesToVisit) {
  VectorSet atoms(Vectors{{1.0}});
  kova::TrainingOptions options;
  options.iterations = 5;
  // The codes, lists and samples are all null, so the zero count must be refused before any of
  // them is used.
  EXPECT_EQ(kovatest::failureOf([&] {
              kova::trainDecoder(atoms.get(), {nullptr, nullptr}, nullptr, 1, 0, 1, options);
            }),
            "input: cannot train on 0 samples");
}

}  // namespace
