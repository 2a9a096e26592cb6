// The plain loops of coding, dictionary update, objective and text files.
#include "reference.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.h"
#include "kova/kova.h"

namespace kova {

namespace {

// r = dictionary * code - sample over the listed coordinates, each entry
// summed from -x[i] in list order.
void rebuildResidual(double** dictionary, const double* sample, double* residual,
                     const double* code, const std::vector<int>& list, int M) {
  for (int i = 0; i < M; ++i) {
    double r = -sample[i];
    for (int k : list) r = r + dictionary[k][i] * code[k];
    residual[i] = r;
  }
}

void coordinateStep(const double* atom, double* residual, double* code, int k, double lambda, int M,
                    bool nonNegative) {
  double gradient = 0.0;
  for (int i = 0; i < M; ++i) gradient = gradient + residual[i] * atom[i];
  double old = code[k];
  double delta = shrunk(old - gradient, lambda) - old;
  if (nonNegative) delta = nonNegativeChange(old, delta);
  code[k] = old + delta;
  if (delta != 0.0)
    for (int i = 0; i < M; ++i) residual[i] = residual[i] + delta * atom[i];
}

// The working array holds the values not yet taken, ascending; each taken
// value's gap is closed by moving the ones behind it.
void orderByClosingGaps(int* order, int n, int* remaining) {
  for (int v = 0; v < n; ++v) remaining[v] = v;
  for (int t = 0; t < n; ++t) {
    unsigned long long left = static_cast<unsigned long long>(n - t);
    std::size_t p = static_cast<std::size_t>(static_cast<unsigned long long>(order[t]) % left);
    order[t] = remaining[p];
    std::memmove(remaining + p, remaining + p + 1,
                 (static_cast<std::size_t>(n - t) - p - 1) * sizeof(int));
  }
}

void drawOrder(int* order, int n, int* scratch, unsigned* seed) {
  for (int t = 0; t < n; ++t) order[t] = rand_r(seed);
  orderByClosingGaps(order, n, scratch);
}

int firstSweep(double** dictionary, double* residual, double* code, int K, int M, double lambda,
               bool nonNegative, unsigned* seed, int* order, int* scratch, int* visited,
               SweepFilter* /*filter*/) {
  drawOrder(order, K, scratch, seed);
  int count = 0;
  for (int t = 0; t < K; ++t) {
    int k = order[t];
    coordinateStep(dictionary[k], residual, code, k, lambda, M, nonNegative);
    if (code[k] != 0.0) visited[count++] = k;
  }
  return count;
}

void furtherSweeps(double** dictionary, double* residual, double* code, const int* visited,
                   int count, int sweeps, int M, double lambda, bool nonNegative,
                   SweepFilter* /*ahead*/, unsigned /*nextSeed*/) {
  for (int sweep = 0; sweep < sweeps; ++sweep)
    for (int n = 0; n < count; ++n)
      coordinateStep(dictionary[visited[n]], residual, code, visited[n], lambda, M, nonNegative);
}

void updateA(double* first, double* second, const double* code, const std::vector<int>& list) {
  for (int k : list) {
    first[k] = code[k] * code[k] + first[k];
    second[k] = code[k] * code[k] + second[k];
  }
}

void updateWd(double** dictionary, const double* residual, const double* code,
              const double* rateAccumulator, const std::vector<int>& list, int M,
              bool nonNegative) {
  for (int i = 0; i < M; ++i) {
    for (int k : list) {
      double step = (code[k] * residual[i]) * rateOf(rateAccumulator, k);
      double x = dictionary[k][i] - step;
      dictionary[k][i] = (nonNegative && x < 0) ? 0.0 : x;
    }
  }
}

void normalizeWd(double** dictionary, const std::vector<int>& list, int M) {
  if (M == 0) return;
  for (int k : list) {
    double* v = dictionary[k];
    double s = 0.0;
    for (int e = 0; e < M; ++e) s = s + v[e] * v[e];
    double norm = std::sqrt(s);
    if (norm == 0.0) continue;
    for (int e = 0; e < M; ++e) v[e] = v[e] / norm;
  }
}

double denseMeanObjective(double** dictionary, double** samples, double** codes, double lambda,
                          int N, int M, int K) {
  if (N <= 0) return 0.0;
  double total = 0.0;
  for (int s = 0; s < N; ++s) {
    double squares = 0.0;
    for (int i = 0; i < M; ++i) {
      double r = -samples[s][i];
      for (int k = 0; k < K; ++k) r = plus(r, dictionary[k][i] * codes[s][k]);
      squares = plus(squares, r * r);
    }
    double l1 = 0.0;
    for (int k = 0; k < K; ++k) l1 = plus(l1, absolute(codes[s][k]));
    total = plus(total, plus(lambda * l1, squares * 0.5));
  }
  return total / static_cast<double>(N);
}

// After fscanf read a NaN: the form nan(chars) of C's numbers, which the C
// library's fscanf stops short of, taken whole with strtod's value (its
// payload). A "(" not closed by ")" after letters, digits and '_' is left
// where it stands, as strtod leaves it, to start the next value.
void takeNanChars(std::FILE* file, double* value) {
  long afterNan = std::ftell(file);
  int c = std::getc(file);
  if (c != '(') {
    if (c != EOF) std::ungetc(c, file);
    return;
  }
  std::string text = "nan(";
  while ((c = std::getc(file)) != EOF && (std::isalnum(c) || c == '_'))
    text.push_back(static_cast<char>(c));
  if (c != ')') {
    if (afterNan >= 0) std::fseek(file, afterNan, SEEK_SET);
    return;
  }
  *value = std::copysign(std::strtod((text + ")").c_str(), nullptr), *value);
}

}  // namespace

// fscanf("%lf") value by value (nan(chars) whole), and fscanf("%40s") of
// the word where a value fails.
bool readValuesPlain(std::FILE* file, double** set, int V, int L, std::uint64_t* done,
                     std::string* found) {
  for (int i = 0; i < L; ++i) {
    for (int j = 0; j < V; ++j) {
      std::fscanf(file, " ");  // the white space before the value
      long start = std::ftell(file);
      double& value = set[j][i];
      if (std::fscanf(file, "%lf", &value) == 1) {
        if (std::isnan(value)) takeNanChars(file, &value);
        continue;
      }
      *done = static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(V) +
              static_cast<std::uint64_t>(j);
      if (start >= 0) std::fseek(file, start, SEEK_SET);
      *found = kova::describeUnreadable(file);
      return false;
    }
  }
  *done = static_cast<std::uint64_t>(V) * static_cast<std::uint64_t>(L);
  return true;
}

bool writeValuesPlain(std::FILE* file, double** set, int V, int L, int decimals) {
  for (int i = 0; i < L; ++i) {
    for (int j = 0; j < V; ++j)
      if (std::fprintf(file, "%.*lf ", decimals, set[j][i]) < 0) return false;
    if (std::fputc('\n', file) == EOF) return false;
  }
  return true;
}

const Kernels referenceKernels = {"reference", rebuildResidual,   firstSweep,  furtherSweeps,
                                  updateA,     updateWd,          normalizeWd, orderByClosingGaps,
                                  drawOrder,   denseMeanObjective};

}  // namespace kova
