// The image decoders behind readLuminance, one per format, and what they
// share: the open file, the checks of a declared size, the grey plane.
//
// Every decoder reads one picture from the start of a regular file and
// returns its grey plane (see readLuminance in kova.h); anything it cannot
// read whole is a failure naming the file and the reason, and nothing it
// took outlives the failure. A size declared in a header is checked against
// the pixel limit and against what the file can hold before any pixel
// memory is taken.
#ifndef KOVA_IMAGE_FORMATS_H
#define KOVA_IMAGE_FORMATS_H

#include <cstdio>
#include <string>

#include "block.h"

namespace kova {

// luminance() without its guard, for the decoders' loops (readLuminance
// holds one).
inline double lumaOf(double red, double green, double blue) {
  return (0.299 * red + 0.587 * green) + 0.114 * blue;
}

// An image file open for reading, positioned at its first byte.
struct ImageFile {
  std::FILE* file;
  const char* path;
  long long size;           // bytes in the file
  bool headerOnly = false;  // read the declared size only (readImageSize)
};

// Stops with "cannot read image PATH: <reason>" (ErrorKind::Input).
[[noreturn]] void refuseImage(const ImageFile& image, const std::string& reason);
// Stops with "cannot read image PATH: <the system's reason>" (ErrorKind::File)
// when the file reports a read error, with `ending` otherwise.
[[noreturn]] void refuseShortImage(const ImageFile& image, const std::string& ending);

// A grey plane being filled, released if the decoder fails.
using GreyPlane = Block<double>;

// The grey plane of a picture of width x height that the header declares,
// after checking that it has at least one pixel, at most kMaxImagePixels,
// and that its pixel data, which takes at least `neededBytes`, can lie in
// the `availableBytes` that the file has for it. No plane when the image is
// read for its size only.
GreyPlane newGreyPlane(const ImageFile& image, long long width, long long height,
                       long long neededBytes, long long availableBytes);
// After newGreyPlane: when the image is read for its size only, the size
// into *width and *height, and true, for the decoder to return nullptr at
// once, its pixels unread.
bool sizeOnly(const ImageFile& image, long long wide, long long tall, int* width, int* height);

// One row of `width` pixels of `channels` interleaved samples of 1 byte, or
// of 2 bytes in big-endian order, into grey values: each sample divided by
// `full`; one channel (and a second, alpha) as grey, three (and a fourth,
// alpha) as colour through luminance().
void rowToGrey(const unsigned char* row, long long width, int channels, int sampleBytes,
               double full, double* grey);

// Through libpng, libjpeg and giflib.
double* readPng(const ImageFile& image, int* width, int* height);
double* readJpeg(const ImageFile& image, int* width, int* height);
double* readGif(const ImageFile& image, int* width, int* height);
// Read here.
double* readPnm(const ImageFile& image, int* width, int* height);
double* readBmp(const ImageFile& image, int* width, int* height);
double* readTga(const ImageFile& image, int* width, int* height);

}  // namespace kova

#endif
