// The reference runs reproduce byte for byte (the processor time aside),
// both at a frozen clock and with the clock's reading given as --seed.
#include <gtest/gtest.h>

#include "support.h"

using namespace kovatest;

namespace {

class GoldenRun : public ::testing::TestWithParam<const char*> {
 protected:
  std::string golden() const { return dataDir() + "/golden/" + GetParam(); }

  void expectGoldenFiles(const RunResult& run, const TempDir& dir) const {
    EXPECT_EQ(run.status, 0) << run.err;
    // Standard error is no part of the reference; the wide run's 12 atoms
    // for 5 samples draw the one warning about it.
    if (std::string(GetParam()) == "wide")
      EXPECT_EQ(run.err.rfind("kova: warning: K = 12 atoms is more than the N = 5 samples: ", 0),
                0u)
          << run.err;
    else
      EXPECT_EQ(run.err, "");
    EXPECT_EQ(lines(run.err).size(), std::string(GetParam()) == "wide" ? 1u : 0u) << run.err;
    EXPECT_EQ(maskTime(run.out), readFile(golden() + "/stdout.txt"));
    for (const char* file : {"RandomPatchDictionary.txt", "dictionary.txt", "features.txt"})
      EXPECT_EQ(readFile(dir / file), readFile(golden() + "/" + file)) << file;
  }
};

TEST_P(GoldenRun, ReproducesEveryByteAtFrozenClock) {
  TempDir dir;
  writeFile(dir / "samples.txt", readFile(golden() + "/samples.txt"));
  RunResult run = runKovaAtClock(dir.path(), words(readFile(golden() + "/args")));
  ASSERT_NE(run.status, 127) << "faketime is missing: run scripts/setup";
  expectGoldenFiles(run, dir);
}

TEST_P(GoldenRun, ReproducesEveryByteWithTheClockReadingAsSeed) {
  TempDir dir;
  writeFile(dir / "samples.txt", readFile(golden() + "/samples.txt"));
  std::vector<std::string> args = words(readFile(golden() + "/args"));
  args.insert(args.begin(), {"--seed", "1767225600"});
  expectGoldenFiles(runKova(dir.path(), args), dir);
}

INSTANTIATE_TEST_SUITE_P(Reference, GoldenRun, ::testing::Values("small", "wide"));

}  // namespace
