// libFuzzer target for the sample counter and the matrix readers.
//
// The first byte of an input chooses the vector length M (1 to 8), the rest
// is the file. As in a run, the sample counter gives N from the first line.
// The fast text reader must read what the plain one (fscanf, with C's
// nan(chars) taken whole) reads: the same bits, stopping at the same value
// with the same description of what stands there; when all N x M values
// can be read, ReadSample and readDictionary must read those bits too. A file that begins as a .npy
// file gives its shape from its header instead (M is then unused), and both readers must give the
// same bits or the same failure. The tests replay fuzz/corpus and
// fuzz/regressions through the same function.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.h"
#include "kova/kova.h"
#include "reference.h"

namespace {

// One in-memory file, rewritten for every input; its /proc path opens it
// afresh like any file name.
const std::string& inputPath(const std::uint8_t* data, std::size_t size) {
  static int descriptor = memfd_create("kova-fuzz-input", 0);
  static std::string path = "/proc/self/fd/" + std::to_string(descriptor);
  if (descriptor < 0 || ftruncate(descriptor, 0) != 0 ||
      pwrite(descriptor, data, size, 0) != static_cast<ssize_t>(size))
    std::abort();
  return path;
}

bool sameBits(double** a, double** b, int V, int L) {
  for (int j = 0; j < V; ++j)
    if (std::memcmp(a[j], b[j], static_cast<std::size_t>(L) * sizeof(double)) != 0) return false;
  return true;
}

// The first `count` values in file order (entry i of vectors 0..V-1, then
// entry i + 1) of two sets of V vectors.
bool sameFirstBits(double** a, double** b, int V, std::uint64_t count) {
  for (std::uint64_t p = 0; p < count; ++p) {
    std::size_t j = static_cast<std::size_t>(p % static_cast<std::uint64_t>(V));
    std::size_t i = static_cast<std::size_t>(p / static_cast<std::uint64_t>(V));
    if (std::memcmp(&a[j][i], &b[j][i], sizeof(double)) != 0) return false;
  }
  return true;
}

// One text reader over the file at `path`: whether it read all V x L
// values, how many it read and what it found where it stopped.
struct TextReading {
  bool complete;
  std::uint64_t done;
  std::string found;
};

template <class Reader>
TextReading readText(Reader reader, const char* path, double** set, int V, int L) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) std::abort();
  TextReading reading{false, 0, ""};
  reading.complete = reader(file, set, V, L, &reading.done, &reading.found);
  std::fclose(file);
  return reading;
}

// The readers' failure, "" for none.
template <class Read>
std::string failureOf(Read read) {
  try {
    read();
  } catch (const kova::Error& error) {
    return error.what();
  }
  return "";
}

// A .npy file: the shape from its header, then both readers. A header may
// declare many rows of no values, which the file's size does not bound:
// such shapes are left to the readers' tests.
void readNpy(const char* path) {
  kova::NpyShape shape{0, 0};
  if (!failureOf([&] { kova::readNpyShape(path, &shape); }).empty()) return;
  if (static_cast<long long>(shape.rows) * (shape.columns > 0 ? shape.columns : 1) > (1 << 20))
    return;
  double** samples = nullptr;
  double** dictionary = nullptr;
  std::string sampleFailure =
      failureOf([&] { samples = kova::ReadSample(path, shape.rows, shape.columns); });
  std::string dictionaryFailure =
      failureOf([&] { dictionary = kova::readDictionary(path, shape.rows, shape.columns); });
  if ((samples == nullptr) != (dictionary == nullptr)) std::abort();
  if (samples == nullptr) {
    if (sampleFailure.empty() || sampleFailure != dictionaryFailure) std::abort();
    return;
  }
  if (!sameBits(samples, dictionary, shape.rows, shape.columns)) std::abort();
  kova::clearSample(shape.rows, samples);
  kova::clearDictionary(shape.rows, dictionary);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  int M = 1 + data[0] % 8;
  const char* path = inputPath(data + 1, size - 1).c_str();
  if (size > 1 && data[1] == 0x93) {
    readNpy(path);
    return 0;
  }
  int N = kova::getSampleNumber(path);

  double** plain = kova::InitializeDictionary(N, M);
  double** fast = kova::InitializeDictionary(N, M);
  TextReading expected = readText(kova::readValuesPlain, path, plain, N, M);
  TextReading actual = readText(kova::readValuesFast, path, fast, N, M);
  if (expected.complete != actual.complete || expected.done != actual.done ||
      expected.found != actual.found || !sameFirstBits(plain, fast, N, expected.done))
    std::abort();
  if (expected.complete) {
    kova::firstNonFinite(plain, N, M);
    double** samples = kova::ReadSample(path, N, M);
    double** dictionary = kova::readDictionary(path, N, M);
    if (!sameBits(plain, samples, N, M) || !sameBits(plain, dictionary, N, M)) std::abort();
    kova::clearSample(N, samples);
    kova::clearDictionary(N, dictionary);
  }
  kova::clearDictionary(N, plain);
  kova::clearDictionary(N, fast);
  return 0;
}
