// Helpers for tests that run the real kova binary in a temporary folder.
#ifndef KOVA_TESTS_SUPPORT_H
#define KOVA_TESTS_SUPPORT_H

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kova/kova.h"

namespace kovatest {

// The failure that `call` raises, as "<kind>: <message>" with the kind
// "input", "file" or "memory"; "" when it returns.
std::string kindName(kova::ErrorKind kind);
template <class Call>
std::string failureOf(Call call) {
  try {
    call();
  } catch (const kova::Error& error) {
    return kindName(error.kind()) + ": " + error.what();
  }
  return "";
}

// Runs `call` as the program would in a death test's child: a failure is
// printed as "kova: <message>" on standard error and ends it with status 1.
template <class Call>
void asProgram(Call call) {
  try {
    call();
  } catch (const kova::Error& error) {
    std::fprintf(stderr, "kova: %s\n", error.what());
    std::_Exit(1);
  }
}

// Lets this process take at most `bytes` more address space than it has
// (meant for the child of a death test, which keeps the limit to itself).
// False, with nothing changed, in a sanitizer build: its shadow memory
// needs the address space.
bool limitAddressSpace(std::size_t bytes);

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output
  std::string err;  // standard error
};

// A program started in folder `dir` (argv[0] looked up on PATH), with `env`
// entries ("NAME=value") added to the environment and its output captured.
class Started {
 public:
  Started(const std::string& dir, const std::vector<std::string>& argv,
          const std::vector<std::string>& env = {});
  ~Started();  // kills a program that is still running
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  // Waits until standard output holds `text`; false when the program ended
  // without printing it or `seconds` passed.
  bool waitForOutput(const std::string& text, int seconds = 120);
  void signal(int number);
  // Waits for the end of the program.
  RunResult finish();

 private:
  TempDir capture_;
  int pid_ = -1;
  int status_ = 0;
  bool ended_ = false;
};

// Runs `argv` to its end, as Started starts it.
RunResult run(const std::string& dir, const std::vector<std::string>& argv,
              const std::vector<std::string>& env = {});
// Runs the kova binary under test with `args`.
RunResult runKova(const std::string& dir, const std::vector<std::string>& args,
                  const std::vector<std::string>& env = {});
// Runs kova with the wall clock frozen at `clock` (faketime's -f syntax).
RunResult runKovaAtClock(const std::string& dir, const std::vector<std::string>& args,
                         const std::string& clock = "2026-01-01 00:00:00");

std::string kovaBinary();
std::string makeExampleBinary();  // writes samples from a planted dictionary
std::string dataDir();            // tests/data of the source tree

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
bool fileExists(const std::string& path);
// The names in folder `path`, sorted.
std::vector<std::string> folderListing(const std::string& path);
std::vector<std::string> lines(const std::string& text);
std::vector<std::string> words(const std::string& text);

// A .npy file: magic, version (1, 2 or 3), the little-endian header length,
// the header dictionary padded with blanks and a line feed to a multiple of
// 64 bytes, then `data`.
std::string npyFile(const std::string& dictionary, const std::string& data, int version = 1);
// The bytes of `values` as they lie in memory (little-endian here).
template <class T>
std::string bytesOf(const std::vector<T>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

// The "Train Decode Time is ... seconds." line with the time replaced by <any>.
std::string maskTime(const std::string& out);

}  // namespace kovatest

#endif
