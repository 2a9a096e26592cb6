// NumPy and sparse files and codes held sparse: the .npy reader against
// hand-made files of every version, order and type, its refusals, the
// writers of dense and sparse codes against each other, and training and
// encoding on sparse codes against the dense loops, bit for bit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kova/kova.h"
#include "support.h"

using kovatest::bytesOf;
using kovatest::failureOf;
using kovatest::npyFile;
using kovatest::readFile;
using kovatest::TempDir;
using kovatest::writeFile;

namespace {

using Rows = std::vector<std::vector<double>>;

// A vector set of the rows, released with the object.
struct Set {
  // Every row must have at least as many entries as the first one: L comes from rows[0], and
  // copy_n reads L values from each row. An empty list of rows gives V = 0 and L = 0 and copies
  // nothing.
  explicit Set(const Rows& rows)
      : V(static_cast<int>(rows.size())), L(rows.empty() ? 0 : static_cast<int>(rows[0].size())) {
    set = kova::InitializeDictionary(V, L);
    for (std::size_t j = 0; j < rows.size(); ++j) std::copy_n(rows[j].begin(), L, set[j]);
  }
  ~Set() { kova::clearDictionary(V, set); }
  // The destructor releases the set through a raw pointer, so a copied Set would release the same
  // memory twice.
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;
  int V, L;
  double** set;
};

// Comparing the bytes is stricter than == in one way and looser in another: 0.0 and -0.0 differ,
// while a NaN equals a NaN with the same bits. The tests rely on both, as their data holds
// negative zeros and NaNs.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The expected rows set the bounds, so the set must have at least as many vectors and entries as
// they do. Entries beyond them are not looked at.
void expectRows(double** set, const Rows& rows) {
  for (std::size_t j = 0; j < rows.size(); ++j)
    for (std::size_t i = 0; i < rows[j].size(); ++i)
      EXPECT_TRUE(sameBits(set[j][i], rows[j][i])) << "row " << j << ", column " << i;
}

// Each value is exact in a float as well (7.125 is 57/8), so the float32 file can be held to these
// same doubles bit for bit. The -0.0 shows whether a reader keeps the sign of zero.
const Rows kRows = {{1.5, -2.0, 0.25}, {3.0, -0.0, 7.125}};
const std::string kC64 = bytesOf(std::vector<double>{1.5, -2.0, 0.25, 3.0, -0.0, 7.125});
// The same matrix stored column by column: column 0 is 1.5, 3.0, column 1 is -2.0, -0.0, and
// column 2 is 0.25, 7.125. It has to go with a header that says fortran_order True.
const std::string kF64 = bytesOf(std::vector<double>{1.5, 3.0, -2.0, -0.0, 0.25, 7.125});
const std::string kC32 = bytesOf(std::vector<float>{1.5f, -2.0f, 0.25f, 3.0f, -0.0f, 7.125f});
// Serves in two directions: the hand-made files are built from it, and the writer's output is
// compared with it character by character. A change to its spacing or trailing comma therefore
// also changes what the writer is held to.
const std::string kHeader = "{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }";

// ---------------------------------------------------------------------------
// Reading .npy files
// ---------------------------------------------------------------------------

struct NpyCase {
  // Becomes the suffix of the test's name, so it must be unique within the suite and made of
  // letters, digits and underscores.
  const char* name;
  std::string file;
};

// GoogleTest finds this overload by the argument's type and uses it when it describes a parameter.
// It keeps the raw contents of the file out of the test listing and the failure messages.
void PrintTo(const NpyCase& c, std::ostream* os) { *os << c.name; }

class NpyReading : public ::testing::TestWithParam<NpyCase> {};

// The same file goes through the shape query, the sample reader and the dictionary reader, and
// both readers must return kRows whatever the layout on disk.
TEST_P(NpyReading, GivesOneVectorPerRow) {
  TempDir dir;
  writeFile(dir / "x.data", GetParam().file);  // known by its magic, not its name
  std::string path = dir / "x.data";
  kova::NpyShape shape{0, 0};
  ASSERT_TRUE(kova::readNpyShape(path.c_str(), &shape));
  EXPECT_EQ(shape.rows, 2);
  EXPECT_EQ(shape.columns, 3);
  double** samples = kova::ReadSample(path.c_str(), 2, 3);
  expectRows(samples, kRows);
  kova::clearSample(2, samples);
  double** atoms = kova::readDictionary(path.c_str(), 2, 3);
  expectRows(atoms, kRows);
  kova::clearDictionary(2, atoms);
}

// Each case encodes the same 2 x 3 matrix, so one body can check them all. The last header has
// double quotes, a comma closing the tuple, a blank before a colon and a line break, all of which
// are legal in a Python dictionary literal.
INSTANTIATE_TEST_SUITE_P(
    Files, NpyReading,
    ::testing::Values(
        NpyCase{"Version1", npyFile(kHeader, kC64)}, NpyCase{"Version2", npyFile(kHeader, kC64, 2)},
        NpyCase{"Version3", npyFile(kHeader, kC64, 3)},
        NpyCase{"FortranOrder",
                npyFile("{'descr': '<f8', 'fortran_order': True, 'shape': (2, 3), }", kF64)},
        NpyCase{"Float32",
                npyFile("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }", kC32)},
        NpyCase{"KeysInAnyOrderAndSpacing",
                npyFile("{\"shape\":(2,3,),'fortran_order' :False,\n 'descr':'<f8'}", kC64)}),
    [](const ::testing::TestParamInfo<NpyCase>& c) { return std::string(c.param.name); });

// Integers and booleans of every width become the doubles of their values,
// exactly: 2^53 and -2^53, the largest magnitudes a double holds with its
// neighbours, included.
TEST(NpyReading, IntegersAndBooleansGiveTheirExactValues) {
  // From 2^53 on, doubles lie 2 apart, so 2^53 + 1 has no double of its own. 2^53 - 1 still has
  // one, and the int64 case holds it too.
  const double kTwo53 = 9007199254740992.0;
  auto header = [](const char* descr, bool fortran) {
    return std::string("{'descr': '") + descr +
           "', 'fortran_order': " + (fortran ? "True" : "False") + ", 'shape': (2, 3), }";
  };
  // The data are in file order and the rows as they should be read. With fortran set, data a, b,
  // c, d, e, f stand for the rows {a, c, e} and {b, d, f}: the int16 values -32768, 1, 32767, 2,
  // 0, -3 give {-32768, 32767, 0} and {1, 2, -3}.
  struct Case {
    const char* descr;
    bool fortran;
    std::string data;
    Rows rows;
  };
  // The types take their extreme values where a wrong sign or width would show: 255 read as signed
  // would be -1, and 65535 likewise. In the boolean case the stored byte 2 must come back as 1,
  // since any nonzero byte counts as true.
  const Case cases[] = {
      {"|i1",
       false,
       bytesOf(std::vector<std::int8_t>{-128, 127, 0, 1, -1, 5}),
       {{-128, 127, 0}, {1, -1, 5}}},
      {"|u1",
       false,
       bytesOf(std::vector<std::uint8_t>{255, 0, 1, 2, 3, 4}),
       {{255, 0, 1}, {2, 3, 4}}},
      {"|b1", false, bytesOf(std::vector<std::uint8_t>{1, 0, 0, 0, 1, 2}), {{1, 0, 0}, {0, 1, 1}}},
      {"<i2",
       true,
       bytesOf(std::vector<std::int16_t>{-32768, 1, 32767, 2, 0, -3}),
       {{-32768, 32767, 0}, {1, 2, -3}}},
      {"<u2",
       false,
       bytesOf(std::vector<std::uint16_t>{65535, 1, 2, 3, 4, 5}),
       {{65535, 1, 2}, {3, 4, 5}}},
      {"<i4",
       false,
       bytesOf(std::vector<std::int32_t>{-2147483647 - 1, 2147483647, 0, 1, 2, 3}),
       {{-2147483648.0, 2147483647, 0}, {1, 2, 3}}},
      {"<u4",
       true,
       bytesOf(std::vector<std::uint32_t>{4294967295u, 1, 2, 3, 4, 5}),
       {{4294967295.0, 2, 4}, {1, 3, 5}}},
      {"<i8",
       false,
       bytesOf(std::vector<std::int64_t>{1LL << 53, -(1LL << 53), (1LL << 53) - 1, 0, -7, 8}),
       {{kTwo53, -kTwo53, kTwo53 - 1}, {0, -7, 8}}},
      {"<u8",
       true,
       bytesOf(std::vector<std::uint64_t>{1ULL << 53, 0, 1, 2, 3, 4}),
       {{kTwo53, 1, 3}, {0, 2, 4}}},
  };
  TempDir dir;
  std::string path = dir / "x.npy";
  for (const Case& c : cases) {
    // The cases share one test body, so the trace tells which type a failed expectation belongs
    // to.
    SCOPED_TRACE(c.descr);
    writeFile(path, npyFile(header(c.descr, c.fortran), c.data));
    double** samples = kova::ReadSample(path.c_str(), 2, 3);
    expectRows(samples, c.rows);
    kova::clearSample(2, samples);
  }
}

TEST(NpyWriting, ReadsBackBitForBitWithNumPysHeader) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  // Values that a detour through decimal text or a flush to zero could spoil: 0.1 has no finite
  // binary form, 5e-324 is the smallest subnormal, and the NaN must keep its bits.
  Set atoms({{0.1, -0.0, 5e-324}, {kNaN, 1e308, -1.0}});
  TempDir dir;
  std::string path = dir / "d.npy";
  testing::internal::CaptureStdout();
  kova::saveDictionary(2, 3, atoms.set, path.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Save dictionary file in " + path + "\n");
  std::string file = readFile(path);
  // A header block of 128 bytes followed by six doubles, 176 bytes in all. This is an assertion
  // that stops the test, because the lines below index into the file.
  ASSERT_EQ(file.size(), 128u + 6 * 8);
  // The explicit length is needed because the eighth byte, the minor version, is zero and would
  // end a plain C string after seven.
  EXPECT_EQ(file.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
  // The dictionary text starts at byte 10, after 6 bytes of magic, 2 of version and, in version
  // 1.0, 2 of header length.
  EXPECT_EQ(file.substr(10, kHeader.size()), kHeader);
  // The header is padded so that its closing newline is byte 127 and the data start at byte 128, a
  // multiple of 64 as the format asks.
  EXPECT_EQ(file[127], '\n');
  testing::internal::CaptureStderr();  // the NaN's warning
  double** back = kova::readDictionary(path.c_str(), 2, 3);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("row 1, column 0 is nan"));
  // Compares with the set that was saved, using sameBits because the NaN would fail any ==
  // comparison.
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(sameBits(back[j][i], atoms.set[j][i]));
  kova::clearDictionary(2, back);
}

struct RefusedCase {
  const char* name;
  std::string file;
  std::string message;  // after "input: <path>: " or "file: <path>: "
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class NpyRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(NpyRefused, WithOneMessageNamingTheFile) {
  TempDir dir;
  std::string path = dir / "s.npy";
  writeFile(path, GetParam().file);
  // The release stands inside the callable so that a file that is wrongly accepted does not leak
  // its samples. The test then fails on the message, not on a leak.
  std::string failure =
      failureOf([&] { kova::clearSample(2, kova::ReadSample(path.c_str(), 2, 3)); });
  // MatchesRegex has to match the whole text, so the failure must begin with one of the two kinds.
  // The path and the reason are looked for separately, as the path differs from run to run.
  EXPECT_THAT(failure, testing::MatchesRegex("(input|file): .*"));
  EXPECT_THAT(failure, testing::HasSubstr(": " + path + ": "));
  EXPECT_THAT(failure, testing::HasSubstr(GetParam().message));
}

// The argument is the Python literal itself, with its quotes, so that a case can pass something
// other than a string, such as the list of a structured type.
std::string withDescr(const std::string& descr) {
  return npyFile("{'descr': " + descr + ", 'fortran_order': False, 'shape': (2, 3), }", kC64);
}

// The data remain the 48 bytes of six doubles whatever the shape says. Shapes (3, 2), (6,) and (1,
// 2, 3) thus agree with the size of the data and must be refused for the shape alone, while
// (4000000000, 3) would need 4000000000 x 3 x 8 bytes.
std::string withShape(const std::string& shape) {
  return npyFile("{'descr': '<f8', 'fortran_order': False, 'shape': " + shape + ", }", kC64);
}

// Positions in the messages follow two rules. Values are counted from 1 in file order, rows and
// columns from 0: the fifth value in C order is row 1, column 1 (4 = 1 x 3 + 1), and so is the
// fourth in Fortran order (3 = 1 x 2 + 1). The oversized header's length bytes 00 00 00 01 are
// little-endian, 2^24 = 16777216. The picture lacks the .npy magic, so despite the file's name it
// is read as text and fails on its first value.
INSTANTIATE_TEST_SUITE_P(
    Files, NpyRefused,
    ::testing::Values(
        RefusedCase{"TruncatedData", npyFile(kHeader, kC64.substr(0, 40)),
                    "the .npy header's shape (2, 3) of float64 needs 48 bytes of data, the file "
                    "holds 40 (truncated, or its header is wrong)"},
        RefusedCase{"MoreDataThanTheShape", npyFile(kHeader, kC64 + "12345678"),
                    "needs 48 bytes of data, the file holds 56 (its header is wrong)"},
        RefusedCase{
            "ShapeFarBeyondTheFile", withShape("(4000000000, 3)"),
            "shape (4000000000, 3) of float64 needs 96000000000 bytes of data, the file holds 48"},
        RefusedCase{"TruncatedHeader", npyFile(kHeader, "").substr(0, 50),
                    "truncated .npy file: its header needs 128 bytes, the file has 50"},
        RefusedCase{"MagicOnly", "\x93NUMPY",
                    "truncated .npy file: it ends within its magic and version"},
        RefusedCase{"Version4",
                    std::string("\x93NUMPY\x04\x00", 8) + npyFile(kHeader, kC64).substr(8),
                    "is a .npy file of version 4.0; kova reads versions 1.0, 2.0 and 3.0"},
        RefusedCase{"BigEndian", withDescr("'>f8'"),
                    "is a .npy array of type \">f8\" (big-endian); kova reads float64 or float32 "
                    "('<f8' or '<f4') and integers or booleans of up to 64 bits, little-endian"},
        RefusedCase{"Complex", withDescr("'<c16'"), "is a .npy array of type \"<c16\"; kova reads"},
        RefusedCase{"Int64BeyondTwoToThe53",
                    npyFile("{'descr': '<i8', 'fortran_order': False, 'shape': (2, 3), }",
                            bytesOf(std::vector<std::int64_t>{1, 2, 3, 4, (1LL << 53) + 1, 6})),
                    "value 5 of 6 (row 1, column 1) is an int64 beyond 2^53 in magnitude, which a "
                    "double cannot hold exactly"},
        RefusedCase{"UInt64BeyondTwoToThe53InFortranOrder",
                    npyFile("{'descr': '<u8', 'fortran_order': True, 'shape': (2, 3), }",
                            bytesOf(std::vector<std::uint64_t>{1, 2, 3, ~0ULL, 5, 6})),
                    "value 4 of 6 (row 1, column 1) is an uint64 beyond 2^53"},
        RefusedCase{"Objects", withDescr("'|O'"),
                    "is a .npy array of type \"|O\" (Python objects)"},
        RefusedCase{"Structured", withDescr("[('x', '<f8')]"),
                    "is a .npy file of a structured array"},
        RefusedCase{"OneDimension", withShape("(6,)"),
                    "is a .npy array of shape (6,), not a 2-D array (one vector per row)"},
        RefusedCase{"ThreeDimensions", withShape("(1, 2, 3)"),
                    "is a .npy array of shape (1, 2, 3), not a 2-D"},
        RefusedCase{"ShapeNotATuple", withShape("(6)"), "expected a tuple, such as (5,)"},
        RefusedCase{"NegativeDimension", withShape("(-2, 3)"), "expected a dimension"},
        RefusedCase{"UnknownKey",
                    npyFile("{'descr': '<f8', 'fortran': False, 'shape': (2, 3), }", kC64),
                    "expected 'descr', 'fortran_order' or 'shape' at byte 17"},
        RefusedCase{"MissingKey", npyFile("{'descr': '<f8', 'shape': (2, 3), }", kC64),
                    "expected the keys 'descr', 'fortran_order' and 'shape'"},
        RefusedCase{"TextAfterTheDictionary", npyFile(kHeader + " x", kC64),
                    "expected nothing but blanks after '}'"},
        RefusedCase{
            "HeaderLongerThanAnyArrays",
            std::string("\x93NUMPY\x02\x00\x00\x00\x00\x01", 12) + kHeader,
            "declares a .npy header of 16777216 bytes, longer than any header of a 2-D array"},
        RefusedCase{"AnotherShape", withShape("(3, 2)"),
                    "holds a .npy array of shape (3, 2), not (2, 3)"},
        RefusedCase{"PictureNamedNpy", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),
                    "cannot read value 1 of 6 (entry 0 of vector 0): found \"\\x89PNG\""}),
    [](const ::testing::TestParamInfo<RefusedCase>& c) { return std::string(c.param.name); });

// ---------------------------------------------------------------------------
// Reading and scaling on threads
// ---------------------------------------------------------------------------

// A large .npy file read on threads, a share of the rows each, gives the
// values, the warning and the refusal of the one-thread read: the first NaN
// or infinity and the first inexact integer in file order, although later
// shares hold others.
TEST(NpyReading, OnThreadsGivesTheOneThreadValuesAndReportsTheFirstFault) {
  // These must agree with the shape written out in the header below, which is fixed text.
  constexpr int N = 40000, M = 64;  // 20 MB of float64: five shares
  auto header = [](const char* descr) {
    return std::string("{'descr': '") + descr +
           "', 'fortran_order': False, 'shape': (40000, 64), }";
  };
  std::vector<double> values(static_cast<std::size_t>(N) * M);
  for (std::size_t v = 0; v < values.size(); ++v) values[v] = std::sin(0.001 * double(v));
  std::vector<double> faulty = values;
  // With five equal shares of 8000 rows, row 25000 lies in the fourth and row 39000 in the fifth.
  // The two faults are then met by different workers, and the later one may be found first.
  faulty[25000 * M + 7] = std::numeric_limits<double>::quiet_NaN();
  faulty[39000 * M + 1] = std::numeric_limits<double>::infinity();
  std::vector<std::int64_t> integers(values.size(), 3);
  // Faults in rows 30000 and 36000, again in different shares. The first is value 30000 x 64 + 5 +
  // 1 = 1920006 in file order, the number the message must give.
  integers[30000 * M + 5] = (1LL << 53) + 1;
  integers[36000 * M] = -(1LL << 60);
  struct Case {
    const char* name;
    std::string file;
    std::string warning, failure;
  };
  const Case cases[] = {
      {"float64", npyFile(header("<f8"), bytesOf(values)), "", ""},
      {"float64 with a NaN and an infinity", npyFile(header("<f8"), bytesOf(faulty)),
       "row 25000, column 7 is nan", ""},
      {"int64 beyond 2^53 twice", npyFile(header("<i8"), bytesOf(integers)), "",
       "value 1920006 of 2560000 (row 30000, column 5) is an int64 beyond 2^53"},
  };
  TempDir dir;
  std::string path = dir / "s.npy";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path, c.file);
    std::vector<std::vector<double>> read;
    std::vector<std::string> warnings, failures;
    // Index 0 of the lists below is the one-thread run and index 1 the run on seven threads. Both
    // read the same path, so their messages can be compared as whole strings.
    for (int threads : {1, 7}) {
      testing::internal::CaptureStderr();
      failures.push_back(failureOf([&] {
        double** samples = kova::ReadSample(path.c_str(), N, M, threads);
        // Added after the read has returned, so a refused file leaves no entry. The values are
        // copied out because the samples are released before the two runs are compared.
        read.emplace_back();
        for (int r = 0; r < N; ++r)
          read.back().insert(read.back().end(), samples[r], samples[r] + M);
        kova::clearSample(N, samples);
      }));
      warnings.push_back(testing::internal::GetCapturedStderr());
    }
    EXPECT_EQ(failures[0], failures[1]);
    EXPECT_EQ(warnings[0], warnings[1]);
    // An empty expected text is contained in every string, so for such cases this line asks
    // nothing. A read that fails unexpectedly is caught by the count of results further down.
    EXPECT_THAT(failures[1], testing::HasSubstr(c.failure));
    EXPECT_THAT(warnings[1], testing::HasSubstr(c.warning));
    // Both runs of a refused file have produced no values, so there is nothing left to compare.
    if (!c.failure.empty()) continue;
    ASSERT_EQ(read.size(), 2u);
    // Compared as bytes because the faulty case holds a NaN, which is unequal to itself. The
    // comparison with the source values below uses == and is kept to the case without one.
    EXPECT_EQ(0, std::memcmp(read[0].data(), read[1].data(), read[0].size() * sizeof(double)));
    if (c.warning.empty()) {
      EXPECT_EQ(read[1], values);
    }
  }
}

// Scaling on threads, a share of the samples each, gives the bits of one
// thread and the first sample that overflowed, also when later shares hold
// others.
TEST(SampleNormalization, OnThreadsGivesTheOneThreadBitsAndFirstOverflow) {
  constexpr int N = 20000, M = 5;
  for (bool scaleOnly : {false, true}) {
    SCOPED_TRACE(scaleOnly ? "scaled only" : "centred and scaled");
    Rows rows(N, std::vector<double>(M));
    for (std::size_t s = 0; s < rows.size(); ++s)
      for (std::size_t e = 0; e < M; ++e)
        rows[s][e] = std::cos(0.37 * double(s) + double(e)) * double(1 + s % 7);
    // The squares of these entries, 1e600, are far beyond the largest double of about 1.8e308.
    // With four equal shares of 5000 samples the three rows lie in the second, third and fourth,
    // so a later share may report before the one that holds sample 9000.
    for (std::size_t s : {9000u, 13000u, 19999u}) rows[s] = {1e300, -1e300, 1e300, 2.0, 3.0};
    // Scaling works in place, so each run gets its own copy of the rows.
    Set one(rows), many(rows);
    int firstOne = 0, firstMany = 0;
    kova::SampleNormalization(one.set, N, M, scaleOnly, &firstOne);
    kova::SampleNormalization(many.set, N, M, scaleOnly, &firstMany, 4);
    EXPECT_EQ(firstOne, 9000);
    EXPECT_EQ(firstMany, 9000);
    // Bytes are compared so that the overflowed samples are covered too, even where they hold
    // values for which == would fail.
    for (int s = 0; s < N; ++s)
      ASSERT_EQ(0, std::memcmp(one.set[s], many.set[s], M * sizeof(double))) << "sample " << s;
  }
}

// ---------------------------------------------------------------------------
// Sparse codes
// ---------------------------------------------------------------------------

struct Codes {
  Codes(int N, int K) : codes(kova::newSparseCodes(N, K)) {}
  ~Codes() { kova::releaseSparseCodes(codes); }
  // The destructor releases the codes, so a copy would release them a second time.
  Codes(const Codes&) = delete;
  Codes& operator=(const Codes&) = delete;
  kova::SparseCodes* codes;
};

// The indices come out in ascending order, and zeros of either sign are left out: {0, 1.5, 0, 0,
// -2} gives {1, 4}. This is the list handed over with each code that is stored, and the one
// expected back.
std::vector<int> nonzerosOf(const std::vector<double>& code) {
  std::vector<int> list;
  for (std::size_t k = 0; k < code.size(); ++k)
    if (code[k] != 0.0) list.push_back(static_cast<int>(k));
  return list;
}

// Code s of the set, as the sparse codes give it back.
std::vector<double> loaded(const kova::SparseCodes* codes, int s) {
  std::vector<double> code(static_cast<std::size_t>(codes->K), 0.0);
  std::vector<int> list;
  kova::loadSparseCode(codes, s, code.data(), list);
  // Made on every load, so each test that reads a code through this helper also checks that its
  // index list matches its values.
  EXPECT_EQ(list, nonzerosOf(code));
  return code;
}

TEST(SparseCodes, KeepEachCodeAsItChangesAndCountItsBytes) {
  Codes held(3, 5);
  EXPECT_EQ(held.codes->bytes, 0u);
  // Nonzero counts of 2, 4, 1 and 0 written over the same code: it grows, shrinks and ends empty.
  // The first four-entry version thus fixes the largest block.
  const Rows versions = {{0, 1.5, 0, 0, -2}, {3, 1, 0, 0.25, 4}, {0, 0, 7, 0, 0}, {0, 0, 0, 0, 0}};
  for (const auto& version : versions) {
    kova::storeSparseCode(held.codes, 1, version.data(), nonzerosOf(version));
    EXPECT_EQ(loaded(held.codes, 1), version);
    // The count runs over the whole set, but codes 0 and 2 are never stored, so it must equal that
    // of code 1 alone.
    EXPECT_EQ(kova::sparseNonzeros(held.codes), nonzerosOf(version).size());
  }
  EXPECT_EQ(loaded(held.codes, 0), std::vector<double>(5, 0.0));
  EXPECT_EQ(kova::sparseCount(held.codes, 2), 0);
  // One block, of the largest code's size: 8 + 4 x 12 bytes and a header.
  EXPECT_EQ(held.codes->bytes, 64u);
}

TEST(SparseCodes, GrowingBeyondTheLimitNamesTheSampleAndKeepsTheCodes) {
  Codes held(5, 6);
  std::vector<double> small = {1, 0, 0, 0, 0, 0}, large = {1, 2, 3, 4, 5, 6};
  kova::storeSparseCode(held.codes, 3, small.data(), nonzerosOf(small));
  // Leaves room for 16 bytes more than the small code took, 32 + 16 = 48. Six nonzeros need 8 + 6
  // x 12 = 80 bytes even before a header, so the next store has to fail.
  held.codes->limit = held.codes->bytes + 16;
  EXPECT_THAT(
      failureOf([&] { kova::storeSparseCode(held.codes, 3, large.data(), nonzerosOf(large)); }),
      "memory: out of memory: the code of sample 3 grew to 6 nonzero values, and the codes of "
      "all samples (32 bytes so far) cannot grow beyond the 48 bytes of memory that were "
      "available for them");
  // A store that fails must leave the former code whole, values and list alike.
  EXPECT_EQ(loaded(held.codes, 3), small);
}

// ---------------------------------------------------------------------------
// Feature files of dense and sparse codes
// ---------------------------------------------------------------------------

// N codes of length K, about a third nonzero, in dense and sparse form;
// every fifth code empty and the second one full (its last atom too).
struct BothCodes {
  // Both forms are filled from the same temporary code, so they agree by construction. The tests
  // need just that agreement and not particular values, as the two random draws in one product may
  // be evaluated in either order.
  BothCodes(int N, int K, unsigned seed) : dense(N, K), held(N, K) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> value(-3.0, 3.0);
    for (int s = 0; s < N; ++s) {
      std::vector<double> code(static_cast<std::size_t>(K), 0.0);
      // Code 1 takes every atom, codes 0, 5, 10 and so on take none, and the others take each atom
      // with a chance of one in three. The power of ten runs from -4 to 4, which varies the number
      // of digits the writers must print.
      for (int k = 0; k < K; ++k)
        if (s == 1 || (s % 5 != 0 && random() % 3 == 0))
          code[static_cast<std::size_t>(k)] =
              value(random) * std::pow(10.0, static_cast<double>(random() % 9) - 4.0);
      std::copy(code.begin(), code.end(), dense.set[s]);
      kova::storeSparseCode(held.codes, s, code.data(), nonzerosOf(code));
    }
  }
  struct Dense {
    // FeatureInitialization takes the code length before the count, the reverse of this
    // constructor. The count is kept because the release needs it.
    Dense(int count, int length) : N(count), set(kova::FeatureInitialization(length, count)) {}
    ~Dense() { kova::clearFeature(N, set); }
    int N;
    double** set;
  } dense;
  Codes held;
};

TEST(CodeFiles, SparseCodesWriteTheFilesOfTheSameCodesHeldDense) {
  BothCodes codes(37, 11, 5);
  TempDir dir;
  testing::internal::CaptureStdout();
  for (const char* name : {"f.txt", "f.npy", "f.npz", "f.mtx"}) {
    // The extension picks the format, so both names must end alike. As in the initialization, the
    // code length 11 comes before the count 37.
    kova::saveFeature(codes.dense.set, (dir / ("dense-" + std::string(name))).c_str(), 11, 37);
    kova::saveSparseFeature(codes.held.codes, (dir / ("sparse-" + std::string(name))).c_str());
    EXPECT_EQ(readFile(dir / ("sparse-" + std::string(name))),
              readFile(dir / ("dense-" + std::string(name))))
        << name;
  }
  std::vector<std::vector<int>> lists;
  for (int s = 0; s < 37; ++s)
    lists.push_back(nonzerosOf(std::vector<double>(codes.dense.set[s], codes.dense.set[s] + 11)));
  kova::saveNonZeroIndex(lists.data(), (dir / "dense-i.txt").c_str(), 0, 37);
  kova::saveSparseNonZeroIndex(codes.held.codes, (dir / "sparse-i.txt").c_str());
  // Ends the capture begun above, which spans all the writers. GoogleTest allows one capture of
  // stdout at a time, so it must be closed before another can start.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(readFile(dir / "sparse-i.txt"), readFile(dir / "dense-i.txt"));
  // The .npy file holds zeros too: 37 x 11 doubles after the 128-byte header, although the codes
  // were held sparse.
  EXPECT_EQ(readFile(dir / "sparse-f.npy").size(), 128u + 37 * 11 * 8);
}

// The .npz writer lays out its parts on threads, in rounds of pieces of
// rows: several pieces, rounds and workers give the bytes of one thread
// (and of the same codes held dense), empty and full codes among them.
TEST(CodeFiles, NpzOnThreadsHasTheBytesOfOneThread) {
  BothCodes codes(3000, 300, 7);  // 7 pieces of 436 rows, 1.9 MB of values
  TempDir dir;
  testing::internal::CaptureStdout();
  kova::saveFeature(codes.dense.set, (dir / "dense.npz").c_str(), 300, 3000);
  std::string dense = readFile(dir / "dense.npz");
  // Seven pieces are shared out unevenly by 2 and 3 workers and give 7 workers one each, so the
  // order in which pieces are finished can vary while the bytes must not.
  for (int threads : {1, 2, 3, 7}) {
    std::string path = dir / ("sparse-" + std::to_string(threads) + ".npz");
    kova::saveSparseFeature(codes.held.codes, path.c_str(), threads);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two large binary strings.
    EXPECT_TRUE(readFile(path) == dense) << threads << " threads";
  }
  testing::internal::GetCapturedStdout();
}

// Codes released on threads, a share of the blocks each (a leak or a block
// released twice shows in a sanitizer build).
TEST(SparseCodes, ReleasedOnThreads) {
  constexpr int N = 40000;
  // Held by a plain pointer and not by Codes, because the release with a thread count is itself
  // what is tested, and the destructor would release a second time.
  kova::SparseCodes* codes = kova::newSparseCodes(N, 4);
  const double code[4] = {0.0, 1.5, 0.0, -2.0};
  // The step visits 0, 1, 3, 4, 6, 7 and so on, leaving out each s with s % 3 == 2. The release
  // therefore meets codes that were never stored among the stored ones.
  for (int s = 0; s < N; s += 1 + s % 3) kova::storeSparseCode(codes, s, code, {1, 3});
  kova::releaseSparseCodes(codes, 3);
}

TEST(CodeFiles, MatrixMarketHasOneLinePerNonzeroWithSeventeenDigits) {
  Codes held(2, 3);
  std::vector<double> first = {0, 0.1, 0}, second = {-2, 0, 1e-300};
  kova::storeSparseCode(held.codes, 0, first.data(), nonzerosOf(first));
  kova::storeSparseCode(held.codes, 1, second.data(), nonzerosOf(second));
  TempDir dir;
  testing::internal::CaptureStdout();
  kova::saveSparseFeature(held.codes, (dir / "f.mtx").c_str());
  kova::saveSparseFeature(held.codes, (dir / "f.txt").c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Save Features in " + (dir / "f.mtx") + "\nSave Features in " + (dir / "f.txt") + "\n");
  // The size line reads 2 codes, 3 atoms, 3 nonzeros, and the indices count from 1. Seventeen
  // significant digits are enough to recover any double, which is why 0.1 appears as
  // 0.10000000000000001.
  EXPECT_EQ(readFile(dir / "f.mtx"),
            "%%MatrixMarket matrix coordinate real general\n2 3 3\n1 2 0.10000000000000001\n"
            "2 1 -2\n2 3 1e-300\n");
  // The text format is laid out the other way round, one line per atom and one column per code, so
  // -2 stands in the first line. With fifteen decimals 1e-300 is printed as zero.
  EXPECT_EQ(readFile(dir / "f.txt"),
            "0.000000000000000 -2.000000000000000 \n0.100000000000000 0.000000000000000 \n"
            "0.000000000000000 0.000000000000000 \n");
}

// A feature file that cannot be written: a name for the full device (a
// link to /dev/full with the format's extension), or one in a missing folder.
class CodeFileFaults : public ::testing::TestWithParam<const char*> {};

TEST_P(CodeFileFaults, NameTheFileAndLeaveNothingBehind) {
  BothCodes codes(40, 30, 1);
  TempDir dir;
  std::string name = GetParam(), path = dir / name;
  // True when the name starts with "full.": rfind with position 0 looks at the start of the string
  // alone.
  bool full = name.rfind("full.", 0) == 0;
  if (full) {
    // Writes to /dev/full fail with "No space left on device". The link gives that device a name
    // with the extension that selects the format.
    ASSERT_EQ(symlink("/dev/full", path.c_str()), 0);
  }
  testing::internal::CaptureStdout();
  std::string failure = failureOf([&] { kova::saveSparseFeature(codes.held.codes, path.c_str()); });
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(failure,
            full ? "file: cannot write feature file " + path + ": No space left on device"
                 : "file: cannot open feature file " + path + ": No such file or directory");
  // The link was made by the test and must still be there, with nothing beside it such as a
  // temporary or partial file. In the other case the folder must stay empty.
  EXPECT_EQ(kovatest::folderListing(dir.path()),
            full ? std::vector<std::string>{name} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Formats, CodeFileFaults,
                         ::testing::Values("full.npz", "full.npy", "full.mtx", "full.txt",
                                           "none/f.npz", "none/f.npy", "none/f.mtx"),
                         [](const ::testing::TestParamInfo<const char*>& c) {
                           // GoogleTest accepts letters, digits and underscores in parameter
                           // names, so "none/f.npz" becomes "none_f_npz". The cast is needed
                           // because isalnum is undefined for negative char values.
                           std::string name;
                           for (const char* p = c.param; *p != '\0'; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

TEST(CodeFiles, NpzNeedsAFileItCanGoBackIn) {
  BothCodes codes(4, 3, 1);
  testing::internal::CaptureStdout();
  TempDir dir;
  std::string fifo = dir / "f.npz";
  // A pipe can be opened and written but not sought in, so the writer fails when it tries to go
  // back, with the system's "Illegal seek".
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::FILE* reader = nullptr;
  // Opening a pipe for writing blocks until someone opens it for reading, and writing blocks once
  // it is full, so another thread has to open and drain it. The loop ends when the writer has
  // closed its end.
  std::thread drain([&] {
    reader = std::fopen(fifo.c_str(), "r");
    char bytes[4096];
    while (reader != nullptr && std::fread(bytes, 1, sizeof bytes, reader) > 0) {
    }
  });
  std::string failure = failureOf([&] { kova::saveSparseFeature(codes.held.codes, fifo.c_str()); });
  // Joining first makes the reader pointer, which the thread sets, visible here without a race. It
  // returns once the writer has opened and closed the pipe.
  drain.join();
  if (reader != nullptr) std::fclose(reader);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(failure, "file: cannot write feature file " + fifo + ": Illegal seek");
}

TEST(CodeFiles, DictionariesAndSamplesAreNotWrittenAsSparseCodes) {
  Set atoms({{1, 2}});
  TempDir dir;
  for (const char* name : {"d.npz", "d.mtx"}) {
    std::string path = dir / name;
    EXPECT_EQ(
        failureOf([&] { kova::saveDictionary(1, 2, atoms.set, path.c_str()); }),
        "input: " + path + ": a dictionary file is text or .npy; .npz and .mtx are for codes");
    EXPECT_EQ(failureOf([&] { kova::savePatches(atoms.set, 1, 2, path.c_str()); }),
              "input: " + path + ": a sample file is text or .npy; .npz and .mtx are for codes");
  }
  // The refusal must come before the file is created, so not even an empty one may be left.
  EXPECT_TRUE(kovatest::folderListing(dir.path()).empty());
}

// ---------------------------------------------------------------------------
// Training and encoding on sparse codes
// ---------------------------------------------------------------------------

struct Problem {
  // The seeds are fixed, so two Problem objects hold identical samples and starting dictionaries.
  // The training test relies on this to give each run its own copy. With K = 10 atoms of length M
  // = 8 there are more atoms than dimensions.
  Problem() : samples(N, M, 11), start(K, M, 12) {}
  static constexpr int N = 60, M = 8, K = 10;
  struct Random {
    Random(int count, int length, unsigned seed)
        : V(count), set(kova::InitializeDictionary(count, length)) {
      std::mt19937_64 random(seed);
      std::normal_distribution<double> normal;
      for (int j = 0; j < count; ++j)
        for (int i = 0; i < length; ++i) set[j][i] = normal(random);
    }
    ~Random() { kova::clearDictionary(V, set); }
    int V;
    double** set;
  } samples, start;
};

// Bits are compared, so a zero must have the same sign in both forms. The index lists are checked
// along the way by loaded.
void expectSameCodes(double** dense, const kova::SparseCodes* sparse, int N, int K) {
  for (int s = 0; s < N; ++s) {
    std::vector<double> code = loaded(sparse, s);
    for (int k = 0; k < K; ++k)
      ASSERT_TRUE(sameBits(code[static_cast<std::size_t>(k)], dense[s][k])) << s;
  }
}

class SparseTraining : public ::testing::TestWithParam<bool> {};

TEST_P(SparseTraining, GivesTheDictionaryCodesAndObjectivesOfDenseCodes) {
  const int N = Problem::N, M = Problem::M, K = Problem::K;
  // Training changes the dictionary in place, so each run starts from its own equal copy.
  Problem dense, sparse;
  kova::SampleNormalization(dense.samples.set, N, M, false);
  kova::SampleNormalization(sparse.samples.set, N, M, false);
  kova::TrainingOptions options;
  options.lambda = 0.05;
  options.nonNegative = GetParam();
  // 240 steps over 60 samples are four epochs, hence the four objectives expected below.
  options.iterations = 4 * N;
  options.seed = 1767225600;
  options.monitor = true;
  std::vector<double> denseObjectives, sparseObjectives;
  // The observer captures this pointer by reference. Redirecting it between the runs sends the
  // second run's objectives to the other list while the options stay the same.
  std::vector<double>* objectives = &denseObjectives;
  options.observer = [&](const kova::TrainingProgress& progress) {
    if (progress.epochEnded) objectives->push_back(progress.meanObjective);
    return true;
  };
  double** codes = kova::FeatureInitialization(K, N);
  std::vector<int>* lists = kova::NonZeroIndexInitialization(N);
  kova::trainDecoder(dense.start.set, {codes, lists}, dense.samples.set, K, N, M, options);
  Codes held(N, K);
  objectives = &sparseObjectives;
  kova::trainDecoder(sparse.start.set, held.codes, sparse.samples.set, K, N, M, options);

  // Each starting dictionary has by now become the trained one, so this compares the results of
  // the two runs.
  for (int k = 0; k < K; ++k)
    for (int i = 0; i < M; ++i)
      ASSERT_TRUE(sameBits(sparse.start.set[k][i], dense.start.set[k][i]));
  expectSameCodes(codes, held.codes, N, K);
  // Stops the test on a wrong count, before the loop below indexes four entries.
  ASSERT_EQ(sparseObjectives.size(), 4u);
  for (std::size_t e = 0; e < 4; ++e)
    EXPECT_TRUE(sameBits(sparseObjectives[e], denseObjectives[e]));
  EXPECT_TRUE(
      sameBits(kova::meanObjective(sparse.start.set, sparse.samples.set, held.codes, 0.05, N, M, K),
               kova::meanObjective(dense.start.set, dense.samples.set, codes, 0.05, N, M, K)));
  kova::clearFeature(N, codes);
  delete[] lists;
}

INSTANTIATE_TEST_SUITE_P(Signs, SparseTraining, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& c) {
                           return std::string(c.param ? "NonNegative" : "AnySign");
                         });

TEST(SparseEncoding, GivesTheCodesOfDenseCodes) {
  const int N = Problem::N, M = Problem::M, K = Problem::K;
  Problem problem;
  kova::SampleNormalization(problem.samples.set, N, M, false);
  kova::DictionaryNormalization(K, M, problem.start.set);
  double** codes = kova::FeatureInitialization(K, N);
  std::vector<int>* lists = kova::NonZeroIndexInitialization(N);
  // One options object serves both runs, so the same seed, tolerance and limit of codings apply
  // and the storage of the codes is the one difference.
  kova::EncodingOptions options;
  options.lambda = 0.1;
  options.tol = 1e-9;
  options.maxCodings = 50;
  options.seed = 77;
  options.firstIndex = 5;
  kova::encodeSamples(problem.start.set, problem.samples.set, {codes, lists}, K, N, M, options);
  Codes held(N, K);
  kova::encodeSamples(problem.start.set, problem.samples.set, held.codes, K, N, M, options);
  expectSameCodes(codes, held.codes, N, K);
  kova::clearFeature(N, codes);
  delete[] lists;
}

TEST(SparseObjective, SameBitsAsDenseCodesAlsoWithAnInfiniteAtom) {
  BothCodes codes(20, 6, 9);
  Problem problem;  // 60 samples of 8, 10 atoms: take 20 samples, 6 atoms
  for (bool infinite : {false, true}) {
    // Atom 2 is among the six in use, and many codes have a zero for it. Infinity times zero is
    // NaN, so a sum that skips zeros can differ from one that multiplies them. Both forms must
    // agree here too, and sameBits lets even a NaN result count as equal.
    if (infinite) problem.start.set[2][3] = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(sameBits(kova::meanObjective(problem.start.set, problem.samples.set,
                                             codes.held.codes, 0.1, 20, 8, 6),
                         kova::meanObjective(problem.start.set, problem.samples.set,
                                             codes.dense.set, 0.1, 20, 8, 6)));
  }
}

TEST(SparseTraining, CodesBeyondTheMemoryLimitStopWithTheSample) {
  const int N = Problem::N, M = Problem::M, K = Problem::K;
  Problem problem;
  kova::SampleNormalization(problem.samples.set, N, M, false);
  Codes held(N, K);
  // Even a code with one nonzero takes 8 + 12 = 20 bytes, so ten codes are enough to reach this
  // limit, well before the 60 samples are done.
  held.codes->limit = 200;  // a few codes' worth
  kova::TrainingOptions options;
  options.lambda = 0.01;
  options.iterations = N;
  options.seed = 1;
  // The sample and its count depend on the order of training and on the values, so the pattern
  // leaves both open. The closing .* is needed because MatchesRegex must cover the whole message.
  EXPECT_THAT(
      failureOf([&] {
        kova::trainDecoder(problem.start.set, held.codes, problem.samples.set, K, N, M, options);
      }),
      testing::MatchesRegex(
          "memory: out of memory: the code of sample [0-9]+ grew to [0-9]+ nonzero values.*"));
}

}  // namespace
