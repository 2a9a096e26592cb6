// The files a command names, checked before anything is read: no output
// overwrites an input or another output, every output can be written, and
// every input can be read more than once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "kova/kova.h"

namespace kova {

namespace {

// The folder that holds `path` ("." for a bare name).
std::string folderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Which file a path stands for: an existing file by its device and inode,
// a new name by its folder's device and inode and the name in it (by the
// path itself when even the folder is missing).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;  // "" for an existing file
};

bool operator==(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.name == b.name;
}

// False for devices, pipes and folders: nothing is replaced there, and
// several outputs may go to one device (/dev/null, a terminal).
bool identify(const std::string& path, FileIdentity& identity) {
  struct stat status;
  if (stat(path.c_str(), &status) == 0) {
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    return S_ISREG(status.st_mode);
  }
  std::size_t slash = path.rfind('/');
  identity.name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (stat(folderOf(path).c_str(), &status) == 0) {
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
  } else {
    identity.name = path;
  }
  return true;
}

std::string named(const NamedPath& file) { return file.name + " " + file.path; }

// Whether the existing file at `path` can be written at any offset: a
// regular file can, a pipe or socket cannot, a device is asked (opened
// without waiting and without becoming the terminal of this process).
bool takesSeeks(const char* path, const struct stat& status) {
  if (S_ISREG(status.st_mode)) return true;
  if (!S_ISCHR(status.st_mode) && !S_ISBLK(status.st_mode)) return false;
  int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return true;  // left to the writer to report
  bool seeks = lseek(fd, 0, SEEK_CUR) >= 0;
  close(fd);
  return seeks;
}

[[noreturn]] void cannotWrite(const NamedPath& output, const std::string& reason) {
  fail(ErrorKind::File,
       std::string("cannot write ") + output.what + " " + output.path + ": " + reason);
}

}  // namespace

std::string overlappingPaths(const std::vector<NamedPath>& inputs,
                             const std::vector<NamedPath>& outputs) {
  for (const std::vector<NamedPath>* files : {&inputs, &outputs})
    for (const NamedPath& file : *files)
      if (file.path.empty()) return file.name + " is an empty name, which names no file";
  std::vector<FileIdentity> inputIds(inputs.size()), outputIds(outputs.size());
  std::vector<bool> inputKnown(inputs.size()), outputKnown(outputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i)
    inputKnown[i] = identify(inputs[i].path, inputIds[i]);
  for (std::size_t o = 0; o < outputs.size(); ++o) {
    // An output is known by where it will be written: through a dangling
    // link, that is the name the link leads to.
    outputKnown[o] = identify(outputDestination(outputs[o].path.c_str()), outputIds[o]);
    if (!outputKnown[o]) continue;
    for (std::size_t i = 0; i < inputs.size(); ++i)
      if (inputKnown[i] && outputIds[o] == inputIds[i])
        return named(outputs[o]) + " is the same file as " + named(inputs[i]) +
               ": an output must not overwrite an input";
    for (std::size_t other = 0; other < o; ++other)
      if (outputKnown[other] && outputIds[o] == outputIds[other])
        return named(outputs[other]) + " and " + named(outputs[o]) +
               " are the same file: one output would overwrite the other";
  }
  return "";
}

void checkOutputPath(const NamedPath& output) {
  std::string planted = plantedLinkProblem(output.path.c_str());
  if (!planted.empty()) cannotWrite(output, planted);
  // Through a dangling link, the name it leads to is the one created.
  std::string destination = outputDestination(output.path.c_str());
  const char* path = destination.c_str();
  struct stat status;
  if (stat(path, &status) == 0) {
    if (S_ISDIR(status.st_mode)) cannotWrite(output, std::strerror(EISDIR));
    if (access(path, W_OK) != 0) cannotWrite(output, std::strerror(errno));
    if (outputFormat(output.path.c_str()) == FileFormat::Npz && !takesSeeks(path, status))
      cannotWrite(output, "a .npz archive is written with seeks, which a " +
                              std::string(S_ISCHR(status.st_mode) ? "device" : "pipe") +
                              " cannot take: write it to a regular file");
    return;
  }
  if (errno != ENOENT) cannotWrite(output, std::strerror(errno));
  // A new name: its folder must exist and take new files.
  if (access(folderOf(destination).c_str(), W_OK | X_OK) != 0)
    cannotWrite(output, std::strerror(errno));
}

void requireRegularFile(const std::string& path, const std::string& why) {
  if (const char* kind = specialFileKind(path.c_str()))
    fail(path + ": is a " + kind + ", not a regular file (" + why + ")");
}

}  // namespace kova
