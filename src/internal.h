// What the library's own files share and its callers do not see: text
// tokens and values, and the seed words behind a seed. Not installed.
#ifndef KOVA_INTERNAL_H
#define KOVA_INTERNAL_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kova/kova.h"

namespace kova {

// The white-space-separated tokens of `line`, in order.
std::vector<std::string> split(const std::string& line);

// What stands in `file` where a value could not be read: the next word in
// quotes (at most 40 characters, a NUL byte kept), "end of file", or the
// read error.
std::string describeUnreadable(std::FILE* file);
// `word` in double quotes for a message, every byte outside printable ASCII
// written as \xNN, so that a binary file cannot put control codes on the
// user's terminal.
std::string quotedWord(const std::string& word);

// The text readers and writers of the matrix files (textio.cpp). Reads V x L
// values as successive fscanf("%lf") calls would, entry i of vectors 0..V-1
// from the i-th run of V values. Leaves the number of values read in *done
// (V x L when all were); on failure returns false with, in *found, what
// fscanf("%40s") sees where the value stands: "\"word\"" (the whole word,
// also what a failed scan took of it), "end of file" or the read error.
// Besides fscanf's forms, nan(chars) is one value, as strtod reads it; a
// "nan(" without its ")" is "nan" alone, the "(" starting the next value.
bool readValuesFast(std::FILE* file, double** set, int V, int L, std::uint64_t* done,
                    std::string* found);
// Writes V vectors of length L as L lines, entry i of every vector on line
// i, each value as fprintf("%.<decimals>lf ") writes it. False when a write
// failed.
bool writeValuesFast(std::FILE* file, double** set, int V, int L, int decimals);

// Whether every entry of v compares equal to 0.0, and the vectors of a set
// that are not zero (ascending).
bool isZeroVector(const double* v, int L);
std::vector<int> nonzeroVectors(double** set, int V, int L);

// The seed word derived from a seed (a clock reading): the first rand()
// after srand(seed), times 2147483647 modulo 2^32. Computed on a private
// generator: the caller's rand() sequence is left as it was.
unsigned seedWordFromClock(unsigned seed);
// The seed word of sample `index` in an encoding whose seed word is `seedWord`.
unsigned sampleSeedWord(unsigned seedWord, unsigned long long index);
// The seed word of sample `index` in epoch `epoch` of a batch run whose seed
// word is `seedWord`.
unsigned batchSeedWord(unsigned seedWord, unsigned long long epoch, unsigned long long index);
// The order in which a run with the statistics update visits its N samples
// in every epoch: 0..N-1 shuffled by draws from `seedWord`.
std::vector<int> shuffledOrder(int N, unsigned seedWord);

}  // namespace kova

#endif  // KOVA_INTERNAL_H
