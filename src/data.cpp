// Vector sets, nonzero index lists and the matrix text files.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "formats.h"
#include "internal.h"
#include "kernels.h"
#include "kova/kova.h"

namespace kova {

void fail(ErrorKind kind, const std::string& message) { throw Error(kind, message); }

void fail(const std::string& message) { fail(ErrorKind::Input, message); }

const char* version() { return KOVA_VERSION; }

namespace {

// malloc of `bytes`, at least one.
void* tryAllocate(std::size_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }

// Whatever could be released was released before this is called: building
// the message takes memory of its own.
[[noreturn]] void failAllocation(const char* what, std::size_t bytes) {
  fail(ErrorKind::Memory, std::string("out of memory: cannot allocate ") + what + " (" +
                              std::to_string(bytes) + " bytes)");
}

}  // namespace

void* allocate(std::size_t count, std::size_t size, const char* what) {
  if (size != 0 && count > SIZE_MAX / size)
    fail(ErrorKind::Memory,
         std::string("out of memory: ") + what + " does not fit in the address space");
  void* block = tryAllocate(count * size);
  if (block == nullptr) failAllocation(what, count * size);
  return block;
}

std::uint64_t physicalMemory() {
  struct sysinfo info;
  if (sysinfo(&info) != 0) return 0;
  return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

namespace {

// a * b, or UINT64_MAX where the product would not fit.
std::uint64_t timesOrMost(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

}  // namespace

std::uint64_t addBytes(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::uint64_t vectorSetBytes(int V, int L) {
  std::uint64_t count = static_cast<std::uint64_t>(V > 0 ? V : 0);
  std::uint64_t length = static_cast<std::uint64_t>(L > 0 ? L : 0);
  // Each vector costs its entries, its pointer and the allocator's header.
  return timesOrMost(count, length * sizeof(double) + sizeof(double*) + 16);
}

void checkMemoryFor(std::uint64_t bytes, const std::string& what) {
  std::uint64_t memory = physicalMemory();
  if (memory == 0 || bytes <= memory) return;
  std::string needed =
      bytes == UINT64_MAX ? "more than " + std::to_string(UINT64_MAX) : std::to_string(bytes);
  fail(ErrorKind::Memory, "out of memory: " + what + " needs " + needed +
                              " bytes, more than this machine has (" + std::to_string(memory) +
                              ")");
}

namespace {

// Refuses a vector set that could never fit in memory before any of it is
// taken: with overcommit, the per-vector allocations would otherwise succeed
// one by one until the kernel kills the process.
void checkVectorSetSize(int V, int L, const char* what) {
  checkMemoryFor(vectorSetBytes(V, L), std::string(what) + " of " + std::to_string(V > 0 ? V : 0) +
                                           " vectors of " + std::to_string(L > 0 ? L : 0) +
                                           " values");
}

void releaseVectorSet(int V, double** set) {
  for (int j = 0; j < V; ++j) std::free(set[j]);
  std::free(set);
}

}  // namespace

// The construction shared by every vector set: outer array, then vector
// 0 to V-1, each its own block.
double** newVectorSet(int V, int L, bool zeroed, const char* what) {
  checkVectorSetSize(V, L, what);
  std::size_t count = static_cast<std::size_t>(V > 0 ? V : 0);
  std::size_t bytes = static_cast<std::size_t>(L > 0 ? L : 0) * sizeof(double);
  double** set = static_cast<double**>(allocate(count, sizeof(double*), what));
  for (std::size_t j = 0; j < count; ++j) {
    set[j] = static_cast<double*>(tryAllocate(bytes));
    if (set[j] == nullptr) {
      releaseVectorSet(static_cast<int>(j), set);
      failAllocation(what, bytes);
    }
    if (zeroed) std::memset(set[j], 0, bytes);
  }
  return set;
}

double** InitializeDictionary(int K, int M) { return newVectorSet(K, M, false, "dictionary"); }

double** FeatureInitialization(int K, int N) { return newVectorSet(N, K, true, "features"); }

std::vector<int>* NonZeroIndexInitialization(int N) {
  return new std::vector<int>[static_cast<std::size_t>(N)];
}

void clearDictionary(int V, double** set) { releaseVectorSet(V, set); }
void clearSample(int V, double** set) { releaseVectorSet(V, set); }
void clearFeature(int V, double** set) { releaseVectorSet(V, set); }

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> tokens;
  std::istringstream stream(line);
  std::string token;
  while (stream >> token) tokens.push_back(token);
  return tokens;
}

namespace {

// White space as isspace() has it in the C locale.
inline bool isSpaceByte(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads `file` block by block and calls onLine(words) at the end of every
// line (a last line without a line feed included) with the number of
// white-space-separated words on it, until onLine returns false; then goes
// back to the start of the file. Nothing of the text is kept, so a line of
// any length costs one block of memory. White space is that of the C
// locale, as split() has it.
template <class OnLine>
void countWordsByLine(std::FILE* file, OnLine onLine) {
  char block[1 << 16];
  std::uint64_t words = 0;
  bool inWord = false, lineStarted = false, stopped = false;
  std::size_t got;
  while (!stopped && (got = std::fread(block, 1, sizeof block, file)) > 0) {
    for (std::size_t i = 0; i < got && !stopped; ++i) {
      char c = block[i];
      if (c == '\n') {
        stopped = !onLine(words);
        words = 0;
        inWord = lineStarted = false;
        continue;
      }
      lineStarted = true;
      bool space = isSpaceByte(c);
      if (!space && !inWord) ++words;
      inWord = !space;
    }
  }
  if (!stopped && lineStarted) onLine(words);
  std::clearerr(file);
  std::fseek(file, 0, SEEK_SET);
}

int countOrMost(std::uint64_t count) {
  return count > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
}

}  // namespace

int getSampleNumber(std::FILE* file) {
  std::uint64_t tokens = 0;
  countWordsByLine(file, [&](std::uint64_t words) {
    tokens = words;
    return false;
  });
  return countOrMost(tokens);
}

int getSampleNumber(const char* path) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return 0;
  int count = getSampleNumber(file);
  std::fclose(file);
  return count;
}

int countValueLines(std::FILE* file) {
  // The lines with a word on them (a last line without a line feed
  // included), read block by block. Once a line has its first word, the
  // rest of it is skipped with memchr to its line feed: in a file of
  // numbers nearly every byte is passed that way rather than looked at.
  char block[1 << 16];
  std::uint64_t count = 0;
  bool lineHasWord = false;
  std::size_t got;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) {
    const char* at = block;
    const char* end = block + got;
    while (at < end) {
      if (lineHasWord) {
        const void* feed = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
        if (feed == nullptr) break;
        ++count;
        lineHasWord = false;
        at = static_cast<const char*>(feed) + 1;
      } else {
        char c = *at++;
        lineHasWord = c != '\n' && !isSpaceByte(c);
      }
    }
  }
  count += lineHasWord;
  std::clearerr(file);
  std::fseek(file, 0, SEEK_SET);
  return countOrMost(count);
}

int countValueLines(const char* path) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return -1;
  int count = countValueLines(file);
  std::fclose(file);
  return count;
}

std::string describeUnreadable(std::FILE* file) {
  if (std::ferror(file)) return std::string("a read error (") + std::strerror(errno) + ")";
  // fscanf("%40s"), keeping a NUL byte of the word.
  std::string word;
  int c;
  while ((c = std::getc(file)) != EOF && std::isspace(c)) {
  }
  for (; c != EOF && !std::isspace(c); c = std::getc(file)) {
    word.push_back(static_cast<char>(c));
    if (word.size() == 40) break;
  }
  if (std::ferror(file)) return std::string("a read error (") + std::strerror(errno) + ")";
  if (word.empty()) return "end of file";
  return quotedWord(word);
}

std::string quotedWord(const std::string& word) {
  std::string quoted = "\"";
  for (char byte : word) {
    unsigned char c = static_cast<unsigned char>(byte);
    if (c >= 0x20 && c < 0x7f) {
      quoted += static_cast<char>(c);
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      quoted += escape;
    }
  }
  return quoted + "\"";
}

namespace {

// Whether every value of the set is finite, each vector read in memory
// order (the file-order walk below strides across all the vectors).
bool allValuesFinite(double** set, int V, int L) {
  for (int j = 0; j < V; ++j) {
    const double* vector = set[j];
    bool finite = true;
    for (int i = 0; i < L; ++i) finite &= std::fabs(vector[i]) <= DBL_MAX;
    if (!finite) return false;
  }
  return true;
}

}  // namespace

std::uint64_t firstNonFinite(double** set, int V, int L) {
  if (allValuesFinite(set, V, L))
    return static_cast<std::uint64_t>(V > 0 ? V : 0) * static_cast<std::uint64_t>(L > 0 ? L : 0);
  std::uint64_t position = 0;
  for (int i = 0; i < L; ++i)
    for (int j = 0; j < V; ++j, ++position)
      if (!std::isfinite(set[j][i])) return position;
  return position;
}

namespace {

// "value 7 of 12 (entry 1 of vector 2)" for file-order position 6 of a set
// of V vectors.
std::string describePosition(std::uint64_t position, int V, std::uint64_t expected) {
  std::uint64_t count = static_cast<std::uint64_t>(V);
  return "value " + std::to_string(position + 1) + " of " + std::to_string(expected) + " (entry " +
         std::to_string(position / count) + " of vector " + std::to_string(position % count) + ")";
}

// The first NaN or infinite value of a text file, in file order.
void warnNonFinite(double** set, int V, int L, const char* path) {
  std::uint64_t expected = static_cast<std::uint64_t>(V) * static_cast<std::uint64_t>(L);
  std::uint64_t position = firstNonFinite(set, V, L);
  if (position == expected) return;
  std::uint64_t count = static_cast<std::uint64_t>(V);
  warnNonFiniteValue(path, describePosition(position, V, expected),
                     set[position % count][position / count]);
}

// Refuses a regular file whose bytes from the current position on cannot
// hold `values` values, each of at least one character and a separator (the
// last may end the file), before any memory is taken for them.
void checkRoomForValues(std::FILE* file, const char* path, std::uint64_t values, int V, int L) {
  struct stat status;
  long position = std::ftell(file);
  if (values == 0 || position < 0 || fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode))
    return;
  std::uint64_t left =
      static_cast<std::uint64_t>(status.st_size > position ? status.st_size - position : 0);
  if (left + 1 >= 2 * values) return;  // values < 2^62: no overflow
  fail(std::string(path) + ": holds " + std::to_string(left) + " bytes, too few for " +
       std::to_string(V) + " x " + std::to_string(L) + " = " + std::to_string(values) +
       " values (each value takes at least two bytes with its separator)");
}

// A word on the likely cause when the word `found` (quoted) stands where
// value `position` (from 0) could not be read: commas between the values,
// or a line of names before them.
std::string likelyCause(const std::string& found, std::uint64_t position) {
  if (found.empty() || found[0] != '"') return "";  // the end of the file, a read error
  if (found.find(',') != std::string::npos)
    return ": values are separated by commas: kova reads blanks";
  if (position == 0) return ": a header line? kova's files hold numbers only";
  return "";
}

// Reads V x L values in file order into a new set; stops the run at the
// first place where no value can be read.
double** readMatrix(std::FILE* file, const char* path, int V, int L, const char* what) {
  std::uint64_t expected =
      static_cast<std::uint64_t>(V > 0 ? V : 0) * static_cast<std::uint64_t>(L > 0 ? L : 0);
  checkRoomForValues(file, path, expected, V, L);
  double** set = newVectorSet(V, L, false, what);
  std::uint64_t done = 0;
  std::string found;
  bool complete = readValuesFast(file, set, V, L, &done, &found);
  if (!complete) {
    releaseVectorSet(V, set);
    fail(std::string(path) + ": cannot read " + describePosition(done, V, expected) + ": found " +
         found + likelyCause(found, done));
  }
  warnNonFinite(set, V, L, path);
  return set;
}

// Prints the caller's message on standard output (the format takes the
// path), then stops with the system's reason for `path` on standard error.
[[noreturn]] void failToOpen(const char* path, const char* notFoundFormat, const char* what) {
  int reason = errno;
  std::printf(notFoundFormat, path);
  fail(ErrorKind::File,
       std::string("cannot open ") + what + " " + path + ": " + std::strerror(reason));
}

// A text or .npy file's V vectors of length L (a .npy file's on `threads`
// threads); a compressed one is refused.
double** readVectorSet(std::FILE* file, const char* name, int V, int L, const char* what,
                       int threads) {
  refuseCompressed(file, name, std::strcmp(what, "samples") == 0, name);
  return isNpyFile(file, name) ? readNpy(file, name, V, L, what, threads)
                               : readMatrix(file, name, V, L, what);
}

// A compressed format by its magic bytes, with the command that writes out
// what it holds and the name ending its files.
struct Compression {
  const char* name;
  const char* magic;
  std::size_t length;
  const char* command;
  const char* extension;
};

constexpr Compression kCompressions[] = {
    {"gzip", "\x1f\x8b", 2, "zcat", ".gz"},
    {"bzip2", "BZh", 3, "bzcat", ".bz2"},
    {"xz",
     "\xfd"
     "7zXZ\0",
     6, "xzcat", ".xz"},
    {"zip", "PK\x03\x04", 4, "unzip -p", ".zip"},
};

}  // namespace

void warnNonFiniteValue(const char* path, const std::string& where, double value) {
  // NaN and infinite values are read like any other, but they make the
  // objective meaningless: the readers say so once, at the first of them.
  // An infinity may also be a number too large for a double, such as 1e400.
  const char* name = std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf";
  std::fflush(stdout);
  std::fprintf(stderr,
               "kova: warning: %s: %s is %s; NaN and infinite values make the objective "
               "meaningless\n",
               path, where.c_str(), name);
}

void refuseCompressed(std::FILE* file, const char* name, bool samples, const char* shown) {
  // The first byte alone settles it for a text file of numbers, without a
  // seek: none begins with 0x1f, 0xfd, 'B' or 'P'.
  int first = std::getc(file);
  if (first == EOF || std::ungetc(first, file) == EOF ||
      (first != 0x1f && first != 0xfd && first != 'B' && first != 'P')) {
    std::clearerr(file);
    return;
  }
  char head[6] = {0};
  std::size_t got = std::fread(head, 1, sizeof head, file);
  std::clearerr(file);
  if (std::fseek(file, 0, SEEK_SET) != 0)
    fail(ErrorKind::File,
         std::string(name) + ": cannot go back to its start (" + std::strerror(errno) + ")");
  for (const Compression& format : kCompressions) {
    if (got < format.length || std::memcmp(head, format.magic, format.length) != 0) continue;
    std::string command = std::string(format.command) + " " + shown;
    std::string plain = shown;
    std::size_t extension = std::strlen(format.extension);
    if (plain.size() > extension &&
        plain.compare(plain.size() - extension, extension, format.extension) == 0)
      plain.resize(plain.size() - extension);
    else
      plain += ".txt";
    fail(std::string(name) + ": is " + format.name +
         "-compressed: decompress it first, for example `" + command +
         (samples ? " | kova ... -`" : " > " + plain + "`"));
  }
}

void refuseCompressed(const char* path, bool samples) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return;
  ClosingFile closing{file};
  refuseCompressed(file, path, samples, path);
}

double** ReadSample(std::FILE* file, const char* name, int N, int M, int threads) {
  return readVectorSet(file, name, N, M, "samples", threads);
}

double** ReadSample(const char* path, int N, int M, int threads) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) failToOpen(path, "Could not find sample file.\n", "sample file");
  ClosingFile closing{file};
  return readVectorSet(file, path, N, M, "samples", threads);
}

double** readDictionary(std::FILE* file, const char* name, int K, int M) {
  return readVectorSet(file, name, K, M, "dictionary", 1);
}

double** readDictionary(const char* path, int K, int M) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) failToOpen(path, "could not find dictionary file %s\n", "dictionary file");
  ClosingFile closing{file};
  return readVectorSet(file, path, K, M, "dictionary", 1);
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

void openForWriting(OutputFile& output, const char* path, const char* notFoundFormat,
                    const char* what) {
  if (!output.open(path, what)) failToOpen(path, notFoundFormat, what);
}

void startWriteback(std::FILE* file) {
  if (std::fflush(file) == 0) sync_file_range(fileno(file), 0, 0, SYNC_FILE_RANGE_WRITE);
}

void saveDictionary(int K, int M, double** dictionary, const char* path) {
  FileFormat format = outputFormat(path);
  if (format == FileFormat::Npz || format == FileFormat::MatrixMarket)
    fail(std::string(path) + ": a dictionary file is text or .npy; .npz and .mtx are for codes");
  OutputFile output;
  openForWriting(output, path, "could not find dictionary file: %s\n", "dictionary file");
  std::FILE* file = output.stream();
  bool written = format == FileFormat::Npy ? writeNpy(file, MatrixRows{dictionary, nullptr, K, M})
                                           : writeValuesFast(file, dictionary, K, M, 50);
  output.commitOrFail(!written, path, "dictionary file");
  std::printf("Save dictionary file in %s\n", path);
}

void saveFeature(double** features, const char* path, int K, int N) {
  saveCodes(MatrixRows{features, nullptr, N, K}, path);
}

namespace {

// One line per code, its coordinates as "%d "; coordinatesOf(j, &indices)
// gives code j's count and coordinates.
template <class Coordinates>
void saveIndexLines(const char* path, int N, Coordinates coordinatesOf) {
  std::printf("Save nonZero index in %s\n", path);
  OutputFile output;
  openForWriting(output, path, "could not find index file %s\n", "index file");
  std::FILE* file = output.stream();
  bool written = true;
  for (int j = 0; j < N && written; ++j) {
    const int* indices = nullptr;
    int count = coordinatesOf(j, &indices);
    for (int n = 0; n < count; ++n)
      if (std::fprintf(file, "%d ", indices[n]) < 0) written = false;
    if (std::fputc('\n', file) == EOF) written = false;
  }
  output.commitOrFail(!written, path, "index file");
}

}  // namespace

void saveNonZeroIndex(std::vector<int>* lists, const char* path, int /*unused*/, int N) {
  saveIndexLines(path, N, [lists](int j, const int** indices) {
    *indices = lists[j].data();
    return static_cast<int>(lists[j].size());
  });
}

void saveSparseNonZeroIndex(const SparseCodes* codes, const char* path) {
  saveIndexLines(path, codes->N, [codes](int j, const int** indices) {
    *indices = sparseIndices(codes, j);
    return sparseCount(codes, j);
  });
}

// By value, as callers have always passed it.
char* stringToChar(std::string text) {  // NOLINT(performance-unnecessary-value-param)
  char* copy = new char[text.size() + 1];
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace kova
