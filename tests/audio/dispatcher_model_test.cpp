// The dispatcher on the real translation engine: generated Marian models along the real model
// search path, the real cache, and the engine's answer for a model that is not there yet.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "audio/dispatcher.h"
#include "audio/pipeline.h"
#include "audio/transcripts.h"
#include "core/app_state.h"
#include "support/recording_app_handle.h"
#include "support/test_env.h"
#include "translate/languages.h"
#include "translate/model_cache.h"
#include "translate/translate.h"

namespace velamor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::RecordedEvent;
using testing::RecordingAppHandle;

// Guards g_downloads, which the download hook appends to while the tests poll it in sleep loops.
std::mutex g_downloads_mutex;
std::vector<std::string> g_downloads;
// Installed by SetUpTestSuite as the download task, so a missing or damaged model only records an
// entry such as "fr-en" instead of fetching anything; the list is never cleared, so tests check it
// with Contains rather than exact contents.
void record_download(std::string src, std::string tgt) {
  std::lock_guard lock(g_downloads_mutex);
  g_downloads.push_back(src + "-" + tgt);
}

// Each test gets a fresh working directory and makes it current, with a models folder holding
// opus-mt-ja-en copied from the test data, so the engine finds its Marian models under the current
// directory; app_ records every event the dispatcher emits.
class EngineDispatch : public ::testing::Test {
 protected:
  // Runs once for the suite; the static TempDir outlives every test, so TMPDIR and TRANSCRIPTS_DIR
  // keep pointing at an existing directory, and the unset variables keep the host's data folders
  // and proxies away from the engine.
  static void SetUpTestSuite() {
    static testing::TempDir process("velamor-dispatch-engine");
    ::setenv("TMPDIR", process.path().c_str(), 1);  // the log file
    for (const char* v : {"APPDATA", "LOCALAPPDATA", "http_proxy", "https_proxy", "HTTP_PROXY",
                          "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(v);
    }
    fs::create_directories(process.path() / "transcripts");
    TRANSCRIPTS_DIR.set(process.path() / "transcripts");
    // Must be installed before any test dispatches, since a missing or damaged model starts a
    // download task.
    set_download_task_for_testing(&record_download);
  }

  void SetUp() override {
    cwd_.emplace(work_.path());
    // ja → en turns "neko" into "cat" and "inu" into "dog".
    fs::create_directories(work_.path() / "models");
    fs::copy(testing::test_data_dir() / "marian" / "neko-cat",
             work_.path() / "models" / "opus-mt-ja-en", fs::copy_options::recursive);
  }
  // The working directory is restored before the cache is cleared, so a model loaded from this
  // test's directory is not served to the next test, which copies its models into a new one.
  void TearDown() override {
    cwd_.reset();
    clear_model_cache_for_testing();
  }

  // Today's transcript, found by its local-date file name; empty when nothing has been written
  // yet, so "does not contain" checks also pass before the first line.
  static std::string transcript() {
    std::tm local{};
    const std::time_t now = std::time(nullptr);
    localtime_r(&now, &local);
    const fs::path path = *TRANSCRIPTS_DIR.get() / transcript_file_name(local);
    return fs::exists(path) ? testing::read_file(path) : std::string();
  }

  // A generous limit, because these jobs load real models from disk.
  bool wait_events(size_t n, std::chrono::milliseconds limit = 20s) {
    return app_->wait_for([n](const std::vector<RecordedEvent>& ev) { return ev.size() >= n; },
                          limit);
  }
  // Finds the first event whose payload carries this id and adds the event name under "event", so
  // one object answers both which event arrived and its fields; returns a JSON null when no event
  // has the id.
  nlohmann::json payload_for(uint64_t id) {
    for (const auto& e : app_->events()) {
      auto j = nlohmann::json::parse(e.payload);
      if (j.at("id") == id) {
        j["event"] = e.name;
        return j;
      }
    }
    return nullptr;
  }

  testing::TempDir work_{"velamor-dispatch-work"};
  std::optional<testing::ScopedCwd> cwd_;
  std::shared_ptr<RecordingAppHandle> app_ = std::make_shared<RecordingAppHandle>();
};

// Dropping the only sender closes the channel, so run_translation_dispatcher returns once the
// three jobs are handed on; their events may come later, hence wait_events.
TEST_F(EngineDispatch, TranslatesPassesThroughAndReportsAMissingModel) {
  auto [tx, rx] = make_channel<TranslationRequest>();
  tx.send({"neko inu", "ja", "eng_Latn", 11});
  tx.send({"  Hello  ", "en", "eng_Latn", 12});
  tx.send({"bonjour", "fr", "eng_Latn", 13});
  { Sender<TranslationRequest> gone = std::move(tx); }
  run_translation_dispatcher(app_, std::move(rx));  // returns once all three are handed on
  ASSERT_TRUE(wait_events(3));

  // The generated ja-en model maps word by word: "neko inu" gives "cat dog", and the transcript
  // line shows the target code after the arrow.
  const auto translated = payload_for(11);
  EXPECT_EQ(translated.at("event"), "translation-result");
  EXPECT_EQ(translated.at("translated"), "cat dog");
  EXPECT_EQ(translated.at("same_lang"), false);
  EXPECT_THAT(transcript(), HasSubstr("] #11 \xE2\x86\x92 (eng_Latn) cat dog\n"));

  const auto same = payload_for(12);
  EXPECT_EQ(same.at("event"), "translation-result");
  EXPECT_EQ(same.at("translated"), "  Hello  ");  // untouched, not even trimmed
  EXPECT_EQ(same.at("same_lang"), true);
  EXPECT_THAT(transcript(), ::testing::Not(HasSubstr("] #12 ")));

  // No fr-en model exists: the error is reported at once and a download is requested
  // asynchronously, so the loop below polls up to 100 times 20 ms, about 2 s.
  const auto missing = payload_for(13);
  EXPECT_EQ(missing.at("event"), "translation-error");
  EXPECT_EQ(missing.at("error"), "离线翻译模型正在下载，下载完成后自动生效");
  EXPECT_THAT(transcript(), ::testing::Not(HasSubstr("] #13 ")));
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(g_downloads_mutex);
      if (!g_downloads.empty()) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::lock_guard lock(g_downloads_mutex);
  EXPECT_THAT(g_downloads, ::testing::Contains("fr-en"));
}

// The damaged model directory is moved aside as opus-mt-ko-en.damaged and ko-en is requested
// again, which the error text announces.
TEST_F(EngineDispatch, ADamagedModelReachesThePageAsAChineseError) {
  // A tokenizer.json cut short at a brace: found, then refused by the JSON reader at load.
  const fs::path model = work_.path() / "models" / "opus-mt-ko-en";
  fs::copy(testing::test_data_dir() / "marian" / "neko-cat", model, fs::copy_options::recursive);
  const std::string tokenizer = testing::read_file(model / "tokenizer.json");
  testing::write_file(model / "tokenizer.json", tokenizer.substr(0, tokenizer.size() / 3) + "}");
  auto [tx, rx] = make_channel<TranslationRequest>();
  tx.send({"neko", "ko", "eng_Latn", 41});
  { Sender<TranslationRequest> gone = std::move(tx); }
  run_translation_dispatcher(app_, std::move(rx));
  ASSERT_TRUE(wait_events(1));
  const auto failed = payload_for(41);
  EXPECT_EQ(failed.at("event"), "translation-error");
  EXPECT_EQ(failed.at("error"), "离线翻译模型文件已损坏，正在重新下载，下载完成后自动生效");
  EXPECT_TRUE(fs::exists(work_.path() / "models" / "opus-mt-ko-en.damaged" / "tokenizer.json"));
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(g_downloads_mutex);
      if (std::count(g_downloads.begin(), g_downloads.end(), "ko-en") > 0) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::lock_guard lock(g_downloads_mutex);
  EXPECT_THAT(g_downloads, ::testing::Contains("ko-en"));
}

// The recogniser detected Serbian: with a zh-en model on disk, the sentence is refused as a
// source without a model, not translated by the Chinese one.
TEST_F(EngineDispatch, ASourceWithoutAModelIsRefusedNotTranslatedAsChinese) {
  // A zh-en model on disk must not be loaded at all for an sr source: the cache check below shows
  // it was never even opened.
  fs::copy(testing::test_data_dir() / "marian" / "copy", work_.path() / "models" / "opus-mt-zh-en",
           fs::copy_options::recursive);
  auto [tx, rx] = make_channel<TranslationRequest>();
  tx.send({"dobar dan", "sr", translation_target_language("sr"), 51});
  { Sender<TranslationRequest> gone = std::move(tx); }
  run_translation_dispatcher(app_, std::move(rx));
  ASSERT_TRUE(wait_events(1));
  const auto refused = payload_for(51);
  EXPECT_EQ(refused.at("event"), "translation-error");
  EXPECT_EQ(refused.at("error"), "暂不支持离线翻译的源语言: sr");
  EXPECT_THAT(cached_translation_model_ids(), ::testing::Not(::testing::Contains("opus-mt-zh-en")));
  EXPECT_THAT(transcript(), ::testing::Not(HasSubstr("] #51 ")));
}

TEST_F(EngineDispatch, ALaterSentenceMayBeTranslatedFirst) {
  // The first job is held until the second has been reported; both use the real engine.
  std::promise<void> second_reported;
  // Shared so the translate lambda, copied into the backend and run by several jobs, can wait on
  // the same signal.
  auto held = second_reported.get_future().share();
  TranslationBackend backend = default_translation_backend();
  backend.translate = [held](const std::string& text, const std::string& src,
                             const std::string& tgt) {
    // The job for "neko" (id 21) blocks until the test sees one event, so the first event can only
    // come from id 22; a dispatcher running jobs one at a time would never report it.
    if (text == "neko") held.wait();
    return translate_offline(text, src, tgt);
  };
  auto [tx, rx] = make_channel<TranslationRequest>();
  tx.send({"neko", "ja", "eng_Latn", 21});
  tx.send({"inu", "ja", "eng_Latn", 22});
  // On its own thread because the dispatcher returns only when the channel closes, and tx stays
  // open until both events have arrived.
  std::thread dispatcher([&, rx = std::move(rx)]() mutable {
    run_translation_dispatcher_with(app_, std::move(rx), backend);
  });
  ASSERT_TRUE(wait_events(1));
  second_reported.set_value();
  ASSERT_TRUE(wait_events(2));
  { Sender<TranslationRequest> gone = std::move(tx); }
  dispatcher.join();
  const auto events = app_->events_named("translation-result");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(events[0].payload).at("id"), 22);
  EXPECT_EQ(nlohmann::json::parse(events[0].payload).at("translated"), "dog");
  EXPECT_EQ(nlohmann::json::parse(events[1].payload).at("id"), 21);
  EXPECT_EQ(nlohmann::json::parse(events[1].payload).at("translated"), "cat");
}

TEST_F(EngineDispatch, RequestsQueuedBeforeAStopAreStillTranslated) {
  // A pipeline run whose recogniser queues sentences and ends with the stop; the real
  // dispatcher then drains its channel.
  std::promise<void> queued;
  auto queued_future = queued.get_future();
  // Stub workers loop while run_is_live(generation) holds; the recogniser queues ids 31 to 34, odd
  // ones "neko" and even ones "inu", before signalling, so the stop comes after all four are in
  // the channel.
  set_pipeline_workers(PipelineWorkers{
      .dispatcher = run_translation_dispatcher,
      .recogniser =
          [&queued](AppHandlePtr, Receiver<AudioChunk>, Sender<TranslationRequest> tx,
                    uint64_t generation) {
            for (uint64_t id = 31; id <= 34; ++id) {
              tx.send({id % 2 ? "neko" : "inu", "ja", "eng_Latn", id});
            }
            queued.set_value();
            while (run_is_live(generation)) std::this_thread::sleep_for(10ms);
          },
      .capture =
          [](AppHandlePtr, Sender<AudioChunk>, uint64_t generation) {
            while (run_is_live(generation)) std::this_thread::sleep_for(10ms);
          },
  });
  ASSERT_TRUE(start_capture_pipeline(app_).ok());
  queued_future.wait();
  // After the stop the real dispatcher must still drain the queued requests: odd ids must read
  // "cat", even ids "dog".
  stop_capture_pipeline();
  ASSERT_TRUE(wait_events(4));
  for (uint64_t id = 31; id <= 34; ++id) {
    const auto p = payload_for(id);
    ASSERT_FALSE(p.is_null()) << id;
    EXPECT_EQ(p.at("translated"), id % 2 ? "cat" : "dog");
  }
  // The stubs are process-wide, so the default workers are put back for later tests.
  set_pipeline_workers(default_pipeline_workers());
}

}  // namespace
}  // namespace velamor
