// Checkpoint files of a training run.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "block.h"
#include "internal.h"
#include "kova/kova.h"
#include "output_file.h"

namespace kova {

namespace {

// Saves a training run to one binary file and restores it, refusing a file that is damaged or
// belongs to another run. Saving streams magic, version, identity, shape, training state, atoms,
// sparse codes and optional statistics through Writer, which ends the file with a checksum of what
// came before. Loading first has openCheckpoint verify magic, version and checksum in a full pass,
// then parses with a Reader limited to the bytes between version and checksum. The format carries
// no section tags, so saveCheckpoint and loadCheckpoint must handle the same fields in the same
// order and widths.
const char kMagic[8] = {'K', 'O', 'V', 'A', 'C', 'K', 'P', 'T'};

// Limits of the identity, far above what a run writes.
constexpr std::uint32_t kMaxFields = 256;
// Longest field name or value accepted, checked before the string is allocated, so a bad length
// costs at most this much memory.
constexpr std::uint32_t kMaxText = 4096;

// The bytes a checkpoint is written and read by at a time.
constexpr std::size_t kBufferBytes = 1 << 16;

// FNV-1a over the bytes of the file.
struct Checksum {
  // Carries over between calls of add(), so the result depends on the bytes and their order but
  // not on how they are split. Writer's chunks and those of openCheckpoint can therefore differ
  // and still agree.
  std::uint64_t value = 0xCBF29CE484222325ull;
  void add(const unsigned char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) value = (value ^ bytes[i]) * 0x100000001B3ull;
  }
};

// Copies the representation instead of converting the number, so a value comes back bit for bit.
// 0.0 and -0.0 give different bits although they compare equal.
std::uint64_t bitsOf(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

double doubleOf(std::uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Little-endian bytes to the file, through the checksum. They are gathered
// in a buffer and go to the checksum and the file a buffer at a time: a
// checkpoint is millions of values of four or eight bytes each.
class Writer {
 public:
  // The stream is borrowed: it must stay open as long as the Writer, which never closes it.
  // Nothing is flushed on destruction, so finish() has to be called.
  Writer(std::FILE* file)
      : file_(file), buffer_(takeBlock<unsigned char>(kBufferBytes, "checkpoint buffer")) {}
  void bytes(const void* data, std::size_t count) {
    // Flushing before anything else keeps the bytes in order. With 65533 bytes gathered, 3 are
    // free, so an 8-byte value first empties the buffer and then lands at its start.
    if (count > kBufferBytes - used_) flush();
    // A block as large as the buffer goes straight to the file. The buffer is empty by now: had it
    // held even one byte, such a block would not have fitted and the flush above would have run.
    if (count >= kBufferBytes) return write(static_cast<const unsigned char*>(data), count);
    std::memcpy(buffer_.get() + used_, data, count);
    used_ += count;
  }
  void u8(unsigned value) {
    unsigned char byte = static_cast<unsigned char>(value);
    bytes(&byte, 1);
  }
  void u32(std::uint32_t value) { little(value); }
  void u64(std::uint64_t value) { little(value); }
  void f64(double value) { u64(bitsOf(value)); }
  // Stored as a four-byte length and then the bytes, with no terminator. Reader::text accepts at
  // most kMaxText bytes.
  void text(const std::string& value) {
    u32(static_cast<std::uint32_t>(value.size()));
    bytes(value.data(), value.size());
  }
  // The checksum of what was written, itself left out of it.
  void finish() {
    // Brings the sum up to date, since bytes still in the buffer have not reached it.
    flush();
    // The copy is taken before the last flush, which runs the checksum's own bytes through sum_ as
    // well. Nothing may be written after finish().
    std::uint64_t value = sum_.value;
    u64(value);
    flush();
  }
  bool failed() const { return failed_; }

 private:
  // Least significant byte first.
  template <class Word>
  void little(Word value) {
    unsigned char b[sizeof(Word)];
    for (std::size_t i = 0; i < sizeof(Word); ++i)
      b[i] = static_cast<unsigned char>(value >> (8 * i));
    bytes(b, sizeof(Word));
  }

  void write(const unsigned char* data, std::size_t count) {
    sum_.add(data, count);
    // Failure is sticky: after one short write the stream is not written again, and failed() stays
    // true. Callers can write everything and ask once at the end.
    failed_ = failed_ || std::fwrite(data, 1, count, file_) != count;
  }
  void flush() {
    write(buffer_.get(), used_);
    used_ = 0;
  }

  std::FILE* file_;
  Block<unsigned char> buffer_;
  std::size_t used_ = 0;
  Checksum sum_;
  bool failed_ = false;
};

// Little-endian values from the file, each checked against the bytes left
// before the checksum. The file is read a buffer at a time, never beyond
// those bytes.
class Reader {
 public:
  // The file must stand at the first of the `size` bytes. The path is kept by reference, so the
  // string has to outlive the Reader; callers keep it in a named local for that reason.
  Reader(std::FILE* file, const std::string& path, std::uint64_t size)
      : file_(file),
        path_(path),
        left_(size),
        unread_(size),
        buffer_(takeBlock<unsigned char>(kBufferBytes, "checkpoint buffer")) {}

  [[noreturn]] void damaged(const std::string& what) const {
    fail(path_ + ": damaged checkpoint: " + what);
  }
  // Fails unless `count` items of `size` bytes are left.
  void need(std::uint64_t count, std::uint64_t size, const char* what) const {
    // Dividing avoids the overflow that count * size could have with a count taken from a damaged
    // file. With 100 bytes left and items of 12, 100 / 12 is 8, so 9 items are refused.
    if (count > left_ / size) damaged(std::string(what) + " go beyond the end of the file");
  }
  void bytes(void* data, std::size_t count, const char* what) {
    // Guarantees that the loop below ends: left_ equals the unread bytes plus those waiting in the
    // buffer, so whenever the buffer runs empty with count above 0, refill() has at least one byte
    // to fetch.
    need(count, 1, what);
    unsigned char* to = static_cast<unsigned char*>(data);
    while (count > 0) {
      if (at_ == filled_) refill();
      std::size_t part = std::min(count, filled_ - at_);
      std::memcpy(to, buffer_.get() + at_, part);
      at_ += part;
      to += part;
      count -= part;
      left_ -= part;
    }
  }
  unsigned u8(const char* what) {
    unsigned char byte;
    bytes(&byte, 1, what);
    return byte;
  }
  bool flag(const char* what) {
    unsigned value = u8(what);
    if (value > 1) damaged(std::string(what) + " is " + std::to_string(value) + ", not 0 or 1");
    return value == 1;
  }
  std::uint32_t u32(const char* what) { return little<std::uint32_t>(what); }
  std::uint64_t u64(const char* what) { return little<std::uint64_t>(what); }
  double f64(const char* what) { return doubleOf(u64(what)); }
  std::string text(const char* what) {
    std::uint32_t length = u32(what);
    // Checked before the string is made, so a damaged length cannot ask for gigabytes.
    if (length > kMaxText) damaged(std::string(what) + " of " + std::to_string(length) + " bytes");
    std::string value(length, '\0');
    bytes(&value[0], length, what);
    return value;
  }
  std::uint64_t left() const { return left_; }

 private:
  // Least significant byte first.
  template <class Word>
  Word little(const char* what) {
    unsigned char b[sizeof(Word)];
    bytes(b, sizeof(Word), what);
    Word value = 0;
    // Starts at the last byte, the most significant one. The bytes 04 03 02 01 build up as 01,
    // 0102, 010203 and finally 0x01020304, whatever the byte order of the machine.
    for (std::size_t i = sizeof(Word); i-- > 0;) value = static_cast<Word>(value << 8 | b[i]);
    return value;
  }

  // The next bytes of the file into the buffer; the file is of the size it
  // had when it was opened, so a short read is a failure.
  void refill() {
    // Capped by unread_, so a Reader given 8 bytes takes just those 8 from the stream.
    std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(kBufferBytes, unread_));
    filled_ = std::fread(buffer_.get(), 1, wanted, file_);
    at_ = 0;
    unread_ -= filled_;
    if (filled_ < wanted)
      fail(ErrorKind::File, "cannot read " + path_ + ": " +
                                (std::ferror(file_) ? std::strerror(errno) : "it ended early"));
  }

  std::FILE* file_;
  const std::string& path_;
  std::uint64_t left_;    // bytes not yet taken
  std::uint64_t unread_;  // bytes not yet read from the file
  Block<unsigned char> buffer_;
  std::size_t at_ = 0, filled_ = 0;
};

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never leads to
// fclose.
struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

// The checkpoint at `path`, open at its start, after the checks that need
// no parsing: its magic, its version, and the checksum of its bytes. Sets
// *size to the bytes before the checksum.
File openCheckpoint(const char* path, std::uint64_t* size) {
  File file(std::fopen(path, "rb"));
  if (!file)
    fail(ErrorKind::File,
         std::string("cannot open checkpoint ") + path + ": " + std::strerror(errno));
  struct stat status;
  // Asks about the descriptor already open, not the path, so the answer concerns the very file
  // being read. The code below relies on a fixed size and on seeking back, which a pipe does not
  // offer.
  if (fstat(fileno(file.get()), &status) != 0 || !S_ISREG(status.st_mode))
    fail(ErrorKind::File, std::string(path) + ": a checkpoint must be a regular file");
  std::uint64_t total = static_cast<std::uint64_t>(status.st_size);
  char magic[sizeof kMagic];
  std::size_t got = std::fread(magic, 1, sizeof magic, file.get());
  // Compares only the bytes that were there. A file holding just "KOVA" passes here and is
  // reported below as cut short after 4 bytes, while an empty file is no checkpoint at all.
  if (got == 0 || std::memcmp(magic, kMagic, got) != 0)
    fail(std::string(path) + ": not a kova checkpoint (it does not begin with \"KOVACKPT\")");
  std::string name(path);
  // The least possible size is 8 bytes of magic, 4 of version and 8 of checksum, 20 in all. It
  // also keeps the subtractions below from wrapping around zero.
  if (total < sizeof kMagic + 4 + 8)
    fail(name + ": damaged checkpoint: cut short after " + std::to_string(total) + " bytes");
  Reader reader(file.get(), name, total - sizeof magic);
  // Read before the checksum is verified, so that a file of another version is reported as such.
  std::uint32_t version = reader.u32("the version");
  if (version != kCheckpointVersion)
    fail(name + ": a checkpoint of version " + std::to_string(version) +
         "; this kova reads version " + std::to_string(kCheckpointVersion));

  // The checksum covers every byte before it.
  std::rewind(file.get());
  // The Reader above has fetched up to a whole buffer past the version, so the stream position is
  // of no use; the pass restarts from the first byte, magic and version included.
  Checksum sum;
  unsigned char buffer[kBufferBytes];
  std::uint64_t left = total - 8;
  while (left > 0) {
    std::size_t chunk = left < sizeof buffer ? static_cast<std::size_t>(left) : sizeof buffer;
    if (std::fread(buffer, 1, chunk, file.get()) != chunk)
      fail(ErrorKind::File, "cannot read " + name + ": " + std::strerror(errno));
    sum.add(buffer, chunk);
    left -= chunk;
  }
  // The loop stopped exactly 8 bytes before the end, where the stored checksum begins.
  Reader tail(file.get(), name, 8);
  if (tail.u64("the checksum") != sum.value)
    fail(name +
         ": damaged checkpoint: its checksum does not match its contents (cut short or changed)");
  // Back to byte 12, just after magic and version. For a file of 100 bytes the caller may then
  // read 100 - 8 - 8 - 4 = 80.
  std::fseek(file.get(), static_cast<long>(sizeof kMagic + 4), SEEK_SET);
  *size = total - 8 - sizeof kMagic - 4;
  return file;
}

// Consumes the identity from the front of the body, leaving the reader at K. The order of fields
// and any repeated names are kept as stored.
RunIdentity readIdentity(Reader& reader) {
  std::uint32_t count = reader.u32("the identity's size");
  if (count > kMaxFields) reader.damaged("an identity of " + std::to_string(count) + " fields");
  RunIdentity run;
  for (std::uint32_t f = 0; f < count; ++f) {
    // A statement of its own, because two reads as arguments of one call could run in either order
    // and swap name and value.
    std::string name = reader.text("a field's name");
    run.emplace_back(name, reader.text("a field's value"));
  }
  return run;
}

// The shape is stored apart from the identity and must equal what the caller's arrays were sized
// for, as the loops that follow use the caller's numbers.
void requireCount(Reader& reader, const char* name, int expected) {
  std::uint32_t value = reader.u32(name);
  if (value != static_cast<std::uint32_t>(expected))
    reader.damaged(std::string(name) + " is " + std::to_string(value) +
                   " where the identity says " + std::to_string(expected));
}

void readAccumulator(Reader& reader, std::vector<double>& values, int K, const char* what) {
  // Done before the resize, so a file too short for K values fails without allocating them.
  reader.need(static_cast<std::uint64_t>(K), 8, what);
  values.resize(static_cast<std::size_t>(K));
  for (double& value : values) {
    value = reader.f64(what);
    if (value < 0) reader.damaged(std::string(what) + " hold a negative value");
  }
}

// Code s: its count, ascending coordinates below K, nonzero values.
void readCode(Reader& reader, SparseCodes* codes, int s, int K, double* code,
              std::vector<int>& list) {
  std::uint32_t count = reader.u32("a code's count");
  std::string which = "code " + std::to_string(s);
  if (count > static_cast<std::uint32_t>(K))
    reader.damaged(which + " has " + std::to_string(count) +
                   " nonzeros, more than K = " + std::to_string(K));
  // Each nonzero takes 12 bytes: 4 for the coordinate and 8 for the value. All coordinates of a
  // code come first, then all its values.
  reader.need(count, 12, "the codes");
  list.clear();
  for (std::uint32_t n = 0; n < count; ++n) {
    std::uint32_t k = reader.u32("a coordinate");
    // The range test comes first, so the cast to int only sees values below K. Equal neighbours
    // are refused too: after 2 and 5, another 5 fails, so no coordinate occurs twice.
    if (k >= static_cast<std::uint32_t>(K) || (!list.empty() && static_cast<int>(k) <= list.back()))
      reader.damaged(which + " lists coordinate " + std::to_string(k) +
                     " out of ascending order or beyond K = " + std::to_string(K));
    list.push_back(static_cast<int>(k));
  }
  for (int k : list) {
    // Only listed coordinates are written; the rest of the working code has to be zero already. A
    // stored -0.0 is refused as well, since it compares equal to 0.0.
    code[k] = reader.f64("a code value");
    if (code[k] == 0.0) reader.damaged(which + " holds a zero among its nonzeros");
  }
  storeSparseCode(codes, s, code, list);
  clearListed(code, list);
}

// The statistics update's statistics: t (at least 1), then A (K x K) and
// B (K x M), finite, A symmetric with no negative diagonal entry, as sums
// of code times code are.
void readStatistics(Reader& reader, BatchStatistics& statistics, int K, int M) {
  statistics.batches = reader.u64("the statistics' batch count");
  if (statistics.batches == 0) reader.damaged("statistics of 0 batches");
  std::size_t width = static_cast<std::size_t>(K), length = static_cast<std::size_t>(M);
  // Computed in 64 bits, where the sum cannot overflow for int dimensions. K = 3 and M = 4 need 9
  // + 12 = 21 doubles, or 168 bytes.
  reader.need(std::uint64_t{width} * width + std::uint64_t{width} * length, 8, "the statistics");
  statistics.A.resize(width * width);
  statistics.B.resize(width * length);
  for (double& value : statistics.A) value = reader.f64("the statistics");
  for (double& value : statistics.B) value = reader.f64("the statistics");
  for (double value : statistics.B)
    if (!std::isfinite(value)) reader.damaged("the statistics B hold " + std::to_string(value));
  for (std::size_t j = 0; j < width; ++j)
    for (std::size_t k = 0; k < width; ++k) {
      double value = statistics.A[j * width + k];
      // Comes before the symmetry test because a NaN differs even from itself and would be
      // reported as asymmetry.
      if (!std::isfinite(value)) reader.damaged("the statistics A hold " + std::to_string(value));
      // An exact comparison without tolerance: mirrored entries must be equal.
      if (value != statistics.A[k * width + j])
        reader.damaged("the statistics A are not symmetric (row " + std::to_string(j) +
                       ", column " + std::to_string(k) + ")");
      if (j == k && value < 0)
        reader.damaged("the statistics A hold a negative diagonal entry (atom " +
                       std::to_string(j) + ")");
    }
}

}  // namespace

// Compares fields by name, so their order does not matter, and values as text, so "7" and "07"
// differ. Each field of `run` must be in `stored`; with `all` the reverse holds too. If only the
// file has a field "x", the check passes without `all` and fails with it.
void requireSameRun(const std::string& path, const RunIdentity& stored, const RunIdentity& run,
                    bool all) {
  // Returns the first field of that name, as a pointer into `fields`, valid only while that list
  // is unchanged.
  auto find = [](const RunIdentity& fields, const std::string& name) -> const std::string* {
    for (const auto& field : fields)
      if (field.first == name) return &field.second;
    return nullptr;
  };
  for (const auto& field : run) {
    const std::string* value = find(stored, field.first);
    if (value == nullptr)
      fail(path + ": the checkpoint is of a run without " + field.first + "; this run has " +
           field.first + " " + field.second);
    if (*value != field.second)
      fail(path + ": the checkpoint is of a run with " + field.first + " " + *value +
           "; this run has " + field.first + " " + field.second);
  }
  for (const auto& field : stored)
    if (all && find(run, field.first) == nullptr)
      fail(path + ": the checkpoint is of a run with " + field.first + " " + field.second +
           "; this run has no " + field.first);
}

// Depends on the order of vectors and elements and on exact bits, so swapping two different
// vectors, or turning 0.0 into -0.0, changes the hash state.
std::uint64_t vectorSetChecksum(double** set, int V, int L) {
  std::uint64_t h = 0x6B6F7661ull;
  for (int v = 0; v < V; ++v)
    for (int e = 0; e < L; ++e) {
      h = (h ^ bitsOf(set[v][e])) * 0x9E3779B97F4A7C15ull;
      // Multiplication carries differences only towards higher bits; the shift brings them back
      // down, so that they affect the low bits as well.
      h ^= h >> 29;
    }
  return h;
}

void saveCheckpoint(const char* path, const RunIdentity& run, double** dictionary, int K, int M,
                    const SparseCodes* codes, const TrainingState& state) {
  // Statistics that its reader would refuse are not written.
  const BatchStatistics& statistics = state.statistics;
  std::size_t width = static_cast<std::size_t>(K), length = static_cast<std::size_t>(M);
  // Checked before the output is opened, so a refusal here touches no file. Zero batches means
  // there are no statistics, and their shape is then not looked at.
  if (statistics.batches > 0 &&
      (statistics.A.size() != width * width || statistics.B.size() != width * length))
    fail(std::string("cannot write checkpoint ") + path +
         ": the training state holds statistics of another shape than K x K and K x M");
  OutputFile output;
  if (!output.open(path, "checkpoint"))
    fail(ErrorKind::File,
         std::string("cannot write checkpoint ") + path + ": " + std::strerror(errno));
  Writer out(output.stream());
  out.bytes(kMagic, sizeof kMagic);
  out.u32(kCheckpointVersion);
  out.u32(static_cast<std::uint32_t>(run.size()));
  for (const auto& field : run) {
    out.text(field.first);
    out.text(field.second);
  }
  out.u32(static_cast<std::uint32_t>(K));
  out.u32(static_cast<std::uint32_t>(M));
  out.u32(static_cast<std::uint32_t>(codes->N));
  out.u64(state.done);
  out.u32(state.seedWord);
  out.u8(state.converged);
  // Tells the loader whether K used flags follow the accumulators; an empty list writes none.
  out.u8(!state.used.empty());
  out.f64(state.epochObjective);
  out.f64(state.lastEpochObjective);
  // No count goes with these values. The loader takes K of each accumulator, so both must hold
  // exactly K.
  for (double value : state.A) out.f64(value);
  for (double value : state.A_Copy) out.f64(value);
  for (unsigned char used : state.used) out.u8(used);
  for (int k = 0; k < K; ++k)
    for (int i = 0; i < M; ++i) out.f64(dictionary[k][i]);
  // The total lets the loader reject an impossible size before reading the codes, and compare it
  // with their sum afterwards.
  out.u64(sparseNonzeros(codes));
  for (int s = 0; s < codes->N; ++s) {
    int count = sparseCount(codes, s);
    const int* indices = sparseIndices(codes, s);
    const double* values = sparseValues(codes, s);
    // A code with 3 nonzeros takes 4 + 12 + 24 = 40 bytes, an empty one just the 4 of its count.
    out.u32(static_cast<std::uint32_t>(count));
    for (int n = 0; n < count; ++n) out.u32(static_cast<std::uint32_t>(indices[n]));
    for (int n = 0; n < count; ++n) out.f64(values[n]);
  }
  // No flag marks this section: the loader recognises it by bytes being left after the codes.
  // Anything added behind the codes would be read as statistics.
  if (statistics.batches > 0) {
    out.u64(statistics.batches);
    for (double value : statistics.A) out.f64(value);
    for (double value : statistics.B) out.f64(value);
  }
  // Has to precede the call below, as the last flush can still turn failed() true.
  out.finish();
  output.commitOrFail(out.failed(), path, "checkpoint");
}

// Reads no further than the identity, so no dictionary or codes are needed, but the whole file is
// still verified against its checksum first.
RunIdentity readCheckpointIdentity(const char* path) {
  std::uint64_t size = 0;
  File file = openCheckpoint(path, &size);
  std::string name(path);
  Reader reader(file.get(), name, size);
  return readIdentity(reader);
}

void loadCheckpoint(const char* path, const RunIdentity& run, double** dictionary, int K, int M,
                    SparseCodes* codes, TrainingState& state) {
  std::uint64_t size = 0;
  File file = openCheckpoint(path, &size);
  std::string name(path);
  Reader reader(file.get(), name, size);
  // The run is compared before any output is touched, so a checkpoint of another run leaves the
  // caller's data as it was. Later failures can leave the dictionary, codes and state partly
  // overwritten.
  requireSameRun(name, readIdentity(reader), run, true);
  requireCount(reader, "K", K);
  requireCount(reader, "M", M);
  requireCount(reader, "N", codes->N);
  state.done = reader.u64("the codings done");
  state.seedWord = reader.u32("the seed word");
  state.converged = reader.flag("the converged flag");
  bool hasUsed = reader.flag("the used flag");
  state.epochObjective = reader.f64("the epoch's objective");
  state.lastEpochObjective = reader.f64("the last epoch's objective");
  readAccumulator(reader, state.A, K, "the accumulated squares");
  readAccumulator(reader, state.A_Copy, K, "the learning-rate accumulator");
  // Sized from the flag, so the list is either empty or K long, the two forms saveCheckpoint
  // distinguishes.
  state.used.assign(hasUsed ? static_cast<std::size_t>(K) : 0, 0);
  for (unsigned char& used : state.used)
    used = static_cast<unsigned char>(reader.flag("an atom's used flag"));
  reader.need(static_cast<std::uint64_t>(K) * static_cast<std::uint64_t>(M), 8, "the atoms");
  for (int k = 0; k < K; ++k)
    for (int i = 0; i < M; ++i) dictionary[k][i] = reader.f64("the atoms");
  std::uint64_t nonzeros = reader.u64("the number of nonzeros");
  reader.need(nonzeros, 12, "the nonzeros");
  Block<double> code = takeBlock<double>(static_cast<std::size_t>(K), "working code");
  // readCode sets only the listed coordinates, so the whole working code must start at zero.
  for (int k = 0; k < K; ++k) code[static_cast<std::size_t>(k)] = 0.0;
  std::vector<int> list;
  std::uint64_t seen = 0;
  for (int s = 0; s < codes->N; ++s) {
    readCode(reader, codes, s, K, code.get(), list);
    seen += list.size();
  }
  // Catches codes that are each well formed but do not add up to the announced total.
  if (seen != nonzeros)
    reader.damaged("the codes hold " + std::to_string(seen) + " nonzeros, not " +
                   std::to_string(nonzeros));
  // Drops statistics the caller's state may already hold, so that a file without any yields zero
  // batches.
  state.statistics = BatchStatistics();
  if (reader.left() != 0) readStatistics(reader, state.statistics, K, M);
  if (reader.left() != 0)
    reader.damaged(std::to_string(reader.left()) + " bytes after the statistics");
}

}  // namespace kova
