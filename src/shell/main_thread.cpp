#include "shell/main_thread.h"

#include <glib.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "core/log.h"
#include "shell/glib_ptr.h"

#if defined(__SANITIZE_THREAD__)
#define VELAMOR_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELAMOR_TSAN 1
#endif
#endif
#ifdef VELAMOR_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace velamor {

namespace {

// GLib hands a source to the main loop under its own futex-based lock, which ThreadSanitizer
// cannot see: the hand-off is told to it, so that what the work captured counts as published.
void handed_over(void* work) {
#ifdef VELAMOR_TSAN
  __tsan_release(work);
#else
  (void)work;
#endif
}
void taken_over(void* work) {
#ifdef VELAMOR_TSAN
  __tsan_acquire(work);
#else
  (void)work;
#endif
}

std::atomic<std::thread::id> g_main_thread{};
std::atomic<bool> g_loop_ended{false};

struct Dispatched {
  std::function<void()> work;
};

gboolean run_dispatched(gpointer data) {
  taken_over(data);
  auto* d = static_cast<Dispatched*>(data);
  try {
    d->work();
  } catch (const std::exception& e) {
    log_line(std::string("[ui] main-thread work failed: ") + e.what());
  } catch (...) {
    log_line("[ui] main-thread work failed");
  }
  return G_SOURCE_REMOVE;
}

void free_dispatched(gpointer data) {
  taken_over(data);
  auto* d = static_cast<Dispatched*>(data);
  // A source dropped without running still releases what its work holds (a waiter's promise
  // reports a broken promise then).
  delete d;
}

}  // namespace

void mark_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

bool on_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void mark_main_loop_ended() { g_loop_ended.store(true); }

void dispatch(std::function<void()> work) {
  auto* d = new Dispatched{std::move(work)};
  handed_over(d);
  if (on_main_thread()) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_dispatched, d, free_dispatched);
    return;
  }
  // Always through the loop: g_main_context_invoke would run the work right here, on this
  // thread, whenever the main thread does not hold the context (before the loop has started,
  // while the setup hook runs, after it has ended).
  GOwned<GSource, g_source_unref> source(g_idle_source_new());
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(source.get(), run_dispatched, d, free_dispatched);
  g_source_attach(source.get(), nullptr);
}

Result<> run_on_main(std::function<Result<>()> work) {
  if (on_main_thread()) return work();
  if (g_loop_ended.load()) return Err{"the application has ended"};
  auto promise = std::make_shared<std::promise<Result<>>>();
  auto future = promise->get_future();
  dispatch([promise, work = std::move(work)]() mutable { promise->set_value(work()); });
  try {
    // Wake up now and then so that a loop that ended meanwhile does not hold the caller.
    while (future.wait_for(std::chrono::milliseconds(250)) != std::future_status::ready) {
      if (g_loop_ended.load()) return Err{"the application has ended"};
    }
    return future.get();
  } catch (const std::future_error&) {
    return Err{"the application has ended"};
  }
}

}  // namespace velamor
