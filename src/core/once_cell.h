// A process-wide value that is stored at most once. The first store wins; readers on any
// thread see either nothing or the final value, without taking a lock.
#pragma once

#include <atomic>
#include <memory>
#include <new>
#include <utility>

namespace velamor {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;
  ~OnceCell() {
    if (state_.load(std::memory_order_acquire) == READY) std::destroy_at(ptr());
  }

  // Stores the value when the cell is still empty. Returns whether this call stored it.
  // A store that races with another one waits until the winner has finished writing.
  bool set(T value) {
    int expected = EMPTY;
    if (!state_.compare_exchange_strong(expected, WRITING, std::memory_order_acq_rel)) {
      while (state_.load(std::memory_order_acquire) != READY) {
      }
      return false;
    }
    ::new (static_cast<void*>(storage_)) T(std::move(value));
    state_.store(READY, std::memory_order_release);
    return true;
  }

  // The stored value, or nullptr while the cell is empty.
  const T* get() const { return state_.load(std::memory_order_acquire) == READY ? ptr() : nullptr; }

  bool is_set() const { return get() != nullptr; }

 private:
  static constexpr int EMPTY = 0;
  static constexpr int WRITING = 1;
  static constexpr int READY = 2;

  T* ptr() const {
    return std::launder(reinterpret_cast<T*>(const_cast<unsigned char*>(storage_)));
  }

  std::atomic<int> state_{EMPTY};
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace velamor
