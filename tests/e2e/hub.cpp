/*
 * Turns HubRoute values into JSON rules for the two-listener model host and reads its request log
 * back as HubRequest values. The path helpers build the hub paths that the tests serve and that
 * the program requests.
 */
#include "hub.h"

namespace velamor::testing {

void Hub::serve(const std::vector<HubRoute>& routes) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : routes) {
    list.push_back({{"path", r.path},
                    {"file", r.file.string()},
                    {"content_type", r.content_type},
                    {"piece", r.piece},
                    {"delay_ms", r.delay_ms}});
  }
  host_.set_rules(list);
}

std::vector<HubRequest> Hub::requests() {
  std::vector<HubRequest> out;
  for (const auto& e : host_.log()) {
    // A log entry without a field gets a default: listener -1, empty path, status 0, sent 0 and
    // done false.
    out.push_back({e.value("listener", -1), e.value("path", std::string()), e.value("status", 0),
                   e.value("sent", uint64_t{0}), e.value("done", false)});
  }
  return out;
}

std::string speech_model_path(const std::string& file_name) {
  return "/tarvenko/whisper.cpp/resolve/main/" + file_name;
}

std::string translation_model_path(const std::string& pair, const std::string& remote) {
  return "/pelloran/opus-mt-" + pair + "/resolve/main/" + remote;
}

std::vector<HubRoute> translation_routes(const std::vector<std::string>& pairs,
                                         const std::filesystem::path& model_dir) {
  std::vector<HubRoute> routes;
  for (const auto& pair : pairs) {
    for (const auto& f : TRANSLATION_FILES) {
      // For example, pair "zh-en" and the first file give
      // "/pelloran/opus-mt-zh-en/resolve/main/onnx/encoder_model_int8.onnx", which is served from
      // model_dir/encoder_model_int8.onnx. That makes four routes per pair in TRANSLATION_FILES
      // order, using the default piece and delay.
      routes.push_back({translation_model_path(pair, f.remote), model_dir / f.local});
    }
  }
  return routes;
}

}  // namespace velamor::testing
