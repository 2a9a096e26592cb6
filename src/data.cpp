// Vector sets, nonzero index lists and the matrix text files.
#include <sys/sysinfo.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "kernels.h"
#include "kova.h"

namespace kova {

void fail(ErrorKind kind, const std::string& message) {
  discardOutputInProgress();
  throw Error(kind, message);
}

void fail(const std::string& message) { fail(ErrorKind::Input, message); }

void* allocate(std::size_t count, std::size_t size, const char* what) {
  if (size != 0 && count > SIZE_MAX / size)
    fail(ErrorKind::Memory, std::string("out of memory: ") + what + " does not fit in the address space");
  void* block = std::malloc(count * size == 0 ? 1 : count * size);
  if (block == nullptr)
    fail(ErrorKind::Memory, std::string("out of memory: cannot allocate ") + what + " (" +
         std::to_string(count * size) + " bytes)");
  return block;
}

namespace {

// Physical memory of the machine in bytes; 0 when it cannot be told.
std::uint64_t physicalMemory() {
  struct sysinfo info;
  if (sysinfo(&info) != 0) return 0;
  return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

// Refuses a vector set that could never fit in memory before any of it is
// taken: with overcommit, the per-vector allocations would otherwise succeed
// one by one until the kernel kills the process.
void checkVectorSetSize(int V, int L, const char* what) {
  std::uint64_t count = static_cast<std::uint64_t>(V > 0 ? V : 0);
  std::uint64_t length = static_cast<std::uint64_t>(L > 0 ? L : 0);
  // Each vector costs its entries, its pointer and the allocator's header.
  std::uint64_t perVector = length * sizeof(double) + sizeof(double*) + 16;
  std::uint64_t memory = physicalMemory();
  if (memory == 0 || count == 0 || perVector <= memory / count) return;
  std::string needed = count > UINT64_MAX / perVector ? "more than " + std::to_string(UINT64_MAX)
                                                      : std::to_string(count * perVector);
  fail(ErrorKind::Memory, std::string("out of memory: ") + what + " of " + std::to_string(count) + " vectors of " +
       std::to_string(length) + " values needs " + needed + " bytes, more than this machine has (" +
       std::to_string(memory) + ")");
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
  std::size_t count = static_cast<std::size_t>(V);
  std::size_t length = static_cast<std::size_t>(L);
  double** set = static_cast<double**>(allocate(count, sizeof(double*), what));
  for (std::size_t j = 0; j < count; ++j) {
    try {
      set[j] = static_cast<double*>(allocate(length, sizeof(double), what));
    } catch (const Error&) {
      releaseVectorSet(static_cast<int>(j), set);
      throw;
    }
    if (zeroed) std::memset(set[j], 0, length * sizeof(double));
  }
  return set;
}

double** InitializeDictionary(int K, int M) {
  return newVectorSet(K, M, false, "dictionary");
}

double** FeatureInitialization(int K, int N) {
  return newVectorSet(N, K, true, "features");
}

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

int getSampleNumber(const char* path) {
  std::ifstream file(path);
  if (!file.is_open()) return 0;
  std::string line;
  std::vector<std::string> tokens;
  if (std::getline(file, line)) tokens = split(line);
  return static_cast<int>(tokens.size());
}

std::string describeUnreadable(std::FILE* file) {
  if (std::ferror(file)) return std::string("a read error (") + std::strerror(errno) + ")";
  char word[41];
  if (std::fscanf(file, "%40s", word) != 1) return "end of file";
  return quotedWord(word);
}

std::string quotedWord(const std::string& word) {
  std::string quoted = "\"";
  for (unsigned char c : word) {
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

std::uint64_t readValues(std::FILE* file, double** set, int V, int L) {
  std::uint64_t done = 0;
  for (int i = 0; i < L; ++i)
    for (int j = 0; j < V; ++j, ++done)
      if (std::fscanf(file, "%lf", &set[j][i]) != 1) return done;
  return done;
}

std::uint64_t firstNonFinite(double** set, int V, int L) {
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
  return "value " + std::to_string(position + 1) + " of " + std::to_string(expected) +
         " (entry " + std::to_string(position / count) + " of vector " +
         std::to_string(position % count) + ")";
}

// NaN and infinite values are read like any other, but they make the
// objective meaningless: say so once, at the first of them. An infinity may
// also be a number too large for a double, such as 1e400.
void warnNonFinite(double** set, int V, int L, const char* path) {
  std::uint64_t expected = static_cast<std::uint64_t>(V) * static_cast<std::uint64_t>(L);
  std::uint64_t position = firstNonFinite(set, V, L);
  if (position == expected) return;
  std::uint64_t count = static_cast<std::uint64_t>(V);
  double value = set[position % count][position / count];
  const char* name = std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf";
  std::fflush(stdout);
  std::fprintf(stderr,
               "kova: warning: %s: %s is %s; NaN and infinite values make the objective "
               "meaningless\n",
               path, describePosition(position, V, expected).c_str(), name);
}

// Reads V x L values in file order into a new set; stops the run at the
// first place where no value can be read.
double** readMatrix(std::FILE* file, const char* path, int V, int L, const char* what) {
  double** set = newVectorSet(V, L, false, what);
  std::uint64_t expected = static_cast<std::uint64_t>(V) * static_cast<std::uint64_t>(L);
  std::uint64_t done = 0;
  std::string found;
  bool complete = kernels().readValues(file, set, V, L, &done, &found);
  std::fclose(file);
  if (!complete) {
    releaseVectorSet(V, set);
    fail(std::string(path) + ": cannot read " + describePosition(done, V, expected) +
         ": found " + found);
  }
  warnNonFinite(set, V, L, path);
  return set;
}

// Prints the caller's message on standard output (the format takes the
// path), then stops with the system's reason for `path` on standard error.
[[noreturn]] void failToOpen(const char* path, const char* notFoundFormat, const char* what) {
  int reason = errno;
  std::printf(notFoundFormat, path);
  fail(ErrorKind::File, std::string("cannot open ") + what + " " + path + ": " + std::strerror(reason));
}

}  // namespace

double** ReadSample(const char* path, int N, int M) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) failToOpen(path, "Could not find sample file.\n", "sample file");
  return readMatrix(file, path, N, M, "samples");
}

double** readDictionary(const char* path, int K, int M) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) failToOpen(path, "could not find dictionary file %s\n", "dictionary file");
  return readMatrix(file, path, K, M, "dictionary");
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

namespace {

// Opens `path` for writing; on failure prints the caller's message on
// standard output, the system's reason on standard error, and stops.
std::FILE* openForWriting(const char* path, const char* notFoundFormat, const char* what) {
  std::FILE* file = openOutput(path);
  if (file != nullptr) return file;
  failToOpen(path, notFoundFormat, what);
}

// Writes V vectors of length L as L lines, entry i of every vector on line i.
bool writeMatrix(std::FILE* file, double** set, int V, int L, int decimals) {
  return kernels().writeValues(file, set, V, L, decimals);
}

}  // namespace

void saveDictionary(int K, int M, double** dictionary, const char* path) {
  std::FILE* file = openForWriting(path, "could not find dictionary file: %s\n", "dictionary file");
  bool written = writeMatrix(file, dictionary, K, M, 50);
  finishOutputOrFail(file, !written, path, "dictionary file");
  std::printf("Save dictionary file in %s\n", path);
}

void saveFeature(double** features, const char* path, int K, int N) {
  std::printf("Save Features in %s\n", path);
  std::FILE* file = openForWriting(path, "could not find feature file %s\n", "feature file");
  bool written = writeMatrix(file, features, N, K, 15);
  finishOutputOrFail(file, !written, path, "feature file");
}

void saveNonZeroIndex(std::vector<int>* lists, const char* path, int /*unused*/, int N) {
  std::printf("Save nonZero index in %s\n", path);
  std::FILE* file = openForWriting(path, "could not find index file %s\n", "index file");
  bool written = true;
  for (int j = 0; j < N && written; ++j) {
    for (int index : lists[j])
      if (std::fprintf(file, "%d ", index) < 0) written = false;
    if (std::fputc('\n', file) == EOF) written = false;
  }
  finishOutputOrFail(file, !written, path, "index file");
}

char* stringToChar(std::string text) {
  char* copy = new char[text.size() + 1];
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace kova
