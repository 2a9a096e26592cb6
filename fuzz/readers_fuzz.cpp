// libFuzzer target for the sample counter and the matrix readers.
//
// The first byte of an input chooses the vector length M (1 to 8), the rest
// is the file. As in a run, the sample counter gives N from the first line.
// When all N x M values can be read, ReadSample and readDictionary must
// read exactly the same bits; otherwise the failure is described as a run
// would describe it. A file that begins as a .npy file gives its shape from
// its header instead (M is then unused), and both readers must give the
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
  if (static_cast<long long>(shape.rows) * (shape.columns > 0 ? shape.columns : 1) > (1 << 20)) return;
  double** samples = nullptr;
  double** dictionary = nullptr;
  std::string sampleFailure = failureOf([&] { samples = kova::ReadSample(path, shape.rows, shape.columns); });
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

  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) std::abort();
  double** values = kova::InitializeDictionary(N, M);
  std::uint64_t expected = static_cast<std::uint64_t>(N) * static_cast<std::uint64_t>(M);
  if (kova::readValues(file, values, N, M) < expected) {
    kova::describeUnreadable(file);
  } else {
    kova::firstNonFinite(values, N, M);
    double** samples = kova::ReadSample(path, N, M);
    double** dictionary = kova::readDictionary(path, N, M);
    if (!sameBits(values, samples, N, M) || !sameBits(values, dictionary, N, M)) std::abort();
    kova::clearSample(N, samples);
    kova::clearDictionary(N, dictionary);
  }
  std::fclose(file);
  kova::clearDictionary(N, values);
  return 0;
}
