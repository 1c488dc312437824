#include "translate/model_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "core/log.h"
#include "marian/poison_mutex.h"
#include "runtime/runtime.h"
#include "store/model_lookup.h"
#include "store/set_aside.h"
#include "store/translation_downloads.h"

namespace velamor {
namespace {

struct CacheEntry {
  std::shared_ptr<const TranslationModel> model;
  ModelClock::time_point last_used;
};

struct ModelCache {
  PoisonMutex mutex;
  std::map<std::string, CacheEntry> entries;  // guarded by mutex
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

void start_download(const std::string& src, const std::string& tgt) {
  DownloadTaskFn task = g_download_task.load();
  if (task == nullptr) task = ensure_translation_model_task;
  auto started = spawn_named_thread("model-download", [task, src, tgt] { task(src, tgt); });
  if (!started) {
    // The caller still answers that the model is coming: the next call starts another thread.
    log_line(fmt::format("[translate] download thread for {} could not start: {}",
                         translation_model_id(src, tgt), started.error()));
  }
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
      while (cache.entries.size() >= MODEL_CACHE_CAPACITY) {
        auto oldest = std::min_element(
            cache.entries.begin(), cache.entries.end(),
            [](const auto& a, const auto& b) { return a.second.last_used < b.second.last_used; });
        cache.entries.erase(oldest);
      }
      const auto start = std::chrono::steady_clock::now();
      Result<std::shared_ptr<const TranslationModel>> loaded = load_translation_model(*dir);
      if (loaded) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        log_line(fmt::format("[translate] loaded {} in {}ms", id, elapsed.count()));
        cache.entries[id] = CacheEntry{*loaded, now()};
        return loaded;
      }
      // Damaged on disk (a broken download, a file cut short): the same files would fail at
      // every sentence, and the loader's text means nothing to the user. Moved aside, not
      // deleted, so that a fresh copy can take the name.
      Result<std::filesystem::path> moved = set_aside(*dir);
      log_line(fmt::format(
          "[translate] {} in {} failed to load: {}; {}", id, dir->string(), loaded.error(),
          moved ? "set aside as " + moved->string() : "cannot be set aside: " + moved.error()));
      if (!moved) return Err{fmt::format(MODEL_DAMAGED_STUCK_ERROR, dir->string())};
      damaged = true;
    }
  }
  // Not on disk (any more): the download runs on its own thread, outside the cache lock.
  start_download(src, tgt);
  return Err{damaged ? MODEL_DAMAGED_ERROR : MODEL_DOWNLOADING_ERROR};
}

void unload_idle_models_pass() {
  if (!g_cache_created.load()) return;
  ModelCache& cache = MODEL_CACHE();
  auto guard = cache.mutex.lock();
  if (guard.poisoned() || cache.entries.empty()) return;
  bool removed = false;
  for (auto it = cache.entries.begin(); it != cache.entries.end();) {
    const ModelClock::time_point t = now();
    if (t >= it->second.last_used && t - it->second.last_used >= IDLE_MODEL_LIMIT) {
      it = cache.entries.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  if (removed) log_line("[translate] unloaded idle translation model(s)");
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
}

}  // namespace velamor
