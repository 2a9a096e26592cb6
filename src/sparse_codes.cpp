// Codes held sparse: one block per code with its nonzero values and
// coordinates, grown to fit as the code grows, within the memory that was
// available when the codes were made.
#include <sys/sysinfo.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "kova/kova.h"
#include "threads.h"

namespace kova {

namespace {

// A block: count and capacity (two ints), `capacity` values, `capacity`
// coordinates.
constexpr std::size_t kHeaderBytes = 2 * sizeof(int);

int* header(unsigned char* block) { return reinterpret_cast<int*>(block); }
const int* header(const unsigned char* block) { return reinterpret_cast<const int*>(block); }
double* valuesOf(unsigned char* block) { return reinterpret_cast<double*>(block + kHeaderBytes); }
int* indicesOf(unsigned char* block) {
  return reinterpret_cast<int*>(block + kHeaderBytes +
                                static_cast<std::size_t>(header(block)[1]) * sizeof(double));
}

std::size_t blockBytes(int capacity) {
  return kHeaderBytes + static_cast<std::size_t>(capacity) * (sizeof(double) + sizeof(int));
}

// What a block of `bytes` costs the allocator: its header, rounded up to 16.
std::uint64_t heldBytes(std::size_t bytes) {
  std::uint64_t chunk = (static_cast<std::uint64_t>(bytes) + 8 + 15) / 16 * 16;
  return chunk < 32 ? 32 : chunk;
}

// The memory that can be had now: MemAvailable of /proc/meminfo, else the
// free memory; all of the address space when neither can be told.
std::uint64_t availableMemory() {
  if (std::FILE* info = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    unsigned long long kib = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, info) != nullptr)
      found = std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
    std::fclose(info);
    if (found) return static_cast<std::uint64_t>(kib) * 1024;
  }
  struct sysinfo system;
  if (sysinfo(&system) == 0) return static_cast<std::uint64_t>(system.freeram) * system.mem_unit;
  return UINT64_MAX;
}

// Counts a block of `fresh` bytes in place of one of `old` bytes against the
// codes' limit; false, counting nothing, when it would pass the limit.
bool reserveBytes(SparseCodes* codes, std::uint64_t old, std::uint64_t fresh) {
  std::uint64_t held = codes->bytes.load();
  do {
    if (held - old + fresh > codes->limit) return false;
  } while (!codes->bytes.compare_exchange_weak(held, held - old + fresh));
  return true;
}

}  // namespace

SparseCodes* newSparseCodes(int N, int K) {
  std::size_t count = static_cast<std::size_t>(N > 0 ? N : 0);
  std::uint64_t available = availableMemory();
  std::uint64_t outer = static_cast<std::uint64_t>(count) * sizeof(unsigned char*);
  if (outer > available)
    fail(ErrorKind::Memory, "out of memory: the codes of " + std::to_string(count) +
                                " samples need " + std::to_string(outer) +
                                " bytes before any nonzero, more than the " +
                                std::to_string(available) + " bytes available");
  unsigned char** blocks =
      static_cast<unsigned char**>(std::calloc(count == 0 ? 1 : count, sizeof(unsigned char*)));
  SparseCodes* codes = blocks == nullptr ? nullptr : new (std::nothrow) SparseCodes;
  if (codes == nullptr) {
    std::free(blocks);
    fail(ErrorKind::Memory,
         "out of memory: cannot allocate the codes of " + std::to_string(count) + " samples");
  }
  codes->blocks = blocks;
  codes->N = N > 0 ? N : 0;
  codes->K = K;
  codes->bytes = 0;
  codes->limit = available - outer;
  return codes;
}

void releaseSparseCodes(SparseCodes* codes, int threads) {
  if (codes == nullptr) return;
  // Shares of many thousand blocks: a thread costs about as much to start
  // as releasing a few thousand.
  constexpr int kLeastShare = 1 << 14;
  int shares = shareCount(threads, static_cast<std::uint64_t>(codes->N), kLeastShare);
  forEachShare(shares, static_cast<std::size_t>(codes->N), "the release of the codes",
               [codes](int, std::size_t begin, std::size_t end) {
                 for (std::size_t s = begin; s < end; ++s) std::free(codes->blocks[s]);
               });
  std::free(codes->blocks);
  delete codes;
}

int sparseCount(const SparseCodes* codes, int s) {
  const unsigned char* block = codes->blocks[s];
  return block == nullptr ? 0 : header(block)[0];
}

const int* sparseIndices(const SparseCodes* codes, int s) {
  unsigned char* block = codes->blocks[s];
  return block == nullptr ? nullptr : indicesOf(block);
}

const double* sparseValues(const SparseCodes* codes, int s) {
  unsigned char* block = codes->blocks[s];
  return block == nullptr ? nullptr : valuesOf(block);
}

std::uint64_t sparseNonzeros(const SparseCodes* codes) {
  std::uint64_t total = 0;
  for (int s = 0; s < codes->N; ++s) total += static_cast<std::uint64_t>(sparseCount(codes, s));
  return total;
}

void storeSparseCode(SparseCodes* codes, int s, const double* code, const std::vector<int>& list) {
  int count = static_cast<int>(list.size());
  unsigned char* block = codes->blocks[s];
  int capacity = block == nullptr ? 0 : header(block)[1];
  if (count > capacity) {
    // A code that outgrows its block gets one of exactly its size: codes
    // change little from one coding to the next, and a block of spare room
    // per code would cost more than the rare new block.
    std::uint64_t old = block == nullptr ? 0 : heldBytes(blockBytes(capacity));
    std::uint64_t fresh = heldBytes(blockBytes(count));
    unsigned char* grown = nullptr;
    if (reserveBytes(codes, old, fresh)) {
      grown = static_cast<unsigned char*>(std::malloc(blockBytes(count)));
      if (grown == nullptr) codes->bytes -= fresh - old;
    }
    if (grown == nullptr)
      fail(ErrorKind::Memory,
           "out of memory: the code of sample " + std::to_string(s) + " grew to " +
               std::to_string(count) + " nonzero values, and the codes of all samples (" +
               std::to_string(codes->bytes) + " bytes so far) cannot grow beyond the " +
               std::to_string(codes->limit) + " bytes of memory that were available for them");
    std::free(block);
    block = grown;
    header(block)[1] = count;
    codes->blocks[s] = block;
  }
  if (block == nullptr) return;  // still no nonzero
  header(block)[0] = count;
  double* values = valuesOf(block);
  int* indices = indicesOf(block);
  for (int n = 0; n < count; ++n) {
    indices[n] = list[static_cast<std::size_t>(n)];
    values[n] = code[indices[n]];
  }
}

void loadSparseCode(const SparseCodes* codes, int s, double* code, std::vector<int>& list) {
  int count = sparseCount(codes, s);
  const int* indices = sparseIndices(codes, s);
  const double* values = sparseValues(codes, s);
  list.assign(indices, indices + count);
  for (int n = 0; n < count; ++n) code[indices[n]] = values[n];
}

void clearListed(double* code, const std::vector<int>& list) {
  for (int k : list) code[k] = 0.0;
}

}  // namespace kova
