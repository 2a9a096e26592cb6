// The kernels of a training run, plain reference loops against the fast
// ones on the same inputs, at the default shape (K = 500, M = 528) and a
// patch-like shape (K = 256, M = 64). Every benchmark is registered once per
// table (reference, portable, avx2 where the processor has it), so one run
// prints them side by side.
//
//   build/kova-bench [--benchmark_filter=REGEX] [--benchmark_min_time=SECONDS]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "internal.h"
#include "kernels.h"
#include "kova/kova.h"
#include "reference.h"

namespace {

// A unit-length random dictionary, a sample made of a few of its atoms (then
// centred and scaled as a run does), the sample's code after one coding and
// its residual: the state in which a training run calls the kernels.
struct Problem {
  int K, M;
  double** dictionary;
  double* sample;
  double* code;
  double* residual;
  std::vector<int> list;
  std::vector<int> order;
  std::vector<int> draws;

  Problem(int k, int m) : K(k), M(m) {
    std::mt19937_64 random(42);
    std::normal_distribution<double> gauss(0.0, 1.0);
    dictionary = kova::InitializeDictionary(K, M);
    for (int a = 0; a < K; ++a)
      for (int i = 0; i < M; ++i) dictionary[a][i] = gauss(random);
    kova::DictionaryNormalization(K, M, dictionary);
    sample = new double[static_cast<std::size_t>(M)]();
    for (int a = 0; a < 5; ++a)
      for (int i = 0; i < M; ++i) sample[i] += gauss(random) * dictionary[(a * 97) % K][i];
    for (int i = 0; i < M; ++i) sample[i] += 0.05 * gauss(random);
    kova::SampleNormalization(&sample, 1, M, false);  // centred and unit length, as in a run
    code = new double[static_cast<std::size_t>(K)]();
    residual = new double[static_cast<std::size_t>(M)];
    kova::setVisitingSeed(7);
    kova::UpdateFeature(dictionary, sample, residual, code, list, 0.13, 3, K, M, false);
    for (int t = 0; t < K; ++t) draws.push_back(static_cast<int>(random() % 2147483648u));
    order = draws;
    kova::orderFromDraws(order.data(), K);
  }
  ~Problem() {
    kova::clearDictionary(K, dictionary);
    delete[] sample;
    delete[] code;
    delete[] residual;
  }
};

Problem& problem(int K, int /*M*/) {
  static Problem wide(500, 528), patch(256, 64);
  return K == 500 ? wide : patch;
}

void firstSweep(benchmark::State& state, const kova::Kernels* table, int K, int M, bool filtered) {
  Problem& p = problem(K, M);
  std::vector<double> code(static_cast<std::size_t>(K)), residual(static_cast<std::size_t>(M));
  std::vector<int> visited(static_cast<std::size_t>(K));
  std::vector<int> order(static_cast<std::size_t>(K)), scratch(kova::orderScratchInts(K));
  kova::SweepFilter* filter = filtered ? kova::takeSweepFilter(p.dictionary, K, M) : nullptr;
  unsigned seed = 7;
  for (auto _ : state) {
    // A warm start, as in every epoch after the first.
    std::copy(p.code, p.code + K, code.begin());
    table->rebuildResidual(p.dictionary, p.sample, residual.data(), code.data(), p.list, M);
    benchmark::DoNotOptimize(table->firstSweep(p.dictionary, residual.data(), code.data(), K, M,
                                               0.13, false, &seed, order.data(), scratch.data(),
                                               visited.data(), filter));
  }
  kova::releaseSweepFilter(filter);
}

// The exact blocked gradients, and with the fixed-point filter (which
// the plain loops ignore).
void FirstSweep(benchmark::State& state, const kova::Kernels* table, int K, int M) {
  firstSweep(state, table, K, M, false);
}
void FirstSweepFiltered(benchmark::State& state, const kova::Kernels* table, int K, int M) {
  firstSweep(state, table, K, M, true);
}

void FurtherSweeps(benchmark::State& state, const kova::Kernels* table, int K, int M) {
  Problem& p = problem(K, M);
  std::vector<double> code(static_cast<std::size_t>(K)), residual(static_cast<std::size_t>(M));
  for (auto _ : state) {
    std::copy(p.code, p.code + K, code.begin());
    std::copy(p.residual, p.residual + M, residual.begin());
    table->furtherSweeps(p.dictionary, residual.data(), code.data(), p.list.data(),
                         static_cast<int>(p.list.size()), 2, M, 0.13, false, nullptr, 0);
    benchmark::DoNotOptimize(code.data());
  }
}

void RebuildResidual(benchmark::State& state, const kova::Kernels* table, int K, int M) {
  Problem& p = problem(K, M);
  std::vector<double> residual(static_cast<std::size_t>(M));
  for (auto _ : state) {
    table->rebuildResidual(p.dictionary, p.sample, residual.data(), p.code, p.list, M);
    benchmark::DoNotOptimize(residual.data());
  }
}

void DictionaryStep(benchmark::State& state, const kova::Kernels* table, int K, int M) {
  // UpdateWd, Update_A and NormalizeWd on the listed atoms, on a copy.
  Problem& p = problem(K, M);
  double** copy = kova::InitializeDictionary(K, M);
  for (int a = 0; a < K; ++a) std::copy(p.dictionary[a], p.dictionary[a] + M, copy[a]);
  std::vector<double> A(static_cast<std::size_t>(K), 1.0), A_Copy(static_cast<std::size_t>(K), 2.0);
  for (auto _ : state) {
    table->updateA(A_Copy.data(), A.data(), p.code, p.list);
    table->updateWd(copy, p.residual, p.code, A_Copy.data(), p.list, M, false);
    table->normalizeWd(copy, p.list, M);
    benchmark::DoNotOptimize(copy[p.list.empty() ? 0 : p.list[0]]);
  }
  kova::clearDictionary(K, copy);
}

void VisitingOrder(benchmark::State& state, const kova::Kernels* table, int K, int M) {
  Problem& p = problem(K, M);
  std::vector<int> order(static_cast<std::size_t>(K)), scratch(kova::orderScratchInts(K));
  for (auto _ : state) {
    std::copy(p.draws.begin(), p.draws.end(), order.begin());
    table->orderFromDraws(order.data(), K, scratch.data());
    benchmark::DoNotOptimize(order.data());
  }
}

void DrawnOrder(benchmark::State& state, const kova::Kernels* table, int K, int /*M*/) {
  std::vector<int> order(static_cast<std::size_t>(K)), scratch(kova::orderScratchInts(K));
  unsigned seed = 7;
  for (auto _ : state) {
    table->drawOrder(order.data(), K, scratch.data(), &seed);
    benchmark::DoNotOptimize(order.data());
  }
}

void DecodeError(benchmark::State& state, const kova::Kernels* table, int K, int M) {
  // 64 samples with the same code, the objective's cost per sample times 64.
  Problem& p = problem(K, M);
  std::vector<double*> samples(64, p.sample), codes(64, p.code);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        table->meanObjective(p.dictionary, samples.data(), codes.data(), 0.13, 64, M, K));
}

// Reading and writing a dictionary file of the shape: written once by the
// plain writer, then read and written by the plain text reader and writer
// beside the plain table, the fast ones beside a fast table.
void TextFile(benchmark::State& state, const kova::Kernels* table, int K, int M, bool reading,
              int decimals) {
  Problem& p = problem(K, M);
  std::string path = "/tmp/kova-bench-" + std::to_string(K) + "-" + std::to_string(decimals);
  std::FILE* file = std::fopen(path.c_str(), "w");
  kova::writeValuesPlain(file, p.dictionary, K, M, decimals);
  bool plain = table == &kova::referenceKernels;
  auto read = plain ? kova::readValuesPlain : kova::readValuesFast;
  auto write = plain ? kova::writeValuesPlain : kova::writeValuesFast;
  std::fclose(file);
  double** set = kova::InitializeDictionary(K, M);
  for (auto _ : state) {
    file = std::fopen(path.c_str(), reading ? "r" : "w");
    std::uint64_t done = 0;
    std::string found;
    bool ok =
        reading ? read(file, set, K, M, &done, &found) : write(file, p.dictionary, K, M, decimals);
    std::fclose(file);
    if (!ok) state.SkipWithError("text file kernel failed");
  }
  state.SetItemsProcessed(state.iterations() * K * M);
  kova::clearDictionary(K, set);
  std::remove(path.c_str());
}

void ReadValues(benchmark::State& state, const kova::Kernels* table, int K, int M) {
  TextFile(state, table, K, M, true, 15);
}
void WriteDictionary(benchmark::State& state, const kova::Kernels* table, int K, int M) {
  TextFile(state, table, K, M, false, 50);
}
void WriteFeatures(benchmark::State& state, const kova::Kernels* table, int K, int M) {
  TextFile(state, table, K, M, false, 15);
}

using Kernel = void (*)(benchmark::State&, const kova::Kernels*, int, int);

int registerAll() {
  std::vector<const kova::Kernels*> tables{&kova::referenceKernels, &kova::fastKernels(false)};
  if (kova::avx2Available()) tables.push_back(&kova::fastKernels(true));
  const std::pair<const char*, Kernel> kernels[] = {
      {"FirstSweep", FirstSweep},         {"FirstSweepFiltered", FirstSweepFiltered},
      {"FurtherSweeps", FurtherSweeps},   {"RebuildResidual", RebuildResidual},
      {"DictionaryStep", DictionaryStep}, {"VisitingOrder", VisitingOrder},
      {"DrawnOrder", DrawnOrder},         {"DecodeError", DecodeError},
      {"ReadValues", ReadValues},         {"WriteDictionary", WriteDictionary},
      {"WriteFeatures", WriteFeatures}};
  for (auto [name, kernel] : kernels)
    for (auto [K, M] : {std::pair{500, 528}, std::pair{256, 64}})
      for (const kova::Kernels* table : tables)
        benchmark::RegisterBenchmark((std::string(name) + "/K" + std::to_string(K) + "_M" +
                                      std::to_string(M) + "/" + table->name)
                                         .c_str(),
                                     kernel, table, K, M);
  return 0;
}

const int registered = registerAll();

}  // namespace

BENCHMARK_MAIN();
