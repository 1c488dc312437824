/*
 * Looks up speech model entries and builds the model list the page shows, with presence and
 * current flags. It serialises that list and the start-up check to JSON with keys in a fixed
 * order. It also computes the download percentage and sends progress events.
 */
#include <nlohmann/json.hpp>

#include "control/speech_models.h"
#include "core/settings.h"
#include "store/model_lookup.h"

namespace velamor {

const SpeechModelFile* find_speech_model_file(std::string_view id) {
  for (const auto& entry : SPEECH_MODEL_FILES) {
    if (id == entry.id) return &entry;
  }
  return nullptr;
}

std::vector<AsrModelInfo> list_speech_models(const AppHandle* app) {
  // The current model is read once, so every entry is compared against the same value.
  const std::string current = current_asr_model();
  std::vector<AsrModelInfo> models;
  for (const auto& entry : SPEECH_MODEL_CATALOGUE) {
    models.push_back(AsrModelInfo{
        .id = entry.id,
        .name = entry.name,
        .description = entry.description,
        .size_mb = entry.size_mb,
        .exists = find_whisper_model_file(entry.id, app).has_value(),
        .is_current = current == entry.id,
    });
  }
  return models;
}

std::string speech_models_json(const std::vector<AsrModelInfo>& models) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& m : models) {
    nlohmann::ordered_json item;
    item["id"] = m.id;
    item["name"] = m.name;
    item["description"] = m.description;
    item["size_mb"] = m.size_mb;
    item["exists"] = m.exists;
    item["is_current"] = m.is_current;
    list.push_back(std::move(item));
  }
  return list.dump();
}

// A total of zero is treated as 1, and the result is capped at 99.9, so only a completed download
// reports 100. For example, 50 of 200 bytes gives 25.0, and 300 of 200 gives 99.9.
float download_percent(uint64_t written, uint64_t total) {
  const float ratio =
      100.0f * static_cast<float>(written) / static_cast<float>(total > 0 ? total : uint64_t{1});
  return ratio < 99.9f ? ratio : 99.9f;
}

void emit_download_progress(const AppHandle& app, const DownloadProgress& progress) {
  app.emit(MODEL_DOWNLOAD_PROGRESS_EVENT, progress.to_json());
}

std::string ModelCheckResult::to_json() const {
  nlohmann::ordered_json payload;
  payload["has_model"] = has_model;
  payload["current_model_id"] = current_model_id;
  payload["auto_downloading"] = auto_downloading;
  return payload.dump();
}

}  // namespace velamor
