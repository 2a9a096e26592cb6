// Output files that appear whole or not at all, and their clean-up when a
// run is interrupted.
//
// A regular output file is written to a temporary file beside it and renamed
// over it only once every byte is on disk, so a reader of the name sees the
// old file or the complete new one, never a part. At most one output file
// is written at a time; its temporary name is kept where a signal handler
// can reach it.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kova.h"

namespace kova {

namespace {

// The output in progress: its temporary file and the name it will take.
// temporaryInProgress is set only while the temporary exists.
char temporaryName[PATH_MAX];
std::string targetName;
volatile std::sig_atomic_t temporaryInProgress = 0;

// Keeps the interrupts back while the temporary is created or renamed,
// so that the handler never sees a temporary that is not on record.
sigset_t holdInterrupts() {
  sigset_t interrupts, previous;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  sigaddset(&interrupts, SIGHUP);
  sigprocmask(SIG_BLOCK, &interrupts, &previous);
  return previous;
}

void releaseInterrupts(const sigset_t& previous) { sigprocmask(SIG_SETMASK, &previous, nullptr); }

// The mode a new file gets from fopen: 0666 less the umask.
mode_t newFileMode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// "<target>.kova-XXXXXX" beside the target, or "<folder>/.kova-XXXXXX" when
// the target's own name leaves no room for the suffix.
std::string temporaryPattern(const std::string& target) {
  const std::string suffix = ".kova-XXXXXX";
  std::size_t slash = target.rfind('/');
  std::size_t folderLength = slash == std::string::npos ? 0 : slash + 1;
  if (target.size() - folderLength + suffix.size() <= NAME_MAX) return target + suffix;
  return target.substr(0, folderLength) + suffix;
}

// Creates the temporary with `mode` and opens it; nullptr with errno set on
// failure.
std::FILE* openTemporary(const std::string& target, mode_t mode) {
  std::string pattern = temporaryPattern(target);
  if (pattern.size() >= sizeof temporaryName) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  sigset_t previous = holdInterrupts();
  std::memcpy(temporaryName, pattern.c_str(), pattern.size() + 1);
  int descriptor = mkstemp(temporaryName);
  if (descriptor >= 0) temporaryInProgress = 1;
  releaseInterrupts(previous);
  if (descriptor < 0) return nullptr;

  std::FILE* file = nullptr;
  if (fchmod(descriptor, mode) == 0) file = fdopen(descriptor, "w");
  if (file == nullptr) {
    int reason = errno;
    close(descriptor);
    discardOutputInProgress();
    errno = reason;
    return nullptr;
  }
  targetName = target;
  return file;
}

// The file a regular, existing `path` really is (through symbolic links).
std::string resolved(const char* path) {
  char* real = realpath(path, nullptr);
  if (real == nullptr) return path;
  std::string name = real;
  std::free(real);
  return name;
}

// Names under /dev and /proc stand for devices and open descriptors
// (/dev/stdout, /dev/fd/3), also when they lead to a regular file: such a
// file is written in place, never replaced.
bool namesDeviceOrDescriptor(const char* path) {
  return std::strncmp(path, "/dev/", 5) == 0 || std::strncmp(path, "/proc/", 6) == 0;
}

// Keeps the first failure: clears `safe` and takes errno as the reason.
void noteFailure(bool& safe, int& reason) {
  if (!safe) return;
  safe = false;
  reason = errno;
}

void onInterrupt(int signal) {
  discardOutputInProgress();
  // The handler was reset to the default on entry: the signal ends the
  // process as soon as it is unblocked, when this handler returns.
  raise(signal);
}

}  // namespace

std::FILE* openOutput(const char* path) {
  if (namesDeviceOrDescriptor(path)) return std::fopen(path, "w");
  struct stat status;
  if (stat(path, &status) == 0) {
    if (!S_ISREG(status.st_mode)) return std::fopen(path, "w");
    // Renaming would replace a file that may not be written: refuse as
    // opening it would.
    if (access(path, W_OK) != 0) return nullptr;
    std::FILE* file = openTemporary(resolved(path), status.st_mode & 07777);
    // A folder that takes no new file still lets its files be rewritten.
    return file != nullptr ? file : std::fopen(path, "w");
  }
  struct stat link;
  if (errno != ENOENT || lstat(path, &link) == 0) return std::fopen(path, "w");
  return openTemporary(path, newFileMode());
}

bool finishOutput(std::FILE* file, bool writeFailed) {
  int reason = errno;
  bool safe = !writeFailed && !std::ferror(file);
  if (safe && std::fflush(file) != 0) noteFailure(safe, reason);
  if (safe && temporaryInProgress && fsync(fileno(file)) != 0) noteFailure(safe, reason);
  if (std::fclose(file) != 0) noteFailure(safe, reason);
  if (temporaryInProgress) {
    sigset_t previous = holdInterrupts();
    if (safe && std::rename(temporaryName, targetName.c_str()) != 0) noteFailure(safe, reason);
    if (safe)
      temporaryInProgress = 0;
    else
      discardOutputInProgress();
    releaseInterrupts(previous);
  }
  errno = reason;
  return safe;
}

void finishOutputOrFail(std::FILE* file, bool writeFailed, const char* path, const char* what) {
  if (!finishOutput(file, writeFailed))
    fail(ErrorKind::File, std::string("cannot write ") + what + " " + path + ": " + std::strerror(errno));
}

void discardOutputInProgress() {
  if (!temporaryInProgress) return;
  unlink(temporaryName);
  temporaryInProgress = 0;
}

void removeOutputOnInterrupt() {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action, previous;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onInterrupt;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    // A signal that the caller chose to ignore (nohup, a background job)
    // stays ignored.
    if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
}

const char* specialFileKind(const char* path) {
  struct stat status;
  if (stat(path, &status) != 0 || S_ISREG(status.st_mode)) return nullptr;
  if (S_ISDIR(status.st_mode)) return "folder";
  if (S_ISFIFO(status.st_mode)) return "pipe";
  if (S_ISSOCK(status.st_mode)) return "socket";
  return "device";
}

}  // namespace kova
