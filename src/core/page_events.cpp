/*
 * Builds the JSON text of the payloads the native side sends to the page. Builders whose key order
 * matters use ordered_json, so keys come out in the order they are written. The others use plain
 * json, whose keys serialise sorted whatever order they are written in. Floats pass through
 * float_json or to_chars to keep their shortest decimal form.
 */
#include "core/page_events.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace velamor {
namespace {

// A float as JSON with its shortest decimal form (99.9, not 99.90000152587891).
nlohmann::ordered_json float_json(float value) {
  // Infinity and NaN have no JSON form, so the value becomes null.
  if (!std::isfinite(value)) return nullptr;
  // fmt gives the shortest text that reads back as the same float: 99.9f prints as "99.9", and
  // parsing that as a double keeps 99.9 rather than the float's exact widened value.
  const std::string text = fmt::format("{}", value);
  double widened = 0;
  std::from_chars(text.data(), text.data() + text.size(), widened);
  return widened;
}

}  // namespace

std::string mic_volume_payload(float level) {
  if (!std::isfinite(level)) return "null";
  char text[32];
  // Without a format, to_chars writes the shortest text that reads back as the same float, so
  // 0.25f becomes the bare payload "0.25".
  auto [end, ec] = std::to_chars(text, text + sizeof text, level);
  if (ec != std::errc()) return "null";
  return std::string(text, end);
}

std::string transcription_payload(uint64_t id, const std::string& text, const std::string& language,
                                  bool is_final) {
  nlohmann::ordered_json payload;
  payload["id"] = id;
  payload["text"] = text;
  payload["language"] = language;
  payload["is_final"] = is_final;
  return json_text(payload);
}

std::string translation_result_payload(uint64_t id, const std::string& original,
                                       const std::string& translated, const std::string& src_lang,
                                       const std::string& tgt_lang, bool same_lang) {
  nlohmann::ordered_json payload;
  payload["id"] = id;
  payload["original"] = original;
  payload["translated"] = translated;
  payload["src_lang"] = src_lang;
  payload["tgt_lang"] = tgt_lang;
  payload["is_final"] = true;
  payload["same_lang"] = same_lang;
  return json_text(payload);
}

std::string translation_error_payload(const std::string& error, uint64_t id) {
  // Plain json: error is written first here, but the dump sorts the keys anyway.
  nlohmann::json payload;
  payload["error"] = error;
  payload["id"] = id;
  return json_text(payload);
}

std::string recognition_error_payload(const std::string& message) {
  return json_text(nlohmann::json{{"message", message}});
}

std::string listening_condition_payload(const std::string& status, const std::string& message) {
  return json_text(nlohmann::json{{"message", message}, {"status", status}});
}

std::string translation_models_payload(const std::string& pair, const std::string& status,
                                       const std::string& message) {
  // A plain json object: its keys serialise sorted (message, pair, status).
  const nlohmann::json payload = {{"message", message}, {"pair", pair}, {"status", status}};
  return payload.dump();
}

std::string DownloadProgress::to_json() const {
  nlohmann::ordered_json payload;
  payload["model_id"] = model_id;
  payload["downloaded_bytes"] = downloaded_bytes;
  payload["total_bytes"] = total_bytes;
  payload["percent"] = float_json(percent);
  payload["status"] = status;
  // The key is left out when the message is empty, so a plain progress update carries no message.
  if (!message.empty()) payload["message"] = message;
  return payload.dump();
}

std::string model_switched_payload(const std::string& model_id) {
  nlohmann::ordered_json payload;
  payload["model_id"] = model_id;
  payload["success"] = true;
  return payload.dump();
}

}  // namespace velamor
