// Images: pictures read as luminance, patches cut from them, and the atlas
// that shows a dictionary's atoms as a grid of tiles.
#include <stb_image_write.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "formats.h"
#include "image_formats.h"
#include "internal.h"
#include "kernels.h"
#include "kova/kova.h"

namespace kova {

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

double luminance(double red, double green, double blue) {
  // Each channel is pinned before the weighting and the sum is pinned again, so no intermediate
  // goes into lumaOf or back to the caller unpinned.
  ExactArithmetic exact;
  return pinned(lumaOf(pinned(red), pinned(green), pinned(blue)));
}

// Callers carry on below this call as if it cannot return: newGreyPlane divides by the height
// right after refusing a height of zero.
void refuseImage(const ImageFile& image, const std::string& reason) {
  fail(ErrorKind::Input, std::string("cannot read image ") + image.path + ": " + reason);
}

void refuseShortImage(const ImageFile& image, const std::string& ending) {
  // Tells a read that broke (File, with the system's reason) from a file that merely ended or is
  // malformed (Input, with the text in `ending`). errno is read here, so call this straight after
  // the failed operation, before anything else can overwrite it.
  if (std::ferror(image.file))
    fail(ErrorKind::File,
         std::string("cannot read image ") + image.path + ": " + std::strerror(errno));
  refuseImage(image, ending);
}

GreyPlane newGreyPlane(const ImageFile& image, long long width, long long height,
                       long long neededBytes, long long availableBytes) {
  std::string size = std::to_string(width) + "x" + std::to_string(height);
  // Comes first because the next check divides by the height.
  if (width < 1 || height < 1)
    refuseImage(image, "it declares " + size + " pixels, no pixel at all");
  // Dividing the limit avoids a product that could overflow. With a limit of 100 and a height of
  // 7, 100 / 7 is 14: a width of 14 (98 pixels) passes and 15 (105 pixels) is refused.
  if (width > kMaxImagePixels / height)
    refuseImage(image, "it declares " + size + " pixels, more than the " +
                           std::to_string(kMaxImagePixels) + " that kova reads");
  // Checked before the allocation, so a tiny file that declares a huge picture is refused without
  // claiming the memory for it.
  if (neededBytes > availableBytes)
    refuseImage(image, "it declares " + size + " pixels, which need at least " +
                           std::to_string(neededBytes) + " bytes of pixel data, but the file has " +
                           std::to_string(std::max(availableBytes, 0LL)));
  // Placed after the checks, so asking for the size alone refuses the same declared sizes as a
  // full read does.
  if (image.headerOnly) return GreyPlane();
  return GreyPlane(static_cast<double*>(
      allocate(static_cast<std::size_t>(width * height), sizeof(double), "image")));
}

// True means the size is stored and the caller has nothing left to decode; on false, width and
// height are untouched. The casts do not check the range, so both sizes must already be known to
// fit an int.
bool sizeOnly(const ImageFile& image, long long wide, long long tall, int* width, int* height) {
  if (!image.headerOnly) return false;
  *width = static_cast<int>(wide);
  *height = static_cast<int>(tall);
  return true;
}

// `row` must hold width * channels * sampleBytes bytes, and `full` is the sample value that maps
// to 1.0.
void rowToGrey(const unsigned char* row, long long width, int channels, int sampleBytes,
               double full, double* grey) {
  auto sample = [&](long long index) {
    const unsigned char* at = row + index * sampleBytes;
    // Two-byte samples are taken high byte first: the bytes 0x12 0x34 give 0x1234, or 4660.
    return sampleBytes == 1 ? at[0] : (at[0] << 8 | at[1]);
  };
  for (long long x = 0; x < width; ++x) {
    long long first = x * channels;
    // With three or more channels the first three are the colour and the rest are skipped; with
    // one or two only the first counts. For 4 channels, pixel 2 starts at sample 8 and uses 8, 9
    // and 10, leaving out 11.
    grey[x] = channels >= 3
                  ? lumaOf(sample(first) / full, sample(first + 1) / full, sample(first + 2) / full)
                  : sample(first) / full;
  }
}

namespace {

// The decoder for the file's first bytes; nullptr when no format matches.
// A TGA has no signature: its header must at least be of a kind it may have.
using Decoder = double* (*)(const ImageFile&, int*, int*);

Decoder decoderFor(const unsigned char* head, std::size_t length) {
  // The length test keeps a file shorter than a signature from being compared against bytes of
  // `head` that were never filled.
  auto startsWith = [&](const char* signature, std::size_t size) {
    return length >= size && std::memcmp(head, signature, size) == 0;
  };
  if (startsWith("\x89PNG\r\n\x1a\n", 8)) return readPng;
  if (startsWith("\xff\xd8\xff", 3)) return readJpeg;
  if (startsWith("GIF87a", 6) || startsWith("GIF89a", 6)) return readGif;
  if (startsWith("BM", 2)) return readBmp;
  if (length >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '6') return readPnm;
  // Tried last, because these are only plausibility tests on a few header bytes and a real
  // signature must win. The 18-byte minimum also covers the read of head[16] below.
  bool tgaType = length >= 18 && head[1] <= 1 &&
                 (head[2] == 1 || head[2] == 2 || head[2] == 3 || head[2] == 9 || head[2] == 10 ||
                  head[2] == 11);
  if (tgaType &&
      (head[16] == 8 || head[16] == 15 || head[16] == 16 || head[16] == 24 || head[16] == 32))
    return readTga;
  return nullptr;
}

// Lets unique_ptr close the file however readImage is left once it is open. unique_ptr does not
// call its deleter for a null pointer, so a failed fopen never reaches fclose.
struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

namespace {

// The image at `path` through its decoder: its grey plane, or with
// `headerOnly` its declared size only (and nullptr).
double* readImage(const char* path, int* width, int* height, bool headerOnly) {
  ExactArithmetic exact;
  // Asked before fopen, because opening a named pipe for reading can block until a writer appears.
  if (const char* kind = specialFileKind(path))
    fail(ErrorKind::File,
         std::string("cannot read image ") + path + ": it is a " + kind + ", not a regular file");
  std::unique_ptr<std::FILE, CloseFile> file(std::fopen(path, "rb"));
  if (file == nullptr)
    fail(ErrorKind::File, std::string("cannot open image ") + path + ": " + std::strerror(errno));
  struct stat status;
  // Checks the file that was actually opened, as the path may have come to name another one since
  // the first test. The same call gives the size stored in `image`.
  if (fstat(fileno(file.get()), &status) != 0 || !S_ISREG(status.st_mode))
    fail(ErrorKind::File, std::string("cannot read image ") + path + ": not a regular file");
  ImageFile image{file.get(), path, static_cast<long long>(status.st_size), headerOnly};
  // 18 bytes is the furthest that decoderFor looks. A shorter file is no error here: `length`
  // records how much of `head` is valid.
  unsigned char head[18];
  std::size_t length = std::fread(head, 1, sizeof head, file.get());
  // The decoder must see the file from its first byte, so the position goes back after the peek.
  if (std::ferror(file.get()) || std::fseek(file.get(), 0, SEEK_SET) != 0)
    refuseShortImage(image, "cannot go back to its start");
  Decoder decoder = decoderFor(head, length);
  if (decoder == nullptr)
    refuseImage(image, "not an image of a format kova reads (PNG, JPEG, GIF, BMP, TGA, PNM)");
  return decoder(image, width, height);
}

}  // namespace

double* readLuminance(const char* path, int* width, int* height) {
  return readImage(path, width, height, false);
}

void readImageSize(const char* path, int* width, int* height) {
  // The returned pointer can be dropped, since a header-only read yields no plane to free.
  readImage(path, width, height, true);
}

// ---------------------------------------------------------------------------
// Patches
// ---------------------------------------------------------------------------

namespace {

// Corners along one side of `length` pixels for a patch side of `side`.
long long cornersAlong(int length, int side, int step) {
  // Needed because integer division rounds toward zero: length 3, side 4 and step 2 would
  // otherwise give -1 / 2 + 1 = 1 corner.
  if (side > length) return 0;
  // Length 10, side 4 and step 3 give 6 / 3 + 1 = 3 corners, at 0, 3 and 6. Length 11 also gives
  // 3, and its last pixel is in no patch. The step must be at least 1.
  return (length - side) / step + 1;
}

// A uniform draw from 0..n-1 (n >= 1): draws below 2^64 mod n are rejected
// so that every value is equally likely.
std::uint64_t uniformBelow(std::mt19937_64& generator, std::uint64_t n) {
  // Unsigned 0 - n wraps to 2^64 - n, which has the same remainder as 2^64. For n = 10 that is 6,
  // so draws 0 to 5 are rejected and the number of draws left is a multiple of 10.
  std::uint64_t rejected = (0 - n) % n;
  for (;;) {
    std::uint64_t draw = generator();
    if (draw >= rejected) return draw % n;
  }
}

}  // namespace

// P is the patch's height and Q its width. The result is 0 when the patch does not fit in either
// direction.
long long countPatchCorners(int width, int height, int P, int Q, int step) {
  return cornersAlong(height, P, step) * cornersAlong(width, Q, step);
}

namespace {

// The shuffle of 0..total-1 is held in full (8 bytes a value) when that
// takes no more memory than keeping only the entries that moved (a hash map
// of up to `count` entries, some 64 bytes each).
bool drawsInFull(long long total, int count) { return total / 8 <= count; }

// The shuffle in full: entry i is values[i].
struct FullShuffle {
  long long* values;
  long long at(long long i) const { return values[i]; }
  void set(long long i, long long value) { values[i] = value; }
};

// The shuffle where it differs from the identity.
struct MovedEntries {
  std::unordered_map<long long, long long> moved;
  long long at(long long i) const {
    auto found = moved.find(i);
    // An entry that was never set still holds its own index, so the map needs no initial filling.
    return found == moved.end() ? i : found->second;
  }
  void set(long long i, long long value) { moved[i] = value; }
};

// The first `count` entries of a Fisher-Yates shuffle of 0..total-1.
template <class Shuffle>
void shuffleInto(Shuffle& shuffle, long long total, int count, unsigned seed, long long* corners) {
  // The standard fixes this generator's sequence, and uniformBelow avoids the library's
  // distributions, whose results may differ between implementations. A seed thus gives the same
  // corners everywhere, with either kind of shuffle.
  std::mt19937_64 generator(seed);
  for (int i = 0; i < count; ++i) {
    // j lies in i..total-1. This needs count <= total, or total - i would reach 0.
    long long j =
        i + static_cast<long long>(uniformBelow(generator, static_cast<std::uint64_t>(total - i)));
    corners[i] = shuffle.at(j);
    // Half a swap is enough: later draws only look past i, so entry i need not be written. With
    // total 5 and j = 3 twice, the first step yields 3 and puts 0 in entry 3; the second yields 0
    // and puts 1 there. No value can come up twice.
    shuffle.set(j, shuffle.at(i));
  }
}

}  // namespace

// Estimates what drawPatchCorners takes, using the same drawsInFull choice, so the two must change
// together. For a total of 1000, a count of 100 uses the map: 800 + 6400 = 7200 bytes. A count of
// 200 uses the full shuffle: 1600 + 8000 = 9600.
std::uint64_t patchDrawBytes(long long total, int count) {
  std::uint64_t values = static_cast<std::uint64_t>(count > 0 ? count : 0);
  std::uint64_t working =
      drawsInFull(total, count) ? static_cast<std::uint64_t>(total) * 8 : values * 64;
  return addBytes(values * 8, working);
}

// Returns `count` distinct corner numbers in drawn order, in an array that passes to the caller.
// count must not exceed total.
long long* drawPatchCorners(long long total, int count, unsigned seed) {
  long long* corners = static_cast<long long*>(
      allocate(static_cast<std::size_t>(count), sizeof(long long), "patch corners"));
  if (drawsInFull(total, count)) {
    long long* values =
        static_cast<long long*>(std::malloc(static_cast<std::size_t>(total) * sizeof(long long)));
    if (values != nullptr) {
      for (long long i = 0; i < total; ++i) values[i] = i;
      FullShuffle shuffle{values};
      shuffleInto(shuffle, total, count, seed, corners);
      std::free(values);
      return corners;
    }
  } else {
    try {
      MovedEntries shuffle;
      shuffleInto(shuffle, total, count, seed, corners);
      return corners;
    } catch (const std::bad_alloc&) {
    }
  }
  // Reached when the working memory could not be had: malloc returned null, or the map threw
  // bad_alloc and the empty handler let control fall through. The result array is freed first
  // because fail does not come back.
  std::free(corners);
  fail(ErrorKind::Memory, "out of memory: cannot draw " + std::to_string(count) + " of " +
                              std::to_string(total) + " patch positions");
}

double** cutPatches(double** images, const int* widths, const int* heights, int imageCount, int P,
                    int Q, int step, const long long* corners, int count) {
  // firstCorner[i]: number of the first corner of image i.
  std::vector<long long> firstCorner(static_cast<std::size_t>(imageCount) + 1, 0);
  // Running totals number the corners of all images in one sequence. Images with 6, 0 and 4
  // corners give 0, 6, 6, 10.
  for (std::size_t i = 0; i + 1 < firstCorner.size(); ++i)
    firstCorner[i + 1] = firstCorner[i] + countPatchCorners(widths[i], heights[i], P, Q, step);

  double** patches = newVectorSet(count, P * Q, false, "patches");
  for (int n = 0; n < count; ++n) {
    // Finds the last image that starts at or before the corner. With starts 0, 6, 6, 10, corner 6
    // gives index 3 - 1 = 2, passing over image 1, which has no corners. Corner numbers must be
    // below the last total, or the index would run past the images.
    int image =
        static_cast<int>(std::upper_bound(firstCorner.begin(), firstCorner.end(), corners[n]) -
                         firstCorner.begin() - 1);
    long long corner = corners[n] - firstCorner[static_cast<std::size_t>(image)];
    long long perRow = cornersAlong(widths[image], Q, step);
    // Corners run left to right, then down. With width 10, Q 4 and step 3 there are 3 per row, so
    // corner 5 has top 5 / 3 * 3 = 3 and left 5 % 3 * 3 = 6. perRow cannot be 0 here, because the
    // chosen image has at least one corner.
    long long top = corner / perRow * step;
    long long left = corner % perRow * step;
    const double* source = images[image] + top * widths[image] + left;
    // The patch is flattened row by row, so pixel (r, c) becomes entry r * Q + c.
    for (int r = 0; r < P; ++r)
      for (int c = 0; c < Q; ++c)
        patches[n][r * Q + c] = source[static_cast<long long>(r) * widths[image] + c];
  }
  return patches;
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

namespace {

// Output files go through an OutputFile, so that a failed or interrupted
// run leaves nothing that looks whole.
void openPending(OutputFile& output, const char* path, const char* what) {
  if (!output.open(path, what))
    fail(ErrorKind::File,
         std::string("cannot write ") + what + " " + path + ": " + std::strerror(errno));
}

// M lines of N values, each in the shortest form that reads back the same.
bool writePatchText(std::FILE* file, double** patches, int N, int M) {
  bool written = true;
  char number[32];
  for (int i = 0; i < M && written; ++i) {
    for (int n = 0; n < N && written; ++n) {
      // Without a precision, to_chars writes the shortest digits that read back exactly, whatever
      // the locale. A double needs at most 24 characters, and the last byte of the buffer is held
      // back for the space.
      char* end = std::to_chars(number, number + sizeof number - 1, patches[n][i]).ptr;
      *end++ = ' ';
      std::size_t length = static_cast<std::size_t>(end - number);
      written = std::fwrite(number, 1, length, file) == length;
    }
    written = written && std::fputc('\n', file) != EOF;
  }
  return written;
}

}  // namespace

void savePatches(double** patches, int N, int M, const char* path) {
  // The format is settled from the path before any output is opened, so a refused format touches
  // no file.
  FileFormat format = outputFormat(path);
  if (format == FileFormat::Npz || format == FileFormat::MatrixMarket)
    fail(std::string(path) + ": a sample file is text or .npy; .npz and .mtx are for codes");
  OutputFile output;
  openPending(output, path, "sample file");
  std::FILE* file = output.stream();
  bool written = format == FileFormat::Npy ? writeNpy(file, MatrixRows{patches, nullptr, N, M})
                                           : writePatchText(file, patches, N, M);
  output.commitOrFail(!written, path, "sample file");
}

namespace {

// The callback returns nothing, so a short write shows only in the stream's own error flag.
void appendToFile(void* context, void* data, int size) {
  std::fwrite(data, 1, static_cast<std::size_t>(size), static_cast<std::FILE*>(context));
}

}  // namespace

void saveGreyPng(const unsigned char* pixels, int width, int height, const char* path) {
  OutputFile output;
  openPending(output, path, "image");
  // One channel, with rows packed at `width` bytes each and no padding.
  bool written =
      stbi_write_png_to_func(appendToFile, output.stream(), width, height, 1, pixels, width) != 0;
  output.commitOrFail(!written, path, "image");
}

// ---------------------------------------------------------------------------
// Atlas
// ---------------------------------------------------------------------------

void atomGreys(const double* atom, int M, double* greys) {
  ExactArithmetic exact;
  // An empty atom has no minimum to dereference; `greys` is left untouched.
  if (M <= 0) return;
  double low = *std::min_element(atom, atom + M);
  double high = *std::max_element(atom, atom + M);
  for (int i = 0; i < M; ++i) {
    // With both signs present, zero stays at mid-grey and the larger magnitude sets the scale: -1,
    // 0, 4 become 0.375, 0.5, 1. With one sign the range is stretched from black to white: 2, 3, 6
    // become 0, 0.25, 1. A constant atom has no range to divide by and becomes 0.5.
    if (low < 0.0 && high > 0.0)
      greys[i] = 0.5 + 0.5 * atom[i] / std::max(-low, high);
    else if (low < high)
      greys[i] = (atom[i] - low) / (high - low);
    else
      greys[i] = 0.5;
  }
}

bool atlasSize(int K, int P, int Q, int columns, int scale, int* width, int* height) {
  // Each factor is checked before it multiplies, so that nothing overflows.
  long long rows = (static_cast<long long>(K) + columns - 1) / columns;
  // The extra pixel is the line before each tile; the + 1 further down adds the closing line. Ten
  // 8x8 atoms in 4 columns at scale 2 make 3 rows of 17-pixel tiles, so 69 by 52 pixels.
  long long tileWide = static_cast<long long>(Q) * scale + 1;
  long long tileTall = static_cast<long long>(P) * scale + 1;
  if (tileWide > kMaxAtlasPixels || tileTall > kMaxAtlasPixels) return false;
  long long wide = columns * tileWide + 1;
  long long tall = rows * tileTall + 1;
  // Bounds the whole area by division, again without forming the product. On false, width and
  // height are not set.
  if (wide > kMaxAtlasPixels || tall > kMaxAtlasPixels / wide) return false;
  *width = static_cast<int>(wide);
  *height = static_cast<int>(tall);
  return true;
}

unsigned char* renderAtlas(double** dictionary, int K, int P, int Q, int columns, int scale,
                           int* width, int* height) {
  // The result is not looked at, so the caller must already know that these sizes pass atlasSize.
  atlasSize(K, P, Q, columns, scale, width, height);
  std::size_t size = static_cast<std::size_t>(*width) * static_cast<std::size_t>(*height);
  unsigned char* pixels = static_cast<unsigned char*>(allocate(size, 1, "atlas"));
  // White everywhere first: the loop below writes only inside tiles, so the separating lines and
  // any unused cells of the last row keep this value.
  std::memset(pixels, 255, size);
  std::vector<double> greys(static_cast<std::size_t>(P) * static_cast<std::size_t>(Q));
  // The atlas's sizes as unsigned counts (all of them are positive).
  const std::size_t tall = static_cast<std::size_t>(P) * static_cast<std::size_t>(scale);
  const std::size_t wide = static_cast<std::size_t>(Q) * static_cast<std::size_t>(scale);
  const std::size_t step = static_cast<std::size_t>(scale);
  const std::size_t across = static_cast<std::size_t>(columns);
  const std::size_t rowBytes = static_cast<std::size_t>(*width);
  for (int k = 0; k < K; ++k) {
    // Each atom is scaled on its own, so equal greys in two tiles need not mean equal values.
    atomGreys(dictionary[k], P * Q, greys.data());
    std::size_t atom = static_cast<std::size_t>(k);
    // Skips whole tiles with their lines, plus the first line. With 16-pixel tiles in 4 columns,
    // atom 6 is in row 1, column 2, so top is 18 and left is 35.
    std::size_t top = atom / across * (tall + 1) + 1;
    std::size_t left = atom % across * (wide + 1) + 1;
    // Dividing by the scale repeats each entry over a scale by scale block: at scale 2, columns 4
    // and 5 both show entry 2. lround rounds halves away from zero, so a grey of 0.5 (127.5) is
    // stored as 128.
    for (std::size_t y = 0; y < tall; ++y)
      for (std::size_t x = 0; x < wide; ++x)
        pixels[(top + y) * rowBytes + left + x] = static_cast<unsigned char>(
            std::lround(greys[(y / step) * static_cast<std::size_t>(Q) + x / step] * 255.0));
  }
  return pixels;
}

}  // namespace kova
