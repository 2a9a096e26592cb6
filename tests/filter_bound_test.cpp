// The first sweep's filter bound against the errors it covers, term by term
// (docs/exactness.md derives each): constructed worst cases, with the true
// errors computed in quadruple precision, must stay within the bound, and
// the bound must not be looser than a stated factor, so that a term made
// smaller, or dropped, fails here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernels.h"
#include "kova/kova.h"

namespace {

// Quadruple precision: products of doubles are exact in it, and a sum of a
// few thousand of them is off by a relative 2^-100 at most, far below every
// margin measured here.
using Exact = __float128;

Exact magnitude(Exact x) { return x < 0 ? -x : x; }

Exact exactDot(const std::vector<double>& r, const std::vector<double>& a) {
  Exact sum = 0;
  for (std::size_t i = 0; i < r.size(); ++i) sum += static_cast<Exact>(r[i]) * a[i];
  return sum;
}

// The square root, by Newton's steps from the double one of x brought
// into the doubles' range.
Exact exactSqrt(Exact x) {
  if (x <= 0) return 0;
  Exact scale = 1;
  for (; x < 0x1p-500; x *= 0x1p600) scale *= 0x1p-300;
  for (; x > 0x1p500; x *= 0x1p-600) scale *= 0x1p300;
  Exact root = std::sqrt(static_cast<double>(x));
  for (int step = 0; step < 4; ++step) root = (root + x / root) / 2;
  return root * scale;
}

Exact exactLength(const std::vector<double>& v) { return exactSqrt(exactDot(v, v)); }

// The gradient as the plain loop sums it: one running sum from 0.0 up.
double plainDot(const std::vector<double>& r, const std::vector<double>& a) {
  double sum = 0.0;
  for (std::size_t i = 0; i < r.size(); ++i) sum = sum + r[i] * a[i];
  return sum;
}

const double kLevels = kova::kFixedLevels;

// A filter of the given atoms and a copy of `residual` in it.
struct Filtered {
  std::vector<std::vector<double>> atoms;
  std::vector<double*> rows;
  kova::SweepFilter* filter = nullptr;

  Filtered(std::vector<std::vector<double>> dictionary, const std::vector<double>& residual)
      : atoms(std::move(dictionary)) {
    for (auto& atom : atoms) rows.push_back(atom.data());
    filter = kova::takeSweepFilter(rows.data(), static_cast<int>(atoms.size()),
                                   static_cast<int>(residual.size()));
    kova::copyResidual(*filter, residual.data());
    for (int k = 0; k < filter->K; ++k) filter->approximations[k] = static_cast<double>(sum(k));
  }
  ~Filtered() { kova::releaseSweepFilter(filter); }
  Filtered(const Filtered&) = delete;
  Filtered& operator=(const Filtered&) = delete;

  // The sum of the products of atom k's copy and the residual's.
  std::int64_t sum(int k) const {
    const std::int16_t* row =
        filter->atoms + static_cast<std::size_t>(k) * static_cast<std::size_t>(filter->stride);
    std::int64_t products = 0;
    for (int i = 0; i < filter->stride; ++i)
      products += static_cast<std::int32_t>(row[i]) * filter->residual[i];
    return products;
  }
  // The approximation of atom k's gradient, exactly: that sum times both
  // levels.
  Exact approximation(int k) const {
    return static_cast<Exact>(static_cast<double>(sum(k))) * filter->scales[k] *
           filter->residualScale / (static_cast<Exact>(kLevels) * kLevels);
  }
  // The bound's error allowance for atom k, as the filter compares it.
  double allowance(const kova::FilterBound& bound, int k) const {
    return bound.perAtom * filter->lengths[k] + bound.fixed;
  }
};

// M entries in units of one level of a copy at length kFixedLevels (scaled by
// 2^-15 and `scale`, both exact): the first M - 1 sit 1/256 of a level below
// a half level, alternately positive and negative, so that each copy entry
// is off by almost half a level, all in the direction of the entry; the
// last one makes up the length.
std::vector<double> halfLevels(int M, double scale) {
  std::vector<double> v(static_cast<std::size_t>(M));
  double level = std::floor(kLevels / std::sqrt(static_cast<double>(M))) - 1.0;
  double squares = 0.0;
  for (std::size_t i = 0; i + 1 < v.size(); ++i) {
    double position = level + 0.5 - 1.0 / 256;
    v[i] = i % 2 == 0 ? position : -position;
    squares += position * position;
  }
  v.back() = std::sqrt(kLevels * kLevels - squares);
  for (double& x : v) x *= 0x1p-15 * scale;
  return v;
}

// One entry of almost the whole length, the others just below half a level
// (so that their copies are 0).
std::vector<double> dominant(int M, double scale) {
  const double small = 0.5 - 1.0 / 256;
  std::vector<double> v(static_cast<std::size_t>(M), small);
  for (std::size_t i = 1; i < v.size(); i += 2) v[i] = -small;
  v[0] = std::sqrt(kLevels * kLevels - (M - 1) * small * small);
  for (double& x : v) x *= 0x1p-15 * scale;
  return v;
}

// The quantisation of the two copies: the exact gradient against the exact
// approximation, within the bound of a filter without drift, and (where
// every entry's copy is off by almost half a level) not below 1/2.5 of it:
// the bound counts a whole level per entry where rounding to nearest leaves
// half of one. At the lengths shortest copied too, and the longest.
TEST(FilterBound, CoversTheCopiesQuantisationWithinAFactorOfTwoAndAHalf) {
  struct Case {
    const char* name;
    int M;
    double scale;
    bool worst;  // residual = atom, both half a level off everywhere
  };
  std::vector<Case> cases;
  for (int M : {1, 16, 96, 528, 4096}) {
    cases.push_back({"worst", M, 1.0, true});
    cases.push_back({"one dominant entry", M, 1.0, false});
    cases.push_back({"worst, shortest lengths copied", M, 0x1p-480 * 1.001, true});
    cases.push_back({"worst, longest lengths copied", M, 0x1p479, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " M " << c.M);
    std::vector<double> atom = halfLevels(c.M, c.scale);
    std::vector<double> residual = c.worst ? atom : dominant(c.M, c.scale);
    Filtered f({atom}, residual);
    ASSERT_EQ(f.filter->scales[0], f.filter->lengths[0]) << "no copy of the atom";
    ASSERT_EQ(f.filter->residualScale, f.filter->residualLength) << "no copy of the residual";
    Exact error = magnitude(exactDot(residual, atom) - f.approximation(0));
    Exact bound =
        static_cast<Exact>(kova::filterBound(*f.filter, 0.0, 0.0).perAtom) * f.filter->lengths[0];
    EXPECT_LE(error, bound) << static_cast<double>(error / bound);
    if (c.worst && c.M >= 16) {
      EXPECT_GE(error, bound / 2.5) << static_cast<double>(error / bound);
    }
  }
}

// The smallest x in [1, 1.01) of many whose square rounds by the most.
double worstSquareRoot() {
  std::mt19937_64 random(3);
  std::uniform_real_distribution<double> near(1.0, 1.01);
  double worst = 1.0;
  Exact largest = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    double x = near(random);
    Exact exact = static_cast<Exact>(x) * x;
    Exact error = magnitude(static_cast<Exact>(x * x) - exact) / exact;
    if (error > largest) largest = error, worst = x;
  }
  return worst;
}

// The double sum's rounding, with the copies' term switched off (as if the
// copies were exact): sums whose every step rounds the same way by almost
// half a unit, within the bound and not below 1/2.5 of it (the bound takes
// gamma of M terms twice over); and a sum whose products underflow.
TEST(FilterBound, CoversTheDoubleSumsRoundingWithinAFactorOfTwoAndAHalf) {
  struct Case {
    const char* name;
    std::vector<double> residual, atom;
    bool tight;
  };
  std::vector<Case> cases;
  // 1, then M - 1 products of just over half a unit of 1: each addition
  // rounds up by just under half a unit of the running sum.
  for (int M : {16, 96, 528, 4096}) {
    std::vector<double> v(static_cast<std::size_t>(M), std::sqrt(0x1p-53 * (1 + 0x1p-10)));
    v[0] = 1.0;
    cases.push_back({"rounding up at every step", v, v, true});
  }
  double x = worstSquareRoot();
  cases.push_back({"one product rounded by almost half a unit", {x}, {x}, true});
  // Entries of 2^-480 and less: products far below the smallest normal.
  std::vector<double> tiny(96, 0x1p-538 * 0.7), other(96, 0x1p-538 * 0.7);
  tiny[0] = other[1] = 0x1p-480;
  cases.push_back({"products underflowing", tiny, other, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " M " << c.residual.size());
    Filtered f({c.atom}, c.residual);
    f.filter->rounding = 0.0;
    Exact error =
        magnitude(static_cast<Exact>(plainDot(c.residual, c.atom)) - exactDot(c.residual, c.atom));
    Exact bound =
        static_cast<Exact>(kova::filterBound(*f.filter, 0.0, 0.0).perAtom) * f.filter->lengths[0];
    EXPECT_LE(error, bound) << static_cast<double>(error / bound);
    if (c.tight) {
      EXPECT_GE(error, bound / 2.5) << static_cast<double>(error / bound);
    }
  }
}

// M entries whose squares the length's sums lose: 1.0 at the head of each
// of the 16 sums, then squares just below half a unit of 1, so that the
// computed length falls short of the true one by about M / 32 units.
std::vector<double> lostSquares(int M, double scale) {
  std::vector<double> v(static_cast<std::size_t>(M), std::sqrt(0x1p-53 * 0.998) * scale);
  for (std::size_t i = 0; i < 16 && i < v.size(); ++i) v[i] = scale;
  return v;
}

// The bound as computed is never below its exact value: the terms of a
// filter (all of them, or one at a time with the others switched off) over
// the true lengths, for lengths that the computed ones fall short of, and
// for terms that underflow, against perAtom * length + fixed as the filter
// adds them (lambda 0: no comparison margin).
TEST(FilterBound, AsComputedIsNeverBelowItsExactValue) {
  struct Case {
    const char* name;
    bool rounding, gamma;  // which terms stay on
    double drift;          // relative to the residual's length, or absolute
    bool absoluteDrift;
    std::vector<double> residual, atom;
  };
  std::vector<double> shortLength = lostSquares(4096, 1.0), otherShort = lostSquares(4096, 3.0);
  std::vector<double> zero(96, 0.0), shortest = halfLevels(96, 0x1p-480 * 1.001);
  const Case cases[] = {
      {"every term, lengths short", true, true, 0.0, false, shortLength, otherShort},
      {"every term with drift, lengths short", true, true, 0.3, false, shortLength, otherShort},
      {"the double sum's term alone", false, true, 0.0, false, shortLength, otherShort},
      {"the drift's term alone", false, false, 0.3, false, shortLength, otherShort},
      {"the drift's term alone, underflowing", false, false, 0x1p-1000, true, zero, shortest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Filtered f({c.atom}, c.residual);
    if (!c.rounding) f.filter->rounding = 0.0;
    if (!c.gamma) f.filter->gamma = 0.0;
    Exact r = exactLength(c.residual), a = exactLength(c.atom);
    Exact drift = c.absoluteDrift ? static_cast<Exact>(c.drift) : c.drift * r;
    kova::FilterBound bound = kova::filterBound(*f.filter, static_cast<double>(drift), 0.0);
    Exact exact = (f.filter->rounding * r + f.filter->gamma * (r + drift) + drift) * a;
    EXPECT_GE(static_cast<Exact>(f.allowance(bound, 0)), exact)
        << static_cast<double>(f.allowance(bound, 0) / exact);
  }
}

// settleAll on the AVX2 path (only in a build that has it) or the portable
// one.
void settleAllOnPath(bool avx2, const kova::SweepFilter& filter, const kova::FilterBound& bound,
                     double* code, double lambda, std::uint64_t* unsettled) {
#ifdef KOVA_AVX2
  if (avx2) return kova::settleAllAvx2(filter, bound, code, lambda, unsettled);
#else
  (void)avx2;  // never true without the path: avx2Available() is false
#endif
  kova::settleAll(filter, bound, code, lambda, unsettled);
}

// Steps lambda up from the sum the filter compares for atom k until the
// filter settles it, and checks there that the exact approximation plus
// the exact allowance lies below lambda.
void expectSettledOnlyBelowLambda(const Filtered& f, int k, bool avx2) {
  kova::FilterBound bound = kova::filterBound(*f.filter, 0.0, 0.0);
  double lambda = std::fabs(f.filter->approximations[k] * (f.filter->scales[k] * bound.unit)) +
                  f.allowance(bound, k);
  std::vector<double> code(static_cast<std::size_t>(f.filter->K), 0.0);
  std::vector<std::uint64_t> unsettled(static_cast<std::size_t>(f.filter->K + 63) / 64, ~0ull);
  for (int step = 0;
       step < 64 && (unsettled[static_cast<std::size_t>(k / 64)] >> (k % 64) & 1) != 0; ++step) {
    lambda = std::nextafter(lambda, std::numeric_limits<double>::infinity());
    bound = kova::filterBound(*f.filter, 0.0, lambda);
    settleAllOnPath(avx2, *f.filter, bound, code.data(), lambda, unsettled.data());
  }
  ASSERT_EQ(unsettled[static_cast<std::size_t>(k / 64)] >> (k % 64) & 1, 0u)
      << "atom " << k << " never settled";
  Exact exact =
      magnitude(f.approximation(k)) + static_cast<Exact>(bound.perAtom) * f.filter->lengths[k];
  EXPECT_LT(exact, static_cast<Exact>(lambda)) << "atom " << k;
}

// The comparison with lambda: wherever the filter settles a coordinate,
// the exact approximation plus the exact allowance lies below lambda, at
// the smallest lambda that settles it, on both code paths. This is what
// the margin of 2^-50 lambda covers: the rounding of the approximation, of
// the allowance and of their sum. Atoms and residuals of many magnitudes,
// and single entries whose approximation rounds down where the sum lies
// just below a power of two (where one unit of it is smallest).
TEST(FilterBound, SettlesOnlyWhereTheExactSumLiesBelowLambda) {
  std::vector<bool> paths{false};
  if (kova::avx2Available()) paths.push_back(true);
  std::mt19937_64 random(12);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::uniform_int_distribution<int> exponent(-200, 200);
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(::testing::Message() << "magnitudes, trial " << trial);
    double scale = std::ldexp(1.0, exponent(random));
    std::vector<std::vector<double>> atoms(64, std::vector<double>(96));
    for (auto& atom : atoms)
      for (double& v : atom) v = gauss(random) * scale;
    std::vector<double> residual(96);
    for (double& v : residual) v = gauss(random) * std::ldexp(1.0, exponent(random));
    Filtered f(atoms, residual);
    for (bool avx2 : paths)
      for (int k = 0; k < 64; ++k) expectSettledOnlyBelowLambda(f, k, avx2);
  }
  // M = 1: the approximation is the product of the two lengths; with a
  // residual of 1 and atoms just below 2 / (1 + the allowance per unit),
  // the sum lies just below 2.
  std::uniform_real_distribution<double> below(0.99999, 1.0);
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(::testing::Message() << "just below 2, trial " << trial);
    std::vector<std::vector<double>> atoms(64, std::vector<double>(1));
    Filtered probe({{1.0}}, {1.0});
    double perUnit = kova::filterBound(*probe.filter, 0.0, 0.0).perAtom;
    for (auto& atom : atoms) atom[0] = 2.0 / (1.0 + perUnit) * below(random);
    Filtered f(atoms, {1.0});
    for (bool avx2 : paths)
      for (int k = 0; k < 64; ++k) expectSettledOnlyBelowLambda(f, k, avx2);
  }
}

// The residual's update as the sweeps make it: r[i] + delta * atom[i].
std::vector<double> moved(const std::vector<double>& r, double delta,
                          const std::vector<double>& atom) {
  std::vector<double> next(r.size());
  for (std::size_t i = 0; i < r.size(); ++i) next[i] = r[i] + delta * atom[i];
  return next;
}

Exact distance(const std::vector<double>& a, const std::vector<double>& b) {
  Exact squares = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    Exact d = static_cast<Exact>(a[i]) - b[i];
    squares += d * d;
  }
  return exactSqrt(squares);
}

// The drift bounds how far the residual has moved from its copy's source:
// updates whose every entry rounds the same way by more than the update
// itself, products that underflow, and steps one after another; for an
// update without rounding it is the step's length within 1 + 2^-20.
TEST(FilterBound, DriftCoversTheResidualsUpdates) {
  struct Case {
    const char* name;
    std::vector<double> residual, atom;
    std::vector<double> deltas;  // one step each, along the atom
    bool exactSteps;
  };
  const int M = 96;
  std::vector<double> ones(M, 1.0), uniform(M, 1.0 / std::sqrt(96.0)), zeros(M, 0.0);
  std::vector<double> binary(M, 0.125);
  const Case cases[] = {
      // 1 + 1.4 units of 2^-53 rounds to 1 + 2 units: each entry moves by
      // more than the step.
      {"every entry rounding up", ones, uniform, {0x1p-53 * 1.4 * std::sqrt(96.0)}, false},
      // 0.3 * 2^-1070 rounds to 5 * 2^-1074: underflow moves every entry a
      // little further.
      {"products underflowing", zeros, std::vector<double>(M, 0.3), {0x1p-1070}, false},
      {"three steps", ones, uniform, {0.25, -0x1p-52, 3.0}, false},
      {"an exact step", zeros, binary, {0.5}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exact atomLength = exactLength(c.atom);
    double length = static_cast<double>(exactLength(c.residual));
    std::vector<double> r = c.residual;
    double drift = 0.0;
    for (double delta : c.deltas) {
      r = moved(r, delta, c.atom);
      drift = kova::driftAfter(drift, delta, static_cast<double>(atomLength), length);
      Exact actual = distance(r, c.residual);
      EXPECT_LE(actual, static_cast<Exact>(drift));
      if (c.exactSteps) {
        EXPECT_LE(static_cast<Exact>(drift), actual * (1 + 0x1p-20) + 0x1p-990);
      }
    }
  }
}

// A warm sweep's residual at the largest drift its budget allows (lambda /
// 4), moved along one atom: every gradient stays within the approximation
// plus the allowance for that drift, and for the atom it moved along (unit
// length, so the drift is all in its gradient) the allowance is within 1.1
// of the error; every coordinate the filter settles has a plain gradient
// inside +-lambda.
TEST(FilterBound, HoldsWithTheDriftExactlyAtItsBudget) {
  const int K = 32, M = 128;
  const double lambda = 0.2, budget = lambda / 4;
  std::mt19937_64 random(31);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<std::vector<double>> atoms(K, std::vector<double>(M));
  for (auto& atom : atoms) {
    for (double& v : atom) v = gauss(random);
    Exact length = exactLength(atom);
    for (double& v : atom) v = static_cast<double>(v / length);
  }
  std::vector<double> residual(M);
  for (double& v : residual) v = 0.001 * gauss(random);
  Filtered f(atoms, residual);
  double length = f.filter->residualLength;
  // The largest step along atom 0 whose drift is within the budget.
  double low = 0.0, high = 1.0;
  for (int step = 0; step < 200; ++step) {
    double middle = low + (high - low) / 2;
    if (middle == low || middle == high) break;
    (kova::driftAfter(0.0, middle, f.filter->lengths[0], length) <= budget ? low : high) = middle;
  }
  double drift = kova::driftAfter(0.0, low, f.filter->lengths[0], length);
  ASSERT_LE(drift, budget);
  ASSERT_GT(kova::driftAfter(0.0, high, f.filter->lengths[0], length), budget);
  std::vector<double> now = moved(residual, low, atoms[0]);
  kova::FilterBound bound = kova::filterBound(*f.filter, budget, lambda);
  std::vector<double> code(K, 0.0);
  std::uint64_t unsettled = 0;
  kova::settleAll(*f.filter, bound, code.data(), lambda, &unsettled);
  for (int k = 0; k < K; ++k) {
    SCOPED_TRACE(::testing::Message() << "atom " << k);
    double gradient = plainDot(now, atoms[static_cast<std::size_t>(k)]);
    Exact error = magnitude(static_cast<Exact>(gradient) - f.approximation(k));
    EXPECT_LE(error, static_cast<Exact>(f.allowance(bound, k)));
    if (k == 0) {
      EXPECT_GE(error * 1.1, static_cast<Exact>(f.allowance(bound, k)));
    }
    if ((unsettled >> k & 1) == 0) {
      EXPECT_LT(std::fabs(gradient), lambda);
    }
  }
}

// Copies are taken of lengths from kShortestCopied to kLongestCopied and
// of zero vectors; a vector whose squares underflowed (length 0, entries
// not zero), one just short of the shortest length or just beyond the
// longest gets none (scale NaN), and then settles nothing.
TEST(FilterBound, CopiesOnlyLengthsItCanBound) {
  const int M = 96;
  struct Case {
    const char* name;
    double entry;  // every entry
    bool copied;
  };
  const double side = 1.0 / std::sqrt(96.0);
  const Case cases[] = {
      {"unit length", side, true},
      {"zero", 0.0, true},
      {"negative zero", -0.0, true},
      {"squares underflowing to 0", 1e-170, false},
      {"length just below the shortest", side * kova::kShortestCopied * (1 - 0x1p-20), false},
      {"length just above the shortest", side * kova::kShortestCopied * (1 + 0x1p-20), true},
      {"length just below the longest", side * kova::kLongestCopied * (1 - 0x1p-20), true},
      {"length just above the longest", side * kova::kLongestCopied * (1 + 0x1p-20), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> v(M, c.entry);
    Filtered f({v}, v);
    EXPECT_EQ(!std::isnan(f.filter->scales[0]), c.copied);
    EXPECT_EQ(!std::isnan(f.filter->residualScale), c.copied);
    std::vector<double> code(1, 0.0);
    std::uint64_t unsettled = 0;
    kova::settleAll(*f.filter, kova::filterBound(*f.filter, 0.0, 1e300), code.data(), 1e300,
                    &unsettled);
    EXPECT_EQ(unsettled & 1, c.copied ? 0u : 1u);
  }
}

}  // namespace
