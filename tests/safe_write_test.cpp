// Output files appear whole or not at all: an earlier file survives a failed
// write, pipes and devices are written directly, and an interrupted run
// leaves no temporary file behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "kova/kova.h"
#include "output_file.h"
#include "support.h"

using namespace kovatest;

namespace {

mode_t modeOf(const std::string& path) {
  struct stat status;
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// A K x M dictionary of equal entries, and a folder to write it to.
class Dictionary : public ::testing::Test {
 protected:
  static constexpr int K = 50, M = 50;
  void SetUp() override {
    set = kova::InitializeDictionary(K, M);
    for (int k = 0; k < K; ++k)
      for (int i = 0; i < M; ++i) set[k][i] = 0.25;
  }
  void TearDown() override { kova::clearDictionary(K, set); }
  // Files may not grow beyond `bytes`: the write fails part of the way.
  void saveWithFileSizeLimit(const std::string& path, rlim_t bytes) {
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, SIG_IGN);
    asProgram([&] { kova::saveDictionary(K, M, set, path.c_str()); });
  }
  // Root may create files in any folder: drop to the user nobody first.
  void saveAsUnprivileged(const std::string& path) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::exit(3);
    kova::saveDictionary(K, M, set, path.c_str());
    std::exit(0);
  }
  double** set = nullptr;
  TempDir dir;
};

using SafeWriteDeathTest = Dictionary;

TEST_F(SafeWriteDeathTest, FailedWriteLeavesTheEarlierFileAndNoTemporary) {
  std::string path = dir / "d.txt";
  writeFile(path, "old\n");
  EXPECT_EXIT(saveWithFileSizeLimit(path, 4096), ::testing::ExitedWithCode(1),
              "kova: cannot write dictionary file .*d.txt: File too large");
  EXPECT_EQ(readFile(path), "old\n");
  EXPECT_EQ(folderListing(dir.path()), std::vector<std::string>{"d.txt"});
}

TEST_F(SafeWriteDeathTest, InterruptWhileWritingRemovesTheTemporary) {
  std::string path = dir / "d.txt";
  writeFile(path, "old\n");
  EXPECT_EXIT(
      {
        kova::removeOutputsOnSignal();
        kova::OutputFile output;
        if (!output.open(path.c_str(), "dictionary file")) std::exit(3);
        std::fputs("part of a file", output.stream());
        std::fflush(output.stream());
        std::raise(SIGTERM);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EQ(readFile(path), "old\n");
  EXPECT_EQ(folderListing(dir.path()), std::vector<std::string>{"d.txt"});
}

TEST_F(SafeWriteDeathTest, RewritesAFileInPlaceWhenItsFolderTakesNoNewFile) {
  std::string path = dir / "d.txt";
  writeFile(path, "old\n");
  chmod(path.c_str(), 0666);
  chmod(dir.path().c_str(), 0555);
  EXPECT_EXIT(saveAsUnprivileged(path), ::testing::ExitedWithCode(0), "");
  chmod(dir.path().c_str(), 0755);
  EXPECT_EQ(lines(readFile(path)).size(), static_cast<std::size_t>(M));
  EXPECT_EQ(folderListing(dir.path()), std::vector<std::string>{"d.txt"});
}

using SafeWrite = Dictionary;

TEST_F(SafeWrite, ReplacesAnEarlierFileKeepingItsModeAndGivesNewFilesTheUsualMode) {
  std::string earlier = dir / "earlier.txt", fresh = dir / "fresh.txt";
  writeFile(earlier, "old\n");
  chmod(earlier.c_str(), 0640);
  mode_t mask = umask(022);
  kova::saveDictionary(K, M, set, earlier.c_str());
  kova::saveDictionary(K, M, set, fresh.c_str());
  umask(mask);

  std::string expected = readFile(fresh);
  EXPECT_EQ(lines(expected).size(), static_cast<std::size_t>(M));
  EXPECT_EQ(readFile(earlier), expected);
  EXPECT_EQ(modeOf(earlier), 0640u);
  EXPECT_EQ(modeOf(fresh), 0644u);
  EXPECT_EQ(folderListing(dir.path()), (std::vector<std::string>{"earlier.txt", "fresh.txt"}));
}

// A name of 250 characters leaves no room for the temporary's suffix
// beside it: the temporary takes a short name in the same folder.
TEST_F(SafeWrite, LongNamesStillGetATemporary) {
  for (std::size_t length : {243u, 250u, 255u}) {
    std::string name(length, 'n');
    writeFile(dir / name, "old\n");
    kova::saveDictionary(K, M, set, (dir / name).c_str());
    EXPECT_EQ(lines(readFile(dir / name)).size(), static_cast<std::size_t>(M)) << length;
    EXPECT_EQ(folderListing(dir.path()), std::vector<std::string>{name}) << length;
    std::filesystem::remove(dir / name);
  }
}

// A new folder `base`, and in it a folder whose path has `length`
// characters, made of names of at most 200 characters.
std::string folderOfLength(const std::string& base, std::size_t length) {
  std::string folder = base;
  mkdir(folder.c_str(), 0755);
  while (folder.size() < length) {
    std::size_t left = length - folder.size() - 1;  // after the slash
    std::size_t name = left <= 200 ? left : left - 200 < 2 ? 190 : 200;
    folder += "/" + std::string(name, 'f');
    mkdir(folder.c_str(), 0755);
  }
  return folder;
}

// New files whose paths come within a few characters of PATH_MAX: the
// temporary beside them takes its name relative to their folder.
TEST_F(SafeWrite, PathsCloseToTheLimitStillGetATemporary) {
  for (std::size_t length : {4084u, 4090u, 4095u}) {
    std::string folder = folderOfLength(dir.path() + "/p" + std::to_string(length), length - 6);
    std::string path = folder + "/d.txt";
    ASSERT_EQ(path.size(), length);
    kova::saveDictionary(K, M, set, path.c_str());
    EXPECT_EQ(lines(readFile(path)).size(), static_cast<std::size_t>(M)) << length;
    EXPECT_EQ(folderListing(folder), std::vector<std::string>{"d.txt"}) << length;
  }
}

TEST_F(SafeWrite, WritesThroughASymbolicLink) {
  writeFile(dir / "real.txt", "old\n");
  std::filesystem::create_symlink("real.txt", dir / "link.txt");
  kova::saveDictionary(K, M, set, (dir / "link.txt").c_str());
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.txt"));
  EXPECT_EQ(lines(readFile(dir / "real.txt")).size(), static_cast<std::size_t>(M));
  EXPECT_EQ(folderListing(dir.path()), (std::vector<std::string>{"link.txt", "real.txt"}));
}

// A link that anyone may have planted in a sticky, world-writable folder
// (as /tmp) is refused when the output is opened, whether it leads to a
// file or to a name that does not exist yet: nothing is written through it.
TEST_F(SafeWrite, RefusesALinkOfAnotherUserInAStickyFolderWhenOpening) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  writeFile(dir / "victim.txt", "old\n");
  for (const char* target : {"victim.txt", "absent.txt"}) {
    std::string link = dir / "d.txt";
    std::filesystem::remove(link);
    ASSERT_EQ(symlink(target, link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
    chmod(dir.path().c_str(), 01777);
    EXPECT_EQ(failureOf([&] { kova::saveDictionary(K, M, set, link.c_str()); }),
              "file: cannot write dictionary file " + link +
                  ": it is a symbolic link of user 65534 "
                  "in the sticky, world-writable folder " +
                  dir.path() +
                  " (owned by user 0), which "
                  "anyone may have planted to have another file overwritten; remove it or write "
                  "elsewhere")
        << target;
    EXPECT_EQ(readFile(dir / "victim.txt"), "old\n");
    EXPECT_EQ(folderListing(dir.path()), (std::vector<std::string>{"d.txt", "victim.txt"}))
        << target;
  }
  // The same link of this user is followed.
  ASSERT_EQ(lchown((dir / "d.txt").c_str(), 0, 0), 0);
  kova::saveDictionary(K, M, set, (dir / "d.txt").c_str());
  EXPECT_EQ(lines(readFile(dir / "absent.txt")).size(), static_cast<std::size_t>(M));
}

// A dangling link is written through to the name it leads to, by rename.
TEST_F(SafeWrite, WritesThroughADanglingLinkToANewFile) {
  std::filesystem::create_directory(dir / "out");
  std::filesystem::create_symlink("out/new.txt", dir / "link.txt");
  kova::saveDictionary(K, M, set, (dir / "link.txt").c_str());
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.txt"));
  EXPECT_EQ(lines(readFile(dir / "out/new.txt")).size(), static_cast<std::size_t>(M));
  EXPECT_EQ(folderListing(dir / "out"), std::vector<std::string>{"new.txt"});
}

TEST_F(SafeWrite, WritesAPipeDirectly) {
  std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] { received = readFile(fifo); });
  kova::saveFeature(set, fifo.c_str(), M, K);
  reader.join();
  EXPECT_EQ(lines(received).size(), static_cast<std::size_t>(M));
  struct stat status;
  ASSERT_EQ(stat(fifo.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  EXPECT_EQ(folderListing(dir.path()), std::vector<std::string>{"fifo"});
}

TEST_F(SafeWrite, WritesADescriptorNameInPlace) {
  // /dev/fd/N leads to a regular file here; the file must stay the one that
  // descriptor N has open, not be replaced by a new one.
  std::string path = dir / "out.txt";
  int descriptor = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(descriptor, 0);
  kova::saveDictionary(K, M, set, ("/dev/fd/" + std::to_string(descriptor)).c_str());
  struct stat status;
  ASSERT_EQ(fstat(descriptor, &status), 0);
  close(descriptor);
  EXPECT_EQ(status.st_nlink, 1u);
  EXPECT_EQ(lines(readFile(path)).size(), static_cast<std::size_t>(M));
  EXPECT_EQ(folderListing(dir.path()), std::vector<std::string>{"out.txt"});
}

// A dictionary file on a file system without a free inode: the temporary
// cannot be made, and the earlier file must be kept as it was rather than
// rewritten in place, where the run out of space would leave half a file.
TEST(FullFileSystem, KeepsTheEarlierFileWhenNoTemporaryCanBeMade) {
  TempDir dir;
  if (geteuid() != 0 || run(dir.path(), {"unshare", "-m", "true"}).status != 0)
    GTEST_SKIP() << "needs root and mount namespaces to mount a small file system";
  std::string samples;
  for (int i = 0; i < 64; ++i) samples += "0.1 -0.4 0.7 " + std::to_string(i % 5) + "\n";
  writeFile(dir / "s.txt", samples);
  // Two inodes (the folder and d.txt) and 8 KB, less than the dictionary
  // (4 atoms of 64 entries, some 13 KB).
  const std::string script =
      "mkdir full && mount -t tmpfs -o size=8k,nr_inodes=2 tmpfs full && printf 'old\\n' > "
      "full/d.txt "
      "&& { \"$0\" 4 64 s.txt f.txt full/d.txt; echo \"status $?\"; cat full/d.txt; }";
  RunResult result = run(
      dir.path(), {"unshare", "-m", "--propagation", "private", "sh", "-c", script, kovaBinary()});
  EXPECT_EQ(result.err, "kova: cannot open dictionary file full/d.txt: No space left on device\n");
  std::vector<std::string> out = lines(result.out);
  ASSERT_GE(out.size(), 2u) << result.out;
  EXPECT_EQ(out[out.size() - 2], "status 1");
  EXPECT_EQ(out.back(), "old");
}

// A dictionary of `K` atoms of length `M`, each entry told apart by where it is.
std::vector<std::vector<double>> numberedAtoms(int K, int M) {
  std::vector<std::vector<double>> atoms(static_cast<std::size_t>(K),
                                         std::vector<double>(static_cast<std::size_t>(M)));
  for (int k = 0; k < K; ++k)
    for (int i = 0; i < M; ++i)
      atoms[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)] = k + i / 64.0;
  return atoms;
}

// Sets the file size limit while it lives (a write beyond it fails with
// EFBIG, SIGXFSZ ignored), then puts the earlier limit back.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &earlier_);
    struct rlimit limit = earlier_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &earlier_); }

 private:
  struct rlimit earlier_;
};

// Outputs written from several threads at once, in one folder and in two,
// while one writer fails on a file beyond the size limit and one on a full
// device: every other file is whole, no temporary is left, and only the
// failing calls throw. (A list of files in progress shared by all writers
// would let one writer's failure remove another's temporary.)
TEST(ConcurrentWriters, OnlyTheFailingCallsFailAndEveryOtherFileIsWhole) {
  TempDir dir;
  std::filesystem::create_directory(dir / "a");
  std::filesystem::create_directory(dir / "b");
  std::vector<std::vector<double>> small = numberedAtoms(4, 8), large = numberedAtoms(40, 40);
  std::vector<double*> smallRows, largeRows;
  for (auto& atom : small) smallRows.push_back(atom.data());
  for (auto& atom : large) largeRows.push_back(atom.data());
  std::string expected = dir / "expected.txt";
  kova::saveDictionary(4, 8, smallRows.data(), expected.c_str());  // some 1.7 KB
  const std::string whole = readFile(expected);

  constexpr int kWriters = 8, kRounds = 25;
  std::vector<std::string> paths;
  for (int t = 0; t < kWriters; ++t)
    paths.push_back(dir / ((t % 2 == 0 ? "a/d" : "b/d") + std::to_string(t) + ".txt"));
  std::atomic<int> unexpected{0}, failures{0};
  kova::removeOutputsOnSignal();  // the program's record of temporaries, told by every writer
  {
    FileSizeLimit limit(64 * 1024);  // the large dictionary needs some 85 KB
    std::vector<std::thread> threads;
    for (int t = 0; t < kWriters; ++t)
      threads.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round)
          if (!failureOf([&] {
                 kova::saveDictionary(4, 8, smallRows.data(),
                                      paths[static_cast<std::size_t>(t)].c_str());
               }).empty())
            ++unexpected;
      });
    for (const char* failing : {"a/large.txt", "/dev/full"}) {
      std::string path = failing[0] == '/' ? failing : dir / failing;
      threads.emplace_back([&, path] {
        for (int round = 0; round < kRounds; ++round) {
          std::string failure =
              failureOf([&] { kova::saveDictionary(40, 40, largeRows.data(), path.c_str()); });
          if (failure.rfind("file: cannot write dictionary file " + path + ": ", 0) == 0)
            ++failures;
          else
            ++unexpected;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(failures.load(), 2 * kRounds);
  for (const std::string& path : paths) EXPECT_EQ(readFile(path), whole) << path;
  EXPECT_EQ(folderListing(dir / "a"),
            (std::vector<std::string>{"d0.txt", "d2.txt", "d4.txt", "d6.txt"}));
  EXPECT_EQ(folderListing(dir / "b"),
            (std::vector<std::string>{"d1.txt", "d3.txt", "d5.txt", "d7.txt"}));
}

// A grey 300 x 300 binary PGM of noise: as 4 x 4 patches on a grid of step
// 1, a sample file of some 30 MB that takes a while to write.
std::string noisePicture() {
  std::mt19937 random(7);
  std::string picture = "P5\n300 300\n255\n";
  for (int i = 0; i < 300 * 300; ++i) picture += static_cast<char>(random() & 0xff);
  return picture;
}

bool holdsTemporary(const std::string& folder) {
  for (const std::string& name : folderListing(folder))
    if (name.find(".kova-") != std::string::npos) return true;
  return false;
}

// Waits until the folder holds a temporary file; false after some 20 s.
bool awaitTemporary(const std::string& folder) {
  for (int wait = 0; wait < 200000; ++wait) {
    if (holdsTemporary(folder)) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

const std::vector<std::string> kPatchesRun{"patches", "p.txt",  "noise.pgm", "--size",
                                           "4",       "--step", "1"};

std::vector<std::string> patchesArgv() {
  std::vector<std::string> argv{kovaBinary()};
  argv.insert(argv.end(), kPatchesRun.begin(), kPatchesRun.end());
  return argv;
}

// The signal comes while the output's temporary file exists; the clean-up
// must be in place for every command, the image commands included.
class InterruptedRun : public ::testing::TestWithParam<int> {};

TEST_P(InterruptedRun, RemovesTheTemporaryInProgressAndEndsByTheSignal) {
  TempDir dir;
  writeFile(dir / "noise.pgm", noisePicture());
  struct rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);  // SIGQUIT would leave a core file
  Started kova(dir.path(), patchesArgv());
  ASSERT_TRUE(awaitTemporary(dir.path())) << "no temporary file appeared";
  kova.signal(GetParam());
  RunResult result = kova.finish();
  EXPECT_EQ(result.status, 128 + GetParam());
  EXPECT_EQ(folderListing(dir.path()), std::vector<std::string>{"noise.pgm"});
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedRun,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const ::testing::TestParamInfo<int>& row) {
                           return std::string(sigabbrev_np(row.param));
                         });

// A second signal right after the first (Ctrl-C pressed twice, or a wrapper
// such as timeout that signals the child and its group) must not cut the
// clean-up short: the handler runs with the ending signals blocked. Tried
// many times, as the second signal lands at a different moment each time.
TEST(InterruptedTwice, EveryRunRemovesItsTemporaryAndEndsByTheSignal) {
  TempDir dir;
  writeFile(dir / "noise.pgm", noisePicture());
  for (int attempt = 0; attempt < 16; ++attempt) {
    Started kova(dir.path(), patchesArgv());
    ASSERT_TRUE(awaitTemporary(dir.path())) << "no temporary file appeared";
    int second = attempt % 2 == 0 ? SIGINT : SIGTERM;
    kova.signal(SIGINT);
    kova.signal(second);
    RunResult result = kova.finish();
    EXPECT_TRUE(result.status == 128 + SIGINT || result.status == 128 + second) << result.status;
    ASSERT_EQ(folderListing(dir.path()), std::vector<std::string>{"noise.pgm"})
        << "attempt " << attempt;
  }
}

// A file that grows beyond the file size limit fails its write (SIGXFSZ is
// ignored): the run says so and fails, the temporary is removed and the
// earlier file kept.
TEST(FileSizeLimitReached, FailsTheRunAndKeepsTheEarlierFile) {
  TempDir dir;
  writeFile(dir / "noise.pgm", noisePicture());
  writeFile(dir / "p.txt", "old\n");
  std::vector<std::string> argv{"sh", "-c", "ulimit -f 100 && exec \"$0\" \"$@\""};
  std::vector<std::string> program = patchesArgv();
  argv.insert(argv.end(), program.begin(), program.end());
  RunResult result = run(dir.path(), argv);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "kova: cannot write sample file p.txt: File too large\n");
  EXPECT_EQ(readFile(dir / "p.txt"), "old\n");
  EXPECT_EQ(folderListing(dir.path()), (std::vector<std::string>{"noise.pgm", "p.txt"}));
}

// A link planted while the run trains, after the command's own checks,
// is refused when the output is opened, and nothing is written through it.
TEST(LinkPlantedDuringTheRun, IsRefusedAndTheFileItLeadsToIsKept) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  TempDir dir;
  std::string samples;
  std::mt19937 random(3);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  for (int i = 0; i < 16; ++i) {
    for (int n = 0; n < 2000; ++n) samples += std::to_string(value(random)) + " ";
    samples += "\n";
  }
  writeFile(dir / "s.txt", samples);
  writeFile(dir / "victim.txt", "old\n");
  chmod(dir.path().c_str(), 01777);
  Started kova(dir.path(), {kovaBinary(), "8", "16", "s.txt", "f.txt", "d.txt", "--epochs", "200",
                            "--seed", "1"});
  ASSERT_TRUE(kova.waitForOutput("Start training"));
  ASSERT_EQ(symlink("victim.txt", (dir / "d.txt").c_str()), 0);
  ASSERT_EQ(lchown((dir / "d.txt").c_str(), 65534, 65534), 0);
  RunResult result = kova.finish();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(
      result.err.rfind("kova: cannot write dictionary file d.txt: it is a symbolic link of user "
                       "65534 in the sticky, world-writable folder .",
                       0),
      0u)
      << result.err;
  EXPECT_EQ(readFile(dir / "victim.txt"), "old\n");
  EXPECT_EQ(folderListing(dir.path()), (std::vector<std::string>{"RandomPatchDictionary.txt",
                                                                 "d.txt", "s.txt", "victim.txt"}));
}

}  // namespace
