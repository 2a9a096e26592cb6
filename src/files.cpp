// Output files that appear whole or not at all, and their clean-up when a
// run is interrupted.
//
// A regular output file is written to a temporary file beside it and renamed
// over it only once every byte is on disk, so a reader of the name sees the
// old file or the complete new one, never a part. At most one output file
// is written at a time; its folder and temporary name are kept where a
// signal handler can reach them.
#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "internal.h"
#include "kova/kova.h"

namespace kova {

namespace {

// The output in progress: the folder it goes to (an open descriptor), the
// temporary's name and the target's name in that folder. Names are taken
// relative to the folder, so that a path close to PATH_MAX still has room
// for its temporary. temporaryInProgress is set only while the temporary
// exists.
int temporaryFolder = -1;
char temporaryName[NAME_MAX + 1];
char targetLeaf[NAME_MAX + 1];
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

// "<leaf>.kova-" beside the target, or ".kova-" when the target's own name
// leaves no room for the suffix; six random characters follow.
std::string temporaryPrefix(const std::string& leaf) {
  const std::string suffix = ".kova-";
  if (leaf.size() + suffix.size() + 6 <= NAME_MAX) return leaf + suffix;
  return suffix;
}

// Six letters and digits, new at every call.
std::string randomTag() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long long mix = static_cast<unsigned long long>(now.tv_nsec) * 0x9E3779B97F4A7C15ull ^
                             static_cast<unsigned long long>(getpid());
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(mix >>= 8);
  }
  std::string tag;
  for (unsigned char byte : bytes) tag += kAlphabet[byte % (sizeof kAlphabet - 1)];
  return tag;
}

// Creates a new file "<prefix>XXXXXX" in `folder` (a descriptor) and
// records it as the temporary in progress; -1 with errno set on failure.
int createTemporary(int folder, const std::string& prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix + randomTag();
    sigset_t previous = holdInterrupts();
    int descriptor = openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor >= 0) {
      std::memcpy(temporaryName, name.c_str(), name.size() + 1);
      temporaryFolder = folder;
      temporaryInProgress = 1;
    }
    releaseInterrupts(previous);
    if (descriptor >= 0 || errno != EEXIST) return descriptor;
  }
  return -1;
}

// Creates the temporary beside `target` with `mode` and opens it; nullptr
// with errno set on failure.
std::FILE* openTemporary(const std::string& target, mode_t mode) {
  std::size_t slash = target.rfind('/');
  std::string folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  std::string leaf = slash == std::string::npos ? target : target.substr(slash + 1);
  if (leaf.empty() || leaf.size() > NAME_MAX) {
    errno = leaf.empty() ? EISDIR : ENAMETOOLONG;
    return nullptr;
  }
  int folder = open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return nullptr;
  int descriptor = createTemporary(folder, temporaryPrefix(leaf));
  if (descriptor < 0) {
    int reason = errno;
    close(folder);
    errno = reason;
    return nullptr;
  }
  std::FILE* file = nullptr;
  if (fchmod(descriptor, mode) == 0) file = fdopen(descriptor, "w");
  if (file == nullptr) {
    int reason = errno;
    close(descriptor);
    discardOutputInProgress();
    errno = reason;
    return nullptr;
  }
  std::memcpy(targetLeaf, leaf.c_str(), leaf.size() + 1);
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

// The folder refuses new names (no write permission, a read-only folder)
// but may still let an existing file be rewritten. Any other failure to
// make the temporary (a full disk, no free inode) would fail the same way,
// or worse, half-way through a rewrite in place.
bool refusesNewNames(int reason) { return reason == EACCES || reason == EPERM || reason == EROFS; }

// Keeps the first failure: clears `safe` and takes errno as the reason.
void noteFailure(bool& safe, int& reason) {
  if (!safe) return;
  safe = false;
  reason = errno;
}

void closeTemporaryFolder() {
  if (temporaryFolder < 0) return;
  close(temporaryFolder);
  temporaryFolder = -1;
}

void onInterrupt(int signal) {
  discardOutputInProgress();
  // The handler was reset to the default on entry: the signal ends the
  // process as soon as it is unblocked, when this handler returns.
  raise(signal);
}

}  // namespace

std::FILE* openOutput(const char* path) {
  // What the caller printed so far reaches standard output before the file
  // does, which may be standard output itself (/dev/stdout).
  std::fflush(stdout);
  if (namesDeviceOrDescriptor(path)) return std::fopen(path, "w");
  struct stat status;
  if (stat(path, &status) == 0) {
    if (!S_ISREG(status.st_mode)) return std::fopen(path, "w");
    // Renaming would replace a file that may not be written: refuse as
    // opening it would.
    if (access(path, W_OK) != 0) return nullptr;
    std::FILE* file = openTemporary(resolved(path), status.st_mode & 07777);
    if (file != nullptr || !refusesNewNames(errno)) return file;
    return std::fopen(path, "w");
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
    if (safe && renameat(temporaryFolder, temporaryName, temporaryFolder, targetLeaf) != 0)
      noteFailure(safe, reason);
    if (safe) {
      temporaryInProgress = 0;
      closeTemporaryFolder();
    } else {
      discardOutputInProgress();
    }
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
  unlinkat(temporaryFolder, temporaryName, 0);
  temporaryInProgress = 0;
  closeTemporaryFolder();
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
