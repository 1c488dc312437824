// Loading model directories: config.json by the key rule, the tokenizer.json repair, sessions.
#include <gtest/gtest.h>

#include "marian/generate.h"
#include "marian/ort_api.h"
#include "marian/translation_model.h"
#include "marian_fixtures.h"

namespace velamor {
namespace {

namespace fs = std::filesystem;

class ModelLoading : public ::testing::Test {
 protected:
  fs::path fixture(const std::string& name = "copy") {
    return testing::copy_fixture(name, tmp_.path() / ("m" + std::to_string(++count_)));
  }
  static Result<std::shared_ptr<const TranslationModel>> load(const fs::path& dir) {
    return load_translation_model(dir);
  }
  testing::TempDir tmp_;
  int count_ = 0;
};

TEST_F(ModelLoading, ReadsTheGeneratedExport) {
  auto model = testing::load_fixture("copy");
  ASSERT_TRUE(model);
  const uint64_t vocab = model->tokenizer.vocab_size();
  EXPECT_EQ(model->pad_token_id, vocab - 1);
  EXPECT_EQ(model->decoder_start_token_id, vocab - 1);
  EXPECT_EQ(model->eos_token_id, 0u);
  EXPECT_EQ(model->decoder_layers, 6u);
  EXPECT_EQ(model->num_heads, 8u);
  EXPECT_EQ(model->head_dim, 64u);
  EXPECT_EQ(model->encoder.session.input_names(),
            (std::vector<std::string>{"input_ids", "attention_mask"}));
  EXPECT_EQ(model->decoder.session.input_names().back(), "use_cache_branch");
  EXPECT_EQ(model->decoder.session.output_names().front(), "logits");
  // The second load of the process found the environment made by the first.
  ASSERT_TRUE(testing::load_fixture("copy-small"));
  EXPECT_EQ(ort::environment_creations(), 1);
}

struct ConfigCase {
  const char* name;
  const char* config;
  uint64_t pad, layers, heads, head_dim;
};

class ConfigValues : public ModelLoading, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ConfigValues, FollowTheKeyRule) {
  const ConfigCase& c = GetParam();
  fs::path dir = fixture();
  testing::write_file(dir / "config.json", c.config);
  auto model = load(dir);
  ASSERT_TRUE(model) << model.error();
  EXPECT_EQ((*model)->pad_token_id, c.pad);
  EXPECT_EQ((*model)->decoder_layers, c.layers);
  EXPECT_EQ((*model)->num_heads, c.heads);
  EXPECT_EQ((*model)->head_dim, c.head_dim);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigValues,
    ::testing::Values(ConfigCase{"array", "[]", 65000, 6, 8, 64},
                      ConfigCase{"layers_6_0", R"({"decoder_layers": 6.0})", 65000, 6, 8, 64},
                      ConfigCase{"layers_12_0", R"({"decoder_layers": 12.0})", 65000, 6, 8, 64},
                      ConfigCase{"layers_12", R"({"decoder_layers": 12})", 65000, 12, 8, 64},
                      ConfigCase{"zero_heads", R"({"decoder_attention_heads": 0, "d_model": 512})",
                                 65000, 6, 0, 512},
                      ConfigCase{"pad_above_i64", R"({"pad_token_id": 9223372036854775808})", 65000,
                                 6, 8, 64},
                      ConfigCase{"negative_pad", R"({"pad_token_id": -1})", UINT64_MAX, 6, 8, 64}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ModelLoading, DefaultsDecodeWhenTheyMatchTheExport) {
  // A config.json of [] gives 6 layers of 8 heads of 64, as the copy fixture has; the defaults'
  // pad and start id 65000 lie outside its vocabulary and are only fed, never masked.
  fs::path dir = fixture();
  testing::write_file(dir / "config.json", "[]");
  auto model = load(dir);
  ASSERT_TRUE(model) << model.error();
  Result<std::string> out = marian_generate(**model, "hello");
  // The copy fixture checks the start token, so a start of 65000 is answered with "▁ERR".
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->rfind("ERR", 0), 0u) << *out;
}

TEST_F(ModelLoading, MissingOrInvalidJsonFilesEndTheLoad) {
  fs::path no_config = fixture();
  fs::remove(no_config / "config.json");
  auto a = load(no_config);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "No such file or directory");

  fs::path no_tokenizer = fixture();
  fs::remove(no_tokenizer / "tokenizer.json");
  auto b = load(no_tokenizer);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "No such file or directory");

  fs::path bad_config = fixture();
  testing::write_file(bad_config / "config.json", "{\"d_model\": 512,\n  oops}");
  auto c = load(bad_config);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().find(" at line 2 column 3"), std::string::npos) << c.error();

  fs::path huge_number = fixture();
  testing::write_file(huge_number / "config.json", "{\"d_model\": 1e400}");
  auto h = load(huge_number);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), "number overflow parsing '1e400' at line 1 column 17");

  fs::path bad_tokenizer = fixture();
  testing::write_file(bad_tokenizer / "tokenizer.json", "{\"model\": ");
  auto d = load(bad_tokenizer);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().find(" at line 1 column "), std::string::npos) << d.error();

  fs::path deep_tokenizer = fixture();
  testing::write_file(deep_tokenizer / "tokenizer.json",
                      "{\"model\": " + std::string(100000, '[') + std::string(100000, ']') + "}");
  auto e = load(deep_tokenizer);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "recursion limit exceeded at line 1 column 138");
}

TEST_F(ModelLoading, TokenizerErrorsPassUnchanged) {
  fs::path dir = fixture();
  auto doc = testing::read_json(dir / "tokenizer.json");
  doc["pre_tokenizer"] = {{"type", "NoSuchPreTokenizer"}};
  testing::write_json(dir / "tokenizer.json", doc);
  auto model = load(dir);
  ASSERT_FALSE(model);
  ASSERT_TRUE(repair_tokenizer_normalizer(doc));
  Result<Tokenizer> direct = Tokenizer::from_json(doc.dump());
  ASSERT_FALSE(direct);
  EXPECT_EQ(model.error(), direct.error());
}

TEST_F(ModelLoading, NormalizersOtherThanTheBrokenPrecompiledAreKept) {
  // NFKC survives the repair: the fullwidth letters reach the copy model as "hello".
  fs::path dir = fixture();
  auto doc = testing::read_json(dir / "tokenizer.json");
  doc["normalizer"] = {{"type", "NFKC"}};
  testing::write_json(dir / "tokenizer.json", doc);
  auto model = load(dir);
  ASSERT_TRUE(model) << model.error();
  Result<std::string> out = marian_generate(**model, "\uff48\uff45\uff4c\uff4c\uff4f");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "hello");

  // Without the charsmap member at all, the normalizer is dropped as well.
  fs::path bare = fixture();
  auto bare_doc = testing::read_json(bare / "tokenizer.json");
  bare_doc["normalizer"] = {{"type", "Precompiled"}};
  testing::write_json(bare / "tokenizer.json", bare_doc);
  EXPECT_TRUE(load(bare)) << "Precompiled without charsmap";
}

TEST_F(ModelLoading, MissingOrBrokenModelFiles) {
  fs::path no_encoder = fixture();
  fs::remove(no_encoder / "encoder_model_int8.onnx");
  auto a = load(no_encoder);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(),
            "File at `" + (no_encoder / "encoder_model_int8.onnx").string() + "` does not exist");

  fs::path no_decoder = fixture();
  fs::remove(no_decoder / "decoder_model_merged_int8.onnx");
  auto b = load(no_decoder);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "File at `" + (no_decoder / "decoder_model_merged_int8.onnx").string() +
                           "` does not exist");

  fs::path broken = fixture();
  testing::write_file(broken / "decoder_model_merged_int8.onnx", std::string(300, '\x07'));
  auto c = load(broken);
  ASSERT_FALSE(c);
  EXPECT_FALSE(c.error().empty());
}

}  // namespace
}  // namespace velamor
