// The events the native side sends to the page, and the JSON payloads they carry. Every emitter
// takes its event's name and payload from here; the README's architecture section lists the
// events beside the commands the page calls (commands/invoke_handler.cpp). Event names are lower
// case with hyphens, payload keys snake case. The builders are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace velamor {

// The input level, at most every 80 ms: a bare JSON number in [0, 1].
inline constexpr const char* MIC_VOLUME_EVENT = "mic-volume";
// A preview (is_final false) or the final text of sentence `id`.
inline constexpr const char* TRANSCRIPTION_EVENT = "transcription";
// The translation of a final sentence, under the sentence's id.
inline constexpr const char* TRANSLATION_RESULT_EVENT = "translation-result";
// A translation that failed, under the sentence's id.
inline constexpr const char* TRANSLATION_ERROR_EVENT = "translation-error";
// Transcript lines are being lost ("lost", told once per cause), or are saved again
// ("restored").
inline constexpr const char* TRANSCRIPT_ERROR_EVENT = "transcript-error";
// A translation-model download started, ended or failed.
inline constexpr const char* TRANSLATION_MODELS_EVENT = "translation-models";
// A speech-model download's progress, end or failure, or a model file found damaged.
inline constexpr const char* MODEL_DOWNLOAD_PROGRESS_EVENT = "model-download-progress";
// A downloaded speech model is now the current one.
inline constexpr const char* MODEL_SWITCHED_EVENT = "model-switched";
// Recognition failed and starts again on a fresh load of its model.
inline constexpr const char* RECOGNITION_ERROR_EVENT = "recognition-error";
// No microphone stream could be opened at the start of a run and one is being waited for, the
// stream was lost and is being reopened, the audio source captures nothing here, or a stream is
// open again.
inline constexpr const char* MICROPHONE_STATUS_EVENT = "microphone-status";
// The recogniser waits for a usable speech-model file, loads one, or has one in use.
inline constexpr const char* SPEECH_MODEL_STATUS_EVENT = "speech-model-status";

// The texts for the user of the last four.
inline constexpr const char* RECOGNITION_RESTART_MESSAGE = "语音识别出错，正在重新启动识别（{}）";
inline constexpr const char* MICROPHONE_MISSING_MESSAGE = "未找到麦克风，正在等待设备…";
inline constexpr const char* MICROPHONE_LOST_MESSAGE = "麦克风连接已断开，正在重新连接…";
inline constexpr const char* MICROPHONE_RESTORED_MESSAGE = "麦克风已重新连接";
// The audio source captures nothing on this platform (the computer's own sound).
inline constexpr const char* SOUND_SOURCE_UNAVAILABLE_MESSAGE =
    "此平台无法采集电脑声音，请改用麦克风";
// Each with the model's file name.
inline constexpr const char* SPEECH_MODEL_MISSING_MESSAGE = "缺少语音模型 {}";
inline constexpr const char* SPEECH_MODEL_DAMAGED_MESSAGE = "模型文件 {} 已损坏";
inline constexpr const char* SPEECH_MODEL_LOADING_MESSAGE = "正在加载语音模型 {}";
inline constexpr const char* SPEECH_MODEL_READY_MESSAGE = "语音模型 {} 已就绪";
inline constexpr const char* TRANSCRIPT_RESTORED_MESSAGE = "记录已恢复保存";

// "mic-volume": the shortest decimal that reads back as the same 32-bit float, or null for a
// level that is not finite.
std::string mic_volume_payload(float level);

// "transcription": {id, text, language, is_final}, in this order.
std::string transcription_payload(uint64_t id, const std::string& text, const std::string& language,
                                  bool is_final);

// "translation-result": {id, original, translated, src_lang, tgt_lang, is_final (always true),
// same_lang}, in this order.
std::string translation_result_payload(uint64_t id, const std::string& original,
                                       const std::string& translated, const std::string& src_lang,
                                       const std::string& tgt_lang, bool same_lang);

// "translation-error": {error, id}, keys sorted.
std::string translation_error_payload(const std::string& error, uint64_t id);

// "translation-models": {message, pair, status}, keys sorted. `pair` is the model id
// ("opus-mt-zh-en"), `status` "downloading", "ready" or "error", `message` the text for the user.
std::string translation_models_payload(const std::string& pair, const std::string& status,
                                       const std::string& message);

// The payload of "model-download-progress": keys in this order.
struct DownloadProgress {
  std::string model_id;  // the id the download was asked for (a synonym stays one)
  uint64_t downloaded_bytes = 0;
  uint64_t total_bytes = 0;
  float percent = 0;  // JSON null when not finite
  // "downloading", "completed", "error" (the download failed) or "damaged" (the model file
  // failed the check before loading and was set aside, or a download failed while a damaged
  // file holds the model's name)
  std::string status;
  std::string message;  // "error" and "damaged" only, last: the text for the user
  std::string to_json() const;
};

// "recognition-error": {message}, the text for the user.
std::string recognition_error_payload(const std::string& message);

// "microphone-status", "speech-model-status" and "transcript-error": {message, status}, keys
// sorted; `message` is the text for the user.
std::string listening_condition_payload(const std::string& status, const std::string& message);

// "model-switched": {model_id, success (always true)}, in this order.
std::string model_switched_payload(const std::string& model_id);

}  // namespace velamor
