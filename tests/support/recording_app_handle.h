// An application handle for tests: records every emitted event and resolves the data
// directories to folders the test chooses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.h"
#include "support/time_scale.h"

namespace velamor::testing {

struct RecordedEvent {
  std::string name;
  std::string payload;  // JSON text
};

// The recording members are mutable behind one mutex because the AppHandle overrides are const;
// the mutex lets emitters on other threads record while a test reads or waits.
class RecordingAppHandle : public AppHandle {
 public:
  explicit RecordingAppHandle(std::optional<std::filesystem::path> data_dir = std::nullopt)
      : data_dir_(std::move(data_dir)) {}

  // Notifies after releasing the lock, so a woken waiter can take the lock at once and recheck its
  // own predicate.
  void emit(const std::string& name, const std::string& payload_json) const override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({name, payload_json});
    }
    changed_.notify_all();
  }
  std::optional<std::filesystem::path> app_data_dir() const override { return data_dir_; }
  // Both data directories resolve to the one folder given, or to nullopt when none was given.
  std::optional<std::filesystem::path> app_local_data_dir() const override { return data_dir_; }
  Result<> open_with_default_handler(const std::string& target) const override {
    std::lock_guard lock(mutex_);
    opened_.push_back(target);
    return success();
  }
  Result<> copy_to_clipboard(const std::string& text) const override {
    std::lock_guard lock(mutex_);
    clipboard_ = text;
    return success();
  }

  // Returns copies, so callers can read them without holding the lock.
  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<RecordedEvent> events_named(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::string clipboard() const {
    std::lock_guard lock(mutex_);
    return clipboard_;
  }

  // Waits until `done` holds for the recorded events, or the timeout (scaled by time_scale())
  // passes.
  bool wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& done,
                std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate runs with the mutex held, once at the start and again after each emit, so
    // `done` must not call the accessors above: they lock the same non-recursive mutex. Returns
    // false when the scaled timeout passes with `done` still false.
    return changed_.wait_for(lock, scaled(timeout), [&] { return done(events_); });
  }

 private:
  std::optional<std::filesystem::path> data_dir_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::vector<RecordedEvent> events_;
  mutable std::vector<std::string> opened_;
  mutable std::string clipboard_;
};

}  // namespace velamor::testing
