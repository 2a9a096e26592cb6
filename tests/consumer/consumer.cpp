// Trains a small dictionary through the installed library and reports a
// failure as the library raises it.
#include <kova/kova.h>

#include <cstdio>

int main() {
  double x0[] = {0.6, 0.8}, x1[] = {-0.8, 0.6}, d0[] = {1.0, 0.0}, d1[] = {0.0, 1.0};
  double z0[] = {0.0, 0.0}, z1[] = {0.0, 0.0};
  double* samples[] = {x0, x1};
  double* dictionary[] = {d0, d1};
  double* codes[] = {z0, z1};
  kova::trainDecoder(dictionary, codes, samples, 0.13, 3, 2, 2, 2, 20, false, 1u);
  double objective = kova::meanObjective(dictionary, samples, codes, 0.13, 2, 2, 2);
  std::printf("objective %.6f (zero codes: 0.5)\n", objective);
  try {
    kova::readDictionary("/nonexistent/d.txt", 2, 2);
  } catch (const kova::Error& error) {
    std::printf("failure: %s\n", error.what());
    return objective < 0.5 && error.kind() == kova::ErrorKind::File ? 0 : 1;
  }
  return 1;
}
