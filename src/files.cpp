// Output files that appear whole or not at all (OutputFile), and where an
// output named by a path really goes.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "internal.h"
#include "kova/kova.h"
#include "output_file.h"

namespace kova {

namespace {

// The program's watcher of temporaries, if it installed one.
std::atomic<OutputWatcher*> outputWatcher{nullptr};

// Blocks every signal on the calling thread while it lives, so that a
// temporary is on the watcher's record whenever a handler on this thread
// can see it.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

// The folder that holds `path` ("." for a bare name) and the name in it.
std::string folderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string leafOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The process's umask, read from /proc/self/status where the kernel tells
// it: setting it to read it back would, for that moment, give the files
// that other threads create the wrong mode.
mode_t currentUmask() {
  if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status) != nullptr)
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(status);
    if (found) return static_cast<mode_t>(mask);
  }
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// The mode a new file gets from fopen: 0666 less the umask.
mode_t newFileMode() { return 0666 & ~currentUmask(); }

// "<leaf>.kova-" beside the target, or ".kova-" when the target's own name
// leaves no room for the suffix; six random characters follow.
std::string temporaryPrefix(const std::string& leaf) {
  std::string suffix = ".kova-";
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

// Closes the descriptor it holds when it goes.
struct ClosingDescriptor {
  int descriptor;
  ~ClosingDescriptor() {
    if (descriptor >= 0) close(descriptor);
  }
};

// Why following the link `leaf` in `folder` (a descriptor of the folder at
// `folderPath`) may write where someone else chose: a symbolic link in a
// sticky, world-writable folder (such as /tmp) that belongs to neither this
// user nor the folder's owner may have been planted by anyone, to have this
// run overwrite the file it points to. The kernel's protected_symlinks
// setting refuses to follow such a link; so does kova, whatever that setting
// is. "" when the link may be followed.
std::string foreignLink(int folder, const std::string& folderPath, const struct stat& link) {
  struct stat owner;
  if (fstat(folder, &owner) != 0) return "";
  bool shared = (owner.st_mode & S_ISVTX) != 0 && (owner.st_mode & S_IWOTH) != 0;
  if (!shared || link.st_uid == geteuid() || link.st_uid == owner.st_uid) return "";
  return "it is a symbolic link of user " + std::to_string(link.st_uid) +
         " in the sticky, world-writable folder " + folderPath + " (owned by user " +
         std::to_string(owner.st_uid) +
         "), which anyone may have planted to have another file overwritten; remove it or write "
         "elsewhere";
}

// Where an output named `path` goes: `path` itself, or the name its chain of
// symbolic links ends at (which may not exist yet), each link looked at
// through a descriptor of its folder. Stops at the first link that may not
// be followed, with the reason in *refusal.
std::string followLinks(const std::string& path, std::string* refusal) {
  std::string current = path;
  for (int hop = 0; hop < 40; ++hop) {
    std::string folderPath = folderOf(current), leaf = leafOf(current);
    int folder = open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return current;
    ClosingDescriptor closing{folder};
    struct stat link;
    if (leaf.empty() || fstatat(folder, leaf.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(link.st_mode))
      return current;
    *refusal = foreignLink(folder, folderPath, link);
    if (!refusal->empty()) return current;
    char target[PATH_MAX];
    ssize_t length = readlinkat(folder, leaf.c_str(), target, sizeof target - 1);
    if (length <= 0) return current;
    std::string next(target, static_cast<std::size_t>(length));
    if (next[0] == '/') {
      current = next;
    } else {
      current = folderPath;
      current += '/';
      current += next;
    }
  }
  return current;  // a loop: opening it fails with ELOOP
}

}  // namespace

void watchOutputs(OutputWatcher* watcher) { outputWatcher.store(watcher); }

std::string outputDestination(const char* path) {
  std::string refusal;
  return followLinks(path, &refusal);
}

std::string plantedLinkProblem(const char* path) {
  std::string refusal;
  followLinks(path, &refusal);
  return refusal;
}

OutputFile::~OutputFile() {
  if (file_ != nullptr) std::fclose(file_);
  removeTemporary();
  closeFolder();
}

bool OutputFile::open(const char* path, const char* what) {
  // What the caller printed so far reaches standard output before the file
  // does, which may be standard output itself (/dev/stdout).
  std::fflush(stdout);
  if (namesDeviceOrDescriptor(path)) {
    file_ = std::fopen(path, "w");
    return file_ != nullptr;
  }
  std::string refusal;
  std::string target = followLinks(path, &refusal);
  if (!refusal.empty())
    fail(ErrorKind::File, std::string("cannot write ") + what + " " + path + ": " + refusal);
  std::string leaf = leafOf(target);
  if (leaf.empty() || leaf.size() > NAME_MAX) {
    errno = leaf.empty() ? EISDIR : ENAMETOOLONG;
    return false;
  }
  folder_ = ::open(folderOf(target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder_ < 0) return false;
  leaf_ = leaf;
  struct stat status;
  if (fstatat(folder_, leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    // A new name.
    if (errno != ENOENT) return false;
    return openTemporary(leaf, newFileMode());
  }
  if (!S_ISREG(status.st_mode)) return openDirectly(leaf, path, what);
  // Renaming would replace a file that may not be written: refuse as
  // opening it would.
  if (faccessat(folder_, leaf.c_str(), W_OK, 0) != 0) return false;
  if (openTemporary(leaf, status.st_mode & 07777) || !refusesNewNames(errno))
    return file_ != nullptr;
  return openDirectly(leaf, path, what);
}

bool OutputFile::openTemporary(const std::string& leaf, unsigned mode) {
  std::string prefix = temporaryPrefix(leaf);
  int descriptor = -1;
  for (int attempt = 0; attempt < 100 && descriptor < 0; ++attempt) {
    std::string name = prefix + randomTag();
    SignalsHeld held;
    descriptor = openat(folder_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor >= 0) {
      temporary_ = name;
      OutputWatcher* watcher = outputWatcher.load();
      if (watcher != nullptr) watch_ = watcher->created(folder_, name.c_str());
    } else if (errno != EEXIST) {
      return false;
    }
  }
  if (descriptor < 0) return false;
  if (fchmod(descriptor, static_cast<mode_t>(mode)) == 0) file_ = fdopen(descriptor, "w");
  if (file_ == nullptr) {
    int reason = errno;
    close(descriptor);
    removeTemporary();
    errno = reason;
    return false;
  }
  return true;
}

// A pipe, a device, or a file in a folder that takes no new name: written
// where it is. A symbolic link put in its place since it was looked at is
// not followed.
bool OutputFile::openDirectly(const std::string& leaf, const char* path, const char* what) {
  int descriptor =
      openat(folder_, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (descriptor < 0 && errno == ELOOP) {
    std::string refusal = plantedLinkProblem(path);
    if (!refusal.empty())
      fail(ErrorKind::File, std::string("cannot write ") + what + " " + path + ": " + refusal);
    errno = ELOOP;
  }
  if (descriptor < 0) return false;
  file_ = fdopen(descriptor, "w");
  if (file_ == nullptr) close(descriptor);
  return file_ != nullptr;
}

bool OutputFile::commit(bool writeFailed) {
  int reason = errno;
  bool safe = !writeFailed && !std::ferror(file_);
  bool temporary = !temporary_.empty();
  if (safe && std::fflush(file_) != 0) noteFailure(safe, reason);
  if (safe && temporary && fsync(fileno(file_)) != 0) noteFailure(safe, reason);
  if (std::fclose(file_) != 0) noteFailure(safe, reason);
  file_ = nullptr;
  if (temporary) {
    // The rename replaces whatever stands at the name now, a link planted
    // there included, without following it.
    SignalsHeld held;
    if (safe && renameat(folder_, temporary_.c_str(), folder_, leaf_.c_str()) != 0)
      noteFailure(safe, reason);
    if (safe) {
      temporary_.clear();
      OutputWatcher* watcher = outputWatcher.load();
      if (watcher != nullptr && watch_ >= 0) watcher->removed(watch_);
      watch_ = -1;
    } else {
      removeTemporary();
    }
  }
  closeFolder();
  errno = reason;
  return safe;
}

void OutputFile::commitOrFail(bool writeFailed, const char* path, const char* what) {
  if (!commit(writeFailed))
    fail(ErrorKind::File,
         std::string("cannot write ") + what + " " + path + ": " + std::strerror(errno));
}

void OutputFile::removeTemporary() {
  if (temporary_.empty()) return;
  SignalsHeld held;
  unlinkat(folder_, temporary_.c_str(), 0);
  temporary_.clear();
  OutputWatcher* watcher = outputWatcher.load();
  if (watcher != nullptr && watch_ >= 0) watcher->removed(watch_);
  watch_ = -1;
}

void OutputFile::closeFolder() {
  if (folder_ < 0) return;
  close(folder_);
  folder_ = -1;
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
