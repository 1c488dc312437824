/*
 * Runs jobs on two elastic pools of detached workers and on single named threads. submit queues a
 * job and starts a worker when idle workers are fewer than queued jobs; each worker takes jobs
 * from the front, runs them with exceptions caught and reported on stderr, and ends after 30 idle
 * seconds. The pools live until the process ends.
 */
#include "runtime/runtime.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "core/log.h"

namespace velamor {
namespace {

// Never throws: a line that cannot be made for want of memory is lost, the worker goes on.
void tell_job_failed(const char* pool_name, const char* what) noexcept {
  try {
    print_line(stderr, std::string("[runtime] ") + pool_name + " job failed" +
                           (what ? std::string(": ") + what : std::string()));
  } catch (...) {
  }
}

void run_guarded(Job& job, const char* pool_name) {
  try {
    job();
  } catch (const std::exception& e) {
    tell_job_failed(pool_name, e.what());
  } catch (...) {
    tell_job_failed(pool_name, nullptr);
  }
}

class ElasticPool {
 public:
  ElasticPool(const char* name, const char* thread_name) : name_(name), thread_name_(thread_name) {}

  void submit(Job job) {
    bool start_worker = false;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
      // With one idle worker and two queued jobs after this push, 1 < 2 starts a worker; with two
      // idle and one queued, an idle one is woken instead. workers_ is counted before the thread
      // exists.
      if (idle_ < queue_.size()) {
        start_worker = true;
        ++workers_;
      }
    }
    if (!start_worker) {
      wake_.notify_one();
      return;
    }
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(mutex_);
      --workers_;
      // The job stays queued; a running worker takes it when it is free.
    }
  }

 private:
  void work() {
    pthread_setname_np(pthread_self(), thread_name_);
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        // The predicate guards against spurious wake-ups; a worker whose 30 seconds pass with an
        // empty queue leaves the loop and ends.
        bool got = wake_.wait_for(lock, IDLE_LIMIT, [&] { return !queue_.empty(); });
        --idle_;
        if (!got) break;
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      run_guarded(job, name_);
      // Destroys the job's captured state before the lock is retaken, so a destructor that submits
      // to this pool does not block on mutex_.
      job = Job();
      lock.lock();
    }
    --workers_;
  }

  static constexpr std::chrono::seconds IDLE_LIMIT{30};

  const char* name_;
  const char* thread_name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  size_t idle_ = 0;
  size_t workers_ = 0;
};

// Never destroyed: detached workers may still use a pool while the process exits.
ElasticPool& task_pool() {
  static auto* pool = new ElasticPool("task", "rt-task");
  return *pool;
}
ElasticPool& blocking_pool() {
  static auto* pool = new ElasticPool("blocking", "rt-blocking");
  return *pool;
}

}  // namespace

void spawn_task(Job task) { task_pool().submit(std::move(task)); }

void spawn_blocking(Job job) { blocking_pool().submit(std::move(job)); }

Result<> spawn_named_thread(const std::string& name, Job body) {
  // Cut to 15 bytes since Linux keeps 16 including the terminating NUL; the copy moves into the
  // thread, so its c_str stays valid there.
  std::string os_name = name.substr(0, 15);
  try {
    std::thread([os_name, body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), os_name.c_str());
      run_guarded(body, os_name.c_str());
    }).detach();
  } catch (const std::system_error& e) {
    return Err{e.what()};
  }
  return success();
}

}  // namespace velamor
