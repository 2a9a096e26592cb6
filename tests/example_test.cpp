// Learning works: on samples made from a planted sparse dictionary, the run
// recovers most planted atoms and the objective falls far below that of
// zero codes; and the denoising example restores a noisy photograph.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support.h"

using namespace kovatest;

namespace {

using Columns = std::vector<std::vector<double>>;

Columns readColumns(const std::string& path) {
  Columns columns;
  for (const std::string& line : lines(readFile(path))) {
    std::vector<std::string> values = words(line);
    columns.resize(values.size());
    for (std::size_t j = 0; j < values.size(); ++j) columns[j].push_back(std::stod(values[j]));
  }
  return columns;
}

double absoluteCosine(const std::vector<double>& a, const std::vector<double>& b) {
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ab += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  return std::fabs(ab) / std::sqrt(aa * bb);
}

// For each planted atom, the best absolute cosine with any of `atoms`.
std::vector<double> bestMatches(const Columns& planted, const Columns& atoms) {
  std::vector<double> best;
  for (const std::vector<double>& p : planted) {
    double b = 0;
    for (const std::vector<double>& a : atoms) b = std::max(b, absoluteCosine(p, a));
    best.push_back(b);
  }
  return best;
}

int countAbove(const std::vector<double>& values, double threshold) {
  int count = 0;
  for (double v : values) count += v > threshold;
  return count;
}

double decodeError(const std::string& out) {
  const std::string label = "Total Decode Error is ";
  return std::stod(out.substr(out.find(label) + label.size()));
}

class PlantedDictionary : public ::testing::TestWithParam<const char*> {};

// 24 planted atoms of length 64, 3 per sample, 3000 samples, noise 0.02.
TEST_P(PlantedDictionary, IsRecoveredAndTheObjectiveFalls) {
  TempDir dir;
  ASSERT_EQ(run(dir.path(), {makeExampleBinary(), "samples.txt", "planted.txt", "24", "64", "3000",
                             "3", "0.02", "11"})
                .status,
            0);
  RunResult training =
      runKovaAtClock(dir.path(), {"24", "64", "samples.txt", "f.txt", "d.txt"}, GetParam());
  ASSERT_EQ(training.status, 0) << training.err;

  Columns planted = readColumns(dir / "planted.txt");
  std::vector<double> initial =
      bestMatches(planted, readColumns(dir / "RandomPatchDictionary.txt"));
  std::vector<double> learned = bestMatches(planted, readColumns(dir / "d.txt"));
  // Samples mix three atoms, so no initial atom is close to a planted one.
  EXPECT_EQ(countAbove(initial, 0.9), 0);
  EXPECT_GE(countAbove(learned, 0.95), 20);
  // Zero codes of unit samples give 0.5.
  EXPECT_LT(decodeError(training.out), 0.25);
}

INSTANTIATE_TEST_SUITE_P(Clocks, PlantedDictionary,
                         ::testing::Values("2026-01-01 00:00:00", "2026-06-15 12:34:56"));

// The example on a small cut of its photograph: the restored image beats the
// noisy one clearly. By default it writes beside the kova binary it runs and
// leaves the source tree, with the pictures of its full run, as it was.
TEST(DenoisingExample, RestoresThePhotographWritingBesideTheBinaryOnly) {
  const std::string example = dataDir() + "/../../examples/denoise";
  const std::vector<std::string> pictures{"atlas.png", "clean.png", "noisy.png", "restored.png"};
  std::vector<std::string> committed;
  for (const std::string& picture : pictures)
    committed.push_back(readFile(example + "/results/" + picture));
  TempDir dir;
  RunResult run = kovatest::run(
      dir.path(), {"/usr/bin/python3", example + "/denoise.py", "--kova", kovaBinary(), "--crop",
                   "96", "--train", "3000", "--atoms", "49", "--require-gain", "4"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  std::string binaryFolder = kovaBinary().substr(0, kovaBinary().rfind('/'));
  for (std::size_t p = 0; p < pictures.size(); ++p) {
    EXPECT_EQ(readFile(example + "/results/" + pictures[p]), committed[p]) << pictures[p];
    EXPECT_TRUE(fileExists(binaryFolder + "/denoise/" + pictures[p])) << pictures[p];
  }
  EXPECT_EQ(folderListing(dir.path()), std::vector<std::string>{});
}

}  // namespace
