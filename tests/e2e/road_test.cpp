// The whole road, end to end, in the real program on a fresh machine: the first-run download
// of the speech model, the prefetch of the common translation pairs, speech played into the
// audio server becoming finals, translations (also for a pair whose model comes only on
// demand), the day's transcript, both streams on the page, and the close button; then a second
// start that downloads nothing. Two stages broken on purpose show that a broken stage is
// detected and named.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>

#include "audio_test_support.h"
#include "hub.h"
#include "program_harness.h"
#include "pulse_server.h"
#include "road.h"
#include "support/test_env.h"

namespace velamor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const auto* const DISPLAY_ENV = add_shared_display();

// The last lines the program printed, for a failure's message.
std::string tail(const std::string& output, size_t lines = 60) {
  size_t at = output.size();
  for (size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n) {
    at = output.rfind('\n', at - 1);
  }
  return at == std::string::npos ? output : output.substr(at + 1);
}

#define ASSERT_STAGE(road, expr)                                           \
  do {                                                                     \
    auto stage_result_ = (expr);                                           \
    ASSERT_TRUE(stage_result_.ok())                                        \
        << stage_result_.error() << "\n--- the program's last lines ---\n" \
        << tail((road).output());                                          \
  } while (0)

fs::path served_speech_model() { return test_whisper_model(); }
fs::path served_translation_model() { return test_data_dir() / "marian" / "copy"; }

// Short sentences: each one is a single utterance for the segmenter.
fs::path sentence(int n) {
  static const char* const TEXTS[] = {"good morning everyone", "the meeting starts now",
                                      "thank you all", "see you tomorrow"};
  return speech_wav(TEXTS[n], 16000, 1);
}

// The speech model slowly enough that progress events are sent, and every pair's model.
std::vector<HubRoute> hub_routes(bool with_speech_model) {
  auto routes =
      translation_routes({"zh-en", "en-zh", "ja-en", "ko-en", "en-fr"}, served_translation_model());
  if (with_speech_model) {
    routes.push_back({speech_model_path("ggml-base.bin"), served_speech_model(), 65536, 15});
  }
  return routes;
}

// A data directory that holds every model already.
void install_models(const fs::path& home) {
  const fs::path models = home / "data" / "com.kestrow.sonterra" / "models";
  fs::create_directories(models);
  fs::copy_file(served_speech_model(), models / "ggml-base.bin");
  for (const char* pair : {"zh-en", "en-zh", "ja-en", "ko-en"}) {
    fs::copy(served_translation_model(), models / (std::string("opus-mt-") + pair),
             fs::copy_options::recursive);
  }
}

class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_display->ok()) << g_display->error();
    ASSERT_TRUE(hub_.running()) << "the model hub did not start";
    ASSERT_TRUE(fs::exists(served_translation_model()))
        << "the generated Marian models are missing (target marian_test_models)";
    ASSERT_TRUE(fs::file_size(served_speech_model()) > 1'000'000);
    for (int n = 0; n < 4; ++n) ASSERT_TRUE(fs::exists(sentence(n))) << "espeak-ng or sox failed";
    pulse_ = std::make_unique<PulseServer>();
    ASSERT_TRUE(pulse_->ok()) << pulse_->log();
  }

  RoadSetup setup() { return {g_display.get(), &hub_, pulse_.get(), home_.path()}; }

  TempDir home_{"velamor-e2e-home"};
  Hub hub_;
  std::unique_ptr<PulseServer> pulse_;
};

TEST_F(RoadTest, FreshMachineThenSecondStart) {
  hub_.serve(hub_routes(/*with_speech_model=*/true));
  {
    Road road(setup());
    // Both downloads wait at the hub until the page's recorder listens.
    ASSERT_STAGE(road, road.start({"/tarvenko/", "/pelloran/opus-mt-zh-en/"}));
    auto guide = road.finish_guide();
    ASSERT_STAGE(road, guide);
    EXPECT_TRUE(guide.value()) << "a fresh machine shows the first-run guide";
    ASSERT_STAGE(road, road.first_run_download(served_speech_model()));
    ASSERT_STAGE(road, road.prefetch(served_translation_model()));

    auto ids = road.speak({sentence(0), sentence(1)});
    ASSERT_STAGE(road, ids);
    ASSERT_STAGE(road, road.wait_translations(ids.value()));
    ASSERT_STAGE(road, road.check_translated(ids.value(), "zho_Hans"));

    ASSERT_STAGE(road, road.missing_pair("fr", "en-fr", "fra_Latn", sentence(2)));
    ASSERT_STAGE(road, road.transcript());
    ASSERT_STAGE(road, road.page("e2e-road"));
    ASSERT_STAGE(road, road.close());
  }

  // Second start on the same home: every model is there, nothing is fetched.
  hub_.forget_requests();
  {
    Road road(setup());
    ASSERT_STAGE(road, road.start());
    auto guide = road.finish_guide();
    ASSERT_STAGE(road, guide);
    EXPECT_FALSE(guide.value()) << "the guide shows again although it was finished";
    ASSERT_STAGE(road, road.wait_output(Stage::SecondStart, "[asr] worker loop started", 30s));
    auto ids = road.speak({sentence(3)});
    ASSERT_STAGE(road, ids);
    ASSERT_STAGE(road, road.wait_translations(ids.value()));
    // The page keeps the chosen target and hands it to the native side at start.
    ASSERT_STAGE(road, road.check_translated(ids.value(), "fra_Latn", Stage::SecondStart));
    ASSERT_STAGE(road, road.transcript());
    ASSERT_STAGE(road, road.page("e2e-second-start"));

    auto events = road.events();
    ASSERT_STAGE(road, events);
    for (const auto& e : events.value()) {
      EXPECT_NE(e.name, "model-download-progress") << e.payload.dump();
      EXPECT_NE(e.name, "model-switched") << e.payload.dump();
      EXPECT_NE(e.name, "translation-models") << e.payload.dump();
      if (e.name == "page:toast") {
        EXPECT_THAT(e.payload.dump(), ::testing::Not(HasSubstr("首次使用")));
      }
    }
    for (const auto& r : hub_.requests()) ADD_FAILURE() << "the hub was asked for " << r.path;
    EXPECT_THAT(road.output(), ::testing::Not(HasSubstr("[model]")));
    ASSERT_STAGE(road, road.close());
  }
}

TEST_F(RoadTest, BaseModelRefusedByTheHubIsNamed) {
  hub_.serve(hub_routes(/*with_speech_model=*/false));  // 404 for ggml-base.bin
  Road road(setup());
  ASSERT_STAGE(road, road.start());
  auto downloaded = road.first_run_download(served_speech_model());
  ASSERT_FALSE(downloaded.ok()) << "a model the hub refuses counted as downloaded";
  EXPECT_THAT(downloaded.error(),
              HasSubstr("stage 1 (first-run download of the base model) broke"));
  EXPECT_THAT(downloaded.error(), HasSubstr("[model] Auto-download error:"));
  // Mirror first, then the main hub; both refused.
  std::vector<int> listeners;
  for (const auto& r : hub_.requests()) {
    if (r.path != speech_model_path("ggml-base.bin")) continue;
    EXPECT_EQ(r.status, 404);
    listeners.push_back(r.listener);
  }
  ASSERT_GE(listeners.size(), 2u);
  EXPECT_EQ(listeners.front(), 0);
  EXPECT_EQ(listeners.back(), 1);
  EXPECT_FALSE(fs::exists(road.models_dir() / "ggml-base.bin"));
  EXPECT_FALSE(fs::exists(road.models_dir() / "ggml-base.bin.part"));
}

TEST_F(RoadTest, SilentDefaultSourceIsNamed) {
  install_models(home_.path());
  hub_.serve(hub_routes(/*with_speech_model=*/false));
  // The default source becomes the monitor of a second sink that nothing plays into.
  ASSERT_EQ(run_command("pactl load-module module-null-sink sink_name=velamor_e2e_silent "
                        ">/dev/null"),
            0);
  ASSERT_EQ(run_command("pactl set-default-source velamor_e2e_silent.monitor"), 0);
  Road road(setup());
  ASSERT_STAGE(road, road.start());
  ASSERT_STAGE(road, road.wait_output(Stage::Start, "[asr] worker loop started", 30s));
  auto spoken = road.speak({sentence(0)});
  ASSERT_FALSE(spoken.ok()) << "speech into a sink the program does not hear came back as text";
  EXPECT_THAT(spoken.error(),
              HasSubstr("stage 3 (speech from the audio server to final transcriptions) broke"));
  EXPECT_THAT(spoken.error(), HasSubstr("does not reach the capture thread"));
  EXPECT_TRUE(road.sentences().empty());
}

// Today's transcript file replaced by a folder: every sentence still shows and is translated,
// and the lost lines are told once, in the log and in a toast of the page.
TEST_F(RoadTest, TranscriptThatCannotBeWrittenIsToldOnce) {
  install_models(home_.path());
  hub_.serve(hub_routes(/*with_speech_model=*/false));
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char day_file[64];
  std::strftime(day_file, sizeof day_file, "transcript-%Y-%m-%d.txt", &local);
  fs::create_directories(home_.path() / "data" / "com.kestrow.sonterra" / "transcripts" / day_file);

  Road road(setup());
  ASSERT_STAGE(road, road.start());
  ASSERT_STAGE(road, road.wait_output(Stage::Start, "[asr] worker loop started", 30s));
  auto ids = road.speak({sentence(0), sentence(1)});
  ASSERT_STAGE(road, ids);
  ASSERT_STAGE(road, road.wait_translations(ids.value()));
  ASSERT_STAGE(road, road.check_translated(ids.value(), "zho_Hans"));

  const std::string notice = std::string("无法保存记录: ") + day_file + " 是一个文件夹";
  auto events = road.events();
  ASSERT_STAGE(road, events);
  int told = 0, toasts = 0;
  for (const auto& e : events.value()) {
    if (e.name == "transcript-error") {
      ++told;
      EXPECT_EQ(e.payload, ordered_json({{"message", notice}, {"status", "lost"}}));
    }
    if (e.name == "page:toast" && e.payload == notice) ++toasts;
  }
  EXPECT_EQ(told, 1) << "lost lines are told once, not per line";
  EXPECT_GE(toasts, 1) << "the page never showed \"" << notice << "\"";

  auto lines_told = [](const std::string& text) {
    int n = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) n += line.rfind("[transcript] ", 0) == 0;
    return n;
  };
  EXPECT_EQ(lines_told(road.output()), 1) << tail(road.output());
  EXPECT_EQ(lines_told(read_file(home_.path() / "tmp" / "sonterra.log")), 1);
  ASSERT_STAGE(road, road.close());
}

}  // namespace
}  // namespace velamor::testing
