// Trains a small dictionary through the installed library, with dense and
// with sparse codes, and reports a failure as the library raises it.
#include <kova/kova.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main() {
  // Both samples have unit length (0.36 + 0.64 = 1), so zero codes leave half a squared error of
  // 0.5 each, the baseline the exit status compares with.
  double x0[] = {0.6, 0.8}, x1[] = {-0.8, 0.6}, d0[] = {1.0, 0.0}, d1[] = {0.0, 1.0};
  double z0[] = {0.0, 0.0}, z1[] = {0.0, 0.0};
  double* samples[] = {x0, x1};
  double* dictionary[] = {d0, d1};
  double* codes[] = {z0, z1};
  std::vector<int> lists[2];
  kova::TrainingOptions options;
  options.iterations = 20;
  options.seed = 1u;
  kova::trainDecoder(dictionary, {codes, lists}, samples, 2, 2, 2, options);
  double objective = kova::meanObjective(dictionary, samples, codes, 0.13, 2, 2, 2);
  std::printf("objective %.6f (zero codes: 0.5)\n", objective);

  kova::SparseCodes* sparse = kova::newSparseCodes(2, 2);
  kova::EncodingOptions encoding;
  encoding.seed = 1u;
  kova::encodeSamples(dictionary, samples, sparse, 2, 2, 2, encoding);
  bool coded = kova::sparseNonzeros(sparse) > 0;
  kova::releaseSparseCodes(sparse);

  // Rebuilt from the three numbers so that the string macro, the numeric macros and the string
  // returned by the linked library must all agree.
  std::string parts = std::to_string(KOVA_VERSION_MAJOR) + "." +
                      std::to_string(KOVA_VERSION_MINOR) + "." + std::to_string(KOVA_VERSION_PATCH);
  bool versioned = std::strcmp(kova::version(), KOVA_VERSION) == 0 && parts == KOVA_VERSION;
  std::printf("kova %s\n", kova::version());
  try {
    // Expected to throw, so the result is dropped; a normal return falls through to the final
    // return 1.
    kova::readDictionary("/nonexistent/d.txt", 2, 2);
  } catch (const kova::Error& error) {
    std::printf("failure: %s\n", error.what());
    // Exit status 0 needs all four conditions at once; the printed lines show which value was off.
    return objective < 0.5 && coded && versioned && error.kind() == kova::ErrorKind::File ? 0 : 1;
  }
  return 1;
}
