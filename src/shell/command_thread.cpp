/*
 * Runs queued closures one at a time on a single worker thread. post appends under the mutex and
 * wakes the worker, which takes one closure and calls it outside the lock. The destructor sets
 * stopping_, and the worker still drains the queue before returning.
 */
#include "shell/command_thread.h"

#include <pthread.h>

#include <exception>
#include <system_error>

#include "core/log.h"

namespace velamor {

CommandThread::~CommandThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Result<> CommandThread::start() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return Err{e.what()};
  }
  pthread_setname_np(thread_.native_handle(), "velamor-command");
  return success();
}

void CommandThread::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  ready_.notify_one();
}

void CommandThread::run() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // The wait ends only when stopping_ is set or work is queued, so an empty queue here means
      // stopping with nothing left.
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      work();
    } catch (const std::exception& e) {
      log_line(std::string("[ui] a command failed with an exception: ") + e.what());
    } catch (...) {
      log_line("[ui] a command failed with an exception");
    }
  }
}

}  // namespace velamor
