#include "marian/poison_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace velamor {
namespace {

TEST(PoisonMutex, AnExceptionLeavingTheLockedRegionPoisonsForGood) {
  PoisonMutex mutex;
  { auto guard = mutex.lock(); }
  EXPECT_FALSE(mutex.is_poisoned());

  try {
    auto guard = mutex.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(mutex.is_poisoned());
  // Still lockable, by another thread too; later clean releases do not clear the flag.
  bool seen = false;
  std::thread([&] {
    auto guard = mutex.lock();
    seen = guard.poisoned();
  }).join();
  EXPECT_TRUE(seen);
  EXPECT_TRUE(mutex.is_poisoned());
}

TEST(PoisonMutex, ExceptionsHandledInsideTheRegionDoNotPoison) {
  PoisonMutex mutex;
  {
    auto guard = mutex.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(mutex.is_poisoned());
  // A guard taken while another exception is already in flight poisons only if a new one
  // leaves its region.
  try {
    struct Unwinder {
      PoisonMutex& m;
      ~Unwinder() { auto guard = m.lock(); }
    } unwinder{mutex};
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mutex.is_poisoned());
}

}  // namespace
}  // namespace velamor
