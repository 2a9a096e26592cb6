// PNG, JPEG and GIF through Debian's libpng, libjpeg(-turbo) and giflib.
//
// libpng and libjpeg report a failure by calling an error handler that must
// not return; here it keeps the library's message and jumps back (longjmp) to
// the step that called the library. Each step is a plain function whose
// frame holds nothing to destroy, so that the jump skips no destructor; the
// library's state and every buffer belong to objects of the caller, which
// release them when the failure is raised.
#include <cstdio>  // before jpeglib.h, which needs FILE

#include <gif_lib.h>
#include <jerror.h>
#include <jpeglib.h>
#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <string>

#include "image_formats.h"
#include "kova/kova.h"

namespace kova {

namespace {

using Bytes = Block<unsigned char>;

Bytes newBytes(long long count, long long size, const char* what) {
  return Bytes(static_cast<unsigned char*>(
      allocate(static_cast<std::size_t>(count), static_cast<std::size_t>(size), what)));
}

// ---------------------------------------------------------------------------
// PNG
// ---------------------------------------------------------------------------

// A deflate stream gives at most 258 bytes for every 2 bits (about 1032 to 1):
// the bound of what a PNG of a given size can hold.
constexpr long long kDeflateMostBytesPerByte = 1032;

struct PngReading {
  png_structp png = nullptr;
  png_infop info = nullptr;
  png_bytepp rows = nullptr;
  char message[200] = "";
  char excess[200] = "";  // libpng's warning of image data beyond the image
  ~PngReading() { png_destroy_read_struct(&png, &info, nullptr); }
};

void pngFailed(png_structp png, png_const_charp message) {
  PngReading* reading = static_cast<PngReading*>(png_get_error_ptr(png));
  std::snprintf(reading->message, sizeof reading->message, "%s", message);
  std::longjmp(png_jmpbuf(png), 1);
}

// libpng warns of what it can read past (a damaged ancillary chunk, an
// unknown profile); the pixels are not affected, and the library prints
// nothing. But a warning about the image data (more of it than the image
// holds) tells of a damaged file, which is kept to be refused.
void pngWarned(png_structp png, png_const_charp message) {
  if (std::strncmp(message, "IDAT", 4) != 0) return;
  PngReading* reading = static_cast<PngReading*>(png_get_error_ptr(png));
  std::snprintf(reading->excess, sizeof reading->excess, "%s", message);
}

// Runs `step` with libpng's failures caught; false when it failed.
bool pngStep(PngReading& reading, void (*step)(PngReading&)) {
  if (setjmp(png_jmpbuf(reading.png))) return false;
  step(reading);
  return true;
}

// Reads from the file, failing at its end (libpng asks only for bytes that
// must be there).
void readPngBytes(png_structp png, png_bytep to, std::size_t count) {
  std::FILE* file = static_cast<std::FILE*>(png_get_io_ptr(png));
  if (std::fread(to, 1, count, file) != count)
    png_error(png, std::ferror(file) ? std::strerror(errno) : "the file ends early");
}

void readPngHeader(PngReading& reading) { png_read_info(reading.png, reading.info); }

// Palette indices of 1, 2 or 4 bits become one byte each (looked up here,
// so that an index beyond the palette is seen) and grey of 1, 2 or 4 bits
// 8-bit grey (the levels spread over 0..255); 16 bits stay 16 bits,
// big-endian; interlaced passes are put together.
void choosePngLayout(PngReading& reading) {
  png_structp png = reading.png;
  png_byte colour = png_get_color_type(png, reading.info);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_packing(png);
  if (colour == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, reading.info) < 8)
    png_set_expand_gray_1_2_4_to_8(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, reading.info);
}

void readPngRows(PngReading& reading) { png_read_image(reading.png, reading.rows); }

// The rest of the file after the rows: image data beyond them is damage
// that libpng would only warn of.
void readPngEnd(PngReading& reading) { png_read_end(reading.png, nullptr); }

// A row of palette indices into grey values, each index looked up in the
// palette's colours; an index beyond the palette is refused.
void paletteRowToGrey(const ImageFile& image, const unsigned char* row, long long width,
                      const png_color* palette, int colours, double* grey) {
  for (long long x = 0; x < width; ++x) {
    if (row[x] >= colours)
      refuseImage(image, "colour " + std::to_string(row[x]) + " of a palette of " +
                             std::to_string(colours));
    const png_color& entry = palette[row[x]];
    grey[x] = lumaOf(entry.red / 255.0, entry.green / 255.0, entry.blue / 255.0);
  }
}

}  // namespace

double* readPng(const ImageFile& image, int* width, int* height) {
  PngReading reading;
  reading.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reading, pngFailed, pngWarned);
  if (reading.png != nullptr) reading.info = png_create_info_struct(reading.png);
  if (reading.info == nullptr) fail(ErrorKind::Memory, "out of memory: the PNG reader");
  png_set_read_fn(reading.png, image.file, readPngBytes);
  if (!pngStep(reading, readPngHeader)) refuseImage(image, reading.message);

  long long wide = png_get_image_width(reading.png, reading.info);
  long long tall = png_get_image_height(reading.png, reading.info);
  long long bitsPerPixel = png_get_channels(reading.png, reading.info) *
                           static_cast<long long>(png_get_bit_depth(reading.png, reading.info));
  long long pixels = wide <= kMaxImagePixels && tall <= kMaxImagePixels ? wide * tall : 0;
  long long packedBytes = (pixels * bitsPerPixel + 7) / 8;
  GreyPlane grey =
      newGreyPlane(image, wide, tall, packedBytes / kDeflateMostBytesPerByte, image.size);
  if (sizeOnly(image, wide, tall, width, height)) return nullptr;
  if (!pngStep(reading, choosePngLayout)) refuseImage(image, reading.message);

  long long rowBytes = static_cast<long long>(png_get_rowbytes(reading.png, reading.info));
  int channels = png_get_channels(reading.png, reading.info);
  int sampleBytes = png_get_bit_depth(reading.png, reading.info) / 8;
  Bytes raster = newBytes(tall, rowBytes, "image");
  Block<png_bytep> rows = takeBlock<png_bytep>(static_cast<std::size_t>(tall), "image");
  // The rows and pixels are counted in long long, as the size checks count them.
  for (long long y = 0; y < tall; ++y)
    rows[static_cast<std::size_t>(y)] = raster.get() + y * rowBytes;
  reading.rows = rows.get();
  if (!pngStep(reading, readPngRows)) refuseImage(image, reading.message);
  if (!pngStep(reading, readPngEnd)) refuseImage(image, reading.message);
  if (reading.excess[0] != '\0')
    refuseImage(image, std::string("image data beyond the image (") + reading.excess + ")");

  png_colorp palette = nullptr;
  int colours = 0;
  bool indexed = png_get_color_type(reading.png, reading.info) == PNG_COLOR_TYPE_PALETTE;
  if (indexed) png_get_PLTE(reading.png, reading.info, &palette, &colours);
  double full = sampleBytes == 1 ? 255.0 : 65535.0;
  for (long long y = 0; y < tall; ++y) {
    if (indexed)
      paletteRowToGrey(image, rows[static_cast<std::size_t>(y)], wide, palette, colours,
                       grey.get() + y * wide);
    else
      rowToGrey(rows[static_cast<std::size_t>(y)], wide, channels, sampleBytes, full,
                grey.get() + y * wide);
  }
  *width = static_cast<int>(wide);
  *height = static_cast<int>(tall);
  return grey.release();
}

// ---------------------------------------------------------------------------
// JPEG
// ---------------------------------------------------------------------------

namespace {

// A scan codes every block of its components with at least one bit, and a
// block covers at most 32 x 32 pixels (8 x 8 samples at a quarter of the
// resolution): the bound of what a JPEG of a given size can hold.
constexpr long long kJpegMostPixelsPerByte = 32 * 32 * 8;
// A progressive JPEG may hold any number of scans, each worked through the
// whole picture; past this many it is taken for an attack on the time.
constexpr int kJpegMostScans = 500;

struct JpegReading {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  jpeg_progress_mgr progress{};
  std::jmp_buf jump;
  std::FILE* file = nullptr;
  unsigned char* row = nullptr;
  double* grey = nullptr;
  char message[JMSG_LENGTH_MAX + 40] = "";
  ~JpegReading() { jpeg_destroy_decompress(&info); }  // also when never created
};

[[noreturn]] void jpegFailed(j_common_ptr info) {
  JpegReading* reading = static_cast<JpegReading*>(info->client_data);
  (*info->err->format_message)(info, reading->message);
  std::longjmp(reading->jump, 1);
}

// Warnings that concern only what surrounds the pixels are passed over;
// every other one tells of damaged data, which the library would decode
// into made-up pixels, and fails. Nothing is printed.
void jpegWarned(j_common_ptr info, int level) {
  int code = info->err->msg_code;
  if (level < 0 && code != JWRN_ADOBE_XFORM && code != JWRN_JFIF_MAJOR && code != JWRN_BOGUS_ICC)
    jpegFailed(info);
}

void jpegCountScans(j_common_ptr info) {
  j_decompress_ptr decompress = reinterpret_cast<j_decompress_ptr>(info);
  if (decompress->input_scan_number > kJpegMostScans) {
    JpegReading* reading = static_cast<JpegReading*>(info->client_data);
    std::snprintf(reading->message, sizeof reading->message, "more than %d scans", kJpegMostScans);
    std::longjmp(reading->jump, 1);
  }
}

bool jpegStep(JpegReading& reading, void (*step)(JpegReading&)) {
  if (setjmp(reading.jump)) return false;
  step(reading);
  return true;
}

void readJpegHeader(JpegReading& reading) {
  jpeg_create_decompress(&reading.info);
  reading.info.progress = &reading.progress;
  jpeg_stdio_src(&reading.info, reading.file);
  jpeg_read_header(&reading.info, TRUE);
  // Grey stays grey; colour comes out as RGB, or as CMYK from CMYK and YCCK.
  J_COLOR_SPACE coded = reading.info.jpeg_color_space;
  reading.info.out_color_space = reading.info.num_components == 1         ? JCS_GRAYSCALE
                                 : coded == JCS_CMYK || coded == JCS_YCCK ? JCS_CMYK
                                                                          : JCS_RGB;
}

// CMYK as the library gives it (Adobe's inverted form, 255 = no ink):
// each colour is its inverted ink times the inverted black.
void cmykRowToGrey(const unsigned char* row, long long width, double* grey) {
  for (long long x = 0; x < width; ++x) {
    const unsigned char* ink = row + 4 * x;
    double black = ink[3] / 255.0;
    grey[x] = lumaOf(ink[0] / 255.0 * black, ink[1] / 255.0 * black, ink[2] / 255.0 * black);
  }
}

void decodeJpeg(JpegReading& reading) {
  jpeg_decompress_struct& info = reading.info;
  jpeg_start_decompress(&info);
  long long width = info.output_width;
  while (info.output_scanline < info.output_height) {
    double* grey = reading.grey + static_cast<long long>(info.output_scanline) * width;
    if (jpeg_read_scanlines(&info, &reading.row, 1) != 1) {
      std::snprintf(reading.message, sizeof reading.message, "the decoder stopped early");
      std::longjmp(reading.jump, 1);
    }
    if (info.output_components == 4)
      cmykRowToGrey(reading.row, width, grey);
    else
      rowToGrey(reading.row, width, info.output_components, 1, 255.0, grey);
  }
}

}  // namespace

double* readJpeg(const ImageFile& image, int* width, int* height) {
  JpegReading reading;
  reading.info.err = jpeg_std_error(&reading.errors);
  reading.errors.error_exit = jpegFailed;
  reading.errors.emit_message = jpegWarned;
  reading.info.client_data = &reading;
  reading.progress.progress_monitor = jpegCountScans;
  reading.file = image.file;
  if (!jpegStep(reading, readJpegHeader)) refuseImage(image, reading.message);
  if (reading.info.arith_code)
    refuseImage(image, "an arithmetic-coded JPEG, which kova does not read");

  long long wide = reading.info.image_width;
  long long tall = reading.info.image_height;
  long long pixels = wide <= kMaxImagePixels && tall <= kMaxImagePixels ? wide * tall : 0;
  GreyPlane grey = newGreyPlane(image, wide, tall, pixels / kJpegMostPixelsPerByte, image.size);
  if (sizeOnly(image, wide, tall, width, height)) return nullptr;
  Bytes row = newBytes(wide, 4, "image");
  reading.row = row.get();
  reading.grey = grey.get();
  if (!jpegStep(reading, decodeJpeg)) refuseImage(image, reading.message);
  *width = static_cast<int>(wide);
  *height = static_cast<int>(tall);
  return grey.release();
}

// ---------------------------------------------------------------------------
// GIF
// ---------------------------------------------------------------------------

namespace {

// An LZW code of GIF stands for at most 4096 pixels and takes more than one
// bit: the bound of what a GIF of a given size can hold.
constexpr long long kGifMostPixelsPerByte = 4096;

int readGifBytes(GifFileType* gif, GifByteType* to, int count) {
  return static_cast<int>(
      std::fread(to, 1, static_cast<std::size_t>(count), static_cast<std::FILE*>(gif->UserData)));
}

struct CloseGif {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};
using GifReading = std::unique_ptr<GifFileType, CloseGif>;

// giflib's description of a failure; it has none for some codes, and it
// reads past the end of the file as a failed read.
std::string gifReason(int error) {
  if (error == D_GIF_ERR_READ_FAILED) return "the file ends early";
  const char* reason = GifErrorString(error);
  return reason != nullptr ? reason : "damaged data (giflib error " + std::to_string(error) + ")";
}

[[noreturn]] void refuseGif(const ImageFile& image, const GifFileType* gif) {
  refuseShortImage(image, gifReason(gif->Error));
}

// Skips extensions up to the first image; false at the end of the file.
bool findGifImage(const ImageFile& image, GifFileType* gif) {
  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif, &record) == GIF_ERROR) refuseGif(image, gif);
    if (record == IMAGE_DESC_RECORD_TYPE) return true;
    if (record == TERMINATE_RECORD_TYPE) return false;
    if (record != EXTENSION_RECORD_TYPE) continue;
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) refuseGif(image, gif);
    while (block != nullptr)
      if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) refuseGif(image, gif);
  }
}

// The rows in the order an interlaced GIF stores them: every 8th from 0,
// every 8th from 4, every 4th from 2, every 2nd from 1.
long long interlacedRow(long long index, long long height) {
  const long long starts[4] = {0, 4, 2, 1}, steps[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    long long rows =
        starts[pass] < height ? (height - starts[pass] + steps[pass] - 1) / steps[pass] : 0;
    if (index < rows) return starts[pass] + index * steps[pass];
    index -= rows;
  }
  return -1;
}

}  // namespace

double* readGif(const ImageFile& image, int* width, int* height) {
  int error = 0;
  GifReading gif(DGifOpen(image.file, readGifBytes, &error));
  if (gif == nullptr) refuseShortImage(image, gifReason(error));
  if (!findGifImage(image, gif.get())) refuseImage(image, "it holds no image");
  if (DGifGetImageDesc(gif.get()) == GIF_ERROR) refuseGif(image, gif.get());

  const GifImageDesc& frame = gif->Image;
  long long wide = gif->SWidth, tall = gif->SHeight;
  if (frame.Left != 0 || frame.Top != 0 || frame.Width != wide || frame.Height != tall)
    refuseImage(image, "its first frame (" + std::to_string(frame.Width) + "x" +
                           std::to_string(frame.Height) + " at " + std::to_string(frame.Left) +
                           "," + std::to_string(frame.Top) + ") does not cover its screen of " +
                           std::to_string(wide) + "x" + std::to_string(tall));
  const ColorMapObject* palette = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
  if (palette == nullptr) refuseImage(image, "it has no colour table");
  GreyPlane grey = newGreyPlane(image, wide, tall, wide * tall / kGifMostPixelsPerByte, image.size);
  if (sizeOnly(image, wide, tall, width, height)) return nullptr;
  Bytes indices = newBytes(wide, 1, "image");
  for (long long index = 0; index < tall; ++index) {
    if (DGifGetLine(gif.get(), indices.get(), static_cast<int>(wide)) == GIF_ERROR)
      refuseGif(image, gif.get());
    long long y = frame.Interlace ? interlacedRow(index, tall) : index;
    for (long long x = 0; x < wide; ++x) {
      int colour = indices[static_cast<std::size_t>(x)];
      if (colour >= palette->ColorCount)
        refuseImage(image, "colour " + std::to_string(colour) + " of a table of " +
                               std::to_string(palette->ColorCount));
      const GifColorType& rgb = palette->Colors[colour];
      grey[static_cast<std::size_t>(y * wide + x)] =
          lumaOf(rgb.Red / 255.0, rgb.Green / 255.0, rgb.Blue / 255.0);
    }
  }
  *width = static_cast<int>(wide);
  *height = static_cast<int>(tall);
  return grey.release();
}

}  // namespace kova
