// Greedy decoding on generated models whose output is known in advance: the copy models choose
// the source token at the position given by the past decoder cache, reading the source from the
// past encoder key/values, and answer a wrong hand-over with "▁ERR".
#include "marian/generate.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "marian/ort_api.h"
#include "marian_fixtures.h"

namespace velamor {
namespace {

namespace fs = std::filesystem;
using testing::load_fixture;
using testing::META;
using testing::piece_id;

// Records a failure with the input and its error, and returns "<error>" so the caller's comparison
// fails visibly instead of reading an empty Result.
std::string generate_text(const TranslationModel& model, const std::string& text) {
  Result<std::string> out = marian_generate(model, text);
  EXPECT_TRUE(out) << text << ": " << (out ? "" : out.error());
  return out ? *out : "<error>";
}

// The copy fixture has the dimensions of a real Marian export: six decoder layers, eight heads of
// 64, so its caches have full size.
TEST(MarianGenerate, CopyModelWithRealDimensionsReproducesTheSource) {
  auto model = load_fixture("copy");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->decoder_layers, 6u);
  EXPECT_EQ(model->num_heads, 8u);
  EXPECT_EQ(model->head_dim, 64u);
  GenerateStats stats;
  Result<std::string> out = marian_generate(*model, "hello world good morning", &stats);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "hello world good morning");
  // Four words and the end token: five decoder runs, the last choosing the end token.
  EXPECT_EQ(stats.decoder_runs, 5u);
  EXPECT_GT(stats.decoder_run.count(), 0);
  // total spans the whole call, so it can never be less than the two timed runs together.
  EXPECT_GE(stats.total, stats.encoder_run + stats.decoder_run);
}

TEST(MarianGenerate, UsesTheDimensionsOfConfigJson) {
  // Two layers, four heads of eight: caches of any other shape are refused by the runtime.
  auto model = load_fixture("copy-small");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->decoder_layers, 2u);
  EXPECT_EQ(model->head_dim, 8u);
  EXPECT_EQ(generate_text(*model, "one two three four five"), "one two three four five");
}

TEST(MarianGenerate, MapsTokensAndDropsSpecialOnesWhenDecoding) {
  auto model = load_fixture("neko-cat");
  ASSERT_TRUE(model);
  // "hi" becomes <unk>, a special token that decoding skips.
  EXPECT_EQ(generate_text(*model, "neko hi inu hello"), "cat dog hello");
}

// The loop fixture never picks the end token within the bound, so every case runs to
// max_decoder_runs(n): 2 gives 4 + 16 = 20, 70 gives min(140, 112) + 16 = 128.
TEST(MarianGenerate, StepBoundIsMinTwiceInput112PlusSixteen) {
  auto model = load_fixture("loop");
  ASSERT_TRUE(model);
  // Each source ends in id 0, the end token.
  const int64_t eos = 0;
  for (const auto& [n, runs] :
       {std::pair<size_t, size_t>{2, 20}, {10, 36}, {40, 96}, {56, 128}, {70, 128}}) {
    std::vector<int64_t> ids;
    for (size_t i = 0; i + 1 < n; ++i)
      ids.push_back(piece_id(*model, META + "one") + static_cast<int64_t>(i % 7));
    ids.push_back(eos);
    GenerateStats stats;
    Result<std::vector<int64_t>> out = marian_generate_ids(*model, ids, &stats);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(stats.decoder_runs, runs) << "n=" << n;
    ASSERT_EQ(out->size(), runs) << "n=" << n;
    // Each step copied the right source position: the caches were handed over every time.
    for (size_t i = 0; i < out->size(); ++i) {
      // Output step i copies word i mod (n - 1): the loop cycles over the n - 1 words and never
      // reaches the end id.
      ASSERT_EQ((*out)[i], ids[i % (n - 1)]) << "n=" << n << " step " << i;
    }
  }
}

TEST(MarianGenerate, RepetitionPenaltyChangesTheChoice) {
  // Copying "a a a" with a constant 1.7 for "x": the second "a" (2 / 1.25 = 1.6) loses to "x",
  // the third (1.6) beats "x" penalised once (1.36).
  auto model = load_fixture("penalty");
  ASSERT_TRUE(model);
  EXPECT_EQ(generate_text(*model, "a a a"), "a x a");
}

TEST(MarianGenerate, EqualTopScoresChooseTheLowerId) {
  // "hello" (the lowest word id) scores 2 at every step, as much as the copied token.
  auto model = load_fixture("tie");
  ASSERT_TRUE(model);
  ASSERT_LT(piece_id(*model, META + "hello"), piece_id(*model, META + "world"));
  EXPECT_EQ(generate_text(*model, "world"), "hello");
}

TEST(MarianGenerate, PadTokenIsMaskedOnlyWhenInsideTheVocabulary) {
  testing::TempDir tmp;
  // <pad> lies inside this vocabulary, so decoding masks it and the copy comes through.
  auto masked = load_fixture("pad-bias");  // <pad> scores 5 at every step
  ASSERT_TRUE(masked);
  EXPECT_EQ(generate_text(*masked, "hello world"), "hello world");

  auto dir = testing::copy_fixture("pad-bias", tmp.path() / "pad-outside");
  auto config = testing::read_json(dir / "config.json");
  // An id beyond the vocabulary turns masking off, although the "<pad>" piece still exists and
  // keeps its score of 5.
  config["pad_token_id"] = 100000;
  testing::write_json(dir / "config.json", config);
  auto unmasked = testing::load_model_dir(dir);
  ASSERT_TRUE(unmasked);
  const int64_t pad = piece_id(*unmasked, "<pad>");
  Result<std::vector<int64_t>> ids = marian_generate_ids(
      *unmasked, {piece_id(*unmasked, META + "hello"), piece_id(*unmasked, META + "world"), 0});
  ASSERT_TRUE(ids) << ids.error();
  // The copy never reaches the end token while <pad> wins, so decoding runs to the bound for three
  // ids: min(6, 112) + 16 = 22.
  EXPECT_EQ(ids->size(), max_decoder_runs(3));
  // Unmasked, <pad> (5) wins until the penalty has brought it below 2: 5 / 1.25^5 < 2.
  ASSERT_GE(ids->size(), 6u);
  // <pad> scores 5, 4, 3.2, 2.56 and 2.048 over the first five steps, all above the copied token's
  // 2; at the sixth it has 1.6384 and loses.
  EXPECT_EQ(std::count(ids->begin(), ids->begin() + 6, pad), 5);
  EXPECT_NE((*ids)[5], pad);
}

TEST(MarianGenerate, EndTokenAtFirstStepGivesEmptyText) {
  // This fixture picks the end token at once: one decoder run, no text.
  auto model = load_fixture("eos-first");
  ASSERT_TRUE(model);
  GenerateStats stats;
  Result<std::string> out = marian_generate(*model, "hello world", &stats);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "");
  EXPECT_EQ(stats.decoder_runs, 1u);
}

TEST(MarianGenerate, WhiteSpaceOnlyOutputIsEmpty) {
  // Pieces that decode to nothing but white space leave an empty string, not a run of spaces.
  auto model = load_fixture("blank");  // "hello" and "world" both become "▁"
  ASSERT_TRUE(model);
  EXPECT_EQ(generate_text(*model, "hello world world"), "");
}

TEST(MarianGenerate, NoIdsRunsNoSession) {
  testing::TempDir tmp;
  auto dir = testing::copy_fixture("copy", tmp.path() / "no-template");
  auto tokenizer = testing::read_json(dir / "tokenizer.json");
  // Without the end token appended, the empty text has zero ids, and decoding returns "" without
  // running either session: both the run count and the encoder time stay zero.
  tokenizer["post_processor"] = nullptr;  // no "</s>" appended, so "" has no ids
  testing::write_json(dir / "tokenizer.json", tokenizer);
  auto model = testing::load_model_dir(dir);
  ASSERT_TRUE(model);
  GenerateStats stats;
  Result<std::string> out = marian_generate(*model, "", &stats);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "");
  EXPECT_EQ(stats.decoder_runs, 0u);
  EXPECT_EQ(stats.encoder_run.count(), 0);
}

// A layer count the decoder does not have is refused at load (marian/model_fit.h); decoding
// itself still refuses to build caches for layers the decoder does not take.
TEST(MarianGenerate, LayerCountsTheDecoderDoesNotHaveAreRefused) {
  testing::TempDir tmp;
  for (const auto& [layers, error] :
       {std::pair<int64_t, const char*>{7, "Invalid input name: past_key_values.6.decoder.key"},
        {-1, "Invalid input name: past_key_values.6.decoder.key"},
        {5, nullptr}}) {
    // Each count gets its own copy, named after it, so the edits do not meet.
    auto dir = testing::copy_fixture("copy", tmp.path() / std::to_string(layers));
    auto config = testing::read_json(dir / "config.json");
    config["decoder_layers"] = layers;
    testing::write_json(dir / "config.json", config);
    Result<std::shared_ptr<const TranslationModel>> checked = load_translation_model(dir);
    ASSERT_FALSE(checked) << layers;
    EXPECT_EQ(checked.error(), fmt::format("decoder_layers is {} in config.json, but "
                                           "decoder_model_merged_int8.onnx takes the caches of 6 "
                                           "layers",
                                           layers));
    // Loading without the fit check lets the wrong count reach decoding, which must then fail on
    // its own.
    auto model = testing::load_unchecked(dir);
    ASSERT_TRUE(model);
    Result<std::string> out = marian_generate(*model, "hello");
    ASSERT_FALSE(out) << layers;
    if (error != nullptr) {
      EXPECT_EQ(out.error(), error);
    } else {
      EXPECT_NE(out.error().find("past_key_values.5"), std::string::npos) << out.error();
    }
  }
}

// Past the encoder's 512 positions decoding refuses the text itself, before the runtime would
// fail in one of the encoder's nodes.
TEST(MarianGenerate, TextsLongerThanThePositionsAreRefusedBeforeTheEncoderRuns) {
  auto model = load_fixture("copy");
  ASSERT_TRUE(model);
  // The limit of 512 comes from the copy fixture's config; the next lines build texts of exactly
  // 512 and 513 ids.
  EXPECT_EQ(marian_max_input_ids(*model), 512u);
  std::string longest;
  // 511 alternating words and the appended "</s>" make exactly 512 ids, the most that is taken.
  for (int i = 0; i < 511; ++i) longest += i % 2 ? " world" : " hello";  // and "</s>"
  ASSERT_EQ(marian_input_ids(*model, longest).value(), 512u);
  GenerateStats stats;
  Result<std::string> taken = marian_generate(*model, longest, &stats);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_GT(stats.encoder_run.count(), 0);

  GenerateStats refused_stats;
  // One more word gives 513 ids; the refusal comes before the encoder, so its time stays zero.
  Result<std::string> refused = marian_generate(*model, longest + " hello", &refused_stats);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the text has 513 ids, the model takes at most 512");
  EXPECT_EQ(refused_stats.encoder_run.count(), 0);

  // A config.json that claims more positions than the encoder has lets the runtime's own
  // message through, as every long text met it before.
  testing::TempDir tmp;
  const fs::path dir = testing::copy_fixture("copy", tmp.path() / "claims-more");
  auto config = testing::read_json(dir / "config.json");
  // The check trusts max_position_embeddings, so with 100000 the 600 ids pass it and reach the
  // encoder, which fails with the runtime's own status message.
  config["max_position_embeddings"] = 100000;
  testing::write_json(dir / "config.json", config);
  auto claims_more = testing::load_model_dir(dir);
  ASSERT_TRUE(claims_more);
  // 600 ids of ▁hello ending in the end id 0, given as ids so the text check is skipped.
  std::vector<int64_t> ids(600, piece_id(*claims_more, META + "hello"));
  ids.back() = 0;
  Result<std::vector<int64_t>> raw = marian_generate_ids(*claims_more, ids);
  ASSERT_FALSE(raw);
  EXPECT_NE(raw.error().find("Non-zero status code"), std::string::npos) << raw.error();
}

TEST(MarianGenerate, OnlyTheLastPositionOfTheLogitsCounts) {
  // Reading any row but the last would produce ▁ERR; the copy succeeds only if decoding takes the
  // final position.
  auto model = load_fixture("logits-three");  // [1, 3, V]; the first two rows favour "▁ERR"
  ASSERT_TRUE(model);
  EXPECT_EQ(generate_text(*model, "hello world"), "hello world");
}

// One break of the export's contract: its fixture, the text decoding fails with, and the text
// loading refuses it with, if loading does.
struct BrokenCase {
  const char* fixture;
  const char* error;       // exact text, or a prefix when it ends in "*"
  const char* load_error;  // how loading refuses the files, or nullptr when it takes them
};

class BrokenModel : public ::testing::TestWithParam<BrokenCase> {};

// Most breaks of the export's contract are refused at load already; decoding still fails with
// its own text on files loaded without that check.
TEST_P(BrokenModel, FailsWithItsTextAndStaysUsable) {
  const fs::path dir = testing::marian_fixture(GetParam().fixture);
  std::shared_ptr<const TranslationModel> model;
  if (GetParam().load_error != nullptr) {
    Result<std::shared_ptr<const TranslationModel>> checked = load_translation_model(dir);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), GetParam().load_error);
    model = testing::load_unchecked(dir);
  } else {
    model = load_fixture(GetParam().fixture);
  }
  ASSERT_TRUE(model);
  std::string expected = GetParam().error;
  // Two attempts show that a failure leaves the model in a state where the next call fails the
  // same way, not differently.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<std::string> out = marian_generate(*model, "hello world");
    ASSERT_FALSE(out) << *out;
    if (expected.back() == '*') {
      // rfind from position 0 matches only at the start, making this a prefix test for expected
      // texts ending in "*".
      EXPECT_EQ(out.error().rfind(expected.substr(0, expected.size() - 1), 0), 0u) << out.error();
    } else {
      EXPECT_EQ(out.error(), expected);
    }
  }
  // A failed run may not leave either session's lock poisoned, or every later call would report
  // the lock instead.
  EXPECT_FALSE(model->encoder.mutex.is_poisoned());
  EXPECT_FALSE(model->decoder.mutex.is_poisoned());
}

INSTANTIATE_TEST_SUITE_P(
    Contract, BrokenModel,
    ::testing::Values(
        BrokenCase{"no-logits", "decoder logits missing",
                   "decoder_model_merged_int8.onnx has no output logits (its outputs: scores, "
                   "present.0.decoder.key, present.0.decoder.value, present.0.encoder.key …)"},
        // A logits output declared without dimensions is only found out when it runs.
        BrokenCase{"logits-scalar", "bad logits shape", nullptr},
        BrokenCase{"logits-empty", "bad logits shape",
                   "decoder_model_merged_int8.onnx: logits declare a vocabulary of 0"},
        BrokenCase{"logits-int", "logits: expected a tensor of 32-bit floats*",
                   "decoder_model_merged_int8.onnx: output logits is a tensor of 64-bit integers "
                   "where a tensor of 32-bit floats is needed"},
        BrokenCase{"missing-present", "missing present.1.decoder.value",
                   "decoder_model_merged_int8.onnx has no output present.1.decoder.value (its "
                   "outputs: logits, present.0.decoder.key, present.0.decoder.value, "
                   "present.0.encoder.key …)"},
        BrokenCase{"missing-present-encoder", "missing present.0.encoder.key",
                   "decoder_model_merged_int8.onnx has no output present.0.encoder.key (its "
                   "outputs: logits, present.0.decoder.key, present.0.decoder.value, "
                   "present.0.encoder.value …)"},
        BrokenCase{"no-encoder-output", "encoder output missing",
                   "encoder_model_int8.onnx has no output last_hidden_state (its outputs: "
                   "hidden_states)"}),
    [](const auto& p) {
      // gtest parameter names allow only letters, digits and underscores, so the dashes of fixture
      // names become underscores.
      std::string name = p.param.fixture;
      for (char& c : name) {
        if (c == '-') c = '_';
      }
      return name;
    });

TEST(MarianGenerate, PoisonedMutexesAreReported) {
  testing::TempDir tmp;
  // A guard taken and then unwound by an exception leaves the mutex poisoned, as the errors below
  // show; const_cast is needed because the model is const.
  auto poison = [](const PoisonMutex& mutex) {
    try {
      auto guard = const_cast<PoisonMutex&>(mutex).lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  };
  auto encoder_side = load_fixture("copy");
  ASSERT_TRUE(encoder_side);
  poison(encoder_side->encoder.mutex);
  Result<std::string> enc = marian_generate(*encoder_side, "hello");
  ASSERT_FALSE(enc);
  // The encoder lock is taken first, so its poisoning is reported before anything else.
  EXPECT_EQ(enc.error(), "encoder lock poisoned");

  auto decoder_side = load_fixture("copy");
  ASSERT_TRUE(decoder_side);
  poison(decoder_side->decoder.mutex);
  Result<std::string> dec = marian_generate(*decoder_side, "hello");
  ASSERT_FALSE(dec);
  EXPECT_EQ(dec.error(), "decoder lock poisoned");
  // The encoder side was unaffected and is free again.
  EXPECT_FALSE(decoder_side->encoder.mutex.is_poisoned());
}

TEST(MarianGenerate, ConcurrentCallsOnOneModelEachGetTheirOwnTranslation) {
  auto model = load_fixture("neko-cat");
  ASSERT_TRUE(model);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"neko", "cat"},
      {"inu neko", "dog cat"},
      {"hello world", "hello world"},
      {"one two three four five six seven", "one two three four five six seven"}};
  std::vector<std::thread> threads;
  // Each case runs in four threads; every thread writes only its own slot of the presized vector,
  // and all are joined before any slot is read.
  std::vector<std::string> results(cases.size() * 4);
  for (size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      Result<std::string> out = marian_generate(*model, cases[t % cases.size()].first);
      results[t] = out ? *out : "error: " + out.error();
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < results.size(); ++t) {
    EXPECT_EQ(results[t], cases[t % cases.size()].second);
  }
}

// The copy fixture itself catches a wrong hand-over: drive its sessions by hand, doing one thing
// wrong at the second step, and see "▁ERR" or a runtime error instead of the copied token.
class HandOver : public ::testing::Test {
 protected:
  // Keeps the buffer a value was built over next to that value; moving the Tensor moves the
  // vector's heap storage without relocating it, so the value's data stays valid.
  struct Tensor {
    std::vector<int64_t> ints;
    std::vector<uint8_t> flags;
    ort::ValuePtr value;
  };

  static Tensor ints(std::vector<int64_t> data, std::vector<int64_t> shape) {
    Tensor t;
    t.ints = std::move(data);
    // The byte count is eight per int64 element.
    t.value = std::move(ort::tensor_over(t.ints.data(), t.ints.size() * 8, shape,
                                         ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64))
                  .value();
    return t;
  }
  static Tensor flag(bool on) {
    Tensor t;
    t.flags = {static_cast<uint8_t>(on)};
    t.value =
        std::move(ort::tensor_over(t.flags.data(), 1, {1}, ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL))
            .value();
    return t;
  }
  static ort::ValuePtr empty_cache(const TranslationModel& m) {
    // A cache of shape [1, heads, 0, head_dim]: zero past positions, so no data buffer is needed.
    return std::move(ort::tensor_over(nullptr, 0,
                                      {1, static_cast<int64_t>(m.num_heads), 0,
                                       static_cast<int64_t>(m.head_dim)},
                                      ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT))
        .value();
  }

  // Runs a session; the outputs by name.
  static Result<std::map<std::string, ort::ValuePtr>> run(
      const OnnxSession& s, const std::vector<std::pair<std::string, const OrtValue*>>& inputs) {
    std::vector<const char*> names;
    std::vector<const OrtValue*> values;
    for (const auto& [n, v] : inputs) {
      names.push_back(n.c_str());
      values.push_back(v);
    }
    std::vector<const char*> out_names;
    for (const auto& n : s.output_names()) out_names.push_back(n.c_str());
    // Run fills each slot with a new value; wrapping each in ValuePtr below frees them with the
    // map.
    std::vector<OrtValue*> outs(out_names.size(), nullptr);
    if (auto r = ort::check(ort::api().Run(s.handle(), nullptr, names.data(), values.data(),
                                           names.size(), out_names.data(), out_names.size(),
                                           outs.data()));
        !r) {
      return Err{r.error()};
    }
    std::map<std::string, ort::ValuePtr> by_name;
    for (size_t i = 0; i < outs.size(); ++i) by_name[s.output_names()[i]] = ort::ValuePtr(outs[i]);
    return by_name;
  }

  // Takes the last v floats, v being the vocabulary size, and returns the position of their first
  // maximum, so only the final row counts and ties go to the lower id.
  static int64_t argmax(const OrtValue* logits) {
    auto info = ort::tensor_info(logits).value();
    void* data = nullptr;
    EXPECT_TRUE(ort::check(ort::api().GetTensorMutableData(const_cast<OrtValue*>(logits), &data)));
    const float* f = static_cast<const float*>(data);
    const size_t v = static_cast<size_t>(info.shape.back());
    return std::max_element(f + info.count - v, f + info.count) - (f + info.count - v);
  }

  // At most one deliberate error per run of second_step; None is the correct hand-over.
  enum class Mistake { None, EmptyEncoderCaches, NoCacheBranch, StaleDecoderCaches, WrongToken };

  // The token chosen at step 1 (or the runtime's error) when copying "hello world".
  static Result<int64_t> second_step(const TranslationModel& m, Mistake mistake) {
    // "hello world" and the end id 0, as the tokenizer would give them.
    const std::vector<int64_t> src = {piece_id(m, META + "hello"), piece_id(m, META + "world"), 0};
    const int64_t n = static_cast<int64_t>(src.size());
    Tensor ids = ints(src, {1, n});
    Tensor mask = ints({1, 1, 1}, {1, n});
    auto enc = run(m.encoder.session,
                   {{"input_ids", ids.value.get()}, {"attention_mask", mask.value.get()}});
    if (!enc) return Err{enc.error()};
    const OrtValue* hidden = enc->at("last_hidden_state").get();

    // Owns the zero-length caches, since first holds only raw pointers, and keeps them alive for
    // step 1, which may reuse them.
    std::vector<ort::ValuePtr> empties;
    auto step = [&](int64_t token, bool use_cache,
                    const std::map<std::string, const OrtValue*>& caches) {
      Tensor prev = ints({token}, {1, 1});
      Tensor branch = flag(use_cache);
      std::vector<std::pair<std::string, const OrtValue*>> in = {
          {"encoder_attention_mask", mask.value.get()},
          {"input_ids", prev.value.get()},
          {"encoder_hidden_states", hidden},
          {"use_cache_branch", branch.value.get()}};
      for (const auto& [name, value] : caches) in.emplace_back(name, value);
      return run(m.decoder.session, in);
    };
    // Step 0 gets an empty cache for every layer's decoder and encoder key and value, with the
    // cache branch off.
    std::map<std::string, const OrtValue*> first;
    for (uint64_t j = 0; j < m.decoder_layers; ++j) {
      for (const char* part : {"decoder", "encoder"}) {
        for (const char* kind : {"key", "value"}) {
          empties.push_back(empty_cache(m));
          first[fmt::format("past_key_values.{}.{}.{}", j, part, kind)] = empties.back().get();
        }
      }
    }
    auto step0 = step(static_cast<int64_t>(m.decoder_start_token_id), false, first);
    if (!step0) return Err{step0.error()};
    const int64_t chosen = argmax(step0->at("logits").get());
    // With a correct start, the copy model chooses the first source token, ▁hello.
    EXPECT_EQ(chosen, src[0]);

    std::map<std::string, const OrtValue*> caches;
    for (uint64_t j = 0; j < m.decoder_layers; ++j) {
      for (const char* part : {"decoder", "encoder"}) {
        for (const char* kind : {"key", "value"}) {
          std::string past = fmt::format("past_key_values.{}.{}.{}", j, part, kind);
          // EmptyEncoderCaches sends the empty encoder caches again and StaleDecoderCaches the
          // empty decoder ones; every other cache is step 0's present output, kept alive by step0.
          bool stale = (mistake == Mistake::EmptyEncoderCaches && std::string(part) == "encoder") ||
                       (mistake == Mistake::StaleDecoderCaches && std::string(part) == "decoder");
          caches[past] = stale ? first.at(past)
                               : step0->at(fmt::format("present.{}.{}.{}", j, part, kind)).get();
        }
      }
    }
    // WrongToken feeds ▁world instead of the ▁hello just chosen.
    const int64_t token = mistake == Mistake::WrongToken ? src[1] : chosen;
    // NoCacheBranch switches the cache branch off, even though step 0's caches are passed.
    auto step1 = step(token, mistake != Mistake::NoCacheBranch, caches);
    if (!step1) return Err{step1.error()};
    return argmax(step1->at("logits").get());
  }
};

TEST_F(HandOver, CopyFixtureRejectsEveryWrongHandOver) {
  auto model = load_fixture("copy");
  ASSERT_TRUE(model);
  const int64_t world = piece_id(*model, META + "world");
  const int64_t err = piece_id(*model, META + "ERR");

  Result<int64_t> right = second_step(*model, Mistake::None);
  ASSERT_TRUE(right) << right.error();
  // A correct hand-over copies the second source token.
  EXPECT_EQ(*right, world);

  for (Mistake mistake : {Mistake::EmptyEncoderCaches, Mistake::NoCacheBranch,
                          Mistake::StaleDecoderCaches, Mistake::WrongToken}) {
    Result<int64_t> wrong = second_step(*model, mistake);
    // Each mistake must either be refused by the runtime or answered with ▁ERR; any other token
    // means the fixture missed it.
    EXPECT_TRUE(!wrong || *wrong == err) << "mistake " << static_cast<int>(mistake) << " chose "
                                         << (wrong ? std::to_string(*wrong) : wrong.error());
  }
}

}  // namespace
}  // namespace velamor
