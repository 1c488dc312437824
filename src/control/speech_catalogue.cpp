#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "control/speech_models.h"
#include "core/settings.h"
#include "store/model_lookup.h"

namespace velamor {
namespace {

// A float as JSON with its shortest decimal form (99.9, not 99.90000152587891).
nlohmann::ordered_json float_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  const std::string text = fmt::format("{}", value);
  double widened = 0;
  std::from_chars(text.data(), text.data() + text.size(), widened);
  return widened;
}

}  // namespace

const SpeechModelFile* find_speech_model_file(std::string_view id) {
  for (const auto& entry : SPEECH_MODEL_FILES) {
    if (id == entry.id) return &entry;
  }
  return nullptr;
}

std::vector<AsrModelInfo> list_speech_models(const AppHandle* app) {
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

std::string asr_models_json(const std::vector<AsrModelInfo>& models) {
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

std::string DownloadProgress::to_json() const {
  nlohmann::ordered_json payload;
  payload["model_id"] = model_id;
  payload["downloaded_bytes"] = downloaded_bytes;
  payload["total_bytes"] = total_bytes;
  payload["percent"] = float_json(percent);
  payload["status"] = status;
  if (!message.empty()) payload["message"] = message;
  return payload.dump();
}

float download_percent(uint64_t written, uint64_t total) {
  const float ratio =
      100.0f * static_cast<float>(written) / static_cast<float>(total > 0 ? total : uint64_t{1});
  return ratio < 99.9f ? ratio : 99.9f;
}

void emit_download_progress(const AppHandle& app, const DownloadProgress& progress) {
  app.emit("model-download-progress", progress.to_json());
}

std::string ModelCheckResult::to_json() const {
  nlohmann::ordered_json payload;
  payload["has_model"] = has_model;
  payload["current_model_id"] = current_model_id;
  payload["auto_downloading"] = auto_downloading;
  return payload.dump();
}

}  // namespace velamor
