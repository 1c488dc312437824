// MODEL_CACHE: the loaded translation models, at most two, keyed by model id
// ("opus-mt-{src}-{tgt}"), with least-recently-used eviction before a load and an idle-unload
// thread that drops models unused for 90 seconds.
//
// All functions are safe from any thread. The cache mutex is held for a lookup, the directory
// search, an eviction, a whole model load and the set-aside of a directory that failed to load,
// and released before the caller decodes and before a download thread starts; it is the only
// lock taken here.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "marian/translation_model.h"

namespace velamor {

using ModelClock = std::chrono::steady_clock;

inline constexpr size_t MODEL_CACHE_CAPACITY = 2;
inline constexpr std::chrono::seconds IDLE_MODEL_LIMIT{90};
inline constexpr std::chrono::seconds IDLE_CHECK_PERIOD{10};

inline constexpr const char* MODEL_DOWNLOADING_ERROR = "离线翻译模型正在下载，下载完成后自动生效";
inline constexpr const char* MODEL_DAMAGED_ERROR =
    "离线翻译模型文件已损坏，正在重新下载，下载完成后自动生效";
// With the directory that could not be moved.
inline constexpr const char* MODEL_DAMAGED_STUCK_ERROR =
    "离线翻译模型文件已损坏且无法移开，请删除 {} 后重试";

// The model of the hop src → tgt (model languages): from the cache, or found along the model
// search directories and loaded into it. A model that is not on disk starts its download on a
// thread of its own and yields MODEL_DOWNLOADING_ERROR at once. A directory that fails to load
// is set aside (set_aside), the cause logged, and its download started: MODEL_DAMAGED_ERROR, or
// MODEL_DAMAGED_STUCK_ERROR when it cannot be moved. Starts the idle-unload thread the first
// time it runs. Errors: "model cache lock" or one of those texts.
Result<std::shared_ptr<const TranslationModel>> obtain_translation_model(const std::string& src,
                                                                         const std::string& tgt);

// Body of the idle-unload thread: one unload_idle_models_pass every check period, forever.
[[noreturn]] void unload_idle_models();

// One pass of the idle-unload thread: removes every entry last used IDLE_MODEL_LIMIT or more
// ago (an entry whose last use lies in the clock's future stays), and logs once if it removed
// any.
void unload_idle_models_pass();

// Ids of the cached models, oldest use first (for diagnosis and tests).
std::vector<std::string> cached_translation_model_ids();

// Whether the first model lookup has created the cache / started the idle-unload thread.
bool model_cache_created();
bool idle_unloader_started();

// Hooks for tests. A null argument restores the real behaviour. Set them while no translation
// runs.
using ModelClockFn = ModelClock::time_point (*)();
void set_model_cache_clock_for_testing(ModelClockFn now);
void set_idle_check_period_for_testing(std::chrono::milliseconds period);
using DownloadTaskFn = void (*)(std::string src, std::string tgt);
void set_download_task_for_testing(DownloadTaskFn task);
// Drops every cached model.
void clear_model_cache_for_testing();

}  // namespace velamor
