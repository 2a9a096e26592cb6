// An output file of the library's writers, which owns everything it makes.
#ifndef KOVA_OUTPUT_FILE_H
#define KOVA_OUTPUT_FILE_H

#include <cstdio>
#include <string>

namespace kova {

// A regular output file is written to a temporary "<name>.kova-XXXXXX" in
// its folder and renamed over its name only after every byte reached the
// disk, so a reader of the name sees the old file or the complete new one.
// Pipes, devices and names under /dev or /proc are written directly. The
// folder is opened once and every later step is taken relative to it, so
// that what was checked is what is written. A temporary that was not
// committed is removed by the destructor, whichever way the writer leaves:
// there is no list of files in progress, and outputs written by several
// threads at once do not meet.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Opens `path` for writing: an existing regular file or a new name
  // through a temporary (keeping an existing file's mode, and refusing a
  // file that may not be written), a file in a folder that takes no new
  // name in place, anything else directly. A symbolic link is followed to
  // where it leads (also to a name that does not exist yet), except a link
  // in a sticky, world-writable folder that belongs to neither this user nor
  // the folder's owner: that fails with ErrorKind::File, "cannot write
  // <what> <path>: <why>". False with errno set when the file cannot be
  // opened.
  bool open(const char* path, const char* what);
  std::FILE* stream() const { return file_; }
  // Closes the file and, for a temporary, renames it over the target. False,
  // with errno set, when an earlier write failed (`writeFailed`), the stream
  // holds an error, or flushing, syncing, closing or renaming failed; the
  // temporary is then removed and an earlier file left as it was.
  bool commit(bool writeFailed);
  // commit(), failing with ErrorKind::File, "cannot write <what> <path>:
  // <reason>", when the file is not whole.
  void commitOrFail(bool writeFailed, const char* path, const char* what);

 private:
  bool openTemporary(const std::string& leaf, unsigned mode);
  bool openDirectly(const std::string& leaf, const char* path, const char* what);
  void removeTemporary();
  void closeFolder();

  std::FILE* file_ = nullptr;
  int folder_ = -1;        // the target's folder, while the file is open
  std::string temporary_;  // the temporary's name in it; "" for none
  std::string leaf_;       // the target's name in it
  int watch_ = -1;         // the temporary's token with the OutputWatcher
};

}  // namespace kova

#endif  // KOVA_OUTPUT_FILE_H
