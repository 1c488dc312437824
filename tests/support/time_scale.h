// Time limits of tests that wait for real work (a program starting, a model loading, audio
// arriving, a download) follow the machine rather than a fixed figure, so that a machine busy
// with other builds and tests does not fail them, while a fast one keeps the stated limits:
//
//   scale = VELAMOR_TEST_TIME_SCALE, when set to a number of at least 1 ("3" triples every limit);
//         = else the load per core (1-minute load average / the cores this process may run
//           on, its CPU affinity) when above 1, measured once per test process, at most
//           MAX_LOAD_SCALE;
//         = else 1.
//
// The web tests (tests/web/support/time_scale.mjs) follow the same rule.
// Thread-safe.
#pragma once

#include <chrono>
#include <functional>

namespace velamor::testing {

inline constexpr double MAX_LOAD_SCALE = 8.0;

// The load rule alone: `load_average` / `cores`, clamped to [1, MAX_LOAD_SCALE]; 1 when either
// is not positive.
double load_scale(double load_average, long cores);

// The cores the calling thread may run on (its CPU affinity, as nproc counts them); the number
// of online processors where the affinity cannot be read.
long usable_cores();

// The factor above, never below 1.
double time_scale();

// `limit` multiplied by time_scale().
std::chrono::milliseconds scaled(std::chrono::milliseconds limit);

// Polls `done` every `period` until it holds (true) or scaled(`timeout`) passes (false).
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds period = std::chrono::milliseconds(10));

}  // namespace velamor::testing
