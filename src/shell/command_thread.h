// One dedicated thread that runs the page's calls one after the other, in the order they
// were queued, so that a command that blocks never holds the GTK main thread.
// post() is safe from any thread and never waits for the running call.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/result.h"

namespace velamor {

class CommandThread {
 public:
  CommandThread() = default;
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;
  // Lets the queued work finish, then joins the thread.
  ~CommandThread();

  // Starts the thread (named "velamor-command"); error text when it cannot be created.
  Result<> start();
  // Queues one unit of work. Work that throws is logged and dropped.
  void post(std::function<void()> work);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velamor
