// A model hub that keeps serving a broken translation model, in the real program as a user meets
// it: the prefetch fetches the pair twice at most, never announces it ready, keeps one copy of
// the download, and says that the hub's file is broken; spoken sentences and manual translations
// then get that text at once, without filling the disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include "audio_test_support.h"
#include "hub.h"
#include "program_harness.h"
#include "pulse_server.h"
#include "road.h"
#include "support/test_env.h"
#include "translate/model_cache.h"

namespace velamor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const auto* const DISPLAY_ENV = add_shared_display();

fs::path copy_model() { return test_data_dir() / "marian" / "copy"; }

class TranslationHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_display->ok()) << g_display->error();
    ASSERT_TRUE(hub_.running()) << "the model hub did not start";
    ASSERT_TRUE(fs::exists(copy_model()))
        << "the generated Marian models are missing (target marian_test_models)";
    pulse_ = std::make_unique<PulseServer>();
    ASSERT_TRUE(pulse_->ok()) << pulse_->log();
    fs::create_directories(models());
    fs::copy_file(test_whisper_model(), models() / "ggml-base.bin");
    // Every prefetched pair but en-zh is in place.
    for (const char* pair : {"zh-en", "ja-en", "ko-en"}) {
      fs::copy(copy_model(), models() / (std::string("opus-mt-") + pair),
               fs::copy_options::recursive);
    }
    // The hub's en-zh: valid files, but the encoder is narrower than the decoder takes.
    served_ = home_.path() / "served";
    fs::copy(copy_model(), served_, fs::copy_options::recursive);
    fs::copy_file(test_data_dir() / "marian" / "copy-small" / "encoder_model_int8.onnx",
                  served_ / "encoder_model_int8.onnx", fs::copy_options::overwrite_existing);
    hub_.serve(translation_routes({"en-zh"}, served_));
  }

  fs::path models() const { return home_.path() / "data" / "com.kestrow.sonterra" / "models"; }
  RoadSetup setup() { return {g_display.get(), &hub_, pulse_.get(), home_.path()}; }

  int encoder_downloads() {
    int n = 0;
    for (const auto& r : hub_.requests()) {
      n += r.path == translation_model_path("en-zh", "onnx/encoder_model_int8.onnx") &&
           r.status == 200;
    }
    return n;
  }

  std::vector<std::string> en_zh_on_disk() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(models())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("opus-mt-en-zh", 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir home_{"velamor-e2e-host"};
  Hub hub_;
  std::unique_ptr<PulseServer> pulse_;
  fs::path served_;
};

int statuses(const std::vector<PageEvent>& events, const std::string& status) {
  int n = 0;
  for (const auto& e : events) {
    n += e.name == "translation-models" && e.payload.value("pair", "") == "opus-mt-en-zh" &&
         e.payload.value("status", "") == status;
  }
  return n;
}

TEST_F(TranslationHostTest, ABrokenFileIsFetchedTwiceAtMostAndThenNamed) {
  const std::string broken = fmt::format(MODEL_HOST_BROKEN_ERROR, "opus-mt-en-zh");
  Road road(setup());
  // The prefetch waits at the hub until the page's recorder listens.
  ASSERT_TRUE(road.start({"/pelloran/opus-mt-en-zh/"}).ok()) << road.output();
  std::vector<PageEvent> events;
  ASSERT_TRUE(eventually(
      [&] {
        auto got = road.events();
        if (got.ok()) events = got.value();
        return statuses(events, "error") > 0;
      },
      90s))
      << road.output();
  // The first "downloading" goes out at start, before the recorder listens.
  EXPECT_GE(statuses(events, "downloading"), 1);
  EXPECT_EQ(encoder_downloads(), 2) << "fetched once more, no more";
  EXPECT_EQ(statuses(events, "ready"), 0) << "a model that does not load was announced ready";
  for (const auto& e : events) {
    if (e.name == "translation-models" && e.payload.value("status", "") == "error") {
      EXPECT_EQ(e.payload.value("message", ""), broken);
    }
  }
  EXPECT_TRUE(eventually([&] {
    auto got = road.events();
    if (!got.ok()) return false;
    for (const auto& e : got.value()) {
      if (e.name == "page:toast" && e.payload == broken) return true;
    }
    return false;
  })) << "the page never showed the text";
  EXPECT_THAT(road.output(), ::testing::HasSubstr("[translate] opus-mt-en-zh in "));
  EXPECT_THAT(road.output(), ::testing::HasSubstr("failed to load: encoder_model_int8.onnx gives "
                                                  "last_hidden_state 32 wide"));

  // Spoken English for the Chinese target: every sentence is told at once.
  ASSERT_TRUE(road.wait_output(Stage::Start, "[asr] worker loop started", 60s).ok())
      << road.output();
  auto ids = road.speak({speech_wav("good morning everyone", 16000, 1),
                         speech_wav("the meeting starts now", 16000, 1)});
  ASSERT_TRUE(ids.ok()) << ids.error();
  ASSERT_TRUE(road.wait_translations(ids.value()).ok()) << road.output();
  for (uint64_t id : ids.value()) {
    const Sentence* s = road.sentence(id);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->error.has_value()) << (s->result ? s->result->dump() : "no answer");
    EXPECT_EQ(s->error->value("error", ""), broken);
  }
  // Ten manual translations of the pair: the same text, and no download.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(invoke(road.program()->hook(), "manual_translate",
                     "{text: 'good morning', srcLang: 'en', tgtLang: 'zho_Hans'}"),
              "err:string:" + broken);
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(encoder_downloads(), 2);
  // One copy of the download is kept; nothing takes the model's name.
  EXPECT_EQ(en_zh_on_disk(), std::vector<std::string>{"opus-mt-en-zh.damaged"});
  EXPECT_EQ(read_file(models() / "opus-mt-en-zh.damaged" / "encoder_model_int8.onnx"),
            read_file(served_ / "encoder_model_int8.onnx"));
  ASSERT_TRUE(road.close().ok()) << road.output();
}

}  // namespace
}  // namespace velamor::testing
