// The cores recognition sizes its threads by: the kernel's texts read as it writes them, and the
// real files of this machine under an affinity mask the test sets.
#include "audio/cpu_cores.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/transcription.h"
#include "audio_test_support.h"
#include "support/test_env.h"

namespace velamor {
namespace {

TEST(CgroupLimits, QuotaTextsOfBothHierarchies) {
  struct Case {
    const char* text;
    std::optional<double> cores;
  };
  const Case v2[] = {{"max 100000\n", std::nullopt},
                     {"150000 100000\n", 1.5},
                     {"200000 100000", 2.0},
                     {"50000 100000\n", 0.5},
                     {"0 100000", std::nullopt},
                     {"100000", std::nullopt},
                     {"", std::nullopt},
                     {"x 100000", std::nullopt},
                     {"100000 0", std::nullopt},
                     {"100000 100000 1", std::nullopt}};
  for (const auto& c : v2) EXPECT_EQ(cgroup2_cpu_limit(c.text), c.cores) << c.text;

  struct Pair {
    const char* quota;
    const char* period;
    std::optional<double> cores;
  };
  const Pair v1[] = {{"-1\n", "100000\n", std::nullopt}, {"250000\n", "100000\n", 2.5},
                     {"100000", "100000", 1.0},          {"", "100000", std::nullopt},
                     {"100000", "-5", std::nullopt},     {"1e5", "100000", std::nullopt}};
  for (const auto& c : v1) {
    EXPECT_EQ(cgroup1_cpu_limit(c.quota, c.period), c.cores) << c.quota << " / " << c.period;
  }
}

TEST(CgroupLimits, DirectoriesFromTheProcessGroupsAndTheMounts) {
  struct Case {
    const char* name;
    const char* cgroup;
    const char* mountinfo;
    std::vector<CgroupCpuDir> dirs;
  };
  const Case cases[] = {
      {"v2 only, nested group",
       "0::/user.slice/app.scope\n",
       "25 1 0:22 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n",
       {{"/sys/fs/cgroup/user.slice/app.scope", true},
        {"/sys/fs/cgroup/user.slice", true},
        {"/sys/fs/cgroup", true}}},
      {"hybrid: v1 cpu,cpuacct beside an empty v2",
       "4:memory:/x\n3:cpu,cpuacct:/box\n0::/\n",
       "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
       "36 32 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
       "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/cpu,cpuacct/box", false},
        {"/sys/fs/cgroup/cpu,cpuacct", false},
        {"/sys/fs/cgroup/unified", true}}},
      {"cpuacct alone does not limit",
       "3:cpuacct:/box\n",
       "34 32 0:31 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n",
       {}},
      {"a container: the mounted root is the group itself",
       "0::/docker/abc\n",
       "700 600 0:40 /docker/abc /sys/fs/cgroup ro,nosuid - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup", true}}},
      {"below the mounted root",
       "0::/docker/abc/inner\n",
       "700 600 0:40 /docker/abc /sys/fs/cgroup ro,nosuid - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/inner", true}, {"/sys/fs/cgroup", true}}},
      {"a group outside the mounted root is read at the mount",
       "0::/elsewhere\n",
       "700 600 0:40 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup", true}}},
      {"escaped blanks and optional fields",
       "0::/a b\n",
       "25 1 0:22 / /mnt/cg\\040root rw shared:9 master:2 - cgroup2 cgroup2 rw\n",
       {{"/mnt/cg root/a b", true}, {"/mnt/cg root", true}}},
      {"no cgroup mount", "0::/x\n", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n", {}},
      {"garbage", "nonsense\n::\n", "nonsense\n - \n", {}},
  };
  for (const auto& c : cases) {
    const auto dirs = cgroup_cpu_dirs(c.cgroup, c.mountinfo);
    ASSERT_EQ(dirs.size(), c.dirs.size()) << c.name;
    for (size_t i = 0; i < dirs.size(); ++i) {
      EXPECT_EQ(dirs[i].dir, c.dirs[i].dir) << c.name << " #" << i;
      EXPECT_EQ(dirs[i].v2, c.dirs[i].v2) << c.name << " #" << i;
    }
  }
}

TEST(UsableCores, AffinityWithinTheLimitRoundedUp) {
  struct Case {
    long affinity;
    std::optional<double> limit;
    long usable;
  };
  const Case cases[] = {
      {8, std::nullopt, 8}, {4, 8.0, 4},  {8, 1.5, 2},          {8, 2.0, 2},
      {8, 0.3, 1},          {0, 2.5, 3},  {0, std::nullopt, 0}, {-1, std::nullopt, 0},
      {1, std::nullopt, 1}, {3, 64.0, 3}, {8, 0.0, 8}};
  for (const auto& c : cases) {
    EXPECT_EQ(usable_core_count(c.affinity, c.limit), c.usable)
        << c.affinity << " / " << c.limit.value_or(-1);
  }
}

TEST(IdleCores, TicksPerProcessorBetweenTwoReadings) {
  const char* before =
      "cpu  100 0 50 4000 10 0 0 0 0 0\n"
      "cpu0 10 0 5 1000 0 0 0 0 0 0\n"
      "cpu1 10 0 5 1000 5 0 0 0 0 0\n"
      "cpu2 10 0 5 1000 0 0 0 0 0 0\n"
      "cpu3 10 0 5 1000 0 0 0 0 0 0\n"
      "intr 12345\nctxt 999\nprocs_running 3\n";
  const auto a = proc_stat_idle_ticks(before);
  ASSERT_EQ(a.size(), 4u);  // the summary line "cpu " is not a processor
  EXPECT_EQ(a[1], (std::pair<int, uint64_t>{1, 1005}));  // idle and iowait

  // 0.5 s at 100 ticks a second: cpu0 idle all along, cpu1 half, cpu2 never; cpu3 went away.
  const char* after =
      "cpu0 10 0 5 1050 0 0 0 0 0 0\n"
      "cpu1 35 0 5 1020 10 0 0 0 0 0\n"
      "cpu2 60 0 5 1000 0 0 0 0 0 0\n";
  const auto b = proc_stat_idle_ticks(after);
  EXPECT_DOUBLE_EQ(idle_cores_between(a, b, {0, 1, 2, 3}, 0.5, 100), 1.5);
  EXPECT_DOUBLE_EQ(idle_cores_between(a, b, {0}, 0.5, 100), 1.0);
  EXPECT_DOUBLE_EQ(idle_cores_between(a, b, {2, 3}, 0.5, 100), 0.0);
  // Whole ticks may read more idle than the window held: never more than the processors.
  EXPECT_DOUBLE_EQ(idle_cores_between(a, b, {0}, 0.4, 100), 1.0);
  EXPECT_DOUBLE_EQ(idle_cores_between(a, b, {0}, 0.0, 100), 0.0);
  EXPECT_DOUBLE_EQ(idle_cores_between(b, a, {0, 1}, 0.5, 100), 0.0);  // counts that went back

  EXPECT_TRUE(proc_stat_idle_ticks("cpuX 1 2 3 4 5\ncpu7 1 2\n").empty());
}

TEST(IdleCores, ACoreCountsFreeWhenThreeQuartersOfItWereIdle) {
  const std::pair<double, int> cases[] = {{0.0, 0},  {0.74, 0}, {0.75, 1}, {1.0, 1}, {1.7, 1},
                                          {1.75, 2}, {3.9, 4},  {-1.0, 0}, {7.99, 8}};
  for (const auto& [idle, free] : cases) EXPECT_EQ(free_cores_in(idle), free) << idle;
}

TEST(ThreadRule, EnvironmentUsableAndFreeCores) {
  struct Case {
    std::optional<std::string> env;
    long usable;
    std::optional<int> free;
    int threads;
  };
  const Case cases[] = {
      // VELA_WHISPER_THREADS, a decimal 32-bit integer, holds whatever the cores.
      {"16", 8, std::nullopt, 8},
      {"0", 8, std::nullopt, 1},
      {"-3", 8, std::nullopt, 1},
      {"+5", 8, std::nullopt, 5},
      {"3", 1, 0, 3},
      {"2147483647", 8, std::nullopt, 8},
      {"-2147483648", 8, std::nullopt, 1},
      // Not such a number: the rule.
      {" 4", 10, std::nullopt, 4},
      {"4 ", 6, std::nullopt, 3},
      {"", 2, std::nullopt, 2},
      {"x", 0, std::nullopt, 2},
      {"99999999999", 8, std::nullopt, 4},
      {"+", 8, std::nullopt, 4},
      // Half the usable cores, at most 4; 2 below 4 cores or when unknown.
      {std::nullopt, 10, std::nullopt, 4},
      {std::nullopt, 6, std::nullopt, 3},
      {std::nullopt, 4, std::nullopt, 2},
      {std::nullopt, 3, std::nullopt, 2},
      {std::nullopt, 2, std::nullopt, 2},
      {std::nullopt, 64, std::nullopt, 4},
      {std::nullopt, 0, std::nullopt, 2},
      {std::nullopt, -1, std::nullopt, 2},
      // Never more threads than usable cores.
      {std::nullopt, 1, std::nullopt, 1},
      // Nor than free ones, at least 1.
      {std::nullopt, 8, 8, 4},
      {std::nullopt, 8, 4, 4},
      {std::nullopt, 8, 3, 3},
      {std::nullopt, 4, 1, 1},
      {std::nullopt, 4, 0, 1},
      {std::nullopt, 0, 1, 1},
      {std::nullopt, 2, 5, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whisper_thread_count(c.env, c.usable, c.free), c.threads)
        << c.env.value_or("<unset>") << " / " << c.usable << " usable / "
        << (c.free ? std::to_string(*c.free) : "?") << " free";
  }
}

using testing::BusyProcesses;
using testing::PinnedThread;

TEST(UsableCores, FollowTheAffinityOfTheCallingThread) {
  const PinnedThread one(1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(affinity_cpus(), one.cpus());
  // This machine may hold a cgroup limit, but none below one core.
  EXPECT_EQ(usable_cores(), 1);
  testing::ScopedEnv unset("VELA_WHISPER_THREADS", std::nullopt);
  EXPECT_EQ(whisper_thread_count(), 1);
}

TEST(IdleCoreGauge, SeesProcessorsThatOtherProgramsKeepBusy) {
  const PinnedThread two(2);
  if (!two.ok()) GTEST_SKIP() << "needs two processors";
  IdleCoreGauge gauge;
  EXPECT_EQ(gauge.start(), std::nullopt);  // nothing to look back to yet
  gauge.stop();
  EXPECT_EQ(gauge.start(), std::nullopt);  // too soon after the stop: the previous figure
  gauge.stop();
  {
    // Busy on one of the two: other work on this machine can only take the other as well.
    const BusyProcesses one({two.cpus()[0]});
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const auto free = gauge.start();
    ASSERT_TRUE(free.has_value());
    EXPECT_LE(*free, 1);
    gauge.stop();
  }
  const BusyProcesses both(two.cpus());
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(gauge.start(), 0);
  gauge.stop();
  EXPECT_EQ(gauge.start(), 0);  // right after a stop: the previous figure again
}

}  // namespace
}  // namespace velamor
