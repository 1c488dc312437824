/*
 * Tests the runtime's spawn functions. spawn_task must not hold a quick task behind six blocked
 * ones, and spawn_blocking runs closures that own move-only state. spawn_named_thread gives its
 * thread the name cut to fifteen bytes, and a task that throws leaves later tasks running.
 */
#include "runtime/runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <memory>
#include <vector>

namespace velamor {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, LongTaskDoesNotDelayTheNextOne) {
  std::promise<void> release;
  // A shared_future lets all six tasks wait on the one release promise.
  auto released = release.get_future().share();
  std::vector<std::promise<void>> started(6);
  // More long tasks than a fixed pool of typical size would have workers.
  for (auto& s : started) {
    spawn_task([&s, released] {
      s.set_value();
      released.wait();
    });
  }
  // All six must be running at once before the quick task is spawned, so each of them holds a
  // thread.
  for (auto& s : started) EXPECT_EQ(s.get_future().wait_for(5s), std::future_status::ready);
  std::promise<int> quick;
  spawn_task([&quick] { quick.set_value(42); });
  auto f = quick.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), 42);
  // Releasing last lets the six blocked tasks end.
  release.set_value();
}

TEST(Runtime, BlockingJobsRunAndMayOwnMoveOnlyState) {
  std::promise<int> done;
  auto value = std::make_unique<int>(5);
  spawn_blocking([&done, value = std::move(value)] { done.set_value(*value * 2); });
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), 10);
}

TEST(Runtime, NamedThreadCarriesItsNameCutToFifteenBytes) {
  std::promise<std::string> name;
  ASSERT_TRUE(spawn_named_thread("audio-recording-thread", [&name] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name.set_value(buf);
  }));
  auto f = name.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  // Linux thread names hold 16 bytes with the terminator, so "audio-recording-thread" keeps its
  // first fifteen characters.
  EXPECT_EQ(f.get(), "audio-recording");
}

TEST(Runtime, ThrowingJobDoesNotTakeThePoolDown) {
  spawn_task([] { throw std::runtime_error("boom"); });
  std::promise<void> after;
  spawn_task([&after] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace velamor
