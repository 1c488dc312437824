// The speech-model catalogue, the speech-model downloader with its progress and switch events,
// and the start-up check that picks a present model or starts the automatic first download.
//
// Everything here is safe from any thread. download_speech_model blocks its thread for the
// whole download (proxy probes, network, file work and the 200 ms pipeline restart pause); it
// is meant to run inside a task of the runtime.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audio/speech_model_supply.h"
#include "core/app_handle.h"
#include "core/page_events.h"
#include "core/result.h"

namespace velamor {

struct SpeechModelEntry {
  const char* id;
  const char* name;         // shown on the model card as it stands
  const char* description;  // shown on the model card as it stands
  uint64_t size_mb;         // approximate size shown on the card
  const char* file_name;    // fetched and stored under this name
  uint64_t fallback_bytes;  // expected total when the server gives no usable length
};

// The four models the interface offers, in the order get_available_models lists them.
inline constexpr std::array<SpeechModelEntry, 4> SPEECH_MODEL_CATALOGUE = {{
    {"base", "Whisper Base (推荐 · 流畅)",
     "142MB · 速度与精度均衡，普通笔记本（含 8 代酷睿 i5）可流畅实时", 142, "ggml-base.bin",
     147'964'211},
    {"tiny", "Whisper Tiny (极速轻量)", "75MB · 占用最低，适合老旧或低功耗设备，准确率较低", 75,
     "ggml-tiny.bin", 77'691'713},
    {"small", "Whisper Small (高精度 · 需较强CPU)", "466MB · 准确率更高，建议 12 代酷睿 i5 及以上",
     466, "ggml-small.bin", 487'878'827},
    {"turbo", "Whisper Turbo (旗舰 · 高性能CPU)", "547MB · 最高准确率，仅建议高性能处理器使用", 547,
     "ggml-large-v3-turbo-q5_0.bin", 574'041'195},
}};

struct SpeechModelFile {
  const char* id;
  const char* file_name;
  uint64_t fallback_bytes;
};

// The downloader's table: the catalogue ids plus "large-v3-turbo", a synonym of "turbo" that
// is not in the catalogue. Ids match exactly.
inline constexpr std::array<SpeechModelFile, 5> SPEECH_MODEL_FILES = {{
    {"base", "ggml-base.bin", 147'964'211},
    {"tiny", "ggml-tiny.bin", 77'691'713},
    {"small", "ggml-small.bin", 487'878'827},
    {"turbo", "ggml-large-v3-turbo-q5_0.bin", 574'041'195},
    {"large-v3-turbo", "ggml-large-v3-turbo-q5_0.bin", 574'041'195},
}};

// The entry of SPEECH_MODEL_FILES for `id`, or nullptr.
const SpeechModelFile* find_speech_model_file(std::string_view id);

// Repository path of the speech models on the model hub.
inline constexpr const char* SPEECH_MODEL_REPOSITORY = "tarvenko/whisper.cpp";

// One element of get_available_models: keys id, name, description, size_mb, exists,
// is_current, in that order.
struct AsrModelInfo {
  std::string id;
  std::string name;
  std::string description;
  uint64_t size_mb = 0;
  bool exists = false;      // find_whisper_model_file finds a file for the id
  bool is_current = false;  // the id equals the current speech model byte for byte
};
// The catalogue with `exists` and `is_current` computed now (files looked up with `app`).
std::vector<AsrModelInfo> list_speech_models(const AppHandle* app);
// The JSON array text of the list.
std::string speech_models_json(const std::vector<AsrModelInfo>& models);

// 100 × written / max(total, 1) in 32-bit float, at most 99.9.
float download_percent(uint64_t written, uint64_t total);

// Sends MODEL_DOWNLOAD_PROGRESS_EVENT with the payload (core/page_events.h) to every web view.
void emit_download_progress(const AppHandle& app, const DownloadProgress& progress);

// Downloads the model file for `model_id` into models_dir, mirror host first, through every
// live proxy and then without an explicit proxy; on success makes it the current model,
// restarts the pipeline and sends the completed progress and "model-switched". An attempt
// fails on a text or web-page content type, a body of another size than the host announced,
// or a file that fails the ggml file check; a damaged file under the final name is set aside,
// not replaced. The value is the success text, the error the error text (both for the user; a
// write that fails for want of space or permission names the disk, not the network); an error
// after the download began is also sent as progress with status "error", or with "damaged" when a
// file that the lookup passes over as damaged holds one of the model's names: the text then
// names that file as damaged first. A request
// for a model whose download is running waits for that download and gives its outcome, so two
// never write one temporary file. `app` must not be null.
Result<std::string> download_speech_model(AppHandlePtr app, const std::string& model_id);

// The answer of check_and_auto_download_model: keys has_model, current_model_id,
// auto_downloading, in that order.
struct ModelCheckResult {
  bool has_model = false;
  std::string current_model_id;
  bool auto_downloading = false;
  std::string to_json() const;
};

// Picks the first present model in SPEECH_MODEL_PREFERENCE (stored as current only while no
// model is stored) and starts the pipeline; with none present starts auto_download_task on the
// runtime without waiting for it.
ModelCheckResult check_and_auto_download_model(AppHandlePtr app);

// The automatic first download of the base model; errors go to standard error only (the page
// hears of them through the progress event with status "error").
void auto_download_task(AppHandlePtr app);

// The catalogue id a speech-model file name stands for ("ggml-large-v3-turbo.bin" → "turbo"),
// else the part between "ggml-" and ".bin", else the name itself.
std::string speech_model_id_of_file(const std::string& file_name);

// What follows a model file that the recognition worker found damaged: sends
// "model-download-progress" with status "damaged" and the text for the user. The worker then
// takes another present model, or waits and tells repair_missing_speech_model. Does not block.
void handle_damaged_speech_model(const AppHandlePtr& app, const DamagedModelFile& file);

// The text for a model whose download this process installed and the worker found damaged.
inline constexpr const char* SPEECH_MODEL_BROKEN_DOWNLOAD_MESSAGE =
    "下载的模型 {} 无法使用，已停止自动重新下载，可稍后在模型列表中重新下载";

// What follows when the recognition worker finds no usable speech model: the selected model (the
// base model when the selection is no downloadable id) is downloaded on the runtime, as the
// start-up check downloads one, joining a download of that model that already runs; its progress
// and outcome reach the page as any download's do, and a success restarts the pipeline on it.
// A model whose file this process downloaded and the worker then found damaged is not fetched
// again by itself: the page hears that once ("error"), and the model list still offers it. Does
// not block.
void repair_missing_speech_model(const AppHandlePtr& app);

}  // namespace velamor
