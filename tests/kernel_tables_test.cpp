// The built program through each kernel table (KOVA_KERNELS): the
// reference runs byte for byte, and a training run and an encoding at a
// shape where every fast path runs give the same files on every table.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "kernels.h"
#include "support.h"

using namespace kovatest;

namespace {

// Runs the built program as a child process with KOVA_KERNELS set to the table under test and
// compares what it leaves behind. One parameterised test replays stored argument lists and
// compares output and files with stored ones. Another generates samples, trains and encodes once
// with the plain table and once with the table under test, then compares the results pairwise. A
// separate test checks that an unknown table name ends in an error.
class KernelTable : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so the avx2 table is never
    // requested on a processor without it.
    if (std::string(GetParam()) == "avx2" && !kova::avx2Available())
      GTEST_SKIP() << "no AVX2 on this processor";
  }
  std::vector<std::string> env() const { return {std::string("KOVA_KERNELS=") + GetParam()}; }
};

TEST_P(KernelTable, ReproducesTheReferenceRuns) {
  for (const char* name : {"small", "wide"}) {
    SCOPED_TRACE(name);
    std::string golden = dataDir() + "/golden/" + name;
    TempDir dir;
    writeFile(dir / "samples.txt", readFile(golden + "/samples.txt"));
    std::vector<std::string> args = words(readFile(golden + "/args"));
    // The seed goes ahead of the stored arguments, since the byte comparisons below need the same
    // random draws on each run.
    args.insert(args.begin(), {"--seed", "1767225600"});
    RunResult run = runKova(dir.path(), args, env());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(maskTime(run.out), readFile(golden + "/stdout.txt"));
    for (const char* file : {"RandomPatchDictionary.txt", "dictionary.txt", "features.txt"})
      EXPECT_EQ(readFile(dir / file), readFile(golden + "/" + file)) << file;
  }
}

// 40 samples of 128 entries (one per column), made of a few of 64 random
// directions plus noise.
std::string samplesText() {
  const int K = 64, M = 128, N = 40;
  std::mt19937_64 random(21);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<std::vector<double>> atoms(K, std::vector<double>(M));
  for (auto& atom : atoms)
    for (double& v : atom) v = gauss(random);
  std::vector<std::vector<double>> samples(N, std::vector<double>(M));
  for (auto& sample : samples) {
    for (int a = 0; a < 3; ++a) {
      double weight = gauss(random);
      // The same atom can be drawn more than once for a sample; its weights then add up.
      const std::vector<double>& atom = atoms[random() % K];
      for (std::size_t i = 0; i < sample.size(); ++i) sample[i] += weight * atom[i];
    }
    for (double& v : sample) v += 0.1 * gauss(random);
  }
  std::string text;
  // The longest finite value takes 24 characters (sign, 17 digits, point, e-308); with the space
  // and the terminator that is 26 of the 32.
  char number[32];
  for (std::size_t i = 0; i < M; ++i) {
    for (std::size_t s = 0; s < N; ++s) {
      std::snprintf(number, sizeof number, "%.17g ", samples[s][i]);
      text += number;
    }
    text += "\n";
  }
  return text;
}

// The dictionary, codes and index lists of a training run at K 64, M 128,
// N 40 and of an encoding of the same samples against its dictionary.
std::vector<std::string> runAtFullShape(const std::vector<std::string>& env) {
  // Each call gets its own directory, so the second run cannot pick up files the first one left.
  TempDir dir;
  writeFile(dir / "samples.txt", samplesText());
  RunResult train = runKova(dir.path(),
                            {"--seed", "7", "64", "128", "samples.txt", "features.npy",
                             "dictionary.npy", "--index-file", "index.txt"},
                            env);
  EXPECT_EQ(train.status, 0) << train.err;
  // Encoding reads the dictionary.npy that training has just written, so it has to come second.
  RunResult encode = runKova(dir.path(),
                             {"encode", "64", "128", "samples.txt", "dictionary.npy", "encoded.npy",
                              "--seed", "3", "--lambda", "0.05"},
                             env);
  EXPECT_EQ(encode.status, 0) << encode.err;
  // The order here must match the labels in names in the test below, which pairs them by index.
  return {maskTime(train.out),
          readFile(dir / "dictionary.npy"),
          readFile(dir / "features.npy"),
          readFile(dir / "index.txt"),
          encode.out,
          readFile(dir / "encoded.npy")};
}

TEST_P(KernelTable, GivesThePlainLoopsFilesWhereEveryFastPathRuns) {
  // For the plain parameter this compares two plain runs, which checks that a run repeats exactly.
  std::vector<std::string> expected = runAtFullShape({"KOVA_KERNELS=plain"});
  std::vector<std::string> actual = runAtFullShape(env());
  const char* names[] = {"training output", "dictionary",      "features",
                         "index file",      "encoding output", "encoded features"};
  // Comparing inside EXPECT_TRUE keeps a failure message to the label instead of printing whole
  // binary files.
  for (std::size_t f = 0; f < expected.size(); ++f)
    EXPECT_TRUE(expected[f] == actual[f]) << names[f];
}

// The returned text becomes the test name's suffix, so table names must be unique and free of
// characters such as dashes.
std::string tableName(const ::testing::TestParamInfo<const char*>& table) { return table.param; }

INSTANTIATE_TEST_SUITE_P(Tables, KernelTable, ::testing::Values("plain", "portable", "avx2"),
                         tableName);

TEST(KernelTableChoice, AnUnknownTableIsRefusedWithTheNames) {
  TempDir dir;
  writeFile(dir / "samples.txt", "1 2\n3 4\n");
  RunResult run = runKova(dir.path(), {"--seed", "1", "1", "2", "samples.txt", "f.txt", "d.txt"},
                          {"KOVA_KERNELS=fastest"});
  EXPECT_NE(run.status, 0);
  EXPECT_NE(
      run.err.find("KOVA_KERNELS is \"fastest\": the kernel tables are plain, portable and avx2"),
      std::string::npos)
      << run.err;
}

}  // namespace
