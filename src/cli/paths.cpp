// The files a command names, checked before anything is read: no output
// overwrites an input or another output, every output can be written, and
// every input can be read more than once.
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

[[noreturn]] void cannotWrite(const NamedPath& output, const std::string& reason) {
  fail(ErrorKind::File, std::string("cannot write ") + output.what + " " + output.path + ": " + reason);
}

// A symbolic link in a sticky, world-writable folder (such as /tmp) that
// belongs to neither this user nor the folder's owner may have been planted
// by anyone, to have this run overwrite the file it points to. The kernel's
// protected_symlinks setting refuses to follow such a link; so does kova,
// whatever that setting is.
void refuseForeignLink(const NamedPath& output) {
  struct stat link, folder;
  std::string folderPath = folderOf(output.path);
  if (lstat(output.path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return;
  if (stat(folderPath.c_str(), &folder) != 0) return;
  bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
  if (!shared || link.st_uid == geteuid() || link.st_uid == folder.st_uid) return;
  cannotWrite(output, "it is a symbolic link of user " + std::to_string(link.st_uid) +
                          " in the sticky, world-writable folder " + folderPath + " (owned by user " +
                          std::to_string(folder.st_uid) +
                          "), which anyone may have planted to have another file overwritten; "
                          "remove it or write elsewhere");
}

}  // namespace

std::string overlappingPaths(const std::vector<NamedPath>& inputs,
                             const std::vector<NamedPath>& outputs) {
  std::vector<FileIdentity> inputIds(inputs.size()), outputIds(outputs.size());
  std::vector<bool> inputKnown(inputs.size()), outputKnown(outputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) inputKnown[i] = identify(inputs[i].path, inputIds[i]);
  for (std::size_t o = 0; o < outputs.size(); ++o) {
    outputKnown[o] = identify(outputs[o].path, outputIds[o]);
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
  refuseForeignLink(output);
  const char* path = output.path.c_str();
  struct stat status;
  if (stat(path, &status) == 0) {
    if (S_ISDIR(status.st_mode)) cannotWrite(output, std::strerror(EISDIR));
    if (access(path, W_OK) != 0) cannotWrite(output, std::strerror(errno));
    return;
  }
  if (errno != ENOENT) cannotWrite(output, std::strerror(errno));
  // A new name: its folder must exist and take new files.
  if (access(folderOf(output.path).c_str(), W_OK | X_OK) != 0)
    cannotWrite(output, std::strerror(errno));
}

void requireRegularFile(const std::string& path, const std::string& why) {
  if (const char* kind = specialFileKind(path.c_str()))
    fail(path + ": is a " + kind + ", not a regular file (" + why + ")");
}

}  // namespace kova
