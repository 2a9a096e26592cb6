// The kova command end to end: settings, stage messages in run order,
// output files, command-line errors and failures with their statuses.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

using namespace kovatest;

namespace {

// A sample file of N samples of length M with distinct, non-constant values.
std::string sampleText(int N, int M) {
  // Each output line i holds entry i of all N samples, so the sample count can be taken from the
  // first line and the dimension from the number of lines. The factor (j + 1) gives each sample
  // its own frequency, so one column is not just a shifted copy of another: sample 0 starts
  // sin(1), sin(1.7), while sample 1 starts sin(4), sin(5.4).
  std::ostringstream text;
  for (int i = 0; i < M; ++i) {
    for (int j = 0; j < N; ++j) text << std::sin(1.0 + 3.0 * j + 0.7 * i * (j + 1)) << ' ';
    text << '\n';
  }
  return text.str();
}

// Builds the 22 lines whose text is known in advance: ten before the epochs, ten epoch lines and
// two about decoding. The iteration total comes in as text, independent of N, and has to agree
// with the last epoch line; for N = 7 over 10 epochs that is "70".
std::vector<std::string> runLines(int N, int M, int K, const std::string& iterations) {
  std::vector<std::string> expected = {"The number of samples is " + std::to_string(N),
                                       "The dimension of each sample is " + std::to_string(M),
                                       "The dimension of each sparse code is " + std::to_string(K),
                                       "Total number of iterations is " + iterations,
                                       "lambda is 0.13",
                                       "Begin to read sample.",
                                       "Begin to initialize dictionary.",
                                       "Save dictionary file in RandomPatchDictionary.txt",
                                       "Start training ",
                                       "Train decoder"};
  // The counter runs on across epochs, one iteration per sample: N = 7 gives 7, 14 and so on up to
  // 70.
  for (int epoch = 1; epoch <= 10; ++epoch)
    expected.push_back(std::to_string(epoch * N) + " iterations finished");
  expected.push_back("Finish decoding process:");
  // The elapsed time differs from run to run, so this line can match only output that went through
  // maskTime first.
  expected.push_back("Train Decode Time is <any> seconds.");
  return expected;
}

// Covers a full training run with oddly formed but accepted arguments: "12abc" is taken as K = 12,
// and the sixth and seventh arguments are ignored without an error or a file of their own.
TEST(Run, PrintsEveryStageInOrderAndWritesThreeFiles) {
  TempDir dir;
  writeFile(dir / "samples.txt", sampleText(7, 5));
  RunResult run =
      runKova(dir.path(), {"12abc", "5", "samples.txt", "f.txt", "d.txt", "extra", "x"});
  ASSERT_EQ(run.status, 0) << run.err;
  // More atoms than samples (12 against 7) is a warning and not an error: the status stays 0 and
  // the text goes to standard error, which leaves the sequence of stage lines on standard output
  // undisturbed.
  EXPECT_EQ(
      run.err,
      "kova: warning: K = 12 atoms is more than the N = 7 samples: a dictionary of more atoms "
      "than samples learns little more from them (its initial atoms, drawn from the samples, "
      "repeat some of them); give more samples or a smaller K\n");
  std::vector<std::string> out = lines(maskTime(run.out));
  std::vector<std::string> expected = runLines(7, 5, 12, "70");
  // 26 lines are the 22 of runLines plus the four checked by index below. This has to be an
  // ASSERT, because a shorter output would make those indices run past the end of the vector.
  ASSERT_EQ(out.size(), 26u) << run.out;
  for (std::size_t line = 0; line < expected.size(); ++line) EXPECT_EQ(out[line], expected[line]);
  // The run is given no seed, so the test checks the start of the line and leaves the value open.
  // rfind with position 0 can match only at the start of the string.
  EXPECT_EQ(out[22].rfind("Total Decode Error is ", 0), 0u);
  EXPECT_EQ(out[23], "Finish training ");
  EXPECT_EQ(out[24], "Save dictionary file in d.txt");
  EXPECT_EQ(out[25], "Save Features in f.txt");

  // K = 12 atoms of M = 5 lines; N = 7 codes of K = 12 lines.
  for (const char* name : {"RandomPatchDictionary.txt", "d.txt"}) {
    // A dictionary file has one line per dimension and one column per atom, so M = 5 and K = 12
    // give 5 rows of 12 words. Both the initial and the trained dictionary have this shape.
    std::vector<std::string> rows = lines(readFile(dir / name));
    ASSERT_EQ(rows.size(), 5u) << name;
    for (const std::string& row : rows) EXPECT_EQ(words(row).size(), 12u) << name;
  }
  // The feature file is laid out the same way, with codes as columns: one line per atom and one
  // word per sample, here 12 rows of 7.
  std::vector<std::string> codeRows = lines(readFile(dir / "f.txt"));
  ASSERT_EQ(codeRows.size(), 12u);
  for (const std::string& row : codeRows) EXPECT_EQ(words(row).size(), 7u);
  EXPECT_FALSE(fileExists(dir / "extra"));
}

// With no arguments the command falls back to K = 500, M = 528 and fixed file names. The sample
// file therefore has to be called Input.txt and have 528 lines; two samples are enough and keep
// the run short.
TEST(Run, NoArgumentUsesTheDefaults) {
  TempDir dir;
  writeFile(dir / "Input.txt", sampleText(2, 528));
  RunResult run = runKova(dir.path(), {});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> out = lines(run.out);
  EXPECT_EQ(out[1], "The dimension of each sample is 528");
  EXPECT_EQ(out[2], "The dimension of each sparse code is 500");
  EXPECT_EQ(out[24], "Save dictionary file in Dictionary.txt");
  EXPECT_EQ(out[25], "Save Features in Feature.txt");
  for (const char* name : {"RandomPatchDictionary.txt", "Dictionary.txt", "Feature.txt"})
    EXPECT_TRUE(fileExists(dir / name)) << name;
}

// A sample file that cannot be opened gives N = 0, and with it 0 iterations, yet the settings are
// still printed before the run fails. The comparison is exact, so an additional line on standard
// output would break the test.
TEST(Run, MissingSampleFileGivesTheSevenLinesAndWritesNothing) {
  TempDir dir;
  RunResult run = runKova(dir.path(), {"4", "3", "absent.txt", "f.txt", "d.txt"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            "The number of samples is 0\n"
            "The dimension of each sample is 3\n"
            "The dimension of each sparse code is 4\n"
            "Total number of iterations is 0\n"
            "lambda is 0.13\n"
            "Begin to read sample.\n"
            "Could not find sample file.\n");
  // The system's reason for the failure goes to standard error, next to the shorter message on
  // standard output.
  EXPECT_EQ(run.err, "kova: cannot open sample file absent.txt: No such file or directory\n");
  for (const char* name : {"RandomPatchDictionary.txt", "d.txt", "f.txt"})
    EXPECT_FALSE(fileExists(dir / name)) << name;
}

// The first line has 3 values, so N = 3 and, with M = 2, 6 values are expected. Reading "1.5abc"
// takes 1.5 as value 5 and then meets "abc" as value 6. Counted from zero that is index 5 = 1 * 3
// + 2, hence entry 1 of vector 2.
TEST(Run, UnreadableValueStopsAfterReadingWithItsPosition) {
  TempDir dir;
  writeFile(dir / "s.txt", "1 2 3\n4 1.5abc 6\n");
  RunResult run = runKova(dir.path(), {"2", "2", "s.txt", "f.txt", "d.txt"});
  EXPECT_EQ(run.status, 1);
  // The bad value turns up while the values are being read, so the stage line is already out, but
  // the next stage has not begun and no dictionary file exists.
  EXPECT_EQ(lines(run.out).back(), "Begin to read sample.");
  EXPECT_EQ(run.err,
            "kova: s.txt: cannot read value 6 of 6 (entry 1 of vector 2): found \"abc\"\n");
  EXPECT_FALSE(fileExists(dir / "RandomPatchDictionary.txt"));
}

TEST(Run, ControlBytesOfAnUnreadableValueAreEscaped) {
  TempDir dir;
  // The bytes are an escape sequence that would clear a terminal, then DEL and a byte that is not
  // valid UTF-8. With 2 samples the bad value is the third of 4, index 2 = 1 * 2 + 0, so entry 1
  // of vector 0. In the literal, the space after \xff also ends the hex escape, which would
  // otherwise swallow the digit 4.
  writeFile(dir / "s.txt", "1 2\n\x1b[2J\x7f\xff 4\n");
  RunResult run = runKova(dir.path(), {"2", "2", "s.txt", "f.txt", "d.txt"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "kova: s.txt: cannot read value 3 of 4 (entry 1 of vector 0): found "
            "\"\\x1b[2J\\x7f\\xff\"\n");
}

// N is counted on the first line, so a line of blanks means no samples even though values follow
// on the next line. Unlike a missing file, this is refused before the settings are printed.
TEST(Run, SampleFileWithoutValuesOnItsFirstLineIsRejectedBeforeAnyOutput) {
  TempDir dir;
  writeFile(dir / "s.txt", "   \n1 2 3\n");
  RunResult run = runKova(dir.path(), {"2", "2", "s.txt", "f.txt", "d.txt"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "kova: s.txt: no value on the first line, so there are no samples\n");
  EXPECT_FALSE(fileExists(dir / "RandomPatchDictionary.txt"));
}

TEST(Run, UnwritableOutputsStopWithoutTheSuccessLine) {
  TempDir dir;
  writeFile(dir / "s.txt", sampleText(3, 4));

  // Found before anything is read or written.
  RunResult missingFolder = runKova(dir.path(), {"2", "4", "s.txt", "f.txt", "no/such/d.txt"});
  EXPECT_EQ(missingFolder.status, 1);
  EXPECT_EQ(missingFolder.out, "");
  // Output paths are tried before the work starts, so a missing folder is reported at once and not
  // after training.
  EXPECT_EQ(missingFolder.err,
            "kova: cannot write dictionary file no/such/d.txt: No such file or directory\n");
  // The early check must leave no trace: neither an empty f.txt nor any other new file may remain
  // in the folder.
  EXPECT_EQ(folderListing(dir.path()), std::vector<std::string>{"s.txt"});

  // /dev/full can be opened but refuses every write with "No space left on device", so it gets
  // past the early check and fails at the point where the features are saved.
  RunResult full = runKova(dir.path(), {"2", "4", "s.txt", "/dev/full", "d.txt"});
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(lines(full.out).back(), "Save Features in /dev/full");
  EXPECT_EQ(full.err, "kova: cannot write feature file /dev/full: No space left on device\n");
  // The dictionary is saved before the features, so it survives a failure of the feature file.
  EXPECT_TRUE(fileExists(dir / "d.txt"));

  RunResult fullDictionary = runKova(dir.path(), {"2", "4", "s.txt", "f.txt", "/dev/full"});
  EXPECT_EQ(fullDictionary.status, 1);
  // Here the output ends at "Finish training ", without a line that claims the dictionary was
  // saved. The feature case above differs: its "Save Features" line is printed before the write
  // fails.
  EXPECT_EQ(lines(fullDictionary.out).back(), "Finish training ");
}

// Seed 5 draws the one atom from the NaN sample, which makes every objective
// NaN and the NaN sample's of the other sign: the decode error keeps the
// first sample's NaN, as the running total of the plain loop does.
TEST(Run, DecodeErrorOfNaNObjectivesIsTheFirstSamplesNaN) {
  TempDir dir;
  // One line of five values makes five samples of dimension 1, and with K = 1 the dictionary is a
  // single number.
  writeFile(dir / "s.txt", "0 0 0 0 nan\n");
  RunResult run = runKova(dir.path(), {"1", "1", "s.txt", "f.txt", "d.txt", "--seed", "5"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(readFile(dir / "RandomPatchDictionary.txt"), "nan \n");
  // The newline directly after "nan" and the fixed text before it tell "nan" from "-nan", so the
  // sign of the reported value is tested as well.
  EXPECT_NE(run.out.find("\nTotal Decode Error is nan\n"), std::string::npos) << run.out;
}

// Standard output that cannot take the report: the run does its work, then
// fails for the lost lines.
struct LostOutput {
  // Shell text appended to the command line, followed by the system error text that the run has to
  // report for it.
  const char* redirection;
  const char* reason;
};

class StandardOutput : public ::testing::TestWithParam<LostOutput> {};

TEST_P(StandardOutput, ThatCannotBeWrittenFailsTheRun) {
  TempDir dir;
  writeFile(dir / "s.txt", sampleText(3, 4));
  // The argument after the script becomes $0 in sh -c, so the path of the binary reaches the shell
  // as a value and, being quoted, needs no escaping. The redirection has to be part of the script,
  // since it is the shell that applies it.
  RunResult run = kovatest::run(
      dir.path(),
      {"sh", "-c", std::string("\"$0\" 2 4 s.txt f.txt d.txt ") + GetParam().redirection,
       kovaBinary()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            std::string("kova: cannot write standard output: ") + GetParam().reason + "\n");
  // All output files exist despite the failure, which shows that the lost report is raised after
  // the work and does not cut it short.
  EXPECT_EQ(folderListing(dir.path()),
            (std::vector<std::string>{"RandomPatchDictionary.txt", "d.txt", "f.txt", "s.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Redirections, StandardOutput,
                         ::testing::Values(LostOutput{">/dev/full", "No space left on device"},
                                           LostOutput{">&-", "Bad file descriptor"}),
                         [](const ::testing::TestParamInfo<LostOutput>& row) {
                           // Test names may hold only letters, digits and underscores, so the
                           // redirection itself cannot serve as one. The second character tells
                           // the rows apart: '&' in ">&-" gives Closed, '/' in ">/dev/full" gives
                           // Full.
                           return std::string(row.param.redirection[1] == '&' ? "Closed" : "Full");
                         });

// A file written to standard output comes after the lines printed before
// it, also when standard output is a pipe (which keeps its lines in a buffer).
TEST(Run, FileOnStandardOutputFollowsItsSaveLine) {
  TempDir dir;
  writeFile(dir / "s.txt", sampleText(3, 4));
  // The shell returns the status of cat, the last command of the pipe. Whether kova got to its end
  // is therefore shown by the number of lines below and not by the status.
  RunResult run = kovatest::run(
      dir.path(), {"sh", "-c", "\"$0\" 2 4 s.txt /dev/stdout d.txt --seed 1 | cat", kovaBinary()});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> out = lines(run.out);
  // The usual 26 lines are followed by the feature file itself: K = 2 rows of N = 3 words. If the
  // buffered lines were flushed late, the rows would appear ahead of the save lines and shift the
  // indices checked here.
  ASSERT_EQ(out.size(), 28u) << run.out;
  EXPECT_EQ(out[24], "Save dictionary file in d.txt");
  EXPECT_EQ(out[25], "Save Features in /dev/stdout");
  for (std::size_t line = 26; line < 28; ++line)
    EXPECT_EQ(words(out[line]).size(), 3u) << out[line];
}

// One rejected command line. `problem` is the text between "kova: " and the end of the first error
// line, and `name` becomes part of the test name, so it has to be unique and alphanumeric.
struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  std::string problem;
  std::string linkTo = "";  // made first: a symbolic link "link.txt" to this name
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class CommandLine : public ::testing::TestWithParam<UsageCase> {};

// Status 2 marks a command line that is refused, as opposed to status 1 for a run that fails.
// Standard output stays empty, and the usage text follows the problem on standard error.
TEST_P(CommandLine, RejectedBeforeAnyStageWithStatusTwo) {
  TempDir dir;
  writeFile(dir / "s.txt", sampleText(3, 4));
  // The link is made before the run and dangles, because its target does not exist yet. The
  // command thus has to resolve the link to notice that two output names lead to the same future
  // file.
  if (!GetParam().linkTo.empty()) symlink(GetParam().linkTo.c_str(), (dir / "link.txt").c_str());
  RunResult run = runKova(dir.path(), GetParam().args);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("kova: " + GetParam().problem + "\n", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("usage: kova"), std::string::npos);
  EXPECT_FALSE(fileExists(dir / "RandomPatchDictionary.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Errors, CommandLine,
    ::testing::Values(
        UsageCase{"OneArgument",
                  {"4"},
                  "expected no argument or five (K M SAMPLES FEATURES DICTIONARY), got 1"},
        UsageCase{"FourArguments",
                  {"4", "4", "s.txt", "f.txt"},
                  "expected no argument or five (K M SAMPLES FEATURES DICTIONARY), got 4"},
        UsageCase{"KWithoutDigits",
                  {"abc", "4", "s.txt", "f.txt", "d.txt"},
                  "K must be a positive integer, got 'abc'"},
        UsageCase{"KZero",
                  {"0", "4", "s.txt", "f.txt", "d.txt"},
                  "K must be a positive integer, got '0'"},
        UsageCase{"MNegative",
                  {"2", "-3", "s.txt", "f.txt", "d.txt"},
                  "M must be a positive integer, got '-3'"},
        UsageCase{"KTooLarge",
                  {"99999999999", "4", "s.txt", "f.txt", "d.txt"},
                  "K is too large: '99999999999'"},
        UsageCase{"DictionaryAsSparseCodes",
                  {"2", "4", "s.txt", "f.npz", "d.npz"},
                  "DICTIONARY 'd.npz': a dictionary is written as text or .npy (.npz and .mtx hold "
                  "codes)"},
        UsageCase{
            "InitialDictionaryAsMatrixMarket",
            {"2", "4", "s.txt", "f.mtx", "d.npy", "--initial-dictionary", "start.mtx"},
            "--initial-dictionary 'start.mtx': a dictionary is written as text or .npy (.npz and "
            ".mtx hold codes)"},
        UsageCase{"SingleDashOptionAfterTheFiles",
                  {"2", "4", "s.txt", "f.txt", "d.txt", "-seed", "1"},
                  "unknown option -seed (options begin with --)"},
        UsageCase{"EmptyFeaturesName",
                  {"2", "4", "s.txt", "", "d.txt"},
                  "FEATURES is an empty name, which names no file"},
        UsageCase{"EmptyDictionaryName",
                  {"2", "4", "s.txt", "f.txt", ""},
                  "DICTIONARY is an empty name, which names no file"},
        UsageCase{"EncodeEmptyDictionaryName",
                  {"encode", "2", "4", "s.txt", "", "f.txt"},
                  "DICTIONARY is an empty name, which names no file"},
        UsageCase{"FeaturesIsTheSampleFile",
                  {"2", "4", "s.txt", "s.txt", "d.txt"},
                  "FEATURES s.txt is the same file as SAMPLES s.txt: an output must not overwrite "
                  "an input"},
        UsageCase{"DictionaryIsTheSampleFileByAnotherName",
                  {"2", "4", "s.txt", "f.txt", "./s.txt"},
                  "DICTIONARY ./s.txt is the same file as SAMPLES s.txt: an output must not "
                  "overwrite an input"},
        UsageCase{"InitialDictionaryIsTheSampleFile",
                  {"2", "4", "s.txt", "f.txt", "d.txt", "--initial-dictionary", "s.txt"},
                  "the initial dictionary s.txt is the same file as SAMPLES s.txt: an output must "
                  "not overwrite an input"},
        UsageCase{"DictionaryIsTheInitialAtoms",
                  {"2", "4", "s.txt", "f.txt", "d.txt", "--init", "d.txt"},
                  "DICTIONARY d.txt is the same file as --init d.txt: an output must not "
                  "overwrite an input"},
        UsageCase{"IndexFileIsTheSampleFile",
                  {"2", "4", "s.txt", "f.txt", "d.txt", "--index-file", "s.txt"},
                  "--index-file s.txt is the same file as SAMPLES s.txt: an output must not "
                  "overwrite an input"},
        UsageCase{"TwoOutputsOneNewFile",
                  {"2", "4", "s.txt", "out.txt", "out.txt"},
                  "DICTIONARY out.txt and FEATURES out.txt are the same file: one output would "
                  "overwrite the other"},
        UsageCase{"OutputThroughADanglingLinkToAnotherOutput",
                  {"2", "4", "s.txt", "new.txt", "link.txt"},
                  "DICTIONARY link.txt and FEATURES new.txt are the same file: one output would "
                  "overwrite the other",
                  "new.txt"},
        UsageCase{"EncodeIndexFileThroughADanglingLinkToTheFeatures",
                  {"encode", "2", "4", "s.txt", "d.txt", "new.txt", "--index-file", "link.txt"},
                  "FEATURES new.txt and --index-file link.txt are the same file: one output would "
                  "overwrite the other",
                  "new.txt"},
        UsageCase{"EncodeFeaturesIsTheSampleFile",
                  {"encode", "2", "4", "s.txt", "d.txt", "s.txt"},
                  "FEATURES s.txt is the same file as SAMPLES s.txt: an output must not "
                  "overwrite an input"},
        UsageCase{"EncodeWritesOverItsDictionary",
                  {"encode", "2", "4", "s.txt", "d.txt", "d.txt"},
                  "FEATURES d.txt is the same file as DICTIONARY d.txt: an output must not "
                  "overwrite an input"}),
    [](const ::testing::TestParamInfo<UsageCase>& param) { return param.param.name; });

// Help that was asked for is a success: status 0 and usage on standard output. The same usage text
// after a mistake goes to standard error with status 2.
TEST(CommandLineHelp, UsageOnStandardOutput) {
  TempDir dir;
  for (const char* flag : {"-h", "--help"}) {
    RunResult run = runKova(dir.path(), {flag});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("usage: kova", 0), 0u);
    EXPECT_EQ(run.err, "");
  }
}

}  // namespace
