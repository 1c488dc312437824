// The command table through the real bridge: the real program in its real window under Xvfb
// with the openbox window manager, its page driving the commands through the shell's test
// hook, a model host on loopback, the desktop's opener, the X clipboard and the X window.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/identity.h"
#include "program_harness.h"
#include "shell/command_call.h"
#include "store/store_test_support.h"
#include "support/test_env.h"

namespace velamor::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Shared by every test in this binary: HostEnvironment creates it before the first test and resets
// it after the last, and options() points the program at its origins 0 and 1.
std::unique_ptr<ModelHost> g_host;

// As a gtest global environment, one host serves all tests instead of each test starting its own.
class HostEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { g_host = std::make_unique<ModelHost>(2); }
  void TearDown() override { g_host.reset(); }
};
// Registering at namespace scope runs before main, so gtest sets both environments up before any
// test; the pointers are kept only so that the calls are made.
const auto* const DISPLAY_ENV = add_shared_display();
const auto* const HOST_ENV = ::testing::AddGlobalTestEnvironment(new HostEnvironment);

// The program prints this prefix, followed by the source name, each time its capture pipeline
// starts, so starts() counts starts and a restart shows as the count rising by exactly one.
const char* const START_LINE = "[audio] Starting capture, source=";

// A home of the program's own: data and configuration directories, model hosts on loopback
// only, and a desktop opener that writes what it is asked to open into a file.
struct ProgramHome {
  // A member of the fixture, so each test gets a fresh root and nothing a test writes here is seen
  // by the next one.
  TempDir root{"velamor-commands-gui"};
  // The models and transcripts directories below are children of this path; tests copy model files
  // into it before start() and check directories the program creates in it.
  fs::path app_data() const { return root.path() / "data" / APP_IDENTIFIER; }
  fs::path models() const { return app_data() / "models"; }
  fs::path transcripts() const { return app_data() / "transcripts"; }
  // The test opener writes each thing it is asked to open here, one per line, so the checks search
  // for "dir\n" to match the folder line exactly.
  fs::path opened_log() const { return root.path() / "opened.txt"; }
  // The frontend_log check reads this file for the "[ui] " line it expects.
  fs::path log_file() const { return root.path() / "sonterra.log"; }

  ProgramHome() {
    // Both links and folders are routed to the test opener, so open_url and
    // open_transcripts_folder both leave their traces in opened_log().
    install_test_opener(root.path(), opened_log(), {"x-scheme-handler/https", "inode/directory"});
    // options() uses this directory as the program's working directory, so it must exist before
    // the program starts.
    fs::create_directories(root.path() / "cwd");
  }

  // Built anew on each start: the environment confines the program to this home and the shared
  // display, and the model host variables send every download to g_host on loopback.
  ProgramOptions options() const {
    ProgramOptions o{velamor_executable()};
    o.working_dir = root.path() / "cwd";
    o.env = own_home_env(g_display->name(), root.path());
    add_model_hosts_env(o.env, g_host->origin(0), g_host->origin(1));
    return o;
  }
};

// The brief form of an answer rejected with a string, as invoke reports it; for example
// rejected("x") is "err:string:x".
std::string rejected(const std::string& text) { return "err:string:" + text; }

// For example repeated("字", 3) is "字字字"; n of zero gives an empty string.
std::string repeated(const std::string& unit, size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += unit;
  return text;
}

// Counts non-overlapping hits: each search resumes past the end of the previous match, so
// count_of("aaaa", "aa") is 2, not 3.
size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// The path under which the program asks the hosts for speech model files; the download test builds
// its rules and reads the host log with it.
const std::string MODEL_PATH = "/tarvenko/whisper.cpp/resolve/main/";

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked in every test so that a broken display or host fails at once instead of leaving
    // start() to time out.
    ASSERT_TRUE(g_display->ok()) << g_display->error();
    ASSERT_TRUE(g_host->running());
    // Clearing the rules and the log here means no test inherits another's downloads or request
    // history.
    g_host->set_rules(json::array());  // 404 for everything: no model anywhere
    g_host->clear_log();
  }
  // Starts the program and waits until its page has made its start-up calls: the window at
  // its bar size and the pipeline running.
  void start() {
    // The program is started only here, so tests that need files in place before start-up (the
    // translation model) create them first.
    program_ = std::make_unique<RunningProgram>(home_.options());
    ASSERT_TRUE(program_->ok()) << program_->error();
    // geometry() yields a default XGeometry while the window cannot be read, which simply counts
    // as not yet viewable, so eventually keeps polling.
    ASSERT_TRUE(eventually([&] {
      auto g = geometry();
      return g.viewable && g.width == 780 && g.height == 300;
    })) << program_->output();
    ASSERT_TRUE(eventually([&] { return starts() >= 1; })) << program_->output();
    std::this_thread::sleep_for(300ms);
  }
  // The hook is owned by the running program, so this is only valid after start() has succeeded.
  HookClient& hook() { return program_->hook(); }
  XGeometry geometry() {
    // Falls back to a default XGeometry on error, so size and position checks fail rather than
    // abort.
    auto g = x_window_geometry(g_display->name(), program_->xid());
    return g.ok() ? g.value() : XGeometry{};
  }
  std::string property(const char* name) {
    // On failure the error text is returned in place of the value, so a search in it for a state
    // name finds nothing.
    auto v = x_property(g_display->name(), program_->xid(), name);
    return v.ok() ? v.value() : v.error();
  }
  // A value of the page's script, or null when the hook fails.
  json page_value(const std::string& expression) {
    // The expression is wrapped as the script's return value; a failed eval gives JSON null, which
    // never equals a number, so polls like answers.length just keep waiting.
    auto r = hook().eval("return " + expression + ";");
    return r.ok() ? r.value() : json();
  }
  size_t starts() { return count_of(program_->output(), START_LINE); }
  // The DISPLAY variable sends the synthetic input to the shared display; failures are
  // expectations, so the test goes on and reports them.
  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto done = run_command(args, {{"DISPLAY", g_display->name()}});
    EXPECT_TRUE(done.ok()) << done.error();
  }
  json models() {
    // Each entry is reduced to its key list, id, exists and is_current (as "current"), so tests
    // check key order and flags without comparing names, descriptions or sizes.
    auto r = hook().eval(
        "const m = await window.__VELAMOR__.invoke('get_available_models');"
        "return m.map(e => ({keys: Object.keys(e), id: e.id, exists: e.exists,"
        "                    current: e.is_current}));");
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r.value() : json();
  }
  std::vector<std::string> current_models() {
    std::vector<std::string> ids;
    for (const auto& m : models()) {
      // get<bool> throws if an entry's current flag is not a boolean, which gtest reports as a
      // test failure.
      if (m["current"].get<bool>()) ids.push_back(m["id"]);
    }
    return ids;
  }

  ProgramHome home_;
  // Declared after home_, so it is destroyed before the directories it runs in.
  std::unique_ptr<RunningProgram> program_;
};

// ---------------------------------------------------------------------------------------

TEST_F(ProgramTest, SettingsAndPipelineCommands) {
  start();
  // ASSERT inside start() only returns from start(), so the test has to stop itself on a fatal
  // failure.
  if (HasFatalFailure()) return;

  EXPECT_EQ(invoke(hook(), "get_pause_state"), "ok:false");
  // toggle_pause answers the state it has just set, and get_pause_state must agree with it; two
  // flips leave the program unpaused again.
  EXPECT_EQ(invoke(hook(), "toggle_pause"), "ok:true");
  EXPECT_EQ(invoke(hook(), "get_pause_state"), "ok:true");
  EXPECT_EQ(invoke(hook(), "toggle_pause"), "ok:false");
  EXPECT_EQ(invoke(hook(), "get_pause_state"), "ok:false");

  // The stop is answered before the pipeline has finished stopping, hence the wait for its log
  // line.
  EXPECT_EQ(invoke(hook(), "stop_audio_capture"), "ok:null");
  EXPECT_TRUE(eventually([&] {
    return count_of(program_->output(), "[audio] Audio capture streams stopped") >= 1;
  })) << program_->output();
  size_t before = starts();
  EXPECT_EQ(invoke(hook(), "start_audio_capture"), "ok:null");
  EXPECT_TRUE(eventually([&] { return starts() == before + 1; }));
  // A second start while running is still answered ok.
  EXPECT_EQ(invoke(hook(), "start_audio_capture"), "ok:null");  // already running

  // A different source restarts the running pipeline, the same one does not.
  before = starts();
  EXPECT_EQ(invoke(hook(), "set_audio_source_cmd", "{source: 'mic'}"), "ok:null");
  ASSERT_TRUE(eventually([&] { return starts() == before + 1; }));
  // The start line must end with the new source name.
  EXPECT_NE(program_->output().find(std::string(START_LINE) + "mic\n"), std::string::npos);
  EXPECT_EQ(invoke(hook(), "set_audio_source_cmd", "{source: 'mic'}"), "ok:null");

  EXPECT_EQ(invoke(hook(), "set_asr_language", "{language: 'ja'}"), "ok:null");
  EXPECT_EQ(invoke(hook(), "set_asr_language", "{language: null}"), "ok:null");
  EXPECT_EQ(invoke(hook(), "set_asr_language", "{}"), "ok:null");
  // A present key of the wrong type is rejected, while null and an absent key both clear the
  // language.
  EXPECT_EQ(invoke(hook(), "set_asr_language", "{language: 7}"),
            rejected(invalid_args_error("set_asr_language", "language",
                                        "invalid type: number, expected a string or null")));
  EXPECT_EQ(invoke(hook(), "set_target_language", "{language: 'english'}"), "ok:null");
  EXPECT_EQ(invoke(hook(), "set_target_language", "{language: null}"), "ok:null");

  // The model list in its key order; base is current before anything is chosen.
  json listed = models();
  // No model file exists yet because this home's models directory is empty and the host answers
  // 404 to everything.
  ASSERT_EQ(listed.size(), 4u);
  for (const auto& m : listed) {
    EXPECT_EQ(m["keys"], json({"id", "name", "description", "size_mb", "exists", "is_current"}));
    EXPECT_EQ(m["exists"], false);
  }
  EXPECT_EQ(current_models(), std::vector<std::string>{"base"});

  // Choosing a model always restarts, even the same one again.
  for (const char* id : {"tiny", "tiny"}) {
    before = starts();
    EXPECT_EQ(invoke(hook(), "set_asr_model", std::string("{modelName: '") + id + "'}"), "ok:null");
    EXPECT_TRUE(eventually([&] { return starts() == before + 1; })) << program_->output();
  }
  EXPECT_EQ(current_models(), std::vector<std::string>{"tiny"});

  // Bad arguments change nothing: the model stays and the pipeline is not restarted. An id that
  // names no speech model is one.
  before = starts();
  // An id shaped like a path is refused with the same message as an id the program does not know.
  EXPECT_EQ(invoke(hook(), "set_asr_model", "{modelName: '../models/ggml-base'}"),
            rejected("未知模型编号: ../models/ggml-base"));
  EXPECT_EQ(invoke(hook(), "set_asr_model", "{}"),
            rejected(missing_key_error("set_asr_model", "modelName")));
  // No payload at all is reported as the same missing key as an empty object.
  EXPECT_EQ(invoke(hook(), "set_asr_model"),
            rejected(missing_key_error("set_asr_model", "modelName")));
  EXPECT_EQ(invoke(hook(), "set_asr_model", "{modelName: ['small']}"),
            rejected(invalid_args_error("set_asr_model", "modelName",
                                        "invalid type: array, expected a string")));
  EXPECT_EQ(invoke(hook(), "set_audio_source_cmd", "{source: 1}"),
            rejected(invalid_args_error("set_audio_source_cmd", "source",
                                        "invalid type: number, expected a string")));
  // Long enough for a restart to have printed its start line, so an unchanged count shows no
  // restart happened.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(starts(), before) << program_->output();
  EXPECT_EQ(current_models(), std::vector<std::string>{"tiny"});

  // Names are matched exactly; the shell answers the near misses.
  for (const char* name : {"Toggle_pause", "TOGGLE_PAUSE", "Set_asr_model"}) {
    // The payload fits set_asr_model, so only the name's case can be why these are refused.
    EXPECT_EQ(invoke(hook(), name, "{modelName: 'small'}"),
              rejected(command_not_found_error(name)));
  }
  EXPECT_EQ(starts(), before);
  // Answering true proves the pause was still false, so none of the near misses reached
  // toggle_pause.
  EXPECT_EQ(invoke(hook(), "toggle_pause"), "ok:true") << "the near misses did not flip it";
  EXPECT_EQ(invoke(hook(), "toggle_pause"), "ok:false");

  EXPECT_EQ(invoke(hook(), "frontend_log", "{msg: '页面日志 line'}"), "ok:null");
  EXPECT_EQ(invoke(hook(), "frontend_log", "{}"),
            rejected(missing_key_error("frontend_log", "msg")));
  // The message reaches the log file with the "[ui] " prefix and its non-ASCII text intact.
  EXPECT_NE(read_file(home_.log_file()).find("[ui] 页面日志 line\n"), std::string::npos);
}

TEST_F(ProgramTest, FoldersLinksAndTranslation) {
  // A generated translation model on the program's own model path: cat → chat, dog → chien.
  fs::create_directories(home_.models());
  // Copied before start() so the program finds the model on its own model path when it starts.
  fs::copy(test_data_dir() / "marian" / "cat-chat", home_.models() / "opus-mt-en-fr",
           fs::copy_options::recursive);
  start();
  if (HasFatalFailure()) return;

  const std::string dir = home_.transcripts().string();
  // Asking for the directory creates it, which the next assertion checks.
  EXPECT_EQ(invoke(hook(), "get_transcripts_dir"), "ok:" + quoted(dir));
  ASSERT_TRUE(fs::is_directory(home_.transcripts()));
  // Removed so that open_transcripts_folder has to create it again.
  fs::remove_all(home_.transcripts());
  EXPECT_EQ(invoke(hook(), "open_transcripts_folder"), "ok:" + quoted(dir));
  EXPECT_TRUE(fs::is_directory(home_.transcripts())) << "created again";
  EXPECT_EQ(invoke(hook(), "open_url", "{url: 'https://example.invalid/guide?q=1'}"), "ok:null");
  EXPECT_EQ(invoke(hook(), "open_url", "{}"), rejected(missing_key_error("open_url", "url")));
  // The opener runs outside the program, so its log is polled until both the folder and the link
  // appear.
  ASSERT_TRUE(eventually([&] {
    const std::string o = read_file(home_.opened_log());
    return o.find(dir + "\n") != std::string::npos && o.find("guide?q=1") != std::string::npos;
  })) << read_file(home_.opened_log());
  // Nothing but a link of the link schemes reaches the opener: no file, program or folder.
  for (const std::string& url :
       {std::string("velamor-nothing:x"), std::string("file:///etc/hostname"),
        std::string("/usr/bin/xterm"), dir}) {
    // The directory path itself is among these, so a rejected folder path must not reach the
    // opener even though open_transcripts_folder may.
    EXPECT_EQ(invoke(hook(), "open_url", "{url: " + quoted(url) + "}"),
              rejected("不支持打开该链接（仅限 http、https、mailto、tel）"))
        << url;
  }
  std::this_thread::sleep_for(500ms);
  const std::string opened = read_file(home_.opened_log());
  // Exactly once: only open_transcripts_folder put the folder there, not the rejected folder path.
  EXPECT_EQ(count_of(opened, dir + "\n"), 1u) << opened;
  EXPECT_EQ(opened.find("velamor-nothing"), std::string::npos) << opened;
  EXPECT_EQ(opened.find("/etc/hostname"), std::string::npos) << opened;
  EXPECT_EQ(opened.find("xterm"), std::string::npos) << opened;

  EXPECT_EQ(
      invoke(hook(), "manual_translate", "{text: 'cat dog', srcLang: 'en', tgtLang: 'fra_Latn'}"),
      "ok:\"chat chien\"");
  // Source and target in the same language give the text back trimmed, with no model involved.
  EXPECT_EQ(
      invoke(hook(), "manual_translate", "{text: ' 你好 ', srcLang: 'zh', tgtLang: 'zho_Hans'}"),
      "ok:\"你好\"");
  EXPECT_EQ(
      invoke(hook(), "manual_translate", "{text: 'hello', srcLang: 'en', tgtLang: 'jpn_Jpan'}"),
      rejected("暂不支持 en → ja 的离线翻译"));
  // Both srcLang and tgtLang are missing, and the error names srcLang.
  EXPECT_EQ(invoke(hook(), "manual_translate", "{text: 'cat'}"),
            rejected(missing_key_error("manual_translate", "srcLang")));
  // About 3900 characters, far past the model's 512 positions: translated sentence by sentence.
  std::string long_translation;
  // Builds the expected output: sentence i of "cat dog i." becomes "chat chien i.", joined by
  // single spaces, for example "chat chien 1. chat chien 2." for the first two.
  for (int i = 1; i <= 300; ++i) {
    long_translation += (i > 1 ? " " : "") + std::string("chat chien ") + std::to_string(i) + ".";
  }
  EXPECT_EQ(invoke(hook(), "manual_translate",
                   "{text: Array.from({length: 300}, (_, i) => `cat dog ${i + 1}.`).join(' '),"
                   " srcLang: 'en', tgtLang: 'fra_Latn'}"),
            "ok:" + nlohmann::json(long_translation).dump());

  // A text past the limit is refused at once, and the calls behind it on the one ordered
  // thread are answered right after it.
  EXPECT_EQ(invoke(hook(), "manual_translate",
                   "{text: '字'.repeat(5000), srcLang: 'zh', tgtLang: 'zho_Hans'}"),
            "ok:" + nlohmann::json(repeated("字", 5000)).dump());
  // The text is 'cat dog ' times 25000, that is 200000 characters, far past the limit; the final
  // toggle_pause puts the pause state back to unpaused.
  auto both = hook().eval(
      "const b = window.__VELAMOR__;"
      "const long = b.invoke('manual_translate',"
      "  {text: 'cat dog '.repeat(25000), srcLang: 'en', tgtLang: 'fra_Latn'})"
      "  .then((v) => 'ok:' + v, (e) => 'err:' + e);"
      "const pause = b.invoke('toggle_pause');"
      "const answers = [await long, String(await pause)];"
      "await b.invoke('toggle_pause');"
      "return answers;");
  ASSERT_TRUE(both.ok()) << both.error();
  // The error is reported as a string and the pause answer is the new state.
  EXPECT_EQ(both.value(), json({"err:文本过长（超过 5000 字），请分段翻译", "true"}));
}

TEST_F(ProgramTest, DownloadsInFlightAreAnsweredIndependently) {
  start();
  if (HasFatalFailure()) return;
  // tiny takes a while; small arrives at once.
  g_host->set_rules(json::array({speech_model_rule(0, MODEL_PATH + "ggml-tiny.bin", 1'300'000,
                                                   {{"piece", 50'000}, {"delay_ms", 60}}),
                                 speech_model_rule(0, MODEL_PATH + "ggml-small.bin", 1'100'000)}));
  // Cleared again after the new rules so the log holds only the requests this test makes.
  g_host->clear_log();
  // True once the host has logged a request for exactly this file under MODEL_PATH.
  auto asked_for = [&](const std::string& file) {
    for (const auto& entry : g_host->log()) {
      if (entry["path"] == MODEL_PATH + file) return true;
    }
    return false;
  };
  // Answers are kept on the page in window.answers, each tagged with its id, since the promises
  // settle long after this eval returns.
  ASSERT_TRUE(hook()
                  .eval(R"(
    window.answers = [];
    const note = (id) => [v => answers.push([id, 'ok', v]), e => answers.push([id, 'err', e])];
    window.__VELAMOR__.invoke('download_model', {modelId: 'tiny'}).then(...note('tiny'));
    return null;)")
                  .ok());
  // Only once tiny is in flight are the other calls sent, so the slow download overlaps all of
  // them.
  ASSERT_TRUE(eventually([&] { return asked_for("ggml-tiny.bin"); })) << program_->output();
  ASSERT_TRUE(hook()
                  .eval(R"(
    const note = (id) => [v => answers.push([id, 'ok', v]), e => answers.push([id, 'err', e])];
    window.__VELAMOR__.invoke('download_model', {modelId: 'small'}).then(...note('small'));
    window.__VELAMOR__.invoke('download_model', {modelId: 'medium'}).then(...note('medium'));
    window.__VELAMOR__.invoke('download_model', {}).then(...note('none'));
    return null;)")
                  .ok());
  // Up to 30 seconds for all four answers, since tiny is served in delayed pieces.
  ASSERT_TRUE(eventually([&] { return page_value("answers.length") == 4; }, 30s))
      << program_->output();
  json answers = page_value("answers");
  // The argument error and the unknown id first, then the quick download, then the slow one.
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[3], json({"tiny", "ok", "模型 ggml-tiny.bin 下载成功并已就绪（1 MB）"}));
  EXPECT_EQ(answers[2], json({"small", "ok", "模型 ggml-small.bin 下载成功并已就绪（1 MB）"}));
  // The two that fail at once, in either order.
  const json first_two = {answers[0], answers[1]};
  const json medium = {"medium", "err", "未知模型编号: medium"};
  const json none = {"none", "err", missing_key_error("download_model", "modelId")};
  EXPECT_TRUE(first_two == json({medium, none}) || first_two == json({none, medium})) << answers;
  // The files on disk have the full byte counts the rules served.
  EXPECT_EQ(fs::file_size(home_.models() / "ggml-tiny.bin"), 1'300'000u);
  EXPECT_EQ(fs::file_size(home_.models() / "ggml-small.bin"), 1'100'000u);

  // Both files are seen now; the last download to finish is the current model.
  json listed = models();
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[1]["exists"], true);
  EXPECT_EQ(listed[2]["exists"], true);
  EXPECT_EQ(current_models(), std::vector<std::string>{"tiny"});
  EXPECT_EQ(invoke(hook(), "check_and_auto_download_model"),
            R"(ok:{"has_model":true,"current_model_id":"small","auto_downloading":false})");
}

TEST_F(ProgramTest, ClipboardHoldsWhatWasCopied) {
  start();
  if (HasFatalFailure()) return;
  std::string big;
  // Grows line by line until the text is at least 1,000,000 bytes.
  for (int i = 0; big.size() < 1'000'000; ++i) big += "第" + std::to_string(i) + "行 line\n";
  for (const std::string& text : {std::string("中文剪贴板 测试 😀 \"q\""), std::string(), big}) {
    // Traced by size, so a failure shows which of the three texts it was without printing a
    // megabyte.
    SCOPED_TRACE(text.size());
    // The text is stored on the page and the payload names it, so the large text passes into the
    // page only once, as a quoted literal.
    ASSERT_TRUE(hook().eval("window.clip = " + quoted(text) + "; return null;").ok());
    EXPECT_EQ(invoke(hook(), "copy_to_clipboard", "{text: clip}"), "ok:null");
    auto read =
        run_command({"xclip", "-o", "-selection", "clipboard"}, {{"DISPLAY", g_display->name()}});
    if (text.empty()) {
      // xclip reports an empty selection as a failure; either way nothing is left of before.
      EXPECT_TRUE(!read.ok() || read.value().empty()) << read.value().size();
      continue;
    }
    ASSERT_TRUE(read.ok()) << read.error();
    // Sizes are compared first, and the content through EXPECT_TRUE, so a mismatch is reported
    // without dumping both texts.
    EXPECT_EQ(read.value().size(), text.size());
    EXPECT_TRUE(read.value() == text);
  }
  EXPECT_EQ(invoke(hook(), "copy_to_clipboard", "{text: null}"),
            rejected(invalid_args_error("copy_to_clipboard", "text",
                                        "invalid type: null, expected a string")));
}

// ---------------------------------------------------------------------------------------
// The window commands on the X window.

TEST_F(ProgramTest, ResizePinAndMinimise) {
  start();
  if (HasFatalFailure()) return;
  EXPECT_EQ(invoke(hook(), "resize_window", "{width: 640, height: 360}"), "ok:null");
  ASSERT_TRUE(eventually([&] { return geometry().width == 640 && geometry().height == 360; }));
  EXPECT_EQ(invoke(hook(), "resize_window", "{width: 780, height: 300}"), "ok:null");
  ASSERT_TRUE(eventually([&] { return geometry().width == 780 && geometry().height == 300; }));

  // A bad argument leaves the size as it is.
  EXPECT_EQ(invoke(hook(), "resize_window", "{width: '500', height: 400}"),
            rejected(invalid_args_error("resize_window", "width",
                                        "invalid type: string, expected a number")));
  EXPECT_EQ(invoke(hook(), "resize_window", "{width: 500}"),
            rejected(missing_key_error("resize_window", "height")));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(geometry().width, 780);
  EXPECT_EQ(geometry().height, 300);

  // The window must start without the above state for the later checks to mean anything.
  ASSERT_EQ(property("_NET_WM_STATE").find("_NET_WM_STATE_ABOVE"), std::string::npos);
  EXPECT_EQ(invoke(hook(), "set_always_on_top", "{alwaysOnTop: 'true'}"),
            rejected(invalid_args_error("set_always_on_top", "alwaysOnTop",
                                        "invalid type: string, expected a boolean")));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(property("_NET_WM_STATE").find("_NET_WM_STATE_ABOVE"), std::string::npos);
  EXPECT_EQ(invoke(hook(), "set_always_on_top", "{alwaysOnTop: true}"), "ok:null");
  // Setting the same state twice is still answered ok.
  EXPECT_EQ(invoke(hook(), "set_always_on_top", "{alwaysOnTop: true}"), "ok:null");
  ASSERT_TRUE(eventually([&] {
    return property("_NET_WM_STATE").find("_NET_WM_STATE_ABOVE") != std::string::npos;
  })) << property("_NET_WM_STATE");
  EXPECT_EQ(invoke(hook(), "set_always_on_top", "{alwaysOnTop: false}"), "ok:null");
  ASSERT_TRUE(eventually(
      [&] { return property("_NET_WM_STATE").find("_NET_WM_STATE_ABOVE") == std::string::npos; }));

  EXPECT_EQ(invoke(hook(), "minimize_window"), "ok:null");
  // Minimising shows in the window's WM_STATE as Iconic.
  ASSERT_TRUE(eventually([&] { return property("WM_STATE").find("Iconic") != std::string::npos; }))
      << property("WM_STATE");
}

TEST_F(ProgramTest, StartDragFollowsTheHeldButton) {
  start();
  if (HasFatalFailure()) return;
  // A layer over the page that is no drag region, so that only the command can move the window.
  ASSERT_TRUE(hook()
                  .eval(R"(
    const layer = document.createElement('div');
    layer.id = 'no-drag-layer';
    layer.style.cssText = 'position:fixed;inset:0;z-index:2147483647;background:transparent';
    layer.addEventListener('mousedown', e => e.stopPropagation(), true);
    document.body.appendChild(layer);
    return null;)")
                  .ok());
  const XGeometry start_at = geometry();
  // With no button held the command is refused.
  EXPECT_EQ(invoke(hook(), "start_drag"),
            rejected("cannot start dragging: no mouse button is held"));

  // A point 200 by 150 inside the window's top-left corner, where the layer is.
  const int x = start_at.x + 200, y = start_at.y + 150;
  xdotool({"mousemove", std::to_string(x), std::to_string(y)});
  xdotool({"mousedown", "1"});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(geometry().x, start_at.x) << "a press on the layer moves nothing";
  EXPECT_EQ(invoke(hook(), "start_drag"), "ok:null");
  // Five steps of 24 by 16 pixels move the pointer 120 by 80 in all, which is the offset the
  // window is expected to follow within 12 pixels.
  for (int step = 1; step <= 5; ++step) {
    xdotool({"mousemove", std::to_string(x + 24 * step), std::to_string(y + 16 * step)});
    std::this_thread::sleep_for(50ms);
  }
  xdotool({"mouseup", "1"});
  ASSERT_TRUE(eventually([&] { return geometry().x != start_at.x; })) << program_->output();
  const XGeometry moved = geometry();
  EXPECT_NEAR(moved.x - start_at.x, 120, 12);
  EXPECT_NEAR(moved.y - start_at.y, 80, 12);
}

TEST_F(ProgramTest, CloseAppEndsTheProgram) {
  start();
  if (HasFatalFailure()) return;
  // The answer may or may not make it back before the window is gone.
  (void)hook().request(
      {{"op", "eval"}, {"script", "window.__VELAMOR__.invoke('close_app'); return null;"}});
  // The program must end by itself within 15 seconds and with exit status 0.
  auto status = program_->wait_exit(15s);
  ASSERT_TRUE(status.has_value()) << "closing the window did not end the program";
  EXPECT_EQ(*status, 0) << program_->output();
}

}  // namespace
}  // namespace velamor::testing
