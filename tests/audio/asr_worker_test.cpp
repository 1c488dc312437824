#include "audio/asr_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <whisper.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "audio/listening_status.h"
#include "audio/transcripts.h"
#include "audio/whisper_recogniser.h"
#include "audio_test_support.h"
#include "core/app_state.h"
#include "core/guarded.h"
#include "core/settings.h"
#include "support/generated_models.h"
#include "support/output_capture.h"
#include "support/recording_app_handle.h"
#include "support/small_disk.h"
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
  Result<Recognition> transcribe(std::span<const float> samples, const std::string& language,
                                 const StopCheck&) override {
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
    forget_listening_status();
    capture_.emplace();
  }

  // The speech-model conditions told to the page, as "status: message".
  std::vector<std::string> model_statuses() const {
    std::vector<std::string> out;
    for (const auto& e : app_->events_named("speech-model-status")) {
      const auto payload = nlohmann::json::parse(e.payload);
      out.push_back(payload.at("status").get<std::string>() + ": " +
                    payload.at("message").get<std::string>());
    }
    return out;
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
    deps.paused = [paused = paused_, passes = passes_] {
      const bool held = paused->load();
      (held ? passes->paused : passes->live).fetch_add(1);
      return held;
    };
    return deps;
  }

  // Waits until the worker has begun `n` passes more than it had when called: with n ≥ 1 the pass
  // that ran then, and all it did with the audio it found, is over.
  bool wait_passes(int n) {
    const int from = passes_->total();
    return testing::wait_until([&] { return passes_->total() >= from + n; }, 5s);
  }
  // Waits until `samples` samples since `from` (a reading of SAMPLES_TOTAL) have reached the
  // segmenter and the pass that took the last of them is over.
  bool wait_segmented(uint64_t from, uint64_t samples) {
    return testing::wait_until([&] { return SAMPLES_TOTAL.load() - from >= samples; }, 5s) &&
           wait_passes(1);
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

  // A wait's condition: the page has been sent a transcription (the worker also tells it of its
  // speech model).
  static bool has_transcription(const std::vector<RecordedEvent>& events) {
    return std::any_of(events.begin(), events.end(),
                       [](const RecordedEvent& e) { return e.name == "transcription"; });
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
  // The worker's passes, counted where each begins: by asking whether it is paused.
  struct Passes {
    std::atomic<int> live{0};
    std::atomic<int> paused{0};
    int total() const { return live.load() + paused.load(); }
  };
  std::shared_ptr<Passes> passes_ = std::make_shared<Passes>();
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
  // The worker has seen the pause before the audio arrives.
  ASSERT_TRUE(testing::wait_until([&] { return passes_->paused.load() > 0; }, 5s));
  const uint64_t samples_before = SAMPLES_TOTAL.load();
  // A whole utterance and the start of another one are heard while paused.
  send_utterance();
  for (int i = 0; i < 3; ++i) send(tone(1600));
  // A pass that began after the audio was sent has dropped all of it.
  ASSERT_TRUE(wait_passes(2));
  EXPECT_EQ(transcriptions().size(), 1u);
  EXPECT_EQ(SAMPLES_TOTAL.load(), samples_before) << "nothing reached the segmenter";
  *paused_ = false;
  // The worker sees the resume before the next speech.
  const int live_passes = passes_->live.load();
  ASSERT_TRUE(testing::wait_until([&] { return passes_->live.load() > live_passes; }, 5s));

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
  ASSERT_TRUE(app_->wait_for(has_transcription, 2s));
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
  const uint64_t samples_before = SAMPLES_TOTAL.load();
  start();
  for (int i = 0; i < 16; ++i) send(tone(1600));
  ASSERT_TRUE(wait_segmented(samples_before, 16u * 1600));  // past the preview mark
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
  ASSERT_TRUE(app_->wait_for(has_transcription, 2s));
  EXPECT_FALSE(transcriptions()[0].is_final);
}

TEST_F(AsrWorkerTest, SlowRecognitionSkipsPreviews) {
  const uint64_t samples_before = SAMPLES_TOTAL.load();
  start();
  // The first final takes 2 s for 0.7 s of audio: load ratio 2.86, far above 0.35.
  script_->then([clock = clock_](size_t, const std::string&) -> Result<Recognition> {
    clock->advance(2s);
    return Recognition{"slow words", "en"};
  });
  send_utterance();
  ASSERT_TRUE(wait_finals(1));
  for (int i = 0; i < 16; ++i) send(tone(1600));
  // Past the preview mark before the utterance ends.
  ASSERT_TRUE(wait_segmented(samples_before, (7u + 16u) * 1600));
  for (int i = 0; i < 4; ++i) send(silence(1600));
  ASSERT_TRUE(wait_finals(2));
  const std::string out = stop();
  EXPECT_EQ(script_->calls().size(), 2u);  // no preview call
  EXPECT_THAT(out, HasSubstr("[asr] infer 2000ms for 0.7s audio, load_ratio=2.86\n"));
  EXPECT_THAT(out, HasSubstr("load_ratio=1.71\n"));  // 0.6 × 2.86 + 0.4 × 0
}

// --- A preview never holds up a final ------------------------------------------------------

// A recogniser whose previews (the calls that bring a stop check) hold until the test lets them
// go, asking their stop check meanwhile as whisper.cpp asks its abort callback between its steps;
// finals answer at once. Every call keeps the samples it was given.
class HeldPreviews {
 public:
  struct Call {
    std::vector<float> samples;
    bool preview = false;
    bool stopped = false;  // the stop check ended it
  };

  Result<Recognition> transcribe(std::span<const float> samples, const std::string& language,
                                 const StopCheck& stop) {
    size_t index;
    {
      std::lock_guard lock(mutex_);
      index = calls_.size();
      calls_.push_back({std::vector<float>(samples.begin(), samples.end()), bool(stop), false});
    }
    changed_.notify_all();
    if (!stop) return Recognition{"the final words", language};
    std::unique_lock lock(mutex_);
    while (!released_) {
      lock.unlock();
      const bool stopped = stop();
      lock.lock();
      if (stopped) {
        calls_[index].stopped = true;
        changed_.notify_all();
        return Err{RECOGNITION_STOPPED_ERROR};
      }
      changed_.wait_for(lock, 1ms);
    }
    return Recognition{"the preview words", language};
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool wait_calls(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, testing::scaled(5s), [&] { return calls_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  bool released_ = false;
};

class HeldPreviewRecogniser final : public Recogniser {
 public:
  explicit HeldPreviewRecogniser(std::shared_ptr<HeldPreviews> held) : held_(std::move(held)) {}
  Result<Recognition> transcribe(std::span<const float> samples, const std::string& language,
                                 const StopCheck& stop) override {
    return held_->transcribe(samples, language, stop);
  }

 private:
  std::shared_ptr<HeldPreviews> held_;
};

class HeldPreviewTest : public AsrWorkerTest {
 protected:
  void start_held() {
    AsrWorkerDeps deps = scripted_deps();
    deps.load = [held =
                     held_](const std::filesystem::path&) -> Result<std::unique_ptr<Recogniser>> {
      return std::unique_ptr<Recogniser>(std::make_unique<HeldPreviewRecogniser>(held));
    };
    start(std::move(deps));
  }
  void TearDown() override {
    held_->release();
    AsrWorkerTest::TearDown();
  }
  // Sends `chunk` and keeps it in the order sent.
  void send_kept(const std::vector<float>& chunk) {
    sent_.insert(sent_.end(), chunk.begin(), chunk.end());
    send(chunk);
  }
  // The preview runs on a copy of the utterance so far: the first 24000 samples or a few more.
  static bool is_prefix(const std::vector<float>& part, const std::vector<float>& whole) {
    return part.size() >= PREVIEW_INTERVAL_SAMPLES && part.size() <= whole.size() &&
           std::equal(part.begin(), part.end(), whole.begin());
  }
  // 16 voiced chunks, each with its own amplitude so that any loss or reordering shows; the
  // preview they start is held.
  void speak_into_a_held_preview() {
    for (int i = 0; i < 16; ++i) send_kept(tone(1600, 0.05f + 0.001f * static_cast<float>(i)));
    ASSERT_TRUE(held_->wait_calls(1));
    ASSERT_TRUE(held_->calls()[0].preview);
  }

  std::shared_ptr<HeldPreviews> held_ = std::make_shared<HeldPreviews>();
  std::vector<float> sent_;
};

TEST_F(HeldPreviewTest, ACutDuringAPreviewAbandonsItAndTheFinalFollowsAtOnce) {
  const uint64_t samples_before = SAMPLES_TOTAL.load();
  start_held();
  speak_into_a_held_preview();
  // The silence that ends the utterance arrives while the preview is still held, and the test
  // never lets it go: the final can only come from the preview giving way.
  for (int i = 0; i < 4; ++i) send_kept(silence(1600));
  ASSERT_TRUE(wait_finals(1));
  const std::string out = stop();

  const auto calls = held_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].stopped);
  EXPECT_TRUE(is_prefix(calls[0].samples, sent_));
  EXPECT_FALSE(calls[1].preview);
  // Every sample, in the order sent: the audio taken during the preview went into the final.
  EXPECT_EQ(calls[1].samples, sent_);
  EXPECT_EQ(SAMPLES_TOTAL.load() - samples_before, 16u * 1600 + 6400);

  const auto all = transcriptions();
  ASSERT_EQ(all.size(), 1u);  // the abandoned preview showed nothing
  EXPECT_TRUE(all[0].is_final);
  EXPECT_EQ(all[0].text, "the final words");
  const std::string id = std::to_string(all[0].id);
  EXPECT_THAT(out, HasSubstr("[asr] preview id=" + id + " abandoned: the utterance was cut\n"));
  EXPECT_THAT(out, Not(HasSubstr("[asr] preview id=" + id + ": ")));
  ASSERT_EQ(take_requests().size(), 1u);
}

TEST_F(HeldPreviewTest, AudioDuringAPreviewThatGoesOnStaysInTheUtterance) {
  const uint64_t samples_before = SAMPLES_TOTAL.load();
  start_held();
  speak_into_a_held_preview();
  // More speech while the preview is held (the utterance stays below 2.2 s): taken at once, and
  // no reason to give up the preview.
  send_kept(tone(1600, 0.08f));
  const bool taken =
      testing::wait_until([&] { return SAMPLES_TOTAL.load() - samples_before == 17u * 1600; }, 5s);
  EXPECT_TRUE(taken) << SAMPLES_TOTAL.load() - samples_before << " samples taken";
  EXPECT_FALSE(held_->calls()[0].stopped);
  held_->release();
  ASSERT_TRUE(app_->wait_for(has_transcription, 5s));
  for (int i = 0; i < 4; ++i) send_kept(silence(1600));
  ASSERT_TRUE(wait_finals(1));
  stop();

  const auto all = transcriptions();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_FALSE(all[0].is_final);
  EXPECT_EQ(all[0].text, "the preview words");
  EXPECT_TRUE(all[1].is_final);
  EXPECT_EQ(all[1].id, all[0].id);
  const auto calls = held_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(is_prefix(calls[0].samples, sent_));
  EXPECT_EQ(calls[1].samples, sent_);
}

TEST_F(HeldPreviewTest, ADiscardDuringAPreviewAbandonsItAndClearsTheLine) {
  start_held();
  // Lead-in, then speech just loud enough to be voiced: the utterance as a whole is quiet, so
  // the cut that ends it is discarded.
  for (int i = 0; i < 15; ++i) send(silence(1600));
  for (int i = 0; i < 2; ++i) send(tone(1600, 0.005f));
  ASSERT_TRUE(held_->wait_calls(1));
  for (int i = 0; i < 4; ++i) send(silence(1600));
  ASSERT_TRUE(wait_finals(1));
  const std::string out = stop();

  const auto calls = held_->calls();
  ASSERT_EQ(calls.size(), 1u);  // nothing to recognise
  EXPECT_TRUE(calls[0].preview);
  EXPECT_TRUE(calls[0].stopped);
  const auto all = transcriptions();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].is_final);
  EXPECT_EQ(all[0].text, "");
  EXPECT_EQ(all[0].language, "auto");
  EXPECT_THAT(out, HasSubstr("[asr] preview id=" + std::to_string(all[0].id) + " abandoned"));
  EXPECT_TRUE(take_requests().empty());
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
  // All three are waiting by the time the first final is done: the worker takes no audio while
  // it recognises.
  send_utterance(3);  // dropped: 11200 samples
  send_utterance(4);  // 12800
  send_utterance(5);  // 14400
  release.set_value();
  ASSERT_TRUE(wait_finals(3));
  ASSERT_TRUE(wait_passes(2));  // time for a fourth final, had one been kept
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
  auto lookups = std::make_shared<std::atomic<int>>(0);
  deps.resolve_model = [lookups] {
    lookups->fetch_add(1);
    return std::optional<std::filesystem::path>();
  };
  deps.model_poll = 20ms;
  start(std::move(deps));
  ASSERT_TRUE(testing::wait_until([&] { return lookups->load() >= 2; }, 5s));  // waiting
  const std::string out = stop();
  EXPECT_THAT(out, HasSubstr("not found yet"));
  EXPECT_THAT(out, Not(HasSubstr("Loading model")));
  EXPECT_FALSE(requests_->recv().has_value());
}

// A wait for a model file is never silent: the page hears what is missing, or that the file
// under its name is damaged, and the part that fetches models is asked once for the whole wait;
// then the file that arrives is loaded and in use.
struct ModelWait {
  const char* name;
  std::optional<std::filesystem::path> damaged;  // what the lookup passed over
  const char* told;
};

class ModelWaitTest : public AsrWorkerTest, public ::testing::WithParamInterface<ModelWait> {};

TEST_P(ModelWaitTest, IsToldOnceAndFetchedOnceThenTheModelIsLoaded) {
  const ModelWait& c = GetParam();
  set_current_asr_model("");
  auto deps = scripted_deps();
  auto lookups = std::make_shared<std::atomic<int>>(0);
  auto arrived = std::make_shared<std::atomic<bool>>(false);
  deps.resolve_model = [lookups, arrived]() -> std::optional<std::filesystem::path> {
    lookups->fetch_add(1);
    if (!arrived->load()) return std::nullopt;
    return std::filesystem::path("/models/ggml-base.bin");
  };
  deps.find_damaged_model = [damaged = c.damaged] { return damaged; };
  auto asked = std::make_shared<std::atomic<int>>(0);
  deps.on_missing_model = [asked](const AppHandlePtr& app) {
    EXPECT_NE(app, nullptr);
    asked->fetch_add(1);
  };
  deps.model_poll = 10ms;
  start(std::move(deps));
  const bool waited = testing::wait_until([&] { return lookups->load() >= 10; }, 5s);
  const auto while_waiting = model_statuses();
  const int asked_while_waiting = asked->load();
  arrived->store(true);
  send_utterance();
  const bool recognised = wait_finals(1);
  const std::string out = stop();
  ASSERT_TRUE(waited);
  ASSERT_TRUE(recognised) << out;
  EXPECT_EQ(while_waiting, std::vector<std::string>{c.told});
  EXPECT_EQ(asked_while_waiting, 1);
  EXPECT_EQ(asked->load(), 1);
  EXPECT_EQ(model_statuses(),
            (std::vector<std::string>{c.told, "loading: 正在加载语音模型 ggml-base.bin",
                                      "ready: 语音模型 ggml-base.bin 已就绪"}));
  EXPECT_EQ(speech_model_condition().status, "ready");
}

INSTANTIATE_TEST_SUITE_P(Files, ModelWaitTest,
                         ::testing::Values(ModelWait{"Missing", std::nullopt,
                                                     "missing: 缺少语音模型 ggml-base.bin"},
                                           ModelWait{"DamagedUnderItsName", "/models/ggml-base.bin",
                                                     "damaged: 模型文件 ggml-base.bin 已损坏"}),
                         [](const auto& test) { return std::string(test.param.name); });

// The selected model names what is missing; a stop while waiting tells nothing more.
TEST_F(AsrWorkerTest, TheWaitNamesTheSelectedModel) {
  set_current_asr_model("turbo");
  auto deps = scripted_deps();
  deps.resolve_model = [] { return std::optional<std::filesystem::path>(); };
  deps.model_poll = 10ms;
  start(std::move(deps));
  ASSERT_TRUE(app_->wait_for([](const auto& events) { return !events.empty(); }, 5s));
  const std::string out = stop();
  set_current_asr_model("");
  EXPECT_EQ(model_statuses(),
            std::vector<std::string>{"missing: 缺少语音模型 ggml-large-v3-turbo-q5_0.bin"});
  EXPECT_THAT(out, HasSubstr("[asr] Model 'turbo' not found yet, waiting for download...\n"));
}

// A file that is gone by the time whisper.cpp opens it: the error is logged and the worker
// looks for a model again instead of ending deaf.
TEST_F(AsrWorkerTest, AModelThatVanishesBeforeItLoadsIsLookedForAgain) {
  auto deps = scripted_deps();
  deps.load = load_whisper_recogniser;
  auto lookups = std::make_shared<std::atomic<int>>(0);
  deps.resolve_model = [lookups]() -> std::optional<std::filesystem::path> {
    if (lookups->fetch_add(1) == 0) return "/nonexistent/velamor/ggml-base.bin";
    return std::nullopt;
  };
  deps.model_poll = 20ms;
  start(std::move(deps));
  ASSERT_TRUE(testing::wait_until([&] { return lookups->load() >= 3; }, 5s));
  const std::string out = stop();
  EXPECT_FALSE(requests_->recv().has_value());
  EXPECT_THAT(out, HasSubstr("[asr] Error in ASR worker thread: Failed to create a new whisper "
                             "context.\n"));
  EXPECT_THAT(out, HasSubstr("[asr] Model 'base' not found yet, waiting for download...\n"));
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
  auto misses = std::make_shared<std::atomic<int>>(0);
  deps.resolve_model = [base, misses]() -> std::optional<std::filesystem::path> {
    if (std::filesystem::exists(base)) return base;
    misses->fetch_add(1);
    return std::nullopt;
  };
  deps.model_poll = 20ms;
  auto told = std::make_shared<std::atomic<int>>(0);
  deps.on_damaged_model = [told](const AppHandlePtr&, const DamagedModelFile&) { ++*told; };
  start(std::move(deps));
  // The file is set aside and the worker waits for another one.
  ASSERT_TRUE(testing::wait_until([&] { return misses->load() > 0; }, 5s));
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

// A download renames a good file into place while the worker is still checking the damaged one
// it found: only the file that was checked may be set aside, never the new one.
TEST_F(AsrWorkerTest, ADownloadThatLandsDuringTheCheckIsNeverSetAside) {
  TempDir dir("velamor-damaged");
  const auto base = dir.path() / "ggml-base.bin";
  put_damaged_model(base);
  const std::string good = testing::read_file(testing::test_whisper_model());
  auto deps = scripted_deps();
  auto checks = std::make_shared<std::vector<std::string>>();
  deps.check_model = [checks, base, good, real = default_asr_worker_deps().check_model](
                         const std::filesystem::path& p) {
    Result<> verdict = real(p);
    checks->push_back(verdict ? "passed" : "failed");
    if (checks->size() == 1) {
      // The download's rename lands after the check read the old file and before its verdict.
      testing::write_file(base.string() + ".part", good);
      std::filesystem::rename(base.string() + ".part", base);
    }
    return verdict;
  };
  deps.resolve_model = [base] { return std::optional<std::filesystem::path>(base); };
  deps.model_poll = 20ms;
  auto told = std::make_shared<std::atomic<int>>(0);
  deps.on_damaged_model = [told](const AppHandlePtr&, const DamagedModelFile&) { ++*told; };
  start(std::move(deps));
  send_utterance();
  ASSERT_TRUE(wait_finals(1));
  const std::string out = stop();
  EXPECT_EQ(*checks, (std::vector<std::string>{"failed", "passed"}));
  EXPECT_EQ(told->load(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ggml-base.bin.damaged"));
  EXPECT_EQ(testing::read_file(base), good) << "the new file keeps its name";
  EXPECT_THAT(out, HasSubstr("[asr] Loading model: " + base.string() + "\n"));
}

// A damaged model on a read-only disk cannot be moved: the worker tells why, with the
// system's error number, so that the user hears of the disk.
TEST_F(AsrWorkerTest, DamagedModelOnAReadOnlyDiskTellsWhyItStays) {
  TempDir dir("velamor-damaged-read-only");
  testing::SmallDisk disk(dir.path() / "models", 4 * 1024 * 1024);
  if (!disk.ok()) GTEST_SKIP() << disk.error();
  const auto base = disk.dir() / "ggml-base.bin";
  put_damaged_model(base);
  ASSERT_TRUE(disk.set_read_only(true));
  auto deps = scripted_deps();
  deps.check_model = default_asr_worker_deps().check_model;
  deps.resolve_model = [base] { return std::optional<std::filesystem::path>(base); };
  auto told = std::make_shared<std::vector<DamagedModelFile>>();
  deps.on_damaged_model = [told](const AppHandlePtr&, const DamagedModelFile& f) {
    told->push_back(f);
  };
  start(std::move(deps));
  worker_.join();
  (void)stop();
  EXPECT_TRUE(disk.set_read_only(false));
  ASSERT_EQ(told->size(), 1u);
  EXPECT_FALSE((*told)[0].set_aside_as.has_value());
  EXPECT_EQ((*told)[0].rename_error, "Read-only file system");
  EXPECT_EQ((*told)[0].rename_error_number, EROFS);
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
  ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(aside); }, 5s));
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

// --- One speech model in memory -------------------------------------------------------------

// What happened to the models of one test, in order: "load a", "loaded a", "warm a", "free a".
class ModelLog {
 public:
  void add(const std::string& what) {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back(what);
    }
    changed_.notify_all();
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  bool wait_for(const std::string& what, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, testing::scaled(limit), [&] {
      return std::find(entries_.begin(), entries_.end(), what) != entries_.end();
    });
  }
  int count(const std::string& what) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(entries_.begin(), entries_.end(), what));
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// A scripted recogniser that logs its warm-up and its end, and throws where it is told to.
class TrackedRecogniser final : public Recogniser {
 public:
  TrackedRecogniser(std::string name, std::shared_ptr<ModelLog> log, std::shared_ptr<Script> script,
                    bool throw_at_warm_up)
      : name_(std::move(name)),
        log_(std::move(log)),
        script_(std::move(script)),
        throw_at_warm_up_(throw_at_warm_up) {}
  ~TrackedRecogniser() override { log_->add("free " + name_); }
  Result<Recognition> transcribe(std::span<const float> samples, const std::string& language,
                                 const StopCheck&) override {
    return script_->answer(samples.size(), language);
  }
  void warm_up() override {
    log_->add("warm " + name_);
    if (throw_at_warm_up_) throw std::out_of_range("map::at");
  }

 private:
  std::string name_;
  std::shared_ptr<ModelLog> log_;
  std::shared_ptr<Script> script_;
  bool throw_at_warm_up_;
};

// One worker of its own run, on its own channels, on the test's slot.
class OwnRunWorker {
 public:
  OwnRunWorker(AppHandlePtr app, uint64_t generation, AsrWorkerDeps deps) {
    auto [atx, arx] = make_channel<AudioChunk>();
    auto [rtx, rrx] = make_channel<TranslationRequest>();
    audio_tx_.emplace(std::move(atx));
    requests_.emplace(std::move(rrx));
    thread_ = std::thread([app, arx = std::move(arx), rtx = std::move(rtx), generation,
                           deps = std::move(deps)]() mutable {
      run_asr_worker_with(app, std::move(arx), std::move(rtx), generation, std::move(deps));
    });
  }
  ~OwnRunWorker() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  void send_utterance() {
    for (int i = 0; i < 3; ++i) (void)audio_tx_->send(tone(1600));
    for (int i = 0; i < 4; ++i) (void)audio_tx_->send(silence(1600));
  }

 private:
  std::optional<Sender<AudioChunk>> audio_tx_;
  std::optional<Receiver<TranslationRequest>> requests_;
  std::thread thread_;
};

class SpeechModelSlotTest : public AsrWorkerTest {
 public:
  void put(const std::string& name, const std::string& content = "model") {
    testing::write_file(dir_.path() / ("ggml-" + name + ".bin"), content);
  }
  TempDir dir_{"velamor-slot"};

 protected:
  // Deps for the model file `path` ("a" or "b" in the test's folder), loaded by a tracked
  // recogniser, through the test's own slot.
  AsrWorkerDeps deps_for(const std::string& name) {
    AsrWorkerDeps deps = scripted_deps();
    const auto path = dir_.path() / ("ggml-" + name + ".bin");
    deps.resolve_model = [path] { return std::optional<std::filesystem::path>(path); };
    deps.models = &slot_;
    deps.load = [this](const std::filesystem::path& p) -> Result<std::unique_ptr<Recogniser>> {
      const std::string model = p.stem().string().substr(5);
      const int now = ++in_flight_;
      int seen = max_in_flight_.load();
      while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
      }
      log_->add("load " + model);
      if (model == hold_) {
        std::unique_lock lock(hold_mutex_);
        hold_cv_.wait(lock, [&] { return released_; });
      }
      --in_flight_;
      log_->add("loaded " + model);
      const bool throws = model == throw_at_warm_up_.exchange_if_equal(model);
      return std::unique_ptr<Recogniser>(
          std::make_unique<TrackedRecogniser>(model, log_, script_, throws));
    };
    return deps;
  }
  void release_hold() {
    {
      std::lock_guard lock(hold_mutex_);
      released_ = true;
    }
    hold_cv_.notify_all();
  }
  void TearDown() override {
    release_hold();
    AsrWorkerTest::TearDown();
    slot_.clear();
  }

  SpeechModelSlot slot_;
  std::shared_ptr<ModelLog> log_ = std::make_shared<ModelLog>();
  // A name that one call takes away: the first model of that name throws at its warm-up.
  class OneShot {
   public:
    void set(std::string name) {
      std::lock_guard lock(mutex_);
      name_ = std::move(name);
    }
    // `name` when it was set to it (and no longer), else "".
    std::string exchange_if_equal(const std::string& name) {
      std::lock_guard lock(mutex_);
      if (name_ != name) return "";
      name_.clear();
      return name;
    }

   private:
    std::mutex mutex_;
    std::string name_;
  };

  std::string hold_;  // the model whose load waits for release_hold()
  OneShot throw_at_warm_up_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  std::mutex hold_mutex_;
  std::condition_variable hold_cv_;
  bool released_ = false;
};

// Two restarts while the first model still loads: the stale load is dropped without its warm-up
// and freed before anything else loads, the run between them never loads at all, and the last
// run loads its own model alone.
TEST_F(SpeechModelSlotTest, RestartsDuringALoadLoadOneModelAtATime) {
  put("a");
  put("b");
  put("c");
  hold_ = "a";
  std::optional<LiveRun> first(std::in_place);
  OwnRunWorker a(app_, first->generation(), deps_for("a"));
  ASSERT_TRUE(log_->wait_for("load a"));
  first.reset();
  std::optional<LiveRun> second(std::in_place);
  OwnRunWorker b(app_, second->generation(), deps_for("b"));
  second.reset();
  run_.emplace();
  OwnRunWorker c(app_, run_->generation(), deps_for("c"));
  b.join();  // the run it belonged to is over while it waits for the slot
  release_hold();
  ASSERT_TRUE(log_->wait_for("warm c"));
  a.join();
  c.send_utterance();
  ASSERT_TRUE(wait_finals(1));
  const std::string out = stop();
  EXPECT_EQ(log_->entries(), (std::vector<std::string>{"load a", "loaded a", "free a", "load c",
                                                       "loaded c", "warm c"}));
  EXPECT_EQ(max_in_flight_.load(), 1);
  EXPECT_THAT(out, Not(HasSubstr("Loading model: " + (dir_.path() / "ggml-b.bin").string())));
}

// What the next run finds in the slot, by what became of the file meanwhile.
struct NextRun {
  const char* name;
  std::function<void(SpeechModelSlotTest&)> change;  // between the two runs
  const char* second_model;                          // the file the second run wants
  bool taken_over;
};

class SpeechModelTakeOverTest : public SpeechModelSlotTest,
                                public ::testing::WithParamInterface<NextRun> {};

TEST_P(SpeechModelTakeOverTest, TheSameFileIsTakenOverAnyOtherLoaded) {
  const NextRun& c = GetParam();
  put("a");
  put("b");
  {
    std::optional<LiveRun> first(std::in_place);
    OwnRunWorker a(app_, first->generation(), deps_for("a"));
    ASSERT_TRUE(log_->wait_for("warm a"));
    first.reset();
  }
  ASSERT_TRUE(slot_.holds_model()) << "the ended run left its model";
  const size_t told_by_first = model_statuses().size();
  c.change(*this);
  run_.emplace();
  OwnRunWorker next(app_, run_->generation(), deps_for(c.second_model));
  next.send_utterance();
  ASSERT_TRUE(wait_finals(1));
  const std::string out = stop();
  next.join();
  const std::string second = c.second_model;
  // A model taken over was in use all along: nothing to tell; another one is loaded first.
  const auto statuses = model_statuses();
  const std::vector<std::string> told_by_next(statuses.begin() + told_by_first, statuses.end());
  if (c.taken_over) {
    EXPECT_TRUE(told_by_next.empty()) << ::testing::PrintToString(told_by_next);
  } else {
    EXPECT_EQ(told_by_next,
              (std::vector<std::string>{"loading: 正在加载语音模型 ggml-" + second + ".bin",
                                        "ready: 语音模型 ggml-" + second + ".bin 已就绪"}));
  }
  if (c.taken_over) {
    EXPECT_EQ(log_->entries(), (std::vector<std::string>{"load a", "loaded a", "warm a"}));
    EXPECT_THAT(
        out,
        HasSubstr("[asr] Using the loaded model: " + (dir_.path() / "ggml-a.bin").string() + "\n"));
  } else {
    EXPECT_EQ(log_->entries(),
              (std::vector<std::string>{"load a", "loaded a", "warm a", "free a", "load " + second,
                                        "loaded " + second, "warm " + second}));
    EXPECT_THAT(out, Not(HasSubstr("Using the loaded model")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, SpeechModelTakeOverTest,
    ::testing::Values(NextRun{"Unchanged", [](SpeechModelSlotTest&) {}, "a", true},
                      NextRun{"RewrittenInPlace",
                              [](SpeechModelSlotTest& test) { test.put("a", "another model"); },
                              "a", false},
                      NextRun{"ReplacedByADownload",
                              [](SpeechModelSlotTest& test) {
                                test.put("a.part", "model");
                                std::filesystem::rename(test.dir_.path() / "ggml-a.part.bin",
                                                        test.dir_.path() / "ggml-a.bin");
                              },
                              "a", false},
                      NextRun{"AnotherModel", [](SpeechModelSlotTest&) {}, "b", false}),
    [](const auto& test) { return std::string(test.param.name); });

// --- A recogniser that throws --------------------------------------------------------------

// Where the engine throws, and what becomes of the model file and the worker.
struct Throwing {
  const char* name;
  bool at_load;
  bool at_warm_up;
  int successful_runs;  // transcriptions that come back before one throws
  bool set_aside;       // else the page is told and the worker loads the model again
};

class ThrowingRecogniserTest : public SpeechModelSlotTest,
                               public ::testing::WithParamInterface<Throwing> {};

TEST_P(ThrowingRecogniserTest, IsToldAndNeverEndsTheWorkerDeaf) {
  const Throwing& c = GetParam();
  put("a");
  auto deps = deps_for("a");
  if (c.at_warm_up) throw_at_warm_up_.set("a");
  if (c.at_load) {
    auto loads = std::make_shared<std::atomic<int>>(0);
    deps.load = [loads, inner = deps.load](const std::filesystem::path& p) {
      if (loads->fetch_add(1) == 0) throw std::runtime_error("bad_alloc while loading");
      return inner(p);
    };
  }
  // Written on the worker's thread while the test looks.
  auto told = std::make_shared<Guarded<std::vector<DamagedModelFile>>>();
  deps.on_damaged_model = [told](const AppHandlePtr&, const DamagedModelFile& f) {
    std::lock_guard lock(told->mutex);
    told->value.push_back(f);
  };
  const auto path = dir_.path() / "ggml-a.bin";
  const auto aside = dir_.path() / "ggml-a.bin.damaged";
  // A set-aside file is followed by a good one (a download), which the worker then runs on.
  deps.resolve_model = [path, aside]() -> std::optional<std::filesystem::path> {
    if (!std::filesystem::exists(path) && std::filesystem::exists(aside)) {
      testing::write_file(path, "a good download");
    }
    return path;
  };
  const bool in_transcription = !c.at_load && !c.at_warm_up;
  for (int i = 0; i < c.successful_runs; ++i) script_->then_text("words", "en");
  if (in_transcription) {
    script_->then([](size_t, const std::string&) -> Result<Recognition> {
      throw std::out_of_range("map::at");
    });
  }
  start(std::move(deps));
  bool failed = true;
  if (in_transcription) {
    for (int i = 0; i <= c.successful_runs; ++i) send_utterance();
    // The utterance being recognised when it threw is gone; the worker starts again.
    failed = testing::wait_until(
        [&] { return !told->copy().empty() || !app_->events_named("recognition-error").empty(); },
        10s);
  }
  send_utterance();
  const bool recovered = wait_finals(static_cast<size_t>(c.successful_runs) + 1, 10s);
  const std::string out = stop();
  ASSERT_TRUE(failed) << out;
  ASSERT_TRUE(recovered) << out;
  if (c.set_aside) {
    ASSERT_EQ(told->copy().size(), 1u) << out;
    EXPECT_EQ(told->copy()[0].path, path);
    EXPECT_EQ(told->copy()[0].set_aside_as, aside);
    EXPECT_TRUE(std::filesystem::exists(aside));
    EXPECT_TRUE(app_->events_named("recognition-error").empty());
  } else {
    EXPECT_TRUE(told->copy().empty());
    EXPECT_FALSE(std::filesystem::exists(aside));
    const auto errors = app_->events_named("recognition-error");
    ASSERT_EQ(errors.size(), 1u) << out;
    EXPECT_EQ(nlohmann::json::parse(errors[0].payload).at("message"),
              "语音识别出错，正在重新启动识别（map::at）");
    EXPECT_THAT(out, HasSubstr("[asr] Recognition failed: map::at; starting again\n"));
    EXPECT_EQ(log_->count("load a"), 2) << "started again on a fresh load";
  }
  EXPECT_THAT(out, Not(HasSubstr("Error in ASR worker thread")));
}

INSTANTIATE_TEST_SUITE_P(Steps, ThrowingRecogniserTest,
                         ::testing::Values(Throwing{"AtLoad", true, false, 0, true},
                                           Throwing{"AtWarmUp", false, true, 0, true},
                                           Throwing{"AtTheFirstUtterance", false, false, 0, true},
                                           Throwing{"AfterItHasWorked", false, false, 1, false}),
                         [](const auto& test) { return std::string(test.param.name); });

// The real engine on a file whose vocabulary lacks the token " ": whisper.cpp loads it and then
// throws at the first decoding. With the file check left out, the worker's own guard sets it
// aside and tells, instead of its thread ending.
TEST_F(AsrWorkerTest, AModelWhisperThrowsOnIsSetAsideAndTold) {
  TempDir dir("velamor-throwing");
  const auto base = dir.path() / "ggml-base.bin";
  std::filesystem::copy_file(testing::generated_whisper_model({.preset = "test", .tokens = 200}),
                             base);
  ScopedEnv threads("VELA_WHISPER_THREADS", "1");
  SpeechModelSlot slot;
  AsrWorkerDeps deps = default_asr_worker_deps();
  deps.check_model = nullptr;
  deps.models = &slot;
  deps.resolve_model = [base]() -> std::optional<std::filesystem::path> {
    if (std::filesystem::exists(base)) return base;
    return std::nullopt;
  };
  deps.model_poll = 20ms;
  // Written on the worker's thread while the test looks.
  auto told = std::make_shared<Guarded<std::vector<DamagedModelFile>>>();
  deps.on_damaged_model = [told](const AppHandlePtr&, const DamagedModelFile& f) {
    std::lock_guard lock(told->mutex);
    told->value.push_back(f);
  };
  start(std::move(deps));
  const auto aside = dir.path() / "ggml-base.bin.damaged";
  const bool moved = testing::wait_until([&] { return std::filesystem::exists(aside); }, 60s);
  const bool waiting = testing::wait_until([&] { return told->copy().size() == 1; }, 5s);
  const std::string out = stop();
  ASSERT_TRUE(moved) << out;
  ASSERT_TRUE(waiting) << out;
  EXPECT_EQ(told->copy()[0].reason, "the model failed its first run: map::at");
  EXPECT_EQ(told->copy()[0].set_aside_as, aside);
  EXPECT_THAT(out, HasSubstr("[asr] Model 'base' not found yet, waiting for download...\n"))
      << "it waits for a download after setting the file aside";
  EXPECT_FALSE(slot.holds_model());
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
