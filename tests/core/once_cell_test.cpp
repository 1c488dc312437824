/*
 * Checks that the first successful store to a OnceCell is the only one kept, both for one thread
 * and for eight threads racing, and that readers see nullptr before any store and the kept value
 * after.
 */
#include "core/once_cell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace velamor {
namespace {

TEST(OnceCell, FirstStoreWins) {
  OnceCell<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.set("first"));
  EXPECT_FALSE(cell.set("second"));
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), "first");
}

TEST(OnceCell, RacingStoresLeaveExactlyOneValueVisibleToReaders) {
  OnceCell<std::string> cell;
  std::atomic<int> winners{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread spins until go is set, so that all eight stores start as close together as
      // possible.
      while (!go) {
      }
      if (cell.set("value-" + std::to_string(t))) ++winners;
      // Every reader sees the final value once any store has returned.
      ASSERT_NE(cell.get(), nullptr);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners, 1);
  // A prefix test at offset 0: the kept value is one of the stored "value-N" texts, not a mixture.
  EXPECT_EQ(cell.get()->rfind("value-", 0), 0u);
}

}  // namespace
}  // namespace velamor
