// Loading model directories: config.json by the key rule, the tokenizer.json repair, sessions.
#include <gtest/gtest.h>

#include <functional>

#include "marian/generate.h"
#include "marian/ort_api.h"
#include "marian/translation_model.h"
#include "marian_fixtures.h"

namespace velamor {
namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary directory. fixture() copies a named export into a fresh
// subdirectory on each call, so a test can alter one copy while still loading an unaltered one.
class ModelLoading : public ::testing::Test {
 protected:
  fs::path fixture(const std::string& name = "copy") {
    // count_ is incremented before use, giving m1, m2 and so on, so copies made within one test
    // never share a directory.
    return testing::copy_fixture(name, tmp_.path() / ("m" + std::to_string(++count_)));
  }
  // The loaded model is shared as const, so callers only read it.
  static Result<std::shared_ptr<const TranslationModel>> load(const fs::path& dir) {
    return load_translation_model(dir);
  }
  testing::TempDir tmp_;
  int count_ = 0;
};

// Checks the values of the generated "copy" export. Pad and start are both the last vocabulary id,
// eos is 0, and there are 6 decoder layers with 8 heads of 64 dimensions each, 512 wide in all.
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
  // The input and output order is pinned here: the branch flag comes last among the decoder's
  // inputs, and logits first among its outputs.
  EXPECT_EQ(model->decoder.session.input_names().back(), "use_cache_branch");
  EXPECT_EQ(model->decoder.session.output_names().front(), "logits");
  // The second load of the process found the environment made by the first.
  ASSERT_TRUE(testing::load_fixture("copy-small"));
  EXPECT_EQ(ort::environment_creations(), 1);
}

// config.json's values by the key rule, in a document that keeps the fixture's start token. A
// value that contradicts the model files (a layer count, a head count) now fails the load.
struct ConfigCase {
  const char* name;
  const char* config;  // "START" stands for the fixture's decoder_start_token_id
  // These fields are unsigned, so a negative pad id read from config.json shows up in two's
  // complement: -1 becomes UINT64_MAX.
  uint64_t pad, layers, heads, head_dim;
  // When set, the load must fail with exactly this text, and the numeric fields are not checked.
  const char* load_error = nullptr;  // instead of the values
};

class ConfigValues : public ModelLoading, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ConfigValues, FollowTheKeyRule) {
  const ConfigCase& c = GetParam();
  fs::path dir = fixture();
  // Reuses the copy's own start id so the written config stays inside the vocabulary. Without it,
  // every case would fail the start-token check instead of testing its own key.
  const std::string start =
      std::to_string(testing::read_json(dir / "config.json")["decoder_start_token_id"].get<int>());
  std::string config = c.config;
  // 5 is the length of "START", and only its first occurrence is replaced.
  if (size_t at = config.find("START"); at != std::string::npos) config.replace(at, 5, start);
  testing::write_file(dir / "config.json", config);
  auto model = load(dir);
  if (c.load_error != nullptr) {
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error(), c.load_error);
    return;
  }
  ASSERT_TRUE(model) << model.error();
  EXPECT_EQ((*model)->pad_token_id, c.pad);
  EXPECT_EQ((*model)->decoder_layers, c.layers);
  EXPECT_EQ((*model)->num_heads, c.heads);
  EXPECT_EQ((*model)->head_dim, c.head_dim);
}

// Missing or non-integer keys fall back to defaults that fit the fixture: pad 65000, 6 layers, 8
// heads, head_dim 64. An integer 12 layers contradicts the decoder graph, zero heads cannot divide
// d_model 512, and an array root has no start id at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigValues,
    ::testing::Values(
        ConfigCase{"array", "[]", 0, 0, 0, 0, "config.json has no decoder_start_token_id"},
        ConfigCase{"layers_6_0", R"({"decoder_start_token_id": START, "decoder_layers": 6.0})",
                   65000, 6, 8, 64},
        ConfigCase{"layers_12_0", R"({"decoder_start_token_id": START, "decoder_layers": 12.0})",
                   65000, 6, 8, 64},
        ConfigCase{"layers_12", R"({"decoder_start_token_id": START, "decoder_layers": 12})", 0, 0,
                   0, 0,
                   "decoder_layers is 12 in config.json, but decoder_model_merged_int8.onnx takes "
                   "the caches of 6 layers"},
        ConfigCase{"zero_heads",
                   R"({"decoder_start_token_id": START, "decoder_attention_heads": 0,
                       "d_model": 512})",
                   0, 0, 0, 0,
                   "config.json: d_model 512 is no positive multiple of decoder_attention_heads 0"},
        ConfigCase{"pad_above_i64",
                   R"({"decoder_start_token_id": START, "pad_token_id": 9223372036854775808})",
                   65000, 6, 8, 64},
        ConfigCase{"negative_pad", R"({"decoder_start_token_id": START, "pad_token_id": -1})",
                   UINT64_MAX, 6, 8, 64}),
    [](const auto& p) { return std::string(p.param.name); });

// Only the start id is written, so every other key takes its default.
TEST_F(ModelLoading, AStartTokenOutsideTheVocabularyIsRefused) {
  // The default start id 65000 lies outside the copy fixture's vocabulary: the decoder's
  // embedding would be read past its end at every sentence.
  fs::path dir = fixture();
  testing::write_file(dir / "config.json", R"({"decoder_start_token_id": 65000})");
  auto model = load(dir);
  ASSERT_FALSE(model);
  // The unaltered fixture is loaded only to get the vocabulary size for the expected text.
  const uint64_t vocab = testing::load_fixture("copy")->tokenizer.vocab_size();
  EXPECT_EQ(model.error(),
            "decoder_start_token_id 65000 of config.json lies outside the "
            "decoder's vocabulary of " +
                std::to_string(vocab));
}

// Files that are valid JSON or ONNX each but do not fit each other: one field of the copy fixture
// changed at a time. Each would fail every sentence with a message of the runtime; the load
// names the disagreement instead.
struct FitCase {
  const char* name;
  // Receives the vocab_size read from config.json so edits can aim just past the last valid id.
  std::function<void(const fs::path& dir, int64_t vocab)> change;
  std::string error;  // the load's text; "*" stands for any text
};

// Whether `text` is `pattern` with each "*" standing for any text.
bool matches(const std::string& text, const std::string& pattern) {
  // Glob match where '*' is the only wildcard. `at` is where the text matched so far ends. The
  // first part must sit at offset 0, later parts are searched for from `at`, and the part after
  // the last '*' must end the text. Example: "a*c" against "abc" matches "a" at 0 (at=1), then
  // checks "c" as a suffix, since 3 >= 1+1.
  size_t at = 0;
  size_t from = 0;
  bool first = true;
  for (;;) {
    const size_t star = pattern.find('*', from);
    const std::string part = pattern.substr(from, star - from);
    // Reached only after at least one '*'. The tail must end the text without overlapping what is
    // already matched, so "ab*b" fails on "ab".
    if (star == std::string::npos && !first) {
      // The last part ends the text.
      return text.size() >= at + part.size() &&
             text.compare(text.size() - part.size(), part.size(), part) == 0;
    }
    // The earliest occurrence is taken, which leaves the most room for the parts after it.
    const size_t found = first ? (text.compare(0, part.size(), part) == 0 ? 0 : std::string::npos)
                               : text.find(part, at);
    if (found == std::string::npos) return false;
    at = found + part.size();
    // Reached only when the pattern has no '*', so the whole text must equal it.
    if (star == std::string::npos) return at == text.size();
    from = star + 1;
    first = false;
  }
}

class FilesThatDoNotFit : public ModelLoading, public ::testing::WithParamInterface<FitCase> {};

// The unaltered copy is loaded first, so a failure after the change can only come from the change.
// A second fresh copy is then edited, and its load must fail with a matching message.
TEST_P(FilesThatDoNotFit, FailTheLoadWithTheirCause) {
  fs::path dir = fixture();
  const int64_t vocab = testing::read_json(dir / "config.json")["vocab_size"].get<int64_t>();
  ASSERT_TRUE(load(dir)) << "the fixture itself loads";
  fs::path changed = fixture();
  GetParam().change(changed, vocab);
  auto model = load(changed);
  ASSERT_FALSE(model) << "loaded";
  EXPECT_TRUE(matches(model.error(), GetParam().error)) << model.error();
}

// One key of config.json set (or, with nullptr, removed).
std::function<void(const fs::path&, int64_t)> config_key(const char* key,
                                                         nlohmann::ordered_json value) {
  // value is captured by copy. A nullptr argument converts to JSON null, which here means erase
  // the key. The vocabulary size is unused.
  return [key, value](const fs::path& dir, int64_t) {
    auto config = testing::read_json(dir / "config.json");
    if (value.is_null()) {
      config.erase(key);
    } else {
      config[key] = value;
    }
    testing::write_json(dir / "config.json", config);
  };
}

std::function<void(const fs::path&, int64_t)> tokenizer_change(
    void (*change)(nlohmann::ordered_json&, int64_t)) {
  // Reads tokenizer.json, applies an edit, and writes it back. The edit gets the vocabulary size
  // so it can pick ids relative to it.
  return [change](const fs::path& dir, int64_t vocab) {
    auto doc = testing::read_json(dir / "tokenizer.json");
    change(doc, vocab);
    testing::write_json(dir / "tokenizer.json", doc);
  };
}

// A complete added-token entry in tokenizer.json's format, marked special and not normalized.
nlohmann::ordered_json added_token(int64_t id, const char* content) {
  return {{"id", id},        {"content", content},  {"single_word", false}, {"lstrip", false},
          {"rstrip", false}, {"normalized", false}, {"special", true}};
}

// Each case breaks one agreement between the files: a start id that is missing, a string, or past
// the vocabulary; a config width that disagrees with a graph dimension; graphs swapped or with
// renamed outputs; an encoder narrower than the decoder; tokenizer ids beyond the vocabulary.
INSTANTIATE_TEST_SUITE_P(
    OneFieldAtATime, FilesThatDoNotFit,
    ::testing::Values(
        FitCase{"start_token_missing", config_key("decoder_start_token_id", nullptr),
                "config.json has no decoder_start_token_id"},
        FitCase{"start_token_a_string",
                [](const fs::path& dir, int64_t vocab) {
                  // vocab-1 is a valid id, but it is written as a string, so the type alone must
                  // cause the refusal.
                  config_key("decoder_start_token_id", std::to_string(vocab - 1))(dir, vocab);
                },
                "config.json: decoder_start_token_id is no integer (*"},
        FitCase{"start_token_past_the_vocabulary",
                [](const fs::path& dir, int64_t vocab) {
                  // Ids run from 0 to vocab-1, so vocab is the first one outside the vocabulary.
                  config_key("decoder_start_token_id", vocab)(dir, vocab);
                },
                "decoder_start_token_id * of config.json lies outside the decoder's vocabulary*"},
        FitCase{"d_model", config_key("d_model", 256),
                "encoder_model_int8.onnx: dimension 2 of output last_hidden_state is 512 where "
                "256 is needed (d_model of config.json)"},
        FitCase{
            "attention_heads", config_key("decoder_attention_heads", 4),
            "decoder_model_merged_int8.onnx: dimension 1 of input past_key_values.0.decoder.key "
            "is 8 where 4 is needed (decoder_attention_heads of config.json)"},
        FitCase{"fewer_layers", config_key("decoder_layers", 5),
                "decoder_layers is 5 in config.json, but decoder_model_merged_int8.onnx takes the "
                "caches of 6 layers"},
        FitCase{"encoder_and_decoder_swapped",
                [](const fs::path& dir, int64_t) {
                  // Three renames through a temporary name swap the two graph files.
                  fs::rename(dir / "encoder_model_int8.onnx", dir / "swap");
                  fs::rename(dir / "decoder_model_merged_int8.onnx",
                             dir / "encoder_model_int8.onnx");
                  fs::rename(dir / "swap", dir / "decoder_model_merged_int8.onnx");
                },
                "encoder_model_int8.onnx and decoder_model_merged_int8.onnx are each other's"},
        FitCase{"decoder_outputs_under_other_names",
                [](const fs::path& dir, int64_t) {
                  // This decoder's outputs are named present_key_values.* instead of present.*.
                  // The expected message lists the first outputs, then an ellipsis.
                  fs::copy_file(testing::marian_fixture("other-present-names") /
                                    "decoder_model_merged_int8.onnx",
                                dir / "decoder_model_merged_int8.onnx",
                                fs::copy_options::overwrite_existing);
                },
                "decoder_model_merged_int8.onnx has no output present.0.decoder.key (its outputs: "
                "logits, present_key_values.0.decoder.key, present_key_values.0.decoder.value, "
                "present_key_values.0.encoder.key …)"},
        FitCase{"encoder_narrower_than_the_decoder",
                [](const fs::path& dir, int64_t) {
                  // copy-small's encoder output is 32 wide against this decoder's 512.
                  fs::copy_file(testing::marian_fixture("copy-small") / "encoder_model_int8.onnx",
                                dir / "encoder_model_int8.onnx",
                                fs::copy_options::overwrite_existing);
                },
                "encoder_model_int8.onnx gives last_hidden_state 32 wide, "
                "decoder_model_merged_int8.onnx takes encoder_hidden_states 512 wide"},
        FitCase{"added_token_id_past_the_vocabulary",
                tokenizer_change([](nlohmann::ordered_json& doc, int64_t vocab) {
                  // vocab+5 is past the vocabulary, so the message names the token and its id.
                  doc["added_tokens"].push_back(added_token(vocab + 5, "<extra>"));
                }),
                "tokenizer.json: the added token <extra> has the id *, outside the decoder's "
                "vocabulary of *"},
        FitCase{"added_token_that_takes_a_new_id",
                tokenizer_change([](nlohmann::ordered_json& doc, int64_t) {
                  // Id 3 lies inside the vocabulary, yet the expected error is the one on the
                  // highest id the tokenizer gives, not on this entry's id.
                  doc["added_tokens"].push_back(added_token(3, "<extra>"));
                }),
                "tokenizer.json gives ids up to * (added or special tokens), outside the "
                "decoder's vocabulary of *"},
        FitCase{"special_token_id_past_the_vocabulary",
                tokenizer_change([](nlohmann::ordered_json& doc, int64_t vocab) {
                  // Gives the post-processor's </s> an id 10 past the last valid one.
                  doc["post_processor"]["special_tokens"]["</s>"]["ids"] = {vocab + 10};
                }),
                "tokenizer.json gives ids up to * (added or special tokens), outside the "
                "decoder's vocabulary of *"},
        FitCase{"more_pieces_than_the_vocabulary",
                tokenizer_change([](nlohmann::ordered_json& doc, int64_t) {
                  // One extra piece with a score makes the tokenizer's pieces outnumber the
                  // decoder's vocabulary.
                  doc["model"]["vocab"].push_back({"\u2581spare", -20.0});
                }),
                "tokenizer.json holds * pieces, the decoder's vocabulary *"}),
    [](const auto& p) { return std::string(p.param.name); });

// Read errors come through as the system's text, and parse errors keep the parser's line and
// column.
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
  // The text is identical to parse_json_document's, so the loader passes it on unchanged.
  EXPECT_EQ(h.error(), "number overflow parsing '1e400' at line 1 column 17");

  fs::path bad_tokenizer = fixture();
  testing::write_file(bad_tokenizer / "tokenizer.json", "{\"model\": ");
  auto d = load(bad_tokenizer);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().find(" at line 1 column "), std::string::npos) << d.error();

  fs::path deep_tokenizer = fixture();
  // `{"model": ` is 10 characters long, so the 128th '[', which would be level 129, is at column
  // 138.
  testing::write_file(deep_tokenizer / "tokenizer.json",
                      "{\"model\": " + std::string(100000, '[') + std::string(100000, ']') + "}");
  auto e = load(deep_tokenizer);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "recursion limit exceeded at line 1 column 138");
}

// The loader's error must equal Tokenizer::from_json's error on the same document after the same
// repair, so the loader adds nothing to the message.
TEST_F(ModelLoading, TokenizerErrorsPassUnchanged) {
  fs::path dir = fixture();
  auto doc = testing::read_json(dir / "tokenizer.json");
  doc["pre_tokenizer"] = {{"type", "NoSuchPreTokenizer"}};
  testing::write_json(dir / "tokenizer.json", doc);
  auto model = load(dir);
  ASSERT_FALSE(model);
  // This ASSERT holds only because the fixture's tokenizer.json has a Precompiled normalizer
  // without a charsmap, so the direct call sees the document exactly as the loader built it.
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
  // The input is fullwidth letters. NFKC folds them to ASCII, and the copy model returns them
  // unchanged.
  Result<std::string> out = marian_generate(**model, "\uff48\uff45\uff4c\uff4c\uff4f");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "hello");

  // Without the charsmap member at all, the normalizer is dropped as well.
  fs::path bare = fixture();
  auto bare_doc = testing::read_json(bare / "tokenizer.json");
  // A Precompiled normalizer with no charsmap member at all is set to null, just as a null
  // charsmap is.
  bare_doc["normalizer"] = {{"type", "Precompiled"}};
  testing::write_json(bare / "tokenizer.json", bare_doc);
  EXPECT_TRUE(load(bare)) << "Precompiled without charsmap";
}

// A missing graph gives the runtime's "File at `…` does not exist" text with the full path. For a
// file of 300 bytes of 0x07, only a nonempty error is required.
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
