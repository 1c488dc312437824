// The processor cores this process may run on (its affinity mask within any cgroup CPU limit)
// and how many of them other work leaves idle: what recognition sizes its compute threads by.
// whisper.cpp's threads wait for each other at every step of a run, so one thread more than
// there are free cores costs a scheduler time slice at every step.
//
// The parsers are pure; the readers read the kernel's files now. All are safe from any thread;
// an IdleCoreGauge is used by one thread at a time (it runs one more of its own).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velamor {

// The CPU limit in cores of a cgroup v2 "cpu.max" text ("150000 100000" is 1.5; "max 100000"
// is none), or of the cgroup v1 pair cpu.cfs_quota_us / cpu.cfs_period_us ("-1" is none).
// Malformed or non-positive texts give none.
std::optional<double> cgroup2_cpu_limit(std::string_view cpu_max);
std::optional<double> cgroup1_cpu_limit(std::string_view quota_us, std::string_view period_us);

// A directory whose CPU limit applies to this process: its own cgroup and every ancestor up to
// the root of the mount, for the v2 hierarchy and for a v1 hierarchy carrying "cpu".
struct CgroupCpuDir {
  std::filesystem::path dir;
  bool v2 = false;  // cpu.max; otherwise cpu.cfs_quota_us and cpu.cfs_period_us
};

// The directories for the texts of /proc/self/cgroup and /proc/self/mountinfo, innermost first.
std::vector<CgroupCpuDir> cgroup_cpu_dirs(std::string_view proc_cgroup, std::string_view mountinfo);

// The smallest limit of those directories (as read now), or none.
std::optional<double> cgroup_cpu_limit();

// The processors of the calling thread's affinity mask (empty when it cannot be read).
std::vector<int> affinity_cpus();

// Cores usable at once: the affinity count (0: unknown) within a limit rounded up, at least one
// when there is a limit; 0 when neither is known.
long usable_core_count(long affinity_cores, std::optional<double> limit_cores);

// The same, read now for the calling thread.
long usable_cores();

// Idle time (idle and iowait, in clock ticks) of each processor line "cpuN" of a /proc/stat text.
std::vector<std::pair<int, uint64_t>> proc_stat_idle_ticks(std::string_view stat);

// The cores among `cpus` that were idle on average between two readings of their idle ticks
// taken `seconds` apart; processors missing from either reading count as busy.
double idle_cores_between(const std::vector<std::pair<int, uint64_t>>& before,
                          const std::vector<std::pair<int, uint64_t>>& after,
                          const std::vector<int>& cpus, double seconds, long ticks_per_second);

// Whole free cores in an average of idle cores: a core counts when three quarters of it were idle.
int free_cores_in(double idle_cores);

// How many of the calling thread's cores other work leaves free just before a recognition:
// stop() when a recognition ends, start() when the next one begins. Between the two a thread of
// its own reads /proc/stat every 200 ms, so that start() looks back over the last 300 to 500 ms
// rather than the whole pause, and never over a recognition of ours. What runs beside it in that
// window (other programs, our own translation) counts as taken.
class IdleCoreGauge {
 public:
  IdleCoreGauge() = default;
  ~IdleCoreGauge();
  IdleCoreGauge(const IdleCoreGauge&) = delete;
  IdleCoreGauge& operator=(const IdleCoreGauge&) = delete;

  // The free cores since a reading at least 300 ms old (or the last stop(), when that was at
  // least 100 ms ago: the kernel counts in 10 ms ticks); the previous figure when there is no
  // such reading; none before the first stop() or when /proc/stat cannot be read.
  std::optional<int> start();
  // Also starts the reading thread, at the first call. Never throws: without the thread (none
  // could be made) start() looks back to the stop.
  void stop() noexcept;

 private:
  struct Reading {
    std::chrono::steady_clock::time_point at;
    std::vector<std::pair<int, uint64_t>> idle;
  };
  static std::optional<Reading> read_now();
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  bool ending_ = false;           // under mutex_
  bool recognising_ = false;      // under mutex_: readings now would count our own threads
  std::deque<Reading> readings_;  // under mutex_: since the last stop(), oldest first
  std::optional<int> last_;       // the caller's alone
  std::thread thread_;
};

}  // namespace velamor
