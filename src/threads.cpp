// Starting and joining the threads of one piece of work.
#include "threads.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "kernels.h"
#include "kova/kova.h"

namespace kova {

namespace {

// Where a team's threads wait until every one of them was started (or one
// could not be): a thread that ended its work early would otherwise make
// room under a limit of processes for the next, so that whether a start
// fails would depend on timing.
class StartGate {
 public:
  void pass() {
    std::unique_lock<std::mutex> held(lock_);
    opened_.wait(held, [this] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> held(lock_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable opened_;
  bool open_ = false;
};

}  // namespace

ThreadTeam::ThreadTeam(const char* task, std::function<void()> stop)
    : task_(task), stop_(std::move(stop)) {}

ThreadTeam::~ThreadTeam() {
  if (threads_.empty()) return;
  stop_();
  join();
}

void ThreadTeam::start(int count, const std::function<void(int)>& work) {
  std::string reason;
  int t = 0;
  std::shared_ptr<StartGate> gate;  // shared: a thread may still be leaving pass()
  try {
    gate = std::make_shared<StartGate>();
    threads_.reserve(threads_.size() + static_cast<std::size_t>(count > 0 ? count : 0));
    for (; t < count; ++t)
      threads_.emplace_back(
          [gate, work](int thread) {
            gate->pass();
            work(thread);
          },
          t);
    gate->open();
    return;
  } catch (const std::system_error& error) {
    reason = error.code().message();
  } catch (const std::bad_alloc&) {
    reason = "out of memory";
  }
  // Those started end before the failure leaves; the message is built after.
  stop_();
  if (gate) gate->open();
  join();
  fail(ErrorKind::Memory, "cannot start thread " + std::to_string(t + 1) + " of " +
                              std::to_string(count) + " for " + task_ + ": " + reason +
                              " (a limit on processes or memory; fewer threads may do)");
}

void ThreadTeam::join() {
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

int shareCount(int threads, std::uint64_t items, std::uint64_t leastShare) {
  std::uint64_t most = static_cast<std::uint64_t>(threads > 0 ? threads : availableCores());
  return static_cast<int>(std::max<std::uint64_t>(1, std::min(most, items / leastShare)));
}

void forEachShare(int threads, std::size_t count, const char* task,
                  const std::function<void(int, std::size_t, std::size_t)>& work) {
  std::size_t shares = threads > 1 ? static_cast<std::size_t>(threads) : 1;
  if (shares > count) shares = count > 0 ? count : 1;
  auto start = [&](std::size_t share) {
    return count / shares * share + count % shares * share / shares;
  };
  std::vector<std::exception_ptr> failures(shares);
  auto runShare = [&](std::size_t share) {
    try {
      work(static_cast<int>(share), start(share), start(share + 1));
    } catch (...) {
      failures[share] = std::current_exception();
    }
  };
  {
    ThreadTeam team(task, [] {});
    team.start(static_cast<int>(shares) - 1, [&](int t) {
      ExactArithmetic exact;  // a new thread starts with the system's settings
      runShare(static_cast<std::size_t>(t) + 1);
    });
    runShare(0);
    team.join();
  }
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace kova
