/*
 * Works out how many processors the process may use and how many of them sit idle. The usable
 * count is the size of the affinity mask, capped by the lowest CPU quota found in any cgroup
 * directory of the process (v1 or v2, located through /proc/self/cgroup and mountinfo) and rounded
 * up. IdleCoreGauge samples the idle and iowait ticks of /proc/stat on a thread of its own every
 * 200 ms, but only while no recognition runs. start() marks a recognition as begun and turns the
 * idle ticks since a sufficiently old reading into a count of free cores. stop() marks it as ended
 * and takes a fresh baseline, so the recognition's own work is never counted as idle.
 */
#include "audio/cpu_cores.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>

namespace velamor {
namespace {

namespace fs = std::filesystem;

// The whole of a small file (the kernel's files report no size); none when it cannot be read.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The file is read to its end rather than to a reported size, which these kernel files give as
  // 0; a bad() stream afterwards means an I/O error, whereas hitting the end is normal.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\n") - first + 1);
}

template <typename T>
std::optional<T> number(std::string_view s) {
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Every separator yields a part, empty ones included: "a,,b" gives three parts, and "" gives one
// empty part.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line : split(text, '\n')) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

bool has_token(std::string_view list, std::string_view token) {
  for (std::string_view t : split(list, ',')) {
    if (t == token) return true;
  }
  return false;
}

// mountinfo writes space, tab, newline and backslash in paths as octal escapes.
std::string unescaped(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The escape needs three more characters after the backslash, all octal: "\040" becomes a
    // space. Any other backslash is copied as it is.
    if (s[i] == '\\' && i + 3 < s.size()) {
      const auto code = s.substr(i + 1, 3);
      if (std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(
            static_cast<char>((code[0] - '0') * 64 + (code[1] - '0') * 8 + (code[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

struct CgroupMount {
  std::string root;  // the directory of the hierarchy mounted there
  fs::path mount_point;
};

// The cgroup2 mount and the v1 mount carrying "cpu", from mountinfo.
void find_mounts(std::string_view mountinfo, std::optional<CgroupMount>& v2,
                 std::optional<CgroupMount>& v1) {
  for (std::string_view line : lines_of(mountinfo)) {
    // Before " - " come the mount id, parent id, major:minor, root (head[3]) and mount point
    // (head[4]). After it come the filesystem type, the source and the super options (tail[2]),
    // which list the controllers of a v1 hierarchy.
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    std::vector<std::string_view> head;
    for (std::string_view f : split(line.substr(0, dash), ' ')) {
      if (!f.empty()) head.push_back(f);
    }
    std::vector<std::string_view> tail;
    for (std::string_view f : split(line.substr(dash + 3), ' ')) {
      if (!f.empty()) tail.push_back(f);
    }
    if (head.size() < 5 || tail.size() < 3) continue;
    CgroupMount mount{unescaped(head[3]), fs::path(unescaped(head[4]))};
    // Only the first mount of each kind is kept; later duplicates are ignored.
    if (tail[0] == "cgroup2" && !v2) {
      v2 = std::move(mount);
    } else if (tail[0] == "cgroup" && has_token(tail[2], "cpu") && !v1) {
      v1 = std::move(mount);
    }
  }
}

// The group's directory and its ancestors up to the mount point. A group outside the mounted
// root (another namespace's view) is read at the mount point alone.
void add_levels(const CgroupMount& mount, std::string_view group, bool v2,
                std::vector<CgroupCpuDir>& out) {
  std::string rest(group);
  const std::string& root = mount.root;
  // Example: root "/a" and group "/a/b/c" give mount/b/c, then mount/b, then mount; group "/x"
  // gives the mount point alone.
  if (root != "/") {
    const bool below = rest.size() > root.size() && rest.compare(0, root.size(), root) == 0 &&
                       rest[root.size()] == '/';
    // The root itself, and a group outside it, are read at the mount point.
    rest = below ? rest.substr(root.size()) : std::string();
  }
  // relative_path strips the leading "/", which would otherwise make the / operator discard the
  // mount point.
  fs::path relative = fs::path(rest).relative_path();
  while (true) {
    out.push_back(
        {relative.empty() ? mount.mount_point : (mount.mount_point / relative).lexically_normal(),
         v2});
    if (relative.empty()) return;
    relative = relative.parent_path();
  }
}

}  // namespace

std::optional<double> cgroup2_cpu_limit(std::string_view cpu_max) {
  // "50000 100000" gives 0.5. "max 100000", a zero or negative field, or any other field count
  // gives none.
  const auto fields = split(trimmed(cpu_max), ' ');
  if (fields.size() != 2) return std::nullopt;
  const auto quota = number<int64_t>(fields[0]);
  const auto period = number<int64_t>(fields[1]);
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<double> cgroup1_cpu_limit(std::string_view quota_us, std::string_view period_us) {
  const auto quota = number<int64_t>(trimmed(quota_us));
  const auto period = number<int64_t>(trimmed(period_us));
  // A quota of -1, which cgroup v1 uses for no limit, fails the test and so reads as none.
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::vector<CgroupCpuDir> cgroup_cpu_dirs(std::string_view proc_cgroup,
                                          std::string_view mountinfo) {
  std::optional<CgroupMount> v2, v1;
  find_mounts(mountinfo, v2, v1);
  std::vector<CgroupCpuDir> out;
  for (std::string_view line : lines_of(proc_cgroup)) {
    // hierarchy-id:controllers:path, the path itself possibly holding colons.
    const size_t first = line.find(':');
    // The line is split at its first two colons only, so colons inside the path stay in the group.
    // The v2 line is the one with id 0 and an empty controller list.
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view group = line.substr(second + 1);
    if (id == "0" && controllers.empty()) {
      if (v2) add_levels(*v2, group, true, out);
    } else if (has_token(controllers, "cpu")) {
      if (v1) add_levels(*v1, group, false, out);
    }
  }
  return out;
}

std::optional<double> cgroup_cpu_limit() {
  const auto groups = read_text("/proc/self/cgroup");
  const auto mounts = read_text("/proc/self/mountinfo");
  if (!groups || !mounts) return std::nullopt;
  // Each level's quota applies, so the lowest one found across all levels and both versions wins;
  // a level whose files cannot be read adds nothing.
  std::optional<double> lowest;
  for (const CgroupCpuDir& level : cgroup_cpu_dirs(*groups, *mounts)) {
    std::optional<double> limit;
    if (level.v2) {
      if (auto text = read_text(level.dir / "cpu.max")) limit = cgroup2_cpu_limit(*text);
    } else {
      auto quota = read_text(level.dir / "cpu.cfs_quota_us");
      auto period = read_text(level.dir / "cpu.cfs_period_us");
      if (quota && period) limit = cgroup1_cpu_limit(*quota, *period);
    }
    if (limit && (!lowest || *limit < *lowest)) lowest = limit;
  }
  return lowest;
}

std::vector<int> affinity_cpus() {
  // The set grows until it holds every processor the kernel knows.
  for (int size = 1024; size <= (1 << 16); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) return {};
    const size_t bytes = CPU_ALLOC_SIZE(size);
    if (sched_getaffinity(0, bytes, set) == 0) {
      std::vector<int> cpus;
      for (int cpu = 0; cpu < size; ++cpu) {
        if (CPU_ISSET_S(cpu, bytes, set)) cpus.push_back(cpu);
      }
      CPU_FREE(set);
      return cpus;
    }
    const int error = errno;
    CPU_FREE(set);
    if (error != EINVAL) return {};
  }
  return {};
}

long usable_core_count(long affinity_cores, std::optional<double> limit_cores) {
  long cores = std::max(affinity_cores, 0L);
  if (limit_cores && *limit_cores > 0) {
    // The quota is rounded up, with at least 1. The 1e-9 keeps a quotient such as 2.0000000001 at
    // 2. Example: 8 affinity cores with a limit of 1.5 give 2; an empty mask with a limit of 0.3
    // gives 1.
    const auto limit = std::max(1L, static_cast<long>(std::ceil(*limit_cores - 1e-9)));
    cores = cores > 0 ? std::min(cores, limit) : limit;
  }
  return cores;
}

long usable_cores() {
  return usable_core_count(static_cast<long>(affinity_cpus().size()), cgroup_cpu_limit());
}

std::vector<std::pair<int, uint64_t>> proc_stat_idle_ticks(std::string_view stat) {
  std::vector<std::pair<int, uint64_t>> out;
  for (std::string_view line : lines_of(stat)) {
    // Only per-processor "cpuN" lines pass; the aggregate "cpu " line fails the digit test.
    if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9') continue;
    std::vector<std::string_view> fields;
    for (std::string_view f : split(line, ' ')) {
      if (!f.empty()) fields.push_back(f);
    }
    // cpuN user nice system idle iowait ...
    if (fields.size() < 6) continue;
    const auto cpu = number<int>(fields[0].substr(3));
    const auto idle = number<uint64_t>(fields[4]);
    const auto iowait = number<uint64_t>(fields[5]);
    if (!cpu || !idle || !iowait) continue;
    // Time spent waiting for I/O is counted as idle.
    out.emplace_back(*cpu, *idle + *iowait);
  }
  return out;
}

double idle_cores_between(const std::vector<std::pair<int, uint64_t>>& before,
                          const std::vector<std::pair<int, uint64_t>>& after,
                          const std::vector<int>& cpus, double seconds, long ticks_per_second) {
  // Example: 2 processors each gaining 30 ticks at 100 per second over 0.5 s give 0.6 idle seconds
  // / 0.5 = 1.2 cores. A processor missing from either reading adds nothing.
  if (seconds <= 0 || ticks_per_second <= 0) return 0;
  auto find = [](const std::vector<std::pair<int, uint64_t>>& reading,
                 int cpu) -> std::optional<uint64_t> {
    for (const auto& [c, ticks] : reading) {
      if (c == cpu) return ticks;
    }
    return std::nullopt;
  };
  double idle_seconds = 0;
  for (int cpu : cpus) {
    const auto a = find(before, cpu);
    const auto b = find(after, cpu);
    // A processor taken offline and back restarts its count.
    if (!a || !b || *b < *a) continue;
    idle_seconds += static_cast<double>(*b - *a) / static_cast<double>(ticks_per_second);
  }
  // Ticks are whole, so a processor may read a little more idle than the window was long.
  return std::min(idle_seconds / seconds, static_cast<double>(cpus.size()));
}

int free_cores_in(double idle_cores) {
  // The negated test also sends NaN to 0. The added 0.25 counts three quarters of a core as free:
  // 1.2 gives 1, 1.8 gives 2, 0.75 gives 1.
  if (!(idle_cores > 0)) return 0;
  return static_cast<int>(std::floor(idle_cores + 0.25));
}

// ending_ is set under the mutex, so the sampler cannot miss it between its check and its wait.
// The thread captures this, so it is joined before the gauge goes away.
IdleCoreGauge::~IdleCoreGauge() {
  {
    const std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::optional<IdleCoreGauge::Reading> IdleCoreGauge::read_now() {
  // The time is taken before the file is read, so readings begun later carry later times.
  const auto at = std::chrono::steady_clock::now();
  const auto stat = read_text("/proc/stat");
  if (!stat) return std::nullopt;
  return Reading{at, proc_stat_idle_ticks(*stat)};
}

std::optional<int> IdleCoreGauge::start() {
  using std::chrono::milliseconds;
  std::optional<Reading> base;
  const auto now = std::chrono::steady_clock::now();
  {
    const std::lock_guard lock(mutex_);
    // From here on the sampler adds no readings. Without a usable baseline the previous result is
    // returned, which is none before any.
    recognising_ = true;
    // The newest reading that spans enough time, else the oldest (the last stop's) if it does.
    for (auto it = readings_.rbegin(); it != readings_.rend(); ++it) {
      // Example: readings aged 700, 500, 300 and 100 ms give the 300 ms one. If only stop()'s
      // reading exists, aged 150 ms, the fallback takes it; at 50 ms, nothing is computed.
      if (now - it->at >= milliseconds(300)) {
        base = *it;
        break;
      }
    }
    if (!base && !readings_.empty() && now - readings_.front().at >= milliseconds(100)) {
      base = readings_.front();
    }
  }
  if (!base) return last_;
  const auto reading = read_now();
  // A failed read also clears last_, so later calls without a baseline return none too.
  if (!reading) return last_ = std::nullopt;
  const double seconds = std::chrono::duration<double>(reading->at - base->at).count();
  const double idle =
      idle_cores_between(base->idle, reading->idle, affinity_cpus(), seconds, sysconf(_SC_CLK_TCK));
  return last_ = free_cores_in(idle);
}

void IdleCoreGauge::stop() noexcept {
  try {
    auto reading = read_now();
    const std::lock_guard lock(mutex_);
    // All readings give way to one taken now, so the next window starts after this recognition's
    // work.
    recognising_ = false;
    readings_.clear();
    if (reading) readings_.push_back(std::move(*reading));
    // The sampler thread is created at the first stop() and runs until the destructor.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  } catch (const std::exception&) {
    // Out of memory or threads: the next start() finds nothing to look back to, or only this.
    try {
      const std::lock_guard lock(mutex_);
      recognising_ = false;
      readings_.clear();
    } catch (const std::exception&) {
    }
  }
}

void IdleCoreGauge::run() {
  pthread_setname_np(pthread_self(), "asr-idle-gauge");
  std::unique_lock lock(mutex_);
  while (!ending_) {
    // It wakes every 200 ms, or at once when the destructor notifies. /proc/stat is read with the
    // lock released, so start() and stop() never wait on file I/O.
    wake_.wait_for(lock, std::chrono::milliseconds(200));
    if (ending_) return;
    // No reading is taken during a recognition; start() has already chosen its baseline.
    if (recognising_) continue;
    lock.unlock();
    std::optional<Reading> reading;
    try {
      reading = read_now();
    } catch (const std::exception&) {
      // Out of memory: no reading this time.
    }
    lock.lock();
    // A reading begun before the last stop() or during a recognition would count our threads.
    if (!reading || recognising_ || (!readings_.empty() && reading->at < readings_.back().at)) {
      continue;
    }
    readings_.push_back(std::move(*reading));
    // Enough to look back 300 ms and more at a reading every 200 ms.
    while (readings_.size() > 4) readings_.pop_front();
  }
}

}  // namespace velamor
