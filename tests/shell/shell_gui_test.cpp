// The real web view of the shell under Xvfb with the openbox window manager: the embedded
// page, both bridges, navigation, downloads, the clipboard, the opener and the window
// operations, seen from the page and from the X server.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "program_harness.h"
#include "shell/command_call.h"
#include "support/test_env.h"

namespace velamor::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Initialising this namespace-scope constant registers the shared display before main runs the
// tests.
const auto* const DISPLAY_ENV = add_shared_display();

// A home of the program's own: data, configuration (download folder, default handlers) and a
// log of what the desktop's opener was asked to open.
struct ProgramHome {
  TempDir root{"velamor-shell-gui"};
  fs::path downloads() const { return root.path() / "Downloads"; }
  fs::path opened_log() const { return root.path() / "opened.txt"; }

  ProgramHome() {
    // user-dirs.dirs points the XDG download folder at root/Downloads, where the download tests
    // look; the tests create the folder themselves.
    write_file(root.path() / "config" / "user-dirs.dirs",
               "XDG_DOWNLOAD_DIR=\"" + downloads().string() + "\"\n");
    // Links of these schemes and local folders go to the logging opener, so opened() shows what
    // the program handed to the desktop.
    install_test_opener(root.path(), opened_log(),
                        {"x-scheme-handler/http", "x-scheme-handler/https",
                         "x-scheme-handler/mailto", "x-scheme-handler/tel", "inode/directory"});
  }

  ProgramOptions options(bool test_page = true) const {
    ProgramOptions o{shell_test_app()};
    if (test_page) o.args = {"--test-page"};
    // Needs g_display, so it works only while the shared environment is up.
    o.env = own_home_env(g_display->name(), root.path());
    return o;
  }

  // The log grows over a whole suite, so tests look for their own markers in it instead of
  // comparing it whole.
  std::string opened() const { return read_file(opened_log()); }
};

// Gives eval answers as text for comparison: strings as they are, other values dumped (2 becomes
// "2", true becomes "true"), and failures as a message.
std::string str(const Result<json>& r) {
  if (!r.ok()) return "hook failed: " + r.error();
  return r.value().is_string() ? r.value().get<std::string>() : r.value().dump();
}

using ShellPage = SharedProgramSuite<ProgramHome>;

TEST_F(ShellPage, PageLoadsFromTheCustomScheme) {
  auto info = hook().eval(R"(
    const css = await fetch('page.css');
    const missing = await fetch('velamor://localhost/no-such-file.js');
    localStorage.setItem('k', '值');
    return { uri: location.href, title: document.title, module: window.moduleLoaded,
             secure: isSecureContext, cssType: css.headers.get('content-type'),
             cssStatus: css.status, missing: missing.status, stored: localStorage.getItem('k'),
             text: document.getElementById('text').textContent,
             bridge: Object.keys(window.__VELAMOR__).sort() };)");
  ASSERT_TRUE(info.ok()) << info.error();
  const json& v = info.value();
  EXPECT_EQ(v["uri"], "velamor://localhost/index.html");
  EXPECT_EQ(v["title"], "shell test page");
  EXPECT_EQ(v["module"], "模块已加载");
  EXPECT_EQ(v["secure"], true);
  EXPECT_EQ(v["cssStatus"], 200);
  // rfind at position 0 tests a prefix, which allows a charset parameter after text/css.
  EXPECT_EQ(v["cssType"].get<std::string>().rfind("text/css", 0), 0u) << v["cssType"];
  EXPECT_EQ(v["missing"], 404);
  EXPECT_EQ(v["stored"], "值");
  EXPECT_EQ(v["text"], "中文 😀 测试");
  EXPECT_EQ(v["bridge"], json({"invoke", "listen"}));
}

TEST_F(ShellPage, UnknownCommandsAreRejectedWithNotFound) {
  // A rejection arrives in invoke's catch as a string, hence the err:string: prefix.
  EXPECT_EQ(invoke(hook(), "no_such_command", "{}"),
            "err:string:" + command_not_found_error("no_such_command"));
  // Names match exactly.
  EXPECT_EQ(invoke(hook(), "Test_echo", "{}"),
            "err:string:" + command_not_found_error("Test_echo"));
  EXPECT_EQ(invoke(hook(), "test_echo ", "{}"),
            "err:string:" + command_not_found_error("test_echo "));
}

TEST_F(ShellPage, ArgumentsCrossTheBridgeWithTheShellsErrors) {
  EXPECT_EQ(invoke(hook(), "test_needs_key", "{}"),
            "err:string:" + missing_key_error("test_needs_key", "modelName"));
  // Calling invoke with no arguments gets the same missing-key error as an empty object.
  EXPECT_EQ(invoke(hook(), "test_needs_key", ""),
            "err:string:" + missing_key_error("test_needs_key", "modelName"));
  EXPECT_EQ(invoke(hook(), "test_needs_key", "{modelName: 5}"),
            "err:string:" + invalid_args_error("test_needs_key", "modelName",
                                               "invalid type: number, expected a string"));
  // A string in place of the object of arguments is reported against the required key modelName.
  EXPECT_EQ(invoke(hook(), "test_needs_key", "'base'"),
            "err:string:" + invalid_args_error("test_needs_key", "modelName",
                                               "invalid type: string, expected an object of "
                                               "arguments"));
  EXPECT_EQ(invoke(hook(), "test_needs_key", "{modelName: '中文'}"), "ok:\"中文\"");
  EXPECT_EQ(invoke(hook(), "test_echo", ""), "ok:{}");
  // The answer is compared as JSON.stringify prints it: no spaces, with the inner quote escaped.
  EXPECT_EQ(invoke(hook(), "test_echo", "{a: [1, '引号\"', null], b: {c: true}}"),
            "ok:{\"a\":[1,\"引号\\\"\",null],\"b\":{\"c\":true}}");
  // What JSON cannot carry is rejected in the page, before any native call.
  std::string cyclic = str(hook().eval(R"(
    const o = {}; o.self = o;
    try { await window.__VELAMOR__.invoke('test_echo', o); return 'resolved'; }
    catch (e) { return typeof e; })"));
  // A cyclic object cannot be stringified; the rejection seen by the page is a string, not an
  // error object.
  EXPECT_EQ(cyclic, "string");
}

TEST_F(ShellPage, EventsFromOtherThreadsReachEveryListenerIntact) {
  // Each listen resolves to its unlisten function, kept as un1 and un2 for later.
  ASSERT_TRUE(hook()
                  .eval(R"(
    window.got = [];
    window.un1 = await window.__VELAMOR__.listen('intact', e => got.push(['a', e.event, e.payload]));
    window.un2 = await window.__VELAMOR__.listen('intact', e => got.push(['b', e.event, e.payload]));
    return typeof un1;)")
                  .ok());
  // The payload carries what can break embedding JSON in script: quotes, a backslash, U+2028 and
  // U+2029, an emoji, </script>, the largest uint64 and a __proto__ key that must stay a plain
  // property.
  const json payload = {{"text", "中文 \"quoted\" back\\slash \u2028 sep \u2029 😀 </script>"},
                        {"n", 1.5},
                        {"id", 18446744073709551615ULL},
                        {"nested", {{"list", {1, nullptr, true, "x"}}}},
                        {"__proto__", {{"x", 1}}}};
  ASSERT_TRUE(hook().emit("intact", payload).ok());  // from the hook's own thread
  // Both listeners must have fired before the entries are checked.
  ASSERT_TRUE(eventually([&] { return str(hook().eval("return got.length;")) == "2"; }));
  auto got = hook().eval("return JSON.stringify(got);");
  ASSERT_TRUE(got.ok());
  json events = json::parse(got.value().get<std::string>());
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e[1], "intact");
    // id is not compared, as 2^64-1 is beyond what a JavaScript number holds exactly.
    EXPECT_EQ(e[2]["text"], payload["text"]);
    EXPECT_EQ(e[2]["nested"], payload["nested"]);
    EXPECT_EQ(e[2]["__proto__"], payload["__proto__"]);
    EXPECT_EQ(e[2]["n"], 1.5);
  }

  // From a thread that a command started, and only to listeners still listening.
  ASSERT_TRUE(hook().eval("un1(); got.length = 0; return null;").ok());
  std::string text = "线程 \\ \" \u2028";
  // The payload goes to the command as a string holding JSON, quoted into the script as a literal.
  EXPECT_EQ(invoke(hook(), "test_emit_from_thread",
                   "{event: 'intact', payload: " + quoted(json({{"t", text}}).dump()) + "}"),
            "ok:null");
  // A single entry shows that the removed listener a was not called.
  ASSERT_TRUE(eventually([&] { return str(hook().eval("return got.length;")) == "1"; }));
  auto second = hook().eval("return got[0];");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value()[0], "b");
  EXPECT_EQ(second.value()[2]["t"], text);
  ASSERT_TRUE(hook().eval("un2(); return null;").ok());
}

// Status events that come before the page listens (a failed first download at start-up) are
// held for its first listener; every other event is only for listeners already there.
TEST_F(ShellPage, StatusEventsWaitForTheFirstListener) {
  // Resets seen and listens to marker, the event used to tell when everything sent before it has
  // arrived.
  auto listen_to_markers = [&] {
    ASSERT_TRUE(hook()
                    .eval(R"(
      window.seen = [];
      await window.__VELAMOR__.listen('marker', e => seen.push('marker ' + e.payload.n));
      return null;)")
                    .ok());
  };
  listen_to_markers();
  auto emit_and_settle = [&](const std::vector<std::pair<std::string, int>>& events, int marker) {
    for (const auto& [name, n] : events) ASSERT_TRUE(hook().emit(name, {{"n", n}}).ok());
    // Events reach the page in order: once the marker is there, so is everything before it.
    ASSERT_TRUE(hook().emit("marker", {{"n", marker}}).ok());
    ASSERT_TRUE(eventually([&] {
      return str(hook().eval("return seen.includes('marker " + std::to_string(marker) + "');")) ==
             "true";
    }));
  };
  // None of these names has a listener yet, so only the held kinds survive.
  emit_and_settle({{"model-download-progress", 1},
                   {"mic-volume", 2},
                   {"translation-models", 3},
                   {"model-download-progress", 4}},
                  1);
  // Listening to each name in turn hands its held events to that first listener, which is why they
  // follow marker 1 in seen.
  ASSERT_TRUE(hook()
                  .eval(R"(
    for (const name of ['model-download-progress', 'mic-volume', 'translation-models']) {
      await window.__VELAMOR__.listen(name, e => seen.push(name + ' ' + e.payload.n));
    }
    return null;)")
                  .ok());
  emit_and_settle({{"model-download-progress", 5}, {"mic-volume", 6}}, 2);
  // mic-volume 2 is gone, the two held progress events come in order, translation-models 3
  // follows, and after that events arrive live.
  EXPECT_EQ(str(hook().eval("return seen;")),
            json({"marker 1", "model-download-progress 1", "model-download-progress 4",
                  "translation-models 3", "model-download-progress 5", "mic-volume 6", "marker 2"})
                .dump());

  // A new page load listens to nothing yet: what comes before its listener is held again.
  ASSERT_TRUE(hook().eval("setTimeout(() => location.reload(), 0); return null;").ok());
  // The reload is deferred so that eval can answer first; the pause gives the old page time to go
  // before wait_loaded is asked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(hook().wait_loaded().ok());
  // The reload cleared the page's state, so seen and the marker listener are set up again.
  listen_to_markers();
  // model-switched 7 comes before any listener for it on the new page and must be held for the one
  // added next.
  emit_and_settle({{"model-switched", 7}}, 3);
  ASSERT_TRUE(hook()
                  .eval(R"(
    await window.__VELAMOR__.listen('model-switched', e => seen.push('switched ' + e.payload.n));
    return null;)")
                  .ok());
  ASSERT_TRUE(eventually(
      [&] { return str(hook().eval("return seen.includes('switched 7');")) == "true"; }));
}

TEST_F(ShellPage, ABlockingCommandFreezesNeitherThePageNorEvents) {
  // A 20 ms interval counts ticks while test_block holds its command for 1500 ms and test_echo
  // waits behind it.
  ASSERT_TRUE(hook()
                  .eval(R"(
    window.ticks = 0;
    window.timer = setInterval(() => ticks++, 20);
    window.order = [];
    window.during = null;
    window.unDuring = await window.__VELAMOR__.listen('during', e => { during = [e.payload, order.slice()]; });
    window.__VELAMOR__.invoke('test_block', {ms: 1500}).then(v => order.push('block:' + v));
    window.__VELAMOR__.invoke('test_echo', {after: 1}).then(v => order.push('echo'));
    return null;)")
                  .ok());
  // 300 ms in, the block is still running when the event is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(hook().emit("during", "while blocked").ok());
  ASSERT_TRUE(eventually([&] { return str(hook().eval("return during !== null;")) == "true"; }));
  // The event came while the command still held its thread.
  EXPECT_EQ(str(hook().eval("return JSON.stringify(during);")), R"(["while blocked",[]])");
  ASSERT_TRUE(eventually([&] { return str(hook().eval("return order.length;")) == "2"; }));
  // Calls run one after the other, in the order the page made them.
  EXPECT_EQ(str(hook().eval("return order.join(',');")), "block:unblocked,echo");
  auto ticks = hook().eval("clearInterval(timer); unDuring(); return ticks;");
  ASSERT_TRUE(ticks.ok());
  // 1500 ms at one tick per 20 ms would be 75 ticks; at least 30 leaves room for a busy machine
  // and still fails if timers stopped.
  EXPECT_GE(ticks.value().get<int>(), 30) << "timers stalled while a command blocked";
}

TEST_F(ShellPage, OnlyTheFirstAnswerCounts) {
  // test_twice answers twice, but the page sees only the first answer.
  EXPECT_EQ(invoke(hook(), "test_twice", "{}"), "ok:\"first\"");
  EXPECT_EQ(invoke(hook(), "test_late_twice", "{}"), "ok:\"from a thread\"");
  // The pause gives a late second answer from the thread time to arrive, so a mix-up would show in
  // the echo that follows.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(invoke(hook(), "test_echo", "{n: 2}"), "ok:{\"n\":2}");
  // Invalid JSON and a dropped answer both end the call with a rejection instead of leaving it
  // pending.
  EXPECT_EQ(invoke(hook(), "test_bad_json", "{}"),
            "err:string:the command answered with invalid JSON");
  EXPECT_EQ(invoke(hook(), "test_drop", "{}"),
            "err:string:command test_drop ended without an answer");
}

TEST_F(ShellPage, ThePageNeverNavigatesAway) {
  // Setting location.href, a plain link click and window.open must all leave the page where it is,
  // and none of them may reach the opener.
  ASSERT_TRUE(hook().eval("location.href = 'http://127.0.0.1:9/elsewhere'; return null;").ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(hook()
                  .eval(R"(
    const a = document.createElement('a');
    a.href = 'https://example.invalid/plain'; a.textContent = 'plain';
    document.body.appendChild(a); a.click(); a.remove();
    window.open('https://example.invalid/popup');
    return null;)")
                  .ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(str(hook().eval("return location.href;")), "velamor://localhost/index.html");
  EXPECT_EQ(str(hook().eval("return typeof window.__VELAMOR__;")), "object");
  // Neither the plain link nor the popup went to the desktop opener.
  EXPECT_EQ(home_->opened().find("plain"), std::string::npos);
  EXPECT_EQ(home_->opened().find("popup"), std::string::npos);
}

TEST_F(ShellPage, NewWindowAndModifierLinksGoToTheSystemOpener) {
  // link places each anchor on a two-column grid from document.links.length: n=0 at (20, 200), n=1
  // at (280, 200), n=2 at (20, 240), so each can be clicked on its own.
  ASSERT_TRUE(hook()
                  .eval(R"(
    window.link = function (id, href, target) {
      const n = document.links.length;
      const a = document.createElement('a');
      a.id = id; a.href = href; if (target) a.target = target; a.textContent = id;
      a.style.cssText = 'position:absolute;left:' + (20 + 260 * (n % 2)) + 'px;top:' +
                        (200 + 40 * Math.floor(n / 2)) +
                        'px;font-size:20px;color:#fff;background:#333;padding:4px';
      document.body.appendChild(a); return a;
    };
    link('l1', 'https://example.invalid/blank', '_blank');
    link('l2', 'mailto:someone@example.invalid', '_blank');
    link('l3', 'file:///etc/hostname', '_blank');
    link('l4', 'javascript:void(0)', '_blank');
    link('ctrl', 'https://example.invalid/ctrl');
    link('shift', 'tel:+12345');
    link('plain', 'https://example.invalid/unmodified');
    // A script on its own, at once and from a timer, may not reach the opener.
    link('scripted', 'https://example.invalid/scripted', '_blank').click();
    setTimeout(() => link('timer', 'https://example.invalid/timer', '_blank').click(), 50);
    return null;)")
                  .ok());
  // Clicks come from the real pointer and keyboard.
  auto geometry = x_window_geometry(g_display->name(), program_->xid());
  // The window's absolute position plus the element's viewport centre gives the screen point for
  // xdotool.
  ASSERT_TRUE(geometry.ok()) << geometry.error();
  auto click = [&](const std::string& id, const char* key) {
    auto rect =
        hook().eval("const r = document.getElementById(" + quoted(id) +
                    ").getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];");
    ASSERT_TRUE(rect.ok()) << rect.error();
    int x = geometry.value().x + static_cast<int>(rect.value()[0].get<double>());
    int y = geometry.value().y + static_cast<int>(rect.value()[1].get<double>());
    std::vector<std::pair<std::string, std::string>> env{{"DISPLAY", g_display->name()}};
    ASSERT_TRUE(
        run_command({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}, env).ok());
    // The modifier is held around the click: ctrl on an https link and shift on a tel: link send
    // them to the opener.
    if (key) {
      ASSERT_TRUE(run_command({"xdotool", "keydown", key}, env).ok());
    }
    ASSERT_TRUE(run_command({"xdotool", "click", "1"}, env).ok());
    if (key) {
      ASSERT_TRUE(run_command({"xdotool", "keyup", key}, env).ok());
    }
    // Gives the page and the opener time to act before the next click.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  // l1 and l2 (new-window https and mailto) and the ctrl and shift links must reach the opener; l3
  // file:, l4 javascript: and the plain link must not.
  click("l1", nullptr);
  click("l2", nullptr);
  click("l3", nullptr);
  click("l4", nullptr);
  click("ctrl", "ctrl");
  click("shift", "shift");
  click("plain", nullptr);
  // On failure the message shows the opener log and the program's output.
  ASSERT_TRUE(eventually([&] {
    std::string o = home_->opened();
    return o.find("blank") != std::string::npos && o.find("mailto:") != std::string::npos &&
           o.find("ctrl") != std::string::npos && o.find("tel:") != std::string::npos;
  })) << home_->opened()
      << "\n"
      << program_->output();
  // Extra time for any link that should stay closed to show up before the checks that it did not.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string opened = home_->opened();
  EXPECT_EQ(opened.find("file:///etc"), std::string::npos) << opened;
  EXPECT_EQ(opened.find("javascript"), std::string::npos) << opened;
  EXPECT_EQ(opened.find("unmodified"), std::string::npos) << opened;
  EXPECT_EQ(opened.find("scripted"), std::string::npos) << opened;
  EXPECT_EQ(opened.find("timer"), std::string::npos) << opened;
  // The timer's anchor exists, so its click ran and was refused rather than never tried.
  EXPECT_EQ(str(hook().eval("return document.getElementById('timer') !== null;")), "true")
      << "the timer ran";
  EXPECT_EQ(str(hook().eval("return location.href;")), "velamor://localhost/index.html");
  // Removing the anchors keeps document.links empty for later tests on this shared page.
  ASSERT_TRUE(
      hook().eval("document.querySelectorAll('a').forEach(a => a.remove()); return null;").ok());
}

TEST_F(ShellPage, OpenerOpensFoldersAndUrls) {
  // A folder name with CJK characters and a space.
  const fs::path folder = home_->root.path() / "记录 folder";
  fs::create_directories(folder);
  EXPECT_EQ(invoke(hook(), "test_open", "{target: " + quoted(folder.string()) + "}"), "ok:null");
  EXPECT_EQ(invoke(hook(), "test_open", "{target: 'https://example.invalid/opened?q=1'}"),
            "ok:null");
  ASSERT_TRUE(eventually([&] {
    std::string o = home_->opened();
    return o.find("opened?q=1") != std::string::npos && o.find("folder") != std::string::npos;
  })) << home_->opened();
  // The desktop entry receives a local folder as its path.
  EXPECT_NE(home_->opened().find(folder.string() + "\n"), std::string::npos) << home_->opened();
  // A scheme nothing handles is the opener's error.
  std::string unhandled = invoke(hook(), "test_open", "{target: 'velamor-nothing:x'}");
  // The text must start with err:string:.
  EXPECT_EQ(unhandled.rfind("err:string:", 0), 0u) << unhandled;
}

TEST_F(ShellPage, DownloadsNeverOverwrite) {
  // notes.txt already exists, so the saves must land in notes (1).txt and then notes (2).txt and
  // leave it untouched.
  fs::create_directories(home_->downloads());
  write_file(home_->downloads() / "notes.txt", "keep me");
  // Saves through a blob URL and an anchor with download=notes.txt.
  auto save = [&](const std::string& content) {
    return hook().eval(
        "const blob = new Blob([" + quoted(content) +
        "], {type: 'text/plain'});"
        "const a = document.createElement('a'); a.href = URL.createObjectURL(blob);"
        "a.download = 'notes.txt'; document.body.appendChild(a); a.click(); a.remove();"
        "return null;");
  };
  ASSERT_TRUE(save("第一份").ok());
  ASSERT_TRUE(eventually([&] {
    return read_file(home_->downloads() / "notes (1).txt") == "第一份";
  })) << program_->output();
  ASSERT_TRUE(save("second").ok());
  ASSERT_TRUE(eventually([&] {
    return read_file(home_->downloads() / "notes (2).txt") == "second";
  })) << program_->output();
  EXPECT_EQ(read_file(home_->downloads() / "notes.txt"), "keep me");
  EXPECT_EQ(str(hook().eval("return location.href;")), "velamor://localhost/index.html");
}

TEST_F(ShellPage, OnlyThePageItselfSavesFiles) {
  fs::create_directories(home_->downloads());
  // Counts the entries in the download folder.
  auto files = [&] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(home_->downloads())) ++n;
    return n;
  };
  // Earlier tests of the suite may have saved files already, so the counts are relative.
  const size_t before = files();
  // Frames made by a script: a data: document, one that saves its own blob through an anchor,
  // and one that loads a blob of ours; and the main frame sent to a data: URL.
  ASSERT_TRUE(hook()
                  .eval(R"(
    const frame = (src) => {
      const f = document.createElement('iframe'); f.src = src; document.body.appendChild(f);
    };
    frame('data:application/octet-stream;base64,' + btoa('frame data'));
    frame('data:text/html,' + encodeURIComponent(
        '<a id=a download=frame.txt>x</a><script>const a = document.getElementById("a");' +
        'a.href = URL.createObjectURL(new Blob(["frame blob"])); a.click();</script>'));
    frame(URL.createObjectURL(new Blob(['our blob'], {type: 'application/octet-stream'})));
    setTimeout(() => { location.href = 'data:application/octet-stream,main%20data'; }, 100);
    return null;)")
                  .ok());
  // Gives any of these downloads 1.5 s to land before counting.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(files(), before) << program_->output();
  EXPECT_EQ(str(hook().eval("return location.href;")), "velamor://localhost/index.html");
  // The page's own anchor still saves.
  ASSERT_TRUE(hook()
                  .eval("const a = document.createElement('a');"
                        "a.href = URL.createObjectURL(new Blob(['mine']));"
                        "a.download = 'page-own.txt'; document.body.appendChild(a); a.click();"
                        "a.remove(); document.querySelectorAll('iframe').forEach(f => f.remove());"
                        "return null;")
                  .ok());
  EXPECT_TRUE(eventually([&] { return read_file(home_->downloads() / "page-own.txt") == "mine"; }))
      << program_->output();
  // Exactly one new file: the page's own.
  EXPECT_EQ(files(), before + 1);
}

TEST_F(ShellPage, ClipboardHoldsWhatWasCopied) {
  std::string big;
  // A text of at least 1,000,000 bytes made of numbered lines mixing CJK and ASCII.
  for (int i = 0; big.size() < 1'000'000; ++i) big += "第" + std::to_string(i) + "行 line\n";
  for (const std::string& text : {std::string("中文剪贴板 😀 \"q\""), std::string(), big}) {
    // The text reaches the page as a literal first, so the invoke call only names clip.
    ASSERT_TRUE(hook().eval("window.clip = " + quoted(text) + "; return null;").ok());
    EXPECT_EQ(invoke(hook(), "test_copy", "{text: clip}"), "ok:null");
    auto read =
        run_command({"xclip", "-o", "-selection", "clipboard"}, {{"DISPLAY", g_display->name()}});
    if (text.empty() && !read.ok()) continue;  // xclip reports an empty selection as a failure
    ASSERT_TRUE(read.ok()) << read.error();
    // Sizes are compared first, and the contents through EXPECT_TRUE, so a mismatch of the big
    // text prints two numbers rather than a megabyte.
    EXPECT_EQ(read.value().size(), text.size());
    EXPECT_TRUE(read.value() == text);
  }
}

// ---------------------------------------------------------------------------------------
// Window operations, each on a program of its own.

class ShellWindow : public ::testing::Test {
 protected:
  // Each test starts its own program, so SetUp only checks the shared display.
  void SetUp() override { ASSERT_TRUE(g_display->ok()) << g_display->error(); }
  Result<XGeometry> geometry(RunningProgram& p) {
    return x_window_geometry(g_display->name(), p.xid());
  }
  std::string property(RunningProgram& p, const char* name) {
    auto v = x_property(g_display->name(), p.xid(), name);
    // The error text stands in for the value, so a search for a property value fails on it.
    return v.ok() ? v.value() : v.error();
  }
  // args is taken by value so that xdotool can be put in front.
  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto done = run_command(args, {{"DISPLAY", g_display->name()}});
    EXPECT_TRUE(done.ok()) << done.error();
  }
  // A fresh home for each test, with its own opener log and downloads.
  ProgramHome home_;
};

TEST_F(ShellWindow, OpensCentredUndecoratedAndKeepsItsMinimum) {
  RunningProgram program(home_.options());
  ASSERT_TRUE(program.ok()) << program.error();
  // Geometry is checked only once the X server reports the window mapped.
  ASSERT_TRUE(eventually([&] { return geometry(program).value().viewable; }));
  auto g = geometry(program).value();
  EXPECT_EQ(g.width, 560);
  EXPECT_EQ(g.height, 460);
  // Centred on the 1920 by 1080 screen: x = (1920 - 560) / 2 = 680 and y = (1080 - 460) / 2 = 310.
  EXPECT_EQ(g.x, (1920 - 560) / 2);
  EXPECT_EQ(g.y, (1080 - 460) / 2);
  // Zero frame extents mean openbox draws no decoration around the window.
  EXPECT_NE(property(program, "_NET_FRAME_EXTENTS").find("= 0, 0, 0, 0"), std::string::npos)
      << property(program, "_NET_FRAME_EXTENTS");
  EXPECT_EQ(property(program, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE"), std::string::npos);
  EXPECT_NE(property(program, "WM_NAME").find("\"Velamor\""), std::string::npos);
  EXPECT_NE(property(program, "WM_NORMAL_HINTS").find("minimum size: 460 by 130"),
            std::string::npos)
      << property(program, "WM_NORMAL_HINTS");

  EXPECT_EQ(invoke(program.hook(), "test_resize", "{width: 780, height: 300}"), "ok:null");
  ASSERT_TRUE(eventually([&] {
    auto now = geometry(program).value();
    return now.width == 780 && now.height == 300;
  })) << geometry(program).value().width;
  // A request below the minimum ends at 460 by 130, not 100 by 50.
  EXPECT_EQ(invoke(program.hook(), "test_resize", "{width: 100, height: 50}"), "ok:null");
  ASSERT_TRUE(eventually([&] {
    auto now = geometry(program).value();
    return now.width == 460 && now.height == 130;
  })) << geometry(program).value().width
      << "x" << geometry(program).value().height;
  // Checked again after a pause, so a later shrink below the minimum would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  g = geometry(program).value();
  EXPECT_GE(g.width, 460);
  EXPECT_GE(g.height, 130);
  // NaN crosses JSON as null, which is not a number.
  EXPECT_EQ(invoke(program.hook(), "test_resize", "{width: 0/0, height: 300}"),
            "err:string:" + invalid_args_error("test_resize", "width",
                                               "invalid type: null, expected a number"));
}

TEST_F(ShellWindow, PinsMinimisesAndCloses) {
  RunningProgram program(home_.options());
  ASSERT_TRUE(program.ok()) << program.error();
  EXPECT_EQ(invoke(program.hook(), "test_on_top", "{alwaysOnTop: true}"), "ok:null");
  // Asking for always-on-top a second time must also succeed.
  EXPECT_EQ(invoke(program.hook(), "test_on_top", "{alwaysOnTop: true}"), "ok:null");
  ASSERT_TRUE(eventually([&] {
    return property(program, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE") != std::string::npos;
  })) << property(program, "_NET_WM_STATE");
  // The string "true" is refused; nothing is coerced to a boolean.
  EXPECT_EQ(invoke(program.hook(), "test_on_top", "{alwaysOnTop: 'true'}"),
            "err:string:" + invalid_args_error("test_on_top", "alwaysOnTop",
                                               "invalid type: string, expected a boolean"));
  EXPECT_EQ(invoke(program.hook(), "test_on_top", "{alwaysOnTop: false}"), "ok:null");
  ASSERT_TRUE(eventually([&] {
    return property(program, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE") == std::string::npos;
  }));

  EXPECT_EQ(invoke(program.hook(), "test_minimize", "{}"), "ok:null");
  ASSERT_TRUE(eventually([&] {
    // A minimised window shows as Iconic in WM_STATE.
    return property(program, "WM_STATE").find("Iconic") != std::string::npos;
  })) << property(program, "WM_STATE");

  // The answer may or may not make it back before the window is gone.
  (void)program.hook().request(
      {{"op", "eval"}, {"script", "window.__VELAMOR__.invoke('test_close'); return null;"}});
  // Closing the window must end the program, with status 0.
  auto status = program.wait_exit(std::chrono::seconds(15));
  ASSERT_TRUE(status.has_value()) << "closing the window did not end the program";
  EXPECT_EQ(*status, 0) << program.output();
}

TEST_F(ShellWindow, DragRegionMovesTheWindowAndADoubleClickMaximises) {
  RunningProgram program(home_.options());
  ASSERT_TRUE(program.ok()) << program.error();
  ASSERT_TRUE(eventually([&] { return geometry(program).value().viewable; }));
  auto start = geometry(program).value();
  // Presses at (x, y), moves in five steps of a fifth of (dx, dy) each (24 by 16 for 120 by 80),
  // then releases; the pauses let the page see the press before the motion.
  auto press_and_move = [&](int x, int y, int dx, int dy) {
    xdotool({"mousemove", std::to_string(x), std::to_string(y)});
    xdotool({"mousedown", "1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int step = 1; step <= 5; ++step) {
      xdotool({"mousemove", std::to_string(x + dx * step / 5), std::to_string(y + dy * step / 5)});
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    xdotool({"mouseup", "1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };

  // On the child that does not carry the attribute: nothing moves.
  press_and_move(start.x + 320, start.y + 50, 120, 80);
  // 320 pixels in lands on the child without the attribute, so the window must stay where it was.
  auto after_child = geometry(program).value();
  EXPECT_EQ(after_child.x, start.x);
  EXPECT_EQ(after_child.y, start.y);

  // On the region itself: the window follows the pointer.
  press_and_move(start.x + 100, start.y + 50, 120, 80);
  // 100 pixels in lands on the drag region itself.
  ASSERT_TRUE(eventually([&] { return geometry(program).value().x != start.x; }))
      << program.output();
  auto moved = geometry(program).value();
  // The move must be within 12 pixels of the pointer's 120 by 80.
  EXPECT_NEAR(moved.x - start.x, 120, 12);
  EXPECT_NEAR(moved.y - start.y, 80, 12);

  xdotool({"mousemove", std::to_string(moved.x + 100), std::to_string(moved.y + 50)});
  // Two clicks 80 ms apart make a double click on the region.
  xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
  ASSERT_TRUE(eventually([&] {
    return property(program, "_NET_WM_STATE").find("MAXIMIZED_VERT") != std::string::npos;
  })) << property(program, "_NET_WM_STATE");
  // A second double click on the maximised window's region must restore it.
  auto maximised = geometry(program).value();
  // A pause, so that the next two presses start a new double click rather than a fourfold one.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  xdotool({"mousemove", std::to_string(maximised.x + 100), std::to_string(maximised.y + 50)});
  xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
  ASSERT_TRUE(eventually([&] {
    return property(program, "_NET_WM_STATE").find("MAXIMIZED_VERT") == std::string::npos;
  })) << property(program, "_NET_WM_STATE")
      << str(program.hook().eval("return pressLog;"));
}

TEST_F(ShellWindow, StartDragFollowsTheHeldButton) {
  RunningProgram program(home_.options());
  ASSERT_TRUE(program.ok()) << program.error();
  ASSERT_TRUE(eventually([&] { return geometry(program).value().viewable; }));
  auto start = geometry(program).value();
  // With no button held, start_drag must fail with this message.
  EXPECT_EQ(invoke(program.hook(), "test_start_drag", "{}"),
            "err:string:cannot start dragging: no mouse button is held");
  // A press on the text (no drag region), then the command while the button is held.
  int x = start.x + 40, y = start.y + 175;
  xdotool({"mousemove", std::to_string(x), std::to_string(y)});
  xdotool({"mousedown", "1"});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Issued while button 1 is held on the text, outside any drag region.
  EXPECT_EQ(invoke(program.hook(), "test_start_drag", "{}"), "ok:null");
  // Five steps of (-30, +20) move the pointer by (-150, +100), which the window must follow within
  // 12 pixels.
  for (int step = 1; step <= 5; ++step) {
    xdotool({"mousemove", std::to_string(x - 30 * step), std::to_string(y + 20 * step)});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  xdotool({"mouseup", "1"});
  ASSERT_TRUE(eventually([&] { return geometry(program).value().x != start.x; }));
  auto moved = geometry(program).value();
  EXPECT_NEAR(moved.x - start.x, -150, 12);
  EXPECT_NEAR(moved.y - start.y, 100, 12);
}

TEST_F(ShellWindow, APageOfAnotherOriginCannotReachTheBridge) {
  RunningProgram program(home_.options());
  ASSERT_TRUE(program.ok()) << program.error();
  // Replaces the page with HTML whose base URI is another origin.
  ASSERT_TRUE(
      program.hook().load_foreign("<html><body>foreign</body></html>", "http://127.0.0.1:9/").ok());
  auto loaded = program.hook().wait_loaded();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  // wait_loaded answers with the uri of the loaded page.
  ASSERT_EQ(loaded.value()["uri"], "http://127.0.0.1:9/");
  // Tries both the invoke of any bridge left on the page and a hand-made message to the velamor
  // handler; neither may get an answer within a second.
  auto attempt = program.hook().eval(R"(
    const bridge = window.__VELAMOR__;
    if (!bridge) return 'no bridge';
    const answer = bridge.invoke('test_from_foreign', {})
        .then(v => 'resolved', e => 'rejected:' + e);
    window.webkit.messageHandlers.velamor.postMessage(
        JSON.stringify({kind: 'invoke', id: 99, name: 'test_forged', payload: '{}'}));
    const late = new Promise(r => setTimeout(() => r('no answer'), 1000));
    return await Promise.race([answer, late]);)");
  ASSERT_TRUE(attempt.ok()) << attempt.error();
  // Only the one-second timer may win the race: no resolve and no reject.
  EXPECT_EQ(attempt.value(), "no answer");
  // A short pause gives the program time to write its refusal to the log.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string output = program.output();
  // Neither command may show up as a call in the log, while the refusal naming the foreign origin
  // must.
  EXPECT_EQ(output.find("call test_from_foreign"), std::string::npos) << output;
  EXPECT_EQ(output.find("call test_forged"), std::string::npos) << output;
  EXPECT_NE(output.find("refused a bridge message from http://127.0.0.1:9/"), std::string::npos)
      << output;
}

}  // namespace
}  // namespace velamor::testing
