// Bad input and failing files, each a run of the real binary: the exit
// status, what it says on which stream, and what is left in the folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support.h"

using namespace kovatest;

namespace {

// Three samples of length 2.
const char* const kSamples = "1 2 3\n4 5 7\n";

// The Python dictionary text that heads a .npy file, for little-endian float64 in C order. The
// shape is given with its parentheses, as in "(3, 2)", and nothing checks it, so a row can state a
// shape that does not match its data.
std::string shapeHeader(const std::string& shape) {
  return "{'descr': '<f8', 'fortran_order': False, 'shape': " + shape + ", }";
}
// Number of atoms K, sample length M, then the sample, feature and dictionary files. With kSamples
// this is a run of 2 atoms on 3 samples of length 2.
const std::vector<std::string> kArgs{"2", "2", "s.txt", "f.txt", "d.txt"};
// The folder after a full run: the three files written and the sample file. The order counts,
// since it is compared as a list with folderListing's result: byte order, where the capital R
// comes before the small letters.
const std::vector<std::string> kAllOutputs{"RandomPatchDictionary.txt", "d.txt", "f.txt", "s.txt"};

// One run of the binary and all that is expected of it. FaultTable prepares a fresh folder, runs
// kova with args there and compares the status, both streams and the folder with the remaining
// fields.
struct Fault {
  // Also the last part of the test's name, so it must be unique in the table and made of letters
  // and digits.
  const char* name;
  // May be null when the run needs no input, as in MissingSampleFile.
  std::function<void(const TempDir&)> prepare;  // the inputs of the run
  std::vector<std::string> args;
  int status;
  // Matched as the beginning of the line, so a row can stop before figures that depend on the
  // machine, such as the bytes a run needs.
  std::string err;                      // expected in the one line on stderr; "" for none
  std::string lastOut;                  // the last line on stdout; "" for no output
  // Inputs count too, in folderListing's order; an output missing from this list must not have
  // been left behind, not even empty.
  std::vector<std::string> filesAfter;  // the whole folder afterwards
  // Takes effect only when the tests run as root; any other user already lacks those powers.
  bool unprivileged = false;            // run as a user without root's powers
  bool rootOnly = false;                // needs root to prepare (files of another user)
};

// googletest finds this by the type's namespace, so it must stay beside Fault. A failing row is
// then shown by its name.
void PrintTo(const Fault& fault, std::ostream* os) { *os << fault.name; }

// The text is captured by value: the returned function is kept in the table and runs long after
// this call has ended.
std::function<void(const TempDir&)> samples(const std::string& text) {
  return [text](const TempDir& dir) { writeFile(dir / "s.txt", text); };
}

// The sample file is written first, so that the further step can act on it, as the row that takes
// away its read permission does.
std::function<void(const TempDir&)> samplesAnd(const std::string& text,
                                               const std::function<void(const TempDir&)>& more) {
  return [text, more](const TempDir& dir) {
    writeFile(dir / "s.txt", text);
    more(dir);
  };
}

// Root may read and write any file, so permission faults run as the user
// nobody, in a folder that user may write.
RunResult runAs(const TempDir& dir, const std::vector<std::string>& args, bool unprivileged) {
  // Without root there is nothing to drop, and setpriv could not change the user anyway, so kova
  // is run directly.
  if (!unprivileged || geteuid() != 0) return runKova(dir.path(), args);
  // The folder belongs to root at this point; without write permission for others, each such run
  // would fail on its outputs rather than on the fault the row prepares. Files made by prepare
  // stay root's, so their modes bind the new user.
  chmod(dir.path().c_str(), 0777);
  // setpriv changes user and group, drops the supplementary groups, whose rights would otherwise
  // remain, and then becomes kova, so the status and streams are kova's own.
  std::vector<std::string> argv{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                kovaBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(dir.path(), argv);
}

// The number of values on the first line sets the number of samples N, so this gives a run of
// `tokens` samples. The values cycle through 0 to 6: firstLine(3) is "0 1 2 " and a line end.
std::string firstLine(int tokens) {
  std::string line;
  for (int t = 0; t < tokens; ++t) line += std::to_string(t % 7) + " ";
  return line + "\n";
}

// One sample of `length` entries.
std::string column(int length) {
  // One value on each line makes N = 1, with the line count as M; the values cycle through 0 to 4.
  std::string text;
  for (int i = 0; i < length; ++i) text += std::to_string(i % 5) + "\n";
  return text;
}

class FaultTable : public ::testing::TestWithParam<Fault> {};

TEST_P(FaultTable, ReportsAndLeavesTheExpectedFiles) {
  const Fault& fault = GetParam();
  // The row gives a link to a chosen owner, which lchown permits only to root, so elsewhere it is
  // skipped before the folder is made.
  if (fault.rootOnly && geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  TempDir dir;
  // Calling an empty std::function would throw, so rows without a preparation are passed over
  // here.
  if (fault.prepare) fault.prepare(dir);
  RunResult result = runAs(dir, fault.args, fault.unprivileged);

  EXPECT_EQ(result.status, fault.status) << result.err;
  // A row without an expected message demands a silent stderr. Otherwise there must be exactly one
  // line, and rfind from position 0 succeeds only where the message stands at its beginning, so a
  // second warning or a stray prefix fails the row.
  if (fault.err.empty()) {
    EXPECT_EQ(result.err, "");
  } else {
    ASSERT_EQ(lines(result.err).size(), 1u) << result.err;
    EXPECT_EQ(result.err.rfind(fault.err, 0), 0u) << result.err;
  }
  std::vector<std::string> out = lines(result.out);
  // Only the last line is compared, which tells how far the run came before it stopped. The empty
  // case is split off because back() on an empty vector is undefined.
  EXPECT_EQ(out.empty() ? "" : out.back(), fault.lastOut);
  // The whole folder is compared, so half-written outputs and temporary files left by a failed run
  // show up, as does an input that was removed.
  EXPECT_EQ(folderListing(dir.path()), fault.filesAfter);
}

// Expected by rows with K = 1 and M = 1: centring takes a one-entry sample's mean, which is the
// entry itself, from it, so 5 becomes 0 and the atom drawn from it is zero.
const char* const kZeroAtomWarning =
    "kova: warning: 1 of 1 initial atoms are zero (drawn from samples that are zero once "
    "centred, such as constant patches): a zero atom is never used and never moves";
// The common tail of the warnings on NaN and infinite input. Rows put it after their own text,
// which they first turn into a std::string so that + joins the two.
const char* const kNanWarning = "; NaN and infinite values make the objective meaningless";

// A link at `name` to "victim.txt" (which holds "old"), in a folder that
// everyone may write and that keeps its files to their owners, as /tmp.
std::function<void(const TempDir&)> linkInStickyFolder(const std::string& name, uid_t owner) {
  // Name and owner are captured by value because the preparation runs later, from the table.
  return [name, owner](const TempDir& dir) {
    writeFile(dir / "s.txt", kSamples);
    writeFile(dir / "victim.txt", "old\n");
    // The target is relative, so it resolves inside the test folder itself, wherever that lies.
    symlink("victim.txt", (dir / name).c_str());
    // lchown changes the link itself; chown would follow it and give away victim.txt instead. A
    // failure aborts, since the row would otherwise test a link of the wrong owner.
    if (lchown((dir / name).c_str(), owner, owner) != 0) std::abort();
    // The 1 in 01777 is the sticky bit; with write permission for all it makes the kind of folder
    // where a link's owner matters. Two rows differ in that owner alone: user 65534's link is
    // refused, root's own is written through.
    chmod(dir.path().c_str(), 01777);
  };
}

// A run on samples and a first line that fit in memory one by one: the
// samples, the dictionary (as many atoms as samples) and the codes each take
// some 60% of this machine's memory, all of them together more than it has.
std::vector<std::string> runBeyondMemory() {
  struct sysinfo info;
  // totalram counts units of mem_unit bytes, so the two are multiplied, as doubles, to get bytes.
  sysinfo(&info);
  double memory = static_cast<double>(info.totalram) * info.mem_unit;
  // N is the smallest count of samples that keeps M within an int while N x M doubles fill 60% of
  // memory. With 64 GiB, 0.6 x memory over 8 x 2147483647 is just above 2.4, so N = 3 and M =
  // 1717986918.
  long long N = static_cast<long long>(std::ceil(0.6 * memory / (8.0 * 2147483647.0)));
  long long M = static_cast<long long>(0.6 * memory / (8.0 * static_cast<double>(N)));
  // N is passed as the number of atoms, so the dictionary is as large as the samples: two blocks
  // of 60% make 120% of memory. The row must write a first line of the same N values for the file
  // to agree.
  return {std::to_string(N), std::to_string(M), "s.txt", "f.txt", "d.txt"};
}

// The number of atoms, of length 1, that makes the machine's memory
// `bytesPerAtom` times their number: the run's data (some 48 bytes an atom)
// and each coding thread's working arrays (some 84) are weighed against it.
std::string atomsForMemory(double bytesPerAtom) {
  // On a machine with 64 GiB, 100 bytes an atom gives 687194767 atoms. By the figures above, the
  // data then needs 48 of each 100 bytes and fits, but the arrays of one thread bring it to 132,
  // which does not.
  struct sysinfo info;
  sysinfo(&info);
  double memory = static_cast<double>(info.totalram) * info.mem_unit;
  // The cap keeps the count within an int, the range kova's size arguments are given in elsewhere
  // in the table.
  return std::to_string(static_cast<long long>(std::min(memory / bytesPerAtom, 2147483647.0)));
}

// Takes the count as text, as the two functions above return it: "3" gives "1 1 1 " and a line
// end, which is three samples.
std::string tokens(const std::string& count) {
  std::string line;
  for (long long t = 0; t < std::stoll(count); ++t) line += "1 ";
  return line + "\n";
}

// Positions in the messages follow from the file order, N values to a line: with N = 3, value 5 of
// 6 is entry (5 - 1) / 3 = 1 of vector (5 - 1) % 3 = 1. The last line on stdout shows the stage
// reached: empty for a run refused before it printed anything, "Begin to read sample." for one
// stopped at a value, "Save Features in ..." for one that came to its end or failed writing the
// codes. Rows with status 0 and a message are warnings, and their outputs must all be there.
INSTANTIATE_TEST_SUITE_P(
    Rows, FaultTable,
    ::testing::Values(
        Fault{"MissingSampleFile",
              nullptr,
              kArgs,
              1,
              "kova: cannot open sample file s.txt: No such file or directory",
              "Could not find sample file.",
              {}},
        Fault{"FolderAsSampleFile",
              [](const TempDir& dir) { mkdir((dir / "s.txt").c_str(), 0755); },
              kArgs,
              1,
              "kova: s.txt: is a folder, not a regular file",
              "",
              {"s.txt"}},
        Fault{"PipeAsSampleFile",
              [](const TempDir& dir) { mkfifo((dir / "s.txt").c_str(), 0600); },
              kArgs,
              1,
              "kova: s.txt: is a pipe, not a regular file (the sample file is read twice)",
              "",
              {"s.txt"}},
        Fault{"SampleFileWithoutReadPermission",
              samplesAnd(kSamples, [](const TempDir& dir) { chmod((dir / "s.txt").c_str(), 0); }),
              kArgs,
              1,
              "kova: cannot open sample file s.txt: Permission denied",
              "Could not find sample file.",
              {"s.txt"},
              true},
        Fault{"EmptySampleFile",
              samples(""),
              kArgs,
              1,
              "kova: s.txt: no value on the first line, so there are no samples",
              "",
              {"s.txt"}},
        Fault{"FirstLineOfBlanks",
              samples(" \t  \n1 2 3\n4 5 7\n"),
              kArgs,
              1,
              "kova: s.txt: no value on the first line, so there are no samples",
              "",
              {"s.txt"}},
        Fault{"NonNumberInTheMiddle",
              samples("1 2 3\n4 x 7\n"),
              kArgs,
              1,
              "kova: s.txt: cannot read value 5 of 6 (entry 1 of vector 1): found \"x\"",
              "Begin to read sample.",
              {"s.txt"}},
        Fault{"FileTooSmallForNTimesM",
              samples("1 2 3 4\n"),
              {"2", "1000", "s.txt", "f.txt", "d.txt"},
              1,
              "kova: s.txt: holds 8 bytes, too few for 4 x 1000 = 4000 values (each value takes at "
              "least two bytes with its separator)",
              "Begin to read sample.",
              {"s.txt"}},
        Fault{"FewerValuesThanNTimesM",
              samples("1 2 3\n4 5     \n"),
              kArgs,
              1,
              "kova: s.txt: cannot read value 6 of 6 (entry 1 of vector 2): found end of file",
              "Begin to read sample.",
              {"s.txt"}},
        Fault{"NumberFollowedByLetters",
              samples("1 2 3\n4 1.5abc 7\n"),
              kArgs,
              1,
              "kova: s.txt: cannot read value 6 of 6 (entry 1 of vector 2): found \"abc\"",
              "Begin to read sample.",
              {"s.txt"}},
        Fault{"CommaSeparatedValues",
              samples("1,2,3\n4,5,7\n"),
              {"1", "2", "s.txt", "f.txt", "d.txt"},
              1,
              "kova: s.txt: cannot read value 2 of 2 (entry 1 of vector 0): found \",2,3\": values "
              "are separated by commas: kova reads blanks",
              "Begin to read sample.",
              {"s.txt"}},
        Fault{"HeaderLine",
              samples("x y z\n1 2 3\n4 5 7\n"),
              kArgs,
              1,
              "kova: s.txt: cannot read value 1 of 6 (entry 0 of vector 0): found \"x\": a header "
              "line? kova's files hold numbers only",
              "Begin to read sample.",
              {"s.txt"}},
        Fault{
            "GzipSampleFile",
            samples(std::string("\x1f\x8b\x08\x00", 4) + std::string(40, '\x01')),
            kArgs,
            1,
            "kova: s.txt: is gzip-compressed: decompress it first, for example `zcat s.txt | kova "
            "... -`",
            "",
            {"s.txt"}},
        Fault{"Bzip2SampleFile",
              samples("BZh91AY&SY" + std::string(40, '\x01')),
              kArgs,
              1,
              "kova: s.txt: is bzip2-compressed: decompress it first, for example `bzcat s.txt | "
              "kova ... -`",
              "",
              {"s.txt"}},
        Fault{
            "XzEncodeDictionary",
            samplesAnd(kSamples,
                       [](const TempDir& dir) {
                         // The literal is split after \xfd because a hex escape takes in every hex
                         // digit that follows, the 7 included. The length 6 is given because the
                         // bytes end in a NUL, at which construction from a plain C string would
                         // stop.
                         writeFile(dir / "d.txt.xz", std::string("\xfd"
                                                                 "7zXZ\0",
                                                                 6) +
                                                         "junk");
                       }),
            {"encode", "2", "2", "s.txt", "d.txt.xz", "f.txt"},
            1,
            "kova: d.txt.xz: is xz-compressed: decompress it first, for example `xzcat d.txt.xz > "
            "d.txt`",
            "Begin to read dictionary.",
            {"d.txt.xz", "s.txt"}},
        Fault{"ZipAsInitialDictionary",
              samplesAnd(kSamples,
                         [](const TempDir& dir) { writeFile(dir / "a.zip", "PK\x03\x04junk"); }),
              {"2", "2", "s.txt", "f.txt", "d.txt", "--init", "a.zip"},
              1,
              "kova: a.zip: is zip-compressed: decompress it first, for example `unzip -p a.zip > "
              "a`",
              "Begin to initialize dictionary.",
              {"a.zip", "s.txt"}},
        Fault{"LoneFullStopIsQuoted",
              samples("1 2 3\n4 . 7\n"),
              kArgs,
              1,
              "kova: s.txt: cannot read value 5 of 6 (entry 1 of vector 1): found \".\"",
              "Begin to read sample.",
              {"s.txt"}},
        Fault{"SignWithoutDigitsIsQuotedWhole",
              samples("1 2 3\n4 --1 7\n"),
              kArgs,
              1,
              "kova: s.txt: cannot read value 5 of 6 (entry 1 of vector 1): found \"--1\"",
              "Begin to read sample.",
              {"s.txt"}},
        Fault{"NanWithCharsIsOneValue", samples("1 2 3\n4 nan(123) 7\n"), kArgs, 0,
              std::string("kova: warning: s.txt: value 5 of 6 (entry 1 of vector 1) is nan") +
                  kNanWarning,
              "Save Features in f.txt", kAllOutputs},
        // As C reads it: "nan", then "(12" where the next value stands.
        Fault{"NanWithoutClosingParenthesis",
              samples("1 2 3\n4 nan(12 7\n"),
              kArgs,
              1,
              "kova: s.txt: cannot read value 6 of 6 (entry 1 of vector 2): found \"(12\"",
              "Begin to read sample.",
              {"s.txt"}},
        Fault{"NanWithoutClosingParenthesisLast", samples("1 2 3\n4 5 nan(@\n"), kArgs, 0,
              std::string("kova: warning: s.txt: value 6 of 6 (entry 1 of vector 2) is nan") +
                  kNanWarning,
              "Save Features in f.txt", kAllOutputs},
        Fault{"NanIsReadWithAWarning", samples("1 2 3\n4 nan 7\n"), kArgs, 0,
              std::string("kova: warning: s.txt: value 5 of 6 (entry 1 of vector 1) is nan") +
                  kNanWarning,
              "Save Features in f.txt", kAllOutputs},
        Fault{"InfinityIsReadWithAWarning", samples("1 2 3\n4 5 -inf\n"), kArgs, 0,
              std::string("kova: warning: s.txt: value 6 of 6 (entry 1 of vector 2) is -inf") +
                  kNanWarning,
              "Save Features in f.txt", kAllOutputs},
        Fault{"OutOfRangeIsInfinity", samples("1 2 1e400\n4 5 7\n"), kArgs, 0,
              std::string("kova: warning: s.txt: value 3 of 6 (entry 0 of vector 2) is inf") +
                  kNanWarning,
              "Save Features in f.txt", kAllOutputs},
        Fault{"HexadecimalValues", samples("0x1p0 0x2 0x1.8p1\n4 5 0X7\n"), kArgs, 0, "",
              "Save Features in f.txt", kAllOutputs},
        Fault{"CrlfLineEnds", samples("1 2 3\r\n4 5 7\r\n"), kArgs, 0, "", "Save Features in f.txt",
              kAllOutputs},
        Fault{"MillionTokensOnTheFirstLine",
              samples(firstLine(1000000)),
              {"1", "1", "s.txt", "f.txt", "d.txt"},
              0,
              kZeroAtomWarning,
              "Save Features in f.txt",
              kAllOutputs},
        Fault{"OutputFolderMissing",
              samples(kSamples),
              {"2", "2", "s.txt", "f.txt", "out/d.txt"},
              1,
              "kova: cannot write dictionary file out/d.txt: No such file or directory",
              "",
              {"s.txt"}},
        Fault{
            "FeatureFileIsAFolder",
            samplesAnd(kSamples, [](const TempDir& dir) { mkdir((dir / "f.txt").c_str(), 0755); }),
            kArgs,
            1,
            "kova: cannot write feature file f.txt: Is a directory",
            "",
            {"f.txt", "s.txt"}},
        Fault{"OutputFileReadOnly",
              samplesAnd(kSamples,
                         [](const TempDir& dir) {
                           // The old file is written before its mode is changed, since a test run
                           // without root could not write it afterwards.
                           writeFile(dir / "d.txt", "old\n");
                           // Read-only for everyone, its owner included. The row runs without
                           // root's powers, as root could open the file for writing regardless.
                           chmod((dir / "d.txt").c_str(), 0444);
                         }),
              kArgs,
              1,
              "kova: cannot write dictionary file d.txt: Permission denied",
              "",
              {"d.txt", "s.txt"},
              true},
        Fault{"InitialDictionaryFolderTakesNoFile",
              samplesAnd(kSamples, [](const TempDir& dir) { mkdir((dir / "out").c_str(), 0555); }),
              {"2", "2", "s.txt", "f.txt", "d.txt", "--initial-dictionary", "out/start.txt"},
              1,
              "kova: cannot write dictionary file out/start.txt: Permission denied",
              "",
              {"out", "s.txt"},
              true},
        Fault{"IndexFileUnderAFile",
              samples(kSamples),
              {"2", "2", "s.txt", "f.txt", "d.txt", "--index-file", "s.txt/i.txt"},
              1,
              "kova: cannot write index file s.txt/i.txt: Not a directory",
              "",
              {"s.txt"}},
        Fault{
            "LinkOfAnotherUserInAStickyFolder",
            linkInStickyFolder("d.txt", 65534),
            kArgs,
            1,
            "kova: cannot write dictionary file d.txt: it is a symbolic link of user 65534 in the "
            "sticky, world-writable folder ",
            "",
            {"d.txt", "s.txt", "victim.txt"},
            false,
            true},
        Fault{"OwnLinkInAStickyFolderIsWrittenThrough",
              linkInStickyFolder("d.txt", 0),
              kArgs,
              0,
              "",
              "Save Features in f.txt",
              {"RandomPatchDictionary.txt", "d.txt", "f.txt", "s.txt", "victim.txt"},
              false,
              true},
        Fault{"DanglingLinkIntoAMissingFolderRefusedFirst",
              samplesAnd(kSamples,
                         [](const TempDir& dir) {
                           // The link itself can be created although the folder it points into
                           // does not exist. Opening d.txt for writing then fails with "No such
                           // file or directory", and the link must still be in the folder
                           // afterwards.
                           symlink("missing/new.txt", (dir / "d.txt").c_str());
                         }),
              kArgs,
              1,
              "kova: cannot write dictionary file d.txt: No such file or directory",
              "",
              {"d.txt", "s.txt"}},
        Fault{
            "PipeAsInitialDictionary",
            samplesAnd(kSamples, [](const TempDir& dir) { mkfifo((dir / "start").c_str(), 0600); }),
            {"2", "2", "s.txt", "f.txt", "d.txt", "--init", "start"},
            1,
            "kova: start: is a pipe, not a regular file (a dictionary file is read more than once)",
            "",
            {"s.txt", "start"}},
        Fault{"DeviceAsInitialDictionary",
              samples(kSamples),
              {"2", "2", "s.txt", "f.txt", "d.txt", "--init", "/dev/zero"},
              1,
              "kova: /dev/zero: is a device, not a regular file (a dictionary file is read more "
              "than once)",
              "",
              {"s.txt"}},
        Fault{
            "FolderAsEncodeDictionary",
            samplesAnd(kSamples, [](const TempDir& dir) { mkdir((dir / "atoms").c_str(), 0755); }),
            {"encode", "2", "2", "s.txt", "atoms", "f.txt"},
            1,
            "kova: atoms: is a folder, not a regular file (a dictionary file is read more than "
            "once)",
            "",
            {"atoms", "s.txt"}},
        Fault{"FeatureFileOnAFullDevice",
              samples(kSamples),
              {"2", "2", "s.txt", "/dev/full", "d.txt"},
              1,
              "kova: cannot write feature file /dev/full: No space left on device",
              "Save Features in /dev/full",
              {"RandomPatchDictionary.txt", "d.txt", "s.txt"}},
        Fault{"KTooLargeForMemory",
              samples(column(64)),
              {"2000000000", "64", "s.txt", "f.txt", "d.txt"},
              1,
              "kova: out of memory: a run on 1 samples of length 64 with 2000000000 atoms "
              "(samples, dictionary, codes and the working arrays of one thread) needs",
              "lambda is 0.13",
              {"s.txt"}},
        Fault{"MTooLargeForMemory",
              samples(firstLine(100)),
              {"2", "2000000000", "s.txt", "f.txt", "d.txt"},
              1,
              "kova: out of memory: a run on 100 samples of length 2000000000 with 2 atoms",
              "lambda is 0.13",
              {"s.txt"}},
        Fault{"SamplesDictionaryAndCodesTogetherTooLargeForMemory",
              samples(tokens(runBeyondMemory()[0])),
              runBeyondMemory(),
              1,
              "kova: out of memory: a run on " + runBeyondMemory()[0] + " samples of length " +
                  runBeyondMemory()[1] + " with " + runBeyondMemory()[0] + " atoms",
              "lambda is 0.13",
              {"s.txt"}},
        Fault{"CodingScratchOfOneThreadBeyondMemory",
              samplesAnd("1\n", [](const TempDir& dir) { writeFile(dir / "d.txt", "1\n"); }),
              {"encode", atomsForMemory(100), "1", "s.txt", "d.txt", "f.txt", "--threads", "1"},
              1,
              "kova: out of memory: a run on 1 samples of length 1 with " + atomsForMemory(100) +
                  " atoms (samples, dictionary, codes and the working arrays of one thread) needs",
              "lambda is 0.13",
              {"d.txt", "s.txt"}},
        Fault{
            "MoreAtomsThanSamplesWarn",
            samples(kSamples),
            {"5", "2", "s.txt", "f.txt", "d.txt"},
            0,
            "kova: warning: K = 5 atoms is more than the N = 3 samples: a dictionary of more atoms "
            "than samples learns little more from them (its initial atoms, drawn from the "
            "samples, repeat some of them); give more samples or a smaller K",
            "Save Features in f.txt",
            kAllOutputs},
        Fault{"ValuesTooLargeToScaleWarn",
              samples("1e200 2 3\n4 5 7\n"),
              {"2", "2", "s.txt", "f.txt", "d.txt", "--init", "random"},
              0,
              "kova: warning: s.txt: vector 0 is too large to scale to unit length: its values are "
              "finite, but their sum or the sum of their squares overflows, so scaling leaves it "
              "zeros or NaN",
              "Save Features in f.txt",
              kAllOutputs},
        Fault{"AtomTurnedNanInTrainingWarns",
              samplesAnd("1e-170\n1\n",
                         [](const TempDir& dir) { writeFile(dir / "a.txt", "1\n0\n"); }),
              {"1", "2", "s.txt", "f.txt", "d.txt", "--init", "a.txt", "--no-centre", "--lambda",
               "0"},
              0,
              "kova: warning: d.txt: entry 0 of atom 0 became nan in training; NaN and infinite "
              "values "
              "make the objective meaningless",
              "Save Features in f.txt",
              {"RandomPatchDictionary.txt", "a.txt", "d.txt", "f.txt", "s.txt"}},
        Fault{
            "ValuesOnMoreLinesThanMWarn", samples("1 2\n3 4\n5 6\n"), kArgs, 0,
            "kova: warning: s.txt: values stand on 3 lines, not on M = 2: values are read in file "
            "order whatever the line breaks, so the samples may be scrambled",
            "Save Features in f.txt", kAllOutputs},
        Fault{"CheckpointOfAnotherKind",
              samplesAnd(kSamples,
                         [](const TempDir& dir) { writeFile(dir / "c.ckpt", "1 2\n3 4\n"); }),
              {"2", "2", "s.txt", "f.txt", "d.txt", "--resume", "c.ckpt"},
              1,
              "kova: c.ckpt: not a kova checkpoint (it does not begin with \"KOVACKPT\")",
              "",
              {"c.ckpt", "s.txt"}},
        Fault{"CheckpointCutShort",
              samplesAnd(kSamples,
                         [](const TempDir& dir) { writeFile(dir / "c.ckpt", "KOVACKPT\1"); }),
              {"2", "2", "s.txt", "f.txt", "d.txt", "--resume", "c.ckpt"},
              1,
              "kova: c.ckpt: damaged checkpoint: cut short after 9 bytes",
              "",
              {"c.ckpt", "s.txt"}},
        Fault{
            "CheckpointThatIsAFolder",
            samplesAnd(kSamples, [](const TempDir& dir) { mkdir((dir / "c.ckpt").c_str(), 0755); }),
            {"2", "2", "s.txt", "f.txt", "d.txt", "--resume", "c.ckpt"},
            1,
            "kova: c.ckpt: a checkpoint must be a regular file",
            "",
            {"c.ckpt", "s.txt"}},
        // A centred sample of one entry is zero, and so is the atom drawn from it.
        Fault{"OneAtomOneEntryOneSample",
              samples("5\n"),
              {"1", "1", "s.txt", "f.txt", "d.txt"},
              0,
              kZeroAtomWarning,
              "Save Features in f.txt",
              kAllOutputs},
        Fault{
            "NpySamplesOfAnotherLength",
            samples(npyFile(shapeHeader("(3, 4)"), std::string(96, '\0'))),
            kArgs,
            1,
            "kova: s.txt: holds samples of length 4 (a .npy array of shape (3, 4), one sample per "
            "row), not M = 2",
            "",
            {"s.txt"}},
        Fault{"TruncatedNpySamples",
              samples(npyFile(shapeHeader("(3, 2)"), std::string(40, '\0'))),
              kArgs,
              1,
              "kova: s.txt: the .npy header's shape (3, 2) of float64 needs 48 bytes of data, the "
              "file holds 40 (truncated, or its header is wrong)",
              "",
              {"s.txt"}},
        Fault{"NpzFeaturesOnAFullDevice",
              samplesAnd(kSamples,
                         [](const TempDir& dir) { symlink("/dev/full", (dir / "f.npz").c_str()); }),
              {"2", "2", "s.txt", "f.npz", "d.txt"},
              1,
              "kova: cannot write feature file f.npz: No space left on device",
              "Save Features in f.npz",
              {"RandomPatchDictionary.txt", "d.txt", "f.npz", "s.txt"}},
        Fault{
            "NpzFeaturesIntoAPipe",
            samplesAnd(kSamples, [](const TempDir& dir) { mkfifo((dir / "f.npz").c_str(), 0600); }),
            {"2", "2", "s.txt", "f.npz", "d.txt"},
            1,
            "kova: cannot write feature file f.npz: a .npz archive is written with seeks, which a "
            "pipe cannot take: write it to a regular file",
            "",
            {"f.npz", "s.txt"}},
        Fault{"NpzFeaturesInAMissingFolder",
              samples(kSamples),
              {"2", "2", "s.txt", "out/f.npz", "d.txt"},
              1,
              "kova: cannot write feature file out/f.npz: No such file or directory",
              "",
              {"s.txt"}}),
    [](const ::testing::TestParamInfo<Fault>& row) { return std::string(row.param.name); });

// kova encode under a limit of processes that lets fewer threads start than
// it asks for (as a user without root's powers, which root's would lift):
// one line naming the thread, status 1, no codes written.
TEST(ThreadLimit, ThreadThatCannotStartStopsTheRunWithOneLine) {
  TempDir dir;
  // 400 samples of length 1, far more than the 8 threads asked for, so the number of samples gives
  // no reason to use fewer.
  writeFile(dir / "s.txt", firstLine(400));
  // One line of two values: two atoms of length 1, matching the K = 2 and M = 1 in the arguments.
  writeFile(dir / "d.txt", "1 -1\n");
  // The limit of 3 counts all processes and threads of the user, kova's main thread among them, so
  // eight threads cannot all start.
  std::vector<std::string> argv{"prlimit", "--nproc=3", kovaBinary(), "encode",    "2", "1",
                                "s.txt",   "d.txt",     "f.txt",      "--threads", "8"};
  if (geteuid() == 0) {
    // The user switched to needs write permission here; otherwise the run would stop at f.txt
    // before it tried to start a thread.
    chmod(dir.path().c_str(), 0777);
    // setpriv goes in front, so the user is changed first and prlimit and kova both run as that
    // user. Under root the limit would have no effect on starting threads.
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  RunResult result = run(dir.path(), argv);
  EXPECT_EQ(result.status, 1) << result.err;
  ASSERT_EQ(lines(result.err).size(), 1u) << result.err;
  // The number of the thread is left open, because it depends on how many processes the user
  // already has. The text after it is the system's message for EAGAIN, which is what starting a
  // thread returns at the limit.
  EXPECT_EQ(result.err.rfind("kova: cannot start thread ", 0), 0u) << result.err;
  EXPECT_NE(result.err.find(" of 8 for the encoding: Resource temporarily unavailable"),
            std::string::npos)
      << result.err;
  // f.txt must be absent: a run that stops at a thread leaves no feature file, not even an empty
  // one.
  EXPECT_EQ(folderListing(dir.path()), (std::vector<std::string>{"d.txt", "s.txt"}));
}

// kova encode and training in batches on more threads than fit in memory
// with their working arrays (K atoms of length 1, each encoding thread's
// arrays some 84 bytes an atom, each batch thread's some 6,200 with its
// share of a batch's codings): fewer threads, said before anything is read;
// here the dictionary file then holds another shape.
TEST(ThreadLimit, ThreadsBeyondMemoryCodeOnFewerAndSaySo) {
  TempDir dir;
  writeFile(dir / "s.txt", firstLine(64));
  // A single atom, while the arguments ask for a huge K. The run therefore ends at the shape of
  // this file, after the warning under test and before it codes anything.
  writeFile(dir / "d.txt", "1\n");
  // About 8 threads' worth of atoms each.
  std::string encoding = atomsForMemory(720), batches = atomsForMemory(8 * 6300);
  // By the figures above, 720 bytes an atom is 48 for the run's data and 8 x 84 for eight encoding
  // threads. For batches, 8 x 6300 = 50,400 bytes hold 48 + 8 x 6200 = 49,648. Neither has room
  // for the 64 threads asked for.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"encode", encoding, "1", "s.txt", "d.txt", "f.txt", "--threads",
                                 "64"},
        {batches, "1", "s.txt", "f.txt", "o.txt", "--init", "d.txt", "--batch", "64", "--threads",
         "64"}}) {
    // The word "encode" moves the other arguments by one, so K is picked by the kind of run rather
    // than by position.
    const std::string& K = args[0] == "encode" ? encoding : batches;
    RunResult result = runKova(dir.path(), args);
    // The failure is the intended end: the dictionary file's shape does not match, whereas the
    // reduced number of threads is a warning only.
    EXPECT_EQ(result.status, 1);
    std::vector<std::string> err = lines(result.err);
    // The warning comes first and the shape error last; lines between them are left open. The
    // assertion also keeps err[0] and err.back() from reading an empty vector.
    ASSERT_GE(err.size(), 2u) << result.err;
    // MatchesRegex has to match the whole line, hence the closing .* for the rest of it. The
    // thread count is any single digit, as the exact number depends on the memory of the machine;
    // the byte count is left open too.
    EXPECT_THAT(err[0], ::testing::MatchesRegex("kova: warning: coding on [1-9] threads, not 64: "
                                                "each takes [0-9]+ bytes of working arrays for " +
                                                K + " atoms of length 1, and more do not fit .*"));
    EXPECT_EQ(err.back().rfind("kova: d.txt: holds 1 atoms of length 1", 0), 0u) << err.back();
  }
}

// Other spellings of the same values give the same run, byte for byte.
class SameSamples : public ::testing::TestWithParam<std::string> {};

// The parameter is the entire content of the second sample file. Both files have the same name in
// separate folders, so messages and outputs that mention it are the same text.
TEST_P(SameSamples, GiveTheSameRun) {
  TempDir plain, other;
  writeFile(plain / "s.txt", kSamples);
  writeFile(other / "s.txt", GetParam());
  // Both runs get the same clock, so nothing drawn from the time can make them differ.
  RunResult expected = runKovaAtClock(plain.path(), kArgs);
  RunResult result = runKovaAtClock(other.path(), kArgs);
  // Without a reference run that succeeded, the comparisons below would say nothing, so the test
  // stops here.
  ASSERT_EQ(expected.status, 0) << expected.err;
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(maskTime(result.out), maskTime(expected.out));
  for (const char* file : {"RandomPatchDictionary.txt", "d.txt", "f.txt"})
    EXPECT_EQ(readFile(other / file), readFile(plain / file)) << file;
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, SameSamples,
    ::testing::Values("1 2 3\r\n4 5 7\r\n",            // CRLF line ends
                      "0x1p0 0x2 0x1.8p1\n4 5 0X7\n",  // hexadecimal
                      "\t1  2 3 \n\n 4\t5\v7",         // odd white space
                      "1.0 2e0 +3\n4 5 7 8 9\n",       // trailing extras
                      // .npy files, one sample per row: float64 in C and Fortran
                      // order, float32
                      npyFile(shapeHeader("(3, 2)"),
                              bytesOf(std::vector<double>{1, 4, 2, 5, 3, 7})),
                      npyFile("{'descr': '<f8', 'fortran_order': True, 'shape': (3, 2), }",
                              bytesOf(std::vector<double>{1, 2, 3, 4, 5, 7})),
                      npyFile("{'descr': '<f4', 'fortran_order': False, 'shape': (3, 2), }",
                              bytesOf(std::vector<float>{1, 4, 2, 5, 3, 7})),
                      // integers, converted exactly
                      npyFile("{'descr': '<i8', 'fortran_order': False, 'shape': (3, 2), }",
                              bytesOf(std::vector<std::int64_t>{1, 4, 2, 5, 3, 7})),
                      npyFile("{'descr': '|u1', 'fortran_order': True, 'shape': (3, 2), }",
                              bytesOf(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 7}))));

// Standard input as the sample file: the run of the same file, with its
// failures named, and no temporary file left behind.
TEST(StandardInput, GivesTheRunOfTheSameFileAndLeavesNoTemporary) {
  TempDir plain, piped;
  writeFile(plain / "s.txt", kSamples);
  writeFile(piped / "s.txt", kSamples);
  // A temporary folder of the test's own, so that whatever the run leaves there can be listed at
  // the end.
  mkdir((piped / "tmp").c_str(), 0700);
  // Both runs name the seed 9, so they need no common clock to draw the same random numbers.
  RunResult expected = runKova(plain.path(), {"2", "2", "s.txt", "f.txt", "d.txt", "--seed", "9"});
  // After -c, sh takes the next argument as $0, which passes the binary's path without quoting it
  // into the script. The cat makes standard input a real pipe, which cannot be rewound, and exec
  // puts kova in the place of its shell; as the last command of the pipeline it gives the status.
  RunResult result =
      run(piped.path(),
          {"sh", "-c", "cat s.txt | exec \"$0\" 2 2 - f.txt d.txt --seed 9", kovaBinary()},
          {"TMPDIR=" + (piped / "tmp")});
  ASSERT_EQ(expected.status, 0) << expected.err;
  EXPECT_EQ(result.status, 0) << result.err;
  // The outputs agree in full apart from what maskTime covers, so the text printed may not depend
  // on the samples having come through "-".
  EXPECT_EQ(maskTime(result.out), maskTime(expected.out));
  for (const char* file : {"RandomPatchDictionary.txt", "d.txt", "f.txt"})
    EXPECT_EQ(readFile(piped / file), readFile(plain / file)) << file;
  // Checked after the run has ended, so a temporary file that outlives the process is caught.
  EXPECT_TRUE(folderListing(piped / "tmp").empty());
}

// A run that reads its samples from standard input and must fail. The arguments are the same for
// all rows; they differ in what is fed in and where temporary files may go.
struct InputFault {
  const char* name;
  std::string input;
  // The value of TMPDIR for the run; a folder that does not exist makes keeping the input fail.
  std::string tmpdir;
  // The complete line without its line end, unlike Fault::err, which is only the beginning of one.
  std::string err;
};

// Shows a failing row by its name, as for Fault; googletest looks it up in the type's own
// namespace.
void PrintTo(const InputFault& fault, std::ostream* os) { *os << fault.name; }

class StandardInputFaults : public ::testing::TestWithParam<InputFault> {};

TEST_P(StandardInputFaults, NameStandardInput) {
  TempDir dir;
  writeFile(dir / "in.txt", GetParam().input);
  // Here the shell redirects a regular file, so standard input is no pipe; the NoTemporaryFolder
  // row shows that kova makes its temporary copy in this case too. The exec makes the shell's
  // status kova's.
  RunResult result =
      run(dir.path(), {"sh", "-c", "exec \"$0\" 2 2 - f.txt d.txt < in.txt", kovaBinary()},
          {"TMPDIR=" + GetParam().tmpdir});
  EXPECT_EQ(result.status, 1);
  // An exact comparison: it fixes the wording, the single line and its end, and that the input is
  // called "standard input" rather than "-" or the name of a temporary file.
  EXPECT_EQ(result.err, GetParam().err + "\n");
  // Neither f.txt nor d.txt may exist after a refused input; the input file itself stays.
  EXPECT_EQ(folderListing(dir.path()), std::vector<std::string>{"in.txt"});
}

// The Gzip row gives its first bytes with a length of 4, since they end in a NUL that would
// otherwise cut the string. Its hint says FILE because kova has no file name to offer for piped
// input. The last row feeds valid samples, so the missing folder is the one thing that can stop
// the run.
INSTANTIATE_TEST_SUITE_P(
    Rows, StandardInputFaults,
    ::testing::Values(
        InputFault{"Empty", "", "/tmp",
                   "kova: standard input: no value on the first line, so there are no samples"},
        InputFault{
            "NonNumber", "1 x 3\n4 5 7\n", "/tmp",
            "kova: standard input: cannot read value 2 of 6 (entry 0 of vector 1): found \"x\""},
        InputFault{
            "Gzip", std::string("\x1f\x8b\x08\x00", 4) + std::string(20, 'x'), "/tmp",
            "kova: standard input: is gzip-compressed: decompress it first, for example `zcat "
            "FILE | kova ... -`"},
        InputFault{
            "NoTemporaryFolder", kSamples, "/nonexistent",
            "kova: cannot keep standard input in a temporary file in /nonexistent: No such file or "
            "directory"}),
    [](const ::testing::TestParamInfo<InputFault>& row) { return std::string(row.param.name); });

}  // namespace
