#include "support/time_scale.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace velamor::testing {
namespace {

double measure() {
  if (const char* set = std::getenv("VELAMOR_TEST_TIME_SCALE"); set != nullptr && *set != '\0') {
    char* end = nullptr;
    const double value = std::strtod(set, &end);
    if (end != set && *end == '\0' && value >= 1.0) return value;
  }
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (load <= 0 || cores <= 0) return 1.0;
  return std::clamp(load / static_cast<double>(cores), 1.0, MAX_LOAD_SCALE);
}

}  // namespace

double time_scale() {
  static const double scale = measure();
  return scale;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      static_cast<double>(limit.count()) * time_scale()));
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds period) {
  const auto end = std::chrono::steady_clock::now() + scaled(timeout);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(period);
  }
  return true;
}

}  // namespace velamor::testing
