// The kova command: one training run from a sample file.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "kova.h"

namespace {

// Runs one training from the command line to the saved results. The arguments, or the defaults,
// give the sizes and paths, and the sample count read from the file sets the number of iterations.
// The samples are normalized before the initial dictionary is built from them. Training then works
// on the same dictionary and code arrays that are saved afterwards, so the order of the steps
// matters.
const char* const kUsage =
    "usage: kova [K M SAMPLES FEATURES DICTIONARY]\n"
    "\n"
    "Learns a dictionary of K unit-length atoms of length M from the samples in\n"
    "SAMPLES (one sample per column, M lines), together with a sparse code for\n"
    "every sample. Writes the initial dictionary to RandomPatchDictionary.txt,\n"
    "the learned codes to FEATURES and the learned dictionary to DICTIONARY.\n"
    "\n"
    "With no argument: K = 500, M = 528, SAMPLES = Input.txt,\n"
    "FEATURES = Feature.txt, DICTIONARY = Dictionary.txt.\n"
    "Arguments after the fifth are ignored.\n"
    "\n"
    "Exit status: 0 for a complete run, 1 for a file, data or memory failure,\n"
    "2 for a command line that cannot be used.\n";

// Leaves through std::exit, so callers need no return after it: positiveCount reaches its cast
// only with a value in 1..INT_MAX.
[[noreturn]] void usageError(const std::string& problem) {
  std::fprintf(stderr, "kova: %s\n\n%s", problem.c_str(), kUsage);
  std::exit(kova::kExitUsage);
}

// K and M as strtol reads them: leading digits count, trailing text is
// ignored, text without digits is 0. The run needs at least 1.
int positiveCount(const char* text, const char* name) {
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would reject
  // a good number.
  errno = 0;
  long value = std::strtol(text, nullptr, 10);
  // Where long is 64 bits, 3000000000 raises no ERANGE, and only the INT_MAX test stops the cast
  // from changing it.
  if (errno == ERANGE || value > INT_MAX)
    usageError(std::string(name) + " is too large: '" + text + "'");
  if (value < 1) usageError(std::string(name) + " must be a positive integer, got '" + text + "'");
  return static_cast<int>(value);
}

bool canOpen(const char* path) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Tested before the argument count, which would refuse a lone -h.
  if (argc >= 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::fputs(kUsage, stdout);
    return kova::kExitOk;
  }
  // argc includes the program name, so five arguments make 6. Past this check, argv[1] to argv[5]
  // exist unless the defaults apply.
  if (argc >= 2 && argc < 6)
    usageError("expected no argument or five (K M SAMPLES FEATURES DICTIONARY), got " +
               std::to_string(argc - 1));

  bool defaults = argc == 1;
  int K = defaults ? 500 : positiveCount(argv[1], "K");
  int M = defaults ? 528 : positiveCount(argv[2], "M");
  char* samplePath = kova::stringToChar(defaults ? "Input.txt" : argv[3]);
  char* featurePath = kova::stringToChar(defaults ? "Feature.txt" : argv[4]);
  char* initialDictionaryPath = kova::stringToChar("RandomPatchDictionary.txt");
  char* dictionaryPath = kova::stringToChar(defaults ? "Dictionary.txt" : argv[5]);

  const double lambda = 0.13;
  const int passes = 3;
  const bool nonNegative = false;

  int N = kova::getSampleNumber(samplePath);
  // A count of 0 is blamed on the first line only if the file opens; otherwise the run goes on to
  // ReadSample.
  if (N == 0 && canOpen(samplePath))
    kova::fail(std::string(samplePath) + ": no value on the first line, so there are no samples");
  // Keeps 10 * N within int: the largest N accepted, 214748364, gives 2147483640.
  if (N > INT_MAX / 10)
    kova::fail(std::string(samplePath) + ": " + std::to_string(N) +
               " samples are too many for the iteration count");
  int iterations = 10 * N;

  std::cout << "The number of samples is " << N << std::endl;
  std::cout << "The dimension of each sample is " << M << std::endl;
  std::cout << "The dimension of each sparse code is " << K << std::endl;
  std::cout << "Total number of iterations is " << iterations << std::endl;
  std::cout << "lambda is " << lambda << std::endl;

  std::cout << "Begin to read sample." << std::endl;
  double** samples = kova::ReadSample(samplePath, N, M);
  kova::SampleNormalization(samples, N, M, false);

  std::cout << "Begin to initialize dictionary." << std::endl;
  double** dictionary = kova::GenerateRandomPatchDictionary(K, M, N, samples);
  kova::DictionaryNormalization(K, M, dictionary);
  // Must come before trainDecoder, which is handed this same array.
  kova::saveDictionary(K, M, dictionary, initialDictionaryPath);

  double** codes = kova::FeatureInitialization(K, N);
  std::cout << "Start training " << std::endl;
  kova::trainDecoder(dictionary, codes, samples, lambda, passes, K, N, M, iterations, nonNegative);
  std::cout << "Finish training " << std::endl;

  kova::saveDictionary(K, M, dictionary, dictionaryPath);
  kova::saveFeature(codes, featurePath, K, N);

  // Samples and codes are released by N, one row per sample, the dictionary by K, one row per
  // atom.
  kova::clearSample(N, samples);
  kova::clearFeature(N, codes);
  kova::clearDictionary(K, dictionary);
  delete[] samplePath;
  delete[] featurePath;
  delete[] initialDictionaryPath;
  delete[] dictionaryPath;
  return kova::kExitOk;
}
