// The threads of one piece of work (an encoding, a training) and their
// start: joined on every way out, a failure to start one included.
#ifndef KOVA_THREADS_H
#define KOVA_THREADS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace kova {

// A thread that cannot be started (a limit on processes, no memory for its
// stack) is a failure, ErrorKind::Memory, raised only after the threads
// already started were asked to stop and were joined: the work never goes
// on with fewer threads, and no thread outlives the failure.
class ThreadTeam {
 public:
  // `task` names the work in the failure ("the encoding"); stop() asks the
  // team's threads to end soon, and must not throw.
  ThreadTeam(const char* task, std::function<void()> stop);
  // Unless join() was called: stop(), then join every thread.
  ~ThreadTeam();
  ThreadTeam(const ThreadTeam&) = delete;
  ThreadTeam& operator=(const ThreadTeam&) = delete;

  // Starts `count` threads, thread t running work(t); fails as above
  // ("cannot start thread 3 of 8 for the encoding: <the system's reason>").
  void start(int count, const std::function<void(int)>& work);
  // Waits for every thread to end.
  void join();

 private:
  const char* task_;
  std::function<void()> stop_;
  std::vector<std::thread> threads_;
};

// How many shares of at least `leastShare` items each `items` items make
// on `threads` threads (0 or less: every core this process may use); one at
// least.
int shareCount(int threads, std::uint64_t items, std::uint64_t leastShare);

// Runs work(share, begin, end) over items 0..count - 1 cut into at most
// `threads` consecutive shares of equal size (share 0 from item 0 on; fewer
// shares when there are fewer items), one thread a share, the calling thread
// taking the first; the others compute
// in the same exact arithmetic. When shares fail, the failure of the
// earliest is raised once every share has ended, so that which failure is
// reported does not depend on timing. `task` names the work in a failure to
// start a thread, as ThreadTeam::start says it.
void forEachShare(int threads, std::size_t count, const char* task,
                  const std::function<void(int share, std::size_t begin, std::size_t end)>& work);

}  // namespace kova

#endif  // KOVA_THREADS_H
