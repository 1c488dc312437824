// The checks of translation-model files, on generated models (tests/tools/gen_marian_models.py)
// and on the damaged files a misbehaving host or a cut-off download leaves.
#include "store/translation_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "store/store_test_support.h"
#include "support/test_env.h"

namespace velamor {
namespace {

namespace fs = std::filesystem;

fs::path generated(const std::string& file) {
  return testing::test_data_dir() / "marian" / "copy" / file;
}

std::string generated_bytes(const std::string& file) { return testing::read_file(generated(file)); }

std::string html_page(size_t size) {
  std::string page = "<!DOCTYPE html><html><head><title>Hugging Face</title></head><body>";
  while (page.size() + 14 < size) page += "<p>busy</p>";
  page += "</body></html>";
  return page;
}

class TranslationFilesTest : public ::testing::Test {
 protected:
  fs::path put(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_.path() / name;
    testing::write_file(path, bytes);
    return path;
  }
  testing::TempDir dir_{"velamor-translation-files"};
};

TEST_F(TranslationFilesTest, OnnxModelsByTheirLeadingFields) {
  const std::string encoder = generated_bytes("encoder_model_int8.onnx");
  const std::string decoder = generated_bytes("decoder_model_merged_int8.onnx");
  ASSERT_GT(decoder.size(), 10000u);
  std::string ir_zero = testing::onnx_model_bytes(2000);
  ir_zero[1] = '\x00';
  std::string ir_huge = testing::onnx_model_bytes(2000);
  ir_huge[1] = '\x65';  // 101
  std::string graph_as_varint = testing::onnx_model_bytes(2000);
  graph_as_varint[graph_as_varint.find('\x3a')] = '\x38';  // field 7 with wire type 0
  std::string no_graph = "\x08\x09\x12\x05hello";
  no_graph += "\x32";  // doc_string (field 6) over the rest
  no_graph += "\xdd\x07" + std::string(989, 'x');
  ASSERT_EQ(no_graph.size(), 1001u);

  struct Case {
    const char* label;
    std::string bytes;
    bool passes;
  };
  const Case cases[] = {
      {"generated encoder", encoder, true},
      {"generated merged decoder", decoder, true},
      {"1001 bytes", testing::onnx_model_bytes(1001), true},
      {"1000 bytes: too small to be a model", testing::onnx_model_bytes(1000), false},
      {"cut short inside the graph", decoder.substr(0, decoder.size() / 2), false},
      {"300-byte web page", html_page(300), false},
      {"2 MB web page", html_page(2'000'000), false},
      {"garbage", std::string(5000, '\xff'), false},
      {"JSON", "{\"error\": \"Repository not found\"}" + std::string(2000, ' '), false},
      {"ggml file", "lmgg" + std::string(5000, '\x01'), false},
      {"ir_version 0", ir_zero, false},
      {"ir_version 101", ir_huge, false},
      {"graph with the wrong wire type", graph_as_varint, false},
      {"no graph", no_graph, false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    const fs::path path = put("encoder_model_int8.onnx", c.bytes);
    EXPECT_EQ(looks_like_onnx_model(path), c.passes) << c.label;
    EXPECT_EQ(check_translation_file(path, TranslationFileKind::OnnxModel).ok(), c.passes)
        << c.label;
  }
}

TEST_F(TranslationFilesTest, JsonObjectsCheaplyByTheirEndsAndFullyByAParse) {
  const std::string tokenizer = generated_bytes("tokenizer.json");
  struct Case {
    const char* label;
    std::string bytes;
    bool cheap;
    bool full;
  };
  const Case cases[] = {
      {"generated tokenizer", tokenizer, true, true},
      {"generated config", generated_bytes("config.json"), true, true},
      {"empty object", "{}", true, true},
      {"white space and a byte order mark", "\xEF\xBB\xBF \r\n{\"a\": 1}\n\n", true, true},
      {"tokenizer cut short", tokenizer.substr(0, tokenizer.size() / 2), false, false},
      {"cut short at a closing brace",
       tokenizer.substr(0, tokenizer.rfind('}', tokenizer.size() / 2) + 1), true, false},
      {"a value missing", "{\"d_model\": }", true, false},
      {"array", "[{}]", false, false},
      {"string", "\"{}\"", false, false},
      {"300-byte web page", html_page(300), false, false},
      {"two objects", "{} {}", true, false},
      {"empty", "", false, false},
  };
  for (const auto& c : cases) {
    const fs::path path = put("tokenizer.json", c.bytes);
    EXPECT_EQ(looks_like_json_object(path), c.cheap) << c.label;
    EXPECT_EQ(check_translation_file(path, TranslationFileKind::JsonObject).ok(), c.full)
        << c.label;
  }
}

TEST_F(TranslationFilesTest, KindFollowsTheExtension) {
  EXPECT_EQ(translation_file_kind("encoder_model_int8.onnx"), TranslationFileKind::OnnxModel);
  EXPECT_EQ(translation_file_kind("decoder_model_merged_int8.onnx"),
            TranslationFileKind::OnnxModel);
  EXPECT_EQ(translation_file_kind("tokenizer.json"), TranslationFileKind::JsonObject);
  EXPECT_EQ(translation_file_kind("config.json"), TranslationFileKind::JsonObject);
}

TEST_F(TranslationFilesTest, MissingOrUnreadableFilesFail) {
  EXPECT_FALSE(looks_like_onnx_model(dir_.path() / "absent.onnx"));
  EXPECT_FALSE(looks_like_json_object(dir_.path() / "absent.json"));
  EXPECT_FALSE(
      check_translation_file(dir_.path() / "absent.json", TranslationFileKind::JsonObject));
  fs::create_directories(dir_.path() / "config.json");
  EXPECT_FALSE(looks_like_json_object(dir_.path() / "config.json"));
}

}  // namespace
}  // namespace velamor
