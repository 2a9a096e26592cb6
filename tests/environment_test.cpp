// The library's results do not depend on the caller's floating-point
// environment: every entry point that computes gives the bits of the
// default environment (rounding to nearest, no flush-to-zero, no
// denormals-are-zero) whatever rounding mode, flush-to-zero and
// denormals-are-zero the calling thread has set, and leaves that setting
// as it found it.
#include <gtest/gtest.h>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kova/kova.h"
#include "support.h"

namespace {

using Bits = std::vector<std::uint64_t>;

// Doubles are taken as raw 64-bit patterns, so the later comparison is one of integers: 0.0 and
// -0.0 count as different, a NaN equals itself bit for bit, and neither flush-to-zero nor
// denormals-are-zero can hide a subnormal difference.
void append(Bits& bits, const double* values, int n) {
  for (int i = 0; i < n; ++i) {
    std::uint64_t b;
    std::memcpy(&b, &values[i], sizeof b);
    bits.push_back(b);
  }
}

void append(Bits& bits, double** set, int V, int L) {
  for (int j = 0; j < V; ++j) append(bits, set[j], L);
}

// The cast through unsigned char keeps a byte such as 0xFF at 255; a signed char would be
// sign-extended to 2^64 - 1.
void append(Bits& bits, const std::string& bytes) {
  for (char c : bytes) bits.push_back(static_cast<unsigned char>(c));
}

void append(Bits& bits, const std::vector<int>& list) {
  for (int k : list) bits.push_back(static_cast<std::uint64_t>(k));
  // The closing all-ones word marks where the list ends, so that {1, 2} followed by other data
  // cannot give the same bits as {1} followed by a 2.
  bits.push_back(~std::uint64_t{0});
}

// V vectors of L doubles as a vector set.
struct Set {
  // Owns the values; rows holds one pointer into each inner vector, in the form the library takes
  // a vector set. Resizing an inner vector would leave its pointer stale until point() runs again.
  std::vector<std::vector<double>> data;
  std::vector<double*> rows;
  // The inner vectors start as zeros, which is what the code sets handed to trainDecoder and
  // encodeSamples hold on entry.
  Set(int V, int L)
      : data(static_cast<std::size_t>(V), std::vector<double>(static_cast<std::size_t>(L))) {
    point();
  }
  // A memberwise copy would take over the other set's row pointers, and a library call on the copy
  // would then overwrite the original. Here the data is copied and the pointers are built anew.
  Set(const Set& other) : data(other.data) { point(); }
  // Assignment would have the same trouble with row pointers, so a set is copied by construction
  // and its contents are replaced through data.
  Set& operator=(const Set&) = delete;
  void point() {
    rows.clear();
    for (auto& row : data) rows.push_back(row.data());
  }
  double** get() { return rows.data(); }
};

// A small problem where every environment setting changes some bit when
// nothing guards against it: values that round differently in every mode,
// and samples, atoms and codes with subnormal entries. M = 96, where the
// first sweep's fixed-point filter runs.
struct Problem {
  // K atoms and N samples, both of length M. M also has to equal 8 x 12, the patch size the
  // renderAtlas call gives for the same atoms.
  static constexpr int K = 16, M = 96, N = 6;
  // The raw dictionary is kept beside the normalised one because the normalising entry points need
  // atoms that are not yet of unit length. Codes have one row of K coefficients per sample.
  Set samples{N, M}, rawDictionary{K, M}, dictionary{K, M}, codes{N, K};
  // For each sample, the ascending indices of the atoms its code uses.
  std::vector<std::vector<int>> lists;
  std::vector<double> residual;
  // The generator has a fixed seed and the order of the draws is fixed, so each run of the test
  // builds the same problem. It is built before the first setMode, hence in the caller's initial
  // environment.
  Problem() : lists(N), residual(M) {
    std::mt19937_64 random(8);
    std::normal_distribution<double> gauss(0.0, 1.0);
    for (auto& atom : rawDictionary.data)
      for (double& v : atom) v = gauss(random) / 3.0;
    // Atom 2 gets the subnormal entry; it is among the atoms given to NormalizeWd and is the one
    // given to atomGreys, so both meet it. It is set before the copy below, so the normalised
    // dictionary is derived from it too.
    rawDictionary.data[2][5] = 3e-310;
    dictionary.data = rawDictionary.data;
    kova::DictionaryNormalization(K, M, dictionary.get());
    for (auto& sample : samples.data)
      for (double& v : sample) v = gauss(random) / 7.0;
    // A typical entry of about 0.14 becomes 1.4e-309, below the smallest normal double, 2.2e-308.
    for (double& v : samples.data[1]) v *= 1e-308;  // subnormal entries
    // Sample s uses every third atom from s % 3 on: sample 4 starts at 1 and uses atoms 1, 4, 7,
    // 10 and 13. The list and the nonzero codes are filled together so that they agree.
    for (std::size_t s = 0; s < N; ++s)
      for (std::size_t k = s % 3; k < K; k += 3) {
        codes.data[s][k] = gauss(random) / 3.0;
        lists[s].push_back(static_cast<int>(k));
      }
    // Atom 1 is the first in the list of sample 4, so this subnormal coefficient is one that
    // Update_A and UpdateWd are told to use.
    codes.data[4][1] = 2e-310;
    for (std::size_t i = 0; i < M; ++i) residual[i] = gauss(random) / 11.0;
    residual[7] = -4e-310;
  }
};

// One row of the table: call runs the library on the problem and returns all it produced as bits.
// The same Problem serves the reference run and the run in each mode, so a call must work on
// copies of whatever the library overwrites.
struct EntryPoint {
  const char* name;
  std::function<Bits(Problem&, const kovatest::TempDir&)> call;
};

const EntryPoint kEntryPoints[] = {
    {"SampleNormalization",
     [](Problem& p, const kovatest::TempDir&) {
       Set samples = p.samples;
       kova::SampleNormalization(samples.get(), Problem::N, Problem::M, false);
       // The second run, with the flag set, starts from a fresh copy; reusing the first result
       // would feed it values that are already scaled.
       Set scaled = p.samples;
       kova::SampleNormalization(scaled.get(), Problem::N, Problem::M, true);
       Bits bits;
       append(bits, samples.get(), Problem::N, Problem::M);
       append(bits, scaled.get(), Problem::N, Problem::M);
       return bits;
     }},
    {"centreSamples",
     [](Problem& p, const kovatest::TempDir&) {
       Set samples = p.samples;
       kova::centreSamples(samples.get(), Problem::N, Problem::M);
       Bits bits;
       append(bits, samples.get(), Problem::N, Problem::M);
       return bits;
     }},
    {"DictionaryNormalization",
     [](Problem& p, const kovatest::TempDir&) {
       Set dictionary = p.rawDictionary;
       kova::DictionaryNormalization(Problem::K, Problem::M, dictionary.get());
       Bits bits;
       append(bits, dictionary.get(), Problem::K, Problem::M);
       return bits;
     }},
    {"NormalizeWd",
     [](Problem& p, const kovatest::TempDir&) {
       Set dictionary = p.rawDictionary;
       // Five of the 16 atoms are listed, but the whole dictionary is compared, so a
       // mode-dependent change to an atom outside the list would show as well.
       kova::NormalizeWd(dictionary.get(), {0, 2, 5, 6, 9}, Problem::M);
       Bits bits;
       append(bits, dictionary.get(), Problem::K, Problem::M);
       return bits;
     }},
    {"UpdateFeature",
     [](Problem& p, const kovatest::TempDir&) {
       Bits bits;
       for (std::size_t s = 0; s < Problem::N; ++s) {
         // Code, residual and list are local to the sample, since all three are collected
         // afterwards as results of the call.
         std::vector<double> code = p.codes.data[s], residual(Problem::M);
         std::vector<int> list = p.lists[s];
         // The seed is passed by address, so it is set anew for each sample (11 to 16); every mode
         // then starts from the same random state.
         unsigned seed = 11u + static_cast<unsigned>(s);
         kova::UpdateFeature(p.dictionary.get(), p.samples.data[s].data(), residual.data(),
                             code.data(), list, 0.013, 3, Problem::K, Problem::M, false, &seed);
         append(bits, code.data(), Problem::K);
         append(bits, residual.data(), Problem::M);
         append(bits, list);
       }
       return bits;
     }},
    {"Update_A and UpdateWd",
     [](Problem& p, const kovatest::TempDir&) {
       std::vector<double> first(Problem::K, 0.1), second(Problem::K, 0.7);
       // code[4][1] is 2e-310 and its square, 4e-620, lies far below the smallest double,
       // 4.9e-324: rounding to nearest gives 0, rounding upward would give 4.9e-324. Starting this
       // entry from 0 keeps a larger sum from swallowing that difference.
       first[1] = 0.0;  // code[4][1]^2 underflows: the rate is that of a subnormal sum
       Set dictionary = p.dictionary;
       // The order matters: UpdateWd receives the first array as Update_A leaves it.
       kova::Update_A(first.data(), second.data(), p.codes.data[4].data(), p.lists[4]);
       kova::UpdateWd(dictionary.get(), p.residual.data(), p.codes.data[4].data(), first.data(),
                      p.lists[4], Problem::M, false);
       Bits bits;
       append(bits, first.data(), Problem::K);
       append(bits, second.data(), Problem::K);
       append(bits, dictionary.get(), Problem::K, Problem::M);
       return bits;
     }},
    {"scalar functions",
     [](Problem&, const kovatest::TempDir&) {
       // Entry 0 is an ordinary sum and entry 1 a subnormal one, which denormals-are-zero would
       // read as 0.
       double accumulator[] = {3.0, 7e-309};
       // In the second ShrinkageFunction call both arguments are normal, but their magnitudes
       // differ by 5e-309, which is subnormal: flush-to-zero can show there even though no input
       // is subnormal.
       double values[] = {kova::ShrinkageFunction(0.3, 0.1),
                          kova::ShrinkageFunction(-3e-308, 2.5e-308),
                          kova::getNonNegativeFeature(1e-310, -2e-310),
                          kova::getNonNegativeFeature(0.1, 0.2),
                          kova::getAbs(-1e-310),
                          kova::learningRate(accumulator, 0),
                          kova::learningRate(accumulator, 1)};
       Bits bits;
       append(bits, values, 7);
       return bits;
     }},
    {"computeLassoResult, meanObjective and calculateError",
     [](Problem& p, const kovatest::TempDir&) {
       // The second value pairs the sample of subnormal entries with the code that holds 2e-310,
       // so small operands come from both sides.
       double values[] = {
           kova::computeLassoResult(p.dictionary.get(), p.samples.data[0].data(),
                                    p.codes.data[0].data(), 0.13, Problem::M, Problem::K),
           kova::computeLassoResult(p.dictionary.get(), p.samples.data[1].data(),
                                    p.codes.data[4].data(), 1e-300, Problem::M, Problem::K),
           kova::meanObjective(p.dictionary.get(), p.samples.get(), p.codes.get(), 0.13, Problem::N,
                               Problem::M, Problem::K)};
       Bits bits;
       append(bits, values, 3);
       std::ostringstream out;
       // 17 significant digits are enough to tell any two doubles apart; at the stream's default
       // of 6, results differing in their last bits could print alike.
       out.precision(17);
       kova::calculateError(p.dictionary.get(), p.samples.get(), p.codes.get(), 0.1, Problem::N,
                            Problem::M, Problem::K, out);
       append(bits, out.str());
       return bits;
     }},
    {"trainDecoder",
     [](Problem& p, const kovatest::TempDir&) {
       Set dictionary = p.dictionary, codes(Problem::N, Problem::K);
       std::vector<std::vector<int>> lists(Problem::N);
       kova::TrainingOptions options;
       // 4 x 6 = 24 iterations, four times the number of samples, so that later steps work on a
       // dictionary that earlier ones have changed.
       options.iterations = 4 * Problem::N;
       options.lambda = 0.05;
       options.seed = 3u;
       kova::trainDecoder(dictionary.get(), {codes.get(), lists.data()}, p.samples.get(),
                          Problem::K, Problem::N, Problem::M, options);
       Bits bits;
       append(bits, dictionary.get(), Problem::K, Problem::M);
       append(bits, codes.get(), Problem::N, Problem::K);
       return bits;
     }},
    {"encodeSamples on two threads",
     [](Problem& p, const kovatest::TempDir&) {
       Set codes(Problem::N, Problem::K);
       std::vector<std::vector<int>> lists(Problem::N);
       kova::EncodingOptions options;
       options.lambda = 0.02;
       options.seed = 5u;
       // The floating-point environment belongs to a thread, and under POSIX a new thread inherits
       // that of its creator, so work done off the calling thread needs the same guarantee.
       options.threads = 2;
       kova::encodeSamples(p.dictionary.get(), p.samples.get(), {codes.get(), lists.data()},
                           Problem::K, Problem::N, Problem::M, options);
       Bits bits;
       append(bits, codes.get(), Problem::N, Problem::K);
       return bits;
     }},
    {"reading text and float32 .npy",
     [](Problem&, const kovatest::TempDir& dir) {
       // The test body writes both files before it walks the table; they are only read here.
       std::string text = dir / "values.txt", npy = dir / "values.npy";
       double** read = kova::ReadSample(text.c_str(), 3, 2);
       double** widened = kova::readDictionary(npy.c_str(), 2, 2);
       Bits bits;
       append(bits, read, 3, 2);
       append(bits, widened, 2, 2);
       // The values are appended before the sets are released, and each set is released with the
       // vector count it was read with.
       kova::clearSample(3, read);
       kova::clearDictionary(2, widened);
       return bits;
     }},
    {"writing text",
     [](Problem&, const kovatest::TempDir& dir) {
       // Six values laid out as two rows of three through the pointers below. Most have no short
       // decimal form, so the printed digits depend on how the conversion rounds.
       std::vector<double> values = {0.1, 1.0 / 3, 2.5e-310, -2.0 / 3, 1e22 / 3, 0.5e-15};
       double* rows[] = {values.data(), values.data() + 3};
       std::string dictionary = dir / "dictionary.txt", features = dir / "features.txt";
       kova::saveDictionary(2, 3, rows, dictionary.c_str());
       kova::saveFeature(rows, features.c_str(), 3, 2);
       Bits bits;
       append(bits, kovatest::readFile(dictionary));
       append(bits, kovatest::readFile(features));
       return bits;
     }},
    {"zero samples and the initial atoms drawn among the others",
     [](Problem& p, const kovatest::TempDir&) {
       Set samples = p.samples;
       for (double& v : samples.data[3]) v = 0.0;
       // Sample 3 holds one smallest subnormal and sample 5 nothing but zeros, so one sample is
       // zero. A comparison under denormals-are-zero would take sample 3 for zero as well and
       // count 2, which would also change which samples atoms may be drawn from.
       samples.data[3][0] = 5e-324;  // not zero
       for (double& v : samples.data[5]) v = 0.0;
       double** atoms = kova::GenerateNonzeroPatchDictionary(Problem::K, Problem::M, Problem::N,
                                                             samples.get(), 4u);
       Bits bits;
       bits.push_back(static_cast<std::uint64_t>(
           kova::countZeroVectors(samples.get(), Problem::N, Problem::M)));
       append(bits, atoms, Problem::K, Problem::M);
       kova::clearDictionary(Problem::K, atoms);
       return bits;
     }},
    {"atomGreys and renderAtlas",
     [](Problem& p, const kovatest::TempDir&) {
       std::vector<double> greys(Problem::M);
       kova::atomGreys(p.rawDictionary.data[2].data(), Problem::M, greys.data());
       Bits bits;
       append(bits, greys.data(), Problem::M);
       int width = 0, height = 0;
       // The pixels come back as one block of width x height bytes that the caller frees with
       // std::free.
       unsigned char* pixels =
           kova::renderAtlas(p.dictionary.get(), Problem::K, 8, 12, 4, 1, &width, &height);
       append(bits,
              std::string(reinterpret_cast<char*>(pixels),
                          static_cast<std::size_t>(width) * static_cast<std::size_t>(height)));
       std::free(pixels);
       return bits;
     }},
    {"readLuminance and luminance",
     [](Problem&, const kovatest::TempDir& dir) {
       std::string path = dir / "grey.pgm";
       int width = 0, height = 0;
       double* grey = kova::readLuminance(path.c_str(), &width, &height);
       Bits bits;
       append(bits, grey, width * height);
       // The second call mixes two subnormal inputs, 1e-308 and 2e-308, with 3e-308, which is just
       // above the smallest normal double.
       double luma[] = {kova::luminance(0.1, 0.7, 1.0 / 3),
                        kova::luminance(1e-308, 2e-308, 3e-308)};
       append(bits, luma, 2);
       std::free(grey);
       return bits;
     }},
};

struct Mode {
  int rounding;
  bool flushToZero, denormalsAreZero;
};

#if defined(__x86_64__)
// Bits of the SSE control register MXCSR: flush-to-zero replaces subnormal results by zero,
// denormals-are-zero reads subnormal operands as zero.
constexpr unsigned kFlushToZero = 1u << 15, kDenormalsAreZero = 1u << 6;
// The control bits of the SSE register: rounding, FTZ, DAZ, exception masks.
unsigned sseControl() { return _mm_getcsr() & ~0x3Fu; }
#endif

void setMode(const Mode& mode) {
  // The rounding mode goes first because fesetround writes the SSE register too; the register is
  // read afterwards, so the new rounding bits are carried into the value written back.
  std::fesetround(mode.rounding);
#if defined(__x86_64__)
  unsigned csr = _mm_getcsr() & ~(kFlushToZero | kDenormalsAreZero);
  if (mode.flushToZero) csr |= kFlushToZero;
  if (mode.denormalsAreZero) csr |= kDenormalsAreZero;
  _mm_setcsr(csr);
#endif
}

// The four rounding modes with each setting of the two flags: 16 modes on x86-64, 4 elsewhere. The
// plain default mode is among them, which checks that a repeated call gives the same bits.
std::vector<Mode> modes() {
  std::vector<Mode> all;
  for (int rounding : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO})
    for (bool ftz : {false, true})
      for (bool daz : {false, true}) {
#if !defined(__x86_64__)
        if (ftz || daz) continue;  // set only on x86-64 here
#endif
        all.push_back(Mode{rounding, ftz, daz});
      }
  return all;
}

std::string describe(const Mode& mode) {
  const char* rounding = mode.rounding == FE_TONEAREST  ? "to nearest"
                         : mode.rounding == FE_UPWARD   ? "upward"
                         : mode.rounding == FE_DOWNWARD ? "downward"
                                                        : "toward zero";
  return std::string(rounding) + (mode.flushToZero ? ", FTZ" : "") +
         (mode.denormalsAreZero ? ", DAZ" : "");
}

// Arithmetic outside the library does see the mode: the table below tests
// something only if setMode takes effect. Computed in the mode, checked
// after it (a comparison under denormals-are-zero takes a subnormal for 0).
struct Effects {
  double up, down, flushed, denormal;
};

// Kept out of line so that the arithmetic is done at the call, between setMode and the restoring
// fesetenv.
__attribute__((noinline)) Effects effects() {
  // Volatile operands force the operations to happen at run time; constants folded by the compiler
  // would show its rounding, not the mode's.
  volatile double one = 1.0, tiny = 1e-30, smallest = 4.9406564584124654e-324,
                  least = 2.2250738585072014e-308;
  // 1 + 1e-30 exceeds 1 only when rounding upward, and 1 - 1e-30 falls below 1 only when rounding
  // downward or toward zero. Half the least normal double is a subnormal result, zero under
  // flush-to-zero. The smallest subnormal times 2^60 is 2^-1014, a normal result, so it is zero
  // only if the operand was read as zero.
  return Effects{one + tiny, one - tiny, least * 0.5, smallest * 0x1p60};
}

void expectEffectsOf(const Mode& mode, const Effects& seen) {
  EXPECT_EQ(seen.up > 1.0, mode.rounding == FE_UPWARD) << describe(mode);
  EXPECT_EQ(seen.down < 1.0, mode.rounding == FE_DOWNWARD || mode.rounding == FE_TOWARDZERO)
      << describe(mode);
  EXPECT_EQ(seen.flushed == 0.0, mode.flushToZero) << describe(mode);
  EXPECT_EQ(seen.denormal == 0.0, mode.denormalsAreZero) << describe(mode);
}

TEST(Environment, EveryEntryPointGivesTheDefaultModesBitsAndRestoresTheCallers) {
  kovatest::TempDir dir;
  kovatest::writeFile(dir / "values.txt", "0.1 2.5e-310\n-0.7 1e-320\n3.3333333333333333 0.3\n");
  // 1e-40f and 7e-45f are subnormal as floats but normal once widened to double, so the widening
  // itself must not run under denormals-are-zero.
  std::vector<float> floats = {0.1f, 1e-40f, -3.3f, 7e-45f};
  kovatest::writeFile(
      dir / "values.npy",
      kovatest::npyFile("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 2), }",
                        kovatest::bytesOf(floats)));
  std::string grey = "P5\n4 2\n255\n";
  // Eight grey values for the 4 x 2 image, with both ends of the range, 0 and 255, and values on
  // either side of the signed char limit.
  for (int v : {0, 1, 3, 77, 128, 200, 254, 255}) grey += static_cast<char>(v);
  kovatest::writeFile(dir / "grey.pgm", grey);

  Problem problem;
  std::fenv_t saved;
  std::fegetenv(&saved);
  for (const EntryPoint& entry : kEntryPoints) {
    // The reference is computed before any mode is set; the saved environment is restored after
    // each mode, so the next entry's reference is computed in it as well.
    Bits expected = entry.call(problem, dir);
    for (const Mode& mode : modes()) {
      setMode(mode);
#if defined(__x86_64__)
      unsigned before = sseControl();
#endif
      Bits actual = entry.call(problem, dir);
      // The state is read straight after the call, before anything else can alter it. effects()
      // then runs in the mode as the call left it, so a lost flag would also show there.
      int rounding = std::fegetround();  // the x87 control word's, on x86-64
#if defined(__x86_64__)
      unsigned after = sseControl();
#endif
      Effects seen = effects();
      // The environment is restored before any check, because googletest's own comparisons and
      // printing would otherwise run in the mode under test.
      std::fesetenv(&saved);
      expectEffectsOf(mode, seen);
      // Comparing inside EXPECT_TRUE keeps a failure message to the entry and mode; EXPECT_EQ
      // would print the vectors of bits.
      EXPECT_TRUE(expected == actual) << entry.name << ", " << describe(mode);
      EXPECT_EQ(mode.rounding, rounding) << entry.name << " left another rounding mode";
#if defined(__x86_64__)
      EXPECT_EQ(before, after) << entry.name << " left another SSE control";
#endif
    }
  }
}

}  // namespace
