// What the command tests hand to the dispatcher in place of the shell: a responder that
// records its answers and a window that records its operations.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/invoke_handler.h"
#include "core/app_handle.h"
#include "shell/command_call.h"

namespace velamor::testing {

struct Answer {
  bool ok = false;
  std::string text;  // the JSON result, or the error text
  std::thread::id thread;
  // "ok:<json>" or "err:<text>", for compact expectations.
  std::string brief() const { return (ok ? "ok:" : "err:") + text; }
};

class RecordingResponder : public CommandResponder {
 public:
  void resolve(std::string result_json) override { record(true, std::move(result_json)); }
  void reject(std::string error_text) override { record(false, std::move(error_text)); }

  std::optional<Answer> wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return !answers_.empty(); });
    if (answers_.empty()) return std::nullopt;
    return answers_.front();
  }
  size_t count() const {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }

 private:
  void record(bool ok, std::string text) {
    {
      std::lock_guard lock(mutex_);
      answers_.push_back({ok, std::move(text), std::this_thread::get_id()});
    }
    changed_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Answer> answers_;
};

// Records every operation as text ("size 780 300", "minimize", …) and answers each with
// `result` (success by default).
class RecordingWindow : public WindowHandle {
 public:
  Result<> set_size(double width, double height) override {
    return record("size " + number(width) + " " + number(height));
  }
  Result<> minimize() override { return record("minimize"); }
  Result<> close() override { return record("close"); }
  Result<> start_drag() override { return record("drag"); }
  Result<> set_always_on_top(bool on_top) override {
    return record(on_top ? "on_top true" : "on_top false");
  }

  std::vector<std::string> operations() const {
    std::lock_guard lock(mutex_);
    return operations_;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  void fail_with(std::string error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
  }
  // Runs before every operation (to hold it, or to throw).
  void before_each(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

 private:
  static std::string number(double v) {
    std::string s = std::to_string(v);
    s.erase(s.find_last_not_of('0') + 1);
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
  }
  Result<> record(std::string op) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    operations_.push_back(std::move(op));
    threads_.push_back(std::this_thread::get_id());
    if (error_) return Err{*error_};
    return success();
  }
  mutable std::mutex mutex_;
  std::vector<std::string> operations_;
  std::vector<std::thread::id> threads_;
  std::optional<std::string> error_;
  std::function<void()> hook_;
};

// One call through the dispatcher, as the shell's command thread makes it.
struct Invocation {
  bool handled = false;
  bool answered_on_return = false;  // answered before the dispatcher returned
  std::optional<Answer> answer;     // nullopt: no answer within the wait
  std::string brief() const { return answer ? answer->brief() : "no answer"; }
};

// Hands one call to the dispatcher and waits up to `wait` for its answer (not at all when the
// dispatcher leaves it to the shell).
inline Invocation dispatch(const std::string& name, const std::string& payload, AppHandlePtr app,
                           std::shared_ptr<WindowHandle> window,
                           std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  auto responder = std::make_shared<RecordingResponder>();
  CommandCall call{name, payload, std::move(app), std::move(window), responder};
  Invocation result;
  result.handled = invoke_handler(call);
  result.answered_on_return = responder->count() > 0;
  result.answer = responder->wait(result.handled ? wait : std::chrono::milliseconds(0));
  return result;
}

}  // namespace velamor::testing
