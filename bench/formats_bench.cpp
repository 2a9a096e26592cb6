// Reading and writing speed of the file formats on real data: the same
// samples read from a text file and from a .npy file, then the codes of one
// training epoch on them (held sparse) written as a text feature file, .npz,
// .mtx and .npy. Wall time of the best of `repeat` tries each, the file
// sizes, and the ratios. Run by bench/big_data; files go to OUT and are
// removed.
//
// usage: kova-formats-bench SAMPLES.txt SAMPLES.npy K OUT [repeat]
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kova/kova.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long long sizeOf(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? static_cast<long long>(status.st_size) : -1;
}

// The best wall time of `repeat` calls.
template <class Call>
double bestOf(int repeat, Call call) {
  double best = 1e300;
  for (int r = 0; r < repeat; ++r) {
    double start = now();
    call();
    double seconds = now() - start;
    if (seconds < best) best = seconds;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s SAMPLES.txt SAMPLES.npy K OUT [repeat]\n", argv[0]);
    return 2;
  }
  const char* textPath = argv[1];
  const char* npyPath = argv[2];
  int K = std::atoi(argv[3]);
  std::string out = argv[4];
  int repeat = argc > 5 ? std::atoi(argv[5]) : 3;
  try {
    kova::NpyShape shape{0, 0};
    if (!kova::readNpyShape(npyPath, &shape)) {
      std::fprintf(stderr, "%s: not a .npy file\n", npyPath);
      return 1;
    }
    int N = shape.rows, M = shape.columns;
    double** samples = nullptr;
    double textRead = bestOf(repeat, [&] {
      if (samples != nullptr) kova::clearSample(N, samples);
      samples = kova::ReadSample(textPath, N, M);
    });
    double** fromNpy = nullptr;
    double npyRead = bestOf(repeat, [&] {
      if (fromNpy != nullptr) kova::clearSample(N, fromNpy);
      fromNpy = kova::ReadSample(npyPath, N, M);
    });
    for (int s = 0; s < N; ++s)
      if (std::memcmp(samples[s], fromNpy[s], static_cast<std::size_t>(M) * sizeof(double)) != 0) {
        std::fprintf(stderr, "sample %d differs between %s and %s\n", s, textPath, npyPath);
        return 1;
      }
    kova::clearSample(N, fromNpy);
    // What both readers spend on taking the memory of the set (the kernel
    // finding and zeroing its pages), apart from reading.
    double taking = bestOf(repeat, [&] {
      double** set = kova::newVectorSet(N, M, true, "samples");
      kova::clearSample(N, set);
    });
    std::printf("samples: N = %d, M = %d; taking and zeroing their memory alone: %.3f s\n", N, M,
                taking);
    std::printf("read text  %10.3f s  %14lld bytes  %s\n", textRead, sizeOf(textPath), textPath);
    std::printf(
        "read .npy  %10.3f s  %14lld bytes  %s  (%.1fx faster; %.1fx apart from the memory)\n",
        npyRead, sizeOf(npyPath), npyPath, textRead / npyRead,
        (textRead - taking) / (npyRead - taking));

    kova::SampleNormalization(samples, N, M, false);
    double** dictionary = kova::GenerateRandomPatchDictionary(K, M, N, samples, 1);
    kova::DictionaryNormalization(K, M, dictionary);
    kova::SparseCodes* codes = kova::newSparseCodes(N, K);
    kova::TrainingOptions options;
    options.iterations = N;
    options.seed = 1;
    kova::TrainingOutcome trained =
        kova::trainDecoder(dictionary, codes, samples, K, N, M, options);
    std::uint64_t nonzeros = kova::sparseNonzeros(codes);
    std::printf("codes: one epoch, K = %d, %.1f us per coding, %llu nonzeros (%.2f%%)\n", K,
                1e6 * trained.seconds / N, static_cast<unsigned long long>(nonzeros),
                100.0 * static_cast<double>(nonzeros) / (static_cast<double>(N) * K));

    double textWrite = 0, textSize = 0;
    // The writers' "Save Features in" lines come first, the figures after them.
    std::string lines;
    for (const char* extension : {".txt", ".npz", ".mtx", ".npy"}) {
      std::string path = out + "/codes" + extension;
      double seconds = bestOf(repeat, [&] { kova::saveSparseFeature(codes, path.c_str()); });
      long long size = sizeOf(path);
      std::remove(path.c_str());
      char line[256];
      if (std::strcmp(extension, ".txt") == 0) {
        textWrite = seconds;
        textSize = static_cast<double>(size);
        std::snprintf(line, sizeof line, "write %-5s %9.3f s  %14lld bytes\n", extension, seconds,
                      size);
      } else {
        std::snprintf(
            line, sizeof line, "write %-5s %9.3f s  %14lld bytes  (%.1fx faster, %.1fx smaller)\n",
            extension, seconds, size, textWrite / seconds, textSize / static_cast<double>(size));
      }
      lines += line;
    }
    std::fputs(lines.c_str(), stdout);
    kova::releaseSparseCodes(codes);
    kova::clearDictionary(K, dictionary);
    kova::clearSample(N, samples);
  } catch (const kova::Error& error) {
    std::fprintf(stderr, "kova-formats-bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
