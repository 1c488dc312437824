// Other busy programs for the benchmarks: one child process per core, pinned to that core and
// spinning, as a video call or a build beside the program would keep cores busy.
//
//   BusyLoops loops(first_half(allowed_cpus()));
//   loops.start(); ... loops.stop();
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace velamor::bench {

// The processors the calling thread may run on.
inline std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// The first half of a set of processors (one when it holds two or three).
inline std::vector<int> first_half(const std::vector<int>& cpus) {
  return std::vector<int>(cpus.begin(), cpus.begin() + static_cast<long>(cpus.size() / 2));
}

// "0-1" or "0,2,5".
inline std::string cpu_list(const std::vector<int>& cpus) {
  std::string out;
  for (size_t i = 0; i < cpus.size(); ++i) {
    size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(cpus[i]);
    if (j > i) out += '-' + std::to_string(cpus[j]);
    i = j;
  }
  return out;
}

class BusyLoops {
 public:
  explicit BusyLoops(std::vector<int> cpus) : cpus_(std::move(cpus)) {}
  ~BusyLoops() { stop(); }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

  const std::vector<int>& cpus() const { return cpus_; }

  // One spinning process per processor; a no-op while they run.
  void start() {
    if (!children_.empty()) return;
    for (int cpu : cpus_) {
      const pid_t pid = fork();
      if (pid == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
        while (true) __asm__ volatile("" ::: "memory");
      }
      if (pid > 0) children_.push_back(pid);
    }
  }

  void stop() {
    for (pid_t pid : children_) kill(pid, SIGKILL);
    for (pid_t pid : children_) waitpid(pid, nullptr, 0);
    children_.clear();
  }

  // Runs with the loops on (`loaded`) or off, after `settle` in that state, so that what the
  // program measures of the machine before a run is the state the run meets.
  template <typename Run>
  auto in_state(bool loaded, std::chrono::milliseconds settle, Run&& run) {
    if (loaded) {
      start();
    } else {
      stop();
    }
    std::this_thread::sleep_for(settle);
    return run();
  }

 private:
  std::vector<int> cpus_;
  std::vector<pid_t> children_;
};

}  // namespace velamor::bench
