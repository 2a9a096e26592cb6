// The library as a guest in someone else's process: it leaves the caller's
// random sequence and floating-point settings as they were, and calls from
// several threads at once give each the bits it gives alone.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "internal.h"
#include "kova/kova.h"

namespace {

TEST(SeedWord, IsTheFirstRandAfterSrandTimesTheMultiplier) {
  std::vector<unsigned> clocks;
  for (unsigned s = 0; s < 20000; ++s) clocks.push_back(s);
  std::mt19937 random(3);
  for (int i = 0; i < 20000; ++i) clocks.push_back(static_cast<unsigned>(random()));
  clocks.push_back(4294967295u);
  for (unsigned clock : clocks) {
    std::srand(clock);
    unsigned expected = static_cast<unsigned>(std::rand()) * 2147483647u;
    ASSERT_EQ(kova::seedWordFromClock(clock), expected) << "clock " << clock;
  }
}

TEST(SeedWord, LeavesTheCallersRandSequenceAlone) {
  std::srand(41);
  std::rand();
  int second = std::rand();
  std::srand(41);
  std::rand();
  kova::seedWordFromClock(7);
  double** dictionary = kova::GenerateRandomDictionary(3, 4, 9u);
  kova::clearDictionary(3, dictionary);
  EXPECT_EQ(std::rand(), second);
}

// Flush-to-zero and denormals-are-zero, as some libraries leave them.
class CallerFlushesSubnormals : public ::testing::Test {
 protected:
  static constexpr unsigned kFlushing = (1u << 15) | (1u << 6);
  void SetUp() override {
    saved_ = _mm_getcsr();
    _mm_setcsr(saved_ | kFlushing);
  }
  void TearDown() override { _mm_setcsr(saved_); }
  unsigned saved_ = 0;
};

TEST_F(CallerFlushesSubnormals, ScalingKeepsSubnormalsAndTheCallersSetting) {
  double sample[] = {1.0, 4.9e-324};
  double* samples[] = {sample};
  kova::SampleNormalization(samples, 1, 2, true);
  EXPECT_EQ(_mm_getcsr() & kFlushing, kFlushing);
  // Compared as bits: the comparison itself would see a subnormal as zero.
  std::uint64_t bits;
  std::memcpy(&bits, &sample[1], sizeof bits);
  EXPECT_EQ(bits, 1u);
}

// Samples and a dictionary of the given seed, trained for three epochs.
struct TrainingCase {
  static constexpr int K = 16, M = 12, N = 300;
  std::vector<std::vector<double>> samples, atoms, codes;
  explicit TrainingCase(unsigned seed)
      : samples(N, std::vector<double>(M)),
        atoms(K, std::vector<double>(M)),
        codes(N, std::vector<double>(K, 0.0)) {
    std::mt19937_64 random(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    for (auto& sample : samples)
      for (double& v : sample) v = gauss(random);
    for (auto& atom : atoms)
      for (double& v : atom) v = gauss(random);
  }
  void train() {
    std::vector<double*> s, d, z;
    for (auto& v : samples) s.push_back(v.data());
    for (auto& v : atoms) d.push_back(v.data());
    for (auto& v : codes) z.push_back(v.data());
    kova::SampleNormalization(s.data(), N, M, false);
    kova::DictionaryNormalization(K, M, d.data());
    std::vector<std::vector<int>> lists(N);
    kova::TrainingOptions options;
    options.iterations = 3 * N;
    options.seed = 5u;
    kova::trainDecoder(d.data(), {z.data(), lists.data()}, s.data(), K, N, M, options);
  }
};

TEST(Threads, TrainingRunsAtOnceGiveTheBitsOfEachRunAlone) {
  std::vector<TrainingCase> alone, together;
  for (unsigned seed = 1; seed <= 4; ++seed) {
    alone.emplace_back(seed);
    together.emplace_back(seed);
  }
  for (TrainingCase& run : alone) run.train();
  std::vector<std::thread> threads;
  for (TrainingCase& run : together) threads.emplace_back([&run] { run.train(); });
  for (std::thread& thread : threads) thread.join();
  for (std::size_t r = 0; r < alone.size(); ++r) {
    EXPECT_EQ(together[r].atoms, alone[r].atoms) << "run " << r;
    EXPECT_EQ(together[r].codes, alone[r].codes) << "run " << r;
  }
}

}  // namespace
