// kova patches and kova atlas: patches hold the pixels they were cut from,
// the atlas draws each atom in its own tile and grey range, and bad input
// stops with a clear message.
#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "kova/kova.h"
#include "support.h"

using namespace kovatest;

namespace {

// A width x height grey image whose pixel (x, y) is 3 * (y * width + x) + 1,
// so that every pixel differs.
std::vector<unsigned char> countingImage(int width, int height) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width * height));
  // Values stay below 256 for up to 85 pixels, and the largest image here, 9x8, ends at 3 * 71 + 1
  // = 214. Beyond that the cast wraps modulo 256, and past 256 pixels values would have to repeat,
  // so exact patch comparisons would lose their force.
  for (int p = 0; p < width * height; ++p)
    pixels[static_cast<std::size_t>(p)] = static_cast<unsigned char>(3 * p + 1);
  return pixels;
}

// ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper: the
// calling test carries on without the image. The last argument is the row stride in bytes, equal
// to the width at one byte per pixel.
void writeGreyPng(const std::string& path, const std::vector<unsigned char>& pixels, int width,
                  int height) {
  ASSERT_TRUE(stbi_write_png(path.c_str(), width, height, 1, pixels.data(), width));
}

// A sample file as its patches: one vector of M values per column.
std::vector<std::vector<double>> readPatches(const std::string& path) {
  // The file holds one pixel position per line and one patch per column, so reading it row by row
  // means appending one value to each patch in turn.
  std::vector<std::string> rows = lines(readFile(path));
  std::vector<std::vector<double>> patches;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::vector<std::string> values = words(rows[i]);
    // The first row creates the patches and later rows keep the count. A row of another length
    // grows or cuts the list, so a ragged file shows up as a mismatch in the caller's comparison.
    patches.resize(values.size());
    for (std::size_t n = 0; n < values.size(); ++n) patches[n].push_back(std::stod(values[n]));
  }
  return patches;
}

// The P x Q patch at (top, left) of a grey image, as kova should write it.
std::vector<double> expectedPatch(const std::vector<unsigned char>& pixels, int width, int top,
                                  int left, int P, int Q) {
  // Pixels are taken row by row within the patch, which fixes the order of the values in a column
  // of the sample file.
  std::vector<double> patch;
  for (int r = 0; r < P; ++r)
    for (int c = 0; c < Q; ++c) {
      // In an image 7 wide with the patch at top 1, left 2, the entry r = 1, c = 0 is pixel 2 * 7
      // + 2 = 16.
      int at = (top + r) * width + left + c;
      patch.push_back(pixels[static_cast<std::size_t>(at)] / 255.0);
    }
  return patch;
}

// Every patch whose corner lies on multiples of step and which fits wholly inside the image, left
// to right and then top to bottom. For 2x3 patches in a 7x5 image at step 2 the tops are 0 and 2
// and the lefts 0, 2 and 4, so there are 6 patches. A patch larger than the image gives none; step
// must be positive or the loops do not end.
std::vector<std::vector<double>> gridPatches(const std::vector<unsigned char>& pixels, int width,
                                             int height, int P, int Q, int step) {
  std::vector<std::vector<double>> patches;
  for (int top = 0; top + P <= height; top += step)
    for (int left = 0; left + Q <= width; left += step)
      patches.push_back(expectedPatch(pixels, width, top, left, P, Q));
  return patches;
}

struct Grid {
  // Text passed to --size. It must describe the same shape as P and Q, which drive the expected
  // patches; a single number such as "3" means a 3x3 square.
  const char* size;
  int P, Q, step;
};

// GoogleTest finds this overload through the namespace of Grid, so the two must stay in the same
// one. Parameters then print as "2x3 step 1" in place of raw bytes.
void PrintTo(const Grid& grid, std::ostream* os) { *os << grid.size << " step " << grid.step; }

class PatchGrid : public ::testing::TestWithParam<Grid> {};

TEST_P(PatchGrid, EveryPatchHoldsThePixelsItWasCutFrom) {
  const Grid& grid = GetParam();
  TempDir dir;
  std::vector<unsigned char> pixels = countingImage(7, 5);
  writeGreyPng(dir / "image.png", pixels, 7, 5);
  RunResult run = runKova(dir.path(), {"patches", "out.txt", "image.png", "--size", grid.size,
                                       "--step", std::to_string(grid.step)});
  // Fatal, because the output file is worth reading only after a successful run; the program's
  // error text is shown with the failure.
  ASSERT_EQ(run.status, 0) << run.err;
  // The doubles are compared exactly, so the file must carry enough digits for each pixel / 255.0
  // to read back as the same double.
  EXPECT_EQ(readPatches(dir / "out.txt"), gridPatches(pixels, 7, 5, grid.P, grid.Q, grid.step));
  EXPECT_EQ(lines(readFile(dir / "out.txt")).size(), static_cast<std::size_t>(grid.P * grid.Q));
}

// The shapes cover overlapping patches, the square shorthand, a step that skips corners, a patch
// filling the whole 7x5 image (one column), and a step wider than the patch: 1x1 at step 3 takes
// tops 0 and 3 and lefts 0, 3 and 6, so 6 patches.
INSTANTIATE_TEST_SUITE_P(Shapes, PatchGrid,
                         ::testing::Values(Grid{"2x3", 2, 3, 1}, Grid{"3", 3, 3, 1},
                                           Grid{"2x3", 2, 3, 2}, Grid{"5x7", 5, 7, 1},
                                           Grid{"1x1", 1, 1, 3}));

TEST(Patches, OfSeveralImagesComeImageByImage) {
  TempDir dir;
  std::vector<unsigned char> first = countingImage(4, 3);
  std::vector<unsigned char> second = countingImage(3, 5);
  // Reversed, the second image counts down from 43 instead of up from 1, so its patches cannot
  // pass for those of the first.
  std::reverse(second.begin(), second.end());
  writeGreyPng(dir / "a.png", first, 4, 3);
  writeGreyPng(dir / "b.png", second, 3, 5);
  RunResult run =
      runKova(dir.path(), {"patches", "out.txt", "a.png", "b.png", "--size", "2", "--step", "1"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Six patches from the 4x3 image (2 tops by 3 lefts) come before eight from the 3x5 image (4
  // tops by 2 lefts), so the images may differ in size and still share one sample file.
  std::vector<std::vector<double>> expected = gridPatches(first, 4, 3, 2, 2, 1);
  for (const std::vector<double>& patch : gridPatches(second, 3, 5, 2, 2, 1))
    expected.push_back(patch);
  EXPECT_EQ(readPatches(dir / "out.txt"), expected);
}

TEST(Patches, RandomDrawsAreDistinctGridPatchesAndFollowTheSeed) {
  TempDir dir;
  std::vector<unsigned char> pixels = countingImage(9, 8);
  writeGreyPng(dir / "image.png", pixels, 9, 8);
  std::vector<std::vector<double>> all = gridPatches(pixels, 9, 8, 3, 2, 2);  // 3 x 4 corners
  // Uses EXPECT rather than ASSERT because the lambda returns a value, which the bare return of a
  // fatal assertion would not allow. Each call names its own output file and also checks that
  // standard output reports the seed.
  auto draw = [&](const std::string& out, const std::string& count, const std::string& seed) {
    RunResult run = runKova(dir.path(), {"patches", out, "image.png", "--size", "3x2", "--step",
                                         "2", "--count", count, "--seed", seed});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("seed " + seed), std::string::npos) << run.out;
    return readPatches(dir / out);
  };

  // Drawing every corner gives every patch once, in a shuffled order.
  std::vector<std::vector<double>> everything = draw("all.txt", "12", "5");
  // Checked before sorting, which erases the drawn order.
  EXPECT_NE(everything, all);
  std::sort(everything.begin(), everything.end());
  // Besides making the comparison below independent of order, this sort is a precondition of the
  // binary_search further down. Since every pixel differs, all 12 patches differ too, so equality
  // means no corner was missed or drawn twice.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(everything, all);

  std::vector<std::vector<double>> some = draw("some.txt", "5", "7");
  EXPECT_EQ(some.size(), 5u);
  for (const std::vector<double>& patch : some)
    EXPECT_TRUE(std::binary_search(all.begin(), all.end(), patch));
  // The comparison includes order, so a repeated seed must give the same patches in the same
  // columns, not just the same selection.
  EXPECT_EQ(draw("again.txt", "5", "7"), some);
  EXPECT_NE(draw("other.txt", "5", "8"), some);
}

// The draw holds the whole shuffle when that is smaller than a map of the
// moved entries, and gives the same corners either way: the first 100 of
// all 1000 (held in full) are the 100 drawn alone (moved entries only).
TEST(PatchDraw, GivesTheSameCornersWhicheverWayTheShuffleIsHeld) {
  // The arguments are the number of corners, how many to draw, and the seed. The caller owns the
  // returned array and releases it with std::free, not delete[].
  long long* all = kova::drawPatchCorners(1000, 1000, 9);
  long long* some = kova::drawPatchCorners(1000, 100, 9);
  EXPECT_TRUE(std::equal(some, some + 100, all));
  std::vector<long long> sorted(all, all + 1000);
  std::sort(sorted.begin(), sorted.end());
  // Sorted, the full draw must read 0, 1, ..., 999: corners are numbered from 0 and each comes up
  // exactly once.
  for (long long corner = 0; corner < 1000; ++corner)
    EXPECT_EQ(sorted[static_cast<std::size_t>(corner)], corner);
  std::free(all);
  std::free(some);
}

// Three million of three million corners: the 24 MB shuffle beside the 24
// MB result, where a map entry for every moved corner would take several
// times that.
TEST(PatchDrawDeathTest, EveryCornerOfAMillionsDrawnInLittleMoreThanTheResult) {
  // EXPECT_EXIT runs the block in a child process, so the address space limit does not reach the
  // other tests. The limit is 100 MiB, and the two arrays of 3,000,000 eight-byte entries take 48
  // MB of it; the seen flags add under half a megabyte. Three million draws that mark all three
  // million flags can hold no repeats. Where the limit cannot be set, the child exits with 0 and
  // the test passes without measuring.
  EXPECT_EXIT(
      {
        if (!limitAddressSpace(100u << 20)) std::_Exit(0);  // nothing to measure by
        const long long total = 3000000;
        long long* corners = kova::drawPatchCorners(total, static_cast<int>(total), 3);
        std::vector<bool> seen(static_cast<std::size_t>(total));
        for (long long i = 0; i < total; ++i) seen[static_cast<std::size_t>(corners[i])] = true;
        std::_Exit(std::find(seen.begin(), seen.end(), false) == seen.end() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Patches, ColourBecomesLuminanceAndJpegIsRead) {
  TempDir dir;
  // Four RGB pixels: pure red, green and blue, then a mixture. A row of two pixels is 6 bytes, the
  // stride passed below.
  const unsigned char rgb[] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 200, 30};
  ASSERT_TRUE(stbi_write_png((dir / "colour.png").c_str(), 2, 2, 3, rgb, 6));
  RunResult run =
      runKova(dir.path(), {"patches", "colour.txt", "colour.png", "--size", "2", "--step", "1"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<double> expected;
  for (int p = 0; p < 4; ++p)
    expected.push_back(
        kova::luminance(rgb[3 * p] / 255.0, rgb[3 * p + 1] / 255.0, rgb[3 * p + 2] / 255.0));
  EXPECT_EQ(readPatches(dir / "colour.txt"), std::vector<std::vector<double>>{expected});
  // The expected values above come from the library's own luminance function, so this line ties
  // them to a fixed number: pure red must weigh 0.299.
  EXPECT_DOUBLE_EQ(expected[0], 0.299);

  // A flat grey JPEG decodes to (nearly) its grey.
  std::vector<unsigned char> flat(16 * 16, 128);
  // JPEG is lossy even at quality 100, so the decoded values are allowed to be 1.5 grey levels out
  // of 255 away.
  ASSERT_TRUE(stbi_write_jpg((dir / "flat.jpg").c_str(), 16, 16, 1, flat.data(), 100));
  // Neither --step nor --seed is given here: with --count both are optional.
  run = runKova(dir.path(), {"patches", "flat.txt", "flat.jpg", "--size", "4", "--count", "3"});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const std::vector<double>& patch : readPatches(dir / "flat.txt"))
    for (double value : patch) EXPECT_NEAR(value, 128 / 255.0, 1.5 / 255.0);
}

TEST(Patches, SixteenBitImagesKeepTheirPrecision) {
  TempDir dir;
  // A 3x1 binary PGM of 16 bits, big-endian: 0, 65535, 258.
  writeFile(dir / "deep.pgm",
            std::string("P5\n3 1\n65535\n") + std::string("\x00\x00\xff\xff\x01\x02", 6));
  RunResult run =
      runKova(dir.path(), {"patches", "deep.txt", "deep.pgm", "--size", "1x3", "--step", "1"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The last pixel is the bytes 01 02, that is 1 * 256 + 2 = 258. Cut to 8 bits it would become 1
  // / 255, about 0.003922 instead of 0.003937, and with its bytes swapped it would be 513. The
  // outer parentheses keep the macro from splitting the braces at their commas.
  EXPECT_EQ(readPatches(dir / "deep.txt"),
            (std::vector<std::vector<double>>{{0.0, 1.0, 258 / 65535.0}}));
}

// ---------------------------------------------------------------------------
// Atlas
// ---------------------------------------------------------------------------

struct Greys {
  std::vector<double> atom;
  // Expected result, entry for entry with atom, from 0 for black to 1 for white.
  std::vector<double> greys;
};

void PrintTo(const Greys& c, std::ostream* os) { *os << ::testing::PrintToString(c.atom); }

class AtomGreys : public ::testing::TestWithParam<Greys> {};

TEST_P(AtomGreys, ScaleEachAtomToItsOwnRange) {
  const Greys& c = GetParam();
  // Prefilled with -1, which is no valid grey, so an entry left unwritten fails the comparison.
  std::vector<double> greys(c.atom.size(), -1.0);
  kova::atomGreys(c.atom.data(), static_cast<int>(c.atom.size()), greys.data());
  EXPECT_EQ(greys, c.greys);
}

// With both signs, zero stays at 0.5 and the largest magnitude sets the scale: for -0.25 and a
// maximum of 0.5, 0.5 + -0.25 / (2 * 0.5) = 0.25. With one sign the range is stretched from
// minimum to maximum: -2 in [-3, -1] gives (-2 + 3) / 2 = 0.5. An atom without any spread has no
// range to divide by and becomes 0.5 throughout.
INSTANTIATE_TEST_SUITE_P(
    Ranges, AtomGreys,
    ::testing::Values(Greys{{-1.0, 0.0, 0.5, 1.0}, {0.0, 0.5, 0.75, 1.0}},  // both signs
                      Greys{{-0.25, 0.0, 0.5}, {0.25, 0.5, 1.0}},           // zero stays 0.5
                      Greys{{1.0, 2.0, 3.0}, {0.0, 0.5, 1.0}},              // positive only
                      Greys{{-3.0, -1.0, -2.0}, {0.0, 1.0, 0.5}},           // negative only
                      Greys{{0.0, 0.0}, {0.5, 0.5}},                        // zero atom
                      Greys{{0.125, 0.125}, {0.5, 0.5}}));                  // constant

// Loads a PNG as grey bytes; channels reports what the file holds.
std::vector<unsigned char> loadPng(const std::string& path, int* width, int* height,
                                   int* channels) {
  // The final 1 asks stb_image for one byte per pixel whatever the file holds, while channels
  // still receives the file's own count. That lets callers check that the atlas was stored as
  // grey.
  unsigned char* data = stbi_load(path.c_str(), width, height, channels, 1);
  EXPECT_NE(data, nullptr) << path;
  if (data == nullptr) return {};
  // The pixels are copied out so that stb_image's buffer can be released here and callers own an
  // ordinary vector.
  std::vector<unsigned char> pixels(data, data + *width * *height);
  stbi_image_free(data);
  return pixels;
}

// Two 2x2 atoms, one per column: atom 0 has both signs, atom 1 is positive.
const char* const kTwoAtoms =
    "-1 1 \n"
    "0 2 \n"
    "0.5 3 \n"
    "1 3 \n";

struct Layout {
  // Added after the fixed arguments of the test; empty leaves the column count to the program.
  std::vector<std::string> options;
  int width, height;
  int tile1Top, tile1Left;  // top-left pixel of atom 1's tile
};

void PrintTo(const Layout& layout, std::ostream* os) {
  *os << ::testing::PrintToString(layout.options);
}

class AtlasLayout : public ::testing::TestWithParam<Layout> {};

TEST_P(AtlasLayout, DrawsEachAtomInItsTileWithWhiteSeparators) {
  const Layout& layout = GetParam();
  TempDir dir;
  writeFile(dir / "dictionary.txt", kTwoAtoms);
  std::vector<std::string> args = {"atlas", "dictionary.txt", "atlas.png", "--shape",
                                   "2x2",   "--scale",        "3"};
  args.insert(args.end(), layout.options.begin(), layout.options.end());
  RunResult run = runKova(dir.path(), args);
  ASSERT_EQ(run.status, 0) << run.err;

  int width = 0, height = 0, channels = 0;
  std::vector<unsigned char> pixels = loadPng(dir / "atlas.png", &width, &height, &channels);
  // Fatal, because the loops below write into a buffer of the size read from the file at positions
  // taken from the layout; a smaller picture would put them out of bounds.
  ASSERT_EQ(width, layout.width);
  ASSERT_EQ(height, layout.height);
  EXPECT_EQ(channels, 1);

  // Expected picture: white, then each atom's 2x2 greys as 3x3 blocks.
  std::vector<unsigned char> expected(static_cast<std::size_t>(width * height), 255);
  // The greys of the two atoms times 255, rounded to nearest: atom 0 gives 0, 0.5, 0.75 and 1, so
  // 127.5 becomes 128 and 191.25 becomes 191. Atom 1 (1, 2, 3, 3) is stretched over its own range
  // to 0, 0.5, 1 and 1.
  const unsigned char greys[2][4] = {{0, 128, 191, 255}, {0, 128, 255, 255}};
  // The picture has a white border one pixel wide, so the first tile starts at (1, 1).
  const int tops[2] = {1, layout.tile1Top}, lefts[2] = {1, layout.tile1Left};
  for (int k = 0; k < 2; ++k)
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 6; ++x) {
        int at = (tops[k] + y) * width + lefts[k] + x;
        // Integer division maps each 3x3 block to one atom entry: y = 1, x = 4 gives 0 * 2 + 1,
        // the top right value.
        expected[static_cast<std::size_t>(at)] = greys[k][(y / 3) * 2 + x / 3];
      }
  EXPECT_EQ(pixels, expected);
}

// A tile is 2 * 3 = 6 pixels and each is followed by one separator, so a side of n tiles measures
// 1 + 7 * n: 8, 15 or 22. Two atoms get two columns by default. With three columns the third tile
// stays white.
INSTANTIATE_TEST_SUITE_P(Columns, AtlasLayout,
                         ::testing::Values(Layout{{}, 15, 8, 1, 8},
                                           Layout{{"--columns", "1"}, 8, 15, 8, 1},
                                           Layout{{"--columns", "3"}, 22, 8, 1, 8}));

TEST(Atlas, AtomsOptionDrawsTheFirstAtomsOnly) {
  TempDir dir;
  writeFile(dir / "dictionary.txt", kTwoAtoms);
  RunResult run = runKova(dir.path(), {"atlas", "dictionary.txt", "atlas.png", "--shape", "2",
                                       "--atoms", "1", "--scale", "1"});
  ASSERT_EQ(run.status, 0) << run.err;
  int width = 0, height = 0, channels = 0;
  std::vector<unsigned char> pixels = loadPng(dir / "atlas.png", &width, &height, &channels);
  // One 2x2 tile at scale 1 inside its border makes a 4x4 picture, and "--shape 2" reads as 2x2. A
  // second atom would add further pixels and break the equality.
  EXPECT_EQ(pixels, (std::vector<unsigned char>{255, 255, 255, 255,  //
                                                255, 0, 128, 255,    //
                                                255, 191, 255, 255,  //
                                                255, 255, 255, 255}));
}

// ---------------------------------------------------------------------------
// Bad input
// ---------------------------------------------------------------------------

struct Refusal {
  std::vector<std::string> args;
  // 2 when the command line itself is refused, 1 when the files or their contents cannot be used.
  int status;
  std::string message;  // part of the one line on standard error
};

void PrintTo(const Refusal& refusal, std::ostream* os) {
  *os << ::testing::PrintToString(refusal.args);
}

// Shared by both subcommands: the Patches and Atlas instantiations below run the same checks on
// their own cases.
class BadInput : public ::testing::TestWithParam<Refusal> {};

TEST_P(BadInput, StopsWithOneClearLineAndNoOutput) {
  const Refusal& refusal = GetParam();
  TempDir dir;
  // All three fixtures are made for every case, even those that use one or none, because the file
  // count at the end relies on it. A new fixture means raising that number.
  writeGreyPng(dir / "small.png", countingImage(4, 3), 4, 3);
  writeFile(dir / "not-an-image.png", "hello\n");
  writeFile(dir / "dictionary.txt", kTwoAtoms);
  RunResult run = runKova(dir.path(), refusal.args);
  EXPECT_EQ(run.status, refusal.status) << run.err;
  EXPECT_EQ(lines(run.err).size(), 1u) << run.err;
  // Searching backwards from position 0 can match only at the very start, so this tests for the
  // prefix.
  EXPECT_EQ(run.err.rfind("kova: ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find(refusal.message), std::string::npos) << run.err;
  // Nothing written, not even a temporary file: the folder holds the fixtures.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            3);
}

// The small image is 4 wide and 3 high. Patch shapes are rows by columns, so 3x5 fits in height
// but needs 5 columns where there are 4. At step 1 it has 2 tops by 3 lefts for a 2x2 patch, 6 in
// all, which makes 7 the smallest count that must be refused.
INSTANTIATE_TEST_SUITE_P(
    Patches, BadInput,
    ::testing::Values(
        Refusal{{"patches", "out", "small.png", "--count", "2"}, 2, "--size P[xQ] is required"},
        Refusal{{"patches", "out", "small.png", "--size", "2", "--count", "0"},
                2,
                "--count '0': expected a whole number from 1"},
        Refusal{{"patches", "out", "small.png", "--size", "0", "--step", "1"}, 2, "'0'"},
        Refusal{{"patches", "out", "small.png", "--size", "2xq", "--step", "1"},
                2,
                "--size '2xq': expected P or PxQ"},
        Refusal{{"patches", "out", "small.png", "--size", "2"}, 2, "give --count N or --step T"},
        Refusal{{"patches", "out", "--size", "2", "--step", "1"}, 2, "at least one IMAGE"},
        Refusal{{"patches", "out", "small.png", "--size", "2", "--colour"},
                2,
                "unknown option --colour"},
        Refusal{{"patches", "out", "small.png", "--size", "2", "--shape", "2"},
                2,
                "--shape does not apply to kova patches"},
        Refusal{
            {"patches", "out", "small.png", "--size", "2", "--seed"}, 2, "--seed needs a value"},
        Refusal{{"patches", "out", "small.png", "--size", "2", "--step", "1", "--seed", "3"},
                2,
                "--seed applies to --count only"},
        Refusal{{"patches", "out", "missing.png", "--size", "2", "--step", "1"},
                1,
                "cannot open image missing.png: No such file or directory"},
        Refusal{{"patches", "out", "not-an-image.png", "--size", "2", "--step", "1"},
                1,
                "cannot read image not-an-image.png"},
        Refusal{{"patches", "out", "small.png", "--size", "3x5", "--step", "1"},
                1,
                "small.png: an image of 4x3 pixels (width x height) cannot hold a patch of 3x5"},
        Refusal{{"patches", "out", "small.png", "--size", "2", "--count", "7"},
                1,
                "the images hold 6 patches of 2x2 on a grid of step 1, fewer than --count 7"},
        Refusal{{"patches", "no-folder/out", "small.png", "--size", "2", "--step", "1"},
                1,
                "cannot write sample file no-folder/out"},
        Refusal{{"patches", "small.png", "small.png", "--size", "2", "--step", "1"},
                2,
                "OUT small.png is the same file as IMAGE small.png: an output must not overwrite "
                "an input"}));

// With columns and scale both at the largest 32-bit int, the width alone comes close to 2^63, so
// the size limit must hold without the arithmetic overflowing. The case with a missing dictionary
// and "--atoms x" expects the complaint about the option, which means options are checked before
// the file is opened. Reading /dev/zero would never reach an end, hence the refusal by file type.
INSTANTIATE_TEST_SUITE_P(
    Atlas, BadInput,
    ::testing::Values(
        Refusal{{"atlas", "dictionary.txt", "out"}, 2, "--shape P[xQ] is required"},
        Refusal{{"atlas", "dictionary.txt", "--shape", "2"}, 2, "expected DICTIONARY and OUT.png"},
        Refusal{{"atlas", "dictionary.txt", "out", "--shape", "2", "--scale", "0"},
                2,
                "--scale '0': expected a whole number from 1"},
        Refusal{{"atlas", "dictionary.txt", "out", "--shape", "2", "--scale", "100000"},
                2,
                "would exceed"},
        Refusal{{"atlas", "dictionary.txt", "out", "--shape", "2", "--columns", "2147483647",
                 "--scale", "2147483647"},
                2,
                "would exceed"},
        Refusal{{"atlas", "dictionary.txt", "out", "--shape", "1x3"},
                1,
                "dictionary.txt: atoms of 4 values (lines), but --shape 1x3 needs 3"},
        Refusal{{"atlas", "dictionary.txt", "out", "--shape", "2", "--atoms", "3"},
                1,
                "dictionary.txt: holds 2 atoms, fewer than --atoms 3"},
        Refusal{{"atlas", "missing.txt", "out", "--shape", "2", "--atoms", "x"},
                2,
                "--atoms 'x': expected a whole number from 1"},
        Refusal{{"atlas", "missing.txt", "out", "--shape", "2"},
                1,
                "cannot open dictionary file missing.txt"},
        Refusal{{"atlas", "dictionary.txt", "no-folder/out", "--shape", "2"},
                1,
                "cannot write image no-folder/out"},
        Refusal{{"atlas", "dictionary.txt", "dictionary.txt", "--shape", "2"},
                2,
                "OUT.png dictionary.txt is the same file as DICTIONARY dictionary.txt"},
        Refusal{{"atlas", "/dev/zero", "out", "--shape", "2"},
                1,
                "/dev/zero: is a device, not a regular file (a dictionary file is read more than "
                "once)"}));

TEST(Help, EachSubcommandPrintsItsUsage) {
  TempDir dir;
  for (const char* command : {"patches", "atlas"}) {
    RunResult run = runKova(dir.path(), {command, "--help"});
    EXPECT_EQ(run.status, 0);
    // Help is a success, so the usage text is expected on standard output, right at its start,
    // with status 0.
    EXPECT_EQ(run.out.rfind(std::string("usage: kova ") + command, 0), 0u) << run.out;
  }
}

}  // namespace
