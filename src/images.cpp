// Images: pictures read as luminance, patches cut from them, and the atlas
// that shows a dictionary's atoms as a grid of tiles.
#include <stb_image.h>
#include <stb_image_write.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "kova.h"

namespace kova {

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

double luminance(double red, double green, double blue) {
  return (0.299 * red + 0.587 * green) + 0.114 * blue;
}

namespace {

// One grey value per pixel from `channels` interleaved channels of
// intensities up to `full`: 1 grey, 2 grey and alpha, 3 colour, 4 colour and
// alpha.
template <typename Intensity>
void pixelsToLuminance(const Intensity* pixels, std::size_t count, int channels,
                       double full, double* grey) {
  for (std::size_t p = 0; p < count; ++p) {
    const Intensity* pixel = pixels + p * static_cast<std::size_t>(channels);
    grey[p] = channels >= 3
                  ? luminance(pixel[0] / full, pixel[1] / full, pixel[2] / full)
                  : pixel[0] / full;
  }
}

// The stb_image of Debian 12 reads the samples of a 16-bit binary PNM in the
// machine's byte order, not in the big-endian order of the format. Decoding a
// one-pixel image of known value tells whether the library at hand does.
bool readsDeepPnmSwapped() {
  static const bool swapped = [] {
    const unsigned char pgm[] = "P5\n1 1\n65535\n\x01\x02";
    int width = 0, height = 0, channels = 0;
    stbi_us* pixel = stbi_load_16_from_memory(pgm, sizeof pgm - 1, &width, &height, &channels, 1);
    bool result = pixel != nullptr && pixel[0] == 0x0201;
    stbi_image_free(pixel);
    return result;
  }();
  return swapped;
}

bool isBinaryPnm(std::FILE* file) {
  char magic[2] = {0, 0};
  bool read = std::fread(magic, 1, 2, file) == 2;
  std::rewind(file);
  return read && magic[0] == 'P' && (magic[1] == '5' || magic[1] == '6');
}

void swapBytes(stbi_us* samples, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    samples[i] = static_cast<stbi_us>((samples[i] >> 8) | (samples[i] << 8));
}

}  // namespace

double* readLuminance(const char* path, int* width, int* height) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr)
    fail(ErrorKind::File, std::string("cannot open image ") + path + ": " + std::strerror(errno));
  bool deep = stbi_is_16_bit_from_file(file);
  bool swapped = deep && isBinaryPnm(file) && readsDeepPnmSwapped();
  int channels = 0;
  void* pixels = deep ? static_cast<void*>(stbi_load_from_file_16(file, width, height, &channels, 0))
                      : static_cast<void*>(stbi_load_from_file(file, width, height, &channels, 0));
  std::fclose(file);
  if (pixels == nullptr)
    fail(std::string("cannot read image ") + path + ": " + stbi_failure_reason());
  std::size_t count = static_cast<std::size_t>(*width) * static_cast<std::size_t>(*height);
  double* grey = static_cast<double*>(allocate(count, sizeof(double), "image"));
  if (swapped) swapBytes(static_cast<stbi_us*>(pixels), count * static_cast<std::size_t>(channels));
  if (deep)
    pixelsToLuminance(static_cast<const stbi_us*>(pixels), count, channels, 65535.0, grey);
  else
    pixelsToLuminance(static_cast<const stbi_uc*>(pixels), count, channels, 255.0, grey);
  stbi_image_free(pixels);
  return grey;
}

// ---------------------------------------------------------------------------
// Patches
// ---------------------------------------------------------------------------

namespace {

// Corners along one side of `length` pixels for a patch side of `side`.
long long cornersAlong(int length, int side, int step) {
  if (side > length) return 0;
  return (length - side) / step + 1;
}

// A uniform draw from 0..n-1 (n >= 1): draws below 2^64 mod n are rejected
// so that every value is equally likely.
std::uint64_t uniformBelow(std::mt19937_64& generator, std::uint64_t n) {
  std::uint64_t rejected = (0 - n) % n;
  for (;;) {
    std::uint64_t draw = generator();
    if (draw >= rejected) return draw % n;
  }
}

}  // namespace

long long countPatchCorners(int width, int height, int P, int Q, int step) {
  return cornersAlong(height, P, step) * cornersAlong(width, Q, step);
}

long long* drawPatchCorners(long long total, int count, unsigned seed) {
  long long* corners = static_cast<long long*>(
      allocate(static_cast<std::size_t>(count), sizeof(long long), "patch corners"));
  // The shuffle of 0..total-1, kept only where it differs from the identity.
  std::unordered_map<long long, long long> moved;
  auto at = [&moved](long long i) {
    auto found = moved.find(i);
    return found == moved.end() ? i : found->second;
  };
  std::mt19937_64 generator(seed);
  for (int i = 0; i < count; ++i) {
    long long j = i + static_cast<long long>(uniformBelow(
                          generator, static_cast<std::uint64_t>(total - i)));
    corners[i] = at(j);
    moved[j] = at(i);
  }
  return corners;
}

double** cutPatches(double** images, const int* widths, const int* heights,
                    int imageCount, int P, int Q, int step,
                    const long long* corners, int count) {
  // firstCorner[i]: number of the first corner of image i.
  std::vector<long long> firstCorner(static_cast<std::size_t>(imageCount) + 1, 0);
  for (int i = 0; i < imageCount; ++i)
    firstCorner[i + 1] = firstCorner[i] + countPatchCorners(widths[i], heights[i], P, Q, step);

  double** patches = newVectorSet(count, P * Q, false, "patches");
  for (int n = 0; n < count; ++n) {
    int image = static_cast<int>(
        std::upper_bound(firstCorner.begin(), firstCorner.end(), corners[n]) -
        firstCorner.begin() - 1);
    long long corner = corners[n] - firstCorner[image];
    long long perRow = cornersAlong(widths[image], Q, step);
    long long top = corner / perRow * step;
    long long left = corner % perRow * step;
    const double* source = images[image] + top * widths[image] + left;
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

// Output files go through openOutput and finishOutput, so that a failed or
// interrupted run leaves nothing that looks whole.
std::FILE* openPending(const char* path, const char* what) {
  std::FILE* file = openOutput(path);
  if (file == nullptr)
    fail(ErrorKind::File, std::string("cannot write ") + what + " " + path + ": " + std::strerror(errno));
  return file;
}

}  // namespace

void savePatches(double** patches, int N, int M, const char* path) {
  std::FILE* file = openPending(path, "sample file");
  bool written = true;
  char number[32];
  for (int i = 0; i < M && written; ++i) {
    for (int n = 0; n < N && written; ++n) {
      char* end = std::to_chars(number, number + sizeof number - 1, patches[n][i]).ptr;
      *end++ = ' ';
      std::size_t length = static_cast<std::size_t>(end - number);
      written = std::fwrite(number, 1, length, file) == length;
    }
    written = written && std::fputc('\n', file) != EOF;
  }
  finishOutputOrFail(file, !written, path, "sample file");
}

namespace {

void appendToFile(void* context, void* data, int size) {
  std::fwrite(data, 1, static_cast<std::size_t>(size), static_cast<std::FILE*>(context));
}

}  // namespace

void saveGreyPng(const unsigned char* pixels, int width, int height, const char* path) {
  std::FILE* file = openPending(path, "image");
  bool written = stbi_write_png_to_func(appendToFile, file, width, height, 1, pixels, width) != 0;
  finishOutputOrFail(file, !written, path, "image");
}

// ---------------------------------------------------------------------------
// Atlas
// ---------------------------------------------------------------------------

int countValueLines(const char* path) {
  std::ifstream file(path);
  if (!file.is_open()) return -1;
  int count = 0;
  std::string line;
  while (std::getline(file, line))
    if (!split(line).empty()) ++count;
  return count;
}

void atomGreys(const double* atom, int M, double* greys) {
  if (M <= 0) return;
  double low = *std::min_element(atom, atom + M);
  double high = *std::max_element(atom, atom + M);
  for (int i = 0; i < M; ++i) {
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
  long long tileWide = static_cast<long long>(Q) * scale + 1;
  long long tileTall = static_cast<long long>(P) * scale + 1;
  if (tileWide > kMaxAtlasPixels || tileTall > kMaxAtlasPixels) return false;
  long long wide = columns * tileWide + 1;
  long long tall = rows * tileTall + 1;
  if (wide > kMaxAtlasPixels || tall > kMaxAtlasPixels / wide) return false;
  *width = static_cast<int>(wide);
  *height = static_cast<int>(tall);
  return true;
}

unsigned char* renderAtlas(double** dictionary, int K, int P, int Q, int columns,
                           int scale, int* width, int* height) {
  atlasSize(K, P, Q, columns, scale, width, height);
  std::size_t size = static_cast<std::size_t>(*width) * static_cast<std::size_t>(*height);
  unsigned char* pixels = static_cast<unsigned char*>(allocate(size, 1, "atlas"));
  std::memset(pixels, 255, size);
  std::vector<double> greys(static_cast<std::size_t>(P) * static_cast<std::size_t>(Q));
  for (int k = 0; k < K; ++k) {
    atomGreys(dictionary[k], P * Q, greys.data());
    std::size_t top = static_cast<std::size_t>(k / columns) * (P * scale + 1) + 1;
    std::size_t left = static_cast<std::size_t>(k % columns) * (Q * scale + 1) + 1;
    for (int y = 0; y < P * scale; ++y)
      for (int x = 0; x < Q * scale; ++x)
        pixels[(top + y) * *width + left + x] = static_cast<unsigned char>(
            std::lround(greys[(y / scale) * Q + x / scale] * 255.0));
  }
  return pixels;
}

}  // namespace kova
