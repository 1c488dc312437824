// Listening through a working day in the real program: speech-model switches in a row load one
// model at a time and end on the last one chosen, a change of the audio source keeps the loaded
// model, an audio server that goes away and comes back is told on the page and heard again, and a
// preview still being recognised when an utterance ends gives way to its final.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "audio_test_support.h"
#include "hub.h"
#include "program_harness.h"
#include "pulse_server.h"
#include "road.h"
#include "support/generated_models.h"
#include "support/test_env.h"
#include "support/time_scale.h"

namespace velamor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const auto* const DISPLAY_ENV = add_shared_display();

constexpr const char* LISTENING = "[asr] worker loop started";

fs::path served_translation_model() { return test_data_dir() / "marian" / "copy"; }

fs::path sentence(int n) {
  static const char* const TEXTS[] = {"good morning everyone", "the meeting starts now",
                                      "thank you all"};
  return speech_wav(TEXTS[n], 16000, 1);
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The lines of `text` that start with `prefix`, in order.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

// Threads of a process, from /proc.
int threads_of(pid_t pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

std::vector<const PageEvent*> named(const std::vector<PageEvent>& events, const std::string& name,
                                    size_t from = 0) {
  std::vector<const PageEvent*> out;
  for (size_t i = from; i < events.size(); ++i) {
    if (events[i].name == name) out.push_back(&events[i]);
  }
  return out;
}

class ListeningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_display->ok()) << g_display->error();
    ASSERT_TRUE(hub_.running()) << "the model hub did not start";
    ASSERT_TRUE(fs::exists(served_translation_model()))
        << "the generated Marian models are missing (target marian_test_models)";
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(fs::exists(sentence(n))) << "espeak-ng or sox failed";
    pulse_ = std::make_unique<PulseServer>();
    ASSERT_TRUE(pulse_->ok()) << pulse_->log();
    // Two speech models (two files of the test model) and the common pairs: nothing to fetch.
    const fs::path models = home_.path() / "data" / "com.kestrow.sonterra" / "models";
    fs::create_directories(models);
    fs::copy_file(test_whisper_model(), models / "ggml-base.bin");
    fs::copy_file(test_whisper_model(), models / "ggml-tiny.bin");
    for (const char* pair : {"zh-en", "en-zh", "ja-en", "ko-en"}) {
      fs::copy(served_translation_model(), models / (std::string("opus-mt-") + pair),
               fs::copy_options::recursive);
    }
  }

  RoadSetup setup() { return {g_display.get(), &hub_, pulse_.get(), home_.path(), {}}; }
  fs::path models_dir() const { return home_.path() / "data" / "com.kestrow.sonterra" / "models"; }

  // Started and listening on the base model.
  void start(Road& road) {
    ASSERT_TRUE(road.start().ok()) << road.output();
    ASSERT_TRUE(road.finish_guide().ok()) << road.output();
    ASSERT_TRUE(road.wait_output(Stage::Start, LISTENING, 60s).ok()) << road.output();
  }
  void invoke_ok(Road& road, const std::string& name, const std::string& args) {
    const std::string answer = invoke(road.program()->hook(), name, args);
    ASSERT_EQ(answer, "ok:null") << name << " " << args;
  }

  TempDir home_{"velamor-e2e-listening"};
  Hub hub_;
  std::unique_ptr<PulseServer> pulse_;
};

TEST_F(ListeningTest, ModelSwitchesInARowLoadOneModelAtATimeAndEndOnTheLastOne) {
  Road road(setup());
  start(road);
  const pid_t pid = road.program()->pid();
  const int threads_before = threads_of(pid);
  const size_t mark = road.output().size();
  for (int i = 0; i < 10; ++i) {
    invoke_ok(road, "set_asr_model", i % 2 == 0 ? "{modelName: 'tiny'}" : "{modelName: 'base'}");
  }
  // Settled: the last choice's worker listens and no other one starts after it.
  std::string after;
  size_t listening = 0;
  auto quiet_since = std::chrono::steady_clock::now();
  const bool settled = eventually(
      [&] {
        after = road.output().substr(mark);
        const size_t now = count_of(after, LISTENING);
        if (now != listening) {
          listening = now;
          quiet_since = std::chrono::steady_clock::now();
        }
        return listening > 0 && std::chrono::steady_clock::now() - quiet_since > 3s;
      },
      120s);
  ASSERT_TRUE(settled) << after;

  // One load at a time: every load ends before the next one starts.
  const auto steps = lines_starting(after, "[asr] ");
  std::string previous;
  std::string last_model;
  for (const auto& line : steps) {
    if (line.rfind("[asr] Loading model: ", 0) == 0) {
      EXPECT_NE(previous.rfind("[asr] Loading model: ", 0), 0u) << "two loads at once:\n" << after;
      last_model = line;
    }
    if (line.rfind("[asr] Using the loaded model: ", 0) == 0) last_model = line;
    if (line.rfind("[asr] Loading model: ", 0) == 0 ||
        line == "[asr] Whisper model loaded successfully") {
      previous = line;
    }
  }
  EXPECT_LE(count_of(after, "[asr] Loading model: "), 10u);
  EXPECT_THAT(last_model, HasSubstr("ggml-base.bin")) << after;
  EXPECT_THAT(after, Not(HasSubstr("Error in ASR worker thread")));
  // Nothing of the ten runs is left running beside the last one.
  EXPECT_TRUE(eventually([&] { return threads_of(pid) <= threads_before + 2; }, 10s))
      << threads_before << " threads before, " << threads_of(pid) << " after";

  auto ids = road.speak({sentence(0)});
  ASSERT_TRUE(ids.ok()) << ids.error();
  ASSERT_TRUE(road.close().ok()) << road.output();
}

TEST_F(ListeningTest, AnAudioSourceChangeKeepsTheLoadedModel) {
  Road road(setup());
  start(road);
  invoke_ok(road, "set_audio_source_cmd", "{source: 'mic'}");
  ASSERT_TRUE(eventually(
      [&] {
        const std::string out = road.output();
        return count_of(out, LISTENING) >= 2 &&
               count_of(out, "[audio] Microphone stream active") >= 2;
      },
      30s))
      << road.output();
  // A record stream that the audio server starts while a sound already plays may hear nothing
  // of it: the sentence is played once the new stream runs.
  std::this_thread::sleep_for(500ms);
  const std::string out = road.output();
  EXPECT_EQ(count_of(out, "[asr] Loading model: "), 1u) << out;
  EXPECT_EQ(count_of(out, "[asr] Using the loaded model: "), 1u) << out;
  auto ids = road.speak({sentence(0)});
  ASSERT_TRUE(ids.ok()) << ids.error() << "\n" << road.output();
  ASSERT_TRUE(road.close().ok()) << road.output();
}

TEST_F(ListeningTest, AnAudioServerThatGoesAwayIsToldAndHeardAgainOnceBack) {
  Road road(setup());
  start(road);
  auto first = road.speak({sentence(0)});
  ASSERT_TRUE(first.ok()) << first.error();

  ASSERT_TRUE(pulse_->kill_server()) << "the audio server did not end";
  std::string why;
  const auto told = [&](const std::string& status, const std::string& line) {
    return eventually(
        [&] {
          auto events = road.events();
          if (!events.ok()) return false;
          bool event = false, shown = false;
          for (const auto* e : named(events.value(), "microphone-status")) {
            event = event || e->payload.value("status", "") == status;
          }
          for (const auto* e : named(events.value(), "page:status")) {
            shown = shown || e->payload == line;
          }
          return event && shown;
        },
        30s);
  };
  ASSERT_TRUE(told("lost", "麦克风已断开，重连中")) << road.output();
  EXPECT_THAT(road.output(), HasSubstr("[audio] Microphone stream lost ("));

  std::this_thread::sleep_for(2s);  // a while without a server: attempts fail and wait longer
  ASSERT_TRUE(pulse_->start()) << pulse_->log();
  ASSERT_TRUE(told("restored", "实时聆听")) << road.output();
  EXPECT_THAT(road.output(), HasSubstr("[audio] Microphone reconnected"));

  // Heard again: level events and a final with text, as before.
  auto second = road.speak({sentence(1)});
  ASSERT_TRUE(second.ok()) << second.error();
  auto events = road.events();
  ASSERT_TRUE(events.ok());
  int toasts = 0;
  for (const auto* e : named(events.value(), "page:toast")) {
    toasts += e->payload == "麦克风连接已断开，正在重新连接…" || e->payload == "麦克风已重新连接";
  }
  EXPECT_GE(toasts, 2) << "the page showed neither toast";
  ASSERT_TRUE(road.close().ok()) << road.output();
}

// A 440 Hz tone: speech to the segmenter and the recogniser, with edges exactly where it is put.
std::vector<float> tone_of(double seconds) {
  std::vector<float> out(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = 0.3f * static_cast<float>(
                        std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 16000));
  }
  return out;
}

void append(std::vector<float>& to, const std::vector<float>& part) {
  to.insert(to.end(), part.begin(), part.end());
}

// The value after `prefix` in `line`, up to the next space.
std::string field_after(const std::string& line, const std::string& prefix) {
  const size_t at = line.find(prefix);
  if (at == std::string::npos) return "";
  const size_t from = at + prefix.size();
  return line.substr(from, line.find(' ', from) - from);
}

TEST_F(ListeningTest, APreviewStillRunningWhenTheSilenceEndsGivesWayToTheFinal) {
  // A model of the real base shape, so that a preview takes a while, with the recogniser's
  // threads from the number of processors. Ten words a run keep recognition well below the
  // load at which previews are skipped.
  fs::remove(models_dir() / "ggml-base.bin");
  fs::create_symlink(generated_whisper_model({.preset = "base", .end_after = 10}),
                     models_dir() / "ggml-base.bin");
  RoadSetup with_threads = setup();
  with_threads.env = {{"VELA_WHISPER_THREADS", "2"}};
  Road road(with_threads);
  start(road);
  ASSERT_TRUE(road.wait_output(Stage::Start, "[audio] Microphone stream active", 30s).ok());

  // Two utterances in one file, so that their edges keep their distance. The first (1.5 s) is
  // cut 0.4 s after it ends, which also starts the count of new audio for the next preview. Its
  // final is as long as an utterance gets before it is cut anyway, and costs what a short one
  // does (whisper.cpp encodes at least 5.12 s), so the load ratio it leaves stays below the one at
  // which previews are skipped also on a slower machine. The second (0.92 s, after 0.3 s of
  // lead-in) is still held 1.5 s after that cut, when its one preview starts; its silence is
  // complete 0.12 s later, well before the preview is done.
  std::vector<float> audio = silence(4800);
  append(audio, tone_of(1.5));
  append(audio, silence(11200));
  append(audio, tone_of(0.92));
  append(audio, silence(24000));
  const fs::path wav = home_.path() / "two-utterances.wav";
  write_wav_16k_mono16(wav, audio);

  std::this_thread::sleep_for(2s);  // an idle segmenter before the first utterance
  const size_t mark = road.output().size();
  ASSERT_TRUE(pulse_->play(wav));
  ASSERT_TRUE(eventually(
      [&] {
        const std::string after = road.output().substr(mark);
        return count_of(after, "[asr] Final id=") >= 2 && count_of(after, "[translate] id=") >= 2;
      },
      60s))
      << road.output().substr(mark);
  std::this_thread::sleep_for(500ms);  // the last events reach the page
  const std::string after = road.output().substr(mark);

  // The second utterance's preview; one of the first may have given way too on a slow machine.
  const auto finals = lines_starting(after, "[asr] Final id=");
  ASSERT_GE(finals.size(), 2u) << after;
  const std::string id = field_after(finals[1], "Final id=");
  std::string abandoned_line;
  for (const auto& line : lines_starting(after, "[asr] preview id=" + id + " ")) {
    if (line.find(" abandoned: the utterance was cut") != std::string::npos) abandoned_line = line;
  }
  ASSERT_FALSE(abandoned_line.empty())
      << "no preview was still running when the second utterance ended:\n"
      << after;

  // The final follows the abandoned preview at once, on the whole utterance: the 24000 samples
  // the preview had and the silence that arrived while it ran.
  const auto steps = lines_starting(after, "[asr] ");
  const auto at = std::find(steps.begin(), steps.end(), abandoned_line);
  ASSERT_NE(at, steps.end());
  ASSERT_NE(at + 1, steps.end());
  EXPECT_EQ((at + 1)->rfind("[asr] final chunk ", 0), 0u) << after;
  const int samples = std::atoi(field_after(*(at + 1), "final chunk ").c_str());
  EXPECT_GT(samples, 24000) << *(at + 1);
  EXPECT_LT(samples, 35200) << *(at + 1);
  EXPECT_THAT(after, HasSubstr("[asr] Final id=" + id + " ("));
  EXPECT_THAT(after.substr(after.find(abandoned_line)),
              Not(HasSubstr("[asr] preview id=" + id + ": ")));

  // The page shows only the previews the program printed, never the abandoned one, then the
  // final with its translation.
  auto events = road.events();
  ASSERT_TRUE(events.ok()) << events.error();
  const uint64_t n = std::stoull(id);
  size_t previews = 0;
  bool final_seen = false, translated = false;
  for (const auto* e : named(events.value(), "transcription")) {
    if (e->payload.value("id", uint64_t{0}) != n) continue;
    if (e->payload.value("is_final", false)) {
      final_seen = !e->payload.value("text", "").empty();
    } else {
      EXPECT_FALSE(final_seen) << "a preview after the final";
      ++previews;
    }
  }
  for (const auto* e : named(events.value(), "translation-result")) {
    translated = translated || e->payload.value("id", uint64_t{0}) == n;
  }
  EXPECT_TRUE(final_seen);
  EXPECT_TRUE(translated);
  EXPECT_EQ(previews, count_of(after, "[asr] preview id=" + id + ": "));
  ASSERT_TRUE(road.close().ok()) << road.output();
}

}  // namespace
}  // namespace velamor::testing
