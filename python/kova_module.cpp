// kova._kova: training, encoding and the objective on NumPy arrays.
//
// Arrays hold one sample per row. Every argument is checked here first and
// a bad one raises ValueError (TypeError for a value of the wrong kind); a
// failure of the library itself (kova::Error) is raised as ValueError,
// OSError or MemoryError. The caller's arrays are only read (but for the
// accumulator that train is asked to carry): samples are prepared in a copy,
// results are new arrays. Training and encoding run with the GIL released,
// so that calls from several threads run at the same time; the library
// keeps no state between calls and prints nothing.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kova/kova.h"

namespace py = pybind11;

namespace {

// forcecast: ensure() converts any numeric array, once its values are
// known to convert exactly.
using Matrix = py::array_t<double, py::array::c_style | py::array::forcecast>;

[[noreturn]] void invalid(const std::string& message) { throw py::value_error(message); }

std::string numberText(double value) { return std::string(py::repr(py::float_(value))); }

std::string shapeText(const py::array& a) {
  std::string text = "(";
  for (py::ssize_t d = 0; d < a.ndim(); ++d) {
    if (d > 0) text += ", ";
    text += std::to_string(a.shape(d));
  }
  return text + (a.ndim() == 1 ? ",)" : ")");
}

// Whether every integer of `a` lies within 2^53 in magnitude, where every
// integer has an exact double.
template <class Integer>
bool integersConvertExactly(const py::array& a) {
  constexpr Integer limit = Integer(1) << 53;
  auto values = py::array_t<Integer, py::array::c_style | py::array::forcecast>::ensure(a);
  if (!values) throw py::error_already_set();
  const Integer* v = values.data();
  for (py::ssize_t i = 0; i < values.size(); ++i) {
    if (v[i] > limit) return false;
    if constexpr (std::is_signed_v<Integer>) {
      if (v[i] < -limit) return false;
    }
  }
  return true;
}

// Refuses arrays whose values have no exact double: floats wider than
// float64, integers beyond 2^53, and everything that is not a number.
void requireExactConversion(const py::array& a, const std::string& name) {
  const char kind = a.dtype().kind();
  const bool wide = a.itemsize() >= 8;
  bool exact = kind == 'b' || (kind == 'f' && a.itemsize() <= 8);
  if (kind == 'i') exact = !wide || integersConvertExactly<std::int64_t>(a);
  if (kind == 'u') exact = !wide || integersConvertExactly<std::uint64_t>(a);
  if (exact) return;
  if (kind == 'i' || kind == 'u')
    invalid(name + " holds an integer beyond 2**53 in magnitude, which float64 cannot hold "
                   "exactly");
  invalid(name + " must hold floats (at most 64 bits) or integers, got dtype " +
          std::string(py::str(a.dtype())));
}

// `value` (an array of any layout, or nested lists) as a C-contiguous 2-D
// float64 array of finite values: a view of the caller's array when it
// already is one, else an exact converted copy.
Matrix matrixArgument(const py::object& value, const std::string& name) {
  py::array a = py::array::ensure(value);
  if (!a) invalid(name + " must be a 2-D array of numbers, one sample per row");
  if (a.ndim() != 2)
    invalid(name + " must be a 2-D array, one sample per row; got shape " + shapeText(a));
  requireExactConversion(a, name);
  Matrix m = Matrix::ensure(a);
  if (!m) invalid(name + " cannot be converted to float64");
  const double* data = m.data();
  for (py::ssize_t i = 0; i < m.size(); ++i)
    if (!std::isfinite(data[i])) invalid(name + " holds a value that is not finite (NaN or inf)");
  return m;
}

Matrix copyOf(const Matrix& m) {
  Matrix copy({m.shape(0), m.shape(1)});
  std::copy(m.data(), m.data() + m.size(), copy.mutable_data());
  return copy;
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

// A count of the library (an int) from an array dimension.
int countOf(py::ssize_t size, const std::string& what, int low) {
  if (size < low || size > INT_MAX)
    invalid(what + " must be between " + std::to_string(low) + " and " + std::to_string(INT_MAX) +
            ", got " + std::to_string(size));
  return static_cast<int>(size);
}

long long integerArgument(const py::object& value, const std::string& name, long long low,
                          long long high) {
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow != 0 || v < low || v > high)
    invalid(name + " must be an integer between " + std::to_string(low) + " and " +
            std::to_string(high) + ", got " + std::string(py::str(value)));
  return v;
}

void requireFiniteAtLeastZero(double value, const std::string& name) {
  if (!std::isfinite(value) || value < 0)
    invalid(name + " must be finite and at least 0, got " + numberText(value));
}

// None: a fresh seed from the system's random source, drawn per call.
unsigned seedArgument(const py::object& seed) {
  if (seed.is_none()) return std::random_device()();
  return static_cast<unsigned>(integerArgument(seed, "seed", 0, UINT_MAX));
}

struct Samples {
  Matrix rows;  // X, or a contiguous float64 copy of it
  int N;
  int M;
};

Samples samplesArgument(const py::object& X, int minimumCount) {
  Matrix m = matrixArgument(X, "X");
  int N = countOf(m.shape(0), "the number of samples (rows of X)", minimumCount);
  int M = countOf(m.shape(1), "the sample length (columns of X)", 1);
  return {m, N, M};
}

// How samples are prepared for training and encoding: each centred (its
// mean subtracted) and scaled to unit length, each step when asked.
struct Preparation {
  bool centre;
  bool scale;
};

// Copies the samples into `prepared` (an array of their shape) and prepares
// them there. Needs no GIL.
void prepareCopy(const Samples& samples, const Matrix& prepared, Preparation how) {
  const double* from = samples.rows.data();
  std::copy(from, from + samples.rows.size(), const_cast<double*>(prepared.data()));
  std::vector<double*> rows = rowsOf(prepared);
  if (how.scale)
    kova::SampleNormalization(rows.data(), samples.N, samples.M, !how.centre);
  else if (how.centre)
    kova::centreSamples(rows.data(), samples.N, samples.M);
}

Matrix dictionaryArgument(const py::object& dictionary, const std::string& name, int M) {
  Matrix d = matrixArgument(dictionary, name);
  countOf(d.shape(0), "the number of atoms (rows of " + name + ")", 1);
  if (d.shape(1) != M)
    invalid(name + " has atoms of length " + std::to_string(d.shape(1)) +
            " but the samples have length " + std::to_string(M));
  return d;
}

// Copies a dictionary the library made into `target` and releases it.
void takeDictionary(double** made, const Matrix& target, int K, int M) {
  std::vector<double*> rows = rowsOf(target);
  for (int k = 0; k < K; ++k) std::copy(made[k], made[k] + M, rows[static_cast<std::size_t>(k)]);
  kova::clearDictionary(K, made);
}

enum class Init { Patches, Random, Given };

Init initKind(const py::object& init) {
  if (init.is_none()) return Init::Patches;
  if (py::isinstance<py::str>(init)) {
    if (std::string(py::str(init)) == "random") return Init::Random;
    invalid("init must be None, 'random' or an array of shape (n_atoms, M), got '" +
            std::string(py::str(init)) + "'");
  }
  return Init::Given;
}

// A copy of the (K, M) dictionary `init`.
Matrix givenDictionary(const py::object& init, int K, int M) {
  Matrix given = dictionaryArgument(init, "init", M);
  if (given.shape(0) != K)
    invalid("init has " + std::to_string(given.shape(0)) + " atoms but n_atoms is " +
            std::to_string(K));
  return copyOf(given);
}

// The caller's accumulator of the K atoms' squared codes, carried from one
// training call into the next and updated in place; nullptr for None.
double* accumulatorArgument(const py::object& value, int K) {
  const std::string wanted =
      "accumulator must be a writable contiguous array of float64 of shape (" +
      std::to_string(K) + ",)";
  if (value.is_none()) return nullptr;
  if (!py::isinstance<py::array>(value)) invalid(wanted);
  py::array a = py::reinterpret_borrow<py::array>(value);
  if (!a.dtype().equal(py::dtype::of<double>()) || a.ndim() != 1 || a.shape(0) != K ||
      (a.flags() & py::array::c_style) == 0 || !a.writeable())
    invalid(wanted + ", got dtype " + std::string(py::str(a.dtype())) + " and shape " +
            shapeText(a));
  double* values = static_cast<double*>(a.mutable_data());
  for (int k = 0; k < K; ++k)
    if (!std::isfinite(values[k]) || values[k] < 0)
      invalid("accumulator holds a value that is negative or not finite");
  return values;
}

// Watches a training run while the GIL is released. A few times a second it
// takes the GIL to let Python run its signal handlers, so that Ctrl-C raises
// KeyboardInterrupt; after every epoch it prints the epoch (verbose) and
// calls callback(epoch, mean objective). A Python exception from any of them
// stops the run, and raisePending() raises it once the run has returned.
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
    if (!pending_) pending_ = failure;
  }
  void raisePending() const {
    if (pending_) std::rethrow_exception(pending_);
  }

 private:
  static constexpr std::chrono::milliseconds kInterval{250};
  Clock::time_point nextCheck_ = Clock::now() + kInterval;
  std::exception_ptr pending_;
};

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

py::tuple train(const py::object& X, const py::object& nAtoms, double lam, const py::object& epochs,
                const py::object& passes, const py::object& seed, bool nonNegative, bool centre,
                const py::object& init, bool scale, const py::object& accumulator,
                const py::object& callback, bool verbose, bool sparseCodes) {
  Samples samples = samplesArgument(X, 1);
  const int K = static_cast<int>(integerArgument(nAtoms, "n_atoms", 1, INT_MAX));
  const int E = static_cast<int>(integerArgument(epochs, "epochs", 1, INT_MAX));
  const int P = static_cast<int>(integerArgument(passes, "passes", 1, INT_MAX));
  requireFiniteAtLeastZero(lam, "lam");
  if (E > INT_MAX / samples.N)
    invalid("epochs * N = " + std::to_string(static_cast<long long>(E) * samples.N) +
            " codings are more than " + std::to_string(INT_MAX));
  if (!callback.is_none() && PyCallable_Check(callback.ptr()) == 0)
    throw py::type_error("callback must be callable or None");
  const unsigned seedValue = seedArgument(seed);
  const Init kind = initKind(init);
  const int N = samples.N, M = samples.M;

  Matrix dictionary = kind == Init::Given ? givenDictionary(init, K, M) : Matrix({K, M});
  Matrix prepared({N, M}), codes = zeros(sparseCodes ? 0 : N, K);
  HeldCodes held(sparseCodes ? kova::newSparseCodes(N, K) : nullptr);
  std::vector<double*> sampleRows = rowsOf(prepared), atomRows = rowsOf(dictionary),
                       codeRows = rowsOf(codes);
  std::vector<std::vector<int>> lists(static_cast<std::size_t>(sparseCodes ? 0 : N));
  TrainingWatch watch(callback, verbose, E);
  kova::TrainingOptions options;
  options.iterations = static_cast<long long>(E) * N;
  options.lambda = lam;
  options.passes = P;
  options.nonNegative = nonNegative;
  options.seed = seedValue;
  options.monitor = watch.wantsObjective();
  options.observer = [&watch](const kova::TrainingProgress& progress) {
    return watch.observe(progress);
  };
  options.accumulator = accumulatorArgument(accumulator, K);
  {
    py::gil_scoped_release release;
    prepareCopy(samples, prepared, {centre, scale});
    if (kind == Init::Patches)
      takeDictionary(kova::GenerateRandomPatchDictionary(K, M, N, sampleRows.data(), seedValue),
                     dictionary, K, M);
    if (kind == Init::Random)
      takeDictionary(kova::GenerateRandomDictionary(K, M, seedValue), dictionary, K, M);
    kova::DictionaryNormalization(K, M, atomRows.data());
    kova::Codes into = held ? kova::Codes(held.get()) : kova::Codes(codeRows.data(), lists.data());
    kova::trainDecoder(atomRows.data(), into, sampleRows.data(), K, N, M, options);
  }
  watch.raisePending();
  return py::make_tuple(dictionary, held ? csrMatrix(held.get()) : py::object(codes));
}

py::object encode(const py::object& X, const py::object& dictionary, double lam, double tol,
                  const py::object& maxCodings, const py::object& passes, bool nonNegative,
                  bool centre, const py::object& seed, const py::object& start, bool scale,
                  bool sparse, const py::object& nThreads) {
  Samples samples = samplesArgument(X, 0);
  Matrix atoms = copyOf(dictionaryArgument(dictionary, "dictionary", samples.M));
  requireFiniteAtLeastZero(lam, "lam");
  requireFiniteAtLeastZero(tol, "tol");
  const int P = static_cast<int>(integerArgument(passes, "passes", 1, INT_MAX));
  const int codings = static_cast<int>(integerArgument(maxCodings, "max_codings", 1, INT_MAX));
  const unsigned seedValue = seedArgument(seed);
  const unsigned long long first =
      static_cast<unsigned long long>(integerArgument(start, "start", 0, LLONG_MAX));
  const int threads = nThreads.is_none()
                          ? kova::availableCores()
                          : static_cast<int>(integerArgument(nThreads, "n_threads", 1, INT_MAX));
  const int N = samples.N, M = samples.M, K = static_cast<int>(atoms.shape(0));

  Matrix prepared({N, M}), codes = zeros(sparse ? 0 : N, K);
  HeldCodes held(sparse ? kova::newSparseCodes(N, K) : nullptr);
  std::vector<double*> sampleRows = rowsOf(prepared), atomRows = rowsOf(atoms),
                       codeRows = rowsOf(codes);
  std::vector<std::vector<int>> lists(static_cast<std::size_t>(sparse ? 0 : N));
  SignalWatch signals;
  {
    py::gil_scoped_release release;
    prepareCopy(samples, prepared, {centre, scale});
    // The coordinate step takes unit-length atoms.
    kova::DictionaryNormalization(K, M, atomRows.data());
    kova::EncodingOptions options;
    options.lambda = lam;
    options.passes = P;
    options.nonNegative = nonNegative;
    options.tol = tol;
    options.maxCodings = codings;
    options.seed = seedValue;
    options.firstIndex = first;
    options.threads = threads;
    options.observer = [&signals](const kova::EncodingProgress&) {
      return signals.poll(SignalWatch::Clock::now());
    };
    kova::Codes into = held ? kova::Codes(held.get()) : kova::Codes(codeRows.data(), lists.data());
    kova::encodeSamples(atomRows.data(), sampleRows.data(), into, K, N, M, options);
  }
  signals.raisePending();
  return held ? csrMatrix(held.get()) : py::object(codes);
}

double objective(const py::object& X, const py::object& dictionary, const py::object& codes,
                 double lam) {
  Samples samples = samplesArgument(X, 1);
  const int N = samples.N, M = samples.M;
  Matrix atoms = dictionaryArgument(dictionary, "dictionary", M);
  const int K = static_cast<int>(atoms.shape(0));
  Matrix z = matrixArgument(codes, "codes");
  if (z.shape(0) != N || z.shape(1) != K)
    invalid("codes must have shape (" + std::to_string(N) + ", " + std::to_string(K) +
            ") for these samples and atoms, got " + shapeText(z));
  requireFiniteAtLeastZero(lam, "lam");
  std::vector<double*> sampleRows = rowsOf(samples.rows), atomRows = rowsOf(atoms),
                       codeRows = rowsOf(z);
  py::gil_scoped_release release;
  return kova::meanObjective(atomRows.data(), sampleRows.data(), codeRows.data(), lam, N, M, K);
}

Matrix normalize(const py::object& X, bool centre, bool scale) {
  Samples samples = samplesArgument(X, 0);
  Matrix prepared({samples.N, samples.M});
  {
    py::gil_scoped_release release;
    prepareCopy(samples, prepared, {centre, scale});
  }
  return prepared;
}

}  // namespace

PYBIND11_MODULE(_kova, m) {
  m.doc() = "Online sparse coding on NumPy arrays, one sample per row.";
  m.attr("__version__") = KOVA_VERSION;

  // The library's failures as Python's own exceptions.
  py::register_exception_translator([](std::exception_ptr failure) {
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const kova::Error& error) {
      switch (error.kind()) {
        case kova::ErrorKind::Memory: PyErr_SetString(PyExc_MemoryError, error.what()); return;
        case kova::ErrorKind::File: PyErr_SetString(PyExc_OSError, error.what()); return;
        case kova::ErrorKind::Input: PyErr_SetString(PyExc_ValueError, error.what()); return;
      }
    }
  });

  m.def("train", &train, py::arg("X"), py::arg("n_atoms"), py::arg("lam") = 0.13,
        py::arg("epochs") = 10, py::arg("passes") = 3, py::arg("seed") = py::none(),
        py::arg("non_negative") = false, py::arg("centre") = true, py::arg("init") = py::none(),
        py::kw_only(), py::arg("scale") = true, py::arg("accumulator") = py::none(),
        py::arg("callback") = py::none(), py::arg("verbose") = false,
        py::arg("sparse_codes") = false,
        R"(Learns a dictionary of n_atoms unit-length atoms and a sparse code per sample.

X is an (N, M) array, one sample per row: float64, or floats or integers
that convert to float64 exactly, in any layout, or nested lists. Every
sample is centred (unless centre is False) and scaled to unit length
(unless scale is False), in a copy; X itself is not changed. The initial
dictionary is n_atoms samples drawn at random (init=None), uniform random
atoms (init='random') or the rows of an (n_atoms, M) array init, scaled to
unit length. Training makes epochs * N online codings with lam as the L1
weight and `passes` coordinate-descent sweeps per coding; with non_negative
the codes and atoms stay at or above zero.

seed (0 to 2**32 - 1) fixes the initial dictionary and the visiting orders;
the result then equals the command line's `--seed seed` to the last bit.
seed=None draws a fresh seed for every call.

accumulator, an (n_atoms,) array of float64 (zeros to start with), carries
the atoms' accumulated squared codes, which set their learning rates, from
one call into the next: it is updated in place, and a later call given it
(with init the dictionary learned so far) goes on where this one stopped,
with the learning rates it reached, instead of starting them afresh.

callback(epoch, mean_objective) is called after every epoch (numbered from
1) with the mean objective over all samples; verbose=True prints the same on
standard output. The objective is computed only for them. An exception
raised by the callback, or KeyboardInterrupt (Ctrl-C), stops the run and is
raised from train. Training runs without the GIL.

Returns (dictionary, codes): arrays of shape (n_atoms, M) and (N, n_atoms).
The codes are those of the prepared samples (see normalize). With
sparse_codes=True the codes are held sparse during training (memory: the
samples and about 12 bytes per nonzero) and returned as a
scipy.sparse.csr_matrix of the same values.)");

  m.def("encode", &encode, py::arg("X"), py::arg("dictionary"), py::arg("lam") = 0.13,
        py::arg("tol") = 1e-6, py::arg("max_codings") = 100, py::arg("passes") = 3,
        py::arg("non_negative") = false, py::arg("centre") = true, py::arg("seed") = py::none(),
        py::arg("start") = 0, py::kw_only(), py::arg("scale") = true, py::arg("sparse") = false,
        py::arg("n_threads") = py::none(),
        R"(Codes every sample against a fixed dictionary.

X is an (N, M) array, one sample per row (converted as train converts it),
prepared (in a copy) as train prepares it; dictionary is a (K, M) array of
atoms, scaled to unit length (in a copy). From a zero code, each sample is
coded as training codes it (`passes` coordinate-descent sweeps) until its
objective falls by less than tol relative to the previous coding, or
max_codings codings were made; with non_negative the codes stay at or above
zero. With the same seed the codes equal those of the command line's
`kova encode --seed seed`.

The code of a sample depends only on the seed and its index: the row index
plus start, the index of X's first row in a larger corpus. Encoding the
parts of a corpus, each with its start, gives exactly the codes of encoding
the whole. seed=None draws a fresh seed for every call, so two calls give
slightly different codes (of nearly the same objective); pass a seed for the
same codes every time. Encoding runs without the GIL, on n_threads threads
(None: every core this process may use); the codes are the same, bit for
bit, for every n_threads. Ctrl-C stops it within a fraction of a second.

Returns the (N, K) array of codes; with sparse=True, a scipy.sparse.csr_matrix
of the same values, the codes never held dense.)");

  m.def("objective", &objective, py::arg("X"), py::arg("dictionary"), py::arg("codes"),
        py::arg("lam") = 0.13,
        R"(Mean over the samples of ``0.5 * |dictionary.T @ z - x|^2 + lam * |z|_1``.

X is an (N, M) array, one sample per row, taken as given (pass normalize(X)
for the samples that train and encode code); dictionary is (K, M) and codes
is (N, K). Summed in the order of the command line's decode error, so the
value equals it to the last bit.)");

  m.def("normalize", &normalize, py::arg("X"), py::arg("centre") = true, py::kw_only(),
        py::arg("scale") = true,
        R"(The samples as train and encode see them: a float64 copy of the (N, M)
array X, one sample per row, each row centred (unless centre is False) and
scaled to unit length (unless scale is False).)");
}
