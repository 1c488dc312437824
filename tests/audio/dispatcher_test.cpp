/*
 * Drives the translation dispatcher with scripted engines that replace only the translation and
 * keep the default language check. A single job is run directly through
 * translate_segment_job_with, and several go through run_translation_dispatcher_with over a
 * channel. Each job ends in exactly one page event: a same-language pass-through or a translation
 * as "translation-result", or an engine error as "translation-error". Only translations add a
 * transcript line, which tests detect by comparing today's transcript before and after. The tests
 * also check the stdout, stderr and log-file lines each outcome writes.
 */
#include "audio/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "audio/transcripts.h"
#include "core/app_state.h"
#include "core/log.h"
#include "core/page_events.h"
#include "runtime/runtime.h"
#include "support/recording_app_handle.h"
#include "support/test_env.h"
#include "translate/languages.h"

namespace velamor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordedEvent;
using testing::RecordingAppHandle;
using testing::TempDir;

// Static, so every test in the process shares one transcript directory that lives until exit while
// TRANSCRIPTS_DIR points at it.
const std::filesystem::path& transcripts_dir() {
  static TempDir dir("velamor-dispatch-transcripts");
  return dir.path();
}

std::string todays_transcript() {
  std::tm local{};
  const std::time_t now = std::time(nullptr);
  localtime_r(&now, &local);
  const auto path = transcripts_dir() / transcript_file_name(local);
  return std::filesystem::exists(path) ? testing::read_file(path) : std::string();
}

class DispatcherTest : public ::testing::Test {
 protected:
  // TRANSCRIPTS_DIR is set only by the first test; later tests find it set and leave it.
  void SetUp() override {
    if (!TRANSCRIPTS_DIR.is_set()) TRANSCRIPTS_DIR.set(transcripts_dir());
  }

  // The engine's language check with a scripted translation.
  TranslationBackend backend(
      std::function<Result<std::string>(const std::string&, const std::string&, const std::string&)>
          translate) {
    // Starting from the default keeps the real same-language decision; only the call that produces
    // the text is scripted.
    TranslationBackend b = default_translation_backend();
    b.translate = std::move(translate);
    return b;
  }

  bool wait_events(size_t n, std::chrono::milliseconds limit = 5s) {
    return app_->wait_for(
        [n](const std::vector<RecordedEvent>& events) { return events.size() >= n; }, limit);
  }

  std::shared_ptr<RecordingAppHandle> app_ = std::make_shared<RecordingAppHandle>();
};

// "en" against "eng_Latn" counts as the same language, so the engine is never called and the text
// goes back untrimmed with same_lang true.
TEST_F(DispatcherTest, SameLanguagePassesTheTextThroughUntouched) {
  bool engine_called = false;
  const auto b = backend([&](const std::string&, const std::string&, const std::string&) {
    engine_called = true;
    return Result<std::string>(std::string("wrong"));
  });
  const std::string before = todays_transcript();
  ::testing::internal::CaptureStdout();
  translate_segment_job_with({"  Hello there  ", "en", "eng_Latn", 5}, app_, b);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(engine_called);
  const auto events = app_->events_named("translation-result");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload,
            "{\"id\":5,\"original\":\"  Hello there  \",\"translated\":\"  Hello there  \","
            "\"src_lang\":\"en\",\"tgt_lang\":\"eng_Latn\",\"is_final\":true,\"same_lang\":true}");
  EXPECT_EQ(todays_transcript(), before);  // no transcript line for a pass-through
  EXPECT_THAT(out, HasSubstr("[translate] id=5 en->eng_Latn same=true "));
  EXPECT_THAT(out, HasSubstr("ms:   Hello there  \n"));
  EXPECT_THAT(out, HasSubstr("[lat] translate "));
  EXPECT_THAT(out, HasSubstr("ms same=true\n"));
}

// The engine gets text, source and target unchanged, and the transcript line takes the form "] #id
// → (target) translation".
TEST_F(DispatcherTest, TranslationIsReportedAndWrittenToTheTranscript) {
  const auto b = backend([](const std::string& text, const std::string& src,
                            const std::string& tgt) -> Result<std::string> {
    EXPECT_EQ(text, "good morning");
    EXPECT_EQ(src, "en");
    EXPECT_EQ(tgt, "zho_Hans");
    return std::string("早上好");
  });
  ::testing::internal::CaptureStdout();
  translate_segment_job_with({"good morning", "en", "zho_Hans", 9}, app_, b);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const auto events = app_->events_named("translation-result");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload,
            "{\"id\":9,\"original\":\"good morning\",\"translated\":\"早上好\","
            "\"src_lang\":\"en\",\"tgt_lang\":\"zho_Hans\",\"is_final\":true,"
            "\"same_lang\":false}");
  EXPECT_THAT(todays_transcript(), HasSubstr("] #9 \xE2\x86\x92 (zho_Hans) 早上好\n"));
  EXPECT_THAT(out, HasSubstr("[translate] id=9 en->zho_Hans same=false "));
  EXPECT_THAT(out, HasSubstr("ms same=false\n"));
}

// The error payload has "error" before "id", unlike a result payload; a failure prints no "[lat]"
// latency line on stdout and reports itself on stderr.
TEST_F(DispatcherTest, EngineErrorsArriveAsTranslationErrorWithSortedKeys) {
  const std::string message = "离线翻译模型正在下载，下载完成后自动生效";
  const auto b = backend([&](const std::string&, const std::string&, const std::string&) {
    return Result<std::string>(Err{message});
  });
  const std::string before = todays_transcript();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  translate_segment_job_with({"bonjour", "fr", "kor_Hang", 7}, app_, b);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const auto events = app_->events_named("translation-error");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, "{\"error\":\"" + message + "\",\"id\":7}");
  EXPECT_TRUE(app_->events_named("translation-result").empty());
  EXPECT_EQ(todays_transcript(), before);
  EXPECT_THAT(out, HasSubstr("[translate] id=7 FAILED: " + message + "\n"));
  EXPECT_THAT(out, Not(HasSubstr("[lat]")));
  EXPECT_THAT(err, HasSubstr("[translate] Translation error: " + message + "\n"));
}

// The sentence and its translation stay off the log file, a success's time goes into it.
TEST_F(DispatcherTest, OnlyTheTranslationTimeReachesTheLogFile) {
  // TMPDIR points at a fresh directory so log_file_path names a new file; after a success and a
  // failure it must hold exactly one line, the latency of id 11, and neither sentence nor the
  // error.
  TempDir tmp;
  testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  const auto b = backend(
      [](const std::string& text, const std::string&, const std::string&) -> Result<std::string> {
        if (text == "fails") return Err{"model missing"};
        return std::string("早上好");
      });
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  translate_segment_job_with({"good morning", "en", "zho_Hans", 11}, app_, b);
  translate_segment_job_with({"fails", "en", "zho_Hans", 12}, app_, b);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("[translate] id=11 en->zho_Hans same=false "));
  EXPECT_THAT(out, HasSubstr("[translate] id=12 FAILED: model missing\n"));
  EXPECT_EQ(err, "[translate] Translation error: model missing\n");

  const std::string file = testing::read_file(log_file_path());
  EXPECT_THAT(file, ::testing::StartsWith("[lat] translate "));
  EXPECT_THAT(file, ::testing::EndsWith("ms same=false\n"));
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1) << file;
}

// "slow" sleeps 400 ms, so id 2 being reported first shows the two jobs ran at the same time.
TEST_F(DispatcherTest, JobsRunInParallelAndMayFinishOutOfOrder) {
  const auto b = backend(
      [](const std::string& text, const std::string&, const std::string&) -> Result<std::string> {
        if (text == "slow") std::this_thread::sleep_for(400ms);
        return "translated " + text;
      });
  auto [tx, rx] = make_channel<TranslationRequest>();
  tx.send({"slow", "en", "zho_Hans", 1});
  tx.send({"fast", "en", "zho_Hans", 2});
  std::thread dispatcher([&, rx = std::move(rx)]() mutable {
    run_translation_dispatcher_with(app_, std::move(rx), b);
  });
  ASSERT_TRUE(wait_events(2));
  { Sender<TranslationRequest> gone = std::move(tx); }
  dispatcher.join();
  const auto events = app_->events_named("translation-result");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(events[0].payload, HasSubstr("\"id\":2,"));
  EXPECT_THAT(events[0].payload, HasSubstr("translated fast"));
  EXPECT_THAT(events[1].payload, HasSubstr("\"id\":1,"));
  EXPECT_THAT(events[1].payload, HasSubstr("translated slow"));
}

// All five requests are queued and the sender is dropped before the dispatcher starts; completion
// order is not fixed, so the ids are compared as a set of JSON numbers dumped to text.
TEST_F(DispatcherTest, QueuedRequestsAreDrainedAfterTheSenderIsGone) {
  const auto b = backend([](const std::string& text, const std::string&,
                            const std::string&) -> Result<std::string> { return text + "!"; });
  auto [tx, rx] = make_channel<TranslationRequest>();
  for (uint64_t id = 1; id <= 5; ++id) tx.send({"s" + std::to_string(id), "en", "zho_Hans", id});
  {
    Sender<TranslationRequest> gone = std::move(tx);  // the recogniser of the run has ended
  }
  run_translation_dispatcher_with(app_, std::move(rx), b);  // returns: channel closed and drained
  ASSERT_TRUE(wait_events(5));
  std::set<std::string> ids;
  for (const auto& e : app_->events_named("translation-result")) {
    ids.insert(nlohmann::json::parse(e.payload).at("id").dump());
  }
  EXPECT_EQ(ids, (std::set<std::string>{"1", "2", "3", "4", "5"}));
}

TEST(DispatcherPayloads, Shapes) {
  // Quotes in the message are escaped inside the JSON string.
  EXPECT_EQ(translation_error_payload("bad \"pair\"", 3),
            "{\"error\":\"bad \\\"pair\\\"\",\"id\":3}");
  // Invalid UTF-8 from an engine never breaks the event.
  EXPECT_EQ(translation_error_payload("x\xff", 1), "{\"error\":\"x\xEF\xBF\xBD\",\"id\":1}");
}

}  // namespace
}  // namespace velamor
