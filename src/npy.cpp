// NumPy .npy files: the header read by the format's own rules (a magic
// string, a version, a length and a Python dictionary literal), a 2-D array
// of floats or integers read into a vector set one row per vector, and the
// float64 writer.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "formats.h"
#include "internal.h"
#include "kernels.h"
#include "kova/kova.h"
#include "threads.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the .npy reader and writer take the host's numbers as little-endian");

namespace kova {

namespace {

constexpr unsigned char kMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
// Longer than any header of a 2-D array (NumPy itself stops at 10000).
constexpr std::uint32_t kMaxHeaderBytes = 65536;
constexpr std::size_t kBlockBytes = 1 << 20;

// The stored types kova reads: floats of 64 and 32 bits, and integers (and
// booleans) of up to 64 bits, every one converted to the double of its value;
// a 64-bit integer beyond 2^53 in magnitude, which no double holds exactly,
// is refused.
enum class Stored {
  Float64,
  Float32,
  Int8,
  UInt8,
  Bool,
  Int16,
  UInt16,
  Int32,
  UInt32,
  Int64,
  UInt64
};

struct ValueType {
  const char* descr;  // as the header writes it
  const char* name;   // as NumPy calls it
  Stored stored;
  int size;  // bytes a value
};

constexpr ValueType kValueTypes[] = {
    {"<f8", "float64", Stored::Float64, 8}, {"<f4", "float32", Stored::Float32, 4},
    {"|i1", "int8", Stored::Int8, 1},       {"|u1", "uint8", Stored::UInt8, 1},
    {"|b1", "bool", Stored::Bool, 1},       {"<i2", "int16", Stored::Int16, 2},
    {"<u2", "uint16", Stored::UInt16, 2},   {"<i4", "int32", Stored::Int32, 4},
    {"<u4", "uint32", Stored::UInt32, 4},   {"<i8", "int64", Stored::Int64, 8},
    {"<u8", "uint64", Stored::UInt64, 8},
};

// What a header says, with where the data starts and the file's size.
struct Header {
  std::uint64_t rows, columns;
  bool fortranOrder;
  const ValueType* type;  // how the values are stored
  std::uint64_t dataOffset;
  bool sizeKnown;  // a regular file, whose size is fileSize
  std::uint64_t fileSize;
};

[[noreturn]] void refuse(const char* name, const std::string& problem) {
  fail(std::string(name) + ": " + problem);
}

std::string shapeText(std::uint64_t rows, std::uint64_t columns) {
  return "(" + std::to_string(rows) + ", " + std::to_string(columns) + ")";
}

// The dictionary literal of the header, read as Python reads a literal,
// limited to what a .npy header holds: quoted strings without escapes,
// True and False, tuples of non-negative decimal integers.
struct Literal {
  const std::string& text;
  std::size_t at;
  const char* name;
};

[[noreturn]] void badHeader(const Literal& in, const std::string& expected) {
  std::string shown = in.text.substr(0, 120);
  while (!shown.empty() && std::isspace(static_cast<unsigned char>(shown.back()))) shown.pop_back();
  refuse(in.name, "cannot read the .npy header " + quotedWord(shown) + ": expected " + expected +
                      " at byte " + std::to_string(in.at) + " of the header");
}

void skipBlanks(Literal& in) {
  while (in.at < in.text.size() && std::isspace(static_cast<unsigned char>(in.text[in.at])))
    ++in.at;
}

bool takeChar(Literal& in, char c) {
  skipBlanks(in);
  if (in.at >= in.text.size() || in.text[in.at] != c) return false;
  ++in.at;
  return true;
}

bool nextIs(Literal& in, char c) {
  skipBlanks(in);
  return in.at < in.text.size() && in.text[in.at] == c;
}

std::string readString(Literal& in) {
  skipBlanks(in);
  char quote = in.at < in.text.size() ? in.text[in.at] : '\0';
  if (quote != '\'' && quote != '"') badHeader(in, "a quoted string");
  std::size_t end = in.text.find(quote, in.at + 1);
  std::size_t escape = in.text.find_first_of("\\\n", in.at + 1);
  if (end == std::string::npos || escape < end)
    badHeader(in, "a string without escapes on one line");
  std::string value = in.text.substr(in.at + 1, end - in.at - 1);
  in.at = end + 1;
  return value;
}

bool readBool(Literal& in) {
  skipBlanks(in);
  for (bool value : {true, false}) {
    const char* word = value ? "True" : "False";
    std::size_t length = std::strlen(word);
    if (in.text.compare(in.at, length, word) == 0 &&
        (in.at + length == in.text.size() ||
         !std::isalnum(static_cast<unsigned char>(in.text[in.at + length])))) {
      in.at += length;
      return value;
    }
  }
  badHeader(in, "True or False");
}

std::uint64_t readDimension(Literal& in) {
  skipBlanks(in);
  std::size_t first = in.at;
  std::uint64_t value = 0;
  while (in.at < in.text.size() && std::isdigit(static_cast<unsigned char>(in.text[in.at]))) {
    unsigned digit = static_cast<unsigned>(in.text[in.at] - '0');
    if (value > (UINT64_MAX - digit) / 10) badHeader(in, "a dimension of at most 2^64 - 1");
    value = value * 10 + digit;
    ++in.at;
  }
  // Python reads no leading zeros, signs or suffixes in a literal integer.
  if (in.at == first || (in.text[first] == '0' && in.at - first > 1) ||
      (in.at < in.text.size() && std::isalnum(static_cast<unsigned char>(in.text[in.at])))) {
    in.at = first;
    badHeader(in, "a dimension (a non-negative decimal integer)");
  }
  return value;
}

// "(5,)", "(2, 3)", "()" and "(2, 3,)"; "(5)" is no tuple in Python.
std::vector<std::uint64_t> readShape(Literal& in) {
  if (!takeChar(in, '(')) badHeader(in, "a tuple of dimensions");
  std::vector<std::uint64_t> shape;
  bool comma = false;
  while (!takeChar(in, ')')) {
    if (!shape.empty() && !comma) badHeader(in, "',' or ')'");
    shape.push_back(readDimension(in));
    comma = takeChar(in, ',');
  }
  if (shape.size() == 1 && !comma) badHeader(in, "a tuple, such as (5,)");
  return shape;
}

std::string describeShape(const std::vector<std::uint64_t>& shape) {
  std::string text = "(";
  for (std::size_t d = 0; d < shape.size(); ++d)
    text += (d > 0 ? ", " : "") + std::to_string(shape[d]);
  return text + (shape.size() == 1 ? ",)" : ")");
}

// The types kova reads, and a word on the ones it does not.
const ValueType* valueTypeOf(const std::string& descr, const char* name) {
  for (const ValueType& type : kValueTypes)
    if (descr == type.descr) return &type;
  std::string hint;
  if (descr.find('O') != std::string::npos)
    hint = " (Python objects)";
  else if (!descr.empty() && descr[0] == '>')
    hint = " (big-endian)";
  refuse(name, "is a .npy array of type " + quotedWord(descr) + hint +
                   "; kova reads float64 or float32 ('<f8' or '<f4') and integers or booleans of "
                   "up to 64 bits, little-endian");
}

// Reads the dictionary: exactly the keys descr, fortran_order and shape.
void parseDictionary(const std::string& text, const char* name, Header& header) {
  Literal in{text, 0, name};
  std::string descr;
  std::vector<std::uint64_t> shape;
  bool seen[3] = {false, false, false};
  if (!takeChar(in, '{')) badHeader(in, "'{'");
  while (!takeChar(in, '}')) {
    std::size_t keyAt = in.at;
    std::string key = readString(in);
    int which = key == "descr" ? 0 : key == "fortran_order" ? 1 : key == "shape" ? 2 : -1;
    if (which < 0 || seen[which]) {
      in.at = keyAt;
      badHeader(in, which < 0 ? "'descr', 'fortran_order' or 'shape'" : "each key once");
    }
    seen[which] = true;
    if (!takeChar(in, ':')) badHeader(in, "':'");
    if (which == 0 && nextIs(in, '['))
      refuse(name,
             "is a .npy file of a structured array (its descr is a list); kova reads "
             "a 2-D array of float64 or float32");
    if (which == 0) descr = readString(in);
    if (which == 1) header.fortranOrder = readBool(in);
    if (which == 2) shape = readShape(in);
    if (!takeChar(in, ',') && !nextIs(in, '}')) badHeader(in, "',' or '}'");
  }
  skipBlanks(in);
  if (in.at != text.size()) badHeader(in, "nothing but blanks after '}'");
  if (!seen[0] || !seen[1] || !seen[2])
    badHeader(in, "the keys 'descr', 'fortran_order' and 'shape'");
  header.type = valueTypeOf(descr, name);
  if (shape.size() != 2)
    refuse(name, "is a .npy array of shape " + describeShape(shape) +
                     ", not a 2-D array (one vector per row)");
  header.rows = shape[0];
  header.columns = shape[1];
}

// Reads exactly `size` bytes; false when the file ends first.
bool readExactly(std::FILE* file, void* bytes, std::size_t size) {
  return std::fread(bytes, 1, size, file) == size;
}

std::string dataFailure(const char* name, int reason, const std::string& what) {
  if (reason != 0)
    return std::string(name) + ": cannot read " + what + ": " + std::strerror(reason);
  return std::string(name) + ": truncated .npy file: it ends within " + what;
}

std::string readFailure(std::FILE* file, const char* name, const std::string& what) {
  return dataFailure(name, std::ferror(file) ? errno : 0, what);
}

// Reads and checks the header from the start of the file; the file is left
// where the data begins.
Header readHeader(std::FILE* file, const char* name) {
  Header header{0, 0, false, &kValueTypes[0], 0, false, 0};
  struct stat status;
  if (fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode)) {
    header.sizeKnown = true;
    header.fileSize = static_cast<std::uint64_t>(status.st_size);
  }
  unsigned char prefix[12];
  if (!readExactly(file, prefix, 8))
    fail(ErrorKind::File, readFailure(file, name, "its magic and version"));
  if (std::memcmp(prefix, kMagic, sizeof kMagic) != 0) refuse(name, "is not a .npy file");
  int major = prefix[6], minor = prefix[7];
  if (major < 1 || major > 3 || minor != 0)
    refuse(name, "is a .npy file of version " + std::to_string(major) + "." +
                     std::to_string(minor) + "; kova reads versions 1.0, 2.0 and 3.0");
  std::size_t lengthBytes = major == 1 ? 2 : 4;
  if (!readExactly(file, prefix + 8, lengthBytes))
    fail(ErrorKind::File, readFailure(file, name, "its header length"));
  std::uint32_t length = static_cast<std::uint32_t>(prefix[8] | (prefix[9] << 8));
  if (major > 1)
    length |= static_cast<std::uint32_t>(prefix[10]) << 16 | static_cast<std::uint32_t>(prefix[11])
                                                                 << 24;
  header.dataOffset = 8 + lengthBytes + length;
  if (length > kMaxHeaderBytes)
    refuse(name, "declares a .npy header of " + std::to_string(length) +
                     " bytes, longer than any header of a 2-D array (at most " +
                     std::to_string(kMaxHeaderBytes) + ")");
  if (header.sizeKnown && header.dataOffset > header.fileSize)
    refuse(name, "truncated .npy file: its header needs " + std::to_string(header.dataOffset) +
                     " bytes, the file has " + std::to_string(header.fileSize));
  std::string text(length, '\0');
  if (!readExactly(file, &text[0], length))
    fail(ErrorKind::File, readFailure(file, name, "its header"));
  parseDictionary(text, name, header);

  bool tooLarge =
      header.columns != 0 &&
      header.rows > UINT64_MAX / header.columns / static_cast<std::uint64_t>(header.type->size);
  std::uint64_t dataBytes =
      tooLarge ? 0 : header.rows * header.columns * static_cast<std::uint64_t>(header.type->size);
  const char* type = header.type->name;
  if (header.sizeKnown && (tooLarge || header.fileSize - header.dataOffset != dataBytes))
    refuse(name, "the .npy header's shape " + shapeText(header.rows, header.columns) + " of " +
                     type + " needs " +
                     (tooLarge ? std::string("more than 2^64") : std::to_string(dataBytes)) +
                     " bytes of data, the file holds " +
                     std::to_string(header.fileSize - header.dataOffset) +
                     (header.fileSize - header.dataOffset < dataBytes || tooLarge
                          ? " (truncated, or its header is wrong)"
                          : " (its header is wrong)"));
  if (header.rows > INT32_MAX || header.columns > INT32_MAX)
    refuse(name, "the .npy array of shape " + shapeText(header.rows, header.columns) +
                     " has more rows or columns than kova counts (2147483647)");
  return header;
}

void rewindOrFail(std::FILE* file, const char* name) {
  if (std::fseek(file, 0, SEEK_SET) != 0)
    fail(ErrorKind::File,
         std::string(name) + ": cannot go back to the start: " + std::strerror(errno));
}

// The double of a stored value; false for a 64-bit integer beyond 2^53 in
// magnitude, which no double holds exactly.
template <class Value>
bool toDouble(Value value, double* to) {
  *to = static_cast<double>(value);
  if constexpr (std::is_integral<Value>::value && sizeof(Value) == 8) {
    constexpr Value kExact = static_cast<Value>(1ULL << 53);
    if constexpr (std::is_signed<Value>::value) return value <= kExact && value >= -kExact;
    return value <= kExact;
  }
  return true;
}

// A NumPy boolean: a byte, true when it is not 0.
struct BoolByte {
  unsigned char byte;
};

bool toDouble(BoolByte value, double* to) {
  *to = value.byte != 0 ? 1.0 : 0.0;
  return true;
}

// The values of a block in file order into the set. In C order the file
// holds each vector's values in a run, copied run by run; in Fortran order
// entry `inner` of vector `outer` follows entry `inner - 1` of every vector,
// one value at a time. One loop per stored type and order, so that neither
// choice is a branch per value. Returns the index in the block of the first
// value with no exact double, `count` when there is none.
template <class Value, bool kFortran>
std::size_t placeValues(const unsigned char* bytes, std::size_t count, double** set,
                        std::uint64_t innerCount, std::uint64_t& outer, std::uint64_t& inner) {
  std::size_t n = 0;
  while (n < count) {
    if (kFortran) {
      Value stored;
      std::memcpy(&stored, bytes + n * sizeof(Value), sizeof(Value));
      if (!toDouble(stored, &set[inner][outer])) return n;
      ++n;
      ++inner;
    } else {
      std::size_t run = static_cast<std::size_t>(innerCount - inner);
      if (run > count - n) run = count - n;
      double* to = set[outer] + inner;
      if (std::is_same<Value, double>::value) {
        std::memcpy(to, bytes + n * sizeof(Value), run * sizeof(double));
      } else {
        for (std::size_t v = 0; v < run; ++v) {
          Value stored;
          std::memcpy(&stored, bytes + (n + v) * sizeof(Value), sizeof(Value));
          if (!toDouble(stored, &to[v])) return n + v;
        }
      }
      n += run;
      inner += run;
    }
    if (inner == innerCount) {
      inner = 0;
      ++outer;
    }
  }
  return count;
}

template <class Value>
std::size_t placeBlock(const unsigned char* bytes, std::size_t count, double** set, bool fortran,
                       std::uint64_t innerCount, std::uint64_t& outer, std::uint64_t& inner) {
  return fortran ? placeValues<Value, true>(bytes, count, set, innerCount, outer, inner)
                 : placeValues<Value, false>(bytes, count, set, innerCount, outer, inner);
}

// True when every value is finite, tested on the bits without a branch per
// value.
bool allFinite(const double* values, int count) {
  std::uint64_t infinite = 0;
  for (int c = 0; c < count; ++c) {
    std::uint64_t bits;
    std::memcpy(&bits, &values[c], sizeof bits);
    infinite |= static_cast<std::uint64_t>((bits & 0x7ff0000000000000ull) == 0x7ff0000000000000ull);
  }
  return infinite == 0;
}

// The first of rows begin..end - 1 holding a NaN or an infinity; `end`
// when none does.
int firstNonFiniteRowIn(double** set, int begin, int end, int columns) {
  int r = begin;
  while (r < end && allFinite(set[r], columns)) ++r;
  return r;
}

// The bytes of the samples that a thread takes at least when they are read
// or checked on threads.
constexpr std::uint64_t kLeastShareBytes = 4 * kBlockBytes;

// The same of all the rows, on `threads` threads, each finding the first in
// its share.
int firstNonFiniteRow(double** set, int rows, int columns, int threads) {
  std::uint64_t bytes =
      static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(columns) * sizeof(double);
  int shares = shareCount(threads, bytes, kLeastShareBytes);
  if (shares < 2) return firstNonFiniteRowIn(set, 0, rows, columns);
  std::vector<int> firsts(static_cast<std::size_t>(shares), rows);
  forEachShare(shares, static_cast<std::size_t>(rows), "the check of the samples",
               [&](int share, std::size_t begin, std::size_t end) {
                 int first = firstNonFiniteRowIn(set, static_cast<int>(begin),
                                                 static_cast<int>(end), columns);
                 if (first < static_cast<int>(end)) firsts[static_cast<std::size_t>(share)] = first;
               });
  return *std::min_element(firsts.begin(), firsts.end());
}

// placeBlock for the stored type of `header`.
std::size_t placeStored(Stored stored, const unsigned char* bytes, std::size_t count, double** set,
                        bool fortran, std::uint64_t innerCount, std::uint64_t& outer,
                        std::uint64_t& inner) {
  switch (stored) {
    case Stored::Float64:
      return placeBlock<double>(bytes, count, set, fortran, innerCount, outer, inner);
    case Stored::Float32:
      return placeBlock<float>(bytes, count, set, fortran, innerCount, outer, inner);
    case Stored::Int8:
      return placeBlock<std::int8_t>(bytes, count, set, fortran, innerCount, outer, inner);
    case Stored::UInt8:
      return placeBlock<std::uint8_t>(bytes, count, set, fortran, innerCount, outer, inner);
    case Stored::Bool:
      return placeBlock<BoolByte>(bytes, count, set, fortran, innerCount, outer, inner);
    case Stored::Int16:
      return placeBlock<std::int16_t>(bytes, count, set, fortran, innerCount, outer, inner);
    case Stored::UInt16:
      return placeBlock<std::uint16_t>(bytes, count, set, fortran, innerCount, outer, inner);
    case Stored::Int32:
      return placeBlock<std::int32_t>(bytes, count, set, fortran, innerCount, outer, inner);
    case Stored::UInt32:
      return placeBlock<std::uint32_t>(bytes, count, set, fortran, innerCount, outer, inner);
    case Stored::Int64:
      return placeBlock<std::int64_t>(bytes, count, set, fortran, innerCount, outer, inner);
    case Stored::UInt64:
      return placeBlock<std::uint64_t>(bytes, count, set, fortran, innerCount, outer, inner);
  }
  return count;
}

// How far the reading of the data, or of a share of it, came: the values
// placed, and why it stopped short of the end: a value without an exact
// double, or a failed read (its errno; 0 when the file ended early).
struct DataRead {
  std::uint64_t placed = 0;
  bool inexact = false;
  int reason = 0;
};

// Reads the data into `set` from the file's position on.
DataRead readData(std::FILE* file, const Header& header, double** set) {
  unsigned char* block = static_cast<unsigned char*>(allocate(kBlockBytes, 1, "read buffer"));
  std::uint64_t total = header.rows * header.columns, outer = 0, inner = 0;
  std::uint64_t innerCount = header.fortranOrder ? header.rows : header.columns;
  std::size_t size = static_cast<std::size_t>(header.type->size);
  DataRead read;
  while (read.placed < total) {
    std::uint64_t left = total - read.placed;
    std::size_t count =
        left < kBlockBytes / size ? static_cast<std::size_t>(left) : kBlockBytes / size;
    std::size_t got = std::fread(block, 1, count * size, file) / size;
    std::size_t placed = placeStored(header.type->stored, block, got, set, header.fortranOrder,
                                     innerCount, outer, inner);
    read.placed += placed;
    if (placed < got) read.inexact = true;
    if (placed < count) break;
  }
  if (read.placed < total && !read.inexact && std::ferror(file)) read.reason = errno;
  std::free(block);
  return read;
}

// Rows begin..end - 1 of a C-order array in a file of known size, read with
// pread (which leaves the stream's position alone) and placed.
DataRead readRows(int descriptor, const Header& header, double** set, std::uint64_t begin,
                  std::uint64_t end) {
  unsigned char* block = static_cast<unsigned char*>(allocate(kBlockBytes, 1, "read buffer"));
  std::size_t size = static_cast<std::size_t>(header.type->size);
  std::uint64_t total = (end - begin) * header.columns, outer = begin, inner = 0;
  std::uint64_t at = header.dataOffset + begin * header.columns * size;
  DataRead read;
  while (read.placed < total) {
    std::uint64_t left = total - read.placed;
    std::size_t count =
        left < kBlockBytes / size ? static_cast<std::size_t>(left) : kBlockBytes / size;
    ssize_t bytes = pread(descriptor, block, count * size, static_cast<off_t>(at));
    if (bytes < 0 && errno == EINTR) continue;
    if (bytes < 0) read.reason = errno;
    std::size_t got = bytes > 0 ? static_cast<std::size_t>(bytes) / size : 0;
    std::size_t placed =
        placeStored(header.type->stored, block, got, set, false, header.columns, outer, inner);
    read.placed += placed;
    at += placed * size;
    if (placed < got) read.inexact = true;
    if (placed < got || got == 0) break;
  }
  std::free(block);
  return read;
}

// The data of a large C-order array in a regular file, read on `threads`
// threads, a share of the rows each; the same values and the same stop as
// readData. A smaller array, or one in Fortran order, is read by readData.
DataRead readDataOnThreads(std::FILE* file, const Header& header, double** set, int threads) {
  std::uint64_t bytes =
      header.rows * header.columns * static_cast<std::uint64_t>(header.type->size);
  int shares = shareCount(threads, bytes, kLeastShareBytes);
  if (shares < 2 || header.fortranOrder || !header.sizeKnown) return readData(file, header, set);
  std::vector<DataRead> reads(static_cast<std::size_t>(shares));
  std::vector<std::uint64_t> firstRows(static_cast<std::size_t>(shares));
  int descriptor = fileno(file);
  forEachShare(shares, header.rows, "the reading of the samples",
               [&](int share, std::size_t begin, std::size_t end) {
                 firstRows[static_cast<std::size_t>(share)] = begin;
                 reads[static_cast<std::size_t>(share)] =
                     readRows(descriptor, header, set, begin, end);
               });
  // The values before the first share that stopped short were all placed.
  DataRead read;
  for (std::size_t share = 0; share < reads.size(); ++share) {
    std::uint64_t end = share + 1 < reads.size() ? firstRows[share + 1] : header.rows;
    read = reads[share];
    read.placed += firstRows[share] * header.columns;
    if (read.placed < end * header.columns) break;
  }
  return read;
}

}  // namespace

bool isNpyFile(std::FILE* file, const char* name) {
  // The first byte alone settles it for text, without a seek (which a pipe
  // cannot make): no text file of numbers begins with 0x93.
  int first = std::getc(file);
  if (first == EOF || std::ungetc(first, file) == EOF || first != kMagic[0]) {
    std::clearerr(file);
    return false;
  }
  unsigned char prefix[sizeof kMagic];
  bool magic = std::fread(prefix, 1, sizeof prefix, file) == sizeof prefix &&
               std::memcmp(prefix, kMagic, sizeof kMagic) == 0;
  std::clearerr(file);
  if (std::fseek(file, 0, SEEK_SET) != 0)
    fail(ErrorKind::File, std::string(name) +
                              ": begins as a .npy file but cannot go back to its start (" +
                              std::strerror(errno) + ")");
  return magic;
}

NpyShape readNpyShape(std::FILE* file, const char* name) {
  Header header = readHeader(file, name);
  rewindOrFail(file, name);
  return NpyShape{static_cast<int>(header.rows), static_cast<int>(header.columns)};
}

bool readNpyShape(const char* path, NpyShape* shape) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return false;
  ClosingFile closing{file};
  bool npy = isNpyFile(file, path);
  if (npy) *shape = readNpyShape(file, path);
  return npy;
}

double** readNpy(std::FILE* file, const char* name, int rows, int columns, const char* what,
                 int threads) {
  ExactArithmetic exact;  // float32 values are widened in it
  if (threads <= 0) threads = availableCores();
  Header header = readHeader(file, name);
  if (header.rows != static_cast<std::uint64_t>(rows) ||
      header.columns != static_cast<std::uint64_t>(columns))
    refuse(name,
           "holds a .npy array of shape " + shapeText(header.rows, header.columns) + ", not " +
               shapeText(static_cast<std::uint64_t>(rows), static_cast<std::uint64_t>(columns)));
  double** set = newVectorSet(rows, columns, false, what);
  std::uint64_t total = header.rows * header.columns;
  DataRead read = readDataOnThreads(file, header, set, threads);
  std::uint64_t done = read.placed;
  if (read.inexact) {
    clearSample(rows, set);
    std::uint64_t inner = header.fortranOrder ? header.rows : header.columns;
    std::uint64_t row = header.fortranOrder ? done % inner : done / inner;
    std::uint64_t column = header.fortranOrder ? done / inner : done % inner;
    refuse(name, "value " + std::to_string(done + 1) + " of " + std::to_string(total) + " (row " +
                     std::to_string(row) + ", column " + std::to_string(column) + ") is an " +
                     header.type->name +
                     " beyond 2^53 in magnitude, which a double cannot hold exactly");
  }
  // A stream of unknown size may go on past the data its header declares.
  bool trailing = done == total && !header.sizeKnown && std::fgetc(file) != EOF;
  if (done < total || trailing) {
    std::string problem = trailing ? std::string(name) +
                                         ": the .npy file goes on after the data of its shape " +
                                         shapeText(header.rows, header.columns)
                                   : dataFailure(name, read.reason,
                                                 "value " + std::to_string(done + 1) + " of " +
                                                     std::to_string(total) + " of its data");
    clearSample(rows, set);
    fail(trailing ? ErrorKind::Input : ErrorKind::File, problem);
  }
  int r = firstNonFiniteRow(set, rows, columns, threads);
  if (r < rows) {
    int c = 0;
    while (std::isfinite(set[r][c])) ++c;
    warnNonFiniteValue(name, "row " + std::to_string(r) + ", column " + std::to_string(c),
                       set[r][c]);
  }
  return set;
}

std::string npyHeader(const char* descr, const std::string& shape) {
  std::string dictionary =
      std::string("{'descr': '") + descr + "', 'fortran_order': False, 'shape': " + shape + ", }";
  std::size_t prefix = 10;
  std::size_t total = (prefix + dictionary.size() + 1 + 63) / 64 * 64;
  if (total - prefix > 65535) {
    prefix = 12;
    total = (prefix + dictionary.size() + 1 + 63) / 64 * 64;
  }
  std::size_t length = total - prefix;
  std::string header(reinterpret_cast<const char*>(kMagic), sizeof kMagic);
  header += static_cast<char>(prefix == 10 ? 1 : 2);
  header += '\0';
  for (std::size_t b = 0; b < prefix - 8; ++b)
    header += static_cast<char>((length >> (8 * b)) & 0xff);
  header += dictionary;
  header.append(length - dictionary.size() - 1, ' ');
  return header + '\n';
}

bool writeNpy(std::FILE* file, const MatrixRows& matrix) {
  std::string header = npyHeader("<f8", shapeText(static_cast<std::uint64_t>(matrix.rows),
                                                  static_cast<std::uint64_t>(matrix.columns)));
  if (std::fwrite(header.data(), 1, header.size(), file) != header.size()) return false;
  std::size_t columns = static_cast<std::size_t>(matrix.columns);
  double* scratch = static_cast<double*>(allocate(columns, sizeof(double), "write buffer"));
  std::memset(scratch, 0, columns * sizeof(double));
  bool written = true;
  for (int r = 0; r < matrix.rows && written; ++r) {
    written = std::fwrite(fullRow(matrix, r, scratch), sizeof(double), columns, file) == columns;
    clearRow(matrix, r, scratch);
  }
  std::free(scratch);
  return written;
}

}  // namespace kova
