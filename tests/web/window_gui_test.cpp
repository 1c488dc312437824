// The embedded page in the real program's web view under Xvfb (with openbox): the first-run
// guide, native events reaching the streams, the settings button sizing the X window, the pause
// and copy keys, exports landing in the download folder, and screenshots of the real window.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "program_harness.h"
#include "support/generated_models.h"
#include "support/test_env.h"

namespace velamor::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const auto* const DISPLAY_ENV = add_shared_display();

// A home of the program's own: empty page storage, a download folder, a speech model in place
// (so that the status line says the program listens), and model hosts that refuse every
// connection, so nothing leaves the machine.
struct ProgramHome {
  // Every path the program is pointed at (config, data, downloads) lives under this directory,
  // which is created once for the shared program and never reset between tests.
  TempDir root{"velamor-web-gui"};
  fs::path downloads() const { return root.path() / "Downloads"; }

  ProgramHome() {
    // The XDG user-dirs file points the download folder at root/Downloads, so exports land where
    // the tests can read them; it is written before the program starts.
    write_file(root.path() / "config" / "user-dirs.dirs",
               "XDG_DOWNLOAD_DIR=\"" + downloads().string() + "\"\n");
    fs::create_directories(downloads());
    // The speech model is linked in rather than copied; create_symlink throws if the link already
    // exists, so this constructor must run only once per directory.
    const fs::path models = root.path() / "data" / "com.kestrow.sonterra" / "models";
    fs::create_directories(models);
    fs::create_symlink(generated_whisper_model(), models / "ggml-base.bin");
  }

  // Builds fresh options on each call from the same root, so a restarted program sees the same
  // config, models and download folder.
  ProgramOptions options() const {
    ProgramOptions o{velamor_executable()};
    o.working_dir = root.path();
    o.env = own_home_env(g_display->name(), root.path());
    add_model_hosts_env(o.env, "http://127.0.0.1:1", "http://127.0.0.1:1");
    return o;
  }
};

// Home and program are shared across the tests in this file, so page state such as stream
// contents, pause and localStorage carries from one test to the next.
class PageWindow : public SharedProgramSuite<ProgramHome> {
 protected:
  // The value of a page expression, or null when the hook fails.
  json value(const std::string& expression) {
    // The expression is wrapped in "return …;", so it must be a single JavaScript expression. A
    // failed hook records a non-fatal failure and yields null, so the caller's comparison fails
    // instead of aborting.
    auto r = hook().eval("return " + expression + ";");
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r.value() : json();
  }
  std::string text(const std::string& selector) {
    // Optional chaining turns a missing element into null. The "<missing …>" placeholder then
    // never equals an expected text, and the failure message names the selector.
    json v = value("document.querySelector(" + quoted(selector) + ")?.textContent ?? null");
    return v.is_string() ? v.get<std::string>() : "<missing " + selector + ">";
  }
  void click(const std::string& selector) {
    // There is no null check: a missing element throws in the page and the eval fails. The fatal
    // assertion returns only from this helper, so the test body carries on.
    auto r = hook().eval("document.querySelector(" + quoted(selector) + ").click(); return null;");
    ASSERT_TRUE(r.ok()) << r.error();
  }
  bool visible(const std::string& selector) {
    // getClientRects is empty for display:none and for detached elements, and !! turns a null
    // element into false. Either way the element counts as not visible.
    return value("(() => { const e = document.querySelector(" + quoted(selector) +
                 "); return !!e && e.getClientRects().length > 0; })()") == json(true);
  }
  XGeometry geometry() {
    auto g = x_window_geometry(g_display->name(), program_->xid());
    // On failure an empty XGeometry is returned, so sized() keeps polling instead of reading a
    // stale size.
    return g.ok() ? g.value() : XGeometry{};
  }
  // Only the X server's view of the window is checked here, not the page's innerHeight, which may
  // lag; the export test waits for innerHeight separately.
  bool sized(int width, int height) {
    return eventually([&] {
      auto g = geometry();
      return g.viewable && g.width == width && g.height == height;
    });
  }
  void keys(const std::string& combo) {
    // Keys go to whichever window has focus, so callers run focus_window() first; --clearmodifiers
    // releases held modifiers while the key is sent.
    auto done = run_command({"xdotool", "key", "--clearmodifiers", combo},
                            {{"DISPLAY", g_display->name()}});
    ASSERT_TRUE(done.ok()) << done.error();
  }
  void focus_window() {
    // --sync makes xdotool wait until the window is really active, so the next key cannot go to
    // another window.
    auto done =
        run_command({"xdotool", "windowactivate", "--sync", std::to_string(program_->xid())},
                    {{"DISPLAY", g_display->name()}});
    ASSERT_TRUE(done.ok()) << done.error();
  }
  // The real window as the X server shows it.
  void screenshot(const std::string& name) {
    // The page is settled first, so the capture does not catch a half-drawn frame.
    ASSERT_TRUE(hook().eval(SETTLE_PAGE_SCRIPT).ok());
    const fs::path file = screenshot_dir() / ("window-" + name + ".png");
    auto g = geometry();
    auto drawn = capture_window(g_display->name(), g, file);
    EXPECT_TRUE(drawn.ok()) << name << ": the window stayed blank";
    // ImageMagick's identify prints width and height. They must equal the X geometry, so the PNG
    // covers the whole window, uncropped.
    auto identify = run_command({"identify", "-format", "%w %h", file.string()});
    ASSERT_TRUE(identify.ok()) << identify.error();
    EXPECT_EQ(identify.value(), std::to_string(g.width) + " " + std::to_string(g.height));
  }
  void emit(const std::string& event, const json& payload) {
    auto r = hook().emit(event, payload);
    ASSERT_TRUE(r.ok()) << r.error();
  }
};

// The tests below run in this order against one running program.

TEST_F(PageWindow, FirstStartShowsTheGuideOverTheBar) {
  // The page is served from the program's own scheme, not from a file path or a network host.
  EXPECT_EQ(value("location.href"), "velamor://localhost/index.html");
  // 780x300 is the window's size with no panel open; the settings panel makes it 780x480.
  ASSERT_TRUE(sized(780, 300)) << program_->output();
  EXPECT_EQ(value("document.getElementById('view-translator').classList.contains('hidden')"),
            json(false));
  // The guide appears because the home starts with empty page storage.
  ASSERT_TRUE(eventually([&] { return visible("#onboarding-modal"); }));
  EXPECT_EQ(text("#onboarding-hw-accel"), "硬件加速已唤醒（AVX2 / SIMD 多核并行推理引擎）");
  EXPECT_EQ(text("#orig-placeholder"), "等待语音输入，将在此显示。。。");
  EXPECT_EQ(text("#original-tag"), "听·自");
  screenshot("guide");
  // Two clicks on next reach the third step, the only one where the finish button shows.
  click("#btn-onboarding-next");
  click("#btn-onboarding-next");
  EXPECT_TRUE(visible("#btn-onboarding-finish"));
  screenshot("guide-step-3");
  click("#btn-onboarding-finish");
  EXPECT_FALSE(visible("#onboarding-modal"));
  // localStorage keeps strings, so the stored flag is the string "true", not a boolean.
  EXPECT_EQ(value("localStorage.getItem('vela_onboarding_completed')"), "true");
  // The start-up calls reached the native side: the model list came back from the catalogue.
  click("#btn-settings");
  const std::string ids =
      "Array.from(document.querySelectorAll('#model-options-list .model-card'))"
      ".map(c => c.dataset.modelId).join()";
  // The catalogue's ids arrive asynchronously after the panel opens, hence the polling; the order
  // of the cards is part of the expectation.
  EXPECT_TRUE(eventually([&] { return value(ids) == json("base,tiny,small,turbo"); }))
      << value(ids);
  click("#btn-close-settings");
  ASSERT_TRUE(sized(780, 300));
  // Any output line tagged "[ui] JS " fails the test; the whole output is printed so the line can
  // be found.
  EXPECT_EQ(program_->output().find("[ui] JS "), std::string::npos) << program_->output();
}

// Ids 41–43 stay in the page; later tests copy and export them.
TEST_F(PageWindow, NativeEventsFillBothStreams) {
  emit("transcription",
       {{"id", 41}, {"text", "Good morning, everyone."}, {"language", "en"}, {"is_final", true}});
  // Markup in a sentence must show as literal text. The check on img elements below proves that no
  // element was built from it.
  emit("transcription", {{"id", 42},
                         {"text", "<img src=x onerror=alert(1)> is plain text"},
                         {"language", "en"},
                         {"is_final", true}});
  // The translation for 42 arrives before the one for 41. The stream is still expected in id order
  // (41, then 42), while the clipboard copy below keeps arrival order.
  emit("translation-result", {{"id", 42},
                              {"original", ""},
                              {"translated", "这是纯文本。"},
                              {"src_lang", "en"},
                              {"tgt_lang", "zho_Hans"},
                              {"is_final", true},
                              {"same_lang", false}});
  emit("translation-result", {{"id", 41},
                              {"original", ""},
                              {"translated", "大家早上好。"},
                              {"src_lang", "en"},
                              {"tgt_lang", "zho_Hans"},
                              {"is_final", true},
                              {"same_lang", false}});
  // is_final false makes 43 a live interim span. It is left open so the pause test can check that
  // it is dropped.
  emit("transcription",
       {{"id", 43}, {"text", "Let us look at the"}, {"language", "en"}, {"is_final", false}});
  ASSERT_TRUE(eventually([&] {
    return value(
               "Array.from(document.querySelectorAll('#trans-stream-text span'))"
               ".map(s => s.textContent).join('|')") == json("大家早上好。|这是纯文本。");
  })) << value("document.getElementById('trans-stream-text').innerHTML").dump();
  // The class names are part of the contract: history for final sentences, live interim-stream for
  // the open one.
  EXPECT_EQ(value("Array.from(document.querySelectorAll('#orig-stream-text span'))"
                  ".map(s => s.className + ':' + s.textContent).join('|')"),
            "sub-sentence history:Good morning, everyone.|"
            "sub-sentence history:<img src=x onerror=alert(1)> is plain text|"
            "sub-sentence live interim-stream:Let us look at the");
  EXPECT_EQ(value("document.querySelectorAll('#orig-stream-text img').length"), json(0));
  // The tags follow the event languages: en in the original, zho_Hans as the target.
  EXPECT_EQ(text("#original-tag"), "听·英");
  EXPECT_EQ(text("#translated-tag"), "译·中");
  // The mic level payload is a bare number, not an object.
  emit("mic-volume", 0.2);
  screenshot("streams");
}

TEST_F(PageWindow, TheSettingsButtonSizesTheWindow) {
  ASSERT_TRUE(sized(780, 300));
  click("#btn-settings");
  ASSERT_TRUE(sized(780, 480)) << program_->output();
  // Each tab button's data-tab equals the id of the pane it reveals, so the same string drives the
  // click and the visibility check.
  for (const char* tab : {"tab-appearance", "tab-engine", "tab-hotkeys", "tab-data-about"}) {
    click(std::string(".settings-tab-btn[data-tab=") + tab + "]");
    EXPECT_TRUE(visible(std::string("#") + tab));
    screenshot(std::string("settings-") + tab);
  }
  click("#btn-close-settings");
  ASSERT_TRUE(sized(780, 300)) << program_->output();
}

TEST_F(PageWindow, KeysPauseAndCopyInTheRealWindow) {
  focus_window();
  // Space toggles the pause only when the X window has focus, hence the focus_window() call just
  // before.
  keys("space");
  ASSERT_TRUE(eventually([&] { return text("#status-tip") == "已暂停"; }));
  // The pause cut the utterance being spoken off: its preview goes with it.
  EXPECT_EQ(value("document.querySelectorAll('#orig-stream-text .interim-stream').length"),
            json(0));
  // A final sentence sent while paused must never reach the stream.
  emit("transcription",
       {{"id", 44}, {"text", "dropped while paused"}, {"language", "en"}, {"is_final", true}});
  // An absence cannot be polled for, so the test waits a fixed time before checking.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(value("document.getElementById('orig-stream-text').textContent.includes('dropped')"),
            json(false));
  // Presses closer than the pause button's guard interval are ignored, so the test waits before
  // resuming.
  std::this_thread::sleep_for(300ms);  // past the pause button's guard
  keys("space");
  ASSERT_TRUE(eventually([&] { return text("#status-tip") == "实时聆听"; }));

  keys("ctrl+shift+c");
  // The originals of 41 and 42, a blank line, then the translations in arrival order (42, 41). The
  // interim 43 and the dropped 44 are absent.
  const std::string whole =
      "【听到的外语】\nGood morning, everyone.\n<img src=x onerror=alert(1)> is plain text\n"
      "\n【翻译的中文】\n这是纯文本。\n大家早上好。\n";
  ASSERT_TRUE(eventually([&] {
    auto clip =
        run_command({"xclip", "-o", "-selection", "clipboard"}, {{"DISPLAY", g_display->name()}});
    return clip.ok() && clip.value() == whole;
  })) << program_->output();
  EXPECT_EQ(text("#toast-text"), "✓ 全部双语记录已复制到剪贴板");

  // Escape travels through X like the other keys, so the window needs focus again after the
  // clipboard check.
  focus_window();
  click("#btn-settings");
  ASSERT_TRUE(sized(780, 480));
  // Escape closes the panel, and the window shrinks back to its bar size.
  keys("Escape");
  ASSERT_TRUE(sized(780, 300));
  EXPECT_FALSE(visible("#settings-panel"));
}

TEST_F(PageWindow, ExportsLandInTheDownloadFolder) {
  click("#btn-settings");
  ASSERT_TRUE(sized(780, 480));
  // The report records the page's viewport, so the export waits until innerHeight matches the
  // taller window.
  ASSERT_TRUE(eventually([&] { return value("innerHeight") == json(480); }));
  click(".settings-tab-btn[data-tab=tab-data-about]");
  click("#btn-export-diagnostics");
  const fs::path report = home_->downloads() / "Vela_Diagnostic_Report.txt";
  // The report's closing line is polled for, so a half-written file is never read.
  ASSERT_TRUE(eventually([&] {
    return read_file(report).find("请将此报告随附发送至技术支持邮箱或工单系统") !=
           std::string::npos;
  })) << program_->output();
  const std::string content = read_file(report);
  // rfind(…, 0) == 0 is a starts-with test: 66 '=' characters, a newline, then the title line.
  EXPECT_EQ(content.rfind(std::string(66, '=') + "\nVelamor · 商业技术诊断与环境报告\n", 0), 0u)
      << content;
  EXPECT_NE(content.find("- Audio Listener Init: true"), std::string::npos) << content;
  EXPECT_NE(content.find("屏幕尺寸与 DPR: 780x480 @ 1x"), std::string::npos) << content;
  // The version the build put into the embedded page.
  EXPECT_NE(content.find("产品版本: v" VELAMOR_PROJECT_VERSION "\n"), std::string::npos) << content;
  EXPECT_EQ(text(".about-version"), "v" VELAMOR_PROJECT_VERSION);

  click("#btn-export-txt");
  fs::path transcript;
  ASSERT_TRUE(eventually([&] {
    // The transcript's name carries an 8-digit date and a 6-digit time, so the folder is scanned.
    // Its closing text must also be present before the file counts as written.
    for (const auto& entry : fs::directory_iterator(home_->downloads())) {
      const std::string name = entry.path().filename().string();
      if (std::regex_match(name, std::regex(R"(Vela_Meeting_Transcript_\d{8}_\d{6}\.txt)")) &&
          read_file(entry.path()).find("保护商业隐私与数据安全") != std::string::npos) {
        transcript = entry.path();
        return true;
      }
    }
    return false;
  })) << program_->output();
  const std::string meeting = read_file(transcript);
  EXPECT_NE(meeting.find("【听到的外语实录全文】\n" + std::string(66, '-') +
                         "\nGood morning, everyone.\n<img src=x onerror=alert(1)> is plain "
                         "text\n\n"),
            std::string::npos)
      << meeting;
  // The open interim sentence is left out of the export.
  EXPECT_EQ(meeting.find("Let us look at the"), std::string::npos) << meeting;
  EXPECT_NE(meeting.find("\n这是纯文本。\n大家早上好。\n"), std::string::npos) << meeting;

  // A second export never overwrites the first.
  click("#btn-export-diagnostics");
  ASSERT_TRUE(eventually(
      [&] { return fs::exists(home_->downloads() / "Vela_Diagnostic_Report (1).txt"); }));
  click("#btn-close-settings");
}

// What the stylesheet promises, read from WebKit's own computed style: the Chromium suite
// cannot see where the engines differ (a shorthand WebKit drops, a prefixed property).
TEST_F(PageWindow, TheStreamsAndPanelsLookAsTheStylesheetSaysInWebKit) {
  // Sentence 46 is final but gets no translation, and 47 stays interim, so the pending and interim
  // styles both have an element to read.
  emit("transcription",
       {{"id", 46}, {"text", "Pending one."}, {"language", "en"}, {"is_final", true}});
  emit("transcription",
       {{"id", 47}, {"text", "still being said"}, {"language", "en"}, {"is_final", false}});
  ASSERT_TRUE(eventually([&] { return visible("#orig-stream-text .interim-stream"); }));
  click("#btn-settings");
  ASSERT_TRUE(eventually([&] { return visible("#settings-panel"); }));
  // getComputedStyle is called with the pseudo argument, which lets ::selection be read like any
  // other element.
  const json got = value(R"((() => {
    const style = (selector, pseudo) => getComputedStyle(document.querySelector(selector), pseudo);
    // Lengths to two decimals: WebKit writes 29.45px as 29.450001px.
    const pick = (selector, names, pseudo) => {
      const s = style(selector, pseudo);
      return Object.fromEntries(names.map((n) => {
        const v = s.getPropertyValue(n);
        return [n, n === 'line-height' ? parseFloat(v).toFixed(2) + 'px' : v];
      }));
    };
    const orig = '#orig-stream-text > span';
    return {
      interim: pick('.interim-stream', ['text-decoration-line', 'text-decoration-style',
          'text-decoration-color', 'text-decoration-thickness', 'opacity', 'font-style']),
      history: pick(orig + '.history', ['opacity', 'font-size', 'line-height', 'color']),
      translated: pick('#trans-stream-text > .trans.history', ['opacity', 'font-size',
          'font-weight', 'line-height', 'color']),
      pending: pick('.stream-pending-span', ['opacity', 'font-style', 'font-weight']),
      selection: pick('#orig-stream-text > span', ['background-color'], '::selection'),
      bar: pick('#floating-bar', ['background-color', '-webkit-backdrop-filter']),
      settings: pick('#settings-panel', ['background-color', '-webkit-backdrop-filter',
          'z-index']),
      toast: pick('#toast-notice', ['pointer-events', 'z-index']),
      body: pick('body', ['-webkit-user-select']),
      stream: pick('#orig-stream-text', ['-webkit-user-select']),
    };
  })())");
  const json want = {
      {"interim",
       {{"text-decoration-line", "underline"},
        {"text-decoration-style", "dashed"},
        {"text-decoration-color", "rgb(56, 189, 248)"},
        {"text-decoration-thickness", "1px"},
        {"opacity", "0.8"},
        {"font-style", "normal"}}},
      {"history",
       {{"opacity", "0.6"},
        {"font-size", "15px"},
        {"line-height", "23.25px"},
        {"color", "rgb(163, 174, 194)"}}},
      {"translated",
       {{"opacity", "0.6"},
        {"font-size", "19px"},
        {"font-weight", "600"},
        {"line-height", "29.45px"},
        {"color", "rgb(241, 245, 249)"}}},
      {"pending", {{"opacity", "0.45"}, {"font-style", "italic"}, {"font-weight", "400"}}},
      {"selection", {{"background-color", "rgba(56, 189, 248, 0.35)"}}},
      {"bar",
       {{"background-color", "rgba(14, 16, 22, 0.9)"}, {"-webkit-backdrop-filter", "blur(32px)"}}},
      {"settings",
       {{"background-color", "rgba(14, 16, 22, 0.97)"},
        {"-webkit-backdrop-filter", "blur(40px)"},
        {"z-index", "100"}}},
      {"toast", {{"pointer-events", "none"}, {"z-index", "1000"}}},
      {"body", {{"-webkit-user-select", "none"}}},
      {"stream", {{"-webkit-user-select", "text"}}},
  };
  // The whole map is compared at once, so one run shows every property that differs; dump(2)
  // indents it.
  EXPECT_EQ(got, want) << got.dump(2);
  click("#btn-close-settings");
  ASSERT_TRUE(sized(780, 300));
}

// Holding the key sends key repeats; one press is one toggle.
TEST_F(PageWindow, HoldingSpaceTogglesThePauseOnce) {
  // Relies on the previous test leaving the program listening.
  ASSERT_EQ(text("#status-tip"), "实时聆听");
  focus_window();
  auto env = std::vector<std::pair<std::string, std::string>>{{"DISPLAY", g_display->name()}};
  // The listener counts only repeated keydowns, proving that X auto-repeat really fired while the
  // key was held.
  ASSERT_TRUE(hook()
                  .eval("window.__spaceRepeats = 0; window.addEventListener('keydown', (e) => {"
                        " if (e.code === 'Space' && e.repeat) window.__spaceRepeats++; });"
                        "return null;")
                  .ok());
  // The key is held for 1.5 s; more than 5 repeats are expected, yet the status must show a single
  // toggle, to paused.
  ASSERT_TRUE(run_command({"xdotool", "keydown", "space"}, env).ok());
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(run_command({"xdotool", "keyup", "space"}, env).ok());
  std::this_thread::sleep_for(500ms);
  EXPECT_GT(value("window.__spaceRepeats").get<int>(), 5) << "the key did repeat";
  EXPECT_EQ(text("#status-tip"), "已暂停");
  std::this_thread::sleep_for(300ms);  // past the pause button's guard
  keys("space");
  ASSERT_TRUE(eventually([&] { return text("#status-tip") == "实时聆听"; }));
}

// The native side keeps its pause when the page reloads (as after a crash of the web process);
// the page must then show it, and the next press must resume.
TEST_F(PageWindow, AReloadWhilePausedStartsPaused) {
  std::this_thread::sleep_for(300ms);  // past the pause button's guard
  click("#btn-pause");
  ASSERT_TRUE(eventually([&] { return text("#status-tip") == "已暂停"; }));
  // The marker lives on the old window object. Its absence plus readyState complete proves that
  // the reload really happened.
  ASSERT_TRUE(hook().eval("window.__beforeReload = true; location.reload(); return null;").ok());
  ASSERT_TRUE(eventually([&] {
    auto r = hook().eval(
        "return window.__beforeReload === undefined && "
        "document.readyState === 'complete';");
    return r.ok() && r.value() == json(true);
  }));
  ASSERT_TRUE(hook().wait_loaded().ok());
  // The status text may say that the first-run download is being tried instead; the button
  // and the dot show the pause.
  EXPECT_TRUE(eventually([&] {
    return value("document.getElementById('btn-pause').classList.contains('paused')") == json(true);
  }));
  EXPECT_EQ(value("document.getElementById('pulse-dot').classList.contains('paused')"), json(true));
  EXPECT_EQ(value("document.getElementById('btn-pause').title"), "已暂停（点击恢复聆听）");
  // Only "not listening" is required, since the status text may show a download attempt instead.
  EXPECT_NE(text("#status-tip"), "实时聆听");
  click("#btn-pause");
  ASSERT_TRUE(eventually([&] { return text("#status-tip") == "实时聆听"; }));
  // The first press after the reload must resume, not pause again, as the toast shows.
  EXPECT_EQ(value("document.getElementById('toast-text').textContent"), "已恢复实时同传");
  EXPECT_EQ(program_->output().find("[ui] JS "), std::string::npos) << program_->output();
}

// What moves at rest (the idle wave of the level meter and the ring of the pulse dot) moves on one
// 40 ms clock: no CSS animation or transition runs, no animation frame is asked for, and the page
// changes at most 25 times a second; while paused nothing changes at all.
TEST_F(PageWindow, AtRestThePageMovesOnOneClockAndNotAtAllWhilePaused) {
  // For 2 s the script counts style changes on the dot and the meter bars, and counts calls to
  // requestAnimationFrame through a wrapper that is removed afterwards. It also lists running
  // animations, with their target and whether it is rendered.
  const std::string watch = R"(
    window.__frames = 0;
    window.__ringChanges = 0;
    window.__rafs = 0;
    const raf = window.requestAnimationFrame;
    window.__restoreRaf = () => { window.requestAnimationFrame = raf; };
    window.requestAnimationFrame = (f) => { window.__rafs++; return raf(f); };
    const dot = document.getElementById('pulse-dot');
    window.__watch = new MutationObserver((records) => {
      window.__frames++;
      if (records.some((r) => r.target === dot)) window.__ringChanges++;
    });
    for (const el of [dot, ...document.querySelectorAll('.visualizer .bar')]) {
      window.__watch.observe(el, { attributes: true, attributeFilter: ['style'] });
    }
    await new Promise((r) => setTimeout(r, 2000));
    window.__watch.disconnect();
    window.__restoreRaf();
    return { frames: window.__frames, ring: window.__ringChanges, rafs: window.__rafs,
             animations: document.getAnimations().map((a) => [a.animationName ?? a.transitionProperty,
                 a.effect.target.id || a.effect.target.className,
                 a.effect.target.getClientRects().length]) };)";
  ASSERT_EQ(text("#status-tip"), "实时聆听");
  // The last toast fades out; an animation that runs for ever would not end.
  ASSERT_TRUE(hook().eval(SETTLE_PAGE_SCRIPT).ok());
  // Polled because the last toast's fade must end before the watch starts.
  EXPECT_TRUE(eventually([&] { return value("document.getAnimations().length") == json(0); }))
      << value("document.getAnimations().map((a) => a.animationName ?? a.transitionProperty)");
  auto rest = hook().eval(watch);
  ASSERT_TRUE(rest.ok()) << rest.error();
  const json& r = rest.value();
  EXPECT_EQ(r["animations"], json::array()) << r.dump();
  EXPECT_EQ(r["rafs"], 0) << r.dump();
  // 2000 ms on a 40 ms clock gives 50 ticks; 51 allows one extra tick at the edge of the window.
  // The floor of 20 tolerates a slow timer.
  EXPECT_LE(r["frames"].get<int>(), 51) << r.dump();
  EXPECT_GE(r["frames"].get<int>(), 20) << "the idle wave moves: " << r.dump();
  EXPECT_GE(r["ring"].get<int>(), 15) << "the ring moves: " << r.dump();

  std::this_thread::sleep_for(300ms);  // past the pause button's guard
  click("#btn-pause");
  ASSERT_TRUE(eventually([&] { return text("#status-tip") == "已暂停"; }));
  // Lets any tick already scheduled at the moment of pausing pass before the watch starts.
  std::this_thread::sleep_for(100ms);
  auto paused = hook().eval(watch);
  ASSERT_TRUE(paused.ok()) << paused.error();
  EXPECT_EQ(paused.value()["frames"], 0) << paused.value().dump();
  // While paused the dot's ring is removed entirely, not just frozen.
  EXPECT_EQ(value("getComputedStyle(document.getElementById('pulse-dot')).boxShadow"), "none");
  std::this_thread::sleep_for(300ms);
  click("#btn-pause");
  ASSERT_TRUE(eventually([&] { return text("#status-tip") == "实时聆听"; }));
}

}  // namespace
}  // namespace velamor::testing
