// PNM, BMP and TGA, read here: their layouts are simple enough to check
// field by field, which the general image libraries at hand do not do.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

#include "image_formats.h"
#include "kova/kova.h"

namespace kova {

namespace {

// The bytes of an image file in order, counted; running out of them fails
// with what was being read.
class ByteReader {
 public:
  explicit ByteReader(const ImageFile& image) : image_(image) {}
  const ImageFile& image() const { return image_; }
  long long position() const { return position_; }
  long long left() const { return image_.size - position_; }

  // The next byte, or -1 at the end of the file.
  int next() {
    int byte = getc_unlocked(image_.file);
    if (byte == EOF) {
      if (std::ferror(image_.file)) refuseShortImage(image_, "");
      return -1;
    }
    ++position_;
    return byte;
  }
  void read(unsigned char* to, long long count, const char* what) {
    std::size_t got = std::fread(to, 1, static_cast<std::size_t>(count), image_.file);
    position_ += static_cast<long long>(got);
    if (static_cast<long long>(got) != count)
      refuseShortImage(image_, std::string("it ends within ") + what);
  }
  unsigned byte(const char* what) {
    unsigned char value;
    read(&value, 1, what);
    return value;
  }
  // Little-endian numbers of 2 and 4 bytes.
  unsigned little16(const char* what) {
    unsigned low = byte(what);
    return low | byte(what) << 8;
  }
  std::uint32_t little32(const char* what) {
    std::uint32_t low = little16(what);
    return low | static_cast<std::uint32_t>(little16(what)) << 16;
  }
  void skip(long long count, const char* what) {
    for (; count > 0; --count)
      if (next() < 0) refuseShortImage(image_, std::string("it ends within ") + what);
  }

 private:
  const ImageFile& image_;
  long long position_ = 0;
};

[[noreturn]] void refuse(ByteReader& reader, const std::string& reason) {
  refuseImage(reader.image(), reason);
}

// ---------------------------------------------------------------------------
// PNM
// ---------------------------------------------------------------------------

bool isPnmSpace(int byte) {
  return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' ||
         byte == '\r';
}

// Reads the header's numbers and the plain formats' values: white space and
// comments ("#" to the end of the line) before the number, then decimal
// digits up to white space, a comment or the end of the file. The byte after
// the number is kept back (in `after_`) for the binary raster's one separator.
class PnmReader {
 public:
  // `after` is the byte after the signature, which must separate it.
  PnmReader(ByteReader& bytes, int after) : bytes_(bytes), after_(after) {
    if (!isPnmSpace(after) && after != '#')
      refuse(bytes_, "expected white space after the signature, found " + found(after));
  }

  long long number(const char* what, long long most, const std::string& mostName) {
    int byte = skipSpace();
    if (byte < '0' || byte > '9')
      refuse(bytes_, std::string("expected ") + what + ", found " + found(byte));
    long long value = 0;
    while (byte >= '0' && byte <= '9') {
      value = value * 10 + (byte - '0');
      if (value > most) refuse(bytes_, std::string(what) + " above " + mostName);
      byte = bytes_.next();
    }
    if (byte >= 0 && !isPnmSpace(byte) && byte != '#')
      refuse(bytes_, std::string("expected white space after ") + what + ", found " + found(byte));
    after_ = byte;
    return value;
  }
  // A plain bitmap's pixel: one '0' or '1', separated or not.
  int bit() {
    int byte = skipSpace();
    if (byte != '0' && byte != '1') refuse(bytes_, "expected a pixel 0 or 1, found " + found(byte));
    return byte - '0';
  }
  // The binary raster starts after the one white space that ends the header.
  void endHeader() {
    if (!isPnmSpace(after_))
      refuse(bytes_, "expected white space before the pixels, found " + found(after_));
  }

 private:
  int skipSpace() {
    int byte = after_;
    after_ = ' ';
    for (;;) {
      if (byte == '#')
        while (byte >= 0 && byte != '\n' && byte != '\r') byte = bytes_.next();
      if (byte < 0 || (!isPnmSpace(byte) && byte != '#')) return byte;
      byte = bytes_.next();
    }
  }
  static std::string found(int byte) {
    if (byte < 0) return "the end of the file";
    if (byte >= 0x21 && byte < 0x7f) return std::string("'") + static_cast<char>(byte) + "'";
    return "byte " + std::to_string(byte);
  }

  ByteReader& bytes_;
  int after_;
};

struct PnmLayout {
  bool plain;    // numbers written out (P1, P2, P3) or bytes (P4, P5, P6)
  bool bitmap;   // one bit per pixel, 1 for black (P1, P4)
  int channels;  // 1 grey or 3 colour
};

PnmLayout pnmLayout(int kind) {
  return PnmLayout{kind <= 3, kind == 1 || kind == 4, kind == 3 || kind == 6 ? 3 : 1};
}

void readPlainPnm(PnmReader& numbers, const PnmLayout& layout, long long width, long long height,
                  long long maxval, double* grey) {
  double full = static_cast<double>(maxval);
  double sample[3];
  for (long long p = 0; p < width * height; ++p) {
    if (layout.bitmap) {
      grey[p] = numbers.bit() == 1 ? 0.0 : 1.0;
      continue;
    }
    for (int c = 0; c < layout.channels; ++c)
      sample[c] = static_cast<double>(
                      numbers.number("a pixel value", maxval, "maxval " + std::to_string(maxval))) /
                  full;
    grey[p] = layout.channels == 3 ? lumaOf(sample[0], sample[1], sample[2]) : sample[0];
  }
}

void readBinaryPnm(ByteReader& bytes, const PnmLayout& layout, long long width, long long height,
                   long long maxval, double* grey) {
  int sampleBytes = maxval > 255 ? 2 : 1;
  long long rowBytes = layout.bitmap ? (width + 7) / 8 : width * layout.channels * sampleBytes;
  Block<unsigned char> row =
      takeBlock<unsigned char>(static_cast<std::size_t>(rowBytes), "image row");
  for (long long y = 0; y < height; ++y) {
    bytes.read(row.get(), rowBytes, "the pixels");
    double* rowGrey = grey + y * width;
    const unsigned char* bytesOfRow = row.get();  // indexed by long long positions
    if (layout.bitmap) {
      for (long long x = 0; x < width; ++x)
        rowGrey[x] = bytesOfRow[x / 8] >> (7 - x % 8) & 1 ? 0.0 : 1.0;
      continue;
    }
    for (long long s = 0; s < width * layout.channels; ++s) {
      unsigned value = sampleBytes == 1
                           ? bytesOfRow[s]
                           : static_cast<unsigned>(bytesOfRow[2 * s] << 8 | bytesOfRow[2 * s + 1]);
      if (value > maxval)
        refuse(bytes,
               "pixel value " + std::to_string(value) + " above maxval " + std::to_string(maxval));
    }
    rowToGrey(row.get(), width, layout.channels, sampleBytes, static_cast<double>(maxval), rowGrey);
  }
}

}  // namespace

double* readPnm(const ImageFile& image, int* width, int* height) {
  ByteReader bytes(image);
  bytes.skip(1, "the signature");
  PnmLayout layout = pnmLayout(bytes.next() - '0');
  PnmReader numbers(bytes, bytes.next());
  const std::string most = std::to_string(INT_MAX);
  long long wide = numbers.number("the width", INT_MAX, most);
  long long tall = numbers.number("the height", INT_MAX, most);
  long long maxval = layout.bitmap ? 1 : numbers.number("maxval", 65535, "65535");
  if (maxval == 0) refuse(bytes, "maxval 0");

  // Written out, a value takes a digit and, but for the first, a separator
  // (a plain bitmap's pixels need none); in bytes, one or two bytes a sample,
  // or a bit a pixel in rows of whole bytes.
  long long samples =
      wide <= kMaxImagePixels && tall <= kMaxImagePixels ? wide * tall * layout.channels : 0;
  long long needed = layout.plain    ? (layout.bitmap ? samples : 2 * samples - 1)
                     : layout.bitmap ? (wide + 7) / 8 * tall
                                     : samples * (maxval > 255 ? 2 : 1);
  if (!layout.plain) numbers.endHeader();
  GreyPlane grey = newGreyPlane(image, wide, tall, needed, bytes.left());
  if (sizeOnly(image, wide, tall, width, height)) return nullptr;
  if (layout.plain)
    readPlainPnm(numbers, layout, wide, tall, maxval, grey.get());
  else
    readBinaryPnm(bytes, layout, wide, tall, maxval, grey.get());
  *width = static_cast<int>(wide);
  *height = static_cast<int>(tall);
  return grey.release();
}

// ---------------------------------------------------------------------------
// BMP and TGA: colours from packed pixels
// ---------------------------------------------------------------------------

namespace {

// A colour channel packed in a pixel under a bit mask: its value over the
// mask's largest.
struct Channel {
  std::uint32_t mask;
  int shift;
  double full;
};

Channel channelOf(std::uint32_t mask) {
  int shift = 0;
  while (mask != 0 && (mask >> shift & 1) == 0) ++shift;
  return Channel{mask, shift, static_cast<double>(mask >> shift)};
}

double channelValue(const Channel& channel, std::uint32_t pixel) {
  return static_cast<double>((pixel & channel.mask) >> channel.shift) / channel.full;
}

double packedGrey(const Channel* rgb, std::uint32_t pixel) {
  return lumaOf(channelValue(rgb[0], pixel), channelValue(rgb[1], pixel),
                channelValue(rgb[2], pixel));
}

// A palette entry as blue, green, red (and a fourth byte in BMP and 32-bit
// TGA palettes), little-endian in the pixel that holds it.
double bgrGrey(const unsigned char* entry) {
  return lumaOf(entry[2] / 255.0, entry[1] / 255.0, entry[0] / 255.0);
}

std::uint32_t littleEndian(const unsigned char* bytes, int count) {
  std::uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

// ---------------------------------------------------------------------------
// BMP
// ---------------------------------------------------------------------------

struct BmpHeader {
  long long width, height;  // height > 0 here; topDown tells the row order
  bool topDown;
  int bitsPerPixel;
  std::uint32_t masks[3];
  long long paletteSize;  // entries
  int entryBytes;         // 3 for the oldest header, 4 otherwise
  std::uint32_t pixelOffset;
};

BmpHeader readBmpHeader(ByteReader& bytes) {
  const char* what = "the header";
  BmpHeader header{};
  bytes.skip(10, what);
  header.pixelOffset = bytes.little32(what);
  std::uint32_t headerSize = bytes.little32(what);
  std::uint32_t compression = 0, colours = 0;
  long long height = 0;
  if (headerSize == 12) {
    header.width = bytes.little16(what);
    height = bytes.little16(what);
  } else if (headerSize == 40 || headerSize == 52 || headerSize == 56 || headerSize == 108 ||
             headerSize == 124) {
    header.width = static_cast<std::int32_t>(bytes.little32(what));
    height = static_cast<std::int32_t>(bytes.little32(what));
  } else {
    refuse(bytes, "a BMP header of " + std::to_string(headerSize) + " bytes");
  }
  if (bytes.little16(what) != 1) refuse(bytes, "a BMP of more than one plane");
  header.bitsPerPixel = static_cast<int>(bytes.little16(what));
  if (headerSize >= 40) {
    compression = bytes.little32(what);
    bytes.skip(12, what);
    colours = bytes.little32(what);
    bytes.skip(4, what);
  }
  header.topDown = height < 0;
  header.height = height < 0 ? -height : height;
  header.entryBytes = headerSize == 12 ? 3 : 4;

  int bits = header.bitsPerPixel;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
    refuse(bytes, "a BMP of " + std::to_string(bits) + " bits per pixel");
  bool masked = compression == 3;
  if (compression != 0 && !(masked && (bits == 16 || bits == 32)))
    refuse(bytes, "a compressed BMP (method " + std::to_string(compression) +
                      "), which kova does not read");
  if (masked) {
    // After the 40-byte header, or at the same place inside a longer one.
    for (std::uint32_t& mask : header.masks) mask = bytes.little32("the bit masks");
    if (headerSize > 52) bytes.skip(headerSize - 52, what);
    for (std::uint32_t mask : header.masks)
      if (mask == 0) refuse(bytes, "a BMP bit mask of zero");
  } else {
    if (headerSize > 40) bytes.skip(headerSize - 40, what);
    const std::uint32_t fiveBits[3] = {0x7c00, 0x03e0, 0x001f};
    const std::uint32_t eightBits[3] = {0xff0000, 0x00ff00, 0x0000ff};
    for (int c = 0; c < 3; ++c) header.masks[c] = bits == 16 ? fiveBits[c] : eightBits[c];
  }
  if (bits <= 8) {
    header.paletteSize = colours != 0 ? colours : 1LL << bits;
    if (header.paletteSize > 1LL << bits)
      refuse(bytes, "a palette of " + std::to_string(colours) + " colours for " +
                        std::to_string(bits) + "-bit pixels");
  }
  return header;
}

void readBmpPixels(ByteReader& bytes, const BmpHeader& header, const unsigned char* palette,
                   double* grey) {
  const int bits = header.bitsPerPixel;
  Channel rgb[3];
  for (int c = 0; c < 3; ++c) rgb[c] = channelOf(header.masks[c]);
  long long stride = (header.width * bits + 31) / 32 * 4;
  Block<unsigned char> row =
      takeBlock<unsigned char>(static_cast<std::size_t>(stride), "image row");
  for (long long r = 0; r < header.height; ++r) {
    long long rowBytes = r + 1 < header.height ? stride : (header.width * bits + 7) / 8;
    bytes.read(row.get(), rowBytes, "the pixels");
    long long y = header.topDown ? r : header.height - 1 - r;
    double* out = grey + y * header.width;
    for (long long x = 0; x < header.width; ++x) {
      if (bits <= 8) {
        long long bit = x * bits;
        unsigned index =
            row[static_cast<std::size_t>(bit / 8)] >> (8 - bits - bit % 8) & ((1u << bits) - 1);
        if (index >= header.paletteSize)
          refuse(bytes, "colour " + std::to_string(index) + " of a palette of " +
                            std::to_string(header.paletteSize));
        out[x] = bgrGrey(palette + index * static_cast<unsigned>(header.entryBytes));
      } else if (bits == 24) {
        out[x] = bgrGrey(row.get() + 3 * x);
      } else {
        out[x] = packedGrey(rgb, littleEndian(row.get() + x * (bits / 8), bits / 8));
      }
    }
  }
}

}  // namespace

double* readBmp(const ImageFile& image, int* width, int* height) {
  ByteReader bytes(image);
  BmpHeader header = readBmpHeader(bytes);
  long long paletteBytes = header.paletteSize * header.entryBytes;
  Block<unsigned char> palette =
      takeBlock<unsigned char>(static_cast<std::size_t>(paletteBytes), "palette");
  bytes.read(palette.get(), paletteBytes, "the palette");
  if (header.pixelOffset < bytes.position())
    refuse(bytes, "pixels at byte " + std::to_string(header.pixelOffset) +
                      ", within the header or palette");
  long long gap = header.pixelOffset - bytes.position();
  bool sized = header.width <= kMaxImagePixels && header.height <= kMaxImagePixels;
  // Rows are padded to 4 bytes, but for the last one perhaps.
  long long needed =
      sized ? (header.width * header.bitsPerPixel + 31) / 32 * 4 * (header.height - 1) +
                  (header.width * header.bitsPerPixel + 7) / 8
            : 0;
  GreyPlane grey = newGreyPlane(image, header.width, header.height, needed, bytes.left() - gap);
  if (sizeOnly(image, header.width, header.height, width, height)) return nullptr;
  bytes.skip(gap, "the gap before the pixels");
  readBmpPixels(bytes, header, palette.get(), grey.get());
  *width = static_cast<int>(header.width);
  *height = static_cast<int>(header.height);
  return grey.release();
}

// ---------------------------------------------------------------------------
// TGA
// ---------------------------------------------------------------------------

namespace {

struct TgaHeader {
  int type;  // 1 colour-mapped, 2 true colour, 3 grey; +8 run-length coded
  long long width, height;
  int pixelBytes;
  bool topDown, rightToLeft;
  // The colour map: first index, entries, bytes an entry.
  long long mapFirst, mapLength;
  int mapBytes;
};

TgaHeader readTgaHeader(ByteReader& bytes) {
  const char* what = "the header";
  TgaHeader header{};
  unsigned idLength = bytes.byte(what);
  unsigned mapType = bytes.byte(what);
  header.type = static_cast<int>(bytes.byte(what));
  header.mapFirst = bytes.little16(what);
  header.mapLength = bytes.little16(what);
  unsigned mapBits = bytes.byte(what);
  bytes.skip(4, what);
  header.width = bytes.little16(what);
  header.height = bytes.little16(what);
  unsigned bits = bytes.byte(what);
  unsigned descriptor = bytes.byte(what);
  header.topDown = (descriptor & 0x20) != 0;
  header.rightToLeft = (descriptor & 0x10) != 0;
  header.pixelBytes = static_cast<int>((bits + 7) / 8);

  int base = header.type & 7;
  bool bitsFit = base == 1   ? bits == 8 || bits == 16
                 : base == 2 ? bits == 15 || bits == 16 || bits == 24 || bits == 32
                             : bits == 8 || bits == 16;
  if (!bitsFit)
    refuse(bytes, "a TGA of type " + std::to_string(header.type) + " with " + std::to_string(bits) +
                      "-bit pixels");
  if (base == 1 && mapType != 1) refuse(bytes, "a colour-mapped TGA without a colour map");
  bytes.skip(idLength, "the image identifier");
  if (mapType == 1) {
    if (mapBits != 15 && mapBits != 16 && mapBits != 24 && mapBits != 32)
      refuse(bytes, "a TGA colour map of " + std::to_string(mapBits) + "-bit entries");
    header.mapBytes = static_cast<int>((mapBits + 7) / 8);
  }
  return header;
}

// The grey of one stored pixel: 15 or 16 bits as 5 bits a colour, 24 and 32
// as blue, green, red (alpha ignored), grey as its first byte.
double tgaGrey(const unsigned char* pixel, int bytes, bool grey) {
  if (grey) return pixel[0] / 255.0;
  if (bytes == 2) {
    static const Channel fiveBits[3] = {channelOf(0x7c00), channelOf(0x03e0), channelOf(0x001f)};
    return packedGrey(fiveBits, littleEndian(pixel, 2));
  }
  return bgrGrey(pixel);
}

}  // namespace

double* readTga(const ImageFile& image, int* width, int* height) {
  ByteReader bytes(image);
  TgaHeader header = readTgaHeader(bytes);
  long long mapBytes = header.mapLength * header.mapBytes;
  Block<unsigned char> map =
      takeBlock<unsigned char>(static_cast<std::size_t>(mapBytes), "colour map");
  bytes.read(map.get(), mapBytes, "the colour map");

  // Run-length coded, a packet of up to 128 pixels takes a byte and a pixel.
  bool coded = header.type > 8;
  long long pixels = header.width * header.height;
  long long needed =
      coded ? (pixels + 127) / 128 * (1 + header.pixelBytes) : pixels * header.pixelBytes;
  GreyPlane grey = newGreyPlane(image, header.width, header.height, needed, bytes.left());
  if (sizeOnly(image, header.width, header.height, width, height)) return nullptr;

  int base = header.type & 7;
  unsigned char pixel[4];
  long long repeat = 0, literal = 0;  // pixels left in the current packet
  for (long long p = 0; p < pixels; ++p) {
    if (coded && repeat == 0 && literal == 0) {
      unsigned packet = bytes.byte("the pixels");
      (packet & 0x80 ? repeat : literal) = (packet & 0x7f) + 1;
      if (repeat > 0) bytes.read(pixel, header.pixelBytes, "the pixels");
    }
    if (repeat > 0)
      --repeat;
    else {
      bytes.read(pixel, header.pixelBytes, "the pixels");
      if (literal > 0) --literal;
    }
    double value = 0.0;
    if (base == 1) {
      long long index =
          static_cast<long long>(littleEndian(pixel, header.pixelBytes)) - header.mapFirst;
      if (index < 0 || index >= header.mapLength)
        refuse(bytes,
               "colour " + std::to_string(index + header.mapFirst) + " outside the colour map");
      value = tgaGrey(map.get() + index * header.mapBytes, header.mapBytes, false);
    } else {
      value = tgaGrey(pixel, header.pixelBytes, base == 3);
    }
    long long row = p / header.width, column = p % header.width;
    long long y = header.topDown ? row : header.height - 1 - row;
    long long x = header.rightToLeft ? header.width - 1 - column : column;
    grey[static_cast<std::size_t>(y * header.width + x)] = value;
  }
  if (repeat > 0 || literal > 0) refuse(bytes, "a run-length packet runs past the image");
  *width = static_cast<int>(header.width);
  *height = static_cast<int>(header.height);
  return grey.release();
}

}  // namespace kova
