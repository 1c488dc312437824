/*
 * Derives one factor by which tests stretch their timeouts: an override from
 * VELAMOR_TEST_TIME_SCALE or, failing that, the load average per usable core. time_scale()
 * measures it once per process, and scaled() and wait_until() apply it.
 */
#include "support/time_scale.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace velamor::testing {

// On a machine whose other cores are taken by other work, the load is shared among these alone.
long usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  return ::sysconf(_SC_NPROCESSORS_ONLN);
}

// Load per core, clamped at both ends: 12 on 4 cores gives 3.0, and 2 on 8 cores gives 1.0. A
// missing load or core count gives 1.0.
double load_scale(double load_average, long cores) {
  if (load_average <= 0 || cores <= 0) return 1.0;
  return std::clamp(load_average / static_cast<double>(cores), 1.0, MAX_LOAD_SCALE);
}

namespace {

double measure() {
  if (const char* set = std::getenv("VELAMOR_TEST_TIME_SCALE"); set != nullptr && *set != '\0') {
    char* end = nullptr;
    const double value = std::strtod(set, &end);
    // The whole text must parse and be at least 1, so "2.5" is used while "2.5x" or "0.5" fall
    // through to the load average.
    if (end != set && *end == '\0' && value >= 1.0) return value;
  }
  double load = 0;
  // Reads the first field, the one-minute average; an unreadable file leaves load at 0 and so a
  // scale of 1.
  std::ifstream("/proc/loadavg") >> load;
  return load_scale(load, usable_cores());
}

}  // namespace

double time_scale() {
  // A function-local static, so it is measured once on the first call, initialized thread-safely,
  // and fixed for the rest of the process.
  static const double scale = measure();
  return scale;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
  // Truncates toward zero: 1500 ms at scale 1.5 gives 2250 ms.
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      static_cast<double>(limit.count()) * time_scale()));
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds period) {
  const auto end = std::chrono::steady_clock::now() + scaled(timeout);
  // `done` is checked again after the deadline passes, so it gets one last look before false is
  // returned; period itself is not scaled.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(period);
  }
  return true;
}

}  // namespace velamor::testing
