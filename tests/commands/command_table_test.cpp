// The command dispatcher and the command bodies with a recording application handle and window:
// the table's names and modes, the argument rules, the pipeline's state table, the model list,
// the transcripts folder, the opener, the log and the window and clipboard commands.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <latch>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio/listening_status.h"
#include "audio/pipeline.h"
#include "command_test_support.h"
#include "core/app_state.h"
#include "core/log.h"
#include "core/settings.h"
#include "shell/command_call.h"
#include "store/model_lookup.h"
#include "support/generated_models.h"
#include "support/recording_app_handle.h"
#include "support/test_env.h"

namespace velamor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Invocation;
using testing::RecordingAppHandle;
using testing::RecordingWindow;
using namespace std::chrono_literals;

// A speech model that passes the file check, a little over the size bound.
void put_speech_model(const fs::path& path) {
  // The copy is a generated model one byte over MIN_SPEECH_MODEL_BYTES, so the size check accepts
  // it, and overwrite_existing lets a later test put a file at a path an earlier one used.
  fs::create_directories(path.parent_path());
  fs::copy_file(
      testing::generated_whisper_model({.preset = "mini", .size = MIN_SPEECH_MODEL_BYTES + 1}),
      path, fs::copy_options::overwrite_existing);
}

// Set once by CommandEnvironment::SetUp from mkdtemp and removed whole in TearDown; every data,
// model, log and working path of the tests lies under it.
fs::path g_root;  // the process's own temporary tree
// Every capture start, by the generation of its run, with the source it read. Keyed by run:
// the thread of an earlier run may get to its first line after a later one.
std::mutex g_starts_mutex;
// Written only by the capture worker installed in CommandEnvironment and read under
// g_starts_mutex; it is never cleared, so entries from earlier tests stay, and lookups go by
// generation so an old run's entry is never taken for the live one.
std::map<uint64_t, std::string> g_capture_starts;

// Polls `done` every 5 ms; `done` is tested before the deadline, so a condition that already holds
// returns true even with a zero limit, and false comes only once the clock has passed `end` after
// a failed test.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Waits until the capture thread of the run now live has started.
bool capture_started_for_current_run() {
  // CAPTURE_GENERATION is read again at each poll, so if the generation moves while waiting the
  // wait follows the newest run.
  return eventually([] {
    std::lock_guard lock(g_starts_mutex);
    return g_capture_starts.count(CAPTURE_GENERATION.load()) == 1;
  });
}

// How many runs newer than generation `g` have started their capture.
size_t capture_starts_after(uint64_t g) {
  // upper_bound(g) skips every key up to and including g, so only strictly newer runs count; with
  // entries for 5, 6 and 7 and g = 5 the answer is 2.
  std::lock_guard lock(g_starts_mutex);
  return static_cast<size_t>(
      std::distance(g_capture_starts.upper_bound(g), g_capture_starts.end()));
}

// The source the capture of the run now live read at its start.
std::string source_of_current_run() {
  // "(not started)" is returned when the live run's worker has not recorded yet, and it differs
  // from every source the tests store.
  std::lock_guard lock(g_starts_mutex);
  auto it = g_capture_starts.find(CAPTURE_GENERATION.load());
  return it == g_capture_starts.end() ? "(not started)" : it->second;
}

// The transcripts directory of this process: Chinese and a byte that is not UTF-8.
fs::path transcripts_dir() { return g_root / "data" / "transcripts 记录\xff"; }

// No real audio: the capture worker only notes its start and the source it would open.
class CommandEnvironment : public ::testing::Environment {
 public:
  // Runs once for the whole process, before the first test; mkdtemp rewrites the X's of the array
  // in place, which is why the pattern is a writable char array and not a string literal.
  void SetUp() override {
    char pattern[] = "/tmp/velamor-commands-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    g_root = pattern;
    // The working directory becomes g_root/cwd, so a relative "models" directory resolves there;
    // the model list test puts a file in it.
    fs::create_directories(g_root / "cwd");
    fs::current_path(g_root / "cwd");
    // Before any thread starts.
    ::setenv("TMPDIR", g_root.c_str(), 1);
    ::setenv("HOME", (g_root / "home").c_str(), 1);
    // Dropping these variables keeps values from the invoking shell out of the code under test,
    // and TMPDIR and HOME point inside the temporary tree.
    for (const char* name : {"APPDATA", "LOCALAPPDATA", "http_proxy", "https_proxy", "HTTP_PROXY",
                             "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
    // The dispatcher and recogniser return at once; the capture worker only records, for its
    // generation, the source current_audio_source() reads at its start, which is what the source
    // and restart tests compare.
    set_pipeline_workers(PipelineWorkers{
        .dispatcher = [](AppHandlePtr, Receiver<TranslationRequest>) {},
        .recogniser = [](AppHandlePtr, Receiver<AudioChunk>, Sender<TranslationRequest>,
                         uint64_t) {},
        .capture =
            [](AppHandlePtr, Sender<AudioChunk>, uint64_t generation) {
              // The worker runs on the capture thread, so the map is written under the same mutex
              // the readers take; a second start of the same generation would overwrite its entry.
              std::lock_guard lock(g_starts_mutex);
              g_capture_starts[generation] = current_audio_source();
            },
    });
    // What the setup hook does.
    TRANSCRIPTS_DIR.set(transcripts_dir());
  }
  // The working directory is left first so the tree can be removed; the error_code overloads keep
  // a failure here from throwing during teardown.
  void TearDown() override {
    std::error_code ec;
    fs::current_path("/", ec);
    fs::remove_all(g_root, ec);
  }
};
// The call runs during static initialisation, so the environment is registered before the tests
// run; gtest owns the object and the pointer is kept only so the call is made.
const auto* const ENVIRONMENT = ::testing::AddGlobalTestEnvironment(new CommandEnvironment);

// An application handle whose opener or clipboard can be made to fail or to throw.
class TroubledAppHandle : public RecordingAppHandle {
 public:
  using RecordingAppHandle::RecordingAppHandle;
  // With opener_error set the base is never called, so nothing is added to opened(); the error
  // text becomes the command's error answer.
  Result<> open_with_default_handler(const std::string& target) const override {
    if (opener_error) return Err{*opener_error};
    return RecordingAppHandle::open_with_default_handler(target);
  }
  // A throw is checked before a returned error, and both paths skip the base, so the recorded
  // clipboard keeps its earlier text.
  Result<> copy_to_clipboard(const std::string& text) const override {
    if (clipboard_throws) throw std::runtime_error("clipboard gone");
    if (clipboard_error) return Err{*clipboard_error};
    return RecordingAppHandle::copy_to_clipboard(text);
  }
  // Each test gets a fresh handle from the fixture, so these start unset and cleared in every
  // test.
  std::optional<std::string> opener_error;
  std::optional<std::string> clipboard_error;
  bool clipboard_throws = false;
};

class Commands : public ::testing::Test {
 protected:
  // The pipeline, model, source and language are globals of the process and outlive a test, so
  // each test starts stopped with nothing stored; an empty model reads as "base" and an empty
  // source as "auto".
  void SetUp() override {
    stop_capture_pipeline();
    set_current_asr_model("");
    set_audio_source("");
    set_asr_language(std::nullopt);
  }

  // Every call goes through the dispatcher with this test's own handle and window, whose records
  // the assertions read afterwards.
  Invocation call(const std::string& name, const std::string& payload = "{}") {
    return testing::dispatch(name, payload, app_, window_);
  }
  // The brief form is "ok:" or "err:" followed by the answer's text.
  std::string brief(const std::string& name, const std::string& payload = "{}") {
    return call(name, payload).brief();
  }
  uint64_t generation() const { return CAPTURE_GENERATION.load(); }

  // The handle's data directory is g_root/data, where the model files and the log of these tests
  // are looked for.
  std::shared_ptr<TroubledAppHandle> app_ = std::make_shared<TroubledAppHandle>(g_root / "data");
  std::shared_ptr<RecordingWindow> window_ = std::make_shared<RecordingWindow>();
};

// Expected errors are built with the same functions the code uses, so the tests check which
// command and key are named, not the wording.
std::string missing(const std::string& command, const std::string& key) {
  return "err:" + missing_key_error(command, key);
}
std::string invalid(const std::string& command, const std::string& key, const std::string& why) {
  return "err:" + invalid_args_error(command, key, why);
}
// The reason given when the payload is valid JSON but a string rather than an object.
const std::string NOT_AN_OBJECT = "invalid type: string, expected an object of arguments";

// ---------------------------------------------------------------------------------------
// The table

struct TableRow {
  const char* name;
  bool asynchronous;
  // Null only for commands that read nothing; every row of KEYED_COMMANDS has a key.
  const char* first_key;  // nullptr: the command reads no argument
};

// Commands that read an argument, with the key read first.
const TableRow KEYED_COMMANDS[] = {
    {"set_audio_source_cmd", false, "source"},
    {"set_asr_model", false, "modelName"},
    {"download_model", true, "modelId"},
    {"manual_translate", false, "text"},
    {"open_url", false, "url"},
    {"frontend_log", false, "msg"},
    {"copy_to_clipboard", true, "text"},
    {"resize_window", true, "width"},
    {"set_always_on_top", true, "alwaysOnTop"},
};

// Four payloads per keyed command: an empty object and an object without the key report the first
// key missing; a JSON string and non-JSON report it invalid with their own reasons.
TEST_F(Commands, EveryKeyedCommandAnswersArgumentErrorsInItsOwnMode) {
  // The test thread's id, to tell an answer given on the calling thread from one given by a task.
  const auto here = std::this_thread::get_id();
  for (const auto& row : KEYED_COMMANDS) {
    SCOPED_TRACE(row.name);
    for (const char* payload : {"{}", "{\"other\": 1}", "\"raw\"", "not json"}) {
      SCOPED_TRACE(payload);
      // Read before each call so a body that ran by mistake, such as a model or source change,
      // would show as a moved generation.
      const uint64_t before = generation();
      Invocation got = call(row.name, payload);
      // handled means the name is in the table; an answer is present even when the arguments fail.
      ASSERT_TRUE(got.handled);
      ASSERT_TRUE(got.answer.has_value());
      if (std::string(payload) == "\"raw\"") {
        EXPECT_EQ(got.brief(), invalid(row.name, row.first_key, NOT_AN_OBJECT));
      } else if (std::string(payload) == "not json") {
        EXPECT_EQ(got.brief(), invalid(row.name, row.first_key, "the payload is not JSON"));
      } else {
        EXPECT_EQ(got.brief(), missing(row.name, row.first_key));
      }
      // Synchronous calls are answered on the calling thread before the dispatcher returns;
      // asynchronous ones from a task.
      if (!row.asynchronous) {
        // An asynchronous row is not held to this, since its task may answer after the dispatcher
        // has returned.
        EXPECT_TRUE(got.answered_on_return);
      }
      // Compares two booleans: a synchronous row must answer on this thread, an asynchronous one
      // on another.
      EXPECT_EQ(got.answer->thread == here, !row.asynchronous);
      EXPECT_EQ(generation(), before);
    }
  }
  // None of the bodies ran: no window operation, nothing opened and an empty clipboard.
  EXPECT_TRUE(window_->operations().empty());
  EXPECT_TRUE(app_->opened().empty());
  EXPECT_EQ(app_->clipboard(), "");
}

TEST_F(Commands, CommandsWithoutArgumentsIgnoreThePayload) {
  // Nothing is read, so nothing can fail: even a payload that is no object runs the body.
  EXPECT_EQ(brief("toggle_pause", "\"raw\""), "ok:true");
  EXPECT_EQ(brief("toggle_pause", "[1, 2]"), "ok:false");
  EXPECT_EQ(brief("stop_audio_capture", "not json"), "ok:null");
  EXPECT_EQ(brief("minimize_window", "7"), "ok:null");
}

TEST_F(Commands, NamesMatchByteForByte) {
  for (const char* name : {"Toggle_pause", "TOGGLE_PAUSE", "toggle_pause ", " toggle_pause",
                           "toggle", "toggle_pause_now", "toggle-pause", "Close_app",
                           "set_asr_Model", "open_URL", "", "no_such_command"}) {
    SCOPED_TRACE(name);
    // The payload would be valid for set_asr_model, so a near miss dispatched to it would change
    // the model; the check below expects "base", what the cleared model reads as.
    Invocation got = call(name, "{\"modelName\": \"tiny\"}");
    // A name outside the table is neither handled nor answered here; its answer is left to the
    // shell.
    EXPECT_FALSE(got.handled);
    EXPECT_FALSE(got.answer.has_value()) << "the shell answers names outside the table";
  }
  EXPECT_TRUE(window_->operations().empty());
  EXPECT_EQ(current_asr_model(), "base");
  // The pause flag was not flipped by a near miss.
  EXPECT_EQ(brief("toggle_pause"), "ok:true");
  EXPECT_EQ(brief("toggle_pause"), "ok:false");
}

// ---------------------------------------------------------------------------------------
// Argument rules

TEST_F(Commands, RecognitionLanguageIsOptional) {
  struct Case {
    const char* payload;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {R"({"language": "ja"})", "ja"},
      {R"({})", std::nullopt},
      {R"({"language": "yue"})", "yue"},
      {R"({"language": null})", std::nullopt},
      {R"({"language": ""})", ""},                // stored as it came
      {R"({"language": " EN-us "})", " EN-us "},  // no normalisation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(brief("set_asr_language", c.payload), "ok:null");
    EXPECT_EQ(current_asr_language(), c.stored);
  }
  // A known value first, so a bad argument that stored anything would show.
  set_asr_language("en");
  for (const char* bad :
       {R"({"language": 5})", R"({"language": true})", R"({"language": ["ja"]})"}) {
    SCOPED_TRACE(bad);
    std::string got = brief("set_asr_language", bad);
    // rfind with position 0 is a starts-with check: the error built with an empty reason is taken
    // as the prefix of each full error, since the reason differs by type.
    EXPECT_EQ(got.rfind("err:" + invalid_args_error("set_asr_language", "language", ""), 0), 0u)
        << got;
    EXPECT_EQ(current_asr_language(), "en") << "a bad argument stores nothing";
  }
  EXPECT_EQ(
      brief("set_asr_language", R"({"language": 5})"),
      invalid("set_asr_language", "language", "invalid type: number, expected a string or null"));
}

TEST_F(Commands, ModelWithoutItsNameChangesNothing) {
  // The pipeline is started with tiny and its capture awaited, so `before` names a live run whose
  // start is already recorded.
  set_current_asr_model("tiny");
  ASSERT_EQ(brief("start_audio_capture"), "ok:null");
  ASSERT_TRUE(capture_started_for_current_run());
  const uint64_t before = generation();
  EXPECT_EQ(brief("set_asr_model", "{}"), missing("set_asr_model", "modelName"));
  // Keys match case for case: "modelname" counts as missing, while a null value is present but
  // invalid.
  EXPECT_EQ(brief("set_asr_model", R"({"modelname": "small"})"),
            missing("set_asr_model", "modelName"));
  EXPECT_EQ(brief("set_asr_model", R"({"modelName": null})"),
            invalid("set_asr_model", "modelName", "invalid type: null, expected a string"));
  // A restart pauses at least 200 ms on the calling thread, so 300 ms leaves time for one to show
  // as a new generation or capture start.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(current_asr_model(), "tiny");
  EXPECT_EQ(generation(), before);
  EXPECT_EQ(capture_starts_after(before), 0u);
  EXPECT_TRUE(CAPTURE_RUNNING.load());
}

TEST_F(Commands, FirstFailingArgumentWins) {
  struct Case {
    const char* command;
    const char* payload;
    std::string expected;
  };
  // Keys are read in a fixed order and the first failure is reported: manual_translate reads text,
  // srcLang, tgtLang; resize_window reads width then height. So {"srcLang": 1, "tgtLang": 2}
  // reports text missing, not srcLang's type.
  const Case cases[] = {
      {"manual_translate", R"({"text": "hi"})", missing("manual_translate", "srcLang")},
      {"manual_translate", R"({"text": "hi", "tgtLang": "en"})",
       missing("manual_translate", "srcLang")},
      {"manual_translate", R"({"srcLang": 1, "tgtLang": 2})", missing("manual_translate", "text")},
      {"manual_translate", R"({"text": "hi", "srcLang": 1})",
       invalid("manual_translate", "srcLang", "invalid type: number, expected a string")},
      {"manual_translate", R"({"text": "hi", "srcLang": "en", "tgtLang": null})",
       invalid("manual_translate", "tgtLang", "invalid type: null, expected a string")},
      {"manual_translate", R"({"text": "hi", "srcLang": "en", "tgt_lang": "zh"})",
       missing("manual_translate", "tgtLang")},
      {"resize_window", R"({"width": "780", "height": 300})",
       invalid("resize_window", "width", "invalid type: string, expected a number")},
      {"resize_window", R"({"width": "a", "height": "b"})",
       invalid("resize_window", "width", "invalid type: string, expected a number")},
      {"resize_window", R"({"width": 780})", missing("resize_window", "height")},
      {"resize_window", R"({"height": 300})", missing("resize_window", "width")},
      {"set_always_on_top", R"({"alwaysOnTop": "true"})",
       invalid("set_always_on_top", "alwaysOnTop", "invalid type: string, expected a boolean")},
      {"set_always_on_top", R"({"alwaysOnTop": 1})",
       invalid("set_always_on_top", "alwaysOnTop", "invalid type: number, expected a boolean")},
      {"set_always_on_top", R"({"always_on_top": true})",
       missing("set_always_on_top", "alwaysOnTop")},
      {"copy_to_clipboard", R"({"text": 12})",
       invalid("copy_to_clipboard", "text", "invalid type: number, expected a string")},
      {"set_audio_source_cmd", R"({"source": null})",
       invalid("set_audio_source_cmd", "source", "invalid type: null, expected a string")},
      {"download_model", R"({"modelID": "tiny"})", missing("download_model", "modelId")},
      {"frontend_log", R"({"msg": {"text": "x"}})",
       invalid("frontend_log", "msg", "invalid type: object, expected a string")},
      {"open_url", R"({"url": ["https://example.invalid"]})",
       invalid("open_url", "url", "invalid type: array, expected a string")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    EXPECT_EQ(brief(c.command, c.payload), c.expected);
  }
  // Every case failed before its body ran, so nothing reached the window, clipboard or opener, and
  // the source still reads "auto".
  EXPECT_TRUE(window_->operations().empty()) << "no window operation ran";
  EXPECT_EQ(app_->clipboard(), "");
  EXPECT_TRUE(app_->opened().empty());
  EXPECT_EQ(current_audio_source(), "auto");
}

// ---------------------------------------------------------------------------------------
// Pipeline, pause and source

TEST_F(Commands, StartAndStopFollowTheStateTable) {
  uint64_t g = generation();
  ASSERT_FALSE(CAPTURE_RUNNING.load());
  // Start from stopped moves the generation and start while running leaves it; every stop moves
  // it, even from stopped. Traced: g, g+1, g+1, g+2, g+3.
  EXPECT_EQ(brief("start_audio_capture"), "ok:null");  // stopped → running, new generation
  EXPECT_TRUE(CAPTURE_RUNNING.load());
  EXPECT_EQ(generation(), g + 1);
  EXPECT_EQ(brief("start_audio_capture"), "ok:null");  // running → running, unchanged
  EXPECT_EQ(generation(), g + 1);
  EXPECT_EQ(brief("stop_audio_capture"), "ok:null");  // running → stopped
  EXPECT_FALSE(CAPTURE_RUNNING.load());
  EXPECT_EQ(generation(), g + 2);
  EXPECT_EQ(brief("stop_audio_capture"), "ok:null");  // stopped → stopped, moved on again
  EXPECT_FALSE(CAPTURE_RUNNING.load());
  EXPECT_EQ(generation(), g + 3);
}

TEST_F(Commands, ChoosingAModelAlwaysRestarts) {
  struct Step {
    bool running_before;
    const char* model;
  };
  // The current model, another one, the synonym of one; from running and from stopped.
  const Step steps[] = {
      {true, "base"}, {true, "small"}, {false, "small"}, {false, "large-v3-turbo"}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.model);
    if (step.running_before) {
      // Starting here is a no-op when the pipeline already runs, and waiting for its capture makes
      // sure a live run is being restarted.
      ASSERT_TRUE(start_capture_pipeline(app_));
      ASSERT_TRUE(capture_started_for_current_run());
    } else {
      stop_capture_pipeline();
    }
    const uint64_t g = generation();
    const auto began = std::chrono::steady_clock::now();
    Invocation got = call("set_asr_model", json({{"modelName", step.model}}).dump());
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(got.brief(), "ok:null");
    EXPECT_TRUE(got.answered_on_return) << "synchronous";
    // Even from stopped the call stops and starts, and the pause of that restart happens before
    // the answer.
    EXPECT_GE(took, 200ms) << "the restart pauses on the calling thread";
    EXPECT_EQ(current_asr_model(), step.model);
    EXPECT_TRUE(CAPTURE_RUNNING.load());
    // One stop and one start give exactly two generations and one new capture start, whether the
    // pipeline ran or not.
    EXPECT_EQ(generation(), g + 2) << "stopped once, started once";
    EXPECT_TRUE(capture_started_for_current_run());
    EXPECT_EQ(capture_starts_after(g), 1u);
  }
}

// The recogniser would wait for ever for a model that no file or download can give.
TEST_F(Commands, AModelOutsideTheCatalogueIsRefusedAndChangesNothing) {
  // Running with tiny chosen through the command, so each refusal can be checked against a known
  // live state.
  ASSERT_TRUE(start_capture_pipeline(app_));
  ASSERT_EQ(brief("set_asr_model", R"({"modelName": "tiny"})"), "ok:null");
  // The length argument keeps the NUL, giving six bytes "base", NUL, "x"; refusing it shows the id
  // is compared as a whole string, not up to the NUL.
  const std::string nul_id("base\0x", 6);
  for (const std::string& id :
       {std::string("whatever 模型"), std::string("medium"), std::string("Base"),
        std::string("base "), std::string(""), std::string("../models/ggml-base"), nul_id}) {
    // The trace uses the JSON form so the NUL and non-ASCII bytes print escaped.
    SCOPED_TRACE(json(id).dump());
    const uint64_t g = generation();
    const auto began = std::chrono::steady_clock::now();
    Invocation got = call("set_asr_model", json({{"modelName", id}}).dump());
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(got.answer);
    EXPECT_FALSE(got.answer->ok);
    // The error is the fixed prefix followed by the id exactly as sent.
    EXPECT_EQ(got.answer->text, "未知模型编号: " + id);
    // Refusal comes before any restart, so no 200 ms pause is spent.
    EXPECT_LT(took, 200ms) << "no restart pause";
    EXPECT_EQ(current_asr_model(), "tiny");
    EXPECT_TRUE(CAPTURE_RUNNING.load());
    EXPECT_EQ(generation(), g) << "the running pipeline stays as it was";
  }
}

// What the events told before a page listened, for a page that loads while the program runs.
TEST_F(Commands, TheListeningRecordIsAnsweredAsItStands) {
  // A cleared record answers all three parts with empty status and message.
  forget_listening_status();
  EXPECT_EQ(
      brief("get_listening_status"),
      R"(ok:{"microphone":{"message":"","status":""},"speech_model":{"message":"","status":""},"transcript":{"message":"","status":""}})");
  // A separate handle so only the events of these tell calls are counted.
  auto page = std::make_shared<RecordingAppHandle>();
  tell_microphone_status(page, "missing", "未找到麦克风，正在等待设备…");
  // Telling the same status and message again emits nothing: four tell calls give three events.
  tell_microphone_status(page, "missing", "未找到麦克风，正在等待设备…");  // told once
  tell_speech_model_status(page, "loading", "正在加载语音模型 ggml-base.bin");
  tell_transcript_status(page, "lost", "无法保存记录: 记录目录没有写入权限");
  EXPECT_EQ(
      brief("get_listening_status"),
      R"(ok:{"microphone":{"message":"未找到麦克风，正在等待设备…","status":"missing"},"speech_model":{"message":"正在加载语音模型 ggml-base.bin","status":"loading"},"transcript":{"message":"无法保存记录: 记录目录没有写入权限","status":"lost"}})");
  const auto events = page->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "microphone-status");
  EXPECT_EQ(events[1].name, "speech-model-status");
  // The transcript part is emitted under the name "transcript-error", unlike the other two.
  EXPECT_EQ(events[2].name, "transcript-error");
  EXPECT_EQ(events[2].payload,
            R"({"message":"无法保存记录: 记录目录没有写入权限","status":"lost"})");
  // Cleared again so a later test reads an empty record.
  forget_listening_status();
}

TEST_F(Commands, SourceChangeTest) {
  struct Step {
    bool running;
    const char* source;
    bool restarts;
    const char* reads_after;
  };
  // A restart happens only while running and when the new source differs byte for byte from the
  // one read now, with nothing stored reading as "auto": "" after "Mic" restarts, and "auto" after
  // "" does not.
  const Step steps[] = {
      {true, "auto", false, "auto"},       // nothing stored reads as "auto": no change
      {true, "mic", true, "mic"},          // a change while running
      {true, "mic", false, "mic"},         // the same again
      {false, "system", false, "system"},  // stored while stopped
      {false, "mic", false, "mic"},       {true, "Mic", true, "Mic"},  // byte for byte, any text
      {true, "", true, "auto"},  // "" differs from "Mic"; it reads as "auto" after
      {true, "auto", false, "auto"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.running ? "running " : "stopped ") + "'" + step.source + "'");
    // Each step first brings the pipeline to its state; starting an already running pipeline does
    // not move the generation.
    if (step.running) {
      ASSERT_TRUE(start_capture_pipeline(app_));
      ASSERT_TRUE(capture_started_for_current_run());
    } else {
      stop_capture_pipeline();
    }
    const uint64_t g = generation();
    EXPECT_EQ(brief("set_audio_source_cmd", json({{"source", step.source}}).dump()), "ok:null");
    EXPECT_EQ(current_audio_source(), step.reads_after);
    EXPECT_EQ(CAPTURE_RUNNING.load(), step.running);
    // A restart is one stop and one start, two generations; a stored-only change moves none.
    EXPECT_EQ(generation(), step.restarts ? g + 2 : g);
    if (step.restarts) {
      ASSERT_TRUE(capture_started_for_current_run());
      EXPECT_EQ(capture_starts_after(g), 1u);
      // The new run's worker read the new source at its start, so the change is in place before
      // the restart.
      EXPECT_EQ(source_of_current_run(), step.reads_after) << "the new run opens the new source";
    }
  }
  // A source stored while stopped is what the next start opens.
  stop_capture_pipeline();
  EXPECT_EQ(brief("set_audio_source_cmd", R"({"source": "system"})"), "ok:null");
  EXPECT_EQ(brief("start_audio_capture"), "ok:null");
  ASSERT_TRUE(capture_started_for_current_run());
  EXPECT_EQ(source_of_current_run(), "system");
}

TEST_F(Commands, PauseTogglesWithoutTouchingThePipeline) {
  ASSERT_TRUE(start_capture_pipeline(app_));
  ASSERT_TRUE(capture_started_for_current_run());
  // Taken after the start, so any later capture start would be a restart caused by pausing.
  const uint64_t g = generation();
  // Every test leaves the flag cleared.
  EXPECT_EQ(brief("get_pause_state"), "ok:false");
  EXPECT_EQ(brief("toggle_pause"), "ok:true");
  // Reading leaves the flag as it is: a reloaded page learns it without flipping it.
  EXPECT_EQ(brief("get_pause_state"), "ok:true");
  EXPECT_EQ(brief("get_pause_state"), "ok:true");
  EXPECT_EQ(brief("toggle_pause"), "ok:false");
  EXPECT_EQ(brief("get_pause_state"), "ok:false");
  EXPECT_EQ(brief("toggle_pause"), "ok:true");
  EXPECT_EQ(brief("toggle_pause"), "ok:false");
  EXPECT_TRUE(CAPTURE_RUNNING.load());
  EXPECT_EQ(generation(), g);
  // A short wait lets any stray restart record its capture start before the count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(capture_starts_after(g), 0u);
}

// ---------------------------------------------------------------------------------------
// Speech models

std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  // ordered_json keeps the order of the answer's keys, so the comparison checks key order as well
  // as names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST_F(Commands, ModelListIsComputedAtEveryCall) {
  auto list = [&] {
    Invocation got = call("get_available_models");
    EXPECT_TRUE(got.answered_on_return);
    EXPECT_TRUE(got.answer && got.answer->ok) << got.brief();
    // Parsed as ordered_json so the key order of each model survives.
    return nlohmann::ordered_json::parse(got.answer->text);
  };
  auto current_ids = [](const nlohmann::ordered_json& models) {
    std::vector<std::string> ids;
    for (const auto& m : models) {
      if (m["is_current"].get<bool>()) ids.push_back(m["id"]);
    }
    return ids;
  };

  // Earlier tests remove their model files, so no model exists here, and the cleared model reads
  // as base, marked current.
  auto models = list();  // nothing stored: base is current, present or not
  ASSERT_EQ(models.size(), 4u);
  std::vector<std::string> ids;
  for (const auto& m : models) {
    ids.push_back(m["id"]);
    EXPECT_EQ(keys_of(m), (std::vector<std::string>{"id", "name", "description", "size_mb",
                                                    "exists", "is_current"}));
    EXPECT_FALSE(m["exists"].get<bool>());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"base", "tiny", "small", "turbo"}));
  EXPECT_EQ(current_ids(models), std::vector<std::string>{"base"});
  EXPECT_EQ(models[0]["name"], "Whisper Base (推荐 · 流畅)");
  EXPECT_EQ(models[3]["size_mb"], 547);

  // A file that appears is seen by the next call, in the application's own directory too.
  put_speech_model(g_root / "data" / "models" / "ggml-small.bin");
  put_speech_model(g_root / "cwd" / "models" / "ggml-large-v3-turbo.bin");
  // A model can be current with its file missing: tiny shows is_current true and exists false.
  set_current_asr_model("tiny");  // chosen, but its file is missing
  models = list();
  EXPECT_EQ(models[2]["exists"], true);
  EXPECT_EQ(models[3]["exists"], true) << "the turbo synonym's file counts";
  EXPECT_EQ(models[1]["exists"], false);
  EXPECT_EQ(current_ids(models), std::vector<std::string>{"tiny"});

  // Stored values mark an entry current only by its exact id, so the synonym, a case variant and
  // an unknown name each mark none.
  for (const char* stored : {"large-v3-turbo", "Tiny", "whatever"}) {
    set_current_asr_model(stored);
    EXPECT_TRUE(current_ids(list()).empty()) << stored;
  }
  // Each call looks at the disk again, so a removed file reads as missing at once; both files are
  // removed so later tests find none.
  fs::remove(g_root / "data" / "models" / "ggml-small.bin");
  EXPECT_EQ(list()[2]["exists"], false);
  fs::remove(g_root / "cwd" / "models" / "ggml-large-v3-turbo.bin");
}

TEST_F(Commands, ModelCheckRunsAsATask) {
  // Only tiny's file exists and nothing is stored, yet the check answers tiny as current, stores
  // it and leaves the pipeline running.
  put_speech_model(g_root / "data" / "models" / "ggml-tiny.bin");
  stop_capture_pipeline();
  Invocation got = call("check_and_auto_download_model");
  ASSERT_TRUE(got.answer.has_value());
  EXPECT_NE(got.answer->thread, std::this_thread::get_id());
  EXPECT_EQ(got.brief(),
            R"(ok:{"has_model":true,"current_model_id":"tiny","auto_downloading":false})");
  EXPECT_TRUE(CAPTURE_RUNNING.load());
  EXPECT_EQ(current_asr_model(), "tiny");
  fs::remove(g_root / "data" / "models" / "ggml-tiny.bin");
}

TEST_F(Commands, DownloadOfAnUnknownIdIsItsErrorText) {
  // The answer comes from a task thread; an unknown id gives the error text without any download.
  Invocation got = call("download_model", R"({"modelId": "medium"})");
  EXPECT_NE(got.answer->thread, std::this_thread::get_id());
  EXPECT_EQ(got.brief(), "err:未知模型编号: medium");
  // With the file already in place the command answers a message instead of downloading.
  put_speech_model(g_root / "data" / "models" / "ggml-base.bin");
  EXPECT_EQ(brief("download_model", R"({"modelId": "base"})"),
            R"(ok:"模型 ggml-base.bin 已存在于本地")");
  fs::remove(g_root / "data" / "models" / "ggml-base.bin");
}

// ---------------------------------------------------------------------------------------
// Translation, transcripts, opener and log

TEST_F(Commands, ManualTranslationAnswersTheEnginesTextOrError) {
  // Source zh with target zho_Hans passes the text through trimmed; whitespace alone gives "". An
  // unsupported source and an unsupported pair give their own error texts, and no event is
  // emitted.
  EXPECT_EQ(
      brief("manual_translate", R"({"text": "  你好 ", "srcLang": "zh", "tgtLang": "zho_Hans"})"),
      R"(ok:"你好")");
  EXPECT_EQ(brief("manual_translate", R"({"text": " \n", "srcLang": "ja", "tgtLang": "eng_Latn"})"),
            R"(ok:"")");
  EXPECT_EQ(
      brief("manual_translate", R"({"text": "Bonjour", "srcLang": "pt", "tgtLang": "eng_Latn"})"),
      "err:暂不支持离线翻译的源语言: pt");
  EXPECT_EQ(
      brief("manual_translate", R"({"text": "hello", "srcLang": "en", "tgtLang": "jpn_Jpan"})"),
      "err:暂不支持 en → ja 的离线翻译");
  EXPECT_TRUE(app_->events().empty()) << "no event";
}

TEST_F(Commands, ManualTranslationRefusesLongTextsAtOnce) {
  auto repeated = [](const std::string& unit, size_t n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += unit;
    return text;
  };
  auto payload = [](const std::string& text) {
    return nlohmann::json{{"text", text}, {"srcLang", "zh"}, {"tgtLang", "zho_Hans"}}.dump();
  };
  // The limit counts characters, not bytes: 5000 four-byte emoji, 20000 bytes, pass, while 5001
  // ASCII letters, 5001 bytes, are refused.
  const std::string refused = "err:文本过长（超过 5000 字），请分段翻译";
  struct Case {
    const char* label;
    std::string text;
    bool taken;
  };
  const Case cases[] = {
      {"5000 Han characters", repeated("字", 5000), true},
      {"5001 Han characters", repeated("字", 5001), false},
      {"5000 emoji of four bytes", repeated("😀", 5000), true},
      {"5001 ASCII letters", repeated("a", 5001), false},
      {"200000 characters", repeated("字", 200000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Refusal is answered on return, with no translation attempted for even the 200000-character
    // text.
    Invocation got = call("manual_translate", payload(c.text));
    EXPECT_TRUE(got.answered_on_return);
    // The same language passes the text through, so a taken text comes back as it went.
    EXPECT_EQ(got.brief(), c.taken ? "ok:" + nlohmann::json(c.text).dump() : refused);
  }
}

TEST_F(Commands, TranscriptsFolderIsRecreatedAndOpened) {
  // Not UTF-8 on disk; the page gets U+FFFD in its place.
  const std::string shown = "\"" + (g_root / "data").string() + "/transcripts 记录\xEF\xBF\xBD\"";
  Invocation dir = call("get_transcripts_dir");
  EXPECT_TRUE(dir.answered_on_return);
  EXPECT_EQ(dir.brief(), "ok:" + shown);

  // The directory is removed so the open command has to create it again before opening it.
  fs::remove_all(transcripts_dir());
  Invocation opened = call("open_transcripts_folder");
  EXPECT_TRUE(opened.answered_on_return);
  EXPECT_EQ(opened.brief(), "ok:" + shown);
  EXPECT_TRUE(fs::is_directory(transcripts_dir())) << "created again";
  // The opener gets the path with its original 0xFF byte, not the shown form with U+FFFD.
  EXPECT_EQ(app_->opened(), std::vector<std::string>{transcripts_dir().string()})
      << "the opener gets the real path";

  // The opener's error text is the command's error answer as it stands.
  app_->opener_error = "no application is registered for folders";
  EXPECT_EQ(brief("open_transcripts_folder"), "err:no application is registered for folders");
}

TEST_F(Commands, UrlsGoToTheOpener) {
  // The URL reaches the opener unchanged, non-ASCII path included.
  EXPECT_EQ(brief("open_url", R"({"url": "https://example.invalid/帮助?q=1"})"), "ok:null");
  EXPECT_EQ(app_->opened(), std::vector<std::string>{"https://example.invalid/帮助?q=1"});
  app_->opener_error = "Operation not supported";
  // mailto passes the scheme check, so this error comes from the opener.
  EXPECT_EQ(brief("open_url", R"({"url": "mailto:someone@example.invalid"})"),
            "err:Operation not supported");
}

TEST_F(Commands, OnlyLinksOfTheLinkSchemesReachTheOpener) {
  // Only http, https, mailto and tel reach the opener; the scheme matches in any case, while a
  // leading space, a bare path, another scheme and an empty URL are refused.
  const std::string refused = "err:不支持打开该链接（仅限 http、https、mailto、tel）";
  struct Case {
    const char* url;
    bool opened;
  };
  const Case cases[] = {
      {"http://example.invalid/", true},
      {"HTTPS://example.invalid/", true},
      {"mailto:someone@example.invalid", true},
      {"tel:+12345", true},
      {"file:///etc/passwd", false},
      {"/usr/bin/xterm", false},
      {"/tmp", false},  // folders are opened by the transcripts command only
      {"x-nothing:1", false},
      {"javascript:alert(1)", false},
      {"velamor://localhost/index.html", false},
      {" https://example.invalid/", false},
      {"", false},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(brief("open_url", nlohmann::json{{"url", c.url}}.dump()),
              c.opened ? "ok:null" : refused);
    if (c.opened) expected.push_back(c.url);
  }
  // The opener got the accepted URLs only, in call order.
  EXPECT_EQ(app_->opened(), expected);
}

TEST_F(Commands, PageLinesReachTheLog) {
  // Each message is written as "[ui] " and the text, ending a line; an empty message leaves "[ui]
  // " alone on its line.
  EXPECT_EQ(brief("frontend_log", R"({"msg": "页面 started \"ok\""})"), "ok:null");
  EXPECT_EQ(brief("frontend_log", R"({"msg": ""})"), "ok:null");
  const std::string log = testing::read_file(log_file_path());
  EXPECT_NE(log.find("[ui] 页面 started \"ok\"\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\n[ui] \n"), std::string::npos) << "an empty message is the tag alone";
}

// A message cannot forge a line of the log: its line feeds are escaped.
TEST_F(Commands, APageMessageCannotForgeALogLine) {
  EXPECT_EQ(brief("frontend_log",
                  R"({"msg": "clicked\n[model] Successfully ready: /fake (999 MB)\r\u2028x"})"),
            "ok:null");
  const std::string log = testing::read_file(log_file_path());
  EXPECT_NE(log.find("[ui] clicked\\n[model] Successfully ready: /fake (999 MB)\\r\\u2028x\n"),
            std::string::npos)
      << log;
  // No line of the log starts with the forged tag.
  EXPECT_EQ(log.find("\n[model]"), std::string::npos) << log;
}

// ---------------------------------------------------------------------------------------
// Window and clipboard

TEST_F(Commands, WindowCommandsActOnTheCallingWindowFromATask) {
  struct Case {
    const char* command;
    const char* payload;
    const char* operation;
  };
  // Values pass unclamped and as numbers, 780.5 and 1e9 included, and a repeated on-top call is
  // done again, not skipped.
  const Case cases[] = {
      {"resize_window", R"({"width": 780, "height": 300})", "size 780 300"},
      {"resize_window", R"({"width": 780.5, "height": 1e9})", "size 780.5 1000000000"},
      {"resize_window", R"({"width": -5, "height": 0})", "size -5 0"},  // not clamped here
      {"minimize_window", "{}", "minimize"},
      {"start_drag", "{}", "drag"},
      {"set_always_on_top", R"({"alwaysOnTop": true})", "on_top true"},
      {"set_always_on_top", R"({"alwaysOnTop": true})", "on_top true"},
      {"set_always_on_top", R"({"alwaysOnTop": false})", "on_top false"},
      {"close_app", "{}", "close"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    Invocation got = call(c.command, c.payload);
    EXPECT_EQ(got.brief(), "ok:null");
    EXPECT_NE(got.answer->thread, std::this_thread::get_id());
    expected.push_back(c.operation);
  }
  EXPECT_EQ(window_->operations(), expected);
  // Every window operation ran on a thread other than the test's.
  for (auto id : window_->threads()) EXPECT_NE(id, std::this_thread::get_id());

  // After fail_with every window operation fails with that text, so close_app answers the same
  // error.
  window_->fail_with("window.set_always_on_top not allowed on window main");
  EXPECT_EQ(brief("set_always_on_top", R"({"alwaysOnTop": true})"),
            "err:window.set_always_on_top not allowed on window main");
  EXPECT_EQ(brief("close_app"), "err:window.set_always_on_top not allowed on window main");

  // A call that came without a window.
  Invocation orphan = testing::dispatch("minimize_window", "{}", app_, nullptr);
  EXPECT_EQ(orphan.brief(), "err:window not found");
}

TEST_F(Commands, AsynchronousCommandsDoNotHoldTheCallingThread) {
  // The latch holds the window operation inside its task until the test releases it.
  std::latch release(1);
  window_->before_each([&] { release.wait(); });
  const auto began = std::chrono::steady_clock::now();
  auto responder = std::make_shared<testing::RecordingResponder>();
  CommandCall held{"minimize_window", "{}", app_, window_, responder};
  // invoke_handler returns promptly while the operation is held, so the calling thread is not
  // blocked by the task.
  ASSERT_TRUE(invoke_handler(held));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 150ms);
  // A later synchronous call completes while the window operation still waits.
  EXPECT_EQ(brief("toggle_pause"), "ok:true");
  EXPECT_EQ(brief("toggle_pause"), "ok:false");
  // No answer until the latch opens, so the answer waits for the body to finish.
  EXPECT_EQ(responder->count(), 0u);
  release.count_down();
  auto answer = responder->wait(5s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->brief(), "ok:null");
  // Cleared so the held hook does not reach a later window call of this test.
  window_->before_each(nullptr);
}

TEST_F(Commands, NothingEscapesATaskUnanswered) {
  // An exception thrown in a window task is answered as an error naming the command.
  window_->before_each([] { throw std::runtime_error("the window went away"); });
  EXPECT_EQ(brief("resize_window", R"({"width": 1, "height": 2})"),
            "err:command resize_window failed: the window went away");
  window_->before_each(nullptr);
  // A clipboard that throws is reported with its own text, not the exception's message.
  app_->clipboard_throws = true;
  EXPECT_EQ(brief("copy_to_clipboard", R"({"text": "x"})"),
            "err:the clipboard job did not complete");
}

TEST_F(Commands, ClipboardHoldsTheWholeText) {
  std::string big;
  // Lines are added until the text reaches a million bytes, with quotes and line feeds that the
  // JSON payload must carry.
  for (int i = 0; big.size() < 1'000'000; ++i) big += "第" + std::to_string(i) + "行 \"q\"\n";
  for (const std::string& text : {std::string("中文剪贴板 😀"), std::string(), big}) {
    Invocation got = call("copy_to_clipboard", json({{"text", text}}).dump());
    EXPECT_EQ(got.brief(), "ok:null");
    EXPECT_NE(got.answer->thread, std::this_thread::get_id());
    // Compared with == so a failure prints only the size, not a megabyte of text; an empty string
    // is copied too.
    EXPECT_TRUE(app_->clipboard() == text) << app_->clipboard().size() << " bytes";
  }
  // A clipboard error text becomes the command's error answer as it stands.
  app_->clipboard_error = "the clipboard is not available: no display";
  EXPECT_EQ(brief("copy_to_clipboard", R"({"text": "x"})"),
            "err:the clipboard is not available: no display");
}

}  // namespace
}  // namespace velamor
