// A value behind its own mutex, for the process-wide settings. The lock is held only for one
// copy or one replacement (or, through `mutex` and `value`, for one read-modify-write), never
// across a blocking call. Every member is safe from any thread; `value` only under `mutex`.
#pragma once

#include <mutex>
#include <utility>

namespace velamor {

template <class T>
struct Guarded {
  std::mutex mutex;
  T value{};  // guarded by mutex

  T copy() {
    std::lock_guard lock(mutex);
    return value;
  }
  void replace(T next) {
    std::lock_guard lock(mutex);
    value = std::move(next);
  }
};

}  // namespace velamor
