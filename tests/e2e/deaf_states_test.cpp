// Every way the real program can go deaf, one row each, as a user meets it: the cause, what the
// status line and the events say within 2 s of it, that nothing is lost on disk, and that a
// spoken sentence becomes a final once the cause is gone. The program runs on a private display
// with a private PulseAudio and a model hub on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio_test_support.h"
#include "gate.h"
#include "hub.h"
#include "program_harness.h"
#include "pulse_server.h"
#include "road.h"
#include "support/test_env.h"
#include "support/time_scale.h"

namespace velamor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

const auto* const DISPLAY_ENV = add_shared_display();

constexpr const char* LISTENING = "实时聆听";
// Within this of its cause, the page shows what is wrong.
constexpr auto TOLD_WITHIN = 2s;

fs::path served_translation_model() { return test_data_dir() / "marian" / "copy"; }
fs::path spoken() { return speech_wav("good morning everyone", 16000, 1); }

uint16_t port_of(const std::string& origin) {
  return static_cast<uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// What one row expects the page to be told: an event of that status, and the status line.
struct Told {
  std::string event;
  std::string status;
  std::string line;
};

// A row's program, its audio server, its model host and the home they share.
class Row {
 public:
  Row(PulseServer::Options pulse, bool host_reachable)
      : pulse_(std::make_unique<PulseServer>(pulse)), gate_(port_of(hub_.mirror())) {
    hub_.serve({{speech_model_path("ggml-base.bin"), test_whisper_model(), 65536, 20}});
    if (host_reachable) reachable_ = gate_.open();
    fs::create_directories(models());
    fs::copy_file(test_whisper_model(), models() / "ggml-base.bin");
    for (const char* pair : {"zh-en", "en-zh", "ja-en", "ko-en"}) {
      fs::copy(served_translation_model(), models() / (std::string("opus-mt-") + pair),
               fs::copy_options::recursive);
    }
  }

  bool ready(std::string& why) const {
    if (!g_display->ok()) why = g_display->error();
    if (!hub_.running()) why = "the model hub did not start";
    if (!pulse_->ok()) why = pulse_->log();
    return why.empty();
  }
  fs::path models() const { return home_.path() / "data" / "com.kestrow.sonterra" / "models"; }
  PulseServer& pulse() { return *pulse_; }
  Hub& hub() { return hub_; }
  Gate& gate() { return gate_; }
  bool reachable() const { return reachable_; }
  Road& road() { return *road_; }

  // Starts the program (the model host reached through the gate) and finishes the guide.
  Result<> start() {
    road_ = std::make_unique<Road>(
        RoadSetup{g_display.get(), &hub_, pulse_.get(), home_.path(), gate_.origin(), {}});
    launched_ = Clock::now();
    if (auto started = road_->start(); !started.ok()) return started;
    if (auto guide = road_->finish_guide(); !guide.ok()) return Err{guide.error()};
    return success();
  }
  Clock::time_point launched() const { return launched_; }

  // Waits for the program's line.
  bool printed(const std::string& line, std::chrono::milliseconds limit) {
    return eventually([&] { return road_->output().find(line) != std::string::npos; }, limit);
  }

  // Events recorded so far, for a mark before a cause.
  size_t mark() {
    auto events = road_->events();
    return events.ok() ? events.value().size() : 0;
  }

  // Waits until the events since `from` hold `told` (the event, when one is named, and the
  // status line), for up to `limit` (scaled); how long that took, or the events seen.
  Result<std::chrono::milliseconds> wait_told(const Told& told, size_t from,
                                              std::chrono::milliseconds limit) {
    const auto began = Clock::now();
    const auto deadline = began + scaled(limit);
    std::string seen;
    for (;;) {
      auto events = road_->events();
      if (!events.ok()) return Err{events.error()};
      bool event = told.event.empty(), line = false;
      seen.clear();
      for (size_t i = from; i < events.value().size(); ++i) {
        const PageEvent& e = events.value()[i];
        if (e.name == "mic-volume") continue;
        seen += e.name + " " + e.payload.dump() + "\n";
        if (e.name == told.event && e.payload.is_object() &&
            e.payload.value("status", "") == told.status) {
          event = true;
        }
        if (e.name == "page:status" && e.payload == told.line) line = true;
      }
      if (event && line) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
      }
      if (Clock::now() > deadline) {
        return Err{"not told \"" + told.event + "\" " + told.status + " and \"" + told.line +
                   "\" within " + std::to_string(scaled(limit).count()) + " ms; seen:\n" + seen};
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  // The page's record of what it was told before it listened.
  nlohmann::json record() {
    const std::string answer = invoke(road_->program()->hook(), "get_listening_status");
    if (answer.rfind("ok:", 0) != 0) return nullptr;
    return nlohmann::json::parse(answer.substr(3), nullptr, false);
  }

  // The status line now.
  std::string status_line() {
    auto text =
        road_->program()->hook().eval("return document.getElementById('status-tip').textContent;");
    return text.ok() && text.value().is_string() ? text.value().get<std::string>() : "";
  }

  // Heard again: a spoken sentence becomes a final with text, and its lines are in the day's
  // transcript.
  Result<> heard() {
    // A record stream that the server starts while a sound already plays may miss it.
    std::this_thread::sleep_for(500ms);
    auto ids = road_->speak({spoken()});
    if (!ids.ok()) return Err{ids.error()};
    if (auto answered = road_->wait_translations(ids.value()); !answered.ok()) return answered;
    return road_->transcript();
  }

  // Nothing half-written in the models folder, the speech model the hub's file, and the page
  // listening with that model in use.
  Result<> model_in_place() {
    const fs::path model = models() / "ggml-base.bin";
    if (read_file(model) != read_file(test_whisper_model())) {
      return Err{model.string() + " is not the model"};
    }
    if (fs::exists(model.string() + ".part")) return Err{"ggml-base.bin.part is left behind"};
    return success();
  }

  void restart(const std::string& command, const std::string& args) {
    const std::string answer = invoke(road_->program()->hook(), command, args);
    EXPECT_EQ(answer, "ok:null") << command << " " << args;
  }

 private:
  TempDir home_{"velamor-e2e-deaf"};
  Hub hub_;
  std::unique_ptr<PulseServer> pulse_;
  Gate gate_;
  bool reachable_ = false;
  std::unique_ptr<Road> road_;
  Clock::time_point launched_;
};

// One row of the table: the state the program starts in, the cause (nothing when it is the
// start itself), what the page is told, the remedy, and what the page is told then.
struct DeafState {
  const char* name;
  PulseServer::Options pulse;
  bool host_reachable;
  std::function<void(Row&)> cause;
  Told told;
  std::function<void(Row&)> remedy;
  Told back;
  std::function<void(Row&)> after;  // checks of the row's own
};

void PrintTo(const DeafState& c, std::ostream* os) { *os << c.name; }

class DeafStatesTest : public ::testing::TestWithParam<DeafState> {};

TEST_P(DeafStatesTest, IsToldAtOnceAndHeardAgainOnceItsCauseIsGone) {
  const DeafState& c = GetParam();
  Row row(c.pulse, c.host_reachable);
  std::string why;
  ASSERT_TRUE(row.ready(why)) << why;
  ASSERT_TRUE(row.start().ok()) << row.road().output();

  size_t from = 0;
  if (c.cause) {
    ASSERT_TRUE(row.printed("[asr] worker loop started", 60s)) << row.road().output();
    ASSERT_TRUE(row.printed("[audio] Microphone stream active", 30s)) << row.road().output();
    from = row.mark();
    c.cause(row);
  }
  auto told = row.wait_told(c.told, from, TOLD_WITHIN);
  ASSERT_TRUE(told.ok()) << told.error() << "\n" << row.road().output();

  from = row.mark();
  c.remedy(row);
  // The microphone comes back at its next attempt, at most 10 s later; a repaired model once it
  // is fetched and loaded.
  auto back = row.wait_told(c.back, from, 30s);
  ASSERT_TRUE(back.ok()) << back.error() << "\n" << row.road().output();
  ASSERT_TRUE(eventually([&] { return row.status_line() == LISTENING; }, 30s))
      << row.status_line() << "\n"
      << row.road().output();
  auto heard = row.heard();
  ASSERT_TRUE(heard.ok()) << heard.error() << "\n" << row.road().output();
  if (c.after) c.after(row);
  ASSERT_TRUE(row.road().close().ok()) << row.road().output();
}

// --- The microphone --------------------------------------------------------------------------

void told_missing_before_the_page_listened(Row& row) {
  EXPECT_THAT(row.road().output(),
              HasSubstr("[audio] No microphone at the start of the run; waiting for one"));
}

const DeafState SOUND_SERVER_STARTS_LATE{
    .name = "TheSoundServerStarts3sAfterTheProgram",
    .pulse = {.start = false},
    .host_reachable = true,
    .cause = nullptr,
    .told = {"", "", "未找到麦克风"},
    .remedy =
        [](Row& row) {
          // The page told before it listened: its record says so too.
          const auto record = row.record();
          EXPECT_EQ(record["microphone"]["status"], "missing") << record.dump();
          EXPECT_EQ(record["microphone"]["message"], "未找到麦克风，正在等待设备…");
          std::this_thread::sleep_until(row.launched() + 3s);
          ASSERT_TRUE(row.pulse().start()) << row.pulse().log();
        },
    .back = {"microphone-status", "restored", LISTENING},
    .after = told_missing_before_the_page_listened,
};

const DeafState NO_INPUT_DEVICE{
    .name = "NoInputDeviceThenANullSinkIsLoaded",
    .pulse = {.sink = false},
    .host_reachable = true,
    .cause = nullptr,
    .told = {"", "", "未找到麦克风"},
    .remedy =
        [](Row& row) {
          EXPECT_EQ(row.record()["microphone"]["status"], "missing");
          ASSERT_TRUE(row.pulse().load_sink()) << row.pulse().log();
        },
    .back = {"microphone-status", "restored", LISTENING},
    .after = told_missing_before_the_page_listened,
};

const DeafState SOURCE_UNLOADED{
    .name = "TheSourceModuleUnloadedAndLoadedBack",
    .pulse = {},
    .host_reachable = true,
    .cause = [](Row& row) { ASSERT_TRUE(row.pulse().unload_sink()); },
    .told = {"microphone-status", "lost", "麦克风已断开，重连中"},
    .remedy = [](Row& row) { ASSERT_TRUE(row.pulse().load_sink()) << row.pulse().log(); },
    .back = {"microphone-status", "restored", LISTENING},
    .after =
        [](Row& row) {
          // The device's failure itself ends the stream, and the audio library's thread with it:
          // nothing of the library's own reaches the terminal.
          const std::string out = row.road().output();
          EXPECT_THAT(out, HasSubstr("[audio] Microphone stream lost (the audio library reported "
                                     "an error); reconnecting"));
          EXPECT_EQ(audio_library_line(out), std::nullopt);
          EXPECT_EQ(count_of(out, "[audio] Microphone reconnected"), 1u);
        },
};

// --- The speech model ------------------------------------------------------------------------

// The model is fetched again from the hub, once, and is the hub's file.
void fetched_once(Row& row) {
  size_t requests = 0;
  for (const auto& r : row.hub().requests()) {
    requests += r.path == speech_model_path("ggml-base.bin");
  }
  EXPECT_EQ(requests, 1u);
  auto in_place = row.model_in_place();
  EXPECT_TRUE(in_place.ok()) << in_place.error();
}

const DeafState MODEL_DELETED{
    .name = "TheSpeechModelDeletedDuringARunThenARestart",
    .pulse = {},
    .host_reachable = true,
    .cause =
        [](Row& row) {
          fs::remove(row.models() / "ggml-base.bin");
          row.restart("set_asr_model", "{modelName: 'base'}");  // picked again
        },
    .told = {"speech-model-status", "missing", "缺少语音模型"},
    .remedy = [](Row&) {},  // the repair begins by itself
    .back = {"speech-model-status", "ready", LISTENING},
    .after = fetched_once,
};

std::string garbage(size_t size) {
  std::mt19937 random(27);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

const DeafState MODEL_GARBAGE{
    .name = "TheSpeechModelOverwrittenWithGarbageOfTheSameSizeThenARestart",
    .pulse = {},
    .host_reachable = true,
    .cause =
        [](Row& row) {
          const fs::path model = row.models() / "ggml-base.bin";
          write_file(model, garbage(fs::file_size(model)));
          row.restart("set_audio_source_cmd", "{source: 'mic'}");
        },
    .told = {"speech-model-status", "damaged", "模型文件已损坏"},
    .remedy = [](Row&) {},
    .back = {"speech-model-status", "ready", LISTENING},
    .after =
        [](Row& row) {
          fetched_once(row);
          // What stood under the model's name is kept beside it.
          const fs::path aside = row.models() / "ggml-base.bin.damaged";
          const size_t size = fs::file_size(row.models() / "ggml-base.bin");
          EXPECT_TRUE(fs::exists(aside) && read_file(aside) == garbage(size));
        },
};

const DeafState HOST_UNREACHABLE{
    .name = "TheHostUnreachableForTheRepairThenReachable",
    .pulse = {},
    .host_reachable = false,
    .cause =
        [](Row& row) {
          fs::remove(row.models() / "ggml-base.bin");
          row.restart("set_audio_source_cmd", "{source: 'mic'}");
        },
    .told = {"model-download-progress", "error", "下载模型失败"},
    .remedy =
        [](Row& row) {
          // Told once; then the worker waits quietly: no download again by itself.
          const std::string out = row.road().output();
          const size_t attempts = count_of(out, "[model] Trying download from ");
          EXPECT_GE(attempts, 2u) << out;  // the mirror and the main host
          std::this_thread::sleep_for(2s);
          auto events = row.road().events();
          ASSERT_TRUE(events.ok());
          size_t failures = 0, toasts = 0;
          for (const auto& e : events.value()) {
            failures += e.name == "model-download-progress" && e.payload.is_object() &&
                        e.payload.value("status", "") == "error";
            toasts +=
                e.name == "page:toast" && e.payload.is_string() &&
                e.payload.get<std::string>().rfind("下载失败: 下载模型 ggml-base.bin", 0) == 0;
          }
          EXPECT_EQ(failures, 1u);
          EXPECT_EQ(toasts, 1u);
          EXPECT_EQ(count_of(row.road().output(), "[model] Trying download from "), attempts);
          EXPECT_EQ(row.status_line(), "下载模型失败");
          // The host comes back; the model list offers the download, and the user takes it.
          ASSERT_TRUE(row.gate().open());
          auto clicked = row.road().program()->hook().eval(
              "const card = document.querySelector('#model-options-list "
              "[data-model-id=\"base\"]');"
              "if (!card || !card.classList.contains('need-download')) return 'no offer';"
              "card.click(); return 'clicked';");
          ASSERT_TRUE(clicked.ok()) << clicked.error();
          ASSERT_EQ(clicked.value(), "clicked");
        },
    .back = {"speech-model-status", "ready", LISTENING},
    .after = fetched_once,
};

INSTANTIATE_TEST_SUITE_P(Rows, DeafStatesTest,
                         ::testing::Values(SOUND_SERVER_STARTS_LATE, NO_INPUT_DEVICE,
                                           SOURCE_UNLOADED, MODEL_DELETED, MODEL_GARBAGE,
                                           HOST_UNREACHABLE),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace velamor::testing
