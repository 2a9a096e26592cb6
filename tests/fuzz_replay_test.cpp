// Every seed of the fuzz target and every input it once failed on goes
// through the fuzz target again; a crash, leak or mismatch stops the test
// (under the sanitizer build, with a report).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

TEST(FuzzInputs, PassThroughTheFuzzTarget) {
  int replayed = 0;
  for (const char* folder : {"corpus", "regressions"}) {
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(KOVA_FUZZ_INPUTS) / folder)) {
      if (entry.path().extension() == ".md") continue;
      SCOPED_TRACE(entry.path().string());
      std::string input = kovatest::readFile(entry.path().string());
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
      ++replayed;
    }
  }
  EXPECT_GT(replayed, 0);
}

}  // namespace
