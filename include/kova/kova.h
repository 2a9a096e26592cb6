// kova: online sparse coding. The library's whole public interface, as a
// table of contents: data, preparation, learning, encoding, files, images,
// errors, version.
//
// A dictionary of K unit-length atoms (vectors of M doubles) is learned from
// N samples (vectors of M doubles), together with a sparse code of K doubles
// for every sample, so that each sample is approximated by the dictionary
// times its code. The objective of one sample x with code z is
//
//     0.5 * |D z - x|^2 + lambda * sum_k |z[k]|.
//
// Data are vector sets: an outer array of V pointers, each to its own
// malloc'ed block of L doubles. Neither V nor L is stored; both travel beside
// the set as int arguments. The dictionary is K atoms of length M, the
// samples N vectors of length M, the codes (features) N vectors of length K.
//
// Every creating function returns a new object that its caller owns and
// releases with the matching function. Arithmetic is IEEE double in exactly
// the order documented at each function; results are reproducible to the
// last bit. A failure is a kova::Error (see Errors); no library function
// ends the process.
#ifndef KOVA_H
#define KOVA_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iosfwd>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kova/version.h"

namespace kova {

// ===========================================================================
// Data
// ===========================================================================

// ---- Vector sets and nonzero index lists ----------------------------------

// V vectors of L doubles, zeroed on request; `what` names the set in the
// out-of-memory message. Released with any of the clear functions.
double** newVectorSet(int V, int L, bool zeroed, const char* what);
// K vectors of M doubles; the entries hold no defined values.
double** InitializeDictionary(int K, int M);
// N vectors of K doubles, every entry 0.0 (note: length first, count second).
double** FeatureInitialization(int K, int N);
// N empty nonzero index lists, made with array new; release with delete[].
std::vector<int>* NonZeroIndexInitialization(int N);

// Release a vector set of V vectors. The three differ in name only.
void clearDictionary(int V, double** set);
void clearSample(int V, double** set);
void clearFeature(int V, double** set);

// File-order position (i * V + j for entry i of vector j) of the first NaN
// or infinite entry; V x L when every entry is finite.
std::uint64_t firstNonFinite(double** set, int V, int L);

// ---- Sparse codes ---------------------------------------------------------
//
// The codes of N samples held as each code's nonzero coordinates (ascending)
// and their values: about 12 bytes per nonzero instead of 8 x K per code.
// Code s is one malloc'ed block (nullptr while it has no nonzero): a count
// and a capacity (two ints), `capacity` values, then `capacity`
// coordinates. Training and encoding expand one code at a time into a
// K-long working array; the results are those of dense codes, bit for bit.

struct SparseCodes {
  int N;                   // number of codes
  int K;                   // code length
  unsigned char** blocks;  // N blocks, nullptr for a code without nonzeros
  // Bytes the blocks hold, their allocator's headers included; changed
  // atomically, so that threads may store codes of different samples at once.
  std::atomic<std::uint64_t> bytes;
  std::uint64_t limit;  // most bytes the blocks may hold: storing beyond fails
};

// N codes of length K, all zero. The blocks may grow to the memory that is
// available when the codes are made (SparseCodes::limit); fails with
// ErrorKind::Memory when even N empty codes cannot fit.
SparseCodes* newSparseCodes(int N, int K);
// Releases the codes; their blocks on `threads` threads (0: every core).
void releaseSparseCodes(SparseCodes* codes, int threads = 1);
// Nonzeros of code s, their coordinates (ascending) and their values.
int sparseCount(const SparseCodes* codes, int s);
const int* sparseIndices(const SparseCodes* codes, int s);
const double* sparseValues(const SparseCodes* codes, int s);
// Nonzeros of all N codes.
std::uint64_t sparseNonzeros(const SparseCodes* codes);
// Code s becomes the values of `code` at the coordinates of `list`
// (ascending, each value nonzero). Fails with ErrorKind::Memory, naming
// sample s, when its block cannot grow within the limit.
void storeSparseCode(SparseCodes* codes, int s, const double* code, const std::vector<int>& list);
// Writes code s into `code` (K entries, all 0.0 on entry) and its
// coordinates into `list`.
void loadSparseCode(const SparseCodes* codes, int s, double* code, std::vector<int>& list);
// Sets the coordinates of `list` in `code` back to 0.0.
void clearListed(double* code, const std::vector<int>& list);

// Where training and encoding put the codes of the N samples: dense (N
// codes of K doubles with their N nonzero index lists) or sparse. Made
// implicitly from either, so that one call serves both forms.
struct Codes {
  Codes(double** denseCodes, std::vector<int>* denseLists) : dense(denseCodes), lists(denseLists) {}
  Codes(SparseCodes* sparseCodes) : sparse(sparseCodes) {}  // NOLINT: converts on purpose
  double** dense = nullptr;                                 // N codes of K doubles, or nullptr
  std::vector<int>* lists = nullptr;                        // N nonzero index lists beside `dense`
  SparseCodes* sparse = nullptr;                            // or the codes held sparse
};

// ---- Memory ---------------------------------------------------------------

// malloc of count * size bytes, computed without overflow; fails with
// ErrorKind::Memory, "out of memory" and `what` when the memory cannot be
// had. count == 0 still returns a valid (freeable) pointer.
void* allocate(std::size_t count, std::size_t size, const char* what);
// Bytes a vector set of V vectors of L doubles takes (its entries, its
// pointers and the allocator's bookkeeping), UINT64_MAX when that does not
// fit in 64 bits.
std::uint64_t vectorSetBytes(int V, int L);
// a + b, or UINT64_MAX when the sum would not fit.
std::uint64_t addBytes(std::uint64_t a, std::uint64_t b);
// Fails with ErrorKind::Memory, "out of memory: <what> needs <bytes> bytes,
// more than this machine has (<memory>)", when `bytes` exceed the machine's
// physical memory (nothing is checked when that cannot be told). A caller
// that holds several sets at once checks their sum before it takes any.
void checkMemoryFor(std::uint64_t bytes, const std::string& what);
// The machine's physical memory in bytes; 0 when it cannot be told.
std::uint64_t physicalMemory();
// Bytes one thread of a training run or an encoding takes for its working
// arrays (residual, visiting order, the first sweep's copy of the
// dictionary, a code held sparse expanded to K values): training and
// encoding refuse to start threads whose working arrays, beside the samples
// and the dictionary, would not fit in physical memory.
std::uint64_t codingScratchBytes(int K, int M);
// Bytes one thread of a training run in batches (batch above 1) takes
// beside codingScratchBytes: its share of the codings that a batch keeps
// for its update, and the update's working arrays.
std::uint64_t batchScratchBytes(int K, int M);
// Bytes a training run with the statistics update takes once, beside the
// threads' working arrays: its statistics and the visiting order of N
// samples.
std::uint64_t statisticsBytes(int K, int M, int N);

// ===========================================================================
// Preparation
// ===========================================================================

// Unit-length scaling: sum of squares in index order, sqrt, and every entry
// divided by the norm unless the norm is exactly 0.0.

// For samples 0..N-1: subtract the mean (unless scaleOnly), then scale.
void SampleNormalization(double** samples, int N, int M, bool scaleOnly);
// Scales atoms 0..K-1.
void DictionaryNormalization(int K, int M, double** dictionary);
// The same, storing in *firstOverflowed the first vector whose values are
// finite but too large to scale: their sum (when centring) or the sum of
// their squares overflowed (from about 1e154 on), so that the scaling left
// the vector zeros or NaN; -1 when there is none. The arithmetic is that of
// the functions above.
void SampleNormalization(double** samples, int N, int M, bool scaleOnly, int* firstOverflowed);
// The same on `threads` threads (0: every core this process may use), a
// share of consecutive samples each: the same bits and the same
// *firstOverflowed.
void SampleNormalization(double** samples, int N, int M, bool scaleOnly, int* firstOverflowed,
                         int threads);
void DictionaryNormalization(int K, int M, double** dictionary, int* firstOverflowed);
// The centring of SampleNormalization without its scaling: the mean of each
// sample, summed in index order, subtracted from its entries.
void centreSamples(double** samples, int N, int M);
// Scales the atoms on `list`, in list order.
void NormalizeWd(double** dictionary, const std::vector<int>& list, int M);

// K atoms, each a bit-exact copy of a sample drawn at random. Seeded from the
// wall clock; the overload takes the seed (a clock reading) instead.
double** GenerateRandomPatchDictionary(int K, int M, int N, double** samples);
double** GenerateRandomPatchDictionary(int K, int M, int N, double** samples, unsigned seed);
// K atoms drawn as GenerateRandomPatchDictionary draws them, but among the
// samples that are not zero only (an entry compares unequal to 0.0): draw d
// takes the (d mod n)-th of the n nonzero samples, in index order. Fails
// when every sample is zero.
double** GenerateNonzeroPatchDictionary(int K, int M, int N, double** samples, unsigned seed);
// How many of the V vectors are zero: every entry compares equal to 0.0
// (-0.0 is zero, NaN is not).
int countZeroVectors(double** set, int V, int L);
// The indices (0..N-1) of the K samples that GenerateRandomPatchDictionary
// with `seed` copies, in atom order, for callers that hold the samples
// elsewhere.
void randomPatchIndices(int K, int N, unsigned seed, int* indices);
// K atoms of M entries drawn uniformly from the grid d / 2^30 - 1 in [-1, 1).
double** GenerateRandomDictionary(int K, int M);
double** GenerateRandomDictionary(int K, int M, unsigned seed);

// ===========================================================================
// Learning
// ===========================================================================

// ---- Visiting order -------------------------------------------------------

// A new malloc'ed random permutation of 0..n-1, drawn with rand_r from the
// seed word set with setVisitingSeed (n draws).
int* getRandomIndex(int n);
// Turns n draws into the permutation, in place: order[t] holds draw t on
// entry and, on return, the entry at position draw % (n - t) of the
// not-yet-taken values 0..n-1 (kept in ascending order).
void orderFromDraws(int* order, int n);
// Sets the seed word that getRandomIndex, and UpdateFeature without a seed
// word of its own, draw from: one per thread. Training and encoding keep
// their seed words to themselves and neither read nor change this one.
void setVisitingSeed(unsigned seedWord);

// ---- Sparse-code update ---------------------------------------------------

// Soft thresholding: value + threshold below -threshold, value - threshold
// above threshold, +0.0 otherwise (also for NaN).
double ShrinkageFunction(double value, double threshold);
// The change itself when value + change >= 0, otherwise -value.
double getNonNegativeFeature(double value, double change);
// -value when value < 0, otherwise value unchanged.
double getAbs(double value);

// Codes one sample by randomised coordinate descent with soft thresholding,
// warm-started from `code` and its nonzero index `list`. Leaves the new code,
// its nonzero coordinates in ascending order in `list`, and
// residual = dictionary * code - sample.
// The visiting order is drawn from the seed word set with setVisitingSeed.
void UpdateFeature(double** dictionary, const double* sample, double* residual, double* code,
                   std::vector<int>& list, double lambda, int passes, int K, int M,
                   bool nonNegative);
// The same, drawing the visiting order from *seedWord (advanced by K draws).
void UpdateFeature(double** dictionary, const double* sample, double* residual, double* code,
                   std::vector<int>& list, double lambda, int passes, int K, int M,
                   bool nonNegative, unsigned* seedWord);

// ---- Dictionary update ----------------------------------------------------

// Per-atom accumulators of squared code values.
double* Initialize_A(int K);
double* Initialize_A_Copy(int K);
// Epoch roll-over: destination[i] = source[i], then source[i] = 0.0.
void Initialize_A(double* destination, double* source, int n);
// For k on list: first[k] += code[k]^2, then second[k] += code[k]^2.
void Update_A(double* first, double* second, const double* code, const std::vector<int>& list);
// 1.0 / accumulator[k].
double learningRate(const double* accumulator, int k);
// One gradient step on the atoms of `list`: D[k][i] -= (code[k] * r[i]) * rate_k.
void UpdateWd(double** dictionary, const double* residual, const double* code,
              const double* rateAccumulator, const std::vector<int>& list, int M, bool nonNegative);

// ---- Training loop --------------------------------------------------------

// The online training loop: `iterations` codings, visiting samples
// 0..N-1 cyclically, seeded from the wall clock. Prints nothing.
void trainDecoder(double** dictionary, double** codes, double** samples, double lambda, int passes,
                  int K, int N, int M, int iterations, bool nonNegative);

// Where a training run stands, told to its observer after every coding.
struct TrainingProgress {
  unsigned long long done = 0;      // codings made
  unsigned long long total = 0;     // codings of the whole run
  unsigned long long perEpoch = 0;  // codings of one epoch (N)
  bool epochEnded = false;          // the coding just made ended an epoch
  // At the end of an epoch: the mean objective over all samples when the
  // options ask for it (NaN otherwise), and the processor seconds of
  // training so far, the objective's own time left out.
  double meanObjective = 0.0;
  double seconds = 0.0;
  // At the end of an epoch: the mean over its codings of each sample's
  // objective as it was coded (before the atoms moved), summed as the epoch
  // ran; and the atoms that resampleUnused replaced.
  double epochObjective = 0.0;
  int resampled = 0;
};

// Called after every coding (in a batch run, after every batch), on the
// training thread; returning false stops the run there (dictionary, codes
// and lists stay consistent).
// It is called often: anything slow belongs behind a check of its own.
using TrainingObserver = std::function<bool(const TrainingProgress&)>;

// The statistics of a batch run with BatchUpdate::statistics: A, K x K,
// the sums of code times code, and B, K x M, of code times sample, both row
// by row, weighted down as the update says; and t, the batches they hold.
// Empty (t 0) before the run's first batch, and in a run of the steps
// update.
struct BatchStatistics {
  std::vector<double> A;
  std::vector<double> B;
  unsigned long long batches = 0;
};

// Where a training run stands between two codings: what the loop carries
// from one coding to the next beside the dictionary and the codes. A run
// given a state goes on from it and leaves it where the run stopped; a run
// stopped after any coding (in a batch run, after any batch) and continued
// from its state, dictionary and codes makes the bits of the run never
// stopped.
struct TrainingState {
  unsigned long long done = 0;  // codings made; the next visits sample done % N
  unsigned seedWord = 0;        // the visiting orders' seed word
  std::vector<double> A;        // K: the squares of the epoch in progress
  std::vector<double> A_Copy;   // K: the learning-rate accumulator
  double epochObjective = 0.0;  // the objectives of the epoch's codings so far, summed
  // The mean objective of the last complete epoch (NaN before the first),
  // and whether it ended the run by TrainingOptions::tol.
  double lastEpochObjective = std::numeric_limits<double>::quiet_NaN();
  bool converged = false;
  // K: the atoms a code of the epoch in progress used (with resampleUnused).
  std::vector<unsigned char> used;
  // With BatchUpdate::statistics, once a batch is made.
  BatchStatistics statistics;
};
// The state before a run's first coding: zero accumulators and the seed
// word of `seed`.
TrainingState freshTrainingState(int K, unsigned seed);

// How a batch run (TrainingOptions::batch above 1) moves the dictionary.
enum class BatchUpdate {
  // Sample by sample, as Update_A, UpdateWd and NormalizeWd move it for one
  // sample of the online run, from the batch's codings.
  steps,
  // From statistics of all the codes so far: every epoch visits the
  // samples in one order shuffled from the seed, and after each batch the
  // statistics A (K x K, the sums of code times code) and B (K x M, of code
  // times sample) are first scaled by (1 - 1/t)^kForgetting (1.0 multiplied
  // by 1 - 1/t that many times; t is the batch's number in the run, from
  // 1), then given the batch's codes in visiting order; then one pass over
  // the atoms in index order moves atom j with A[j][j] > 0 to d_j + (B_j -
  // sum over k, in order, of A[j][k] d_k, zero A[j][k] left out) / A[j][j],
  // the atoms before j already moved, and scales it to unit length (its
  // negative entries first set to 0.0 with nonNegative; a zero result
  // leaves the atom as it was). The statistics are carried in the run's
  // TrainingState (or TrainingOptions::statistics), so a run goes on from
  // them as from the steps update's accumulators; the samples' order
  // follows from the seed and N alone.
  statistics,
};
// The exponent of the statistics update's forgetting.
constexpr int kForgetting = 50;

// The settings of a training run; the defaults are those of the program's
// run (ten epochs, lambda 0.13, three passes), seeded with `seed`.
struct TrainingOptions {
  // Codings of the run; -1: ten epochs, 10 x N.
  long long iterations = -1;
  double lambda = 0.13;      // weight of the L1 term
  int passes = 3;            // coordinate-descent sweeps per coding
  bool nonNegative = false;  // codes and atoms kept >= 0
  // What the visiting orders are drawn from: the program's --seed, or the
  // clock reading (seconds) of a run without one.
  unsigned seed = 0;
  bool monitor = false;       // compute the mean objective after every epoch
  TrainingObserver observer;  // none when empty
  // The K accumulated squares of the epoch in progress (A), carried from one
  // run into the next so that a run goes on where an earlier one stopped;
  // nullptr: a fresh zero accumulator. Changed in place.
  double* accumulator = nullptr;
  // At each epoch's end, every atom that no code of the epoch used is
  // replaced by a nonzero sample (drawn from the seed, the epoch and the
  // atom's index) scaled to unit length, its negative entries first set to
  // 0 with nonNegative.
  bool resampleUnused = false;
  // At least 0: the run stops after the first epoch whose epochObjective
  // falls by less than tol times the previous epoch's. Negative: never.
  double tol = -1.0;
  // The state to go on from and to leave where the run stops (nullptr: a
  // fresh one, with `accumulator` as A when given). `iterations` counts the
  // state's codings too; dense codes then come with their lists as the
  // state's run left them.
  TrainingState* state = nullptr;
  // Samples per batch. 1: the online run, each coding against the
  // dictionary that the previous update left. More: batches of `batch`
  // consecutive samples (an epoch's last batch takes what is left of it;
  // a batch is at most the N samples), each sample coded warm against the
  // dictionary as it stood at the batch's start, then the batch's updates
  // applied in sample order, as Update_A, UpdateWd and NormalizeWd apply one
  // sample's. Sample s of epoch e draws its visiting orders from the seed,
  // e and s alone, so the result depends on the batch size and the data.
  int batch = 1;
  // Threads of a batch run (0: every core this process may use): the
  // dictionary and codes are the same, bit for bit, for every count. A run
  // of batch 1 is one thread.
  int threads = 0;
  // The number of the run's first epoch in a batch run's visiting orders,
  // so that a run continued from an earlier one (with its accumulator)
  // draws what one longer run would.
  unsigned long long firstEpoch = 0;
  // How a batch run moves the dictionary after each batch.
  BatchUpdate update = BatchUpdate::steps;
  // The statistics update's statistics, carried from one run into the next
  // as `accumulator` carries the steps update's (with firstEpoch, so that
  // the forgetting and the visiting orders go on from the earlier run);
  // nullptr: fresh ones. Changed in place. Not with `state`, which holds
  // its own.
  BatchStatistics* statistics = nullptr;
};

struct TrainingOutcome {
  bool completed = true;   // false when the observer stopped the run
  bool converged = false;  // stopped by tol
  // With converged: the last epoch's (previous - last) / previous.
  double improvement = 0.0;
  double seconds = 0.0;  // processor time of training, the objective's left out
};

// The training loop with the settings of `options`. Dense codes come with
// their N lists (empty at entry; at return each holds its code's nonzero
// coordinates in ascending order). Sparse codes (zero, or as an earlier run
// left them) are expanded one at a time into a working array and stored
// back, so that memory is the samples and about 12 bytes per nonzero; the
// dictionary and codes are bit for bit those of dense codes. Fails with
// ErrorKind::Memory, naming the sample, when sparse codes grow beyond
// their limit.
TrainingOutcome trainDecoder(double** dictionary, Codes codes, double** samples, int K, int N,
                             int M, const TrainingOptions& options);

// ---- Training in pieces -----------------------------------------------------
//
// A batch run for callers that hold the samples elsewhere (on other
// machines): the coding of a batch's samples against a given dictionary,
// and the update from what the codings left. Coding the batches in turn,
// each followed by its update, with Initialize_A(A_Copy, A, K) at the start
// of every epoch, gives the dictionary and codes of trainDecoder with the
// same batch size, bit for bit, however the coding is split.

// Codes samples 0..n-1 (indices firstIndex..firstIndex+n-1 of their corpus)
// in epoch `epoch` of a batch run against `dictionary` (unchanged), each
// warm from its code in `codes` (n sparse codes, replaced), on
// options.threads threads, with the lambda, passes, nonNegative and seed of
// `options`. residuals (n x M, row by row) receive dictionary * code -
// sample of each; objectives (n, unless nullptr) each sample's objective as
// it was coded, the terms of the run's epoch objective.
void codeBatch(double** dictionary, double** samples, SparseCodes* codes, int K, int n, int M,
               unsigned long long epoch, unsigned long long firstIndex,
               const TrainingOptions& options, double* residuals, double* objectives = nullptr);

// The codings of a batch as its update reads them, in sample order: sample
// j's nonzero coordinates (ascending, each below K) are indices[starts[j]]
// to indices[starts[j + 1] - 1], their values the same entries of
// `values`, its residual residuals[j * M] to residuals[j * M + M - 1].
struct BatchCodings {
  int count = 0;
  const std::int64_t* starts = nullptr;  // count + 1 offsets
  const int* indices = nullptr;
  const double* values = nullptr;
  const double* residuals = nullptr;
};

// The update of a batch on `threads` threads (0: every core; the same bits
// for every count): sample by sample, the squares of its code go into
// rateAccumulator (A_Copy) and accumulator (A), its atoms move against its
// residual with the rates of A_Copy and are scaled to unit length again.
void updateFromBatch(double** dictionary, int K, int M, double* rateAccumulator,
                     double* accumulator, const BatchCodings& codings, bool nonNegative,
                     int threads);

// ---- Objective --------------------------------------------------------------

// Objective of one sample under its code (dense product over all K).
double computeLassoResult(double** dictionary, const double* sample, const double* code,
                          double lambda, int M, int K);
// Mean objective over all samples; 0.0 when N is 0.
double meanObjective(double** dictionary, double** samples, double** codes, double lambda, int N,
                     int M, int K);
// The same of codes held sparse, to the same bits.
double meanObjective(double** dictionary, double** samples, const SparseCodes* codes, double lambda,
                     int N, int M, int K);
// The same on `threads` threads (0: every core this process may use), to
// the same bits: the samples' objectives are found side by side and summed
// in sample order.
double meanObjective(double** dictionary, double** samples, const SparseCodes* codes, double lambda,
                     int N, int M, int K, int threads);
// Writes "Total Decode Error is " and the mean objective as a line to `out`.
void calculateError(double** dictionary, double** samples, double** codes, double lambda, int N,
                    int M, int K, std::ostream& out);

// ===========================================================================
// Checkpoints
// ===========================================================================

// Checkpoint files: a training run's dictionary, codes and TrainingState on
// disk, so that a stopped run can go on to the bits of the run never
// stopped.
//
// The file is little-endian binary:
//
//   "KOVACKPT", version (u32), the run's identity (u32 count, then for each
//   field a u32 length and the bytes of its name, a u32 length and the bytes
//   of its value), K, M, N (u32 each), codings done (u64), the seed word
//   (u32), converged and has-used flags (u8 each), the epoch's objective sum
//   and the last epoch's mean objective (f64), A and A_Copy (K f64 each),
//   the used flags (K u8, with the has-used flag), the dictionary (K atoms of
//   M f64), the codes' nonzeros in all (u64), then for each of the N codes
//   its count (u32), its coordinates (u32, ascending) and its values (f64),
//   then, in a checkpoint of the statistics update after its first batch
//   alone, the statistics: t (u64), A (K x K f64) and B (K x M f64), row by
//   row; and last the checksum of every byte before it (u64). A checkpoint
//   without the statistics is byte for byte what earlier versions wrote.
//
// A reader trusts nothing: every size is checked against the file before
// anything is taken, the checksum before anything is read, and every value
// against what a run can hold.

// What a checkpoint belongs to: named settings as text, in the order the
// run gives them ("K" "256", "--lambda" "0.13", ...). A checkpoint is taken
// up only by a run with the same fields and values.
using RunIdentity = std::vector<std::pair<std::string, std::string>>;

constexpr std::uint32_t kCheckpointVersion = 1;

// A 64-bit checksum of the bits of a vector set, vector by vector.
std::uint64_t vectorSetChecksum(double** set, int V, int L);

// Writes the checkpoint atomically (a temporary file renamed over `path`).
void saveCheckpoint(const char* path, const RunIdentity& run, double** dictionary, int K, int M,
                    const SparseCodes* codes, const TrainingState& state);

// The identity stored in the checkpoint at `path`, after its version and
// checksum were checked.
RunIdentity readCheckpointIdentity(const char* path);

// Fails, naming the checkpoint at `path`, at the first field of `run` that
// `stored` holds with another value or not at all; with `all`, also at a
// field of `stored` that `run` has not.
void requireSameRun(const std::string& path, const RunIdentity& stored, const RunIdentity& run,
                    bool all);

// Reads the checkpoint into `dictionary` (K x M), `codes` (N codes of
// length K, all zero) and `state`, after checking that it belongs to `run`:
// fails naming the first field that differs. On a failure the three hold no
// defined values.
void loadCheckpoint(const char* path, const RunIdentity& run, double** dictionary, int K, int M,
                    SparseCodes* codes, TrainingState& state);

// ===========================================================================
// Encoding
// ===========================================================================

// How far an encoding has come, told to its observer.
struct EncodingProgress {
  unsigned long long done = 0;   // samples coded
  unsigned long long total = 0;  // samples of the whole encoding
};
// Called on the calling thread a few times a second and once at the end;
// returning false stops the encoding (the samples not yet coded keep zero
// codes).
using EncodingObserver = std::function<bool(const EncodingProgress&)>;

// The settings of an encoding; the defaults are those of `kova encode`.
struct EncodingOptions {
  double lambda = 0.13;      // weight of the L1 term
  int passes = 3;            // coordinate-descent sweeps per coding
  bool nonNegative = false;  // codes kept >= 0
  double tol = 1e-6;         // stop a sample's codings below this relative fall
  int maxCodings = 100;      // most codings of one sample
  // What the visiting orders are drawn from, as TrainingOptions::seed.
  unsigned seed = 0;
  unsigned long long firstIndex = 0;  // the index of sample 0 in its corpus
  // Threads that code samples at once, each with working arrays of its own:
  // the codes are the same, bit for bit, for every count.
  int threads = 1;
  EncodingObserver observer;  // none when empty
};

struct EncodingOutcome {
  bool completed = true;                // false when the observer stopped it
  unsigned long long atMaxCodings = 0;  // samples stopped by maxCodings, not by tol
};

// Codes every sample against a fixed dictionary: from a zero code, the
// coding of UpdateFeature is repeated until the sample's objective falls by
// less than tol relative to the previous coding, or maxCodings codings were
// made; every code (and list) is replaced. A sample's code depends on the
// seed and its index (firstIndex + s) only, so a corpus coded in shards
// (each with the index of its first sample) gives the codes of the whole.
EncodingOutcome encodeSamples(double** dictionary, double** samples, Codes codes, int K, int N,
                              int M, const EncodingOptions& options);

// The processor cores this process may run on (at least 1).
int availableCores();

// ===========================================================================
// Files
// ===========================================================================

// ---- Matrix text files ----------------------------------------------------
//
// Each column is one vector, each line one entry index across all vectors.
// Readers take values one at a time as "%lf" does, ignoring line breaks.
// Writers put one blank after every number and one line feed per line.
// These functions print their own messages on standard output ("Save ...
// in <path>", "could not find ... file"), as the program shows them.

// Number of white-space-separated tokens on the first line of the file;
// 0 when the file cannot be opened or its first line is empty. The line is
// counted as it is read, never held, so a first line of any length takes
// no memory of its own. Counts above INT_MAX are given as INT_MAX.
int getSampleNumber(const char* path);
// Number of lines of a matrix text file that hold a value (the vector
// length), counted the same way; -1 when the file cannot be opened.
int countValueLines(const char* path);

// N samples of length M from a sample file (a text file, or a .npy file of
// shape (N, M): see NumPy files). Fails when the file cannot be opened or
// read, and warns once on standard error about the first NaN or infinite
// value. A large .npy file is read and checked on `threads` threads (0:
// every core), to the same samples.
double** ReadSample(const char* path, int N, int M, int threads = 1);
// K atoms of length M from a dictionary file (text, or .npy of shape (K, M)).
double** readDictionary(const char* path, int K, int M);
// Dictionary file, every entry as "%.50lf " (a .npy file for a name ending
// in .npy; .npz and .mtx are refused).
void saveDictionary(int K, int M, double** dictionary, const char* path);
// Feature file of N codes of length K, every entry as "%.15lf " (or .npy,
// .npz, .mtx by the name's extension).
void saveFeature(double** features, const char* path, int K, int N);
// One line per list, each index as "%d "; the third argument is ignored.
void saveNonZeroIndex(std::vector<int>* lists, const char* path, int unused, int N);

// A new NUL-terminated copy of `text`, made with array new.
char* stringToChar(std::string text);

// The readers on a file that is already open (seekable, at its start),
// `name` standing for it in messages: the number of samples on the first
// line of a text file and its count of lines with values (the file is left
// at its start), and the samples or atoms of a text or .npy file. The
// functions on a file never close it.
int getSampleNumber(std::FILE* file);
int countValueLines(std::FILE* file);
double** ReadSample(std::FILE* file, const char* name, int N, int M, int threads = 1);
double** readDictionary(std::FILE* file, const char* name, int K, int M);

// ---- NumPy and sparse files -----------------------------------------------
//
// Beside the text files, a vector set is read from a NumPy .npy file holding
// a 2-D array with one vector per row: float64, float32, or integers or
// booleans of up to 64 bits, little-endian, C or Fortran order, header
// version 1.0, 2.0 or 3.0. ReadSample and
// readDictionary know such a file by its first bytes, whatever its name.
// The writers choose the format by the output name's extension:
//
//   .npy  any vector set: a (V, L) float64 array, little-endian, C order
//   .npz  codes only: scipy.sparse's CSR layout (data, indices, indptr,
//         format, shape), as scipy.sparse.save_npz writes and load_npz reads
//   .mtx  codes only: Matrix Market coordinate real general, 1-based, one
//         line per nonzero, values with 17 significant digits
//
// and every other name the text format. The feature files hold one code
// per row (shape (N, K)), the dictionary files one atom per row (K, M).

enum class FileFormat { Text, Npy, Npz, MatrixMarket };
// The format an output named `path` is written in, by its extension.
FileFormat outputFormat(const char* path);

// True when the file (at its start) begins with the .npy magic bytes; it is
// left at its start. Only a file whose first byte is that of the magic must
// be seekable; `name` stands for the file in messages.
bool isNpyFile(std::FILE* file, const char* name);
// Fails when `file` (at its start, where it is left) begins with the magic
// bytes of gzip, bzip2, xz or zip, naming the format and how to decompress
// it ("s.txt.gz: is gzip-compressed: decompress it first, for example `zcat
// s.txt.gz | kova ... -`" for a sample file, `samples`; "... `zcat d.txt.gz
// > d.txt`" for another), `shown` standing for the file in that command
// (its path; "FILE" for standard input). Only a file whose first byte is
// that of such a magic must be seekable. The path form does nothing for a
// file it cannot open (which its reader then reports).
void refuseCompressed(std::FILE* file, const char* name, bool samples, const char* shown);
void refuseCompressed(const char* path, bool samples);
// The (rows, columns) of the 2-D array of a .npy file, its header read by
// the format's rules and checked against the file's size; `name` stands for
// the file in messages. Fails naming what the header holds when kova cannot
// read it (another type, byte order or number of dimensions, a structured
// or object array, a header that does not fit the file). The file is left
// at its start.
struct NpyShape {
  int rows;
  int columns;
};
NpyShape readNpyShape(std::FILE* file, const char* name);
// The same for the file at `path`: false when it is not a .npy file or
// cannot be opened (which its reader then reports).
bool readNpyShape(const char* path, NpyShape* shape);
// The .npy file's array as `rows` vectors of `columns` doubles (vector r is
// row r, float32 values and integers converted exactly; `what` names the
// set in an out-of-memory message); fails when the file holds another shape,
// ends early or holds a 64-bit integer beyond 2^53 in magnitude. Warns once on standard error about
// the first NaN or infinite value, as the text readers do. A large array
// of a regular file is read and checked on `threads` threads (0: every
// core), with the same values, failures and warning.
double** readNpy(std::FILE* file, const char* name, int rows, int columns, const char* what,
                 int threads = 1);

// Feature file of the sparse codes, in the format of the name's extension;
// a text file is byte for byte the one saveFeature writes for the same
// codes held dense. Prints "Save Features in <path>" as saveFeature does.
// A .npz file's parts are laid out on `threads` threads (0: every core),
// to the same bytes.
void saveSparseFeature(const SparseCodes* codes, const char* path, int threads = 1);
// Index file of the sparse codes' coordinates, as saveNonZeroIndex writes it.
void saveSparseNonZeroIndex(const SparseCodes* codes, const char* path);

// ---- Output files ---------------------------------------------------------
//
// A regular output file is never seen half-written: it is written to a
// temporary "<path>.kova-XXXXXX" in the same folder and renamed over its name
// only after every byte reached the disk (keeping an existing file's mode).
// Pipes, devices and anything under /dev or /proc are written directly. A
// writer that fails removes its own temporary; writers on several threads
// at once do not meet. A symbolic link is followed to where it leads (also
// to a name that does not exist yet), except one that the sticky-folder rule
// forbids (see plantedLinkProblem): that output fails with ErrorKind::File.

// What an existing `path` is when it is not a regular file: "folder",
// "pipe", "socket" or "device"; nullptr for a regular file or a name that
// cannot be looked up.
const char* specialFileKind(const char* path);
// Where an output named `path` is written: `path`, or the name its chain of
// symbolic links ends at, which need not exist yet.
std::string outputDestination(const char* path);
// Why writing to `path` would follow a symbolic link that anyone may have
// planted: a link in a sticky, world-writable folder (such as /tmp) that
// belongs to neither this user nor the folder's owner, refused whatever the
// kernel's fs.protected_symlinks says. "" when there is none.
std::string plantedLinkProblem(const char* path);

// A program that removes the temporaries of its outputs when a signal ends
// it is told of each one: created() right after the temporary is made
// (`folder` a descriptor of its folder, open until removed() is called, and
// `name` its name there), returning a token for removed(), which is called
// once the temporary is renamed into place or removed. Both run on the
// writing thread with every signal blocked there. The library keeps no
// record of its own.
class OutputWatcher {
 public:
  virtual ~OutputWatcher() = default;
  virtual int created(int folder, const char* name) = 0;
  virtual void removed(int token) = 0;
};
// Installs the watcher of every output from now on (nullptr: none).
void watchOutputs(OutputWatcher* watcher);

// ===========================================================================
// Images
//
// A picture is read as one grey plane: width x height luminance values in
// [0, 1], row by row from the top-left pixel, in one malloc'ed array. A patch
// of P x Q is P rows by Q columns of it, stored row by row as a vector of
// P * Q values. Patch corners (top-left pixels) on a grid of step T are
// numbered across a list of images: the corners of image 0 row by row, then
// those of image 1, and so on.
// ===========================================================================

// ITU-R BT.601 luma of a colour in [0, 1]: (0.299 r + 0.587 g) + 0.114 b.
double luminance(double red, double green, double blue);
// Reads an image from a regular file: PNG (libpng), JPEG (libjpeg, Huffman
// coded), GIF (giflib; its first frame, which must cover the screen), BMP
// (uncompressed), TGA and PNM (P1 to P6, any maxval from 1 to 65535), 1 to
// 16 bits per channel, as luminance: grey as it is, colour (and palettes)
// through luminance(), alpha ignored; every value is the intensity divided by
// its full scale (255, 65535, the PNM's maxval, a bit field's maximum).
// Fails, naming the file and the reason, when the file cannot be opened or
// read, is not an image of these formats, is damaged or ends early, or
// declares more than kMaxImagePixels or more pixels than its size can hold.
constexpr long long kMaxImagePixels = 1LL << 28;
double* readLuminance(const char* path, int* width, int* height);
// The width and height that an image file declares, read from its header
// (the pixels are not decoded) and checked as readLuminance checks them:
// fails as it does for a file it cannot read, a header it refuses, more
// than kMaxImagePixels or more pixels than the file's size can hold.
void readImageSize(const char* path, int* width, int* height);

// Number of corners of a P x Q patch on a grid of step `step` in one image;
// 0 when the patch does not fit.
long long countPatchCorners(int width, int height, int P, int Q, int step);
// `count` distinct corners of 0..total-1 in random order, as a new malloc'ed
// array: a partial Fisher-Yates shuffle driven by std::mt19937_64(seed).
// Besides the corners, the draw holds the shuffle in full (8 bytes a
// corner) or its moved entries only, whichever takes less memory; the
// corners are the same either way.
long long* drawPatchCorners(long long total, int count, unsigned seed);
// Bytes that drawPatchCorners(total, count, ...) holds at its peak, result
// included.
std::uint64_t patchDrawBytes(long long total, int count);
// A new vector set of the `count` patches at `corners` of the images.
double** cutPatches(double** images, const int* widths, const int* heights, int imageCount, int P,
                    int Q, int step, const long long* corners, int count);
// Sample file of N patches of length M (M lines, one patch per column), every
// value in the shortest form that reads back to the same double; for a name
// ending in .npy, an (N, M) float64 array. Written under a temporary name
// and renamed into place once complete.
void savePatches(double** patches, int N, int M, const char* path);

// Grey levels in [0, 1] of an atom's M entries, scaled to the atom's own
// range: value / max|value| mapped onto [0, 1] around 0.5 when the atom has
// both signs, [min, max] onto [0, 1] otherwise, 0.5 throughout when constant.
void atomGreys(const double* atom, int M, double* greys);
// Size of the atlas of K tiles of P x Q pixels enlarged `scale` times, in
// `columns` columns, with a one-pixel separator around every tile; false when
// the atlas would be larger than kMaxAtlasPixels.
constexpr long long kMaxAtlasPixels = 1LL << 28;
bool atlasSize(int K, int P, int Q, int columns, int scale, int* width, int* height);
// The atlas as width x height grey bytes, a new malloc'ed array, for a size
// that atlasSize() accepted: atom k in tile (k / columns, k % columns), each
// value a scale x scale block of its grey level; separators and unused tiles
// white.
unsigned char* renderAtlas(double** dictionary, int K, int P, int Q, int columns, int scale,
                           int* width, int* height);
// Writes grey bytes as an 8-bit greyscale PNG, under a temporary name
// renamed into place once complete.
void saveGreyPng(const unsigned char* pixels, int width, int height, const char* path);

// ===========================================================================
// Errors
// ===========================================================================

// What went wrong: input the library cannot use (a value, a file's content
// or shape), a file that cannot be opened, read or written, or memory that
// cannot be had.
enum class ErrorKind { Input, File, Memory };

// The one exception of the library. Its message is one line for the user
// (naming the file and what is wrong there, without a program prefix). No
// library function ends the process or prints a failure; what a function
// took is released before the exception leaves it.
class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

// Throws Error(kind, message): how the library raises a failure.
[[noreturn]] void fail(ErrorKind kind, const std::string& message);
// fail(ErrorKind::Input, message).
[[noreturn]] void fail(const std::string& message);

// ===========================================================================
// Version
// ===========================================================================

// The library's version, "MAJOR.MINOR.PATCH" (KOVA_VERSION of the header it
// was built with).
const char* version();

}  // namespace kova

#endif  // KOVA_H
