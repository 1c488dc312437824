#include "audio/asr_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <whisper.h>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "audio/transcripts.h"
#include "audio/whisper_recogniser.h"
#include "audio_test_support.h"
#include "core/app_state.h"
#include "core/settings.h"
#include "support/output_capture.h"
#include "support/recording_app_handle.h"
#include "support/test_env.h"
#include "support/time_scale.h"
#include "translate/languages.h"

namespace velamor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::LiveRun;
using ::testing::Not;
using testing::RecordedEvent;
using testing::RecordingAppHandle;
using testing::ScopedEnv;
using testing::silence;
using testing::TempDir;
using testing::tone;

// A recogniser that answers from a script and records every call.
class Script {
 public:
  using Reply = std::function<Result<Recognition>(size_t samples, const std::string& language)>;
  struct Call {
    size_t samples;
    std::string language;
  };

  void then(Reply reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
  }
  void then_text(std::string text, std::string language) {
    then([text, language](size_t, const std::string&) { return Recognition{text, language}; });
  }
  // Without a scripted reply the recogniser echoes the language it was asked for.
  Result<Recognition> answer(size_t samples, const std::string& language) {
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({samples, language});
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
      }
    }
    changed_.notify_all();
    if (reply) return reply(samples, language);
    return Recognition{"words of speech", language};
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool wait_calls(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Reply> replies_;
  std::vector<Call> calls_;
};

class ScriptedRecogniser final : public Recogniser {
 public:
  explicit ScriptedRecogniser(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  Result<Recognition> transcribe(std::span<const float> samples,
                                 const std::string& language) override {
    return script_->answer(samples.size(), language);
  }

 private:
  std::shared_ptr<Script> script_;
};

// A monotonic clock that moves only when told.
struct FakeClock {
  MonotonicTime base = std::chrono::steady_clock::now();
  std::atomic<int64_t> offset_ns{0};
  MonotonicTime now() const { return base + std::chrono::nanoseconds(offset_ns.load()); }
  void advance(std::chrono::nanoseconds d) { offset_ns.fetch_add(d.count()); }
};

const std::filesystem::path& transcripts_dir() {
  static TempDir dir("velamor-asr-transcripts");
  return dir.path();
}

struct Final {
  uint64_t id;
  std::string text;
  std::string language;
  bool is_final;
};

Final parse(const RecordedEvent& e) {
  const auto j = nlohmann::json::parse(e.payload);
  return {j.at("id").get<uint64_t>(), j.at("text").get<std::string>(),
          j.at("language").get<std::string>(), j.at("is_final").get<bool>()};
}

class AsrWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TRANSCRIPTS_DIR.is_set()) TRANSCRIPTS_DIR.set(transcripts_dir());
    set_asr_language(std::nullopt);
    capture_.emplace();
  }
  void TearDown() override {
    run_.reset();
    if (worker_.joinable()) worker_.join();
    audio_tx_.reset();
    capture_.reset();  // prints what a failed test left in the window
    set_asr_language(std::nullopt);
  }

  AsrWorkerDeps scripted_deps() {
    AsrWorkerDeps deps = default_asr_worker_deps();
    deps.resolve_model = [] { return std::optional<std::filesystem::path>("/models/ggml-x.bin"); };
    deps.check_model = nullptr;  // the scripted recogniser reads no file
    deps.load = [script =
                     script_](const std::filesystem::path&) -> Result<std::unique_ptr<Recogniser>> {
      return std::unique_ptr<Recogniser>(std::make_unique<ScriptedRecogniser>(script));
    };
    deps.now = [clock = clock_] { return clock->now(); };
    deps.paused = [paused = paused_] { return paused->load(); };
    return deps;
  }

  void start(std::optional<AsrWorkerDeps> deps = std::nullopt) {
    run_.emplace();
    auto [atx, arx] = make_channel<AudioChunk>();
    auto [rtx, rrx] = make_channel<TranslationRequest>();
    audio_tx_.emplace(std::move(atx));
    requests_.emplace(std::move(rrx));
    worker_ = std::thread([this, arx = std::move(arx), rtx = std::move(rtx),
                           deps = deps ? std::move(*deps) : scripted_deps()]() mutable {
      run_asr_worker_with(app_, std::move(arx), std::move(rtx), run_->generation(),
                          std::move(deps));
    });
  }

  // Stops the run and waits for the worker; returns what was printed meanwhile.
  std::string stop() {
    run_.reset();
    if (worker_.joinable()) worker_.join();
    audio_tx_.reset();
    return capture_ ? capture_->take().out : std::string();
  }

  void send(const std::vector<float>& chunk) { ASSERT_TRUE(audio_tx_->send(chunk)); }
  // 0.3 s of speech (or more) then 0.4 s of silence, in 1600-sample chunks.
  void send_utterance(int speech_chunks = 3) {
    for (int i = 0; i < speech_chunks; ++i) send(tone(1600));
    for (int i = 0; i < 4; ++i) send(silence(1600));
  }

  std::vector<Final> transcriptions() {
    std::vector<Final> out;
    for (const auto& e : app_->events_named("transcription")) out.push_back(parse(e));
    return out;
  }
  std::vector<Final> finals() {
    std::vector<Final> out;
    for (auto& f : transcriptions()) {
      if (f.is_final) out.push_back(f);
    }
    return out;
  }
  bool wait_finals(size_t n, std::chrono::milliseconds limit = 5s) {
    return app_->wait_for(
        [&](const std::vector<RecordedEvent>& events) {
          size_t count = 0;
          for (const auto& e : events) {
            if (e.name == "transcription" && parse(e).is_final) ++count;
          }
          return count >= n;
        },
        limit);
  }
  std::vector<TranslationRequest> take_requests() {
    std::vector<TranslationRequest> out;
    while (auto r = requests_->try_recv()) out.push_back(std::move(*r));
    return out;
  }

  std::shared_ptr<RecordingAppHandle> app_ = std::make_shared<RecordingAppHandle>();
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<std::atomic<bool>> paused_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<LiveRun> run_;
  std::optional<Sender<AudioChunk>> audio_tx_;
  std::optional<Receiver<TranslationRequest>> requests_;
  std::thread worker_;
  std::optional<testing::OutputCapture> capture_;
};

TEST_F(AsrWorkerTest, FirstIdOfTheProcessIsOne) {
  start();
  script_->then_text("first words", "en");
  send_utterance();
  ASSERT_TRUE(wait_finals(1));
  EXPECT_EQ(finals()[0].id, 1u);
}

TEST_F(AsrWorkerTest, FinalsCarryConsecutiveIdsAndReachEveryConsumer) {
  start();
  script_->then_text("good morning everyone", "en");
  script_->then_text("今天开会", "zh");
  send_utterance();
  ASSERT_TRUE(wait_finals(1));
  send_utterance();
  ASSERT_TRUE(wait_finals(2));
  const std::string out = stop();

  const auto events = app_->events_named("transcription");
  ASSERT_EQ(events.size(), 2u);
  const Final a = parse(events[0]);
  const Final b = parse(events[1]);
  EXPECT_EQ(b.id, a.id + 1);
  // Keys in their order, as the page reads them.
  EXPECT_EQ(events[0].payload, "{\"id\":" + std::to_string(a.id) +
                                   ",\"text\":\"good morning everyone\",\"language\":\"en\","
                                   "\"is_final\":true}");
  EXPECT_EQ(b.text, "今天开会");
  EXPECT_EQ(b.language, "zh");

  const auto requests = take_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].text, "good morning everyone");
  EXPECT_EQ(requests[0].src_lang, "en");
  EXPECT_EQ(requests[0].tgt_lang, translation_target_language("en"));
  EXPECT_EQ(requests[0].id, a.id);
  EXPECT_EQ(requests[1].tgt_lang, translation_target_language("zh"));
  EXPECT_EQ(requests[1].id, b.id);
  EXPECT_FALSE(requests_->recv().has_value());  // the worker's end closed the channel

  std::tm local{};
  const std::time_t now = std::time(nullptr);
  localtime_r(&now, &local);
  const std::string file = testing::read_file(transcripts_dir() / transcript_file_name(local));
  EXPECT_THAT(file, HasSubstr("] #" + std::to_string(a.id) + " (en) good morning everyone\n"));
  EXPECT_THAT(file, HasSubstr("] #" + std::to_string(b.id) + " (zh) 今天开会\n"));

  EXPECT_THAT(out, HasSubstr("[asr] Loading model: /models/ggml-x.bin\n"));
  EXPECT_THAT(out, HasSubstr("[asr] worker loop started\n"));
  EXPECT_THAT(out, HasSubstr("[asr] final chunk 11200 samples\n"));
  EXPECT_THAT(
      out, HasSubstr("[asr] Final id=" + std::to_string(a.id) + " (en): good morning everyone\n"));
}

TEST_F(AsrWorkerTest, WhilePausedNothingIsRecognisedOrWrittenAndResumingWorks) {
  start();
  script_->then_text("before the pause", "en");
  send_utterance();
  ASSERT_TRUE(wait_finals(1));

  *paused_ = true;
  std::this_thread::sleep_for(100ms);
  // A whole utterance and the start of another one are heard while paused.
  send_utterance();
  for (int i = 0; i < 3; ++i) send(tone(1600));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(transcriptions().size(), 1u);
  *paused_ = false;
  std::this_thread::sleep_for(150ms);  // the worker sees the resume before the next speech

  // The half utterance from the pause does not run into the next one.
  script_->then_text("after the pause", "en");
  send_utterance();
  ASSERT_TRUE(wait_finals(2));
  stop();
  const auto all = finals();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].text, "after the pause");
  EXPECT_EQ(all[1].id, all[0].id + 1);
  const auto requests = take_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].text, "after the pause");
  EXPECT_EQ(script_->calls().size(), 2u);
  std::tm local{};
  const std::time_t now = std::time(nullptr);
  localtime_r(&now, &local);
  const std::string file = testing::read_file(transcripts_dir() / transcript_file_name(local));
  EXPECT_THAT(file, HasSubstr("] #" + std::to_string(all[1].id) + " (en) after the pause\n"));
}

TEST_F(AsrWorkerTest, PreviewEvery24000SamplesUnderTheFinalsId) {
  start();
  script_->then_text("good morning", "en");         // the preview
  script_->then_text("good morning to you", "en");  // the final
  for (int i = 0; i < 16; ++i) send(tone(1600));
  ASSERT_TRUE(script_->wait_calls(1));
  ASSERT_TRUE(app_->wait_for([](const auto& ev) { return !ev.empty(); }, 2s));
  for (int i = 0; i < 4; ++i) send(silence(1600));
  ASSERT_TRUE(wait_finals(1));
  const std::string out = stop();

  const auto all = transcriptions();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_FALSE(all[0].is_final);
  EXPECT_EQ(all[0].text, "good morning");
  EXPECT_TRUE(all[1].is_final);
  EXPECT_EQ(all[1].id, all[0].id);
  const auto calls = script_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_GE(calls[0].samples, 24000u);
  EXPECT_EQ(calls[0].language, "auto");
  EXPECT_EQ(calls[1].samples, 16u * 1600 + 6400);
  EXPECT_THAT(out, HasSubstr("[asr] preview id=" + std::to_string(all[0].id) + ": good morning"));
  EXPECT_TRUE(take_requests().size() == 1);  // previews are not translated
}

TEST_F(AsrWorkerTest, PreviewsOffWithVelaPreviewZero) {
  ScopedEnv off("VELA_PREVIEW", "0");
  start();
  for (int i = 0; i < 16; ++i) send(tone(1600));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(script_->calls().empty());
  for (int i = 0; i < 4; ++i) send(silence(1600));
  ASSERT_TRUE(wait_finals(1));
  stop();
  EXPECT_EQ(script_->calls().size(), 1u);
  EXPECT_EQ(transcriptions().size(), 1u);
}

TEST_F(AsrWorkerTest, OtherPreviewValuesLeavePreviewsOn) {
  ScopedEnv on("VELA_PREVIEW", "false");
  start();
  for (int i = 0; i < 16; ++i) send(tone(1600));
  ASSERT_TRUE(script_->wait_calls(1));
  ASSERT_TRUE(app_->wait_for([](const auto& ev) { return !ev.empty(); }, 2s));
  EXPECT_FALSE(transcriptions()[0].is_final);
}

TEST_F(AsrWorkerTest, SlowRecognitionSkipsPreviews) {
  start();
  // The first final takes 2 s for 0.7 s of audio: load ratio 2.86, far above 0.35.
  script_->then([clock = clock_](size_t, const std::string&) -> Result<Recognition> {
    clock->advance(2s);
    return Recognition{"slow words", "en"};
  });
  send_utterance();
  ASSERT_TRUE(wait_finals(1));
  for (int i = 0; i < 16; ++i) send(tone(1600));
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 4; ++i) send(silence(1600));
  ASSERT_TRUE(wait_finals(2));
  const std::string out = stop();
  EXPECT_EQ(script_->calls().size(), 2u);  // no preview call
  EXPECT_THAT(out, HasSubstr("[asr] infer 2000ms for 0.7s audio, load_ratio=2.86\n"));
  EXPECT_THAT(out, HasSubstr("load_ratio=1.71\n"));  // 0.6 × 2.86 + 0.4 × 0
}

TEST_F(AsrWorkerTest, InferLineCountsWholeMilliseconds) {
  start();
  // Exact millisecond counts that seconds in floating point would round down, and a clock that
  // went back during the recognition.
  const std::chrono::nanoseconds took[] = {1001ms, 1003ms, 4099ms, -5s};
  for (auto d : took) {
    script_->then([clock = clock_, d](size_t, const std::string&) -> Result<Recognition> {
      clock->advance(d);
      return Recognition{"some words", "en"};
    });
  }
  for (size_t i = 0; i < std::size(took); ++i) {
    send_utterance();
    ASSERT_TRUE(wait_finals(i + 1));
  }
  const std::string out = stop();
  for (const char* line : {"[asr] infer 1001ms for 0.7s audio", "[asr] infer 1003ms for 0.7s audio",
                           "[asr] infer 4099ms for 0.7s audio", "[asr] infer 0ms for 0.7s audio"}) {
    EXPECT_THAT(out, HasSubstr(line));
  }
}

TEST_F(AsrWorkerTest, TwoAgreeingAutomaticFinalsLockTheLanguageFor8Seconds) {
  start();
  for (const char* text : {"你好世界", "今天开会", "下午三点", "明天见"}) {
    script_->then_text(text, "zh");
  }
  send_utterance();
  ASSERT_TRUE(wait_finals(1));
  send_utterance();
  ASSERT_TRUE(wait_finals(2));
  send_utterance();  // within 8 s of the last final: decoded as Chinese
  ASSERT_TRUE(wait_finals(3));
  clock_->advance(10s);
  send_utterance();  // the lock has expired
  ASSERT_TRUE(wait_finals(4));
  stop();
  const auto calls = script_->calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].language, "auto");
  EXPECT_EQ(calls[1].language, "auto");
  EXPECT_EQ(calls[2].language, "zh");
  EXPECT_EQ(calls[3].language, "auto");
}

TEST_F(AsrWorkerTest, ScriptMismatchUnderALockReDetects) {
  start();
  script_->then_text("你好世界", "zh");
  script_->then_text("今天开会", "zh");
  script_->then_text("hello world", "zh");  // forced Chinese, but Latin letters
  script_->then_text("hello world", "en");  // the second, automatic try
  send_utterance();
  ASSERT_TRUE(wait_finals(1));
  send_utterance();
  ASSERT_TRUE(wait_finals(2));
  send_utterance();
  ASSERT_TRUE(wait_finals(3));
  send_utterance();  // "en" is only a candidate now: automatic again
  ASSERT_TRUE(wait_finals(4));
  const std::string out = stop();
  const auto calls = script_->calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[2].language, "zh");
  EXPECT_EQ(calls[3].language, "auto");
  EXPECT_EQ(calls[3].samples, calls[2].samples);
  EXPECT_EQ(calls[4].language, "auto");
  EXPECT_EQ(finals()[2].text, "hello world");
  EXPECT_EQ(finals()[2].language, "en");
  EXPECT_THAT(out, HasSubstr("[asr] script mismatch under forced zh; re-detecting\n"));
}

TEST_F(AsrWorkerTest, HanOrLetterlessTextIsAcceptedUnderALock) {
  start();
  script_->then_text("你好世界", "zh");
  script_->then_text("今天开会", "zh");
  script_->then_text("中文", "zh");
  script_->then_text("123 456", "zh");
  for (int i = 0; i < 4; ++i) {
    send_utterance();
    ASSERT_TRUE(wait_finals(static_cast<size_t>(i) + 1));
  }
  const std::string out = stop();
  EXPECT_EQ(script_->calls().size(), 4u);
  EXPECT_THAT(out, Not(HasSubstr("script mismatch")));
  EXPECT_EQ(finals()[3].language, "zh");
}

TEST_F(AsrWorkerTest, FixedLanguageNeverLocks) {
  set_asr_language("en");
  start();
  for (int i = 0; i < 3; ++i) {
    send_utterance();
    ASSERT_TRUE(wait_finals(static_cast<size_t>(i) + 1));
  }
  stop();
  for (const auto& call : script_->calls()) EXPECT_EQ(call.language, "en");
  for (const auto& f : finals()) EXPECT_EQ(f.language, "en");
}

TEST_F(AsrWorkerTest, EmptyLanguageSettingIsAFixedLanguage) {
  set_asr_language("");
  start();
  send_utterance();
  ASSERT_TRUE(wait_finals(1));
  stop();
  EXPECT_EQ(script_->calls()[0].language, "");
  EXPECT_EQ(finals()[0].language, "");
}

TEST_F(AsrWorkerTest, DiscardedCutClearsThePreviewAndTakesANewId) {
  start();
  send(tone(1600));  // too little speech: the length cut at 35200 samples is discarded
  for (int i = 0; i < 21; ++i) send(silence(1600));
  ASSERT_TRUE(wait_finals(1));
  send_utterance();
  ASSERT_TRUE(wait_finals(2));
  stop();
  const auto all = finals();
  EXPECT_EQ(all[0].text, "");
  EXPECT_EQ(all[0].language, "auto");
  EXPECT_EQ(all[1].id, all[0].id + 1);
  EXPECT_EQ(script_->calls().size(), 1u);
  EXPECT_EQ(app_->events_named("transcription")[0].payload,
            "{\"id\":" + std::to_string(all[0].id) +
                ",\"text\":\"\",\"language\":\"auto\",\"is_final\":true}");
}

TEST_F(AsrWorkerTest, AtMostTwoFinalsWaitTheOldestIsDropped) {
  start();
  std::promise<void> release;
  auto released = release.get_future().share();
  script_->then([released](size_t, const std::string&) -> Result<Recognition> {
    released.wait();
    return Recognition{"first", "en"};
  });
  send_utterance(3);
  ASSERT_TRUE(script_->wait_calls(1));
  send_utterance(3);  // dropped: 11200 samples
  send_utterance(4);  // 12800
  send_utterance(5);  // 14400
  std::this_thread::sleep_for(100ms);
  release.set_value();
  ASSERT_TRUE(wait_finals(3));
  std::this_thread::sleep_for(200ms);
  stop();
  const auto calls = script_->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].samples, 12800u);
  EXPECT_EQ(calls[2].samples, 14400u);
  const auto all = finals();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].id, all[0].id + 1);
  EXPECT_EQ(all[2].id, all[0].id + 2);
}

TEST_F(AsrWorkerTest, EmptyAndFailedFinalsClearTheLineOnly) {
  start();
  script_->then_text("", "auto");
  script_->then([](size_t, const std::string&) -> Result<Recognition> { return Err{"boom"}; });
  send_utterance();
  ASSERT_TRUE(wait_finals(1));
  send_utterance();
  ASSERT_TRUE(wait_finals(2));
  const std::string out = stop();
  const auto all = finals();
  EXPECT_EQ(all[0].text, "");
  EXPECT_EQ(all[0].language, "auto");
  EXPECT_EQ(all[1].text, "");
  EXPECT_EQ(all[1].language, "auto");
  EXPECT_EQ(all[1].id, all[0].id + 1);
  EXPECT_TRUE(take_requests().empty());
  EXPECT_THAT(out, HasSubstr("[asr] Transcription error: boom\n"));
  EXPECT_THAT(out, Not(HasSubstr("Final id=")));
}

TEST_F(AsrWorkerTest, WaitsForAModelDiscardingAudio) {
  auto deps = scripted_deps();
  auto lookups = std::make_shared<std::atomic<int>>(0);
  // The model arrives when the test says so, not after a number of polls: on a busy machine the
  // polls could outrun the audio sent while waiting.
  auto arrived = std::make_shared<std::atomic<bool>>(false);
  auto found = std::make_shared<std::atomic<bool>>(false);
  deps.resolve_model = [lookups, arrived, found]() -> std::optional<std::filesystem::path> {
    if (lookups->fetch_add(1) < 4 || !arrived->load()) return std::nullopt;
    found->store(true);
    return std::filesystem::path("/models/ggml-tiny.bin");
  };
  deps.model_poll = 20ms;
  const uint64_t samples_before = SAMPLES_TOTAL.load();
  start(std::move(deps));
  for (int i = 0; i < 5; ++i) send(tone(1600));  // arrives while waiting: discarded
  // Two more polls: the waiting loop has emptied the channel at least once since.
  const int polled = lookups->load();
  const bool drained = testing::wait_until([&] { return lookups->load() >= polled + 2; }, 5s);
  const uint64_t samples_while_waiting = SAMPLES_TOTAL.load();
  arrived->store(true);
  const bool loaded = testing::wait_until([&] { return found->load(); }, 5s);
  send_utterance();
  const bool recognised = wait_finals(1);
  const std::string out = stop();
  ASSERT_TRUE(drained);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(recognised) << out;
  EXPECT_EQ(samples_while_waiting, samples_before);
  EXPECT_EQ(SAMPLES_TOTAL.load() - samples_before, 7u * 1600);
  const std::string waiting = "[asr] Model 'base' not found yet, waiting for download...\n";
  ASSERT_THAT(out, HasSubstr(waiting));
  EXPECT_EQ(out.find(waiting), out.rfind(waiting));  // once
  EXPECT_THAT(out, HasSubstr("[asr] Loading model: /models/ggml-tiny.bin\n"));
  EXPECT_EQ(script_->calls()[0].samples, 11200u);
}

TEST_F(AsrWorkerTest, StopWhileWaitingEndsWithoutAMessage) {
  auto deps = scripted_deps();
  deps.resolve_model = [] { return std::optional<std::filesystem::path>(); };
  deps.model_poll = 20ms;
  start(std::move(deps));
  std::this_thread::sleep_for(100ms);
  const std::string out = stop();
  EXPECT_THAT(out, HasSubstr("not found yet"));
  EXPECT_THAT(out, Not(HasSubstr("Loading model")));
  EXPECT_FALSE(requests_->recv().has_value());
}

TEST_F(AsrWorkerTest, ModelErrorsEndTheWorker) {
  auto deps = scripted_deps();
  deps.load = load_whisper_recogniser;
  deps.resolve_model = [] {
    return std::optional<std::filesystem::path>("/nonexistent/velamor/ggml-base.bin");
  };
  start(std::move(deps));
  // The worker ends by itself while the run is still live.
  worker_.join();
  EXPECT_FALSE(requests_->recv().has_value());
  const std::string out = stop();
  EXPECT_THAT(out, HasSubstr("[asr] Error in ASR worker thread: Failed to create a new whisper "
                             "context.\n"));
}

// A copy of the generated test model whose tensor records are damaged (a name changed): the
// lookup's cheap check passes it, the check before loading does not.
void put_damaged_model(const std::filesystem::path& path) {
  std::string bytes = testing::read_file(testing::test_whisper_model());
  bytes[bytes.find("encoder.conv2.weight")] = 'E';
  testing::write_file(path, bytes);
}

TEST_F(AsrWorkerTest, DamagedModelIsSetAsideAndTheNextOneLoaded) {
  TempDir dir("velamor-damaged");
  const auto base = dir.path() / "ggml-base.bin";
  const auto tiny = dir.path() / "ggml-tiny.bin";
  put_damaged_model(base);
  const std::string damaged = testing::read_file(base);
  std::filesystem::copy_file(testing::test_whisper_model(), tiny);

  auto deps = scripted_deps();
  deps.check_model = default_asr_worker_deps().check_model;
  deps.resolve_model = [base, tiny]() -> std::optional<std::filesystem::path> {
    for (const auto& p : {base, tiny}) {
      if (std::filesystem::exists(p)) return p;
    }
    return std::nullopt;
  };
  std::vector<std::filesystem::path> loaded;
  auto scripted_load = deps.load;
  deps.load = [&loaded, scripted_load](const std::filesystem::path& p) {
    loaded.push_back(p);
    return scripted_load(p);
  };
  auto told = std::make_shared<std::vector<DamagedModelFile>>();
  deps.on_damaged_model = [told](const AppHandlePtr&, const DamagedModelFile& f) {
    told->push_back(f);
  };
  start(std::move(deps));
  send_utterance();
  ASSERT_TRUE(wait_finals(1)) << "the worker runs on the next model";
  const std::string out = stop();

  ASSERT_EQ(told->size(), 1u);
  const auto aside = dir.path() / "ggml-base.bin.damaged";
  EXPECT_EQ((*told)[0].path, base);
  EXPECT_EQ((*told)[0].set_aside_as, aside);
  EXPECT_THAT((*told)[0].reason, ::testing::StartsWith("unknown tensor 'Encoder.conv2.weight'"));
  EXPECT_FALSE(std::filesystem::exists(base));
  EXPECT_EQ(testing::read_file(aside), damaged) << "renamed, not changed";
  EXPECT_EQ(loaded, std::vector<std::filesystem::path>{tiny});
  EXPECT_THAT(out, HasSubstr("[asr] Model file " + base.string() + " is damaged (" +
                             (*told)[0].reason + "); set aside as " + aside.string() + "\n"));
  EXPECT_THAT(out, Not(HasSubstr("Loading model: " + base.string())));
}

TEST_F(AsrWorkerTest, DamagedModelAloneMeansWaitingForADownload) {
  TempDir dir("velamor-damaged");
  const auto base = dir.path() / "ggml-base.bin";
  put_damaged_model(base);
  auto deps = scripted_deps();
  deps.check_model = default_asr_worker_deps().check_model;
  deps.resolve_model = [base]() -> std::optional<std::filesystem::path> {
    if (std::filesystem::exists(base)) return base;
    return std::nullopt;
  };
  deps.model_poll = 20ms;
  auto told = std::make_shared<std::atomic<int>>(0);
  deps.on_damaged_model = [told](const AppHandlePtr&, const DamagedModelFile&) { ++*told; };
  start(std::move(deps));
  std::this_thread::sleep_for(200ms);
  // A download puts a good file in place (by a rename, as downloads do); the next look finds it.
  const auto part = dir.path() / "ggml-base.bin.part";
  std::filesystem::copy_file(testing::test_whisper_model(), part);
  std::filesystem::rename(part, base);
  send_utterance();
  ASSERT_TRUE(wait_finals(1));
  const std::string out = stop();
  EXPECT_EQ(told->load(), 1);
  EXPECT_THAT(out, HasSubstr("[asr] Model 'base' not found yet, waiting for download...\n"));
  EXPECT_THAT(out, HasSubstr("[asr] Loading model: " + base.string() + "\n"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "ggml-base.bin.damaged"));
}

TEST_F(AsrWorkerTest, DamagedModelThatCannotBeSetAsideEndsTheWorker) {
  TempDir dir("velamor-damaged");
  const auto base = dir.path() / "ggml-base.bin";
  put_damaged_model(base);
  testing::write_file(dir.path() / "ggml-base.bin.damaged", "x");
  for (int n = 2; n <= 1000; ++n) {
    testing::write_file(dir.path() / ("ggml-base.bin.damaged-" + std::to_string(n)), "x");
  }
  auto deps = scripted_deps();
  deps.check_model = default_asr_worker_deps().check_model;
  deps.resolve_model = [base] { return std::optional<std::filesystem::path>(base); };
  auto told = std::make_shared<std::vector<DamagedModelFile>>();
  deps.on_damaged_model = [told](const AppHandlePtr&, const DamagedModelFile& f) {
    told->push_back(f);
  };
  start(std::move(deps));
  worker_.join();  // by itself, while the run is still live
  const std::string out = stop();
  ASSERT_EQ(told->size(), 1u);
  EXPECT_FALSE((*told)[0].set_aside_as.has_value());
  EXPECT_EQ((*told)[0].rename_error, "File exists");
  EXPECT_THAT(out, HasSubstr("[asr] Error in ASR worker thread: model file " + base.string() +
                             " is damaged (" + (*told)[0].reason +
                             ") and cannot be set aside: File exists\n"));
  EXPECT_THAT(out, Not(HasSubstr("Loading model")));
  EXPECT_TRUE(std::filesystem::exists(base));
}

// whisper.cpp aborts the process on this file; the worker's own check keeps it away.
TEST_F(AsrWorkerTest, FileThatWouldAbortWhisperIsNeverLoaded) {
  TempDir dir("velamor-damaged");
  const auto base = dir.path() / "ggml-base.bin";
  std::string bytes = testing::read_file(testing::test_whisper_model());
  const int32_t ftype = 4;  // no weight type: ggml asserts
  std::memcpy(bytes.data() + 4 + 10 * 4, &ftype, 4);
  testing::write_file(base, bytes);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_DEATH(
      {
        whisper_context_params params = whisper_context_default_params();
        params.use_gpu = false;
        (void)whisper_init_from_file_with_params_no_state(base.c_str(), params);
      },
      "");

  AsrWorkerDeps deps = default_asr_worker_deps();
  deps.resolve_model = [base]() -> std::optional<std::filesystem::path> {
    if (std::filesystem::exists(base)) return base;
    return std::nullopt;
  };
  deps.on_damaged_model = nullptr;
  deps.model_poll = 20ms;
  start(std::move(deps));
  const auto aside = dir.path() / "ggml-base.bin.damaged";
  for (int i = 0; i < 250 && !std::filesystem::exists(aside); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(std::filesystem::exists(aside));
  const std::string out = stop();
  EXPECT_THAT(out, HasSubstr("ftype 4 is not a weight type of a Whisper file"));
  EXPECT_THAT(out, Not(HasSubstr("Loading model")));
}

TEST_F(AsrWorkerTest, InvalidModelPathString) {
  auto deps = scripted_deps();
  deps.resolve_model = [] { return std::optional<std::filesystem::path>("/models/\xff\xfe.bin"); };
  start(std::move(deps));
  worker_.join();
  const std::string out = stop();
  EXPECT_THAT(out, HasSubstr("[asr] Error in ASR worker thread: Invalid model path string\n"));
  EXPECT_THAT(out, Not(HasSubstr("Loading model")));
}

TEST(LanguageLock, LocksAfterTwoAgreeingFinalsAndExpiresAfter8Seconds) {
  const MonotonicTime t0 = std::chrono::steady_clock::now();
  LanguageLock lock;
  EXPECT_EQ(effective_asr_language(lock, "auto", t0), "auto");

  update_language_lock(lock, "auto", "zh", t0);
  EXPECT_EQ(lock.candidate, "zh");
  EXPECT_EQ(lock.agreeing_count, 1u);
  EXPECT_FALSE(lock.locked.has_value());
  EXPECT_EQ(effective_asr_language(lock, "auto", t0), "auto");
  EXPECT_EQ(lock.candidate, "zh");  // no lock yet: the candidate stays

  // Finals that do not count: a fixed setting, no language, "auto".
  update_language_lock(lock, "en", "zh", t0);
  update_language_lock(lock, "auto", "", t0);
  update_language_lock(lock, "auto", "auto", t0);
  EXPECT_EQ(lock.agreeing_count, 1u);

  update_language_lock(lock, "auto", "zh", t0 + 1s);
  ASSERT_TRUE(lock.locked.has_value());
  EXPECT_EQ(lock.locked->first, "zh");
  EXPECT_EQ(effective_asr_language(lock, "auto", t0 + 1s + 7999ms), "zh");
  // A clock that reads earlier than the confirmation keeps the lock.
  EXPECT_EQ(effective_asr_language(lock, "auto", t0), "zh");
  // A third final renews the moment.
  update_language_lock(lock, "auto", "zh", t0 + 5s);
  EXPECT_EQ(lock.agreeing_count, 3u);
  EXPECT_EQ(effective_asr_language(lock, "auto", t0 + 12s), "zh");
  // Eight seconds after the last confirmation the lock is emptied at its first use.
  EXPECT_EQ(effective_asr_language(lock, "auto", t0 + 13s), "auto");
  EXPECT_FALSE(lock.candidate.has_value());
  EXPECT_EQ(lock.agreeing_count, 0u);
  EXPECT_FALSE(lock.locked.has_value());

  // Another language while locked: the new candidate, count 1, no lock.
  update_language_lock(lock, "auto", "zh", t0);
  update_language_lock(lock, "auto", "zh", t0);
  update_language_lock(lock, "auto", "ja", t0);
  EXPECT_EQ(lock.candidate, "ja");
  EXPECT_EQ(lock.agreeing_count, 1u);
  EXPECT_FALSE(lock.locked.has_value());

  // A fixed language empties the lock and is used as it is, the empty one included.
  update_language_lock(lock, "auto", "ja", t0);
  ASSERT_TRUE(lock.locked.has_value());
  EXPECT_EQ(effective_asr_language(lock, "", t0), "");
  EXPECT_FALSE(lock.candidate.has_value());
  EXPECT_FALSE(lock.locked.has_value());
}

TEST(ResolveWhisperModel, TriesTheSelectedModelThenBaseSmallTinyTurbo) {
  set_current_asr_model("small");
  std::vector<std::string> asked;
  auto found = resolve_whisper_model_with([&](const std::string& id) {
    asked.push_back(id);
    return id == "tiny" ? std::optional<std::filesystem::path>("/m/ggml-tiny.bin") : std::nullopt;
  });
  EXPECT_EQ(found, std::filesystem::path("/m/ggml-tiny.bin"));
  EXPECT_EQ(asked, (std::vector<std::string>{"small", "base", "small", "tiny"}));
  asked.clear();
  EXPECT_FALSE(resolve_whisper_model_with([&](const std::string& id) {
                 asked.push_back(id);
                 return std::optional<std::filesystem::path>();
               }).has_value());
  EXPECT_EQ(asked, (std::vector<std::string>{"small", "base", "small", "tiny", "turbo"}));
  set_current_asr_model("");
}

TEST(ResolveWhisperModel, FindsATinyModelInTheApplicationDataDirectory) {
  TempDir appdata("velamor-appdata");
  ScopedEnv env("APPDATA", appdata.path().string());
  ScopedEnv local("LOCALAPPDATA", std::nullopt);
  set_current_asr_model("");
  EXPECT_FALSE(resolve_whisper_model().has_value());
  const auto file = appdata.path() / "com.kestrow.sonterra" / "models" / "ggml-tiny.bin";
  std::filesystem::create_directories(file.parent_path());
  std::filesystem::copy_file(testing::test_whisper_model(), file);
  EXPECT_EQ(resolve_whisper_model(), file);
}

}  // namespace
}  // namespace velamor
