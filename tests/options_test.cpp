// The command line: option parsing, bad values, help, and what every
// training option does to a run.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <regex>

#include "cli.h"
#include "kova/kova.h"
#include "support.h"

using namespace kovatest;

namespace {

// Checks the command line at two levels: the option splitter, value readers and progress line are
// called directly, while the rest runs the kova binary in a temporary directory and reads its exit
// status, output and files. Parameterised suites feed tables of cases to one test body, and
// PrintTo overloads show a case's arguments in test reports. InDir gives each test its own
// directory with a copy of the small sample set, which trainArgs and encodeArgs refer to by
// relative name. Many tests run the binary twice on the same output names, so the first result has
// to be read before the second run replaces it. Matrix files are compared as text or picked apart
// with words and entry.
std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& a : args) text += (text.empty() ? "" : " ") + a;
  return text;
}

// ---------------------------------------------------------------------------
// Splitting and value readers
// ---------------------------------------------------------------------------

struct SplitCase {
  // Arguments as typed after the program name; the test puts "kova" in front itself.
  std::vector<std::string> args;
  std::string positionals;  // joined with blanks
  // An option without a value shows up as its name and a bare equals sign, such as "--monitor=".
  std::string options;      // name=value, joined with blanks
  // When this is set, the test compares the message alone, so positionals and options stay empty
  // in such cases.
  std::string error;        // expected part of the message; "" for none
};

// The second field names the value in messages, as in "--seed needs a value (S)"; nullptr marks an
// option that takes none. The list has no entry for -h, yet the cases below expect -h to come back
// as --help.
const kova::OptionSpec kSpecs[] = {{"--seed", "S", 1, "seed"},
                                   {"--monitor", nullptr, 1, "monitor"},
                                   {"--help", nullptr, 1, "help"}};

// GoogleTest finds this overload through the namespace of SplitCase and uses it to print the
// parameter, so a failing case is shown as its command line.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << joined(c.args); }

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, SeparatesOptionsFromPositionals) {
  // A copy, since argv needs pointers to writable characters and the parameter is const.
  std::vector<std::string> args = GetParam().args;
  args.insert(args.begin(), "kova");
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not grow or be changed from here
  // until the call returns.
  for (std::string& a : args) argv.push_back(&a[0]);
  kova::CommandLine line;
  std::string error =
      kova::splitCommandLine(static_cast<int>(argv.size()), argv.data(), kSpecs, 3, line);
  // Matching a part of the message is enough. The test ends here because the content of the line
  // after an error is not part of what is checked.
  if (!GetParam().error.empty()) {
    EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
    return;
  }
  EXPECT_EQ(error, "");
  std::vector<std::string> options;
  // The pairs keep the order in which they were given, so a reordering by the splitter would fail
  // the comparison.
  for (const auto& o : line.options) options.push_back(o.first + "=" + o.second);
  EXPECT_EQ(joined(line.positionals), GetParam().positionals);
  EXPECT_EQ(joined(options), GetParam().options);
}

// The cases fix the borderline readings. "-3", "-" and "-.5" are positionals while "-x" is an
// unknown option; after "--" even "--seed" and "-h" are positionals. "--seed=" passes with an
// empty value, which is left to the value reader to refuse, but "--seed" as the last word is an
// error here.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, Split,
    ::testing::Values(SplitCase{{"12", "--seed", "5", "3", "a", "--monitor", "b"},
                                "12 3 a b",
                                "--seed=5 --monitor=",
                                ""},
                      SplitCase{
                          {"--seed=7", "-h", "-3", "-", "-.5"}, "-3 - -.5", "--seed=7 --help=", ""},
                      SplitCase{{"a", "--", "--seed", "-h", "-x"}, "a --seed -h -x", "", ""},
                      SplitCase{{"a", "-x"}, "", "", "unknown option -x (options begin with --)"},
                      SplitCase{{"--seed="}, "", "--seed=", ""},
                      SplitCase{{"1", "--seed"}, "", "", "--seed needs a value (S)"},
                      SplitCase{{"--sed", "1"}, "", "", "unknown option --sed"},
                      SplitCase{{"--monitor=yes"}, "", "", "--monitor takes no value"}));

TEST(OptionValues, AcceptOnlyWholeValidText) {
  unsigned seed = 1;
  int count = 1;
  double real = 1;
  // 4294967295 is the largest 32-bit unsigned value, and 4294967296 in the list below is the first
  // that must be refused rather than wrapped to 0.
  EXPECT_EQ(kova::readSeed("4294967295", seed), "");
  EXPECT_EQ(seed, 4294967295u);
  EXPECT_EQ(kova::readSeed("0", seed), "");
  EXPECT_EQ(seed, 0u);
  // The twenty nines exceed 64 bits as well, so a reader that parses into a wider type and then
  // checks the range is tested too. Signs, blanks on either side, trailing letters and empty text
  // must each give a message.
  for (const char* bad : {"4294967296", "99999999999999999999", "-1", "+1", " 1", "1 ", "1x", ""})
    EXPECT_NE(kova::readSeed(bad, seed), "") << bad;

  // The second argument is the least count accepted: with 1, "0" is refused. 2147483647 is the
  // largest 32-bit int, and one more must be an error.
  EXPECT_EQ(kova::readCount("2147483647", 1, count), "");
  EXPECT_EQ(count, 2147483647);
  for (const char* bad : {"0", "2147483648", "1.5", "1e3", "-3", ""})
    EXPECT_NE(kova::readCount(bad, 1, count), "") << bad;

  EXPECT_EQ(kova::readNonNegativeReal("1e-3", real), "");
  EXPECT_EQ(real, 1e-3);
  // Negative zero compares equal to zero, so an equality check could not tell them apart; signbit
  // shows that the reader hands back plain 0.
  EXPECT_EQ(kova::readNonNegativeReal("-0", real), "");
  EXPECT_FALSE(std::signbit(real));
  // "1e999" overflows a double, and "inf" and "nan" are texts that strtod would accept, so the
  // reader has to refuse them on its own account.
  for (const char* bad : {"-0.1", "inf", "nan", "1e999", "abc", "0.5x", " 1", ""})
    EXPECT_NE(kova::readNonNegativeReal(bad, real), "") << bad;
}

// ---------------------------------------------------------------------------
// The binary's command line
// ---------------------------------------------------------------------------

const int K = 20, M = 16, N = 60;

// K = 20 and M = 16 must agree with the constants above and with samples.txt, which holds N = 60
// samples. The extra arguments go last, behind the five positionals.
std::vector<std::string> trainArgs(std::vector<std::string> extra) {
  std::vector<std::string> args{"20", "16", "samples.txt", "features.txt", "dictionary.txt"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

class InDir : public ::testing::Test {
 protected:
  // Copying the golden samples lets a test overwrite samples.txt without touching the reference
  // data.
  void SetUp() override {
    writeFile(dir / "samples.txt", readFile(dataDir() + "/golden/small/samples.txt"));
  }
  RunResult train(const std::vector<std::string>& extra) {
    return runKova(dir.path(), trainArgs(extra));
  }
  // GoogleTest builds a new fixture object for each test, so files from one test are not seen by
  // the next.
  TempDir dir;
};

struct BadCase {
  std::vector<std::string> args;
  // Written as the message quotes it, for example "--lambda 'abc'", so a message that leaves out
  // the offending value fails.
  std::string named;  // the part of the message that names option and value
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << joined(c.args); }

class BadCommandLine : public InDir, public ::testing::WithParamInterface<BadCase> {};

// Status 2 stands for a bad command line, as against 1 for a run that fails later, such as on a
// missing --init file. Empty standard output and the absence of the initial dictionary show that
// no work began.
TEST_P(BadCommandLine, StopsWithStatus2BeforeAnyStage) {
  RunResult run = runKova(dir.path(), GetParam().args);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  // An assertion rather than an expectation, because the next line takes element 0.
  ASSERT_FALSE(lines(run.err).empty());
  std::string problem = lines(run.err)[0];
  // rfind with position 0 can match at the start alone, which makes it a prefix test.
  EXPECT_EQ(problem.rfind("kova: ", 0), 0u) << run.err;
  EXPECT_NE(problem.find(GetParam().named), std::string::npos) << run.err;
  EXPECT_FALSE(fileExists(dir / "RandomPatchDictionary.txt"));
}

const std::vector<std::string> kEncodeArgs{"encode",         "20",       "16", "samples.txt",
                                           "dictionary.txt", "codes.txt"};

std::vector<std::string> encodeArgs(std::vector<std::string> extra) {
  std::vector<std::string> args = kEncodeArgs;
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Some values are well formed and still refused: 1000000000 epochs fits an int, and samples.txt or
// features.txt as the checkpoint would clash with a file the run itself reads or writes. The
// encode cases name a dictionary.txt that was not created, so the command line has to be refused
// before any file is opened for them to pass.
INSTANTIATE_TEST_SUITE_P(
    Values, BadCommandLine,
    ::testing::Values(
        BadCase{trainArgs({"--lambda", "abc"}), "--lambda 'abc'"},
        BadCase{trainArgs({"--lambda", "-0.5"}), "--lambda '-0.5'"},
        BadCase{trainArgs({"--lambda=nan"}), "--lambda 'nan'"},
        BadCase{trainArgs({"--epochs", "0"}), "--epochs '0'"},
        BadCase{trainArgs({"--epochs", "1000000000"}), "--epochs '1000000000'"},
        BadCase{trainArgs({"--passes", "0"}), "--passes '0'"},
        BadCase{trainArgs({"--seed", "-1"}), "--seed '-1'"},
        BadCase{trainArgs({"--seed", "4294967296"}), "--seed '4294967296'"},
        BadCase{trainArgs({"--init="}), "--init ''"},
        BadCase{trainArgs({"--tol", "-1"}), "--tol '-1'"},
        BadCase{trainArgs({"--checkpoint-every", "2"}),
                "--checkpoint-every needs --checkpoint FILE"},
        BadCase{trainArgs({"--checkpoint", "c", "--checkpoint-every", "0"}),
                "--checkpoint-every '0'"},
        BadCase{trainArgs({"--checkpoint", "samples.txt"}), "--checkpoint"},
        BadCase{trainArgs({"--checkpoint", "features.txt"}), "--checkpoint"},
        BadCase{encodeArgs({"--resample-unused"}),
                "--resample-unused does not apply to kova encode"},
        BadCase{encodeArgs({"--resume", "c"}), "--resume does not apply to kova encode"},
        BadCase{trainArgs({"--colour"}), "unknown option --colour"},
        BadCase{encodeArgs({"--max-codings", "0"}), "--max-codings '0'"},
        BadCase{encodeArgs({"--tol", "-1"}), "--tol '-1'"},
        BadCase{encodeArgs({"--epochs", "2"}), "--epochs does not apply to kova encode"},
        BadCase{{"encode", "20", "16", "samples.txt", "dictionary.txt"}, "got 4 arguments"},
        BadCase{{"encode", "20x", "16", "samples.txt", "dictionary.txt", "codes.txt"}, "K '20x'"}));

TEST_F(InDir, HelpListsCommandsAndEveryOptionAndVersionPrintsIt) {
  // Here --help comes first, so the unknown option behind it must still be looked at before help
  // is printed.
  RunResult help = runKova(dir.path(), {"20", "--help", "--colour=1"});
  EXPECT_EQ(help.status, 2) << "an unknown option is an error even beside --help";
  // The last form is a complete training command with -h added; help must win over the run, which
  // the check for RandomPatchDictionary.txt after the loop confirms.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, trainArgs({"-h"})}) {
    help = runKova(dir.path(), args);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    for (const char* text : {"kova encode K M SAMPLES DICTIONARY FEATURES",
                             "K = 500",
                             "M = 528",
                             "Input.txt",
                             "Feature.txt",
                             "Dictionary.txt",
                             "--seed S",
                             "--lambda X",
                             "--epochs E",
                             "--passes P",
                             "--non-negative",
                             "--no-centre",
                             "--init random|nonzero|FILE",
                             "--resample-unused",
                             "--tol X",
                             "--checkpoint FILE",
                             "--checkpoint-every E",
                             "--resume FILE",
                             "--initial-dictionary PATH",
                             "--index-file PATH",
                             "--monitor",
                             "--quiet",
                             "--tol X",
                             "--max-codings C",
                             "--help",
                             "--version"})
      EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
  EXPECT_FALSE(fileExists(dir / "RandomPatchDictionary.txt"));
  RunResult version = runKova(dir.path(), {"--version"});
  EXPECT_EQ(version.status, 0);
  // regex_match covers the whole output, so the version line must be all that is printed.
  EXPECT_TRUE(std::regex_match(version.out, std::regex("kova [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << version.out;
}

// The help says what an option does for the command that takes it.
TEST_F(InDir, HelpDescribesEachOptionAsItsCommandUsesIt) {
  std::string help = runKova(dir.path(), {"--help"}).out;
  std::size_t encoding = help.find("Options of kova encode:");
  ASSERT_NE(encoding, std::string::npos) << help;
  // The text from the encode heading up to the next heading, so that a training option of the same
  // name cannot satisfy or spoil the checks below.
  std::string encodeOptions = help.substr(encoding, help.find("Other options:") - encoding);
  EXPECT_TRUE(std::regex_search(encodeOptions,
                                std::regex("\n  --non-negative +keep every code at or above 0\n")))
      << encodeOptions;
  // Encoding leaves the dictionary as it is, so a description that speaks of atoms would belong to
  // training.
  EXPECT_EQ(encodeOptions.find("atoms"), std::string::npos) << encodeOptions;

  // One of --count and --step is required: neither has a default.
  std::string patches = runKova(dir.path(), {"patches", "--help"}).out;
  std::size_t step = patches.find("  --step T");
  ASSERT_NE(step, std::string::npos) << patches;
  // Cut from the --step entry to the --seed entry, since other options may well mention a default.
  std::string stepHelp = patches.substr(step, patches.find("  --seed S") - step);
  EXPECT_EQ(stepHelp.find("default"), std::string::npos) << stepHelp;
}

// ---------------------------------------------------------------------------
// Training options
// ---------------------------------------------------------------------------

// Entry i of vector j of a matrix text file of V vectors is value i * V + j.
double entry(const std::vector<std::string>& values, int V, int i, int j) {
  // Both indices are widened before the multiplication so that it is not done in int. In a
  // features file of 60 codes, coordinate 2 of code 5 is value 2 * 60 + 5 = 125.
  std::size_t position =
      static_cast<std::size_t>(i) * static_cast<std::size_t>(V) + static_cast<std::size_t>(j);
  return std::strtod(values[position].c_str(), nullptr);
}

// A value written as "-0" compares equal to 0.0 and is therefore not counted.
int nonzeroCount(const std::string& matrixText) {
  int nonzeros = 0;
  for (const std::string& value : words(matrixText))
    nonzeros += std::strtod(value.c_str(), nullptr) != 0.0 ? 1 : 0;
  return nonzeros;
}

// The number after `prefix` on every line that starts with it.
std::vector<double> numbersAfter(const std::string& out, const std::string& prefix) {
  // strtod stops at the first character that is not part of the number, so text after it on the
  // line does no harm. Lines without the prefix are skipped, and no match gives an empty list.
  std::vector<double> numbers;
  for (const std::string& line : lines(out))
    if (line.rfind(prefix, 0) == 0)
      numbers.push_back(std::strtod(line.c_str() + prefix.size(), nullptr));
  return numbers;
}

// That the same seed gives the same bytes, the reference runs show
// (golden_test); here another seed must give other draws.
TEST_F(InDir, AnotherSeedGivesOtherFiles) {
  ASSERT_EQ(train({"--seed", "7"}).status, 0);
  // Read now, because the second run writes to the same two names.
  std::string first = readFile(dir / "features.txt") + readFile(dir / "dictionary.txt");
  ASSERT_EQ(train({"--seed", "8"}).status, 0);
  EXPECT_NE(readFile(dir / "features.txt") + readFile(dir / "dictionary.txt"), first);
}

TEST_F(InDir, OptionsMayStandAnywhereAndDoubleDashEndsThem) {
  ASSERT_EQ(train({"--seed", "7", "--epochs", "2"}).status, 0);
  std::string features = readFile(dir / "features.txt");
  // The same run as above with options before and between the positionals and one in the "=" form.
  // Behind "--" the name "--features.txt" must be taken as the output file, so equal content under
  // that name proves both points.
  RunResult run = runKova(dir.path(), {"--epochs=2", "20", "16", "--seed", "7", "samples.txt", "--",
                                       "--features.txt", "dictionary.txt"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(readFile(dir / "--features.txt"), features);
}

TEST_F(InDir, LambdaIsPrintedUsedInTheObjectiveAndSparsifies) {
  RunResult loose = train({"--seed", "7", "--lambda", "0.05"});
  ASSERT_EQ(loose.status, 0) << loose.err;
  // Counted before the second run replaces features.txt.
  int looseNonzeros = nonzeroCount(readFile(dir / "features.txt"));
  RunResult tight = train({"--seed", "7", "--lambda", "0.3"});
  ASSERT_EQ(tight.status, 0) << tight.err;
  EXPECT_NE(tight.out.find("\nlambda is 0.3\n"), std::string::npos);
  EXPECT_LT(nonzeroCount(readFile(dir / "features.txt")), looseNonzeros);

  // The printed mean objective is that of the files, with lambda 0.3.
  std::vector<std::string> codes = words(readFile(dir / "features.txt"));
  std::vector<std::string> atoms = words(readFile(dir / "dictionary.txt"));
  double** samples = kova::ReadSample((dir / "samples.txt").c_str(), N, M);
  // The run centres and scales its samples before training, so the objective has to be taken of
  // samples prepared the same way; false asks for centring as well as scaling.
  kova::SampleNormalization(samples, N, M, false);
  double total = 0.0;
  for (int s = 0; s < N; ++s) {
    double squares = 0.0, l1 = 0.0;
    for (int i = 0; i < M; ++i) {
      // The residual is built with the sample negated, dictionary times code minus sample; its
      // sign is lost in the square.
      double r = -samples[s][i];
      // The two files have different widths: the dictionary holds K values per line and the
      // features file N, hence the different second arguments of entry.
      for (int k = 0; k < K; ++k) r += entry(atoms, K, i, k) * entry(codes, N, k, s);
      squares += r * r;
    }
    for (int k = 0; k < K; ++k) l1 += std::fabs(entry(codes, N, k, s));
    // Half the squared residual plus lambda times the sum of absolute code values; the total is
    // divided by N below because the program prints a mean.
    total += 0.5 * squares + 0.3 * l1;
  }
  kova::clearSample(N, samples);
  std::vector<double> printed = numbersAfter(tight.out, "Total Decode Error is ");
  ASSERT_EQ(printed.size(), 1u);
  // The tolerance is relative, since the files and the printed number have both been through
  // decimal text.
  EXPECT_NEAR(printed[0], total / N, 1e-5 * printed[0]);
}

TEST_F(InDir, EpochsSetTheIterationCountAndPassesTheSweeps) {
  RunResult run = train({"--seed", "7", "--epochs", "3"});
  ASSERT_EQ(run.status, 0) << run.err;
  // 3 epochs over 60 samples make 180 iterations, with one progress line at the end of each epoch:
  // 60, 120 and 180.
  EXPECT_NE(run.out.find("Total number of iterations is 180\n"), std::string::npos);
  std::vector<std::string> progress;
  for (const std::string& line : lines(run.out))
    if (line.find("iterations finished") != std::string::npos) progress.push_back(line);
  EXPECT_EQ(progress, (std::vector<std::string>{"60 iterations finished", "120 iterations finished",
                                                "180 iterations finished"}));
  std::string threePasses = readFile(dir / "features.txt");
  ASSERT_EQ(train({"--seed", "7", "--epochs", "3", "--passes", "1"}).status, 0);
  // One sweep must give other codes than the default number; equal files would mean that --passes
  // had no effect.
  EXPECT_NE(readFile(dir / "features.txt"), threePasses);
}

// "-0" is not below 0, so it does not count as negative.
int negativeValues(const std::string& matrixText) {
  int negatives = 0;
  for (const std::string& value : words(matrixText))
    negatives += std::strtod(value.c_str(), nullptr) < 0 ? 1 : 0;
  return negatives;
}

TEST_F(InDir, NonNegativeKeepsCodesAndMovedAtomsAtOrAboveZero) {
  ASSERT_EQ(train({"--seed", "7"}).status, 0);
  // A control: the same run without the option must yield negative codes, or the zero count after
  // it would show nothing.
  EXPECT_GT(negativeValues(readFile(dir / "features.txt")), 0);
  ASSERT_EQ(train({"--seed", "7", "--non-negative"}).status, 0);
  EXPECT_EQ(negativeValues(readFile(dir / "features.txt")), 0);

  // From non-negative samples, scaled only, the whole dictionary stays >= 0.
  std::string absolute;
  // Dropping the minus sign from the text gives absolute values without any rounding, and the line
  // structure is kept because lines stand for coordinates.
  for (const std::string& line : lines(readFile(dir / "samples.txt"))) {
    for (const std::string& value : words(line))
      absolute += value[0] == '-' ? value.substr(1) + " " : value + " ";
    absolute += "\n";
  }
  writeFile(dir / "samples.txt", absolute);
  // Centring would bring negative values back into the samples, so it is switched off. This run is
  // again the control: without --non-negative, the updates push some atom entries below zero even
  // from such samples.
  ASSERT_EQ(train({"--seed", "7", "--no-centre"}).status, 0);
  EXPECT_GT(negativeValues(readFile(dir / "dictionary.txt")), 0);
  ASSERT_EQ(train({"--seed", "7", "--no-centre", "--non-negative"}).status, 0);
  EXPECT_EQ(negativeValues(readFile(dir / "dictionary.txt")), 0);
  EXPECT_EQ(negativeValues(readFile(dir / "features.txt")), 0);
}

// The initial dictionary a run must write, made with the library itself.
struct InitCase {
  std::vector<std::string> args;  // beside --seed 7
  std::string written;            // where the run writes it
  // Makes the expected dictionary from the prepared samples or from a file in the run's directory.
  // The caller owns the result and frees it with clearDictionary.
  std::function<double**(double** samples, const std::string& dir)> draw;
};

void PrintTo(const InitCase& c, std::ostream* os) { *os << joined(c.args); }

class InitialDictionary : public InDir, public ::testing::WithParamInterface<InitCase> {};

TEST_P(InitialDictionary, IsTheOneTheOptionsAskFor) {
  // A start file with atoms of other lengths than 1: the run scales them.
  std::string start;
  for (int i = 0; i < M; ++i) {
    // Values run from -5 to 5: coordinate 1 of atom 2 is (7 + 6) % 11 - 5 = -3. Each line holds
    // one coordinate of all K atoms, the layout in which dictionaries are read.
    for (int k = 0; k < K; ++k) start += std::to_string((i * 7 + k * 3) % 11 - 5) + " ";
    start += "\n";
  }
  writeFile(dir / "start.txt", start);
  std::vector<std::string> args = GetParam().args;
  // The seed must be the 7 that the draw functions of the cases use, or the draws would differ.
  args.insert(args.end(), {"--seed", "7"});
  RunResult run = train(args);
  ASSERT_EQ(run.status, 0) << run.err;

  // The samples must be prepared as the run prepares them, because atoms drawn from them copy
  // their values.
  bool scaleOnly = std::find(args.begin(), args.end(), "--no-centre") != args.end();
  double** samples = kova::ReadSample((dir / "samples.txt").c_str(), N, M);
  kova::SampleNormalization(samples, N, M, scaleOnly);
  double** expected = GetParam().draw(samples, dir.path());
  // The run scales whatever it starts from, so the expected dictionary is scaled too before it is
  // saved.
  kova::DictionaryNormalization(K, M, expected);
  // Saving through the library puts both sides into the same number format, so the files can be
  // compared as text.
  kova::saveDictionary(K, M, expected, (dir / "expected.txt").c_str());
  kova::clearDictionary(K, expected);
  kova::clearSample(N, samples);
  EXPECT_EQ(readFile(dir / GetParam().written), readFile(dir / "expected.txt"));
  // With --initial-dictionary the file goes to the given name in place of the default one, not in
  // addition to it.
  if (GetParam().written != "RandomPatchDictionary.txt") {
    EXPECT_FALSE(fileExists(dir / "RandomPatchDictionary.txt"));
  }
}

// The directory is unused but needed to match the signature of draw.
double** drawnFromSamples(double** samples, const std::string&) {
  return kova::GenerateRandomPatchDictionary(K, M, N, samples, 7);
}

INSTANTIATE_TEST_SUITE_P(
    Options, InitialDictionary,
    ::testing::Values(InitCase{{}, "RandomPatchDictionary.txt", drawnFromSamples},
                      InitCase{{"--no-centre"}, "RandomPatchDictionary.txt", drawnFromSamples},
                      InitCase{{"--init", "nonzero"},
                               "RandomPatchDictionary.txt",
                               [](double** samples, const std::string&) {
                                 return kova::GenerateNonzeroPatchDictionary(K, M, N, samples, 7);
                               }},
                      InitCase{
                          {"--initial-dictionary", "first.txt"}, "first.txt", drawnFromSamples},
                      InitCase{{"--init", "random"},
                               "RandomPatchDictionary.txt",
                               [](double**, const std::string&) {
                                 return kova::GenerateRandomDictionary(K, M, 7);
                               }},
                      InitCase{{"--init", "start.txt"},
                               "RandomPatchDictionary.txt",
                               [](double**, const std::string& dir) {
                                 return kova::readDictionary((dir + "/start.txt").c_str(), K, M);
                               }}));

TEST_F(InDir, InitFromAMissingOrShortFileFailsNamingIt) {
  RunResult run = train({"--init", "missing.txt"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("missing.txt"), std::string::npos) << run.err;
  writeFile(dir / "short.txt", "1 2 3\n");
  // The file has one line of three values, and lines are coordinates, so it reads as 3 atoms of
  // length 1, not one atom of length 3.
  run = train({"--init", "short.txt"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("short.txt: holds 3 atoms of length 1 "), std::string::npos) << run.err;
}

// 40 samples of length 4, 30 of them constant (zero once centred).
std::string mostlyConstantSamples() {
  // Sample s below 30 has the value s % 3 in all four coordinates. The others vary with the
  // coordinate: sample 31 is 8, 0, 2, 3.
  std::string text;
  for (int i = 0; i < 4; ++i) {
    for (int s = 0; s < 40; ++s)
      text += std::to_string(s < 30 ? s % 3 : (s * 7 + i * i * 5 + i * s) % 11) + " ";
    text += "\n";
  }
  return text;
}

// The sizes 8 and 4 are those of the runs in the test below; a dictionary of other sizes cannot be
// read with it.
int zeroAtoms(const std::string& dictionaryFile) {
  double** atoms = kova::readDictionary(dictionaryFile.c_str(), 8, 4);
  int zeros = kova::countZeroVectors(atoms, 8, 4);
  kova::clearDictionary(8, atoms);
  return zeros;
}

TEST_F(InDir, ZeroInitialAtomsAreCountedAndAvoidedOrReplacedOnRequest) {
  writeFile(dir / "constant.txt", mostlyConstantSamples());
  auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{"8", "4", "constant.txt", "f.txt", "d.txt", "--seed", "3"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runKova(dir.path(), args);
  };
  RunResult plain = run({});
  ASSERT_EQ(plain.status, 0);
  int zeros = zeroAtoms(dir / "RandomPatchDictionary.txt");
  // Seed 3 has to draw at least one constant sample; without a zero atom, the warning and the
  // resampling below would go untested.
  ASSERT_GT(zeros, 0);
  EXPECT_EQ(zeroAtoms(dir / "d.txt"), zeros) << "zero atoms never move";
  EXPECT_EQ(plain.err,
            "kova: warning: " + std::to_string(zeros) +
                " of 8 initial atoms are zero (drawn from samples that are zero once "
                "centred, such as constant patches): a zero atom is never used and never "
                "moves; --resample-unused replaces atoms that no code uses, and --init "
                "nonzero draws only nonzero samples\n");

  RunResult nonzero = run({"--init", "nonzero"});
  EXPECT_EQ(nonzero.err, "");
  EXPECT_EQ(zeroAtoms(dir / "RandomPatchDictionary.txt"), 0);

  RunResult resampled = run({"--resample-unused", "--epochs", "3"});
  EXPECT_EQ(zeroAtoms(dir / "d.txt"), 0);
  std::vector<std::string> out = lines(resampled.out);
  // One epoch is 40 iterations here, so this is the line of the first of the three epochs.
  auto epochLine = std::find_if(out.begin(), out.end(), [](const std::string& line) {
    return line.rfind("40 iterations finished, ", 0) == 0;
  });
  // Checked before the iterator is dereferenced below.
  ASSERT_NE(epochLine, out.end()) << resampled.out;
  EXPECT_NE(epochLine->find(" unused atoms resampled"), std::string::npos);
  // The count itself is not fixed, but zero atoms are unused by any code, so it must not be 0.
  EXPECT_NE(*epochLine, "40 iterations finished, 0 unused atoms resampled");

  // The columns are the samples, here (1, 1) and (2, 2). Both are zero once centred, which leaves
  // nothing to draw from, and the run must fail with a message instead of searching without end.
  writeFile(dir / "flat.txt", "1 2\n1 2\n");
  RunResult flat =
      runKova(dir.path(), {"1", "2", "flat.txt", "f.txt", "d.txt", "--init", "nonzero"});
  EXPECT_EQ(flat.status, 1);
  EXPECT_EQ(flat.err,
            "kova: cannot draw nonzero initial atoms: all 2 samples are zero after "
            "preparation (constant samples are zero once centred)\n");
}

TEST_F(InDir, TolStopsAfterTheEpochThatSettledAndSaysSo) {
  RunResult stopped = train({"--seed", "7", "--tol", "0.05"});
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  std::vector<std::string> out = lines(stopped.out);
  auto said = std::find_if(out.begin(), out.end(), [](const std::string& line) {
    return line.rfind("Stopped by --tol 0.05 after epoch ", 0) == 0;
  });
  ASSERT_NE(said, out.end()) << stopped.out;
  // Also fixes the place of the message: directly below the heading that ends the decoding stage.
  EXPECT_EQ(*(said - 1), "Finish decoding process:");
  // stoi reads the digits and stops at " of 10".
  int epochs = std::stoi(said->substr(std::string("Stopped by --tol 0.05 after epoch ").size()));
  // Below the 10 epochs of a full run, or the tolerance would have stopped nothing.
  EXPECT_LT(epochs, 10);
  EXPECT_NE(said->find(" of 10: the mean objective fell by "), std::string::npos) << *said;
  std::string files = readFile(dir / "dictionary.txt") + readFile(dir / "features.txt");
  // The files of a run of that many epochs.
  ASSERT_EQ(train({"--seed", "7", "--epochs", std::to_string(epochs)}).status, 0);
  // Equal bytes show that --tol decides when to stop and changes nothing else in the computation.
  EXPECT_EQ(readFile(dir / "dictionary.txt") + readFile(dir / "features.txt"), files);
}

TEST_F(InDir, MonitorPrintsTheMeanObjectiveAfterEveryEpoch) {
  RunResult run = train({"--seed", "7", "--epochs", "4", "--monitor"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> out = lines(run.out);
  std::vector<std::string> objectives;
  // The bound l + 1 keeps the look at the following line inside the vector.
  for (std::size_t l = 0; l + 1 < out.size(); ++l)
    if (out[l].find(" iterations finished") != std::string::npos) {
      ASSERT_EQ(out[l + 1].rfind("Mean objective is ", 0), 0u) << out[l + 1];
      // 18 is the length of "Mean objective is ", so what remains is the printed number as text.
      objectives.push_back(out[l + 1].substr(18));
    }
  ASSERT_EQ(objectives.size(), 4u);
  // The last one is taken of the final dictionary and codes.
  EXPECT_EQ(out[out.size() - 4], "Total Decode Error is " + objectives.back());
  // Apart from these lines, the output is that of a run without --monitor.
  std::string monitored = maskTime(run.out);
  ASSERT_EQ(train({"--seed", "7", "--epochs", "4"}).status, 0);
  // The monitor lines are cut out of the first output and the time is masked on both sides, since
  // it differs between any two runs.
  EXPECT_EQ(std::regex_replace(monitored, std::regex("Mean objective is [^\n]*\n"), ""),
            maskTime(runKova(dir.path(), trainArgs({"--seed", "7", "--epochs", "4"})).out));
}

// ---------------------------------------------------------------------------
// Index file (training and kova encode)
// ---------------------------------------------------------------------------

class IndexFile : public InDir, public ::testing::WithParamInterface<bool> {};

TEST_P(IndexFile, ListsEveryNonzeroCoordinateOfEveryCode) {
  bool encoding = GetParam();
  // The encoder reads this dictionary; in the training case it is merely overwritten by the run's
  // own.
  writeFile(dir / "dictionary.txt", readFile(dataDir() + "/golden/small/dictionary.txt"));
  RunResult run = encoding
                      ? runKova(dir.path(), encodeArgs({"--seed", "7", "--index-file", "idx.txt"}))
                      : train({"--seed", "7", "--index-file", "idx.txt"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Save nonZero index in idx.txt\n"), std::string::npos);
  std::vector<std::string> codes = words(readFile(dir / (encoding ? "codes.txt" : "features.txt")));
  std::string expected;
  // One line per sample with ascending indices from 0, each followed by a blank: nonzeros at 0 and
  // 7 give "0 7 " and a code of zeros gives an empty line.
  for (int s = 0; s < N; ++s) {
    for (int k = 0; k < K; ++k)
      if (entry(codes, N, k, s) != 0.0) expected += std::to_string(k) + " ";
    expected += "\n";
  }
  EXPECT_EQ(readFile(dir / "idx.txt"), expected);
}

INSTANTIATE_TEST_SUITE_P(TrainingAndEncoding, IndexFile, ::testing::Bool());

// ---------------------------------------------------------------------------
// Progress display
// ---------------------------------------------------------------------------

// Runs kova with standard error on a pseudo-terminal of `columns` columns
// (standard output to a file); returns everything the terminal received.
std::string onTerminal(const std::string& dir, const std::vector<std::string>& args,
                       unsigned short columns = 80) {
  int master = -1, slave = -1;
  // Rows, columns, then the size in pixels, which is left at 0.
  struct winsize size = {24, columns, 0, 0};
  if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) return "openpty failed";
  // Built before the fork, so the child has little left to do before execv.
  std::vector<std::string> argv{kovaBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid == 0) {
    // After chdir, so stdout.txt and the file names in args are all taken relative to dir. _exit
    // leaves without running the exit handlers or flushing the buffers copied from the test
    // process.
    if (chdir(dir.c_str()) != 0 || !std::freopen("stdout.txt", "w", stdout)) _exit(126);
    // Descriptor 2 stays open across execv, so the original slave descriptor can be closed below.
    dup2(slave, 2);
    close(master);
    close(slave);
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(&a[0]);
    // execv finds the end of the arguments by this null pointer.
    pointers.push_back(nullptr);
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  // While the parent held a slave end open, the terminal would not count as closed when the child
  // exits, and the read loop would block for good.
  close(slave);
  std::string received;
  char buffer[4096];
  ssize_t n;
  // Reading goes on until the child's end is closed, which Linux reports as an error rather than
  // end of file; both end the loop. It comes before waitpid because a child that fills the
  // terminal's buffer would otherwise wait for a reader.
  while ((n = read(master, buffer, sizeof buffer)) > 0)
    received.append(buffer, static_cast<std::size_t>(n));
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  // The marker makes a failed run visible to callers that compare the text, even to the one that
  // expects nothing at all.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) received += "[kova failed]";
  return received;
}

TEST_F(InDir, ProgressGoesToATerminalUnlessQuiet) {
  std::string shown = onTerminal(dir.path(), trainArgs({"--seed", "7"}));
  EXPECT_TRUE(std::regex_search(
      shown, std::regex("^\repoch 1/10 +[0-9.]+%  [0-9]+ samples/s  [0-9]+:[0-9]{2} left\033\\[K")))
      << shown;
  // The last four characters are the carriage return, escape, "[" and "K": back to column 0 and
  // erase to the end of the line.
  EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K") << "the display is erased at the end";
  EXPECT_EQ(readFile(dir / "stdout.txt").find("epoch"), std::string::npos);
  // The empty string also shows that the run succeeded, as a failure would add the marker.
  EXPECT_EQ(onTerminal(dir.path(), trainArgs({"--seed", "7", "--quiet"})), "");

  // On a narrow terminal the line is cut so that it never wraps.
  std::string narrow = onTerminal(dir.path(), trainArgs({"--seed", "7"}), 20);
  EXPECT_TRUE(std::regex_search(narrow, std::regex("^\repoch 1/10 +[0-9.]+% ?\033\\[K"))) << narrow;
  // The entire output must consist of redraws of at most 19 characters, one less than the 20
  // columns; the closing erase is a redraw of 0 characters.
  EXPECT_TRUE(std::regex_match(narrow, std::regex("(\r[^\r\033]{0,19}\033\\[K)+"))) << narrow;
}

TEST(ProgressLine, ShowsEpochFractionRateAndTimeLeft) {
  // 30 of 600 samples is 5%, 30 in 3 seconds is 10 a second, and the remaining 570 take 57
  // seconds.
  EXPECT_EQ(kova::progressLine(30, 600, 60, 3.0), "epoch 1/10    5.0%  10 samples/s  0:57 left");
  // At the end 600 / 60 + 1 would be 11, so the epoch number must be held at 10.
  EXPECT_EQ(kova::progressLine(600, 600, 60, 2.0), "epoch 10/10  100.0%  300 samples/s  0:00 left");
  // 99999 samples left at 1 a second are 99999 seconds, 27:46:39; the hours appear once they are
  // needed.
  EXPECT_EQ(kova::progressLine(1, 100000, 10000, 1.0),
            "epoch 1/10    0.0%  1 samples/s  27:46:39 left");
  // With nothing done and no time elapsed there is no rate to divide by, so rate and time left are
  // omitted.
  EXPECT_EQ(kova::progressLine(0, 600, 60, 0.0), "epoch 1/10    0.0%");
}

}  // namespace
