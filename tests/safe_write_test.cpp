// Output files appear whole or not at all: an earlier file survives a failed
// write, pipes and devices are written directly, and an interrupted run
// leaves no temporary file behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <cstdio>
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
  // Two inodes (the folder and d.txt) and 8 KB, less than the dictionary.
  const std::string script =
      "mkdir full && mount -t tmpfs -o size=8k,nr_inodes=2 tmpfs full && printf 'old\\n' > full/d.txt "
      "&& { \"$0\" 20 64 s.txt f.txt full/d.txt; echo \"status $?\"; cat full/d.txt; }";
  RunResult result = run(dir.path(), {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                      script, kovaBinary()});
  EXPECT_EQ(result.err,
            "kova: cannot open dictionary file full/d.txt: No space left on device\n");
  std::vector<std::string> out = lines(result.out);
  ASSERT_GE(out.size(), 2u) << result.out;
  EXPECT_EQ(out[out.size() - 2], "status 1");
  EXPECT_EQ(out.back(), "old");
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

// The signal comes while the output's temporary file exists; the clean-up
// must be in place for every command, the image commands included.
class InterruptedRun : public ::testing::TestWithParam<int> {};

TEST_P(InterruptedRun, RemovesTheTemporaryInProgressAndEndsByTheSignal) {
  TempDir dir;
  writeFile(dir / "noise.pgm", noisePicture());
  Started kova(dir.path(), {kovaBinary(), "patches", "p.txt", "noise.pgm", "--size", "4", "--step", "1"});
  bool seen = false;
  for (int wait = 0; wait < 200000 && !seen; ++wait) {
    seen = holdsTemporary(dir.path());
    if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ASSERT_TRUE(seen) << "no temporary file appeared";
  kova.signal(GetParam());
  RunResult result = kova.finish();
  EXPECT_EQ(result.status, 128 + GetParam());
  EXPECT_EQ(folderListing(dir.path()), std::vector<std::string>{"noise.pgm"});
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedRun, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& row) {
                           return std::string(sigabbrev_np(row.param));
                         });

}  // namespace
