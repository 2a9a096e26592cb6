// readLuminance, format by format: small files made here byte by byte give
// exactly the grey values of their pixels, and damaged, truncated or
// oversized ones fail with the file and the reason, before any pixel memory
// is taken for a size that the file cannot hold.
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <stb_image_write.h>
#include <sys/sysinfo.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "kova/kova.h"
#include "support.h"

using namespace kovatest;

namespace {

// ---------------------------------------------------------------------------
// Files made byte by byte
// ---------------------------------------------------------------------------

std::string bytes(std::initializer_list<int> values) {
  // An int argument lets callers write byte values up to 255 without a narrowing error in the
  // braces. Each value is appended as one char, so zero bytes stay in the string, which a plain C
  // literal would cut at.
  std::string text;
  for (int value : values) text += static_cast<char>(value);
  return text;
}

// The low byte comes first: 258 becomes 2, 1. Bits above the sixteenth are dropped, so a caller
// with a wider value must split it first.
std::string little16(unsigned value) { return bytes({int(value & 255), int(value >> 8 & 255)}); }
// The low half is written before the high half, so 0x3ff00000 becomes 0, 0, 0xf0, 0x3f.
std::string little32(std::uint32_t value) {
  return little16(value & 0xffff) + little16(value >> 16);
}
// PNG stores its numbers with the high byte first, the reverse of BMP, TGA and GIF: 258 becomes 0,
// 0, 1, 2.
std::string big32(std::uint32_t value) {
  return bytes({int(value >> 24), int(value >> 16 & 255), int(value >> 8 & 255), int(value & 255)});
}

// Builds one PNG chunk: length, type, data, checksum. The two numbers cover different spans: the
// length counts the data alone, while the CRC runs over the type and the data together, which is
// why both are joined in `body` first.
std::string pngChunk(const std::string& type, const std::string& data) {
  std::string body = type + data;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  return big32(static_cast<std::uint32_t>(data.size())) + body +
         big32(static_cast<std::uint32_t>(crc));
}

std::string zlibOf(const std::string& raw) {
  // compressBound gives the largest size the packed data can take. compress then sets `size` to
  // the bytes it really wrote, and the resize below cuts the unused zero bytes off; left in, they
  // would count as data after the end of the stream.
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(&packed[0]), &size, reinterpret_cast<const Bytef*>(raw.data()),
           raw.size());
  packed.resize(size);
  return packed;
}

// A PNG of `rows`: the filtered rows (a 0 filter byte before each), as
// compressed image data (or `data` as it is when given).
std::string png(std::uint32_t width, std::uint32_t height, int depth, int colour,
                const std::string& rows, int interlace = 0, const std::string& before = "",
                const std::string* data = nullptr) {
  // The 13 bytes of IHDR: width, height, depth, colour type, compression 0, filter method 0 and
  // interlace. Neither the depth nor the colour type is checked here, so tests can ask for a
  // header that is not allowed.
  std::string header = big32(width) + big32(height) + bytes({depth, colour, 0, 0, interlace});
  // `before` goes between IHDR and IDAT, where a palette has to stand. With 8 signature bytes, 8
  // of chunk length and type and 13 of header, the IHDR checksum starts at byte 29, an offset that
  // a refusal test below relies on.
  return "\x89PNG\r\n\x1a\n" + pngChunk("IHDR", header) + before +
         pngChunk("IDAT", data != nullptr ? *data : zlibOf(rows)) + pngChunk("IEND", "");
}

// A BMP with the 40-byte header (`masks` after it for bit fields).
std::string bmp(int width, int height, unsigned bits, std::uint32_t compression,
                const std::string& palette, const std::string& rows, const std::string& masks = "",
                std::uint32_t colours = 0) {
  // The fields add up to 40 bytes before the masks. A negative height is cast to its two's
  // complement form, which is how a BMP says that its rows run from the top down. Image size and
  // resolution stay 0.
  std::string info = little32(40) + little32(static_cast<std::uint32_t>(width)) +
                     little32(static_cast<std::uint32_t>(height)) + little16(1) + little16(bits) +
                     little32(compression) + little32(0) + little32(0) + little32(0) +
                     little32(colours) + little32(0) + masks;
  // The pixels start after the 14-byte file header, the info header with its masks, and the
  // palette. With no masks and a palette of two 4-byte entries that is 14 + 40 + 8 = 62.
  std::uint32_t offset = static_cast<std::uint32_t>(14 + info.size() + palette.size());
  return "BM" + little32(offset + static_cast<std::uint32_t>(rows.size())) + little32(0) +
         little32(offset) + info + palette + rows;
}

// `first` is the pixel value that the first entry stands for, so with first 4 and length 2 only
// the pixel values 4 and 5 have a colour. `bits` is the size of one entry, and a length of 0 means
// no map at all.
struct TgaMap {
  unsigned first, length;
  int bits;
  std::string entries;
};

// Writes the 18-byte header, then the map entries, then the pixels. In `descriptor`, 0x20 means
// rows from the top down and 0x10 pixels from right to left; with 0 the first stored row is the
// bottom one. Nothing compares `pixels` with the declared size, so tests can pass too few or too
// many.
std::string tga(int type, unsigned width, unsigned height, int bits, int descriptor,
                const std::string& pixels, const TgaMap& map = {0, 0, 0, ""}) {
  return bytes({0, map.length > 0 ? 1 : 0, type}) + little16(map.first) + little16(map.length) +
         bytes({map.bits}) + little32(0) + little16(width) + little16(height) +
         bytes({bits, descriptor}) + map.entries + pixels;
}

// The write callback for giflib. UserData is the string handed to EGifOpen, and the return value
// is the number of bytes taken: any other count than `size` would be reported as a failed write.
int appendGif(GifFileType* gif, const GifByteType* data, int size) {
  static_cast<std::string*>(gif->UserData)
      ->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  return size;
}

// A GIF of one frame of `indices` (row by row) at (left, top) on a screen
// of width x height, with a colour table of `colours` (r, g, b each; black
// added up to a power of two).
std::string gif(int width, int height, const std::vector<int>& colours,
                const std::vector<int>& indices, bool interlaced = false, int frameWidth = 0,
                int frameHeight = 0, int left = 0, int top = 0) {
  // A frame size of 0 stands for the whole screen, so only the test of a smaller frame has to give
  // one.
  if (frameWidth == 0) frameWidth = width;
  if (frameHeight == 0) frameHeight = height;
  std::string out;
  int error = 0;
  GifFileType* file = EGifOpen(&out, appendGif, &error);
  std::vector<GifColorType> table;
  // Three numbers make one colour; an incomplete group at the end is ignored. The loop after it
  // fills up with black, so 9 colours become a table of 16.
  for (std::size_t i = 0; i + 2 < colours.size(); i += 3)
    table.push_back(GifColorType{GifByteType(colours[i]), GifByteType(colours[i + 1]),
                                 GifByteType(colours[i + 2])});
  while ((table.size() & (table.size() - 1)) != 0) table.push_back(GifColorType{0, 0, 0});
  // giflib makes a colour map only for a count that is a power of two, hence the filling up above.
  // The map holds its own copy of the table.
  ColorMapObject* map = GifMakeMapObject(static_cast<int>(table.size()), table.data());
  // The screen must be described before the frame, and the frame before its lines. The null map of
  // the frame means that it has no colour table of its own and uses the one of the screen.
  EGifPutScreenDesc(file, width, height, 8, 0, map);
  EGifPutImageDesc(file, left, top, frameWidth, frameHeight, interlaced, nullptr);
  // An interlaced frame is written in its stored row order.
  std::vector<int> order;
  // The four passes of an interlaced GIF: every 8th row from 0, every 8th from 4, every 4th from
  // 2, every 2nd from 1. Without interlacing, pass 0 takes all rows in order and the later passes
  // start at frameHeight, so they add nothing.
  for (int pass : {0, 1, 2, 3}) {
    const int starts[4] = {0, 4, 2, 1}, steps[4] = {8, 8, 4, 2};
    for (int y = interlaced ? starts[pass] : (pass == 0 ? 0 : frameHeight); y < frameHeight;
         y += interlaced ? steps[pass] : 1)
      order.push_back(y);
  }
  for (int y : order) {
    // EGifPutLine takes a pointer to pixels it may change, so each row is copied out of the const
    // `indices`. These must hold at least frameWidth * frameHeight values.
    std::vector<GifPixelType> line(indices.begin() + y * frameWidth,
                                   indices.begin() + (y + 1) * frameWidth);
    EGifPutLine(file, line.data(), frameWidth);
  }
  // Closing writes the end of the file and frees `file`, so `out` is complete only after this
  // call. `map` still belongs to this function and is freed separately.
  EGifCloseFile(file, &error);
  GifFreeMapObject(map);
  return out;
}

// stb_image_write hands over the file in several pieces, so each call adds to the string instead
// of replacing it.
void appendJpeg(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<std::size_t>(size));
}

// A baseline JPEG of a grey ramp, width x height.
std::string jpeg(int width, int height) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width * height));
  // The ramp wraps at 256: pixel 36 is 252 and pixel 37 is 259 - 256 = 3. The JPEG test below
  // computes its expected values with the same cast.
  for (std::size_t p = 0; p < pixels.size(); ++p) pixels[p] = static_cast<unsigned char>(p * 7);
  std::string out;
  stbi_write_jpg_to_func(appendJpeg, &out, width, height, 1, pixels.data(), 90);
  return out;
}

// `file` with the bytes at `at` replaced by `with`.
std::string patched(std::string file, std::size_t at, const std::string& with) {
  // Replaces as many bytes as `with` has, so the length and all later offsets stay the same.
  // Checksums are not recomputed. `file` is a copy, so the shared constants passed in are left as
  // they were.
  return file.replace(at, with.size(), with);
}

// Expected greys go through kova::luminance instead of weights written out here, so these tests
// check which colour is read for a pixel, not the weights themselves.
double rgb(int r, int g, int b) { return kova::luminance(r / 255.0, g / 255.0, b / 255.0); }

// ---------------------------------------------------------------------------
// Pictures read exactly
// ---------------------------------------------------------------------------

struct Picture {
  // `grey` lists the pixels from the top row down and left to right, whatever order the file
  // stores them in, with one value from 0 to 1 per pixel.
  const char* name;
  std::string file;
  int width, height;
  std::vector<double> grey;
};

// googletest finds this overload through the namespace of Picture and prints the name for a
// failing case, where it would otherwise dump the raw bytes of the object.
void PrintTo(const Picture& picture, std::ostream* os) { *os << picture.name; }

class ReadLuminance : public ::testing::TestWithParam<Picture> {};

TEST_P(ReadLuminance, GivesTheGreyOfEveryPixel) {
  const Picture& picture = GetParam();
  TempDir dir;
  // The file name has no extension, so the format can be told only from the content.
  writeFile(dir / "image", picture.file);
  int width = 0, height = 0;
  double* grey = nullptr;
  std::string path = dir / "image";
  EXPECT_EQ(failureOf([&] { grey = kova::readLuminance(path.c_str(), &width, &height); }), "");
  // The assertions end the test here on a failure, before the array is read: a null pointer or a
  // wrong size would make the comparison below run outside it.
  ASSERT_NE(grey, nullptr);
  ASSERT_EQ(width, picture.width);
  ASSERT_EQ(height, picture.height);
  // Compared without a tolerance: 51 / 255 has to come out as the same double as 0.2. The caller
  // owns the array and releases it with free, not delete.
  EXPECT_EQ(std::vector<double>(grey, grey + width * height), picture.grey);
  std::free(grey);
  // The header alone gives the same size.
  width = height = 0;
  // Both sizes were set back to 0 first, so values left over from readLuminance cannot make this
  // check pass.
  EXPECT_EQ(failureOf([&] { kova::readImageSize(path.c_str(), &width, &height); }), "");
  EXPECT_EQ(width, picture.width);
  EXPECT_EQ(height, picture.height);
}

// Red and (0, 128, 64) when read as r, g, b, as PNG does. TGA stores b, g, r, so there the same
// bytes mean (0, 0, 255) and (64, 128, 0).
const std::string kRgbPalette = bytes({255, 0, 0, 0, 128, 64});

// The first 0 of every row is its filter byte. Small depths are packed from the high bit: 0xa0
// starts with 1, 0, 1, and 0x3f holds 3 and 15, so 3/15 = 0.2 and 1. With 2 bits, 0x18 gives the
// colours 0, 1, 2. Transparency does not change the grey: red with alpha 0 still counts as full
// red.
INSTANTIATE_TEST_SUITE_P(
    Png, ReadLuminance,
    ::testing::Values(
        Picture{"grey 8 bits", png(3, 1, 8, 0, bytes({0, 0, 51, 255})), 3, 1, {0.0, 0.2, 1.0}},
        Picture{"grey 16 bits",
                png(2, 1, 16, 0, bytes({0, 1, 2, 255, 255})),
                2,
                1,
                {258 / 65535.0, 1.0}},
        Picture{"grey 1 bit", png(3, 1, 1, 0, bytes({0, 0xa0})), 3, 1, {1.0, 0.0, 1.0}},
        Picture{"grey 4 bits", png(2, 1, 4, 0, bytes({0, 0x3f})), 2, 1, {0.2, 1.0}},
        Picture{"grey and alpha", png(2, 1, 8, 4, bytes({0, 51, 0, 255, 9})), 2, 1, {0.2, 1.0}},
        Picture{"colour 8 bits",
                png(2, 1, 8, 2, bytes({0, 255, 0, 0, 10, 200, 30})),
                2,
                1,
                {rgb(255, 0, 0), rgb(10, 200, 30)}},
        Picture{"colour and alpha 16 bits",
                png(1, 1, 16, 6, bytes({0, 255, 255, 0, 0, 128, 0, 0, 0})),
                1,
                1,
                {kova::luminance(1.0, 0.0, 32768 / 65535.0)}},
        Picture{"palette with transparency",
                png(3, 1, 2, 3, bytes({0, 0x18}), 0,
                    pngChunk("PLTE", bytes({255, 0, 0, 0, 128, 64, 9, 9, 9})) +
                        pngChunk("tRNS", bytes({0}))),
                3,
                1,
                {rgb(255, 0, 0), rgb(0, 128, 64), rgb(9, 9, 9)}},
        // Adam7 on 2x2: pass 1 holds (0,0), pass 6 (1,0), pass 7 the second row.
        Picture{"interlaced",
                png(2, 2, 8, 0, bytes({0, 51, 0, 102, 0, 153, 204}), 1),
                2,
                2,
                {0.2, 0.4, 0.6, 0.8}}));

// In P1 and P4 a 1 is black, so the bits 010 give 1, 0, 1. A maxval above 255 takes two bytes per
// value, high byte first: 3, 232 is 1000 and 0, 200 is 200, hence 1.0 and 0.2 of maxval 1000.
INSTANTIATE_TEST_SUITE_P(
    Pnm, ReadLuminance,
    ::testing::Values(
        Picture{"P1 without separators", "P1\n3 2\n010\n1 1\n0", 3, 2, {1, 0, 1, 0, 0, 1}},
        Picture{"P2 maxval 15 with comments",
                "P2 # grey\n3 1 # size\n15\n15 0\n# last\n3",
                3,
                1,
                {1.0, 0.0, 0.2}},
        Picture{"P2 maxval 65535", "P2 2 1 65535 65535 258", 2, 1, {1.0, 258 / 65535.0}},
        Picture{"P3 maxval 5", "P3 1 1 5 5 0 1", 1, 1, {kova::luminance(1.0, 0.0, 0.2)}},
        Picture{"P4", "P4 10 1\n" + bytes({0x5f, 0xc0}), 10, 1, {1, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
        Picture{"P5 maxval 255", "P5 2 1 255\n" + bytes({51, 255}), 2, 1, {0.2, 1.0}},
        Picture{"P5 maxval 1000", "P5 2 1 1000\n" + bytes({3, 232, 0, 200}), 2, 1, {1.0, 0.2}},
        Picture{"P6 maxval 15",
                "P6 1 1 15\t" + bytes({15, 0, 3}),
                1,
                1,
                {kova::luminance(1.0, 0.0, 0.2)}}));

// Pixels and palette entries are stored b, g, r, and every row is padded to a multiple of 4 bytes.
// In the 16-bit case red is 31 of 31 and green 3 of 31. In the last case the masks give each
// colour 10 bits, so a blue of 100 is 100/1023.
INSTANTIATE_TEST_SUITE_P(
    Bmp, ReadLuminance,
    ::testing::Values(
        // Bottom-up rows of 3 pixels (9 bytes, padded to 12).
        Picture{"24 bits bottom-up",
                bmp(3, 2, 24, 0, "",
                    bytes({0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0}) +
                        bytes({51, 51, 51, 0, 0, 0, 255, 255, 255, 0, 0, 0})),
                3,
                2,
                {rgb(51, 51, 51), 0.0, rgb(255, 255, 255), rgb(255, 0, 0), rgb(0, 255, 0),
                 rgb(0, 0, 255)}},
        Picture{"8-bit palette top-down",
                bmp(2, -2, 8, 0, bytes({0, 0, 255, 0, 64, 128, 0, 0}),
                    bytes({1, 0, 0, 0, 0, 1, 0, 0}), "", 2),
                2,
                2,
                {rgb(0, 128, 64), rgb(255, 0, 0), rgb(255, 0, 0), rgb(0, 128, 64)}},
        Picture{"1-bit palette",
                bmp(3, 1, 1, 0, bytes({0, 0, 0, 0, 255, 255, 255, 0}), bytes({0xa0, 0, 0, 0})),
                3,
                1,
                {rgb(255, 255, 255), 0.0, rgb(255, 255, 255)}},
        Picture{"16 bits, 5 a colour",
                bmp(1, 1, 16, 0, "", little16(31 << 10 | 3 << 5) + std::string(2, '\0')),
                1,
                1,
                {kova::luminance(1.0, 3 / 31.0, 0.0)}},
        Picture{"32-bit fields",
                bmp(1, 1, 32, 3, "", little32(0x3ff00000 | 100),
                    little32(0x3ff00000) + little32(0x000ffc00) + little32(0x000003ff)),
                1,
                1,
                {kova::luminance(1.0, 0.0, 100 / 1023.0)}}));

// In the run-length case 0x81 repeats 51 twice, 0x02 copies 0, 255, 102, and 0x80 gives 204 once.
// The copied packet crosses from the first row into the second. The rows 51 51 0 and 255 102 204
// are then reversed, because 0x30 also means right to left.
INSTANTIATE_TEST_SUITE_P(
    Tga, ReadLuminance,
    ::testing::Values(
        Picture{"true colour bottom-up",
                tga(2, 2, 2, 24, 0, bytes({0, 0, 255, 0, 255, 0, 255, 0, 0, 51, 51, 51})),
                2,
                2,
                {rgb(0, 0, 255), rgb(51, 51, 51), rgb(255, 0, 0), rgb(0, 255, 0)}},
        Picture{"run-length coded, top-down, right to left",
                tga(11, 3, 2, 8, 0x30, bytes({0x81, 51, 0x02, 0, 255, 102, 0x80, 204})),
                3,
                2,
                {0.0, 0.2, 0.2, 0.8, 0.4, 1.0}},
        Picture{"colour-mapped",
                tga(1, 2, 1, 8, 0x20, bytes({5, 4}), {4, 2, 24, kRgbPalette + ""}),
                2,
                1,
                {rgb(64, 128, 0), rgb(0, 0, 255)}},
        Picture{"15 bits",
                tga(2, 1, 1, 15, 0, little16(3 << 10 | 31)),
                1,
                1,
                {kova::luminance(3 / 31.0, 0.0, 1.0)}}));

// In the interlaced picture each row has a colour of its own, so any row put in the wrong place
// changes the result.
INSTANTIATE_TEST_SUITE_P(
    Gif, ReadLuminance,
    ::testing::Values(Picture{"two colours",
                              gif(2, 2, {255, 0, 0, 0, 128, 64}, {0, 1, 1, 0}),
                              2,
                              2,
                              {rgb(255, 0, 0), rgb(0, 128, 64), rgb(0, 128, 64), rgb(255, 0, 0)}},
                      // Rows 0 to 8 of different colours, stored as 0 8 4 2 6 1 3 5 7.
                      Picture{"interlaced",
                              gif(1, 9, {0,   0,   0,   51,  51,  51,  102, 102, 102,
                                         153, 153, 153, 204, 204, 204, 255, 255, 255,
                                         0,   0,   51,  0,   0,   102, 0,   0,   153},
                                  {0, 1, 2, 3, 4, 5, 6, 7, 8}, true),
                              1,
                              9,
                              {rgb(0, 0, 0), rgb(51, 51, 51), rgb(102, 102, 102),
                               rgb(153, 153, 153), rgb(204, 204, 204), rgb(255, 255, 255),
                               rgb(0, 0, 51), rgb(0, 0, 102), rgb(0, 0, 153)}}));

// JPEG loses detail, so each pixel may be off by 24 of 255. The size is asserted first because the
// loop reads 16 * 8 values from the array.
TEST(ReadLuminanceJpeg, DecodesNearlyItsPixels) {
  TempDir dir;
  writeFile(dir / "ramp.jpg", jpeg(16, 8));
  int width = 0, height = 0;
  double* grey = kova::readLuminance((dir / "ramp.jpg").c_str(), &width, &height);
  ASSERT_EQ(width, 16);
  ASSERT_EQ(height, 8);
  for (int p = 0; p < 16 * 8; ++p)
    EXPECT_NEAR(grey[p], static_cast<unsigned char>(p * 7) / 255.0, 24 / 255.0) << p;
  std::free(grey);
}

// ---------------------------------------------------------------------------
// Files refused
// ---------------------------------------------------------------------------

struct Refusal {
  // `failure` holds only the telling part of the reason, so a case need not repeat the path or the
  // library's full wording.
  const char* name;
  std::string file;
  std::string failure;  // part of "<kind>: cannot read image PATH: <reason>"
};

void PrintTo(const Refusal& refusal, std::ostream* os) { *os << refusal.name; }

class RefusedImage : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedImage, FailsWithTheFileAndTheReason) {
  const Refusal& refusal = GetParam();
  TempDir dir;
  writeFile(dir / "image", refusal.file);
  int width = 0, height = 0;
  std::string path = dir / "image";
  // The returned pointer is dropped because the call is expected to fail before it returns one.
  std::string failure = failureOf([&] { kova::readLuminance(path.c_str(), &width, &height); });
  // rfind with position 0 looks only at the start, so a result of 0 means that the text begins
  // with this prefix. The / of the path binds tighter than +, so the folder and the name are
  // joined first.
  EXPECT_EQ(failure.rfind("input: cannot read image " + dir / "image" + ": ", 0), 0u) << failure;
  EXPECT_NE(failure.find(refusal.failure), std::string::npos) << failure;
}

// A valid zlib header, 0x78 0x9c, and then a block whose type bits are both 1, a type that deflate
// reserves. The data therefore fails inside the decompressor and not at its header.
const std::string kBadDeflate = bytes({0x78, 0x9c, 0xff, 0xff, 0xff, 0xff});
const std::string kGreyPng = png(2, 2, 8, 0, bytes({0, 1, 2, 0, 3, 4}));
// Two complete zlib streams, one after the other. The first already holds the only row of a 2x1
// image, so the second is surplus in compressed form.
const std::string kGreyRowAndMore = zlibOf(bytes({0, 1, 2})) + zlibOf(bytes({0, 3, 4}));

// Deflate shrinks at most about 1032 to 1, so 16000 * 16000 bytes need at least 256000000 / 1032 =
// 248062 packed ones. The pixel limit is 16384 * 16384, which 20000 * 20000 exceeds. Cutting 20
// bytes removes the 12 of IEND and reaches into the image data.
INSTANTIATE_TEST_SUITE_P(
    Png, RefusedImage,
    ::testing::Values(
        Refusal{"16 bits, damaged data", png(2, 1, 16, 0, "", 0, "", &kBadDeflate),
                "IDAT: invalid block type"},
        Refusal{"rows missing", png(2, 3, 8, 0, bytes({0, 1, 2})), "Not enough image data"},
        Refusal{"cut short", kGreyPng.substr(0, kGreyPng.size() - 20), "ends early"},
        Refusal{"header checksum", patched(kGreyPng, 29, "\xff"), "IHDR: CRC error"},
        Refusal{"bit depth", png(1, 1, 3, 0, bytes({0, 0})), "Invalid IHDR data"},
        Refusal{"more than the file holds", png(16000, 16000, 8, 0, bytes({0, 0})),
                "it declares 16000x16000 pixels, which need at least 248062 bytes of pixel data, "
                "but the file has "},
        Refusal{"beyond the pixel limit", png(20000, 20000, 1, 0, bytes({0, 0})),
                "it declares 20000x20000 pixels, more than the 268435456 that kova reads"},
        Refusal{"colour beyond the palette, 8 bits",
                png(2, 1, 8, 3, bytes({0, 1, 200}), 0, pngChunk("PLTE", kRgbPalette)),
                "colour 200 of a palette of 2"},
        Refusal{"colour beyond the palette, 4 bits",
                png(2, 1, 4, 3, bytes({0, 0x1f}), 0, pngChunk("PLTE", kRgbPalette)),
                "colour 15 of a palette of 2"},
        Refusal{"image data beyond the image", png(2, 1, 8, 0, bytes({0, 1, 2, 0, 3, 4})),
                "image data beyond the image"},
        Refusal{"compressed data beyond the image data",
                png(2, 1, 8, 0, "", 0, "", &kGreyRowAndMore), "image data beyond the image"}));

const std::string kJpeg = jpeg(16, 16);
// These offsets are searched in kJpeg, so they must be defined after it. In both segments the
// marker, the length and one more byte take 5 bytes: the height starts at kFrame + 5 and the
// counts at kHuffman + 5.
const std::size_t kFrame = kJpeg.find("\xff\xc0");    // marker, length, precision, height, width
const std::size_t kHuffman = kJpeg.find("\xff\xc4");  // marker, length, table, 16 counts
// Sixteen counts of 0x20 declare 512 codes where 256 are allowed. In the size case the height
// comes first in the file, 0xea60 = 60000, then the width, 0x0fa0 = 4000, while the message names
// the width first.
INSTANTIATE_TEST_SUITE_P(
    Jpeg, RefusedImage,
    ::testing::Values(
        Refusal{"Huffman table of more than 256 codes",
                patched(kJpeg, kHuffman + 5, std::string(16, '\x20')),
                "Bogus Huffman table definition"},
        Refusal{"cut short", kJpeg.substr(0, kJpeg.size() / 2), "Premature end of JPEG file"},
        Refusal{"damaged scan", patched(kJpeg, kJpeg.size() - 40, std::string(30, '\xff')),
                "Corrupt JPEG data"},
        Refusal{"more than the file holds",
                patched(kJpeg, kFrame + 5, bytes({0xea, 0x60, 0x0f, 0xa0})),
                "it declares 4000x60000 pixels, which need at least 29296 bytes"},
        Refusal{"arithmetic coding", patched(kJpeg, kFrame + 1, "\xc9"), "arithmetic-coded"}));

// 6 signature bytes, 7 of screen description and 6 of colour table put the frame at byte 19. So
// the first 19 bytes with a closing ";" make a file without an image, and the frame's width and
// height start at byte 24.
const std::string kGif = gif(2, 2, {0, 0, 0, 255, 255, 255}, {0, 1, 1, 0});
// Two pixels, 0 and 3, on a table of two colours: LZW codes of 3 bits, clear
// (4), 0, 3, end (5), packed from the low bit.
const std::string kGifColourThree =
    "GIF89a" + little16(2) + little16(1) + bytes({0x80, 0, 0}) + bytes({0, 0, 0, 255, 255, 255}) +
    "," + little32(0) + little16(2) + little16(1) + bytes({0, 2, 2, 0xc4, 0x0a, 0}) + ";";
// The size case changes the screen and the frame together, because a frame left at 2x2 would no
// longer cover the screen and could be refused for that reason instead.
INSTANTIATE_TEST_SUITE_P(
    Gif, RefusedImage,
    ::testing::Values(Refusal{"cut short", kGif.substr(0, kGif.size() - 6), "the file ends early"},
                      Refusal{"frame smaller than the screen",
                              gif(3, 2, {0, 0, 0, 255, 255, 255}, {0, 1}, false, 2, 1, 1, 1),
                              "its first frame (2x1 at 1,1) does not cover its screen of 3x2"},
                      Refusal{"colour beyond the table", kGifColourThree,
                              "colour 3 of a table of 2"},
                      // The screen and the frame both 10000 x 10000 (bytes 6 and 24).
                      Refusal{"more than the file holds",
                              patched(patched(kGif, 6, bytes({0x10, 0x27, 0x10, 0x27})), 24,
                                      bytes({0x10, 0x27, 0x10, 0x27})),
                              "it declares 10000x10000 pixels, which need at least 24414 bytes"},
                      Refusal{"no image", kGif.substr(0, 19) + ";", "it holds no image"}));

// Four plain values need four digits and three separators, hence 7 bytes. The spaces after "1 2 3"
// make that file long enough to pass the size check, so it fails only when the fourth value is
// read. In the 16-bit case 3, 233 is 3 * 256 + 233 = 1001.
INSTANTIATE_TEST_SUITE_P(
    Pnm, RefusedImage,
    ::testing::Values(
        Refusal{"header without pixels (binary)", "P5\n2 2\n255\n",
                "it declares 2x2 pixels, which need at least 4 bytes of pixel data, but the file "
                "has 0"},
        Refusal{"header without pixels (plain)", "P2 2 2 255\n",
                "it declares 2x2 pixels, which need at least 7 bytes"},
        Refusal{"pixels cut short", "P6 2 1 255\n" + bytes({1, 2, 3, 4, 5}),
                "need at least 6 bytes of pixel data, but the file has 5"},
        Refusal{"values cut short", "P2 2 2 255 1 2 3    ",
                "expected a pixel value, found the end of the file"},
        Refusal{"value above maxval", "P2 2 1 15 15 16", "a pixel value above maxval 15"},
        Refusal{"16-bit value above maxval", "P5 1 1 1000\n" + bytes({3, 233}),
                "pixel value 1001 above maxval 1000"},
        Refusal{"maxval 0", "P5 1 1 0\n" + bytes({0}), "maxval 0"},
        Refusal{"maxval 65536", "P5 1 1 65536\n" + bytes({0, 0}), "maxval above 65535"},
        Refusal{"no space after the signature", "P51 1 255\n" + bytes({0}),
                "expected white space after the signature, found '1'"},
        Refusal{"letter in a value", "P2 2 1 255 12x 3",
                "expected white space after a pixel value, found 'x'"},
        Refusal{"bit other than 0 or 1", "P1 2 1 0 2", "expected a pixel 0 or 1, found '2'"},
        Refusal{"no pixel", "P5 0 3 255\n", "it declares 0x3 pixels, no pixel at all"},
        // 35 bytes declaring 40000 x 40000.
        Refusal{"beyond the pixel limit", "P5\n40000 40000\n255\n0123456789abcdef",
                "it declares 40000x40000 pixels, more than the 268435456 that kova reads"},
        Refusal{"more than the file holds", "P5 10000 10000 255\n" + std::string(100, 'x'),
                "it declares 10000x10000 pixels, which need at least 100000000 bytes of pixel "
                "data, but the file has 100"}));

// The padding of the last row may be absent: 3 pixels of 24 bits take 9 bytes, padded to 12, so
// two rows need 12 + 9 = 21. The header case keeps the 14-byte file header and 16 of the 40 bytes
// after it.
INSTANTIATE_TEST_SUITE_P(
    Bmp, RefusedImage,
    ::testing::Values(
        Refusal{"rows cut short", bmp(3, 2, 24, 0, "", std::string(15, '\0')),
                "need at least 21 bytes of pixel data, but the file has 15"},
        Refusal{"colour beyond the palette",
                bmp(2, 1, 8, 0, std::string(8, '\0'), bytes({1, 2, 0, 0}), "", 2),
                "colour 2 of a palette of 2"},
        Refusal{"run-length coded",
                bmp(2, 1, 8, 1, std::string(8, '\0'), bytes({2, 0, 0, 1}), "", 2),
                "a compressed BMP (method 1)"},
        Refusal{"more than the file holds", bmp(5000, 5000, 24, 0, "", std::string(20, '\0')),
                "it declares 5000x5000 pixels, which need at least 75000000 bytes"},
        Refusal{"zero bit mask",
                bmp(1, 1, 32, 3, "", little32(0), little32(1) + little32(0) + little32(2)),
                "a BMP bit mask of zero"},
        Refusal{"header cut short", bmp(1, 1, 24, 0, "", "").substr(0, 30),
                "it ends within the header"}));

// In "runs cut short" 0xff repeats its pixel 128 times and 0x80 once, which gives 129 of 200
// pixels. 0x83 would write 4 pixels and 0x02 would copy 3, both into an image of 2. The map covers
// 4 and 5, so 7 lies outside it.
INSTANTIATE_TEST_SUITE_P(
    Tga, RefusedImage,
    ::testing::Values(
        Refusal{"pixels cut short", tga(2, 2, 2, 24, 0, std::string(11, '\0')),
                "need at least 12 bytes of pixel data, but the file has 11"},
        Refusal{"runs cut short", tga(10, 200, 1, 24, 0, bytes({0xff, 1, 2, 3, 0x80, 1, 2, 3})),
                "it ends within the pixels"},
        Refusal{"run beyond the image", tga(11, 2, 1, 8, 0, bytes({0x83, 51})),
                "a run-length packet runs past the image"},
        Refusal{"literal packet beyond the image", tga(11, 2, 1, 8, 0, bytes({0x02, 1, 2, 3})),
                "a run-length packet runs past the image"},
        Refusal{"colour outside the map",
                tga(1, 2, 1, 8, 0, bytes({5, 7}), {4, 2, 24, kRgbPalette}),
                "colour 7 outside the colour map"},
        Refusal{"beyond the pixel limit", tga(2, 60000, 60000, 24, 0, std::string(100, '\0')),
                "more than the 268435456 that kova reads"},
        Refusal{"bits of its type", tga(3, 1, 1, 24, 0, bytes({0, 0, 0})),
                "a TGA of type 3 with 24-bit pixels"}));

INSTANTIATE_TEST_SUITE_P(
    Other, RefusedImage,
    ::testing::Values(Refusal{"text", "hello\n", "not an image of a format kova reads"},
                      Refusal{"empty", "", "not an image of a format kova reads"}));

// These failures are of the kind "file", not "input" as for bad content, and the whole message is
// compared, not just a part of it.
TEST(ReadLuminanceFile, FolderAndMissingFileAreFileFailures) {
  TempDir dir;
  int width = 0, height = 0;
  EXPECT_EQ(failureOf([&] { kova::readLuminance(dir.path().c_str(), &width, &height); }),
            "file: cannot read image " + dir.path() + ": it is a folder, not a regular file");
  EXPECT_EQ(failureOf([&] { kova::readLuminance((dir / "missing").c_str(), &width, &height); }),
            "file: cannot open image " + dir / "missing" + ": No such file or directory");
}

// kova patches weighs the memory of all its images, as their headers
// declare them, before it decodes any: copies of a small PNG that declares
// 16384x16384 pixels (2 GB of grey values each) and holds no valid pixel
// data are refused for their memory, not for their data, and nothing is
// written.
TEST(CraftedImages, PatchesWeighEveryImageFromItsHeaderBeforeDecodingAny) {
  struct sysinfo info;
  sysinfo(&info);
  // totalram is counted in units of mem_unit bytes, so only the product is a size in bytes.
  double memory = static_cast<double>(info.totalram) * info.mem_unit;
  // One image takes 16384 * 16384 * 8 bytes, 2 GiB. The division is cut to a whole number and one
  // is added, so the images together always exceed the physical memory: 16 GiB gives 8 + 1 = 9
  // copies.
  int copies = static_cast<int>(memory / (16384.0 * 16384.0 * 8.0)) + 1;
  // A row of 16384 one-bit pixels is 2048 bytes, so the image has 33554432 bytes and needs at
  // least about 32514 packed. With 40000 the file is not refused as too small, and the memory
  // check is what stops it.
  std::string junk(40000, '\0');  // more than 1-bit rows need at 1032 to 1, not deflate
  TempDir dir;
  writeFile(dir / "big.png", png(16384, 16384, 1, 0, "", 0, "", &junk));
  std::vector<std::string> args{"patches", "out.txt", "--size", "8",
                                "--count", "10",      "--seed", "1"};
  // One file on disk is enough, since naming it again counts as a further image.
  for (int c = 0; c < copies; ++c) args.push_back("big.png");
  RunResult run = runKova(dir.path(), args);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(lines(run.err).size(), 1u) << run.err;
  // Only the start of the message is compared, because the amounts after "needs" depend on the
  // machine.
  EXPECT_EQ(run.err.rfind("kova: out of memory: 10 patches of 8x8 from " + std::to_string(copies) +
                              " images (the images, the corners and the patches) needs ",
                          0),
            0u)
      << run.err;
  // The folder still holds just the input, so neither out.txt nor a temporary file was left
  // behind.
  EXPECT_EQ(folderListing(dir.path()), std::vector<std::string>{"big.png"});
}

// The program on the files that once crashed it (status 139), or made it
// exit 0 with pixels it never read: one line, status 1, nothing written,
// also when a good image came before.
TEST(CraftedImages, StopKovaPatchesWithOneLine) {
  // `message` is the text right after "cannot read image ". It starts with the bare file name
  // because the program runs inside the folder and gets relative names.
  struct Case {
    const char* file;
    std::string bytes, message;
  };
  const Case cases[] = {
      {"deep.png", png(2, 1, 16, 0, "", 0, "", &kBadDeflate), "deep.png: IDAT: invalid block type"},
      {"header.pgm", "P5\n2 2\n255\n", "header.pgm: it declares 2x2 pixels, which need at least 4"},
      {"huge.pgm", "P5\n40000 40000\n255\n0123456789abcdef",
       "huge.pgm: it declares 40000x40000 pixels, more than the 268435456"},
  };
  TempDir dir;
  writeFile(dir / "good.pgm", "P2 2 2 255 0 1 2 3");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    writeFile(dir / c.file, c.bytes);
    // good.pgm comes first and yields patches at size 1 and step 1, so there would be something to
    // write if the program saved its results before it read the bad image.
    RunResult run = runKova(
        dir.path(), {"patches", "out.txt", "good.pgm", c.file, "--size", "1", "--step", "1"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(lines(run.err).size(), 1u) << run.err;
    EXPECT_EQ(run.err.rfind("kova: cannot read image " + c.message, 0), 0u) << run.err;
    // All cases share one folder, so an out.txt written by one case would also fail the cases
    // after it.
    EXPECT_FALSE(fileExists(dir / "out.txt"));
  }
}

}  // namespace
