// Feature files of codes in every format, from dense or sparse codes: the
// choice by extension, the rows a writer takes, and the .npz archive of a
// CSR matrix written through minizip.
#include <minizip/zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "formats.h"
#include "internal.h"
#include "kernels.h"
#include "kova/kova.h"
#include "threads.h"

namespace kova {

namespace {

bool endsWith(const char* path, const char* extension) {
  std::size_t length = std::strlen(path), tail = std::strlen(extension);
  return length >= tail && std::strcmp(path + length - tail, extension) == 0;
}

// ---------------------------------------------------------------------------
// minizip's file functions on the output's file (the opaque stream),
// keeping the reason of the first failure.
// ---------------------------------------------------------------------------

struct ZipStream {
  std::FILE* file;
  int reason;  // errno of the first failure; 0 for none
};

void noteZipFailure(ZipStream* stream) {
  if (stream->reason == 0) stream->reason = errno != 0 ? errno : EIO;
}

voidpf ZCALLBACK openZipStream(voidpf opaque, const void*, int) { return opaque; }

uLong ZCALLBACK readZipStream(voidpf, voidpf stream, void* bytes, uLong size) {
  return std::fread(bytes, 1, size, static_cast<ZipStream*>(stream)->file);
}

uLong ZCALLBACK writeZipStream(voidpf, voidpf stream, const void* bytes, uLong size) {
  ZipStream* out = static_cast<ZipStream*>(stream);
  std::size_t written = std::fwrite(bytes, 1, size, out->file);
  if (written != size) noteZipFailure(out);
  return written;
}

ZPOS64_T ZCALLBACK tellZipStream(voidpf, voidpf stream) {
  ZipStream* out = static_cast<ZipStream*>(stream);
  off_t at = ftello(out->file);
  if (at < 0) noteZipFailure(out);
  return static_cast<ZPOS64_T>(at);
}

long ZCALLBACK seekZipStream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  ZipStream* out = static_cast<ZipStream*>(stream);
  int whence = origin == ZLIB_FILEFUNC_SEEK_SET   ? SEEK_SET
               : origin == ZLIB_FILEFUNC_SEEK_CUR ? SEEK_CUR
                                                  : SEEK_END;
  if (fseeko(out->file, static_cast<off_t>(offset), whence) == 0) return 0;
  noteZipFailure(out);
  return -1;
}

// The file is closed by its OutputFile.
int ZCALLBACK closeZipStream(voidpf, voidpf) { return 0; }

int ZCALLBACK errorZipStream(voidpf, voidpf stream) {
  return std::ferror(static_cast<ZipStream*>(stream)->file);
}

// ---------------------------------------------------------------------------
// The archive's entries, each a .npy file written block by block
// ---------------------------------------------------------------------------

constexpr std::size_t kEntryBlockBytes = 1 << 20;

// The entry being written: its bytes gather in a block that goes to the
// archive whenever it fills.
struct Entry {
  zipFile zip;
  unsigned char* block;
  std::size_t used;
  bool written;
  std::FILE* file;  // the archive's
};

void flushEntry(Entry& entry) {
  if (entry.written && entry.used > 0 &&
      zipWriteInFileInZip(entry.zip, entry.block, static_cast<unsigned>(entry.used)) != ZIP_OK)
    entry.written = false;
  entry.used = 0;
}

void putBytes(Entry& entry, const void* bytes, std::size_t size) {
  const unsigned char* from = static_cast<const unsigned char*>(bytes);
  while (size > 0) {
    std::size_t room = kEntryBlockBytes - entry.used, part = size < room ? size : room;
    std::memcpy(entry.block + entry.used, from, part);
    entry.used += part;
    from += part;
    size -= part;
    if (entry.used == kEntryBlockBytes) flushEntry(entry);
  }
}

// Stored values are little-endian, as on the hosts kova builds for (npy.cpp).
template <class Stored>
inline void putValue(Entry& entry, Stored value) {
  if (entry.used + sizeof value > kEntryBlockBytes) flushEntry(entry);
  std::memcpy(entry.block + entry.used, &value, sizeof value);
  entry.used += sizeof value;
}

// Starts entry `name` of `bytes` bytes (its .npy header included) with the
// header in place. The entries are stored, as scipy.sparse.save_npz(...,
// compressed=False) stores them: the values of codes hardly compress
// (deflate's fastest level saves about a fifth of the archive, the
// coordinates' share, at ten times the writing time).
bool startEntry(Entry& entry, const char* name, std::uint64_t bytes, const std::string& npy) {
  zip_fileinfo info;
  std::memset(&info, 0, sizeof info);
  info.tmz_date.tm_year = 1980;
  info.tmz_date.tm_mday = 1;
  info.external_fa = 0600u << 16;  // a regular file, as Python's zipfile marks it
  int zip64 = bytes >= 0xF0000000u ? 1 : 0;
  if (zipOpenNewFileInZip4_64(entry.zip, name, &info, nullptr, 0, nullptr, 0, nullptr, 0,
                              Z_NO_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                              nullptr, 0, (3u << 8) | (zip64 ? 45u : 20u), 0, zip64) != ZIP_OK)
    return false;
  putBytes(entry, npy.data(), npy.size());
  return true;
}

bool endEntry(Entry& entry) {
  flushEntry(entry);
  return zipCloseFileInZip(entry.zip) == ZIP_OK && entry.written;
}

std::string countShape(std::uint64_t count) { return "(" + std::to_string(count) + ",)"; }

}  // namespace

// ---------------------------------------------------------------------------
// Rows of a matrix
// ---------------------------------------------------------------------------

const double* fullRow(const MatrixRows& matrix, int r, double* scratch) {
  if (matrix.dense != nullptr) return matrix.dense[r];
  const int* indices = sparseIndices(matrix.sparse, r);
  const double* values = sparseValues(matrix.sparse, r);
  for (int n = sparseCount(matrix.sparse, r) - 1; n >= 0; --n) scratch[indices[n]] = values[n];
  return scratch;
}

void clearRow(const MatrixRows& matrix, int r, double* scratch) {
  if (matrix.dense != nullptr) return;
  const int* indices = sparseIndices(matrix.sparse, r);
  for (int n = sparseCount(matrix.sparse, r) - 1; n >= 0; --n) scratch[indices[n]] = 0.0;
}

int rowNonzeros(const MatrixRows& matrix, int r, int* indices, double* values,
                const int** rowIndices, const double** rowValues) {
  if (matrix.sparse != nullptr) {
    *rowIndices = sparseIndices(matrix.sparse, r);
    *rowValues = sparseValues(matrix.sparse, r);
    return sparseCount(matrix.sparse, r);
  }
  int count = 0;
  const double* row = matrix.dense[r];
  for (int c = 0; c < matrix.columns; ++c)
    if (row[c] != 0.0) {
      indices[count] = c;
      values[count++] = row[c];
    }
  *rowIndices = indices;
  *rowValues = values;
  return count;
}

// ---------------------------------------------------------------------------
// .npz
// ---------------------------------------------------------------------------

namespace {

// The rows cut into pieces of consecutive rows, few enough that a piece's
// values take at most a megabyte at any density, with the nonzeros of each.
struct Pieces {
  int rowsEach;
  std::vector<std::uint64_t> nonzeros;
  std::vector<std::uint64_t> before;  // the nonzeros of the pieces before each
  std::uint64_t total;
};

int piecesRowsEach(int columns) { return std::max(1, (1 << 17) / std::max(1, columns)); }

// The nonzeros of rows begin..end - 1, through `indices` and `values` (room
// for a row of a vector set).
std::uint64_t nonzerosOfRows(const MatrixRows& matrix, int begin, int end, int* indices,
                             double* values) {
  const int* rowIndices;
  const double* rowValues;
  std::uint64_t count = 0;
  for (int r = begin; r < end; ++r)
    count += static_cast<std::uint64_t>(
        rowNonzeros(matrix, r, indices, values, &rowIndices, &rowValues));
  return count;
}

Pieces cutIntoPieces(const MatrixRows& matrix, int threads) {
  Pieces pieces{piecesRowsEach(matrix.columns), {}, {}, 0};
  std::size_t count =
      static_cast<std::size_t>((matrix.rows + pieces.rowsEach - 1) / pieces.rowsEach);
  pieces.nonzeros.resize(count);
  forEachShare(threads, count, "the writing of the codes",
               [&](int, std::size_t begin, std::size_t end) {
                 std::vector<int> indices(static_cast<std::size_t>(matrix.columns));
                 std::vector<double> values(static_cast<std::size_t>(matrix.columns));
                 for (std::size_t p = begin; p < end; ++p) {
                   int first = static_cast<int>(p) * pieces.rowsEach;
                   pieces.nonzeros[p] =
                       nonzerosOfRows(matrix, first, std::min(matrix.rows, first + pieces.rowsEach),
                                      indices.data(), values.data());
                 }
               });
  for (std::uint64_t nonzeros : pieces.nonzeros) {
    pieces.before.push_back(pieces.total);
    pieces.total += nonzeros;
  }
  return pieces;
}

// Lays out a row's part of an entry at `to` and moves `to` past it: the
// row's `count` nonzeros, `before` of them in the rows before it.
using RowLayout = std::function<void(std::uint64_t before, int count, const int* indices,
                                     const double* values, unsigned char*& to)>;

// Writes pieces 0..n - 1 of `bytes[p]` bytes each to the entry, in order.
// They go in rounds of about a megabyte a thread: while the calling thread
// writes one round, the others lay out the next (one thread does both in
// turn), so that the file's writing overlaps reading the scattered codes.
void writePieces(Entry& entry, const MatrixRows& matrix, const Pieces& pieces, int threads,
                 const std::vector<std::uint64_t>& bytes, const RowLayout& layout) {
  flushEntry(entry);
  int workers = std::max(1, threads - 1);
  std::uint64_t budget = static_cast<std::uint64_t>(workers) << 20, largest = 0, total = 0;
  for (std::uint64_t size : bytes) {
    largest = std::max(largest, size);
    total += size;
  }
  std::size_t capacity = static_cast<std::size_t>(std::max(largest, std::min(budget, total)));
  std::unique_ptr<unsigned char, decltype(&std::free)> buffers[2] = {
      {static_cast<unsigned char*>(allocate(capacity, 1, "write buffer")), &std::free},
      {static_cast<unsigned char*>(allocate(capacity, 1, "write buffer")), &std::free}};
  // A round: pieces first..end - 1, `size` bytes.
  struct Round {
    std::size_t first, end;
    std::uint64_t size;
  };
  auto roundFrom = [&](std::size_t first) {
    Round round{first, first, 0};
    while (round.end < bytes.size() &&
           (round.end == first || round.size + bytes[round.end] <= budget))
      round.size += bytes[round.end++];
    return round;
  };
  auto layOut = [&](const Round& round, unsigned char* to, std::size_t first, std::size_t end) {
    std::vector<int> indices(static_cast<std::size_t>(matrix.columns));
    std::vector<double> values(static_cast<std::size_t>(matrix.columns));
    const int* rowIndices;
    const double* rowValues;
    for (std::size_t p = round.first; p < first; ++p) to += bytes[p];
    for (std::size_t p = first; p < end; ++p) {
      std::uint64_t before = pieces.before[p];
      int row = static_cast<int>(p) * pieces.rowsEach;
      for (int r = row; r < std::min(matrix.rows, row + pieces.rowsEach); ++r) {
        int count = rowNonzeros(matrix, r, indices.data(), values.data(), &rowIndices, &rowValues);
        layout(before, count, rowIndices, rowValues, to);
        before += static_cast<std::uint64_t>(count);
      }
    }
  };
  Round written{0, 0, 0}, next = roundFrom(0);
  int shares = threads > 1 ? threads : 1;
  for (int turn = 0; entry.written && (written.size > 0 || next.first < next.end); ++turn) {
    unsigned char* filling = buffers[turn % 2].get();
    unsigned char* writing = buffers[(turn + 1) % 2].get();  // filled the turn before
    std::size_t count = next.end - next.first;
    forEachShare(shares, static_cast<std::size_t>(shares), "the writing of the codes",
                 [&](int share, std::size_t, std::size_t) {
                   if (share == 0 && written.size > 0) {
                     if (zipWriteInFileInZip(entry.zip, writing,
                                             static_cast<unsigned>(written.size)) != ZIP_OK)
                       entry.written = false;
                     startWriteback(entry.file);
                   }
                   if (shares > 1 && share == 0) return;  // the writer alone
                   std::size_t worker = shares == 1 ? 0 : static_cast<std::size_t>(share) - 1;
                   std::size_t each = static_cast<std::size_t>(workers);
                   layOut(next, filling, next.first + count * worker / each,
                          next.first + count * (worker + 1) / each);
                 });
    written = next;
    next = roundFrom(next.end);
  }
}

}  // namespace

bool writeNpz(std::FILE* file, const MatrixRows& matrix, int threads) {
  if (threads <= 0) threads = availableCores();
  Pieces pieces = cutIntoPieces(matrix, threads);
  std::uint64_t nonzeros = pieces.total;
  // scipy's index type: int32 while every index and count fits in it.
  bool wide = nonzeros > INT32_MAX;
  const char* indexType = wide ? "<i8" : "<i4";
  std::uint64_t indexSize = wide ? 8 : 4;
  std::uint64_t rows = static_cast<std::uint64_t>(matrix.rows);
  auto putIndex = [wide](unsigned char*& to, std::uint64_t index) {
    if (wide) {
      std::int64_t stored = static_cast<std::int64_t>(index);
      std::memcpy(to, &stored, sizeof stored);
    } else {
      std::int32_t stored = static_cast<std::int32_t>(index);
      std::memcpy(to, &stored, sizeof stored);
    }
    to += wide ? 8 : 4;
  };
  std::vector<std::uint64_t> indexBytes, valueBytes, offsetBytes;
  for (std::size_t p = 0; p < pieces.nonzeros.size(); ++p) {
    indexBytes.push_back(pieces.nonzeros[p] * indexSize);
    valueBytes.push_back(pieces.nonzeros[p] * 8);
    std::uint64_t first = p * static_cast<std::uint64_t>(pieces.rowsEach);
    offsetBytes.push_back(std::min(static_cast<std::uint64_t>(pieces.rowsEach), rows - first) *
                          indexSize);
  }

  ZipStream stream{file, 0};
  zlib_filefunc64_def functions{openZipStream, readZipStream,  writeZipStream, tellZipStream,
                                seekZipStream, closeZipStream, errorZipStream, &stream};
  Entry entry{zipOpen2_64("", APPEND_STATUS_CREATE, nullptr, &functions),
              static_cast<unsigned char*>(allocate(kEntryBlockBytes, 1, "write buffer")), 0, true,
              file};
  bool written = entry.zip != nullptr;

  // The entries in the order scipy.sparse.save_npz writes them.
  std::string header = npyHeader(indexType, countShape(nonzeros));
  if (written &&
      (written = startEntry(entry, "indices.npy", header.size() + nonzeros * indexSize, header))) {
    writePieces(
        entry, matrix, pieces, threads, indexBytes,
        [&](std::uint64_t, int count, const int* indices, const double*, unsigned char*& to) {
          for (int n = 0; n < count; ++n) putIndex(to, static_cast<std::uint64_t>(indices[n]));
        });
    written = endEntry(entry);
  }
  header = npyHeader(indexType, countShape(rows + 1));
  if (written &&
      (written = startEntry(entry, "indptr.npy", header.size() + (rows + 1) * indexSize, header))) {
    writePieces(entry, matrix, pieces, threads, offsetBytes,
                [&](std::uint64_t before, int, const int*, const double*, unsigned char*& to) {
                  putIndex(to, before);
                });
    if (wide)
      putValue<std::int64_t>(entry, static_cast<std::int64_t>(nonzeros));
    else
      putValue<std::int32_t>(entry, static_cast<std::int32_t>(nonzeros));
    written = endEntry(entry);
  }
  header = npyHeader("|S3", "()");
  if (written && (written = startEntry(entry, "format.npy", header.size() + 3, header))) {
    putBytes(entry, "csr", 3);
    written = endEntry(entry);
  }
  header = npyHeader("<i8", "(2,)");
  if (written && (written = startEntry(entry, "shape.npy", header.size() + 16, header))) {
    putValue<std::int64_t>(entry, matrix.rows);
    putValue<std::int64_t>(entry, matrix.columns);
    written = endEntry(entry);
  }
  header = npyHeader("<f8", countShape(nonzeros));
  if (written && (written = startEntry(entry, "data.npy", header.size() + nonzeros * 8, header))) {
    writePieces(entry, matrix, pieces, threads, valueBytes,
                [](std::uint64_t, int count, const int*, const double* values, unsigned char*& to) {
                  if (count == 0) return;  // an empty code may hold no values at all
                  std::memcpy(to, values, static_cast<std::size_t>(count) * sizeof(double));
                  to += static_cast<std::size_t>(count) * sizeof(double);
                });
    written = endEntry(entry);
  }
  if (entry.zip != nullptr && zipClose(entry.zip, nullptr) != ZIP_OK) written = false;
  std::free(entry.block);
  if (!written) errno = stream.reason != 0 ? stream.reason : EIO;
  return written;
}

// ---------------------------------------------------------------------------
// Feature files
// ---------------------------------------------------------------------------

FileFormat outputFormat(const char* path) {
  if (endsWith(path, ".npy")) return FileFormat::Npy;
  if (endsWith(path, ".npz")) return FileFormat::Npz;
  if (endsWith(path, ".mtx")) return FileFormat::MatrixMarket;
  return FileFormat::Text;
}

void saveCodes(const MatrixRows& codes, const char* path, int threads) {
  std::printf("Save Features in %s\n", path);
  OutputFile output;
  openForWriting(output, path, "could not find feature file %s\n", "feature file");
  std::FILE* file = output.stream();
  bool written = false;
  switch (outputFormat(path)) {
    case FileFormat::Npy:
      written = writeNpy(file, codes);
      break;
    case FileFormat::Npz:
      written = writeNpz(file, codes, threads);
      break;
    case FileFormat::MatrixMarket:
      written = writeMatrixMarket(file, codes);
      break;
    case FileFormat::Text:
      written = codes.sparse != nullptr
                    ? writeSparseText(file, codes.sparse, 15)
                    : writeValuesFast(file, codes.dense, codes.rows, codes.columns, 15);
      break;
  }
  output.commitOrFail(!written, path, "feature file");
}

void saveSparseFeature(const SparseCodes* codes, const char* path, int threads) {
  saveCodes(MatrixRows{nullptr, codes, codes->N, codes->K}, path, threads);
}

}  // namespace kova
