// The whole road on a real audio server: PulseAudio with a null sink whose monitor is the
// default source, speech played into it with paplay, the real capture thread on ALSA's default
// input, the real segmenter and recognition worker on a generated Whisper model.
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "app/process_env.h"
#include "audio/asr_worker.h"
#include "audio/capture.h"
#include "audio/pipeline.h"
#include "audio/transcripts.h"
#include "audio_test_support.h"
#include "core/app_state.h"
#include "core/settings.h"
#include "pulse_server.h"
#include "support/output_capture.h"
#include "support/recording_app_handle.h"
#include "support/test_env.h"
#include "support/time_scale.h"

namespace velamor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::RecordedEvent;
using testing::RecordingAppHandle;
using testing::TempDir;

// What the program does first, before any thread starts: otherwise ggml's first use sets the
// environment from the recognition thread while PulseAudio's threads read it.
class ProcessEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { prepare_process_environment(); }
};
const auto* const PROCESS_ENVIRONMENT = ::testing::AddGlobalTestEnvironment(new ProcessEnvironment);

struct Requests {
  std::mutex mutex;
  std::condition_variable done_cv;
  std::vector<TranslationRequest> items;
  bool done = false;
};

TEST(PulseCapture, SpeechBecomesFinalsTranscriptLinesAndRequests) {
  // Few recognition threads: whisper.cpp's spinning workers crawl on a machine busy with tests.
  testing::ScopedEnv threads("VELA_WHISPER_THREADS", "2");
  testing::PulseServer pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.log();

  TempDir data("velamor-pulse-data");
  std::filesystem::create_directories(data.path() / "models");
  std::filesystem::create_symlink(testing::test_whisper_model(),
                                  data.path() / "models" / "ggml-base.bin");
  std::filesystem::create_directories(data.path() / "transcripts");
  TRANSCRIPTS_DIR.set(data.path() / "transcripts");
  auto app = std::make_shared<RecordingAppHandle>(data.path());
  set_audio_source("");  // "auto"

  const std::vector<std::filesystem::path> sentences = {
      testing::speech_wav("good morning everyone", 16000, 1),
      testing::speech_wav("the meeting starts now", 16000, 1),
      testing::speech_wav("thank you all", 16000, 1),
  };

  auto requests = std::make_shared<Requests>();
  set_pipeline_workers(PipelineWorkers{
      .dispatcher =
          [requests](AppHandlePtr, Receiver<TranslationRequest> rx) {
            while (auto r = rx.recv()) {
              std::lock_guard lock(requests->mutex);
              requests->items.push_back(std::move(*r));
            }
            std::lock_guard lock(requests->mutex);
            requests->done = true;
            requests->done_cv.notify_all();
          },
      .recogniser = run_asr_worker,
      .capture = run_audio_capture,
  });

  testing::OutputCapture capture;
  const bool started = start_capture_pipeline(app).ok();
  // The stream is up once the silent monitor reports its first level.
  const bool streaming = started && app->wait_for(
                                        [](const auto& ev) {
                                          for (const auto& e : ev) {
                                            if (e.name == "mic-volume") return true;
                                          }
                                          return false;
                                        },
                                        15s);
  size_t quiet_events = 0;
  bool played = streaming;
  if (streaming) {
    std::this_thread::sleep_for(500ms);
    quiet_events = app->events_named("mic-volume").size();
    for (const auto& sentence : sentences) {
      played = played && pulse.play(sentence);
      std::this_thread::sleep_for(1200ms);  // silence between the sentences ends each utterance
    }
    // Let the worker finish its last recognitions.
    app->wait_for(
        [&](const std::vector<RecordedEvent>& ev) {
          size_t finals = 0;
          for (const auto& e : ev) {
            if (e.name == "transcription" && nlohmann::json::parse(e.payload).at("is_final"))
              ++finals;
          }
          return finals >= sentences.size();
        },
        20s);
    std::this_thread::sleep_for(1s);
  }
  stop_capture_pipeline();
  bool dispatcher_ended = false;
  {
    std::unique_lock lock(requests->mutex);
    dispatcher_ended =
        requests->done_cv.wait_for(lock, testing::scaled(10s), [&] { return requests->done; });
  }
  std::this_thread::sleep_for(300ms);  // the capture thread's stop line
  const std::string out = capture.take().out;
  set_pipeline_workers(default_pipeline_workers());
  ASSERT_TRUE(started);
  ASSERT_TRUE(streaming) << out;
  ASSERT_TRUE(played);
  ASSERT_TRUE(dispatcher_ended) << out;
  std::string trace;
  {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("[asr]", 0) == 0 || line.rfind("[audio]", 0) == 0) trace += line + "\n";
    }
  }
  SCOPED_TRACE(trace);

  // The device was opened natively (PulseAudio takes 16 kHz mono float).
  EXPECT_THAT(out, HasSubstr("[audio] Starting capture, source=auto\n"));
  EXPECT_THAT(out, HasSubstr("[audio] Microphone stream active ("));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("Fallback input config")));
  EXPECT_THAT(out, HasSubstr("[asr] Whisper model loaded successfully\n"));
  EXPECT_THAT(out, HasSubstr("[audio] Audio capture streams stopped\n"));

  // The level rose while speech played.
  const auto volumes = app->events_named("mic-volume");
  ASSERT_GT(volumes.size(), quiet_events);
  double quiet_max = 0, speech_max = 0;
  for (size_t i = 0; i < volumes.size(); ++i) {
    const double v = nlohmann::json::parse(volumes[i].payload).get<double>();
    (i < quiet_events ? quiet_max : speech_max) =
        std::max(i < quiet_events ? quiet_max : speech_max, v);
  }
  EXPECT_LT(quiet_max, 0.001);
  EXPECT_GT(speech_max, 0.02);

  // One final per cut, with ids that increase by one.
  std::vector<nlohmann::json> finals;
  for (const auto& e : app->events_named("transcription")) {
    auto j = nlohmann::json::parse(e.payload);
    if (j.at("is_final")) finals.push_back(j);
  }
  size_t cuts = 0;
  for (size_t pos = out.find("[asr] final chunk "); pos != std::string::npos;
       pos = out.find("[asr] final chunk ", pos + 1)) {
    ++cuts;
  }
  ASSERT_GE(finals.size(), sentences.size());
  EXPECT_GE(finals.size(), cuts);  // discarded cuts add empty finals
  for (size_t i = 1; i < finals.size(); ++i) {
    EXPECT_EQ(finals[i].at("id").get<uint64_t>(), finals[i - 1].at("id").get<uint64_t>() + 1);
  }

  // Every final with text has its transcript line and its translation request, in order.
  std::tm local{};
  const std::time_t now = std::time(nullptr);
  localtime_r(&now, &local);
  const std::string transcript =
      testing::read_file(data.path() / "transcripts" / transcript_file_name(local));
  size_t with_text = 0, r = 0;
  for (const auto& f : finals) {
    const std::string text = f.at("text");
    if (text.empty()) continue;
    ++with_text;
    const uint64_t id = f.at("id");
    const std::string language = f.at("language");
    EXPECT_THAT(transcript,
                HasSubstr("] #" + std::to_string(id) + " (" + language + ") " + text + "\n"));
    ASSERT_LT(r, requests->items.size());
    EXPECT_EQ(requests->items[r].id, id);
    EXPECT_EQ(requests->items[r].text, text);
    EXPECT_EQ(requests->items[r].src_lang, language);
    EXPECT_FALSE(requests->items[r].tgt_lang.empty());
    ++r;
  }
  EXPECT_GE(with_text, sentences.size());
  EXPECT_EQ(requests->items.size(), with_text);
}

// What each run's recogniser end saw: its chunks, and whether its channel closed.
struct RunProbe {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<uint64_t, size_t> chunks;  // by generation
  std::set<uint64_t> closed;

  template <class F>
  bool wait(F done, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, testing::scaled(limit), done);
  }
};

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

TEST(PulseCapture, RestartReopensTheDeviceAndStopReleasesIt) {
  testing::PulseServer pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.log();
  set_audio_source("mic");
  auto app = std::make_shared<RecordingAppHandle>();
  auto probe = std::make_shared<RunProbe>();
  set_pipeline_workers(PipelineWorkers{
      .dispatcher =
          [](AppHandlePtr, Receiver<TranslationRequest> rx) {
            while (rx.recv()) {
            }
          },
      // Reads until the audio channel closes, which happens only once the capture thread has
      // released its stream (with the senders in its callbacks) and its mixer.
      .recogniser =
          [probe](AppHandlePtr, Receiver<AudioChunk> rx, Sender<TranslationRequest>,
                  uint64_t generation) {
            const auto limit = std::chrono::steady_clock::now() + 60s;
            AudioChunk chunk;
            while (std::chrono::steady_clock::now() < limit) {
              const RecvStatus status = rx.recv_for(100ms, chunk);
              if (status == RecvStatus::Timeout) continue;
              {
                std::lock_guard lock(probe->mutex);
                if (status == RecvStatus::Closed) probe->closed.insert(generation);
                if (status == RecvStatus::Item) ++probe->chunks[generation];
              }
              probe->changed.notify_all();
              if (status == RecvStatus::Closed) return;
            }
          },
      .capture = run_audio_capture,
  });

  testing::OutputCapture capture;
  const bool started = start_capture_pipeline(app).ok();
  const uint64_t first = CAPTURE_GENERATION.load();
  const bool first_heard = probe->wait([&] { return probe->chunks[first] > 0; }, 15s);

  restart_capture_pipeline(app);
  const uint64_t second = CAPTURE_GENERATION.load();
  const bool first_released = probe->wait([&] { return probe->closed.count(first) == 1; }, 5s);
  const bool second_heard = probe->wait([&] { return probe->chunks[second] > 0; }, 15s);

  stop_capture_pipeline();
  const bool second_released = probe->wait([&] { return probe->closed.count(second) == 1; }, 5s);
  const std::string out = capture.take().out;
  set_pipeline_workers(default_pipeline_workers());
  set_audio_source("");
  SCOPED_TRACE(out);
  ASSERT_TRUE(started);

  EXPECT_EQ(second, first + 2);
  EXPECT_TRUE(first_heard);
  EXPECT_TRUE(first_released);
  EXPECT_TRUE(second_heard);  // the device opens again for the new run
  EXPECT_TRUE(second_released);
  EXPECT_EQ(count_of(out, "[audio] Starting capture, source=mic\n"), 2u);
  EXPECT_EQ(count_of(out, "[audio] Microphone stream active ("), 2u);
  EXPECT_EQ(count_of(out, "[audio] Audio capture streams stopped\n"), 2u);
  EXPECT_FALSE(app->events_named("mic-volume").empty());
}

// The last source of the server goes away twice and comes back: each time its failure
// ends the stream at once (the audio library's reading thread with it), the page is told, and
// the microphone is opened again at the next attempt once the source is back.
TEST(PulseCapture, AnUnloadedSourceEndsTheStreamAtOnceAndItIsReopenedOnceBack) {
  testing::PulseServer pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.log();
  set_audio_source("mic");
  auto app = std::make_shared<RecordingAppHandle>();
  auto [tx, rx] = make_channel<AudioChunk>();
  std::optional<testing::LiveRun> run(std::in_place);
  testing::OutputCapture capture(testing::OutputCapture::Streams::StdoutAndStderr);
  std::thread capture_thread([&, tx = std::move(tx), gen = run->generation()]() mutable {
    run_audio_capture(app, std::move(tx), gen);
  });
  const auto told = [&](const std::string& status) {
    size_t n = 0;
    for (const auto& e : app->events_named("microphone-status")) {
      n += nlohmann::json::parse(e.payload).value("status", "") == status;
    }
    return n;
  };
  // Whether a chunk arrives within `limit`, after what arrived before is dropped.
  const auto hears = [&](std::chrono::milliseconds limit) {
    AudioChunk chunk;
    while (rx.recv_for(0ms, chunk) == RecvStatus::Item) {
    }
    return rx.recv_for(testing::scaled(limit), chunk) == RecvStatus::Item;
  };
  std::vector<std::string> failures;
  if (!hears(15s)) failures.emplace_back("nothing heard at the start");
  for (size_t cycle = 1; cycle <= 2 && failures.empty(); ++cycle) {
    const std::string at = " (cycle " + std::to_string(cycle) + ")";
    if (!pulse.unload_sink()) failures.push_back("the sink did not unload" + at);
    if (!testing::wait_until([&] { return told("lost") == cycle; }, 1s, 10ms)) {
      failures.push_back("the loss was not told within 1 s" + at);
    }
    if (!pulse.load_sink()) failures.push_back("the sink did not load" + at);
    if (!testing::wait_until([&] { return told("restored") == cycle; }, 5s, 20ms)) {
      failures.push_back("the microphone did not come back" + at);
    }
    if (!hears(10s)) failures.push_back("nothing heard once back" + at);
  }
  const auto stopping = std::chrono::steady_clock::now();
  run.reset();
  capture_thread.join();
  const auto stopped = std::chrono::steady_clock::now() - stopping;
  const testing::CapturedOutput printed = capture.take();
  set_audio_source("");

  SCOPED_TRACE(printed.out + printed.err);
  EXPECT_THAT(failures, ::testing::IsEmpty());
  EXPECT_LT(stopped, testing::scaled(1s));
  EXPECT_EQ(count_of(printed.out,
                     "[audio] Microphone stream lost (the audio library reported an "
                     "error); reconnecting\n"),
            2u);
  EXPECT_EQ(count_of(printed.out, "[audio] Microphone reconnected\n"), 2u);
  EXPECT_EQ(count_of(printed.err, "[audio] Stream callback error: The audio input stream failed: "),
            2u);
  EXPECT_EQ(testing::audio_library_line(printed.out + printed.err), std::nullopt);
}

TEST(PulseCapture, OpeningTheMicrophonePrintsOnlyTheProgramsLines) {
  testing::PulseServer pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.log();
  // ALSA's jack plugin names its client after the program and warns when the name is long, as
  // this test's is; the program's own is short.
  char short_name[] = "velamor";
  char* const own_name = program_invocation_short_name;
  program_invocation_short_name = short_name;
  set_audio_source("mic");
  auto app = std::make_shared<RecordingAppHandle>();
  auto [tx, rx] = make_channel<AudioChunk>();
  std::optional<testing::LiveRun> run(std::in_place);
  testing::OutputCapture capture(testing::OutputCapture::Streams::StdoutAndStderr);
  std::thread capture_thread([&, tx = std::move(tx), gen = run->generation()]() mutable {
    run_audio_capture(app, std::move(tx), gen);
  });
  AudioChunk chunk;
  const bool heard = rx.recv_for(testing::scaled(15s), chunk) == RecvStatus::Item;
  run.reset();
  capture_thread.join();
  const testing::CapturedOutput printed = capture.take();
  set_audio_source("");
  program_invocation_short_name = own_name;

  ASSERT_TRUE(heard) << printed.out << printed.err;
  EXPECT_THAT(printed.out, HasSubstr("[audio] Microphone stream active ("));
  EXPECT_EQ(printed.err, "");
  std::istringstream lines(printed.out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.rfind("[audio] ", 0), 0u) << line;
  }
  EXPECT_EQ(testing::audio_library_line(printed.out + printed.err), std::nullopt);
}

}  // namespace
}  // namespace velamor
