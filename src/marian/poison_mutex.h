// A mutex that remembers when a holder's work ended abnormally: the guard sees an exception
// leave the locked region and marks the mutex poisoned for good. Later holders can still lock
// it and decide what a poisoned state means for them. Thread-safe.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace velamor {

class PoisonMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonMutex& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // Whether an earlier holder ended abnormally (read under the lock).
    bool poisoned() const { return owner_->poisoned_.load(); }

   private:
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  PoisonMutex() = default;
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Blocks until the mutex is held; the guard releases it.
  [[nodiscard]] Guard lock() { return Guard(*this); }

  bool is_poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace velamor
