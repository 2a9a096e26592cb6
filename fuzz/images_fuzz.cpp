// libFuzzer target for the image readers, every format at once.
//
// The input is the file. Whatever it holds, readLuminance either fails with
// a kova::Error or returns a picture within the pixel limit whose every
// value lies in [0, 1]. The checksums of a PNG's chunks are set right before
// the file is written, so that the mutations reach past libpng's check of
// them. The tests replay fuzz/images/corpus and fuzz/images/regressions
// through the same function.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kova/kova.h"

namespace {

// One in-memory file, rewritten for every input; its /proc path opens it
// afresh like any file name.
const std::string& inputPath(const std::string& bytes) {
  static int descriptor = memfd_create("kova-fuzz-image", 0);
  static std::string path = "/proc/self/fd/" + std::to_string(descriptor);
  if (descriptor < 0 || ftruncate(descriptor, 0) != 0 ||
      pwrite(descriptor, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
    std::abort();
  return path;
}

std::uint32_t bigEndian(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Every whole chunk after the signature gets the CRC of its type and data.
void fixPngChecksums(std::string& bytes) {
  if (bytes.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0) return;
  std::size_t at = 8;
  while (at + 12 <= bytes.size()) {
    std::uint32_t length = bigEndian(bytes, at);
    if (length > bytes.size() - at - 12) return;
    const Bytef* typeAndData = reinterpret_cast<const Bytef*>(bytes.data() + at + 4);
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, typeAndData, length + 4));
    for (std::size_t i = 0; i < 4; ++i)
      bytes[at + 8 + length + i] = static_cast<char>(crc >> (24 - 8 * i));
    at += 12 + length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  fixPngChecksums(bytes);
  int width = 0, height = 0;
  double* grey = nullptr;
  try {
    grey = kova::readLuminance(inputPath(bytes).c_str(), &width, &height);
  } catch (const kova::Error&) {
    return 0;
  }
  if (width < 1 || height < 1 || static_cast<long long>(width) * height > kova::kMaxImagePixels)
    std::abort();
  for (long long p = 0; p < static_cast<long long>(width) * height; ++p)
    if (!(grey[p] >= 0.0 && grey[p] <= 1.0)) std::abort();
  std::free(grey);
  return 0;
}
