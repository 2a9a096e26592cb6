// The reference runs reproduce byte for byte (the processor time aside).
#include <gtest/gtest.h>

#include "support.h"

using namespace kovatest;

namespace {

class GoldenRun : public ::testing::TestWithParam<const char*> {};

TEST_P(GoldenRun, ReproducesEveryByteAtFrozenClock) {
  std::string golden = dataDir() + "/golden/" + GetParam();
  TempDir dir;
  writeFile(dir / "samples.txt", readFile(golden + "/samples.txt"));
  RunResult run = runKovaAtClock(dir.path(), words(readFile(golden + "/args")));
  ASSERT_NE(run.status, 127) << "faketime is missing: run scripts/setup";
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(maskTime(run.out), readFile(golden + "/stdout.txt"));
  for (const char* file : {"RandomPatchDictionary.txt", "dictionary.txt", "features.txt"})
    EXPECT_EQ(readFile(dir / file), readFile(golden + "/" + file)) << file;
}

INSTANTIATE_TEST_SUITE_P(Reference, GoldenRun, ::testing::Values("small", "wide"));

}  // namespace
