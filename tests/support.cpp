/*
 * Runs a program as a child process and collects its exit status and output, with the file, text
 * and .npy helpers that tests need around it. The constructor of Started forks, redirects the
 * child's output into files in its own temporary folder and executes the program. The parent then
 * polls those files or waits for the end, and finish() turns the wait status and the files into a
 * RunResult. run() does this in one step, and runKova and runKovaAtClock only build the argument
 * list and environment for it. A child is reaped once; ended_ records that, and pid_ must not be
 * used afterwards.
 */
#include "support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace kovatest {

std::string kindName(kova::ErrorKind kind) {
  switch (kind) {
    case kova::ErrorKind::Input:
      return "input";
    case kova::ErrorKind::File:
      return "file";
    case kova::ErrorKind::Memory:
      return "memory";
  }
  // Reached only by a value outside the three kinds above.
  return "?";
}

bool limitAddressSpace(std::size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  (void)bytes;
  return false;
#else
  // The first field of statm: the address space in use, in pages.
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  if (!(statm >> pages)) return false;
  struct rlimit limit;
  // RLIMIT_AS counts the whole address space, so the present use is added: 1000 pages of 4096
  // bytes with 1048576 more gives 5144576. The hard limit drops too, so an unprivileged process
  // cannot raise it again.
  limit.rlim_cur = limit.rlim_max = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + bytes;
  return setrlimit(RLIMIT_AS, &limit) == 0;
#endif
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kova-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

TempDir::~TempDir() {
  // With an error code, remove_all reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Started::Started(const std::string& dir, const std::vector<std::string>& argv,
                 const std::vector<std::string>& env) {
  std::string outPath = capture_ / "stdout";
  std::string errPath = capture_ / "stderr";
  pid_ = fork();
  if (pid_ == 0) {
    // _exit ends the child without flushing stdio buffers or running exit handlers copied from the
    // parent. Status 126 means the folder could not be entered, 127 that the program could not be
    // executed.
    if (chdir(dir.c_str()) != 0) _exit(126);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    close(out);
    close(err);
    // putenv stores the pointer itself; the strings in env stay alive until execvp replaces the
    // process.
    for (const std::string& entry : env) putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
}

Started::~Started() {
  if (ended_) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, &status_, 0);
}

bool Started::waitForOutput(const std::string& text, int seconds) {
  // One tick sleeps 10 ms, so the default 120 seconds makes 12000 ticks; time spent reading comes
  // on top.
  for (int tick = 0; tick < seconds * 100; ++tick) {
    if (readFile(capture_ / "stdout").find(text) != std::string::npos) return true;
    // WNOHANG makes waitpid return 0 while the child still runs.
    if (!ended_ && waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    // Read again, since the program may have printed the text between the first read and its end.
    if (ended_) return readFile(capture_ / "stdout").find(text) != std::string::npos;
    usleep(10000);
  }
  return false;
}

void Started::signal(int number) {
  // Once the child is reaped, the system may give its pid to another process.
  if (!ended_) kill(pid_, number);
}

RunResult Started::finish() {
  // If waitForOutput already reaped the child, status_ holds its result.
  if (!ended_) waitpid(pid_, &status_, 0);
  ended_ = true;
  RunResult result;
  // An exit with 1 gives 1; death by SIGKILL (9) gives 137.
  result.status = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  result.out = readFile(capture_ / "stdout");
  result.err = readFile(capture_ / "stderr");
  return result;
}

RunResult run(const std::string& dir, const std::vector<std::string>& argv,
              const std::vector<std::string>& env) {
  // The temporary lives until the result is built, so the capture folder is removed only after its
  // files are read.
  return Started(dir, argv, env).finish();
}

std::string kovaBinary() { return KOVA_BINARY; }
std::string makeExampleBinary() { return KOVA_MAKE_EXAMPLE; }
std::string dataDir() { return KOVA_TEST_DATA; }

RunResult runKova(const std::string& dir, const std::vector<std::string>& args,
                  const std::vector<std::string>& env) {
  std::vector<std::string> argv{kovaBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(dir, argv, env);
}

RunResult runKovaAtClock(const std::string& dir, const std::vector<std::string>& args,
                         const std::string& clock) {
  std::vector<std::string> argv{"faketime", "-f", clock, kovaBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  // faketime preloads its library ahead of a sanitizer build's runtime.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Options already set are kept, with the extra one appended after a colon.
  std::string options =
      std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0";
  return run(dir, argv, {"TZ=UTC", options});
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as "", which waitForOutput relies on while the child has
  // not yet created its output.
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
}

bool fileExists(const std::string& path) { return std::filesystem::exists(path); }

std::vector<std::string> folderListing(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path))
    names.push_back(entry.path().filename().string());
  // directory_iterator gives no particular order.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) result.push_back(line);
  // Empty lines are kept, but a final line feed adds none: "a\n\nb\n" gives "a", "" and "b".
  return result;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  std::string word;
  while (stream >> word) result.push_back(word);
  return result;
}

std::string npyFile(const std::string& dictionary, const std::string& data, int version) {
  // Six magic bytes, two version bytes, then a length field of two bytes in version 1 and four
  // otherwise.
  std::size_t prefix = version == 1 ? 10 : 12;
  // Rounds up to 64 with room for the line feed: a 60-byte dictionary in version 1 gives 134 / 64
  // * 64 - 10 = 118, hence 57 blanks.
  std::size_t length = (prefix + dictionary.size() + 1 + 63) / 64 * 64 - prefix;
  std::string file = "\x93NUMPY";
  file += static_cast<char>(version);
  file += '\0';
  // Lowest byte first: 118 is written as 0x76, 0x00 in version 1.
  for (std::size_t b = 0; b < prefix - 8; ++b)
    file += static_cast<char>((length >> (8 * b)) & 0xff);
  return file + dictionary + std::string(length - dictionary.size() - 1, ' ') + "\n" + data;
}

std::string maskTime(const std::string& out) {
  // The dot does not match a line feed, so a match stays within one line.
  static const std::regex timeLine("Train Decode Time is .* seconds\\.");
  return std::regex_replace(out, timeLine, "Train Decode Time is <any> seconds.");
}

}  // namespace kovatest
