// Generated Marian model directories (tests/tools/gen_marian_models.py) for the tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "marian/loaded_model.h"
#include "support/test_env.h"

namespace velamor::testing {

inline std::filesystem::path marian_fixture(const std::string& name) {
  return test_data_dir() / "marian" / name;
}

// A copy of a fixture directory that a test may change.
inline std::filesystem::path copy_fixture(const std::string& name,
                                          const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy(marian_fixture(name), to, std::filesystem::copy_options::recursive);
  return to;
}

inline nlohmann::ordered_json read_json(const std::filesystem::path& path) {
  return nlohmann::ordered_json::parse(read_file(path));
}

inline void write_json(const std::filesystem::path& path, const nlohmann::ordered_json& doc) {
  write_file(path, doc.dump(1));
}

inline std::shared_ptr<const TranslationModel> load_model_dir(const std::filesystem::path& dir) {
  Result<std::shared_ptr<const TranslationModel>> model = load_translation_model(dir);
  EXPECT_TRUE(model) << dir << ": " << (model ? "" : model.error());
  return model ? *model : nullptr;
}

inline std::shared_ptr<const TranslationModel> load_fixture(const std::string& name) {
  return load_model_dir(marian_fixture(name));
}

// A directory loaded without the check that its files fit each other, for tests of what decoding
// does with files that do not.
inline std::shared_ptr<const TranslationModel> load_unchecked(const std::filesystem::path& dir) {
  Result<std::shared_ptr<const TranslationModel>> model = load_translation_model_unchecked(dir);
  EXPECT_TRUE(model) << dir << ": " << (model ? "" : model.error());
  return model ? *model : nullptr;
}

// The id of a piece of the generated vocabulary ("▁hello", "</s>" …).
inline int64_t piece_id(const TranslationModel& model, const std::string& piece) {
  std::optional<uint32_t> id = model.tokenizer.token_to_id(piece);
  EXPECT_TRUE(id.has_value()) << piece;
  return id.value_or(0);
}

inline const std::string META = "\u2581";

}  // namespace velamor::testing
