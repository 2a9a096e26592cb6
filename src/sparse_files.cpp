// Feature files of codes in every format, from dense or sparse codes: the
// choice by extension, the rows a writer takes, and the .npz archive of a
// CSR matrix written through minizip.
#include <minizip/zip.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "formats.h"
#include "internal.h"
#include "kernels.h"
#include "kova/kova.h"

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

bool writeNpz(std::FILE* file, const MatrixRows& matrix) {
  std::size_t columns = static_cast<std::size_t>(matrix.columns);
  int* indices = static_cast<int*>(allocate(columns, sizeof(int), "write buffer"));
  double* values = static_cast<double*>(allocate(columns, sizeof(double), "write buffer"));
  const int* rowIndices;
  const double* rowValues;
  std::uint64_t nonzeros = 0;
  for (int r = 0; r < matrix.rows; ++r)
    nonzeros += static_cast<std::uint64_t>(
        rowNonzeros(matrix, r, indices, values, &rowIndices, &rowValues));
  // scipy's index type: int32 while every index and count fits in it.
  bool wide = nonzeros > INT32_MAX;
  const char* indexType = wide ? "<i8" : "<i4";
  std::uint64_t indexSize = wide ? 8 : 4;
  std::uint64_t rows = static_cast<std::uint64_t>(matrix.rows);

  ZipStream stream{file, 0};
  zlib_filefunc64_def functions{openZipStream, readZipStream,  writeZipStream, tellZipStream,
                                seekZipStream, closeZipStream, errorZipStream, &stream};
  Entry entry{zipOpen2_64("", APPEND_STATUS_CREATE, nullptr, &functions),
              static_cast<unsigned char*>(allocate(kEntryBlockBytes, 1, "write buffer")), 0, true};
  bool written = entry.zip != nullptr;

  // The entries in the order scipy.sparse.save_npz writes them.
  std::string header = npyHeader(indexType, countShape(nonzeros));
  if (written &&
      (written = startEntry(entry, "indices.npy", header.size() + nonzeros * indexSize, header))) {
    for (int r = 0; r < matrix.rows && entry.written; ++r) {
      int count = rowNonzeros(matrix, r, indices, values, &rowIndices, &rowValues);
      for (int n = 0; n < count; ++n)
        if (wide)
          putValue<std::int64_t>(entry, rowIndices[n]);
        else
          putValue<std::int32_t>(entry, rowIndices[n]);
    }
    written = endEntry(entry);
  }
  header = npyHeader(indexType, countShape(rows + 1));
  if (written &&
      (written = startEntry(entry, "indptr.npy", header.size() + (rows + 1) * indexSize, header))) {
    std::uint64_t offset = 0;
    for (int r = 0; r <= matrix.rows && entry.written; ++r) {
      if (wide)
        putValue<std::int64_t>(entry, static_cast<std::int64_t>(offset));
      else
        putValue<std::int32_t>(entry, static_cast<std::int32_t>(offset));
      if (r < matrix.rows)
        offset += static_cast<std::uint64_t>(
            rowNonzeros(matrix, r, indices, values, &rowIndices, &rowValues));
    }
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
    for (int r = 0; r < matrix.rows && entry.written; ++r) {
      int count = rowNonzeros(matrix, r, indices, values, &rowIndices, &rowValues);
      for (int n = 0; n < count; ++n) putValue<double>(entry, rowValues[n]);
    }
    written = endEntry(entry);
  }
  if (entry.zip != nullptr && zipClose(entry.zip, nullptr) != ZIP_OK) written = false;
  std::free(entry.block);
  std::free(indices);
  std::free(values);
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

void saveCodes(const MatrixRows& codes, const char* path) {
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
      written = writeNpz(file, codes);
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

void saveSparseFeature(const SparseCodes* codes, const char* path) {
  saveCodes(MatrixRows{nullptr, codes, codes->N, codes->K}, path);
}

}  // namespace kova
