// Standard input as a sample file: copied once into a temporary file that
// has no name, so that it can be read twice (counted, then read) and is
// gone however the program ends.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli.h"
#include "kova/kova.h"

namespace kova {

namespace {

// A new file in `folder` without a name: O_TMPFILE, or where the file
// system has none, a named file removed at once (with the interrupts held
// back, so that no name is left behind).
int namelessFile(const std::string& folder) {
  int descriptor = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (descriptor >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
    return descriptor;
  std::string pattern = folder + "/kova-input-XXXXXX";
  sigset_t interrupts, previous;
  sigemptyset(&interrupts);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interrupts, signal);
  sigprocmask(SIG_BLOCK, &interrupts, &previous);
  descriptor = mkstemp(&pattern[0]);
  if (descriptor >= 0) unlink(pattern.c_str());
  int reason = errno;
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  errno = reason;
  return descriptor;
}

bool writeAll(int descriptor, const char* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t written = write(descriptor, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

[[noreturn]] void failToKeep(int descriptor, const std::string& problem) {
  int reason = errno;
  if (descriptor >= 0) close(descriptor);
  fail(ErrorKind::File, problem + ": " + std::strerror(reason));
}

}  // namespace

std::FILE* spoolStandardInput() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string folder = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  std::string keeping = "cannot keep standard input in a temporary file in " + folder;
  int descriptor = namelessFile(folder);
  if (descriptor < 0) failToKeep(descriptor, keeping);
  const std::size_t kBlockBytes = 1 << 20;
  char* block = static_cast<char*>(allocate(kBlockBytes, 1, "input buffer"));
  for (;;) {
    ssize_t got = read(STDIN_FILENO, block, kBlockBytes);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      std::free(block);
      failToKeep(descriptor, "cannot read standard input");
    }
    if (got == 0) break;
    if (!writeAll(descriptor, block, static_cast<std::size_t>(got))) {
      if (errno == 0) errno = ENOSPC;
      std::free(block);
      failToKeep(descriptor, keeping);
    }
  }
  std::free(block);
  std::FILE* file = lseek(descriptor, 0, SEEK_SET) == 0 ? fdopen(descriptor, "r") : nullptr;
  if (file == nullptr) failToKeep(descriptor, keeping);
  return file;
}

}  // namespace kova
