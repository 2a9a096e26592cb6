// The binary file formats behind the readers and writers of kova.h: the
// .npy header, the rows a writer takes, and the writers on an open file.
#ifndef KOVA_FORMATS_H
#define KOVA_FORMATS_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "kova/kova.h"
#include "output_file.h"

namespace kova {

// Closes the file it holds when it goes, also when a failure leaves.
struct ClosingFile {
  std::FILE* file;
  ~ClosingFile() { std::fclose(file); }
};

// The rows of a matrix to be written: a vector set (row r is vector r) or
// sparse codes (row r is code r).
struct MatrixRows {
  double** dense;             // nullptr for sparse codes
  const SparseCodes* sparse;  // nullptr for a vector set
  int rows;
  int columns;
};

// Row r in full: the vector itself, or code r written into `scratch`
// (`columns` entries, all 0.0 on entry; put back with clearRow).
const double* fullRow(const MatrixRows& matrix, int r, double* scratch);
void clearRow(const MatrixRows& matrix, int r, double* scratch);
// The nonzeros of row r: code r's own arrays, or those of vector r gathered
// into `indices` and `values` (room for `columns` each).
int rowNonzeros(const MatrixRows& matrix, int r, int* indices, double* values,
                const int** rowIndices, const double** rowValues);

// The header of a .npy file of version 1.0 (2.0 when it must be longer):
// magic, version, length, then the dictionary with `descr` and the shape
// (written as Python writes a tuple, "(5,)" or "(2, 3)"), padded with
// blanks and a line feed to a multiple of 64 bytes.
std::string npyHeader(const char* descr, const std::string& shape);

// Writers on a file from openOutput; false (with errno set) when a write
// failed. .npy: float64, C order.
bool writeNpy(std::FILE* file, const MatrixRows& matrix);
// .npz of the rows in CSR form, its parts laid out on `threads` threads.
// The file must be seekable.
bool writeNpz(std::FILE* file, const MatrixRows& matrix, int threads);
// Matrix Market coordinate real general.
bool writeMatrixMarket(std::FILE* file, const MatrixRows& matrix);
// The feature text file of sparse codes (K lines of N values, "%.<decimals>lf ").
bool writeSparseText(std::FILE* file, const SparseCodes* codes, int decimals);

// Has the system start writing to the disk what was written to `file` so
// far, without waiting for it: a large output's final sync then waits for
// its last part only. Failures are left to the sync.
void startWriteback(std::FILE* file);

// Opens `output` on `path`; when it cannot be opened, prints
// `notFoundFormat` (which takes the path) on standard output and fails with
// "cannot open <what> <path>: <reason>".
void openForWriting(OutputFile& output, const char* path, const char* notFoundFormat,
                    const char* what);
// The feature file of `codes` in the format of the name's extension, with
// saveFeature's message and failures; a .npz file's parts laid out on
// `threads` threads.
void saveCodes(const MatrixRows& codes, const char* path, int threads = 1);

// The one warning about the first NaN or infinite value a reader took:
// "kova: warning: <path>: <where> is nan; ...".
void warnNonFiniteValue(const char* path, const std::string& where, double value);

}  // namespace kova

#endif
