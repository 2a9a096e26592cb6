// The kova command: a training run from a sample file, or the coding of
// samples against a fixed dictionary (kova encode).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cli.h"
#include "kova/kova.h"

namespace {

// The commands, as bits of OptionSpec::commands.
constexpr unsigned kTrain = 1;
constexpr unsigned kEncode = 2;
constexpr unsigned kGeneral = 4;  // accepted with every command

const kova::OptionSpec kOptions[] = {
    {"--seed", "S", kTrain | kEncode,
     "seed the random draws with S (0 to 4294967295)\ninstead of the clock"},
    {"--lambda", "X", kTrain | kEncode, "L1 weight, finite and at least 0 (default 0.13)"},
    {"--epochs", "E", kTrain, "E epochs of N codings each (default 10)"},
    {"--passes", "P", kTrain | kEncode, "coordinate-descent sweeps per coding (default 3)"},
    {"--non-negative", nullptr, kTrain,
     "keep the codes, and the atoms as they move, at or\nabove 0"},
    {"--non-negative", nullptr, kEncode, "keep every code at or above 0"},
    {"--no-centre", nullptr, kTrain | kEncode, "scale the samples to unit length without centring"},
    {"--init", "random|nonzero|FILE", kTrain,
     "start from uniform random atoms, from samples drawn\n"
     "among those not zero after centring and scaling, or\n"
     "from the K atoms in FILE (default: drawn from all\n"
     "samples)"},
    {"--resample-unused", nullptr, kTrain,
     "at each epoch's end, replace every atom that no code\n"
     "of the epoch used by a nonzero sample"},
    {"--tol", "X", kTrain,
     "stop after the first epoch whose mean objective falls\n"
     "by less than X relative (default: every epoch)"},
    {"--checkpoint", "FILE", kTrain,
     "save where the run stands in FILE at every epoch's\n"
     "end and on Ctrl-C, SIGTERM or SIGHUP"},
    {"--checkpoint-every", "E", kTrain, "save the checkpoint every E epochs (default 1)"},
    {"--resume", "FILE", kTrain,
     "go on from the checkpoint in FILE, saved by the same\n"
     "command line: the files of the run never stopped"},
    {"--initial-dictionary", "PATH", kTrain,
     "where the initial dictionary goes\n(default RandomPatchDictionary.txt)"},
    {"--index-file", "PATH", kTrain | kEncode, "also write each code's nonzero coordinates"},
    {"--monitor", nullptr, kTrain,
     "print the mean objective after every epoch (its\ntime is left out of the training time)"},
    {"--quiet", nullptr, kTrain | kEncode, "no progress display on standard error"},
    {"--batch", "B", kTrain,
     "code B consecutive samples at once, each against\nthe dictionary of the batch's start, then "
     "apply\n"
     "their updates (default 1: one sample at a time)"},
    {"--update", "steps|statistics", kTrain,
     "how a --batch run moves the atoms after each batch:\n"
     "by each sample's step in turn (default), or from\n"
     "statistics of all the codes so far, visiting the\n"
     "samples in a shuffled order (fewer epochs to the\n"
     "same objective; not with --resample-unused)"},
    {"--threads", "T", kTrain,
     "threads of a --batch run (default: every core this\nprocess may use); the same files for "
     "every T"},
    {"--threads", "T", kEncode,
     "code the samples on T threads (default: every core\nthis process may use); the same codes "
     "for every T"},
    {"--tol", "X", kEncode,
     "stop coding a sample when its objective falls by\nless than X relative (default 1e-6)"},
    {"--max-codings", "C", kEncode, "code each sample at most C times (default 100)"},
    {"--help", nullptr, kGeneral, "print this help and exit (also -h)"},
    {"--version", nullptr, kGeneral, "print the version and exit"},
};
constexpr int kOptionCount = static_cast<int>(sizeof kOptions / sizeof kOptions[0]);

const char* const kUsageLines =
    "usage: kova [options] [K M SAMPLES FEATURES DICTIONARY]\n"
    "       kova encode K M SAMPLES DICTIONARY FEATURES [options]\n"
    "       kova patches OUT IMAGE... --size P[xQ] (--count N | --step T) [--seed S]\n"
    "       kova atlas DICTIONARY OUT.png --shape P[xQ] [--atoms K] [--columns C] [--scale S]\n";

std::string helpText() {
  return std::string(kUsageLines) +
         "\n"
         "Training (the first form) learns a dictionary of K unit-length atoms of\n"
         "length M from the samples in SAMPLES (one sample per column, M lines),\n"
         "together with a sparse code for every sample. It writes the initial\n"
         "dictionary to RandomPatchDictionary.txt, the learned codes to FEATURES and\n"
         "the learned dictionary to DICTIONARY.\n"
         "With no argument: K = 500, M = 528, SAMPLES = Input.txt,\n"
         "FEATURES = Feature.txt, DICTIONARY = Dictionary.txt.\n"
         "Arguments after the fifth are ignored.\n"
         "\n"
         "kova encode codes every sample in SAMPLES against the K atoms of length M\n"
         "in DICTIONARY, which stay fixed, and writes the codes to FEATURES.\n"
         "\n"
         "SAMPLES, DICTIONARY of kova encode and --init FILE may also be NumPy .npy\n"
         "files (one sample or atom per row: float64, float32 or integers); - as\n"
         "SAMPLES reads the text format from standard input. FEATURES ending in .npy,\n"
         ".npz (a sparse CSR matrix, scipy.sparse.load_npz) or .mtx (Matrix Market),\n"
         "and dictionaries ending in .npy, are written in that format, one code or atom\n"
         "per row; every other name is written as text.\n"
         "\n"
         "kova patches cuts a sample file out of images; kova atlas draws the atoms\n"
         "of a dictionary file as a PNG. Their name comes first; kova patches --help\n"
         "and kova atlas --help list their options.\n"
         "\n"
         "Options may stand anywhere on the command line; \"--\" ends them.\n"
         "\n"
         "Training options:\n" +
         kova::optionHelp(kOptions, kOptionCount, kTrain) +
         "\n"
         "Options of kova encode:\n" +
         kova::optionHelp(kOptions, kOptionCount, kEncode) +
         "\n"
         "Other options:\n" +
         kova::optionHelp(kOptions, kOptionCount, kGeneral) +
         "\n"
         "Exit status: 0 for a complete run, 1 for a file, data or memory failure,\n"
         "2 for a command line that cannot be used.\n";
}

// The help of kova encode alone: its usage, what it does and its options.
std::string encodeHelpText() {
  return std::string(
             "usage: kova encode K M SAMPLES DICTIONARY FEATURES [options]\n"
             "\n"
             "Codes every sample in SAMPLES (one sample per column, M lines; or a .npy\n"
             "file, one sample per row; - reads standard input) against the K atoms of\n"
             "length M in DICTIONARY (K values on its first line, M lines; or a .npy file\n"
             "of shape (K, M)), which stay fixed, and writes the codes to FEATURES (text;\n"
             ".npy, .npz or .mtx by its name). From a zero code, each sample is coded\n"
             "until its objective falls by less than --tol relative, or --max-codings\n"
             "codings were made; the codes are the same for every --threads.\n"
             "Options may stand anywhere on the command line; \"--\" ends them.\n"
             "\n"
             "Options:\n") +
         kova::optionHelp(kOptions, kOptionCount, kEncode) +
         kova::optionHelp(kOptions, kOptionCount, kGeneral) +
         "\n"
         "Exit status: 0 for a complete run, 1 for a file, data or memory failure,\n"
         "2 for a command line that cannot be used.\n";
}

[[noreturn]] void usageError(const std::string& problem) {
  std::fprintf(stderr, "kova: %s\n\n%skova --help lists the options.\n", problem.c_str(),
               kUsageLines);
  kova::stop(kova::kExitUsage);
}

// Everything the options can change, with the values of a plain run.
struct Settings {
  bool seedGiven = false;
  unsigned seed = 0;
  double lambda = 0.13;
  bool epochsGiven = false;
  int epochs = 10;
  int passes = 3;
  bool nonNegative = false;
  bool scaleOnly = false;
  std::string init;  // "" for atoms drawn from the samples, "random", or a file
  std::string initialDictionary = "RandomPatchDictionary.txt";
  std::string indexFile;  // "" for none
  bool monitor = false;
  bool quiet = false;
  bool resampleUnused = false;
  std::string checkpoint;  // "" for none
  bool checkpointEveryGiven = false;
  int checkpointEvery = 1;
  std::string resume;  // "" for none
  bool tolGiven = false;
  double tol = 1e-6;
  int maxCodings = 100;
  int threads = 0;  // 0: every core this process may use
  int batch = 1;
  kova::BatchUpdate update = kova::BatchUpdate::steps;
};

std::string readUpdate(const std::string& text, kova::BatchUpdate& update) {
  if (text == "steps")
    update = kova::BatchUpdate::steps;
  else if (text == "statistics")
    update = kova::BatchUpdate::statistics;
  else
    return "expected steps or statistics";
  return "";
}

std::string readPath(const std::string& text, std::string& path) {
  if (text.empty()) return "expected a file name";
  path = text;
  return "";
}

void applyOption(const std::string& name, const std::string& value, Settings& settings) {
  std::string problem;
  if (name == "--seed") {
    problem = kova::readSeed(value, settings.seed);
    settings.seedGiven = true;
  } else if (name == "--lambda") {
    problem = kova::readNonNegativeReal(value, settings.lambda);
  } else if (name == "--epochs") {
    problem = kova::readCount(value, 1, settings.epochs);
    settings.epochsGiven = true;
  } else if (name == "--passes") {
    problem = kova::readCount(value, 1, settings.passes);
  } else if (name == "--non-negative") {
    settings.nonNegative = true;
  } else if (name == "--no-centre") {
    settings.scaleOnly = true;
  } else if (name == "--init") {
    problem = readPath(value, settings.init);
  } else if (name == "--initial-dictionary") {
    problem = readPath(value, settings.initialDictionary);
  } else if (name == "--index-file") {
    problem = readPath(value, settings.indexFile);
  } else if (name == "--monitor") {
    settings.monitor = true;
  } else if (name == "--quiet") {
    settings.quiet = true;
  } else if (name == "--resample-unused") {
    settings.resampleUnused = true;
  } else if (name == "--checkpoint") {
    problem = readPath(value, settings.checkpoint);
  } else if (name == "--checkpoint-every") {
    problem = kova::readCount(value, 1, settings.checkpointEvery);
    settings.checkpointEveryGiven = true;
  } else if (name == "--resume") {
    problem = readPath(value, settings.resume);
  } else if (name == "--tol") {
    problem = kova::readNonNegativeReal(value, settings.tol);
    settings.tolGiven = true;
  } else if (name == "--max-codings") {
    problem = kova::readCount(value, 1, settings.maxCodings);
  } else if (name == "--batch") {
    problem = kova::readCount(value, 1, settings.batch);
  } else if (name == "--threads") {
    problem = kova::readCount(value, 1, settings.threads);
  } else if (name == "--update") {
    problem = readUpdate(value, settings.update);
  }
  if (!problem.empty()) usageError(name + " '" + value + "': " + problem);
}

// The seed of a random draw: --seed, or else the wall clock now.
unsigned seedOrClock(const Settings& settings) {
  return settings.seedGiven ? settings.seed : static_cast<unsigned>(std::time(nullptr));
}

// K and M of a training run as strtol reads them: leading digits count,
// trailing text is ignored, text without digits is 0. The run needs at least 1.
int positiveCount(const char* text, const char* name) {
  errno = 0;
  long value = std::strtol(text, nullptr, 10);
  if (errno == ERANGE || value > INT_MAX)
    usageError(std::string(name) + " is too large: '" + text + "'");
  if (value < 1) usageError(std::string(name) + " must be a positive integer, got '" + text + "'");
  return static_cast<int>(value);
}

bool canOpen(const char* path) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

// The inputs and outputs of a command, before anything is read: an output
// that is an input or another output is refused as a command line that
// cannot be used, and an output that cannot be written stops the run in its
// first second rather than after the training.
void checkPaths(const std::vector<kova::NamedPath>& inputs,
                const std::vector<kova::NamedPath>& outputs) {
  std::string problem = kova::overlappingPaths(inputs, outputs);
  if (!problem.empty()) usageError(problem);
  for (const kova::NamedPath& output : outputs) kova::checkOutputPath(output);
}

// A dictionary file is counted (its atoms and lines) before it is read,
// which a pipe or a device cannot take.
void requireDictionaryFile(const std::string& path) {
  kova::requireRegularFile(path, "a dictionary file is read more than once");
}

// The sample file joins the inputs unless it is standard input ("-"),
// which no output can name.
void addSampleFile(std::vector<kova::NamedPath>& inputs, const std::string& samplePath) {
  if (samplePath != "-") inputs.push_back({samplePath, "SAMPLES", "sample file"});
}

// The index file joins the outputs when it is asked for.
void addIndexFile(std::vector<kova::NamedPath>& outputs, const Settings& settings) {
  if (!settings.indexFile.empty())
    outputs.push_back({settings.indexFile, "--index-file", "index file"});
}

// One warning line on standard error, after what standard output holds.
void warn(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "kova: warning: %s\n", text.c_str());
}

// The memory of a run, before any of it is taken: its samples, dictionary
// and codes (before their first nonzero), a training's accumulators, and
// the working arrays of each of `threads` coding threads (with `batches`,
// those of a training in batches). Returns how many
// threads to code on: `threads`, or as many as fit beside the data, said
// in a warning (the codes are the same for every count); refuses the run
// when not even one fits.
int checkRunMemory(int N, int M, int K, int threads, bool batches, bool statistics = false) {
  std::uint64_t data = kova::addBytes(kova::vectorSetBytes(N, M), kova::vectorSetBytes(K, M));
  if (statistics) data = kova::addBytes(data, kova::statisticsBytes(K, M, N));
  data = kova::addBytes(data, static_cast<std::uint64_t>(N) * sizeof(unsigned char*));
  data = kova::addBytes(data, 2 * static_cast<std::uint64_t>(K) * sizeof(double));
  std::uint64_t scratch = kova::codingScratchBytes(K, M);
  if (batches) scratch = kova::addBytes(scratch, kova::batchScratchBytes(K, M));
  std::uint64_t memory = kova::physicalMemory();
  std::uint64_t fitting = static_cast<std::uint64_t>(threads);
  if (memory != 0) fitting = memory > data ? std::min(fitting, (memory - data) / scratch) : 0;
  std::string run = "a run on " + std::to_string(N) + " samples of length " + std::to_string(M) +
                    " with " + std::to_string(K) + " atoms";
  if (fitting == 0)
    kova::checkMemoryFor(kova::addBytes(data, scratch),
                         run + " (samples, dictionary, codes" +
                             (statistics ? ", the statistics" : "") +
                             " and the working arrays of one thread)");
  if (fitting < static_cast<std::uint64_t>(threads))
    warn("coding on " + std::to_string(fitting) + " threads, not " + std::to_string(threads) +
         ": each takes " + std::to_string(scratch) + " bytes of working arrays for " +
         std::to_string(K) + " atoms of length " + std::to_string(M) +
         ", and more do not fit beside the samples, dictionary and codes in this machine's " +
         std::to_string(memory) + " bytes");
  return static_cast<int>(fitting);
}

// More atoms than samples: N codes need no K atoms, and atoms drawn from
// the samples repeat some of them.
void warnMoreAtomsThanSamples(int K, int N, const Settings& settings) {
  if (K <= N || N == 0) return;  // N = 0: a file that cannot be opened, reported next
  bool drawn = settings.init.empty() || settings.init == "nonzero";
  warn("K = " + std::to_string(K) + " atoms is more than the N = " + std::to_string(N) +
       " samples: a dictionary of more atoms than samples learns little more from them" +
       (drawn ? " (its initial atoms, drawn from the samples, repeat some of them)" : "") +
       "; give more samples or a smaller K");
}

// The reader takes values in file order whatever the line breaks, so a
// sample file of another shape (K and M swapped, M off by one) would be read
// as scrambled samples without a word. `lines` holds values (-1: unknown).
void warnOtherLineCount(const std::string& name, int lines, int M) {
  if (lines >= 0 && lines != M)
    warn(name + ": values stand on " + std::to_string(lines) +
         " lines, not on M = " + std::to_string(M) +
         ": values are read in file order whatever the line breaks, so the samples may be "
         "scrambled (one line per entry, one column per sample)");
}

// `first` is the first vector of `name` that SampleNormalization or
// DictionaryNormalization could not scale (-1 for none).
void warnOverflow(const std::string& name, int first) {
  if (first >= 0)
    warn(name + ": vector " + std::to_string(first) +
         " is too large to scale to unit length: its values are finite, but their sum or the "
         "sum of their squares overflows, so scaling leaves it zeros or NaN");
}

// A code whose square underflows to zero gives its atom a learning rate of
// 1 / 0, which makes the atom infinite and then NaN: said once, at the first
// such entry, for atoms that started finite.
void warnNonFiniteAtoms(double** dictionary, int K, int M, const char* dictionaryPath) {
  std::uint64_t position = kova::firstNonFinite(dictionary, K, M);
  std::uint64_t count = static_cast<std::uint64_t>(K);
  if (position == count * static_cast<std::uint64_t>(M)) return;
  double value = dictionary[position % count][position / count];
  warn(std::string(dictionaryPath) + ": entry " + std::to_string(position / count) + " of atom " +
       std::to_string(position % count) + " became " +
       (std::isnan(value) ? "nan"
        : value > 0       ? "inf"
                          : "-inf") +
       " in training; NaN and infinite values make the objective meaningless");
}

bool allFinite(double** set, int V, int L) {
  return kova::firstNonFinite(set, V, L) ==
         static_cast<std::uint64_t>(V) * static_cast<std::uint64_t>(L);
}

// The sample file of a run: a file by its name, or standard input ("-")
// kept in a temporary file, with the number of samples it holds.
struct SampleInput {
  std::string name;  // the path, or "standard input"
  std::FILE* spool;  // standard input's copy; nullptr for a named file
  int N;
  bool npy;  // a .npy file rather than a text one
};

// N from a .npy file's shape, whose rows must be samples of length M.
int samplesInArray(const kova::NpyShape& shape, const std::string& name, int M) {
  std::string array = "a .npy array of shape (" + std::to_string(shape.rows) + ", " +
                      std::to_string(shape.columns) + ")";
  if (shape.columns != M)
    kova::fail(name + ": holds samples of length " + std::to_string(shape.columns) + " (" + array +
               ", one sample per row), not M = " + std::to_string(M));
  if (shape.rows == 0) kova::fail(name + ": holds " + array + ", so there are no samples");
  return shape.rows;
}

[[noreturn]] void noSamples(const std::string& name) {
  kova::fail(name + ": no value on the first line, so there are no samples");
}

// N from the first line of a text sample file, or the shape of a .npy one;
// a readable file without a value there has no samples to work on. A named
// file is read twice (to count the samples, then to read them), which a
// pipe cannot do; a folder or device is no sample file either. Standard
// input is read once, into a temporary file.
SampleInput countSamples(const std::string& samplePath, int M) {
  kova::NpyShape shape{0, 0};
  if (samplePath == "-") {
    SampleInput input{"standard input", kova::spoolStandardInput(), 0, false};
    kova::refuseCompressed(input.spool, input.name.c_str(), true, "FILE");
    input.npy = kova::isNpyFile(input.spool, input.name.c_str());
    if (input.npy) {
      input.N = samplesInArray(kova::readNpyShape(input.spool, input.name.c_str()), input.name, M);
    } else {
      input.N = kova::getSampleNumber(input.spool);
      if (input.N == 0) noSamples(input.name);
    }
    return input;
  }
  const char* path = samplePath.c_str();
  kova::requireRegularFile(samplePath, "the sample file is read twice");
  kova::refuseCompressed(path, true);
  if (kova::readNpyShape(path, &shape))
    return SampleInput{samplePath, nullptr, samplesInArray(shape, samplePath, M), true};
  int N = kova::getSampleNumber(path);
  if (N == 0 && canOpen(path)) noSamples(samplePath);
  return SampleInput{samplePath, nullptr, N, false};
}

void printSizes(int N, int M, int K) {
  std::cout << "The number of samples is " << N << std::endl;
  std::cout << "The dimension of each sample is " << M << std::endl;
  std::cout << "The dimension of each sparse code is " << K << std::endl;
}

// The samples, checked and scaled on `threads` threads.
double** readSamples(SampleInput& input, int M, const Settings& settings, int threads) {
  std::cout << "Begin to read sample." << std::endl;
  int lines = input.npy                ? M
              : input.spool == nullptr ? kova::countValueLines(input.name.c_str())
                                       : kova::countValueLines(input.spool);
  double** samples = input.spool == nullptr
                         ? kova::ReadSample(input.name.c_str(), input.N, M, threads)
                         : kova::ReadSample(input.spool, input.name.c_str(), input.N, M, threads);
  if (input.spool != nullptr) std::fclose(input.spool);
  input.spool = nullptr;
  warnOtherLineCount(input.name, lines, M);
  int overflowed = -1;
  kova::SampleNormalization(samples, input.N, M, settings.scaleOnly, &overflowed, threads);
  warnOverflow(input.name, overflowed);
  return samples;
}

// A dictionary file given on the command line: the reader ignores line
// breaks, so atoms of another shape would be read silently in the wrong
// order. K values on the first line and M lines of values are required, or
// a .npy array of shape (K, M) (a file that cannot be opened is left to the
// reader to report). The atoms are scaled to unit length.
double** readDictionaryOfShape(const char* path, int K, int M) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return kova::readDictionary(path, K, M);  // which reports why
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closing(file, std::fclose);
  kova::refuseCompressed(file, path, false, path);
  bool npy = kova::isNpyFile(file, path);
  kova::NpyShape shape = npy ? kova::readNpyShape(file, path) : kova::NpyShape{0, 0};
  int lines = npy ? shape.columns : kova::countValueLines(file);
  int atoms = npy ? shape.rows : kova::getSampleNumber(file);
  std::string source = npy ? "a .npy array of shape (" + std::to_string(atoms) + ", " +
                                 std::to_string(lines) + "), one atom per row"
                           : "values on its first line, lines with values";
  if (atoms != K || lines != M)
    kova::fail(std::string(path) + ": holds " + std::to_string(atoms) + " atoms of length " +
               std::to_string(lines) + " (" + source + "), not K = " + std::to_string(K) +
               " atoms of length M = " + std::to_string(M));
  double** dictionary = kova::readDictionary(file, path, K, M);
  int overflowed = -1;
  kova::DictionaryNormalization(K, M, dictionary, &overflowed);
  warnOverflow(path, overflowed);
  return dictionary;
}

// A dictionary is written as text or .npy: the sparse formats are for codes.
void requireDictionaryName(const std::string& path, const std::string& what) {
  kova::FileFormat format = kova::outputFormat(path.c_str());
  if (format == kova::FileFormat::Npz || format == kova::FileFormat::MatrixMarket)
    usageError(what + " '" + path +
               "': a dictionary is written as text or .npy (.npz and .mtx hold codes)");
}

// The initial atoms, scaled to unit length.
double** initialDictionary(const Settings& settings, unsigned seed, int K, int M, int N,
                           double** samples) {
  double** dictionary = nullptr;
  if (settings.init.empty())
    dictionary = kova::GenerateRandomPatchDictionary(K, M, N, samples, seed);
  else if (settings.init == "random")
    dictionary = kova::GenerateRandomDictionary(K, M, seed);
  else if (settings.init == "nonzero")
    dictionary = kova::GenerateNonzeroPatchDictionary(K, M, N, samples, seed);
  else
    return readDictionaryOfShape(settings.init.c_str(), K, M);
  kova::DictionaryNormalization(K, M, dictionary);
  return dictionary;
}

bool initFromFile(const Settings& settings) {
  return !settings.init.empty() && settings.init != "random" && settings.init != "nonzero";
}

// A zero atom is never used by a code, so it never moves: said once, with
// the options that avoid it.
void warnZeroAtoms(double** dictionary, int K, int M, const Settings& settings) {
  int zeros = kova::countZeroVectors(dictionary, K, M);
  if (zeros == 0) return;
  std::string count = std::to_string(zeros) + " of " + std::to_string(K) + " initial atoms";
  std::string cure =
      "a zero atom is never used and never moves; --resample-unused replaces "
      "atoms that no code uses";
  if (initFromFile(settings)) {
    warn(count + " in " + settings.init + " are zero: " + cure);
  } else {
    std::string zeroSamples = settings.scaleOnly ? "samples that are zero"
                                                 : "samples that are zero once centred, such as "
                                                   "constant patches";
    warn(count + " are zero (drawn from " + zeroSamples + "): " + cure +
         ", and --init nonzero draws only nonzero samples");
  }
}

// The checkpoint is an output, the one resumed from an input, unless they
// are one file: a run resumed from its own checkpoint goes on saving it.
void addCheckpointFiles(std::vector<kova::NamedPath>& inputs, std::vector<kova::NamedPath>& outputs,
                        const Settings& settings) {
  kova::NamedPath resume{settings.resume, "--resume", "checkpoint"};
  kova::NamedPath checkpoint{settings.checkpoint, "--checkpoint", "checkpoint"};
  bool same = !settings.resume.empty() && !settings.checkpoint.empty() &&
              !kova::overlappingPaths({resume}, {checkpoint}).empty();
  if (!settings.resume.empty() && !same) inputs.push_back(resume);
  if (!settings.checkpoint.empty()) outputs.push_back(checkpoint);
}

void checkTrainingPaths(const std::string& samplePath, const char* featurePath,
                        const char* initialDictionaryPath, const char* dictionaryPath,
                        const Settings& settings) {
  std::vector<kova::NamedPath> inputs;
  addSampleFile(inputs, samplePath);
  if (initFromFile(settings)) inputs.push_back({settings.init, "--init", "dictionary file"});
  std::vector<kova::NamedPath> outputs{
      {initialDictionaryPath, "the initial dictionary", "dictionary file"},
      {dictionaryPath, "DICTIONARY", "dictionary file"},
      {featurePath, "FEATURES", "feature file"}};
  addIndexFile(outputs, settings);
  addCheckpointFiles(inputs, outputs, settings);
  checkPaths(inputs, outputs);
  if (initFromFile(settings)) requireDictionaryFile(settings.init);
}

void checkEncodingPaths(const std::string& samplePath, const char* dictionaryPath,
                        const char* featurePath, const Settings& settings) {
  std::vector<kova::NamedPath> inputs;
  addSampleFile(inputs, samplePath);
  inputs.push_back({dictionaryPath, "DICTIONARY", "dictionary file"});
  std::vector<kova::NamedPath> outputs{{featurePath, "FEATURES", "feature file"}};
  addIndexFile(outputs, settings);
  checkPaths(inputs, outputs);
  requireDictionaryFile(dictionaryPath);
}

// On `threads` threads (0: every core), to the same bits whatever the count.
void printDecodeError(double** dictionary, double** samples, const kova::SparseCodes* codes,
                      const Settings& settings, int N, int M, int K, int threads) {
  std::cout << "Total Decode Error is "
            << kova::meanObjective(dictionary, samples, codes, settings.lambda, N, M, K, threads)
            << std::endl;
}

// The closing line of a run that --tol ended before its last epoch.
void printConvergence(unsigned long long doneEpochs, const Settings& settings, double improvement) {
  std::cout << "Stopped by --tol " << settings.tol << " after epoch " << doneEpochs << " of "
            << settings.epochs << ": the mean objective fell by " << improvement << " relative"
            << std::endl;
}

// The checkpoints of a run: where they go, what identifies the run, and the
// state they save and restore.
struct Checkpoints {
  std::string path;  // "" for none
  int every = 1;     // epochs between two saves
  kova::RunIdentity run;
  kova::TrainingState state;
  unsigned long long saved = ~0ull;  // the codings done at the last save
};

void saveCheckpoint(Checkpoints& checkpoints, double** dictionary, int K, int M,
                    const kova::SparseCodes* codes) {
  if (checkpoints.path.empty() || checkpoints.saved == checkpoints.state.done) return;
  kova::saveCheckpoint(checkpoints.path.c_str(), checkpoints.run, dictionary, K, M, codes,
                       checkpoints.state);
  checkpoints.saved = checkpoints.state.done;
}

// A run that a signal stopped: its checkpoint is saved, said, and the
// process ends by the signal.
[[noreturn]] void endInterrupted(Checkpoints& checkpoints, double** dictionary, int K, int M,
                                 const kova::SparseCodes* codes, int iterations, int signal) {
  saveCheckpoint(checkpoints, dictionary, K, M, codes);
  std::fflush(stdout);
  std::fprintf(stderr,
               "kova: interrupted after %llu of %d iterations; %s holds the run: the same "
               "command with --resume %s goes on from there\n",
               checkpoints.state.done, iterations, checkpoints.path.c_str(),
               checkpoints.path.c_str());
  kova::endByInterrupt(signal);
}

// The training loop with its report: the progress line of every epoch (and
// the mean objective with --monitor) on standard output, the progress
// display on standard error, then the training time and the decode error.
void trainPrinting(double** dictionary, kova::SparseCodes* codes, double** samples, int K, int N,
                   int M, int iterations, unsigned seed, const Settings& settings,
                   Checkpoints* checkpoints) {
  kova::TrainingOptions options;
  options.iterations = iterations;
  options.lambda = settings.lambda;
  options.passes = settings.passes;
  options.nonNegative = settings.nonNegative;
  options.seed = seed;
  options.monitor = settings.monitor;
  options.resampleUnused = settings.resampleUnused;
  options.tol = settings.tolGiven ? settings.tol : -1.0;
  if (checkpoints != nullptr) options.state = &checkpoints->state;
  bool saving = checkpoints != nullptr && !checkpoints->path.empty();
  options.batch = settings.batch;
  options.threads = settings.threads;
  options.update = settings.update;
  bool showProgress = !settings.quiet && isatty(STDERR_FILENO) == 1;
  kova::ProgressDisplay display;
  if (showProgress)
    kova::startProgress(display, static_cast<unsigned>(iterations),
                        static_cast<unsigned long long>(N));
  unsigned long long done = checkpoints != nullptr ? checkpoints->state.done : 0;
  options.observer = [&](const kova::TrainingProgress& progress) {
    done = progress.done;
    if (progress.epochEnded) {
      kova::clearProgress(display);
      std::cout << progress.done << " iterations finished";
      if (settings.resampleUnused)
        std::cout << ", " << progress.resampled << " unused atoms resampled";
      std::cout << std::endl;
      if (settings.monitor)
        std::cout << "Mean objective is " << progress.meanObjective << std::endl;
      if (saving &&
          progress.done / progress.perEpoch % static_cast<unsigned>(checkpoints->every) == 0)
        saveCheckpoint(*checkpoints, dictionary, K, M, codes);
    }
    if (showProgress) kova::updateProgress(display, progress.done);
    return !saving || kova::pendingInterrupt() == 0;
  };
  if (saving) kova::deferInterrupts();

  std::cout << "Train decoder" << std::endl;
  kova::TrainingOutcome outcome = kova::trainDecoder(dictionary, codes, samples, K, N, M, options);
  kova::clearProgress(display);
  if (saving) {
    saveCheckpoint(*checkpoints, dictionary, K, M, codes);
    int signal = kova::pendingInterrupt();
    if (signal != 0) endInterrupted(*checkpoints, dictionary, K, M, codes, iterations, signal);
    kova::removeOutputsOnSignal();
    // A signal between the check and the handlers' return.
    signal = kova::pendingInterrupt();
    if (signal != 0) kova::endByInterrupt(signal);
  }
  std::cout << "Finish decoding process:" << std::endl;
  if (outcome.converged)
    printConvergence(done / static_cast<unsigned>(N), settings, outcome.improvement);
  std::cout << "Train Decode Time is " << outcome.seconds << " seconds." << std::endl;
  // The plain run stays on one thread; a batch run computes it on its own.
  printDecodeError(dictionary, samples, codes, settings, N, M, K,
                   settings.batch == 1 ? 1 : settings.threads);
}

// The encoding with its report: the progress display on standard error,
// then how many samples reached --max-codings.
void encodePrinting(double** dictionary, double** samples, kova::SparseCodes* codes, int K, int N,
                    int M, int threads, const Settings& settings) {
  kova::EncodingOptions options;
  options.lambda = settings.lambda;
  options.passes = settings.passes;
  options.nonNegative = settings.nonNegative;
  options.tol = settings.tol;
  options.maxCodings = settings.maxCodings;
  options.seed = seedOrClock(settings);
  options.threads = threads;
  kova::ProgressDisplay display;
  if (!settings.quiet && isatty(STDERR_FILENO) == 1) {
    kova::startProgress(display, static_cast<unsigned>(N), static_cast<unsigned>(N));
    options.observer = [&](const kova::EncodingProgress& progress) {
      kova::updateProgress(display, progress.done);
      return true;
    };
  }
  kova::EncodingOutcome outcome = kova::encodeSamples(dictionary, samples, codes, K, N, M, options);
  kova::clearProgress(display);
  std::cout << "Samples that reached --max-codings " << settings.maxCodings << ": "
            << outcome.atMaxCodings << " of " << N << std::endl;
}

// Releases the samples, which nothing reads any more (so that the writer's
// buffers do not add to the run's peak of memory); writes the codes (on
// `threads` threads), and the index file when one was asked for; then
// releases the codes and the dictionary.
void saveCodesAndRelease(double** samples, kova::SparseCodes* codes, double** dictionary,
                         const char* featurePath, const Settings& settings, int K, int N,
                         int threads) {
  kova::clearSample(N, samples);
  kova::saveSparseFeature(codes, featurePath, threads);
  if (!settings.indexFile.empty()) kova::saveSparseNonZeroIndex(codes, settings.indexFile.c_str());
  kova::releaseSparseCodes(codes, threads);
  kova::clearDictionary(K, dictionary);
}

// Takes up the checkpoint `path` of this run: its dictionary, codes and
// state replace the fresh ones.
void resumeFrom(const std::string& path, Checkpoints& checkpoints, double** dictionary, int K,
                int M, kova::SparseCodes* codes, int iterations) {
  kova::loadCheckpoint(path.c_str(), checkpoints.run, dictionary, K, M, codes, checkpoints.state);
  unsigned long long done = checkpoints.state.done;
  if (done > static_cast<unsigned long long>(iterations))
    kova::fail(path + ": the checkpoint is after " + std::to_string(done) +
               " iterations, more than the " + std::to_string(iterations) + " of this run");
  std::cout << "Resume from " << path << " after " << done << " iterations" << std::endl;
}

std::string onOff(bool on) { return on ? "on" : "off"; }

std::string exactText(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

std::string hexText(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// What identifies a run for its checkpoints, as far as it is known before
// the samples are read: the sizes and every setting that changes its bits.
// --epochs and --tol may differ: they say only where the run ends; --threads
// changes no bit.
kova::RunIdentity runIdentity(int K, int M, int N, unsigned seed, const Settings& settings) {
  std::string init = settings.init.empty()    ? "samples"
                     : initFromFile(settings) ? "a dictionary file"
                                              : settings.init;
  kova::RunIdentity run{{"K", std::to_string(K)},
                        {"M", std::to_string(M)},
                        {"N", std::to_string(N)},
                        {"--seed", std::to_string(seed)},
                        {"--lambda", exactText(settings.lambda)},
                        {"--passes", std::to_string(settings.passes)},
                        {"--non-negative", onOff(settings.nonNegative)},
                        {"--no-centre", onOff(settings.scaleOnly)},
                        {"--init", init},
                        {"--resample-unused", onOff(settings.resampleUnused)},
                        {"--batch", std::to_string(settings.batch)}};
  // A run of the steps update is identified as before --update was added,
  // so that its checkpoints are those of earlier versions.
  if (settings.update == kova::BatchUpdate::statistics) run.push_back({"--update", "statistics"});
  return run;
}

// Fails, naming both, when the checkpoint at `path` (of identity `stored`)
// is of another update than this run's; a checkpoint without --update is
// of the steps update.
void requireSameUpdate(const std::string& path, const kova::RunIdentity& stored,
                       const Settings& settings) {
  std::string kind = "steps";
  for (const auto& field : stored)
    if (field.first == "--update") kind = field.second;
  std::string own = settings.update == kova::BatchUpdate::statistics ? "statistics" : "steps";
  if (kind != own)
    kova::fail(path + ": the checkpoint is of a run with --update " + kind +
               "; this run has --update " + own);
}

// --update statistics needs batches, and keeps no unused atoms' statistics.
void requireStatisticsSettings(const Settings& settings) {
  if (settings.update != kova::BatchUpdate::statistics) return;
  if (settings.batch == 1) usageError("--update statistics needs --batch B above 1");
  if (settings.resampleUnused)
    usageError("--update statistics cannot be used with --resample-unused");
}

// A resumed run without --seed takes the seed of the run it resumes.
void takeResumedSeed(Settings& settings, const kova::RunIdentity& resumed) {
  if (settings.seedGiven) return;
  for (const auto& field : resumed)
    if (field.first == "--seed" && kova::readSeed(field.second, settings.seed).empty())
      settings.seedGiven = true;
}

int train(const std::vector<std::string>& arguments, const Settings& given) {
  Settings settings = given;
  if (settings.checkpointEveryGiven && settings.checkpoint.empty())
    usageError("--checkpoint-every needs --checkpoint FILE");
  requireStatisticsSettings(settings);
  if (!arguments.empty() && arguments.size() < 5)
    usageError("expected no argument or five (K M SAMPLES FEATURES DICTIONARY), got " +
               std::to_string(arguments.size()));

  bool defaults = arguments.empty();
  int K = defaults ? 500 : positiveCount(arguments[0].c_str(), "K");
  int M = defaults ? 528 : positiveCount(arguments[1].c_str(), "M");
  char* featurePath = kova::stringToChar(defaults ? "Feature.txt" : arguments[3]);
  char* initialDictionaryPath = kova::stringToChar(settings.initialDictionary);
  char* dictionaryPath = kova::stringToChar(defaults ? "Dictionary.txt" : arguments[4]);
  requireDictionaryName(dictionaryPath, "DICTIONARY");
  requireDictionaryName(initialDictionaryPath, "--initial-dictionary");
  std::string samplePath = defaults ? "Input.txt" : arguments[2];
  checkTrainingPaths(samplePath, featurePath, initialDictionaryPath, dictionaryPath, settings);
  bool resuming = !settings.resume.empty();
  bool checkpointing = resuming || !settings.checkpoint.empty();
  kova::RunIdentity resumed;
  if (resuming) {
    resumed = kova::readCheckpointIdentity(settings.resume.c_str());
    requireSameUpdate(settings.resume, resumed, settings);
  }
  takeResumedSeed(settings, resumed);
  // One seed for the run: the initial atoms and the visiting orders.
  unsigned seed = seedOrClock(settings);

  SampleInput input = countSamples(samplePath, M);
  int N = input.N;
  if (N > INT_MAX / settings.epochs) {
    std::string problem = std::to_string(settings.epochs) + " epochs of " + std::to_string(N) +
                          " samples are more than " + std::to_string(INT_MAX) + " iterations";
    if (settings.epochsGiven)
      usageError("--epochs '" + std::to_string(settings.epochs) + "': " + problem);
    kova::fail(input.name + ": " + problem);
  }
  int iterations = settings.epochs * N;
  Checkpoints checkpoints;
  if (checkpointing) {
    checkpoints.path = settings.checkpoint;
    checkpoints.every = settings.checkpointEvery;
    checkpoints.run = runIdentity(K, M, N, seed, settings);
    if (resuming) kova::requireSameRun(settings.resume, resumed, checkpoints.run, false);
  }

  printSizes(N, M, K);
  std::cout << "Total number of iterations is " << iterations << std::endl;
  std::cout << "lambda is " << settings.lambda << std::endl;
  // Batches are coded on threads (at most one a sample of a batch), one
  // sample after another on one; the bits are the same for every count.
  int threads = settings.batch == 1
                    ? 1
                    : std::min(settings.threads > 0 ? settings.threads : kova::availableCores(),
                               std::max(1, std::min(settings.batch, N)));
  int fitting = checkRunMemory(N, M, K, threads, settings.batch > 1,
                               settings.update == kova::BatchUpdate::statistics);
  if (fitting < threads) settings.threads = fitting;
  warnMoreAtomsThanSamples(K, N, settings);

  double** samples = readSamples(input, M, settings, std::min(threads, fitting));

  std::cout << "Begin to initialize dictionary." << std::endl;
  double** dictionary = initialDictionary(settings, seed, K, M, N, samples);
  kova::saveDictionary(K, M, dictionary, initialDictionaryPath);
  bool finiteAtoms = allFinite(dictionary, K, M);
  warnZeroAtoms(dictionary, K, M, settings);

  kova::SparseCodes* codes = kova::newSparseCodes(N, K);
  if (checkpointing) {
    checkpoints.run.push_back(
        {"the samples' checksum", hexText(kova::vectorSetChecksum(samples, N, M))});
    checkpoints.run.push_back(
        {"the initial atoms' checksum", hexText(kova::vectorSetChecksum(dictionary, K, M))});
    checkpoints.state = kova::freshTrainingState(K, seed);
    if (resuming) resumeFrom(settings.resume, checkpoints, dictionary, K, M, codes, iterations);
  }
  std::cout << "Start training " << std::endl;
  trainPrinting(dictionary, codes, samples, K, N, M, iterations, seed, settings,
                checkpointing ? &checkpoints : nullptr);
  if (finiteAtoms) warnNonFiniteAtoms(dictionary, K, M, dictionaryPath);
  std::cout << "Finish training " << std::endl;

  kova::saveDictionary(K, M, dictionary, dictionaryPath);
  saveCodesAndRelease(samples, codes, dictionary, featurePath, settings, K, N,
                      std::min(threads, fitting));
  delete[] featurePath;
  delete[] initialDictionaryPath;
  delete[] dictionaryPath;
  return kova::kExitOk;
}

// K and M of kova encode: digits only, at least 1.
int strictCount(const std::string& text, const char* name) {
  int value = 0;
  std::string problem = kova::readCount(text, 1, value);
  if (!problem.empty()) usageError(std::string(name) + " '" + text + "': " + problem);
  return value;
}

int encode(const std::vector<std::string>& arguments, const Settings& settings) {
  if (arguments.size() != 6)
    usageError("kova encode expects K M SAMPLES DICTIONARY FEATURES, got " +
               std::to_string(arguments.size() - 1) + " arguments");
  int K = strictCount(arguments[1], "K");
  int M = strictCount(arguments[2], "M");
  char* dictionaryPath = kova::stringToChar(arguments[4]);
  char* featurePath = kova::stringToChar(arguments[5]);
  checkEncodingPaths(arguments[3], dictionaryPath, featurePath, settings);

  SampleInput input = countSamples(arguments[3], M);
  int N = input.N;
  printSizes(N, M, K);
  std::cout << "lambda is " << settings.lambda << std::endl;
  // No more threads than samples: the others would have nothing to code.
  int threads =
      std::min(settings.threads > 0 ? settings.threads : kova::availableCores(), std::max(N, 1));
  threads = checkRunMemory(N, M, K, threads, false);

  double** samples = readSamples(input, M, settings, threads);
  std::cout << "Begin to read dictionary." << std::endl;
  // The coordinate step takes unit-length atoms, as training leaves them.
  double** dictionary = readDictionaryOfShape(dictionaryPath, K, M);

  kova::SparseCodes* codes = kova::newSparseCodes(N, K);
  std::cout << "Encode samples" << std::endl;
  encodePrinting(dictionary, samples, codes, K, N, M, threads, settings);
  printDecodeError(dictionary, samples, codes, settings, N, M, K, threads);

  saveCodesAndRelease(samples, codes, dictionary, featurePath, settings, K, N, threads);
  delete[] dictionaryPath;
  delete[] featurePath;
  return kova::kExitOk;
}

}  // namespace

int runCommand(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "patches") == 0)
    return kova::patchesCommand(argc - 1, argv + 1);
  if (argc >= 2 && std::strcmp(argv[1], "atlas") == 0)
    return kova::atlasCommand(argc - 1, argv + 1);
  kova::CommandLine line;
  std::string problem = kova::splitCommandLine(argc, argv, kOptions, kOptionCount, line);
  if (!problem.empty()) usageError(problem);
  bool encoding = !line.positionals.empty() && line.positionals[0] == "encode";
  if (kova::hasOption(line, "--help")) {
    std::fputs((encoding ? encodeHelpText() : helpText()).c_str(), stdout);
    return kova::kExitOk;
  }
  if (kova::hasOption(line, "--version")) {
    std::printf("kova %s\n", kova::version());
    return kova::kExitOk;
  }

  unsigned command = encoding ? kEncode : kTrain;
  std::string stray = kova::optionNotFor(line, kOptions, kOptionCount, command | kGeneral);
  if (!stray.empty())
    usageError(stray + " does not apply to " + (encoding ? "kova encode" : "training"));

  Settings settings;
  for (const auto& option : line.options) applyOption(option.first, option.second, settings);
  if (!encoding && settings.threads > 1 && settings.batch == 1)
    warn("--threads " + std::to_string(settings.threads) +
         " has no effect without --batch: the online run codes one sample at a time");
  return encoding ? encode(line.positionals, settings) : train(line.positionals, settings);
}

// Library failures end here: one "kova: " line and status 1.
int main(int argc, char** argv) {
  kova::holdStandardDescriptors();
  kova::removeOutputsOnSignal();
  try {
    return kova::checkedExit(runCommand(argc, argv));
  } catch (const kova::Error& error) {
    kova::stopWithMessage(error.what(), kova::kExitFailure);
  } catch (const std::bad_alloc&) {
    kova::stopWithMessage("out of memory", kova::kExitFailure);
  }
}
