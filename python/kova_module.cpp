// kova._kova: training, encoding and the objective on NumPy arrays.
//
// Arrays hold one sample per row. The core ends the process on input it
// cannot use, so every argument is checked here first and a bad one raises
// ValueError (TypeError for a value of the wrong kind). The caller's arrays
// are never written: samples are normalised in a copy, results are new
// arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "kova.h"

namespace py = pybind11;

namespace {

using Matrix = py::array_t<double, py::array::c_style>;

// The visiting seed word and std::cout are process-wide: one training or
// encoding runs at a time.
std::mutex coreMutex;

// Discards what the core prints on std::cout while it lives.
class QuietStdout {
 public:
  QuietStdout() : saved_(std::cout.rdbuf(nullptr)) {}
  ~QuietStdout() { std::cout.rdbuf(saved_); }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  std::streambuf* saved_;
};

// Releases the GIL, then takes the core for the caller's scope. The order
// matters: waiting for the core while holding the GIL would stall every
// Python thread.
class CoreCall {
 public:
  CoreCall() : lock_(coreMutex) {}

 private:
  py::gil_scoped_release release_;
  std::lock_guard<std::mutex> lock_;
};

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

// `value` as a C-contiguous 2-D float64 array of finite values (a view of
// the caller's array when it already is one).
Matrix matrixArgument(const py::object& value, const std::string& name) {
  py::array a = py::array::ensure(value);
  if (!a) invalid(name + " must be a 2-D array of float64, one sample per row");
  if (a.ndim() != 2)
    invalid(name + " must be a 2-D array, one sample per row; got shape " + shapeText(a));
  if (!a.dtype().equal(py::dtype::of<double>()))
    invalid(name + " must be an array of float64, got dtype " + std::string(py::str(a.dtype())));
  Matrix m = Matrix::ensure(a);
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

// The rows of `m` as a vector set. The core writes only through the rows of
// arrays made here; the caller's arrays are only read.
std::vector<double*> rowsOf(const Matrix& m) {
  std::vector<double*> rows(static_cast<std::size_t>(m.shape(0)));
  for (py::ssize_t i = 0; i < m.shape(0); ++i)
    rows[static_cast<std::size_t>(i)] = const_cast<double*>(m.data(i));
  return rows;
}

// A count of the core (an int) from an array dimension.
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

// None: the wall clock in whole seconds, as the command line seeds.
unsigned seedArgument(const py::object& seed) {
  if (seed.is_none()) return static_cast<unsigned>(std::time(nullptr));
  return static_cast<unsigned>(integerArgument(seed, "seed", 0, UINT_MAX));
}

struct Samples {
  Matrix rows;  // X, or a contiguous copy of it
  int N;
  int M;
};

Samples samplesArgument(const py::object& X, int minimumCount) {
  Matrix m = matrixArgument(X, "X");
  int N = countOf(m.shape(0), "the number of samples (rows of X)", minimumCount);
  int M = countOf(m.shape(1), "the sample length (columns of X)", 1);
  return {m, N, M};
}

// A copy of the samples, normalised as training and encoding take them.
Matrix normalized(const Samples& samples, bool centre) {
  Matrix copy = copyOf(samples.rows);
  std::vector<double*> rows = rowsOf(copy);
  kova::SampleNormalization(rows.data(), samples.N, samples.M, !centre);
  return copy;
}

Matrix dictionaryArgument(const py::object& dictionary, const std::string& name, int M) {
  Matrix d = matrixArgument(dictionary, name);
  countOf(d.shape(0), "the number of atoms (rows of " + name + ")", 1);
  if (d.shape(1) != M)
    invalid(name + " has atoms of length " + std::to_string(d.shape(1)) +
            " but the samples have length " + std::to_string(M));
  return d;
}

// Copies a dictionary the core made into `target` and releases it.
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

py::tuple train(const py::object& X, const py::object& nAtoms, double lam, const py::object& epochs,
                const py::object& passes, const py::object& seed, bool nonNegative, bool centre,
                const py::object& init) {
  Samples samples = samplesArgument(X, 1);
  const int K = static_cast<int>(integerArgument(nAtoms, "n_atoms", 1, INT_MAX));
  const int E = static_cast<int>(integerArgument(epochs, "epochs", 1, INT_MAX));
  const int P = static_cast<int>(integerArgument(passes, "passes", 1, INT_MAX));
  requireFiniteAtLeastZero(lam, "lam");
  if (E > INT_MAX / samples.N)
    invalid("epochs * N = " + std::to_string(static_cast<long long>(E) * samples.N) +
            " codings are more than " + std::to_string(INT_MAX));
  const unsigned seedValue = seedArgument(seed);
  const Init kind = initKind(init);
  const int N = samples.N, M = samples.M;

  Matrix dictionary = kind == Init::Given ? givenDictionary(init, K, M) : Matrix({K, M});
  Matrix prepared = normalized(samples, centre), codes = zeros(N, K);
  std::vector<double*> sampleRows = rowsOf(prepared), atomRows = rowsOf(dictionary),
                       codeRows = rowsOf(codes);
  {
    CoreCall core;
    if (kind == Init::Patches)
      takeDictionary(kova::GenerateRandomPatchDictionary(K, M, N, sampleRows.data(), seedValue),
                     dictionary, K, M);
    if (kind == Init::Random)
      takeDictionary(kova::GenerateRandomDictionary(K, M, seedValue), dictionary, K, M);
    kova::DictionaryNormalization(K, M, atomRows.data());
    QuietStdout quiet;
    kova::trainDecoder(atomRows.data(), codeRows.data(), sampleRows.data(), lam, P, K, N, M, E * N,
                       nonNegative, seedValue);
  }
  return py::make_tuple(dictionary, codes);
}

Matrix encode(const py::object& X, const py::object& dictionary, double lam, double tol,
              const py::object& maxCodings, const py::object& passes, bool nonNegative,
              bool centre, const py::object& seed, const py::object& start) {
  Samples samples = samplesArgument(X, 0);
  Matrix atoms = copyOf(dictionaryArgument(dictionary, "dictionary", samples.M));
  requireFiniteAtLeastZero(lam, "lam");
  requireFiniteAtLeastZero(tol, "tol");
  const int P = static_cast<int>(integerArgument(passes, "passes", 1, INT_MAX));
  const int codings = static_cast<int>(integerArgument(maxCodings, "max_codings", 1, INT_MAX));
  const unsigned seedValue = seedArgument(seed);
  const unsigned long long first =
      static_cast<unsigned long long>(integerArgument(start, "start", 0, LLONG_MAX));
  const int N = samples.N, M = samples.M, K = static_cast<int>(atoms.shape(0));

  Matrix prepared = normalized(samples, centre), codes = zeros(N, K);
  std::vector<double*> sampleRows = rowsOf(prepared), atomRows = rowsOf(atoms),
                       codeRows = rowsOf(codes);
  std::vector<std::vector<int>> lists(static_cast<std::size_t>(N));
  {
    CoreCall core;
    // The coordinate step takes unit-length atoms.
    kova::DictionaryNormalization(K, M, atomRows.data());
    kova::encodeSamples(atomRows.data(), sampleRows.data(), codeRows.data(), lists.data(), lam, P,
                        K, N, M, nonNegative, tol, codings, kova::seedWordFromClock(seedValue),
                        first);
  }
  return codes;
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

Matrix normalize(const py::object& X, bool centre) {
  return normalized(samplesArgument(X, 0), centre);
}

}  // namespace

PYBIND11_MODULE(_kova, m) {
  m.doc() = "Online sparse coding on NumPy arrays of float64, one sample per row.";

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
        R"(Learns a dictionary of n_atoms unit-length atoms and a sparse code per sample.

X is an (N, M) array of float64, one sample per row. Every sample is centred
(unless centre is False) and scaled to unit length, in a copy; X itself is not
changed. The initial dictionary is n_atoms samples drawn at random (init=None),
uniform random atoms (init='random') or the rows of an (n_atoms, M) array
init, scaled to unit length. Training makes epochs * N online codings with lam
as the L1 weight and `passes` coordinate-descent sweeps per coding; with
non_negative the codes and atoms stay at or above zero.

seed (0 to 2**32 - 1) fixes the initial dictionary and the visiting orders;
the result then equals the command line's `--seed seed` to the last bit.
seed=None seeds from the wall clock, as the command line does.

Returns (dictionary, codes): arrays of shape (n_atoms, M) and (N, n_atoms).
The codes are those of the normalised samples (see normalize).)");

  m.def("encode", &encode, py::arg("X"), py::arg("dictionary"), py::arg("lam") = 0.13,
        py::arg("tol") = 1e-9, py::arg("max_codings") = 100, py::arg("passes") = 3,
        py::arg("non_negative") = false,
        py::arg("centre") = true, py::arg("seed") = py::none(), py::arg("start") = 0,
        R"(Codes every sample against a fixed dictionary.

X is an (N, M) array of float64, one sample per row, normalised (in a copy)
as train normalises it; dictionary is a (K, M) array of atoms, scaled to
unit length (in a copy). From a zero code, each sample is coded as training
codes it (`passes` coordinate-descent sweeps) until its objective falls by
less than tol relative to the previous coding, or max_codings codings were
made; with non_negative the codes stay at or above zero. With the same seed
the codes equal those of the command line's `kova encode --seed seed`.

The code of a sample depends only on the seed and its index: the row index
plus start, the index of X's first row in a larger corpus. Encoding the
parts of a corpus, each with its start, gives exactly the codes of encoding
the whole. seed=None seeds from the wall clock.

Returns the (N, K) array of codes.)");

  m.def("objective", &objective, py::arg("X"), py::arg("dictionary"), py::arg("codes"),
        py::arg("lam") = 0.13,
        R"(Mean over the samples of 0.5 * |dictionary.T @ z - x|^2 + lam * |z|_1.

X is an (N, M) array of float64, one sample per row, taken as given (pass
normalize(X) for the samples that train and encode code); dictionary is
(K, M) and codes is (N, K). Summed in the order of the command line's
decode error, so the value equals it to the last bit.)");

  m.def("normalize", &normalize, py::arg("X"), py::arg("centre") = true,
        R"(The samples as train and encode see them: a copy of the (N, M) array X
of float64, one sample per row, each row centred (unless centre is False)
and scaled to unit length.)");
}
