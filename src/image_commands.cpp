// The image subcommands: "kova patches" cuts a sample file out of pictures,
// "kova atlas" draws a dictionary's atoms as a picture.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "kova.h"

namespace {

// Implements two subcommands that each turn their argument vector into options and positional
// arguments, check them, and then hand the work to functions declared in kova.h. Mistakes in the
// command line end the process through usageError with kExitUsage, while problems found in the
// files' contents go through fail. Both commands follow the same order: parse, answer --help,
// validate the shape and numbers, read the input, compute, write the output, print one summary
// line, release the buffers. The helpers in the unnamed namespace share no state; everything
// passes through the CommandLine value and plain arguments.
const char* const kPatchesUsage =
    "usage: kova patches OUT IMAGE... --size P[xQ] (--count N | --step T) [--seed S]\n"
    "\n"
    "Cuts patches of P rows by Q columns (Q = P when not given) out of the\n"
    "images (PNG, JPEG, BMP, GIF, TGA, PNM, PSD, HDR; colour is turned into\n"
    "luminance) and writes them to the sample file OUT: P x Q lines, one patch\n"
    "per column, row by row within the patch, values in [0, 1].\n"
    "\n"
    "  --size P[xQ]  patch size\n"
    "  --count N     draw N distinct patches at random (from the grid of --step)\n"
    "  --step T      take the patches whose top-left pixel lies on a grid of\n"
    "                step T (default 1: every patch); without --count, all of\n"
    "                them, image by image, row by row\n"
    "  --seed S      seed of the random draw (default: the clock in seconds)\n";

// The defaults promised here and in the text above (step 1, scale 4, the rounded-up square root)
// are set separately, in the calls to positiveOption, so a change to one has to be made in the
// other.
const char* const kAtlasUsage =
    "usage: kova atlas DICTIONARY OUT.png --shape PxQ [--atoms K] [--columns C] [--scale S]\n"
    "\n"
    "Draws the atoms of a dictionary file as a greyscale PNG: one tile of P rows\n"
    "by Q columns per atom, each atom scaled to its own range (0.5 grey for\n"
    "zero when it has both signs), white separators.\n"
    "\n"
    "  --shape P[xQ]  the atom shape; P x Q must be the atom length\n"
    "  --atoms K      draw the first K atoms (default: all, from the first line)\n"
    "  --columns C    tiles per row (default: the square root of K, rounded up)\n"
    "  --scale S      every value drawn as S x S pixels (default 4)\n";

// A command line taken apart: options (--name VALUE) anywhere, positional
// arguments in order; "--" ends the options.
struct CommandLine {
  std::vector<std::string> positional;
  // Keyed by the option's full spelling, dashes included ("--size"). An option given twice keeps
  // its last value.
  std::map<std::string, std::string> options;
  bool help = false;
};

// Callers rely on this not returning: shapeOption, for one, dereferences its iterator right after
// the check. std::exit does not destroy the callers' local objects.
[[noreturn]] void usageError(const char* command, const std::string& problem) {
  std::fprintf(stderr, "kova: %s: %s (see 'kova %s --help')\n", command, problem.c_str(), command);
  std::exit(kova::kExitUsage);
}

// Expects argv[0] to be the subcommand's name, which its error messages quote, and the arguments
// from argv[1] on. Option values are stored as raw text; their meaning is checked later by the
// functions that look them up.
CommandLine parseCommandLine(int argc, char** argv, const std::vector<std::string>& known) {
  CommandLine line;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    // An argument of fewer than two characters is positional, so a lone "-" and an empty string
    // both count as positional arguments.
    if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
      line.positional.push_back(argument);
    } else if (argument == "--") {
      optionsEnded = true;
    } else if (argument == "-h" || argument == "--help") {
      // Parsing goes on after --help, so an unknown option elsewhere on the line is still an
      // error.
      line.help = true;
    } else {
      bool isKnown = false;
      for (const std::string& name : known) isKnown = isKnown || name == argument;
      if (!isKnown) usageError(argv[0], "unknown option '" + argument + "'");
      if (i + 1 == argc) usageError(argv[0], argument + " needs a value");
      // The next argument is taken whatever it looks like, even with a leading dash: "--size
      // --step" stores "--step" as the size, which wholeNumber then refuses.
      line.options[argument] = argv[++i];
    }
  }
  return line;
}

// A whole number from `low` to `high`, digits only.
long long wholeNumber(const char* command, const std::string& option, const std::string& text,
                      long long low, long long high) {
  // Eighteen digits stay below 10^18, within the range of long long, so std::stoll cannot
  // overflow. Signs and spaces are refused, leading zeros accepted ("007" is 7).
  bool digits = !text.empty() && text.size() <= 18 &&
                text.find_first_not_of("0123456789") == std::string::npos;
  long long value = digits ? std::stoll(text) : -1;
  if (!digits || value < low || value > high)
    usageError(command, option + " takes a whole number from " + std::to_string(low) + " to " +
                            std::to_string(high) + ", got '" + text + "'");
  return value;
}

// Only a value from the command line is held to 1..INT_MAX, which makes the cast lossless.
// `otherwise` is returned unchecked, so a caller can pass 0 to stand for "not given".
int positiveOption(const char* command, const CommandLine& line, const std::string& option,
                   int otherwise) {
  auto found = line.options.find(option);
  if (found == line.options.end()) return otherwise;
  return static_cast<int>(wholeNumber(command, option, found->second, 1, INT_MAX));
}

// "P" or "PxQ" into rows and columns; P * Q must fit an int.
void shapeOption(const char* command, const CommandLine& line, const std::string& option,
                 int* P, int* Q) {
  auto found = line.options.find(option);
  if (found == line.options.end()) usageError(command, option + " P[xQ] is required");
  std::string text = found->second;
  // For "16x8" the cross is at 2, giving "16" and "8". Without a cross, substr(0, npos) is the
  // whole text and Q copies P. "8x" leaves an empty second part and "2x3x4" leaves "3x4";
  // wholeNumber refuses both.
  std::size_t cross = text.find('x');
  *P = static_cast<int>(wholeNumber(command, option, text.substr(0, cross), 1, INT_MAX));
  *Q = cross == std::string::npos
           ? *P
           : static_cast<int>(wholeNumber(command, option, text.substr(cross + 1), 1, INT_MAX));
  // Multiplied in long long, since two valid ints can overflow: 46340x46340 gives 2147395600 and
  // passes, 46341x46341 gives 2147488281 and is refused. Later code computes P * Q as a plain int
  // on the strength of this check.
  if (static_cast<long long>(*P) * *Q > INT_MAX)
    usageError(command, option + " " + text + " is too large");
}

std::string shapeText(int P, int Q) { return std::to_string(P) + "x" + std::to_string(Q); }

}  // namespace

namespace kova {

int patchesCommand(int argc, char** argv) {
  const char* command = "patches";
  CommandLine line = parseCommandLine(argc, argv, {"--size", "--count", "--step", "--seed"});
  if (line.help) {
    std::fputs(kPatchesUsage, stdout);
    return kExitOk;
  }
  if (line.positional.size() < 2) usageError(command, "expected OUT and at least one IMAGE");
  int P = 0, Q = 0;
  shapeOption(command, line, "--size", &P, &Q);
  // The presence of --count selects the random draw; --step alone selects the whole grid, and with
  // --count it only thins the grid drawn from.
  bool random = line.options.count("--count") != 0;
  if (!random && line.options.count("--step") == 0)
    usageError(command, "give --count N or --step T");
  int count = positiveOption(command, line, "--count", 0);
  int step = positiveOption(command, line, "--step", 1);
  auto seedText = line.options.find("--seed");
  unsigned seed = seedText == line.options.end()
                      ? static_cast<unsigned>(std::time(nullptr))
                      : static_cast<unsigned>(
                            wholeNumber(command, "--seed", seedText->second, 0, UINT_MAX));

  const std::string& out = line.positional[0];
  int imageCount = static_cast<int>(line.positional.size()) - 1;
  // These are owning raw pointers, released one by one with std::free at the end of the command.
  std::vector<double*> images(static_cast<std::size_t>(imageCount));
  std::vector<int> widths(images.size()), heights(images.size());
  // Summed in long long because several images together can hold more corners than an int counts.
  long long total = 0;
  for (int i = 0; i < imageCount; ++i) {
    const char* path = line.positional[i + 1].c_str();
    images[i] = readLuminance(path, &widths[i], &heights[i]);
    long long corners = countPatchCorners(widths[i], heights[i], P, Q, step);
    // One image too small for a single patch stops the whole command rather than being passed
    // over.
    if (corners == 0)
      fail(std::string(path) + ": an image of " + std::to_string(widths[i]) + "x" +
           std::to_string(heights[i]) + " pixels (width x height) cannot hold a patch of " +
           shapeText(P, Q) + " (rows x columns)");
    total += corners;
  }

  long long* corners = nullptr;
  if (random) {
    // The patches drawn are distinct, so no more can be asked for than the grids hold.
    if (count > total)
      fail("the images hold " + std::to_string(total) + " patches of " + shapeText(P, Q) +
           " on a grid of step " + std::to_string(step) + ", fewer than --count " +
           std::to_string(count));
    corners = drawPatchCorners(total, count, seed);
  } else {
    if (total > INT_MAX)
      fail("the images hold " + std::to_string(total) + " patches, more than one file can take");
    count = static_cast<int>(total);
    corners = static_cast<long long*>(allocate(static_cast<std::size_t>(count), sizeof(long long),
                                               "patch corners"));
    // Corners are numbered through all the images from 0 to total - 1; taking every patch is the
    // identity list. Two images with 6 and 4 corners give 0 to 9.
    for (int n = 0; n < count; ++n) corners[n] = n;
  }
  double** patches = cutPatches(images.data(), widths.data(), heights.data(), imageCount, P, Q,
                                step, corners, count);
  savePatches(patches, count, P * Q, out.c_str());
  std::printf("Wrote %d patches of %s (%d values each) from %d image%s to %s", count,
              shapeText(P, Q).c_str(), P * Q, imageCount, imageCount == 1 ? "" : "s", out.c_str());
  // Printing the seed lets a draw seeded by the clock be repeated with --seed.
  if (random) std::printf(" (seed %u)", seed);
  std::printf("\n");

  clearSample(count, patches);
  std::free(corners);
  for (double* image : images) std::free(image);
  return kExitOk;
}

int atlasCommand(int argc, char** argv) {
  const char* command = "atlas";
  CommandLine line = parseCommandLine(argc, argv, {"--shape", "--atoms", "--columns", "--scale"});
  if (line.help) {
    std::fputs(kAtlasUsage, stdout);
    return kExitOk;
  }
  if (line.positional.size() != 2) usageError(command, "expected DICTIONARY and OUT.png");
  int P = 0, Q = 0;
  shapeOption(command, line, "--shape", &P, &Q);
  int scale = positiveOption(command, line, "--scale", 4);
  const char* path = line.positional[0].c_str();
  const char* out = line.positional[1].c_str();

  int M = countValueLines(path);
  // A negative count means the file could not be opened, and errno supplies the reason.
  if (M < 0) fail(std::string("cannot open dictionary file ") + path + ": " + std::strerror(errno));
  if (M != P * Q)
    fail(std::string(path) + ": atoms of " + std::to_string(M) + " values (lines), but --shape " +
         shapeText(P, Q) + " needs " + std::to_string(P * Q));
  int atomsInFile = getSampleNumber(path);
  // Without this check K would default to 0, as positiveOption does not test its default.
  if (atomsInFile == 0) fail(std::string(path) + ": no atom on the first line");
  int K = positiveOption(command, line, "--atoms", atomsInFile);
  if (K > atomsInFile)
    fail(std::string(path) + ": holds " + std::to_string(atomsInFile) + " atoms, fewer than --atoms " +
         std::to_string(K));
  // Ten atoms give ceil(3.16) = 4 tiles per row, sixteen give exactly 4.
  int columns = positiveOption(command, line, "--columns",
                               static_cast<int>(std::ceil(std::sqrt(static_cast<double>(K)))));
  int width = 0, height = 0;
  // The size is checked before the dictionary is read, so an oversized atlas is refused early.
  if (!atlasSize(K, P, Q, columns, scale, &width, &height))
    usageError(command, "an atlas of " + std::to_string(K) + " tiles of " + shapeText(P, Q) +
                            " at --scale " + std::to_string(scale) + " would exceed " +
                            std::to_string(kMaxAtlasPixels) + " pixels");

  // All atoms of the file are read even when --atoms draws fewer, so clearDictionary below must be
  // given atomsInFile, not K.
  double** dictionary = readDictionary(path, atomsInFile, M);
  unsigned char* pixels = renderAtlas(dictionary, K, P, Q, columns, scale, &width, &height);
  saveGreyPng(pixels, width, height, out);
  std::printf("Wrote an atlas of %d atoms of %s to %s (%dx%d pixels)\n", K,
              shapeText(P, Q).c_str(), out, width, height);
  std::free(pixels);
  clearDictionary(atomsInFile, dictionary);
  return kExitOk;
}

}  // namespace kova
