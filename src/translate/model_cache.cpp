#include "translate/model_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "core/disk_failure.h"
#include "core/log.h"
#include "core/memory_release.h"
#include "marian/poison_mutex.h"
#include "runtime/runtime.h"
#include "store/model_lookup.h"
#include "store/translation_downloads.h"

namespace velamor {
namespace {

struct CacheEntry {
  std::shared_ptr<const TranslationModel> model;
  ModelClock::time_point last_used;
  std::filesystem::path dir;  // where it was loaded from
};

struct ModelCache {
  PoisonMutex mutex;
  std::map<std::string, CacheEntry> entries;  // guarded by mutex
  // Per model id, for the rest of the run (guarded by mutex): how often a copy that a download
  // of this run brought has failed, and the ids whose host file counts as broken.
  std::map<std::string, int> failed_downloads;
  std::set<std::string> broken_on_host;
};

std::atomic<bool> g_cache_created{false};
std::atomic<bool> IDLE_UNLOADER_STARTED{false};
std::atomic<ModelClockFn> g_clock{nullptr};
std::atomic<int64_t> g_check_period_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(IDLE_CHECK_PERIOD).count()};
std::atomic<DownloadTaskFn> g_download_task{nullptr};

// MODEL_CACHE, created on first use; lives until the process ends.
ModelCache& MODEL_CACHE() {
  static ModelCache* cache = [] {
    auto* created = new ModelCache();  // never destroyed: the idle thread may still use it at exit
    g_cache_created.store(true);
    return created;
  }();
  return *cache;
}

ModelClock::time_point now() {
  ModelClockFn clock = g_clock.load();
  return clock != nullptr ? clock() : ModelClock::now();
}

void start_idle_unloader_once() {
  if (IDLE_UNLOADER_STARTED.exchange(true)) return;
  auto started = spawn_named_thread("model-unloader", unload_idle_models);
  if (!started) {
    // The next lookup tries again.
    IDLE_UNLOADER_STARTED.store(false);
    log_line(fmt::format("[translate] idle unload thread could not start: {}", started.error()));
  }
}

// The download of a missing model, announced "ready" only once the model has loaded; the
// events carry the result.
void checked_download(std::string src, std::string tgt) {
  (void)ensure_translation_model(src, tgt, check_downloaded_translation_model);
}

void start_download(const std::string& src, const std::string& tgt) {
  DownloadTaskFn task = g_download_task.load();
  if (task == nullptr) task = checked_download;
  auto started = spawn_named_thread("model-download", [task, src, tgt] { task(src, tgt); });
  if (!started) {
    // The caller still answers that the model is coming: the next call starts another thread.
    log_line(fmt::format("[translate] download thread for {} could not start: {}",
                         translation_model_id(src, tgt), started.error()));
  }
}

std::string damaged_stuck_error(const std::filesystem::path& dir, int system_error) {
  if (auto disk = disk_failure_text(system_error, MODELS_FOLDER_NAME)) {
    return fmt::format(MODEL_DAMAGED_STUCK_DISK_ERROR, *disk, dir.string());
  }
  return fmt::format(MODEL_DAMAGED_STUCK_ERROR, dir.string());
}

void evict_for_a_load(ModelCache& cache) {
  while (cache.entries.size() >= MODEL_CACHE_CAPACITY) {
    auto oldest = std::min_element(
        cache.entries.begin(), cache.entries.end(),
        [](const auto& a, const auto& b) { return a.second.last_used < b.second.last_used; });
    cache.entries.erase(oldest);
  }
}

// Loads `dir` into the cache after the eviction a load needs, logging the time the load took.
// Under the cache lock.
Result<std::shared_ptr<const TranslationModel>> load_into(ModelCache& cache, const std::string& id,
                                                          const std::filesystem::path& dir) {
  evict_for_a_load(cache);
  const auto start = std::chrono::steady_clock::now();
  Result<std::shared_ptr<const TranslationModel>> loaded = load_translation_model(dir);
  if (loaded) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    log_line(fmt::format("[translate] loaded {} in {}ms", id, elapsed.count()));
    cache.entries[id] = CacheEntry{*loaded, now(), dir};
  }
  return loaded;
}

// A directory whose files fail, dealt with under the cache lock: the text for the user, and
// whether the model is to be downloaded.
struct Repair {
  std::string message;
  bool fetch_again = false;
};

Repair set_aside_failed_model(ModelCache& cache, const std::string& id,
                              const std::filesystem::path& dir, const char* what,
                              const std::string& cause) {
  // The same files would fail at every sentence, and the loader's text means nothing to the
  // user. Moved aside, not deleted, so that a fresh copy can take the name.
  Result<SetAsideModel> moved = set_aside_translation_model(dir);
  log_line(fmt::format(
      "[translate] {} in {} {}: {}; {}", id, dir.string(), what, cause,
      moved ? "set aside as " + moved->copy.string() : "cannot be set aside: " + moved.error()));
  if (!moved) return {damaged_stuck_error(dir, moved.system_error()), false};
  // Failing right after its download, the copy is what the host serves: one more try in this
  // run, then the pair rests until the next start instead of filling the disk.
  if (moved->downloaded_in_this_run && ++cache.failed_downloads[id] >= 2) {
    cache.broken_on_host.insert(id);
  }
  if (cache.broken_on_host.count(id) != 0) return {fmt::format(MODEL_HOST_BROKEN_ERROR, id), false};
  return {MODEL_DAMAGED_ERROR, true};
}

}  // namespace

Result<std::shared_ptr<const TranslationModel>> obtain_translation_model(const std::string& src,
                                                                         const std::string& tgt) {
  start_idle_unloader_once();
  const std::string id = translation_model_id(src, tgt);
  ModelCache& cache = MODEL_CACHE();
  bool damaged = false;
  {
    auto guard = cache.mutex.lock();
    if (guard.poisoned()) return Err{"model cache lock"};

    if (auto hit = cache.entries.find(id); hit != cache.entries.end()) {
      hit->second.last_used = now();
      return hit->second.model;
    }

    std::optional<std::filesystem::path> dir = find_translation_model_dir(src, tgt);
    if (dir) {
      Result<std::shared_ptr<const TranslationModel>> loaded = load_into(cache, id, *dir);
      if (loaded) return loaded;
      // Damaged on disk (a broken download, a file cut short, files that do not fit).
      Repair repair = set_aside_failed_model(cache, id, *dir, "failed to load", loaded.error());
      if (!repair.fetch_again) return Err{repair.message};
      damaged = true;
    } else if (cache.broken_on_host.count(id) != 0) {
      return Err{fmt::format(MODEL_HOST_BROKEN_ERROR, id)};
    }
  }
  // Not on disk (any more): the download runs on its own thread, outside the cache lock.
  start_download(src, tgt);
  return Err{damaged ? MODEL_DAMAGED_ERROR : MODEL_DOWNLOADING_ERROR};
}

std::string discard_translation_model(const std::string& src, const std::string& tgt,
                                      const std::shared_ptr<const TranslationModel>& model,
                                      const std::string& cause) {
  const std::string id = translation_model_id(src, tgt);
  ModelCache& cache = MODEL_CACHE();
  Repair repair;
  {
    auto guard = cache.mutex.lock();
    if (guard.poisoned()) return "model cache lock";
    auto entry = cache.entries.find(id);
    if (entry == cache.entries.end() || entry->second.model != model) {
      // Another call has dealt with it (or it left the cache): nothing of its own to set aside.
      return cache.broken_on_host.count(id) != 0 ? fmt::format(MODEL_HOST_BROKEN_ERROR, id)
                                                 : std::string(MODEL_DAMAGED_ERROR);
    }
    const std::filesystem::path dir = entry->second.dir;
    cache.entries.erase(entry);
    repair = set_aside_failed_model(cache, id, dir, "failed to translate", cause);
  }
  if (repair.fetch_again) start_download(src, tgt);
  return repair.message;
}

InstalledModel check_downloaded_translation_model(const std::string& src, const std::string& tgt,
                                                  const std::filesystem::path& dir) {
  start_idle_unloader_once();
  const std::string id = translation_model_id(src, tgt);
  ModelCache& cache = MODEL_CACHE();
  auto guard = cache.mutex.lock();
  if (guard.poisoned()) return {InstalledModel::Outcome::Failed, "model cache lock"};
  cache.entries.erase(id);
  Result<std::shared_ptr<const TranslationModel>> loaded = load_into(cache, id, dir);
  if (loaded) return {InstalledModel::Outcome::Ready, ""};
  Repair repair = set_aside_failed_model(cache, id, dir, "failed to load", loaded.error());
  if (repair.fetch_again) return {InstalledModel::Outcome::FetchAgain, repair.message};
  return {InstalledModel::Outcome::Failed, repair.message};
}

void unload_idle_models_pass() {
  if (!g_cache_created.load()) return;
  std::vector<std::shared_ptr<const TranslationModel>> removed;
  {
    ModelCache& cache = MODEL_CACHE();
    auto guard = cache.mutex.lock();
    if (guard.poisoned() || cache.entries.empty()) return;
    for (auto it = cache.entries.begin(); it != cache.entries.end();) {
      const ModelClock::time_point t = now();
      if (t >= it->second.last_used && t - it->second.last_used >= IDLE_MODEL_LIMIT) {
        removed.push_back(std::move(it->second.model));
        it = cache.entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (removed.empty()) return;
  log_line("[translate] unloaded idle translation model(s)");
  // Freed outside the lock (a translation still running keeps its model until it ends); the
  // sessions' memory then goes back to the system instead of staying with the process.
  removed.clear();
  release_free_memory();
}

void unload_idle_models() {
  for (;;) {
    // sleep_for resumes after an interruption for the time that was left.
    std::this_thread::sleep_for(std::chrono::milliseconds(g_check_period_ms.load()));
    unload_idle_models_pass();
  }
}

std::vector<std::string> cached_translation_model_ids() {
  if (!g_cache_created.load()) return {};
  ModelCache& cache = MODEL_CACHE();
  auto guard = cache.mutex.lock();
  std::vector<std::pair<ModelClock::time_point, std::string>> by_use;
  for (const auto& [id, entry] : cache.entries) by_use.emplace_back(entry.last_used, id);
  std::sort(by_use.begin(), by_use.end());
  std::vector<std::string> ids;
  for (auto& [_, id] : by_use) ids.push_back(std::move(id));
  return ids;
}

bool model_cache_created() { return g_cache_created.load(); }
bool idle_unloader_started() { return IDLE_UNLOADER_STARTED.load(); }

void set_model_cache_clock_for_testing(ModelClockFn clock) { g_clock.store(clock); }

void set_idle_check_period_for_testing(std::chrono::milliseconds period) {
  g_check_period_ms.store(
      period.count() > 0
          ? period.count()
          : std::chrono::duration_cast<std::chrono::milliseconds>(IDLE_CHECK_PERIOD).count());
}

void set_download_task_for_testing(DownloadTaskFn task) { g_download_task.store(task); }

void clear_model_cache_for_testing() {
  if (!g_cache_created.load()) return;
  ModelCache& cache = MODEL_CACHE();
  auto guard = cache.mutex.lock();
  cache.entries.clear();
  cache.failed_downloads.clear();
  cache.broken_on_host.clear();
}

}  // namespace velamor
