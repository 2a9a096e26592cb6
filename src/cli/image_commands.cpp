// The image subcommands: "kova patches" cuts a sample file out of pictures,
// "kova atlas" draws a dictionary's atoms as a picture.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "kova/kova.h"

namespace {

// The commands, as bits of OptionSpec::commands.
constexpr unsigned kPatches = 1;
// Each command has a bit of its own, so one table row can serve several commands by or-ing their
// bits, as --help does.
constexpr unsigned kAtlas = 2;

// One table serves both commands. Each row holds the option's name, its value as the help shows it
// (nullptr for an option without a value), the commands that take it and its help text. The
// command line is split against the whole table, so an option of the other command is recognised
// first and then refused by name.
const kova::OptionSpec kImageOptions[] = {
    {"--size", "P[xQ]", kPatches, "patch size: P rows by Q columns (Q = P when not given)"},
    {"--count", "N", kPatches, "draw N distinct patches at random (from the grid of --step)"},
    {"--step", "T", kPatches,
     "the patches whose top-left pixel lies on a grid of step T:\nwithout --count all of them, "
     "image by image, row by\nrow; with --count, N drawn from that grid (step 1\nwhen only "
     "--count is given)"},
    {"--seed", "S", kPatches, "seed of the random draw, 0 to 4294967295 (default: the clock)"},
    {"--shape", "P[xQ]", kAtlas, "atom shape: P rows by Q columns, P x Q values per atom"},
    {"--atoms", "K", kAtlas, "draw the first K atoms (default: all, counted on the\nfirst line)"},
    {"--columns", "C", kAtlas, "tiles per row (default: the square root of K, rounded up)"},
    {"--scale", "S", kAtlas, "draw every value as S x S pixels (default 4)"},
    {"--help", nullptr, kPatches | kAtlas, "print this help and exit (also -h)"},
};
// Taken from the array itself, so a new row needs no second change.
constexpr int kImageOptionCount = static_cast<int>(sizeof kImageOptions / sizeof kImageOptions[0]);

// The text ends with an empty line because readCommandLine prints "Options:" and the option list
// straight after it; the same holds for kAtlasHelp.
const char* const kPatchesHelp =
    "usage: kova patches OUT IMAGE... --size P[xQ] (--count N | --step T) [--seed S]\n"
    "\n"
    "Cuts patches out of the images (PNG, JPEG, GIF, BMP, TGA, PNM; 1 to 16 bits;\n"
    "colour turned into luminance, alpha ignored) and writes them to the\n"
    "sample file OUT: P x Q lines, one patch per column, row by row within the\n"
    "patch, every value an intensity in [0, 1] (an OUT ending in .npy gets a NumPy\n"
    "array of float64, one patch per row). Options may stand anywhere after the\n"
    "command name; \"--\" ends them.\n"
    "\n";

const char* const kAtlasHelp =
    "usage: kova atlas DICTIONARY OUT.png --shape P[xQ] [--atoms K] [--columns C] [--scale S]\n"
    "\n"
    "Draws the atoms of a dictionary file as a greyscale PNG: one tile of P rows by\n"
    "Q columns per atom, row by row, with white separators. Each atom is scaled to\n"
    "its own range: an atom with both signs around a grey of 0.5 for zero, any\n"
    "other from black at its least value to white at its greatest. Options may\n"
    "stand anywhere after the command name; \"--\" ends them.\n"
    "\n";

// Ends the process with the status kExitUsage. Being noreturn, it lets callers go on after a
// failed check without an else branch.
[[noreturn]] void usageError(const char* command, const std::string& problem) {
  std::fprintf(stderr, "kova: %s: %s (kova %s --help lists the options)\n", command,
               problem.c_str(), command);
  kova::stop(kova::kExitUsage);
}

// The command line of kova `command`; prints the help and ends the process
// when it asks for it.
kova::CommandLine readCommandLine(int argc, char** argv, unsigned command, const char* help) {
  kova::CommandLine line;
  // argv[0] is the command's own name here, not the program's: runCommand passes argv + 1 for both
  // image commands.
  std::string problem = kova::splitCommandLine(argc, argv, kImageOptions, kImageOptionCount, line);
  if (!problem.empty()) usageError(argv[0], problem);
  // Both checks come before --help is looked at, so "kova atlas --size 8 --help" ends as a usage
  // error and prints no help.
  std::string stray = kova::optionNotFor(line, kImageOptions, kImageOptionCount, command);
  if (!stray.empty()) usageError(argv[0], stray + " does not apply to kova " + argv[0]);
  if (kova::hasOption(line, "--help")) {
    std::printf("%sOptions:\n%s", help,
                kova::optionHelp(kImageOptions, kImageOptionCount, command).c_str());
    kova::stop(kova::kExitOk);
  }
  return line;
}

// The value of the last `name` given; nullptr when it was not given.
const std::string* optionValue(const kova::CommandLine& line, const std::string& name) {
  // The loop runs to the end instead of stopping at the first match: "--count 5 --count 9" gives
  // 9. The pointer leads into line.options, so it holds only as long as the line lives unchanged.
  const std::string* value = nullptr;
  for (const auto& option : line.options)
    if (option.first == name) value = &option.second;
  return value;
}

[[noreturn]] void badValue(const char* command, const std::string& option, const std::string& value,
                           const std::string& problem) {
  usageError(command, option + " '" + value + "': " + problem);
}

// The value of an option that must be at least 1. `otherwise` is returned without that check, so a
// caller can pass 0 to mean "not given", a value the user cannot type.
int positiveOption(const char* command, const kova::CommandLine& line, const std::string& option,
                   int otherwise) {
  const std::string* text = optionValue(line, option);
  if (text == nullptr) return otherwise;
  int value = 0;
  std::string problem = kova::readCount(*text, 1, value);
  if (!problem.empty()) badValue(command, option, *text, problem);
  return value;
}

// "P" or "PxQ" into rows and columns; P * Q must fit an int.
void shapeOption(const char* command, const kova::CommandLine& line, const std::string& option,
                 int* P, int* Q) {
  const std::string* text = optionValue(line, option);
  if (text == nullptr) usageError(command, option + " P[xQ] is required");
  // Without an x, find gives npos and substr(0, npos) takes the whole text, which then serves for
  // both sides: "8" becomes 8 rows and 8 columns, "8x6" becomes 8 rows and 6 columns.
  std::size_t cross = text->find('x');
  std::string rows = text->substr(0, cross);
  std::string columns = cross == std::string::npos ? rows : text->substr(cross + 1);
  std::string problem = kova::readCount(rows, 1, *P);
  if (problem.empty()) problem = kova::readCount(columns, 1, *Q);
  // The reader's own message is replaced by one that states both accepted forms, since the fault
  // may lie in either half.
  if (!problem.empty())
    badValue(command, option, *text,
             "expected P or PxQ, whole numbers from 1 to " + std::to_string(INT_MAX));
  // The product is formed in long long, where two ints cannot overflow: 50000x50000 is 2500000000,
  // above 2147483647, and is refused. The plain int products P * Q in both commands rely on this
  // check.
  if (static_cast<long long>(*P) * *Q > INT_MAX)
    badValue(command, option, *text, "P x Q is more than " + std::to_string(INT_MAX));
}

// Rows come first, as in --size and --shape, whereas image sizes in the messages are width x
// height.
std::string shapeText(int P, int Q) { return std::to_string(P) + "x" + std::to_string(Q); }

// The images read so far, released however the command ends.
struct FreePlane {
  void operator()(double* plane) const { std::free(plane); }
};
using GreyPlanes = std::vector<std::unique_ptr<double, FreePlane>>;

// An output that is an input is a command line that cannot be used; an
// output that cannot be written stops the command before it reads anything.
void checkPaths(const char* command, const std::vector<kova::NamedPath>& inputs,
                const kova::NamedPath& output) {
  // Overlap is tested first, so an output that names an input ends as a usage error before
  // checkOutputPath is reached.
  std::string problem = kova::overlappingPaths(inputs, {output});
  if (!problem.empty()) usageError(command, problem);
  kova::checkOutputPath(output);
}

// Refuses patches whose images, corners (`cornerBytes` with their draw) and
// patches could never be held at once, before the corners are taken.
void checkPatchMemory(const std::vector<int>& widths, const std::vector<int>& heights,
                      std::uint64_t cornerBytes, int count, int P, int Q) {
  std::uint64_t bytes = kova::addBytes(cornerBytes, kova::vectorSetBytes(count, P * Q));
  // A decoded image counts as one double per pixel: 640x480 is 307200 values, or 2457600 bytes.
  // All images are summed because they are held together until the patches are cut.
  for (std::size_t i = 0; i < widths.size(); ++i)
    bytes = kova::addBytes(bytes, static_cast<std::uint64_t>(widths[i]) *
                                      static_cast<std::uint64_t>(heights[i]) * sizeof(double));
  kova::checkMemoryFor(bytes, std::to_string(count) + " patches of " + shapeText(P, Q) + " from " +
                                  std::to_string(widths.size()) +
                                  " images (the images, the corners and the patches)");
}

// Corners 0 to count - 1, every patch of the grid in order.
long long* gridCorners(int count) {
  // The caller owns the array and releases it with std::free. Corners are long long because a
  // random draw may choose from more than INT_MAX of them.
  long long* corners = static_cast<long long*>(
      kova::allocate(static_cast<std::size_t>(count), sizeof(long long), "patch corners"));
  for (int n = 0; n < count; ++n) corners[n] = n;
  return corners;
}

}  // namespace

namespace kova {

// Works from cheap checks to costly steps: the options, the paths, the image headers, the memory,
// and only then decoding, cutting and writing. Later steps use the sizes and counts settled
// earlier, so the order matters.
int patchesCommand(int argc, char** argv) {
  const char* command = "patches";
  CommandLine line = readCommandLine(argc, argv, kPatches, kPatchesHelp);
  if (line.positionals.size() < 2) usageError(command, "expected OUT and at least one IMAGE");
  int P = 0, Q = 0;
  shapeOption(command, line, "--size", &P, &Q);
  // --count alone decides the mode. With it, --step only sets the grid that is drawn from; without
  // it, the whole grid is cut.
  bool random = hasOption(line, "--count");
  if (!random && !hasOption(line, "--step")) usageError(command, "give --count N or --step T");
  if (!random && hasOption(line, "--seed"))
    usageError(command, "--seed applies to --count only: the grid of --step is not drawn");
  // In grid mode 0 is a placeholder, replaced by the total once every header has been read.
  int count = positiveOption(command, line, "--count", 0);
  int step = positiveOption(command, line, "--step", 1);
  // The clock's value stands unless --seed overwrites it.
  unsigned seed = static_cast<unsigned>(std::time(nullptr));
  if (const std::string* text = optionValue(line, "--seed")) {
    std::string problem = readSeed(*text, seed);
    if (!problem.empty()) badValue(command, "--seed", *text, problem);
  }

  const std::string& out = line.positionals[0];
  int imageCount = static_cast<int>(line.positionals.size()) - 1;
  std::vector<NamedPath> inputs;
  inputs.reserve(static_cast<std::size_t>(imageCount));
  for (std::size_t i = 1; i < line.positionals.size(); ++i)
    inputs.push_back({line.positionals[i], "IMAGE", "image"});
  checkPaths(command, inputs, {out, "OUT", "sample file"});
  // Every image's size from its header, so that the whole run's memory is
  // checked before any image is decoded.
  std::vector<int> widths(static_cast<std::size_t>(imageCount)), heights(widths.size());
  long long total = 0;
  for (std::size_t i = 0; i < widths.size(); ++i) {
    const char* path = line.positionals[i + 1].c_str();
    readImageSize(path, &widths[i], &heights[i]);
    long long corners = countPatchCorners(widths[i], heights[i], P, Q, step);
    // One image that is too small stops the run, even when the others hold enough patches.
    if (corners == 0)
      fail(std::string(path) + ": an image of " + std::to_string(widths[i]) + "x" +
           std::to_string(heights[i]) + " pixels (width x height) cannot hold a patch of " +
           shapeText(P, Q) + " (rows x columns)");
    total += corners;
  }

  // The patches drawn are distinct, so there cannot be more than the grid holds: images with 100
  // and 200 corners allow --count 300 but not 301.
  if (random && count > total)
    fail("the images hold " + std::to_string(total) + " patches of " + shapeText(P, Q) +
         " on a grid of step " + std::to_string(step) + ", fewer than --count " +
         std::to_string(count));
  // Only the whole grid must fit an int, because every corner becomes a patch. A random draw may
  // have a larger total, as it keeps just `count` of them.
  if (!random && total > INT_MAX)
    fail("the images hold " + std::to_string(total) + " patches, more than one file can take");
  if (!random) count = static_cast<int>(total);
  std::uint64_t cornerBytes =
      random ? patchDrawBytes(total, count) : static_cast<std::uint64_t>(count) * sizeof(long long);
  checkPatchMemory(widths, heights, cornerBytes, count, P, Q);
  GreyPlanes images(widths.size());
  for (std::size_t i = 0; i < widths.size(); ++i) {
    int width = 0, height = 0;
    images[i].reset(readLuminance(line.positionals[i + 1].c_str(), &width, &height));
    // The total, the memory check and the corners all rest on the header sizes, and cutPatches is
    // given those sizes too. A plane of another size would be indexed wrongly.
    if (width != widths[i] || height != heights[i])
      fail(line.positionals[i + 1] + ": changed while it was read (its header declared " +
           std::to_string(widths[i]) + "x" + std::to_string(heights[i]) + " pixels, then " +
           std::to_string(width) + "x" + std::to_string(height) + ")");
  }
  long long* corners = random ? drawPatchCorners(total, count, seed) : gridCorners(count);
  // Borrowed pointers for cutPatches; `images` keeps ownership and frees the planes when the
  // command returns.
  std::vector<double*> planes;
  for (const auto& image : images) planes.push_back(image.get());
  double** patches = cutPatches(planes.data(), widths.data(), heights.data(), imageCount, P, Q,
                                step, corners, count);
  savePatches(patches, count, P * Q, out.c_str());
  std::printf("Wrote %d %s of %s (%d values each) from %d %s to %s", count,
              count == 1 ? "patch" : "patches", shapeText(P, Q).c_str(), P * Q, imageCount,
              imageCount == 1 ? "image" : "images", out.c_str());
  // Shown even when the clock chose it, so the same draw can be asked for again with --seed.
  if (random) std::printf(" (seed %u)", seed);
  std::printf("\n");

  clearSample(count, patches);
  std::free(corners);
  return kExitOk;
}

// Settles the shape, the atom count and the picture's size before the atoms are read, so a request
// that cannot be met ends early.
int atlasCommand(int argc, char** argv) {
  const char* command = "atlas";
  CommandLine line = readCommandLine(argc, argv, kAtlas, kAtlasHelp);
  if (line.positionals.size() != 2) usageError(command, "expected DICTIONARY and OUT.png");
  int P = 0, Q = 0;
  shapeOption(command, line, "--shape", &P, &Q);
  int scale = positiveOption(command, line, "--scale", 4);
  int atomsWanted = positiveOption(command, line, "--atoms", 0);  // 0: all of them
  int columns = positiveOption(command, line, "--columns", 0);    // 0: about a square
  const char* path = line.positionals[0].c_str();
  const char* out = line.positionals[1].c_str();
  checkPaths(command, {{path, "DICTIONARY", "dictionary file"}}, {out, "OUT.png", "image"});
  requireRegularFile(path, "a dictionary file is read more than once");
  refuseCompressed(path, false);

  // The file is opened once: its shape first, then its atoms.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path, "r"), std::fclose);
  if (file == nullptr)
    fail(std::string("cannot open dictionary file ") + path + ": " + std::strerror(errno));
  bool npy = isNpyFile(file.get(), path);
  NpyShape shape = npy ? readNpyShape(file.get(), path) : NpyShape{0, 0};
  // The two formats are transposed: text has one atom per column, .npy one per row. For 100 atoms
  // of 8x8, a text file has 64 lines of 100 values and a .npy array has shape (100, 64).
  int M = npy ? shape.columns : countValueLines(file.get());
  // Only the product is compared, so 4x16 is accepted for atoms of 8x8 as well and draws tiles of
  // that shape.
  if (M != P * Q)
    fail(std::string(path) + ": atoms of " + std::to_string(M) + " values (lines), but --shape " +
         shapeText(P, Q) + " needs " + std::to_string(P * Q));
  int atomsInFile = npy ? shape.rows : getSampleNumber(file.get());
  // From here K is at least 1, so the default number of columns is too.
  if (atomsInFile == 0) fail(std::string(path) + ": no atom on the first line");
  if (atomsWanted > atomsInFile)
    fail(std::string(path) + ": holds " + std::to_string(atomsInFile) +
         " atoms, fewer than --atoms " + std::to_string(atomsWanted));
  int K = atomsWanted == 0 ? atomsInFile : atomsWanted;
  // For 10 atoms the root is about 3.16, which gives 4 columns.
  if (columns == 0) columns = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(K))));
  int width = 0, height = 0;
  // A usage error rather than a file failure, since --scale, --columns and --atoms can bring the
  // size down.
  if (!atlasSize(K, P, Q, columns, scale, &width, &height))
    usageError(command, "an atlas of " + std::to_string(K) + " tiles of " + shapeText(P, Q) +
                            " at --scale " + std::to_string(scale) + " would exceed " +
                            std::to_string(kMaxAtlasPixels) + " pixels");

  // All atoms are read even when --atoms asks for fewer, because each line of a text file holds a
  // value of every atom; renderAtlas then draws the first K.
  double** dictionary = readDictionary(file.get(), path, atomsInFile, M);
  unsigned char* pixels = renderAtlas(dictionary, K, P, Q, columns, scale, &width, &height);
  saveGreyPng(pixels, width, height, out);
  std::printf("Wrote an atlas of %d atoms of %s to %s (%dx%d pixels)\n", K, shapeText(P, Q).c_str(),
              out, width, height);
  std::free(pixels);
  // Takes the number of atoms read, not K: with --atoms 50 on a file of 100, passing K would leave
  // 50 atoms unreleased.
  clearDictionary(atomsInFile, dictionary);
  return kExitOk;
}

}  // namespace kova
