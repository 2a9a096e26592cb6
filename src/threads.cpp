// Starting and joining the threads of one piece of work.
#include "threads.h"

#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "kova/kova.h"

namespace kova {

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
  try {
    threads_.reserve(threads_.size() + static_cast<std::size_t>(count > 0 ? count : 0));
    for (; t < count; ++t) threads_.emplace_back(work, t);
    return;
  } catch (const std::system_error& error) {
    reason = error.code().message();
  } catch (const std::bad_alloc&) {
    reason = "out of memory";
  }
  // Those started end before the failure leaves; the message is built after.
  stop_();
  join();
  fail(ErrorKind::Memory, "cannot start thread " + std::to_string(t + 1) + " of " +
                              std::to_string(count) + " for " + task_ + ": " + reason +
                              " (a limit on processes or memory; fewer threads may do)");
}

void ThreadTeam::join() {
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

}  // namespace kova
