/*
 * Checks the load rule of the time scale on fixed load and core counts. It also checks that the
 * usable core count matches the calling thread's CPU affinity, both as inherited and after a
 * thread narrows its own affinity to one core.
 */
#include "support/time_scale.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace velamor::testing {
namespace {

TEST(TimeScale, LoadIsSharedAmongTheUsableCores) {
  struct Case {
    double load;
    long cores;
    double scale;
  } cases[] = {
      {0.0, 8, 1.0}, {-1.0, 8, 1.0}, {4.0, 0, 1.0},   {3.0, 8, 1.0},
      {8.0, 2, 4.0}, {16.0, 2, 8.0}, {100.0, 2, 8.0}, {3.0, 2, 1.5},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(load_scale(c.load, c.cores), c.scale) << c.load << " over " << c.cores;
  }
}

TEST(TimeScale, UsableCoresFollowTheAffinity) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  EXPECT_EQ(usable_cores(), CPU_COUNT(&all));

  // A thread pinned to one of them counts one, as `taskset -c N` would make the process.
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  long pinned = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // With pid 0 this changes only the calling thread, so the rest of the process keeps its full
    // set; if pinning fails, pinned stays 0 and the expectation below fails.
    if (sched_setaffinity(0, sizeof(one), &one) == 0) pinned = usable_cores();
  }).join();
  EXPECT_EQ(pinned, 1);
}

}  // namespace
}  // namespace velamor::testing
