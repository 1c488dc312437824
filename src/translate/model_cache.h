// MODEL_CACHE: the loaded translation models, at most two, keyed by model id
// ("opus-mt-{src}-{tgt}"), with least-recently-used eviction before a load and an idle-unload
// thread that drops models unused for 90 seconds.
//
// All functions are safe from any thread. The cache mutex is held for a lookup, the directory
// search, an eviction, a whole model load and the set-aside of a directory that failed to load,
// and released before the caller decodes and before a download thread starts; it is the only
// lock taken here. It also guards what the run has seen of each pair's failed downloads.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "marian/translation_model.h"
#include "store/translation_downloads.h"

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
// The same when the move failed for want of space or permission: that cause, then the directory.
inline constexpr const char* MODEL_DAMAGED_STUCK_DISK_ERROR =
    "离线翻译模型文件已损坏且无法移开（{}），请删除 {} 后重试";

// With the model id: the host's copy failed right after its download, twice in this run.
inline constexpr const char* MODEL_HOST_BROKEN_ERROR =
    "服务器提供的离线翻译模型文件已损坏 ({})，重新下载后仍无法使用，请稍后重启程序再试";

// The model of the hop src → tgt (model languages): from the cache, or found along the model
// search directories and loaded into it. A model that is not on disk starts its download on a
// thread of its own and yields MODEL_DOWNLOADING_ERROR at once. A directory that fails to load
// is set aside (set_aside_translation_model), the cause logged, and its download started:
// MODEL_DAMAGED_ERROR, or MODEL_DAMAGED_STUCK_ERROR when it cannot be moved. A copy that a
// download of this run brought is fetched once more at most: when it fails again the host's
// file counts as broken for the rest of the run, and the pair yields MODEL_HOST_BROKEN_ERROR
// without any download (unless a copy that loads is put in place). Downloads started here
// announce "ready" only once the model has loaded (check_downloaded_translation_model). Starts
// the idle-unload thread the first time it runs. Errors: "model cache lock" or one of those
// texts.
Result<std::shared_ptr<const TranslationModel>> obtain_translation_model(const std::string& src,
                                                                         const std::string& tgt);

// A model obtained for src → tgt failed at a sentence because of its files
// (is_model_file_error): it leaves the cache and its directory is handled as one that fails to
// load. Returns the text for the user. Calls for a model that has left the cache already change
// nothing.
std::string discard_translation_model(const std::string& src, const std::string& tgt,
                                      const std::shared_ptr<const TranslationModel>& model,
                                      const std::string& cause);

// The check of a download (store/translation_downloads.h) that has put the files of src → tgt
// into `dir`: the model is loaded into the cache (Ready), or set aside as above (FetchAgain,
// or Failed with the user's text).
InstalledModel check_downloaded_translation_model(const std::string& src, const std::string& tgt,
                                                  const std::filesystem::path& dir);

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
// Drops every cached model and what this run has seen of failed downloads.
void clear_model_cache_for_testing();

}  // namespace velamor
