// Writes a sample file built from a known dictionary, for trying kova out
// and for checking that it learns: K zero-mean unit atoms of length M are
// planted, and every sample is a sparse combination of a few of them plus a
// little Gaussian noise. Also writes the planted dictionary, one atom per
// column, in the same text format.
//
// usage: make-example SAMPLES PLANTED [K M N ATOMS_PER_SAMPLE NOISE SEED]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using Matrix = std::vector<std::vector<double>>;  // one inner vector per column

// Zero-mean, unit-length random direction.
std::vector<double> plantedAtom(int M, std::mt19937_64& random) {
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<double> atom(static_cast<std::size_t>(M));
  double mean = 0.0;
  for (double& v : atom) mean += v = gauss(random);
  mean /= M;
  double norm = 0.0;
  for (double& v : atom) {
    v -= mean;
    norm += v * v;
  }
  for (double& v : atom) v /= std::sqrt(norm);
  return atom;
}

bool writeColumns(const char* path, const Matrix& columns, std::size_t length) {
  std::FILE* file = std::fopen(path, "w");
  if (file == nullptr) return false;
  for (std::size_t i = 0; i < length; ++i) {
    for (const std::vector<double>& column : columns) std::fprintf(file, "%.9f ", column[i]);
    std::fputc('\n', file);
  }
  return std::fclose(file) == 0;
}

int argument(int argc, char** argv, int index, int fallback) {
  return argc > index ? std::atoi(argv[index]) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: make-example SAMPLES PLANTED [K M N ATOMS_PER_SAMPLE NOISE SEED]\n");
    return 2;
  }
  int K = argument(argc, argv, 3, 24);
  int M = argument(argc, argv, 4, 64);
  int N = argument(argc, argv, 5, 3000);
  int perSample = argument(argc, argv, 6, 3);
  double noise = argc > 7 ? std::atof(argv[7]) : 0.02;
  std::mt19937_64 random(static_cast<std::mt19937_64::result_type>(argument(argc, argv, 8, 7)));
  if (K < 1 || M < 2 || N < 1 || perSample < 1 || perSample > K || noise < 0) {
    std::fprintf(
        stderr,
        "make-example: need K >= 1, M >= 2, N >= 1, 1 <= ATOMS_PER_SAMPLE <= K, NOISE >= 0\n");
    return 2;
  }

  Matrix planted;
  for (int k = 0; k < K; ++k) planted.push_back(plantedAtom(M, random));

  std::uniform_int_distribution<int> pickAtom(0, K - 1);
  std::uniform_real_distribution<double> magnitude(0.5, 1.5);
  std::bernoulli_distribution negative(0.5);
  std::normal_distribution<double> gauss(0.0, noise);
  Matrix samples;
  for (int s = 0; s < N; ++s) {
    std::vector<double> sample(static_cast<std::size_t>(M), 0.0);
    std::vector<bool> used(static_cast<std::size_t>(K), false);
    for (int a = 0; a < perSample; ++a) {
      std::size_t k;
      do k = static_cast<std::size_t>(pickAtom(random));
      while (used[k]);
      used[k] = true;
      double c = magnitude(random) * (negative(random) ? -1.0 : 1.0);
      for (std::size_t i = 0; i < sample.size(); ++i) sample[i] += c * planted[k][i];
    }
    for (double& v : sample) v += gauss(random);
    samples.push_back(sample);
  }

  std::size_t length = static_cast<std::size_t>(M);
  if (!writeColumns(argv[1], samples, length) || !writeColumns(argv[2], planted, length)) {
    std::perror("make-example");
    return 1;
  }
  return 0;
}
