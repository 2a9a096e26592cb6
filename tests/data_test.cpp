// Vector sets and the matrix text files: exact number formats, reading
// order, the sample counter and the readers' failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "kova/kova.h"
#include "support.h"

using kovatest::failureOf;
using kovatest::readFile;
using kovatest::TempDir;
using kovatest::writeFile;

namespace {

// The decimals that 50-place output gives for whole numbers and for magnitudes too small to show.
const std::string kFiftyZeros(50, '0');

// ---------------------------------------------------------------------------
// Vector sets
// ---------------------------------------------------------------------------

TEST(VectorSets, FeaturesAreNCodesOfKZeros) {
  double** features = kova::FeatureInitialization(3, 5);  // K = 3, N = 5
  for (int j = 0; j < 5; ++j)
    for (int i = 0; i < 3; ++i) EXPECT_EQ(features[j][i], 0.0);
  // The release takes the vector count N = 5, whereas the creation took the length K first.
  kova::clearFeature(5, features);
}

// Covers both ways to be empty: no vectors at all, and four vectors of length zero. Each result
// still goes through its release function.
TEST(VectorSets, EmptyCountsAndLengths) {
  kova::clearDictionary(0, kova::InitializeDictionary(0, 7));
  kova::clearFeature(4, kova::FeatureInitialization(0, 4));
  std::vector<int>* lists = kova::NonZeroIndexInitialization(3);
  for (int j = 0; j < 3; ++j) EXPECT_TRUE(lists[j].empty());
  delete[] lists;
  // Even for a count of zero the array belongs to the caller and is released with delete[].
  delete[] kova::NonZeroIndexInitialization(0);
}

TEST(VectorSets, PathCopyIsTerminated) {
  // The caller owns the returned copy and releases it with delete[].
  char* path = kova::stringToChar("a b/c.txt");
  EXPECT_STREQ(path, "a b/c.txt");
  delete[] path;
}

// Each count fits an int, but 4e18 doubles of 8 bytes need 3.2e19 bytes, more than 64 bits can
// address. Only the start of the message is compared, which leaves the rest of its wording free.
TEST(VectorSets, ImpossibleSizeIsAnOutOfMemoryError) {
  EXPECT_THAT(failureOf([] { kova::InitializeDictionary(2000000000, 2000000000); }),
              ::testing::StartsWith("memory: out of memory: dictionary of 2000000000 vectors"));
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

struct FormatCase {
  const char* name;
  double value;
  // Both texts leave out the blank that ends the format; the test appends it together with the
  // line feed.
  std::string dictionaryText;  // "%.50lf "
  std::string featureText;     // "%.15lf "
};

// GoogleTest finds this overload by argument type, so a failing case is shown by its name instead
// of a dump of its bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class NumberFormat : public ::testing::TestWithParam<FormatCase> {};

// One 1 x 1 set goes through both writers, so each value is checked at 50 and at 15 decimals.
TEST_P(NumberFormat, FixedPointNeverAnExponent) {
  const FormatCase& c = GetParam();
  TempDir dir;
  double column[] = {c.value};
  double* set[] = {column};
  kova::saveDictionary(1, 1, set, (dir / "d.txt").c_str());
  kova::saveFeature(set, (dir / "f.txt").c_str(), 1, 1);
  EXPECT_EQ(readFile(dir / "d.txt"), c.dictionaryText + " \n");
  EXPECT_EQ(readFile(dir / "f.txt"), c.featureText + " \n");
}

// Tenth shows the double's own digits at 50 places, which round away at 15. NegativeTiny rounds to
// zero in both formats yet keeps its minus sign. Huge is exactly representable, so its digits are
// followed by nothing but zeros. The lambda turns the name field into the test's name, so names
// must be unique and without blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Values, NumberFormat,
    ::testing::Values(FormatCase{"Zero", 0.0, "0." + kFiftyZeros, "0.000000000000000"},
                      FormatCase{"NegativeZero", -0.0, "-0." + kFiftyZeros, "-0.000000000000000"},
                      FormatCase{"One", 1.0, "1." + kFiftyZeros, "1.000000000000000"},
                      FormatCase{"Tenth", 0.1,
                                 "0.10000000000000000555111512312578270211815834045410",
                                 "0.100000000000000"},
                      FormatCase{"NegativeTiny", -1e-60, "-0." + kFiftyZeros, "-0.000000000000000"},
                      FormatCase{"Huge", 1e22, "10000000000000000000000." + kFiftyZeros,
                                 "10000000000000000000000.000000000000000"}),
    [](const ::testing::TestParamInfo<FormatCase>& param) { return param.param.name; });

// The file is the transpose of the memory layout: line i holds entry i of each vector, so a =
// {1.5, -2.0} becomes the first column.
TEST(Writing, ColumnsAreVectorsAndEveryNumberIsFollowedByABlank) {
  TempDir dir;
  double a[] = {1.5, -2.0}, b[] = {0.25, 3.0}, c[] = {-0.5, 0.0};
  double* set[] = {a, b, c};
  kova::saveFeature(set, (dir / "f.txt").c_str(), 2, 3);  // K = 2 lines, N = 3 columns
  EXPECT_EQ(readFile(dir / "f.txt"),
            "1.500000000000000 0.250000000000000 -0.500000000000000 \n"
            "-2.000000000000000 3.000000000000000 0.000000000000000 \n");
}

TEST(Writing, NoAtomsGivesEmptyLinesAndNoEntriesAnEmptyFile) {
  TempDir dir;
  // With K = 0 there is no vector to look at, so a null set is accepted; the three entries still
  // give three line feeds. The second call swaps the roles: one vector of length zero gives no
  // line.
  kova::saveDictionary(0, 3, nullptr, (dir / "k0.txt").c_str());
  double column[] = {0.0};
  double* set[] = {column};
  kova::saveDictionary(1, 0, set, (dir / "m0.txt").c_str());
  EXPECT_EQ(readFile(dir / "k0.txt"), "\n\n\n");
  EXPECT_EQ(readFile(dir / "m0.txt"), "");
}

// Indices keep their stored order, 3 before 0, and an empty list still takes a line, so that line
// numbers keep matching list positions.
TEST(Writing, IndexFileHasOneLinePerListAndIgnoresItsThirdArgument) {
  TempDir dir;
  std::vector<int> lists[2] = {{3, 0}, {}};
  kova::saveNonZeroIndex(lists, (dir / "a.txt").c_str(), 0, 2);
  kova::saveNonZeroIndex(lists, (dir / "b.txt").c_str(), -77, 2);
  EXPECT_EQ(readFile(dir / "a.txt"), "3 0 \n\n");
  EXPECT_EQ(readFile(dir / "b.txt"), "3 0 \n\n");
}

// Linux lets /dev/full be opened but fails each write to it. A text this short may sit in a buffer
// until flush or close, so the failure has to be noticed there too.
TEST(Writing, FullDeviceIsAnErrorNamingFileAndReason) {
  double column[] = {1.0};
  double* set[] = {column};
  EXPECT_EQ(failureOf([&] { kova::saveDictionary(1, 1, set, "/dev/full"); }),
            "file: cannot write dictionary file /dev/full: No space left on device");
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

struct CountCase {
  const char* name;
  std::string text;
  int expected;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class SampleCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(SampleCount, TokensOnTheFirstLine) {
  TempDir dir;
  writeFile(dir / "s.txt", GetParam().text);
  EXPECT_EQ(kova::getSampleNumber((dir / "s.txt").c_str()), GetParam().expected);
}

// Tokens are counted without being parsed, so words count as well. A carriage return is white
// space and adds no token. An empty or blank first line gives 0; the count does not move on to the
// next line.
INSTANTIATE_TEST_SUITE_P(
    FirstLines, SampleCount,
    ::testing::Values(CountCase{"Blanks", "1.5 -2 3e-1\n4 5 6\n", 3},
                      CountCase{"CarriageReturn", "1.5 -2 3e-1\r\n4 5 6\r\n", 3},
                      CountCase{"NoLineFeed", "1.5\t-2  3e-1", 3},
                      CountCase{"NotNumbers", "a b\n", 2}, CountCase{"Empty", "", 0},
                      CountCase{"EmptyFirstLine", "\n1 2 3\n", 0},
                      CountCase{"BlankFirstLine", "  \t \n1 2 3\n", 0}),
    [](const ::testing::TestParamInfo<CountCase>& param) { return param.param.name; });

// Ten million values on one line are counted in a few kilobytes: the line
// is never held, as a string or as words.
TEST(SampleCountDeathTest, CountsALongLineWithoutHoldingIt) {
  TempDir dir;
  std::string line;
  for (int t = 0; t < 10000000; ++t) line += "1 ";
  writeFile(dir / "s.txt", line + "\n");
  std::string path = dir / "s.txt";
  // The statement runs in a child process, so the memory limit does not reach the other tests.
  // std::_Exit leaves at once without running destructors, so the child does not remove the
  // directory the parent still uses.
  EXPECT_EXIT(
      {
        if (!kovatest::limitAddressSpace(64u << 20)) std::_Exit(0);  // nothing to measure by
        bool counted = kova::getSampleNumber(path.c_str()) == 10000000 &&
                       kova::countValueLines(path.c_str()) == 1;
        std::_Exit(counted ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Unlike readDictionary, the counter does not throw here, so a result of 0 does not tell a missing
// file from an empty one.
TEST(Reading, MissingFileCountsAsNoSamples) {
  EXPECT_EQ(kova::getSampleNumber("/nonexistent/kova/samples.txt"), 0);
}

// Vertical tab, form feed and carriage return separate tokens just as blanks and tabs do, and runs
// of them produce no empty strings.
TEST(Reading, SplitDropsEmptyTokens) {
  EXPECT_EQ(kova::split("  a\tb \v c\f\r"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(kova::split(" \t ").empty());
}

TEST(Reading, LineBreaksCarryNoMeaningAndTrailingValuesAreIgnored) {
  TempDir dir;
  // Two samples of length 3: columns (1, 3, 5) and (2, 4, 6).
  writeFile(dir / "columns.txt", "1 2\n3 4\n5 6\n");
  // Reading stops after 2 x 3 = 6 values, so the word at the end is never parsed. Value t, counted
  // from 0, goes to entry t / 2 of vector t % 2: the fourth value, t = 3, is entry 1 of vector 1.
  // The ragged file adds a plus sign, an exponent and a hexadecimal 4.
  writeFile(dir / "one-line.txt", "1 2 3 4 5\t6 7 8 nonsense");
  writeFile(dir / "ragged.txt", "+1 2e0 3\n\n 0x4 5.0\n6\n");
  for (const char* name : {"columns.txt", "one-line.txt", "ragged.txt"}) {
    double** samples = kova::ReadSample((dir / name).c_str(), 2, 3);
    EXPECT_EQ(std::vector<double>(samples[0], samples[0] + 3), (std::vector<double>{1, 3, 5}))
        << name;
    EXPECT_EQ(std::vector<double>(samples[1], samples[1] + 3), (std::vector<double>{2, 4, 6}))
        << name;
    kova::clearSample(2, samples);
  }
}

// Fifty decimals leave 5e-17 some 34 significant digits, twice the 17 a double needs to read back
// exactly. The magnitude test skips 1e-310, which is written as zeros, and -0.0.
TEST(Reading, DictionaryReadsBackWhatWasWrittenBitForBit) {
  TempDir dir;
  double a[] = {0.1, -1.0 / 3.0, 5e-17}, b[] = {std::sqrt(2.0) / 2, -0.0, 1e-310};
  double* set[] = {a, b};
  kova::saveDictionary(2, 3, set, (dir / "d.txt").c_str());
  double** read = kova::readDictionary((dir / "d.txt").c_str(), 2, 3);
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 3; ++i)
      if (std::fabs(set[j][i]) >= 1e-40) {
        EXPECT_EQ(read[j][i], set[j][i]);
      }
  // Checked by its sign bit, because -0.0 == 0.0 would hold even if the sign were lost.
  EXPECT_TRUE(std::signbit(read[1][1]));
  kova::clearDictionary(2, read);
}

// A NaN equals nothing, itself included, so it is tested with isnan or by its bytes. 1e400 lies
// beyond the largest double, about 1.8e308, and reads as infinity instead of failing.
TEST(Reading, NaNAndInfinityAreValues) {
  TempDir dir;
  writeFile(dir / "s.txt", "nan inf -Infinity 1e400 -nan(123)\n");
  double** samples = kova::ReadSample((dir / "s.txt").c_str(), 5, 1);
  EXPECT_TRUE(std::isnan(samples[0][0]));
  EXPECT_EQ(samples[1][0], HUGE_VAL);
  EXPECT_EQ(samples[2][0], -HUGE_VAL);
  EXPECT_EQ(samples[3][0], HUGE_VAL);
  // nan(chars) is one value, with the payload C's strtod gives it.
  double expected = std::strtod("-nan(123)", nullptr);
  EXPECT_EQ(std::memcmp(&samples[4][0], &expected, sizeof expected), 0);
  EXPECT_TRUE(std::signbit(samples[4][0]));
  kova::clearSample(5, samples);
}

struct UnreadableCase {
  const char* name;
  std::string text;  // two samples of length 2
  // A regular expression for the end of the message, hence the escaped parentheses.
  std::string message;
};

void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class UnreadableValue : public ::testing::TestWithParam<UnreadableCase> {};

// MatchesRegex has to match the whole message, so extra text at either end fails the test.
TEST_P(UnreadableValue, NamesFilePositionAndWhatStandsThere) {
  TempDir dir;
  std::string path = dir / "s.txt";
  writeFile(path, GetParam().text);
  EXPECT_THAT(
      failureOf([&] { kova::ReadSample(path.c_str(), 2, 2); }),
      ::testing::MatchesRegex("input: " + path + ": cannot read value " + GetParam().message));
}

// Positions count from 1 in file order: value 3 of 4 is entry 1 of vector 0. In 1.5abc the number
// is taken as value 2 and the letters are left to fail as value 3. The last two texts are padded
// with white space to 10 and 7 bytes; at fewer than 7 the size check would refuse them before any
// value is read.
INSTANTIATE_TEST_SUITE_P(
    Files, UnreadableValue,
    ::testing::Values(UnreadableCase{"Word", "1 2\nthree 4\n",
                                     "3 of 4 \\(entry 1 of vector 0\\): found \"three\""},
                      UnreadableCase{"NumberThenLetters", "1 1.5abc\n3 4\n",
                                     "3 of 4 \\(entry 1 of vector 0\\): found \"abc\""},
                      UnreadableCase{"TooFewValues", "1 2\n3    \n",
                                     "4 of 4 \\(entry 1 of vector 1\\): found end of file"},
                      UnreadableCase{"OnlyWhiteSpace", "\n\n \t\n\n\n",
                                     "1 of 4 \\(entry 0 of vector 0\\): found end of file"}),
    [](const ::testing::TestParamInfo<UnreadableCase>& param) { return param.param.name; });

// Every value takes a character and a separator, but the last: a file of
// fewer bytes is refused by its size, before the set is taken.
TEST(Reading, FileTooSmallForTheValuesIsRefusedByItsSize) {
  TempDir dir;
  std::string path = dir / "s.txt";
  writeFile(path, "1 2\n3 4");  // 7 bytes: just room for 4 values
  double** samples = kova::ReadSample(path.c_str(), 2, 2);
  EXPECT_EQ(samples[1][1], 4.0);
  kova::clearSample(2, samples);
  // Four values need at least 4 * 2 - 1 = 7 bytes. The first text has 6 and the second none, so
  // both fail on size, with the actual byte count in the message.
  for (const char* text : {"1 2\n34", ""}) {
    writeFile(path, text);
    EXPECT_EQ(failureOf([&] { kova::ReadSample(path.c_str(), 2, 2); }),
              "input: " + path + ": holds " + std::to_string(std::string(text).size()) +
                  " bytes, too few for 2 x 2 = 4 values (each value takes at least two bytes "
                  "with its separator)");
  }
}

// A file that cannot be opened is reported as "file" with the system's reason, while unusable
// contents are reported as "input".
TEST(Reading, MissingDictionaryNamesTheFile) {
  EXPECT_EQ(failureOf([] { kova::readDictionary("/nonexistent/d.txt", 1, 1); }),
            "file: cannot open dictionary file /nonexistent/d.txt: No such file or directory");
}

}  // namespace
