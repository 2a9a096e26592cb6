// kova._kova: training, encoding, the objective and the preparation of
// samples on NumPy arrays, for the Python layer kova._api.
//
// The Python layer checks and converts every argument first: arrays arrive
// as C-contiguous float64 of finite values and matching shapes, one vector
// per row, and settings in range. What is left here is what only C++ can
// do: the library's calls with the GIL released (so that calls from several
// threads run at the same time), Ctrl-C and the callback during a run,
// the codes as scipy.sparse matrices, and the library's failures
// (kova::Error) as ValueError, OSError or MemoryError. The caller's arrays
// are only read (but for the accumulator and the statistics that train is
// asked to carry): samples are prepared in a copy, results are new arrays.
// The library keeps no state between calls and prints nothing.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kova/kova.h"

namespace py = pybind11;

namespace {

// C-contiguous float64 arrays, as the Python layer hands them over.
using Matrix = py::array_t<double, py::array::c_style>;

// The Python layer's promise about shapes, kept so that a direct call of
// this module with other arrays raises instead of reading out of bounds.
void requireShape(const Matrix& m, py::ssize_t rows, py::ssize_t columns, const char* name) {
  if (m.ndim() != 2 || m.shape(0) != rows || m.shape(1) != columns)
    throw py::value_error(std::string(name) + " does not have the shape the other arrays imply");
}

int rowCount(const Matrix& m) {
  if (m.ndim() != 2 || m.shape(0) > INT_MAX || m.shape(1) > INT_MAX)
    throw py::value_error("arrays must be 2-D with at most INT_MAX rows and columns");
  return static_cast<int>(m.shape(0));
}

int columnCount(const Matrix& m) {
  rowCount(m);
  return static_cast<int>(m.shape(1));
}

Matrix zeros(py::ssize_t rows, py::ssize_t columns) {
  Matrix m({rows, columns});
  std::fill(m.mutable_data(), m.mutable_data() + m.size(), 0.0);
  return m;
}

// The rows of `m` as a vector set. The library writes only through the rows
// of arrays made here; the caller's arrays are only read.
std::vector<double*> rowsOf(const Matrix& m) {
  std::vector<double*> rows(static_cast<std::size_t>(m.shape(0)));
  for (py::ssize_t i = 0; i < m.shape(0); ++i)
    rows[static_cast<std::size_t>(i)] = const_cast<double*>(m.data(i));
  return rows;
}

// How samples are prepared for training and encoding: each centred (its
// mean subtracted) and scaled to unit length, each step when asked.
struct Preparation {
  bool centre;
  bool scale;
};

// A copy of `samples`, prepared. Needs no GIL once made.
void prepareCopy(const Matrix& samples, const Matrix& prepared, Preparation how) {
  std::copy(samples.data(), samples.data() + samples.size(), const_cast<double*>(prepared.data()));
  std::vector<double*> rows = rowsOf(prepared);
  const int N = rowCount(prepared), M = columnCount(prepared);
  if (how.scale)
    kova::SampleNormalization(rows.data(), N, M, !how.centre);
  else if (how.centre)
    kova::centreSamples(rows.data(), N, M);
}

// Copies a dictionary the library made into `target` and releases it.
void takeDictionary(double** made, const Matrix& target, int K, int M) {
  std::vector<double*> rows = rowsOf(target);
  for (int k = 0; k < K; ++k) std::copy(made[k], made[k] + M, rows[static_cast<std::size_t>(k)]);
  kova::clearDictionary(K, made);
}

// Where the initial dictionary of a training run comes from.
enum class Init { Samples, Nonzero, Random, Given };

Init initKind(const std::string& kind) {
  if (kind == "samples") return Init::Samples;
  if (kind == "nonzero") return Init::Nonzero;
  if (kind == "random") return Init::Random;
  if (kind == "given") return Init::Given;
  throw py::value_error("init_kind must be 'samples', 'nonzero', 'random' or 'given', got '" +
                        kind + "'");
}

// Ctrl-C while the library runs without the GIL: poll() looks at the
// signals a few times a second, taking the GIL for it, and keeps what a
// handler raised (KeyboardInterrupt) for raisePending() once the run is
// over.
class SignalWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // False when the run must stop: a handler raised.
  bool poll(Clock::time_point now) {
    if (now < nextCheck_) return true;
    nextCheck_ = now + kInterval;
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() == 0) return true;
    keep(std::make_exception_ptr(py::error_already_set()));
    return false;
  }
  // Keeps `failure` to be raised after the run (the first one only).
  void keep(std::exception_ptr failure) {
    if (!pending_) pending_ = std::move(failure);
  }
  void raisePending() const {
    if (pending_) std::rethrow_exception(pending_);
  }

 private:
  static constexpr std::chrono::milliseconds kInterval{250};
  Clock::time_point nextCheck_ = Clock::now() + kInterval;
  std::exception_ptr pending_;
};

// Watches a training run while the GIL is released: the signals as
// SignalWatch does, and after every epoch it prints the epoch (verbose) and
// calls callback(epoch, mean objective). A Python exception from either
// stops the run, and raisePending() raises it once the run has returned.
class TrainingWatch {
 public:
  using Clock = SignalWatch::Clock;

  TrainingWatch(py::object callback, bool verbose, int epochs)
      : callback_(std::move(callback)), verbose_(verbose), epochs_(epochs) {}

  // The mean objective is computed after every epoch only for someone to see.
  bool wantsObjective() const { return verbose_ || !callback_.is_none(); }

  // The observer of the run, on the training thread.
  bool observe(const kova::TrainingProgress& progress) {
    const Clock::time_point now = Clock::now();
    if (!signals_.poll(now)) return false;
    if (!progress.epochEnded || !wantsObjective()) return true;
    py::gil_scoped_acquire gil;
    try {
      reportEpoch(progress, now);
    } catch (...) {
      signals_.keep(std::current_exception());
      return false;
    }
    return true;
  }

  void raisePending() const { signals_.raisePending(); }

 private:
  void reportEpoch(const kova::TrainingProgress& progress, Clock::time_point now) const {
    const unsigned long long epoch = progress.done / progress.perEpoch;
    if (verbose_) {
      const double seconds = std::chrono::duration<double>(now - start_).count();
      py::print(py::str("epoch {} of {}: mean objective {:.6f} ({:.1f} s)")
                    .format(epoch, epochs_, progress.meanObjective, seconds),
                py::arg("flush") = true);
    }
    if (!callback_.is_none()) callback_(epoch, progress.meanObjective);
  }

  py::object callback_;
  bool verbose_;
  int epochs_;
  Clock::time_point start_ = Clock::now();
  SignalWatch signals_;
};

// Codes held sparse, released on every way out.
struct ReleaseCodes {
  void operator()(kova::SparseCodes* codes) const { kova::releaseSparseCodes(codes); }
};
using HeldCodes = std::unique_ptr<kova::SparseCodes, ReleaseCodes>;

// The sparse codes as a scipy.sparse.csr_matrix of shape (N, K): indices
// and row pointers of int32 as scipy makes them (int64 past 2**31 - 1
// nonzeros).
template <class Index>
py::object csrOf(const kova::SparseCodes* codes, std::size_t nonzeros) {
  py::array_t<double> data(static_cast<py::ssize_t>(nonzeros));
  py::array_t<Index> indices(static_cast<py::ssize_t>(nonzeros)), indptr(codes->N + 1);
  double* value = data.mutable_data();
  Index* index = indices.mutable_data();
  Index* pointer = indptr.mutable_data();
  std::size_t at = 0;
  pointer[0] = 0;
  for (int s = 0; s < codes->N; ++s) {
    const int* coordinates = kova::sparseIndices(codes, s);
    const double* values = kova::sparseValues(codes, s);
    for (int n = 0; n < kova::sparseCount(codes, s); ++n, ++at) {
      index[at] = static_cast<Index>(coordinates[n]);
      value[at] = values[n];
    }
    pointer[s + 1] = static_cast<Index>(at);
  }
  return py::module_::import("scipy.sparse")
      .attr("csr_matrix")(py::make_tuple(data, indices, indptr),
                          py::arg("shape") = py::make_tuple(codes->N, codes->K));
}

py::object csrMatrix(const kova::SparseCodes* codes) {
  std::uint64_t nonzeros = kova::sparseNonzeros(codes);
  if (nonzeros > INT32_MAX) return csrOf<std::int64_t>(codes, nonzeros);
  return csrOf<std::int32_t>(codes, nonzeros);
}

// The N codes of K values that a call makes: an (N, K) array with its
// nonzero index lists, or codes held sparse and returned as a csr_matrix.
class CodesMade {
 public:
  CodesMade(int N, int K, bool sparse)
      : dense_(zeros(sparse ? 0 : N, K)),
        rows_(rowsOf(dense_)),
        lists_(static_cast<std::size_t>(sparse ? 0 : N)),
        held_(sparse ? kova::newSparseCodes(N, K) : nullptr) {}

  kova::Codes destination() {
    return held_ ? kova::Codes(held_.get()) : kova::Codes(rows_.data(), lists_.data());
  }
  py::object result() const { return held_ ? csrMatrix(held_.get()) : py::object(dense_); }

 private:
  Matrix dense_;
  std::vector<double*> rows_;
  std::vector<std::vector<int>> lists_;
  HeldCodes held_;
};

// The statistics update's statistics of a call's `statistics` dict: empty
// (fresh statistics) or "A" (K x K), "B" (K x M) and "batches" (t) as an
// earlier call left them.
kova::BatchStatistics statisticsOf(const py::dict& given, int K, int M) {
  kova::BatchStatistics statistics;
  if (given.empty()) return statistics;
  Matrix A = given["A"].cast<Matrix>(), B = given["B"].cast<Matrix>();
  requireShape(A, K, K, "statistics['A']");
  requireShape(B, K, M, "statistics['B']");
  statistics.A.assign(A.data(), A.data() + A.size());
  statistics.B.assign(B.data(), B.data() + B.size());
  statistics.batches = given["batches"].cast<unsigned long long>();
  return statistics;
}

// The statistics as a run left them, into the caller's dict (new arrays).
void returnStatistics(const kova::BatchStatistics& statistics, py::dict& into, int K, int M) {
  if (statistics.batches == 0) return;
  Matrix A({K, K}), B({K, M});
  std::copy(statistics.A.begin(), statistics.A.end(), A.mutable_data());
  std::copy(statistics.B.begin(), statistics.B.end(), B.mutable_data());
  into["A"] = A;
  into["B"] = B;
  into["batches"] = py::int_(statistics.batches);
}

py::tuple train(const Matrix& samples, int K, const std::string& initKindName,
                const py::object& init, double alpha, long long iterations, int passes,
                unsigned seed, bool nonNegative, bool centre, bool scale,
                const py::object& accumulator, const py::object& callback, bool verbose,
                bool sparse, bool resampleUnused, double tol, const py::object& epochObjectives,
                int batchSize, int threads, unsigned long long firstEpoch,
                const std::string& update, const py::object& statistics) {
  const int N = rowCount(samples), M = columnCount(samples);
  const Init kind = initKind(initKindName);
  Matrix dictionary({K, M});
  if (kind == Init::Given) {
    Matrix given = init.cast<Matrix>();
    requireShape(given, K, M, "init");
    std::copy(given.data(), given.data() + given.size(), dictionary.mutable_data());
  }
  double* rates = nullptr;
  if (!accumulator.is_none()) {
    // The caller's own array, updated in place: no conversion.
    if (!py::isinstance<py::array_t<double>>(accumulator))
      throw py::value_error("accumulator must be a float64 array");
    auto a = py::reinterpret_borrow<py::array_t<double>>(accumulator);
    if (a.ndim() != 1 || a.shape(0) != K || !a.writeable() || (a.flags() & py::array::c_style) == 0)
      throw py::value_error("accumulator must be a writable contiguous float64 array of K values");
    rates = a.mutable_data();
  }
  Matrix prepared({N, M});
  CodesMade codes(N, K, sparse);
  std::vector<double*> sampleRows = rowsOf(prepared), atomRows = rowsOf(dictionary);
  const long long epochs = iterations / N;
  TrainingWatch watch(callback, verbose, static_cast<int>(epochs));
  kova::TrainingOptions options;
  options.iterations = iterations;
  options.lambda = alpha;
  options.passes = passes;
  options.nonNegative = nonNegative;
  options.seed = seed;
  options.monitor = watch.wantsObjective();
  options.accumulator = rates;
  options.resampleUnused = resampleUnused;
  options.tol = tol;
  // Each epoch's mean objective, summed as it ran: kept for the caller.
  std::vector<double> path;
  options.observer = [&watch, &path](const kova::TrainingProgress& progress) {
    if (progress.epochEnded) path.push_back(progress.epochObjective);
    return watch.observe(progress);
  };
  options.batch = batchSize;
  options.threads = threads;
  options.firstEpoch = firstEpoch;
  if (update != "steps" && update != "statistics")
    throw py::value_error("update must be 'steps' or 'statistics', got '" + update + "'");
  options.update =
      update == "statistics" ? kova::BatchUpdate::statistics : kova::BatchUpdate::steps;
  kova::BatchStatistics carried;
  py::dict carriedInto;
  if (!statistics.is_none()) {
    carriedInto = statistics.cast<py::dict>();
    carried = statisticsOf(carriedInto, K, M);
    options.statistics = &carried;
  }
  int zeroAtoms = 0;
  {
    py::gil_scoped_release release;
    prepareCopy(samples, prepared, {centre, scale});
    if (kind == Init::Samples)
      takeDictionary(kova::GenerateRandomPatchDictionary(K, M, N, sampleRows.data(), seed),
                     dictionary, K, M);
    if (kind == Init::Nonzero)
      takeDictionary(kova::GenerateNonzeroPatchDictionary(K, M, N, sampleRows.data(), seed),
                     dictionary, K, M);
    if (kind == Init::Random)
      takeDictionary(kova::GenerateRandomDictionary(K, M, seed), dictionary, K, M);
    kova::DictionaryNormalization(K, M, atomRows.data());
    zeroAtoms = kova::countZeroVectors(atomRows.data(), K, M);
    kova::trainDecoder(atomRows.data(), codes.destination(), sampleRows.data(), K, N, M, options);
  }
  if (options.statistics != nullptr) returnStatistics(carried, carriedInto, K, M);
  watch.raisePending();
  if (!epochObjectives.is_none())
    for (double value : path) epochObjectives.attr("append")(value);
  if (zeroAtoms > 0)
    py::module_::import("warnings")
        .attr("warn")(
            std::to_string(zeroAtoms) + " of " + std::to_string(K) + " initial atoms are zero (" +
                (kind == Init::Given ? "in init"
                                     : "drawn from samples that are zero once prepared") +
                "): a zero atom is never used and never moves; resample_unused=True replaces atoms "
                "that no code uses" +
                (kind == Init::Given ? "" : ", and init='nonzero' draws only nonzero samples"),
            py::handle(PyExc_RuntimeWarning), 3);
  return py::make_tuple(dictionary, codes.result());
}

py::object encode(const Matrix& samples, const Matrix& dictionary, double alpha, double tol,
                  int maxCodings, int passes, bool nonNegative, bool centre, bool scale,
                  unsigned seed, unsigned long long start, int threads, bool sparse) {
  const int N = rowCount(samples), M = columnCount(samples), K = rowCount(dictionary);
  requireShape(dictionary, K, M, "dictionary");
  // The coordinate step takes unit-length atoms: scaled in a copy.
  Matrix atoms({K, M});
  std::copy(dictionary.data(), dictionary.data() + dictionary.size(), atoms.mutable_data());
  Matrix prepared({N, M});
  CodesMade codes(N, K, sparse);
  std::vector<double*> sampleRows = rowsOf(prepared), atomRows = rowsOf(atoms);
  SignalWatch signals;
  kova::EncodingOptions options;
  options.lambda = alpha;
  options.passes = passes;
  options.nonNegative = nonNegative;
  options.tol = tol;
  options.maxCodings = maxCodings;
  options.seed = seed;
  options.firstIndex = start;
  options.threads = threads;
  options.observer = [&signals](const kova::EncodingProgress&) {
    return signals.poll(SignalWatch::Clock::now());
  };
  {
    py::gil_scoped_release release;
    prepareCopy(samples, prepared, {centre, scale});
    kova::DictionaryNormalization(K, M, atomRows.data());
    kova::encodeSamples(atomRows.data(), sampleRows.data(), codes.destination(), K, N, M, options);
  }
  signals.raisePending();
  return codes.result();
}

double objective(const Matrix& samples, const Matrix& dictionary, const Matrix& codes,
                 double alpha) {
  const int N = rowCount(samples), M = columnCount(samples), K = rowCount(dictionary);
  requireShape(dictionary, K, M, "dictionary");
  requireShape(codes, N, K, "codes");
  std::vector<double*> sampleRows = rowsOf(samples), atomRows = rowsOf(dictionary),
                       codeRows = rowsOf(codes);
  py::gil_scoped_release release;
  return kova::meanObjective(atomRows.data(), sampleRows.data(), codeRows.data(), alpha, N, M, K);
}

Matrix normalize(const Matrix& samples, bool centre, bool scale) {
  Matrix prepared({static_cast<py::ssize_t>(rowCount(samples)),
                   static_cast<py::ssize_t>(columnCount(samples))});
  {
    py::gil_scoped_release release;
    prepareCopy(samples, prepared, {centre, scale});
  }
  return prepared;
}

// ---- Training in pieces, for kova.dask.train ------------------------------

using Indices = py::array_t<std::int32_t, py::array::c_style>;
using Offsets = py::array_t<std::int64_t, py::array::c_style>;

// Codes given as CSR arrays (offsets, coordinates, values) for n codes of
// length K, checked as far as the library relies on them.
void requireCodes(const Offsets& starts, const Indices& indices, const py::array_t<double>& values,
                  int n, int K) {
  if (starts.ndim() != 1 || starts.shape(0) != n + 1)
    throw py::value_error("the code offsets do not fit the samples");
  const std::int64_t* at = starts.data();
  if (at[0] != 0 || at[n] != indices.size() || values.size() != indices.size())
    throw py::value_error("the code offsets do not fit the coordinates and values");
  for (int j = 0; j < n; ++j) {
    if (at[j + 1] < at[j]) throw py::value_error("the code offsets must not fall");
    for (std::int64_t e = at[j]; e < at[j + 1]; ++e) {
      std::int32_t k = indices.data()[e];
      if (k < 0 || k >= K || (e > at[j] && k <= indices.data()[e - 1]))
        throw py::value_error("a code's coordinates must ascend within 0..K-1");
    }
  }
}

// The codes of samples [start, start + n) of a batch run coded in epoch
// `epoch` against `dictionary`, warm from the codes given (CSR), as
// (offsets, coordinates, values, residuals, objectives). The samples are
// prepared and the dictionary taken as it is: the bits are those of the
// run's own coding.
py::tuple codeBatch(const Matrix& samples, const Matrix& dictionary, const Offsets& starts,
                    const Indices& indices, const py::array_t<double>& values, double alpha,
                    int passes, bool nonNegative, unsigned seed, unsigned long long epoch,
                    unsigned long long start, int threads) {
  const int n = rowCount(samples), M = columnCount(samples), K = rowCount(dictionary);
  requireShape(dictionary, K, M, "dictionary");
  requireCodes(starts, indices, values, n, K);
  HeldCodes held(kova::newSparseCodes(n, K));
  std::vector<double> code(static_cast<std::size_t>(K), 0.0);
  std::vector<int> list;
  for (int j = 0; j < n; ++j) {
    list.assign(indices.data() + starts.data()[j], indices.data() + starts.data()[j + 1]);
    for (std::size_t e = 0; e < list.size(); ++e)
      code[static_cast<std::size_t>(list[e])] =
          values.data()[starts.data()[j] + static_cast<std::int64_t>(e)];
    kova::storeSparseCode(held.get(), j, code.data(), list);
    kova::clearListed(code.data(), list);
  }
  Matrix residuals({n, M});
  py::array_t<double> objectives(n);
  std::vector<double*> sampleRows = rowsOf(samples), atomRows = rowsOf(dictionary);
  kova::TrainingOptions options;
  options.lambda = alpha;
  options.passes = passes;
  options.nonNegative = nonNegative;
  options.seed = seed;
  options.threads = threads;
  {
    py::gil_scoped_release release;
    kova::codeBatch(atomRows.data(), sampleRows.data(), held.get(), K, n, M, epoch, start, options,
                    residuals.mutable_data(), objectives.mutable_data());
  }
  py::object csr = csrOf<std::int32_t>(held.get(), kova::sparseNonzeros(held.get()));
  Offsets offsets = csr.attr("indptr").attr("astype")("int64");
  return py::make_tuple(offsets, csr.attr("indices"), csr.attr("data"), residuals, objectives);
}

// The update of a batch from its codings, in sample order, applied in place
// to `dictionary` and the two accumulators.
void updateBatch(const py::array_t<double>& dictionary, const py::array_t<double>& rates,
                 const py::array_t<double>& squares, const Offsets& starts, const Indices& indices,
                 const py::array_t<double>& values, const Matrix& residuals, bool nonNegative,
                 int threads) {
  auto atoms = py::reinterpret_borrow<Matrix>(dictionary);
  if (!py::isinstance<Matrix>(dictionary) || !dictionary.writeable())
    throw py::value_error("dictionary must be a writable C-contiguous float64 array");
  const int K = rowCount(atoms), M = columnCount(atoms), n = rowCount(residuals);
  requireShape(residuals, n, M, "residuals");
  for (const py::array_t<double>* a : {&rates, &squares})
    if (a->ndim() != 1 || a->shape(0) != K || !a->writeable() ||
        (a->flags() & py::array::c_style) == 0)
      throw py::value_error(
          "the accumulators must be writable contiguous float64 arrays of K values");
  requireCodes(starts, indices, values, n, K);
  std::vector<double*> atomRows = rowsOf(atoms);
  kova::BatchCodings codings;
  codings.count = n;
  codings.starts = starts.data();
  codings.indices = indices.data();
  codings.values = values.data();
  codings.residuals = residuals.data();
  double* rateValues = const_cast<double*>(rates.data());
  double* squareValues = const_cast<double*>(squares.data());
  py::gil_scoped_release release;
  kova::updateFromBatch(atomRows.data(), K, M, rateValues, squareValues, codings, nonNegative,
                        threads);
}

// The rows that the initial dictionary of train copies (init None).
Indices patchIndices(int K, int N, unsigned seed) {
  Indices drawn(K);
  kova::randomPatchIndices(K, N, seed, drawn.mutable_data());
  return drawn;
}

// The atoms that train draws for init 'random', before their scaling.
Matrix randomDictionary(int K, int M, unsigned seed) {
  Matrix atoms({K, M});
  takeDictionary(kova::GenerateRandomDictionary(K, M, seed), atoms, K, M);
  return atoms;
}

}  // namespace

PYBIND11_MODULE(_kova, m) {
  m.doc() = "The library under kova's Python layer (kova._api), on checked arrays.";
  m.attr("__version__") = kova::version();

  // The library's failures as Python's own exceptions.
  // By value: pybind11 takes a translator of type void (*)(std::exception_ptr).
  // NOLINTNEXTLINE(performance-unnecessary-value-param)
  py::register_exception_translator([](std::exception_ptr failure) {
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const kova::Error& error) {
      switch (error.kind()) {
        case kova::ErrorKind::Memory:
          PyErr_SetString(PyExc_MemoryError, error.what());
          return;
        case kova::ErrorKind::File:
          PyErr_SetString(PyExc_OSError, error.what());
          return;
        case kova::ErrorKind::Input:
          PyErr_SetString(PyExc_ValueError, error.what());
          return;
      }
    }
  });

  m.def("train", &train, py::arg("samples"), py::arg("n_components"), py::arg("init_kind"),
        py::arg("init"), py::arg("alpha"), py::arg("iterations"), py::arg("passes"),
        py::arg("seed"), py::arg("non_negative"), py::arg("centre"), py::arg("scale"),
        py::arg("accumulator"), py::arg("callback"), py::arg("verbose"), py::arg("sparse"),
        py::arg("resample_unused"), py::arg("tol"), py::arg("epoch_objectives"),
        py::arg("batch_size"), py::arg("threads"), py::arg("first_epoch"), py::arg("update"),
        py::arg("statistics"), "kova.train on checked arguments: (dictionary, codes).");
  m.def("code_batch", &codeBatch, py::arg("samples"), py::arg("dictionary"), py::arg("indptr"),
        py::arg("indices"), py::arg("values"), py::arg("alpha"), py::arg("passes"),
        py::arg("non_negative"), py::arg("seed"), py::arg("epoch"), py::arg("start"),
        py::arg("threads"),
        "One piece of a batch coded: (indptr, indices, values, residuals, objectives).");
  m.def("update_batch", &updateBatch, py::arg("dictionary"), py::arg("rates"), py::arg("squares"),
        py::arg("indptr"), py::arg("indices"), py::arg("values"), py::arg("residuals"),
        py::arg("non_negative"), py::arg("threads"), "A batch's update, in place.");
  m.def("patch_indices", &patchIndices, py::arg("n_components"), py::arg("n_samples"),
        py::arg("seed"), "The rows the initial dictionary of train copies.");
  m.def("random_dictionary", &randomDictionary, py::arg("n_components"), py::arg("n_features"),
        py::arg("seed"), "The atoms of train's init 'random', before their scaling.");
  m.def("encode", &encode, py::arg("samples"), py::arg("dictionary"), py::arg("alpha"),
        py::arg("tol"), py::arg("max_codings"), py::arg("passes"), py::arg("non_negative"),
        py::arg("centre"), py::arg("scale"), py::arg("seed"), py::arg("start"), py::arg("threads"),
        py::arg("sparse"), "kova.encode on checked arguments: the codes.");
  m.def("objective", &objective, py::arg("samples"), py::arg("dictionary"), py::arg("codes"),
        py::arg("alpha"), "kova.objective on checked arguments.");
  m.def("normalize", &normalize, py::arg("samples"), py::arg("centre"), py::arg("scale"),
        "kova.normalize on checked arguments: a prepared copy.");
}
