// The shell's parts that need no display: argument rules, the asset table and its server,
// the bridge's messages and scripts, navigation, download names, the command thread, the hop
// to the main thread and the test hook's protocol.
#include <glib.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "shell/asset_server.h"
#include "shell/bridge_protocol.h"
#include "shell/command_args.h"
#include "shell/command_call.h"
#include "shell/command_thread.h"
#include "shell/download_path.h"
#include "shell/main_thread.h"
#include "shell/navigation_policy.h"
#include "shell/render_mode.h"
#include "shell/test_hook.h"
#include "shell/web_assets.h"
#include "support/test_env.h"

// Asset table of the test pages; its "/" entry must equal tests/shell/pages/index.html byte for
// byte, as the Assets tests below check.
const velamor::AssetTable& shell_test_assets();

namespace velamor {
namespace {

using nlohmann::json;
using testing::read_file;
using testing::source_dir;
using testing::TempDir;
using testing::write_file;

// ---------------------------------------------------------------------------------------
// Argument rules

struct ArgCase {
  // Names the generated test case, through the name generator passed to INSTANTIATE_TEST_SUITE_P.
  const char* label;
  // Raw text handed to CommandArgs; it need not be JSON, nor a JSON object.
  const char* payload;
  const char* kind;  // text, optional_text, boolean, number
  // The argument looked up in the payload; every case uses "k" so that MISSING and invalid() match
  // its error texts.
  const char* key;
  std::string expected;  // JSON of the value, or the exact error text
  bool ok;
};

// Runs the accessor chosen by kind on a CommandArgs for command "cmd" and turns the outcome into
// one comparable string: the value as JSON text on success, the exact error text on failure, and
// "none" for an absent optional. Any kind other than the first three falls through to number.
std::string extract(const ArgCase& c) {
  // The command name must stay "cmd", because MISSING and invalid() build their expected texts
  // with that same name.
  CommandArgs args("cmd", c.payload);
  std::string kind = c.kind;
  if (kind == "text") {
    auto r = args.text(c.key);
    // dump() keeps the quotes and leaves non-ASCII characters unescaped, so the expected value for
    // {"k":"中文"} is the literal "中文" with its quotes.
    return r.ok() ? json(r.value()).dump() : r.error();
  }
  if (kind == "optional_text") {
    auto r = args.optional_text(c.key);
    if (!r.ok()) return r.error();
    // A missing key and a null value both give an empty optional, and both show as "none". A
    // present string becomes quoted JSON.
    return r.value() ? json(*r.value()).dump() : "none";
  }
  if (kind == "boolean") {
    auto r = args.boolean(c.key);
    return r.ok() ? json(r.value()).dump() : r.error();
  }
  // number() gives a double, so an integer payload of 780 dumps as "780.0". That is why the
  // number_int case expects the trailing ".0".
  auto r = args.number(c.key);
  return r.ok() ? json(r.value()).dump() : r.error();
}

class CommandArgsTest : public ::testing::TestWithParam<ArgCase> {};

TEST_P(CommandArgsTest, FollowsTheBridgeRules) {
  const ArgCase& c = GetParam();
  // The payload is printed on failure so the failing case can be recognised.
  EXPECT_EQ(extract(c), c.expected) << c.payload;
}

// Built with the library's own helper at namespace scope, so the cases compare against the exact
// text the code produces.
const std::string MISSING = missing_key_error("cmd", "k");
// Wraps a type reason into the full error text for command "cmd" and key "k", as the accessors
// report it.
std::string invalid(const std::string& reason) { return invalid_args_error("cmd", "k", reason); }

// The last four cases show that a payload which is not an object, or not JSON at all, fails
// whichever accessor is asked. The reason then names the type of the whole payload, not of the
// key.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandArgsTest,
    ::testing::Values(
        ArgCase{"text", R"({"k":"中文"})", "text", "k", R"("中文")", true},
        ArgCase{"text_missing", R"({"other":"x"})", "text", "k", MISSING, false},
        ArgCase{"text_number", R"({"k":5})", "text", "k",
                invalid("invalid type: number, expected a string"), false},
        ArgCase{"text_null", R"({"k":null})", "text", "k",
                invalid("invalid type: null, expected a string"), false},
        ArgCase{"optional_missing", R"({})", "optional_text", "k", "none", true},
        ArgCase{"optional_null", R"({"k":null})", "optional_text", "k", "none", true},
        ArgCase{"optional_text", R"({"k":"en"})", "optional_text", "k", R"("en")", true},
        ArgCase{"optional_number", R"({"k":1})", "optional_text", "k",
                invalid("invalid type: number, expected a string or null"), false},
        ArgCase{"boolean", R"({"k":true})", "boolean", "k", "true", true},
        ArgCase{"boolean_as_string", R"({"k":"true"})", "boolean", "k",
                invalid("invalid type: string, expected a boolean"), false},
        ArgCase{"boolean_missing", R"({})", "boolean", "k", MISSING, false},
        ArgCase{"number_int", R"({"k":780})", "number", "k", "780.0", true},
        ArgCase{"number_float", R"({"k":-1.5})", "number", "k", "-1.5", true},
        ArgCase{"number_as_string", R"({"k":"780"})", "number", "k",
                invalid("invalid type: string, expected a number"), false},
        ArgCase{"payload_array", R"([1,2])", "text", "k",
                invalid("invalid type: array, expected an object of arguments"), false},
        ArgCase{"payload_string", R"("k")", "optional_text", "k",
                invalid("invalid type: string, expected an object of arguments"), false},
        ArgCase{"payload_raw_bytes", "\x01\x02raw", "number", "k",
                invalid("the payload is not JSON"), false},
        ArgCase{"payload_null", "null", "boolean", "k",
                invalid("invalid type: null, expected an object of arguments"), false}),
    [](const auto& p) { return std::string(p.param.label); });

// Whatever the failure, missing key or wrong type, the error text carries both the command name
// and the key it was given.
TEST(CommandArgs, ErrorTextsNameCommandAndKey) {
  CommandArgs args("set_asr_model", "{}");
  auto model = args.text("modelName");
  ASSERT_FALSE(model.ok());
  EXPECT_NE(model.error().find("set_asr_model"), std::string::npos);
  EXPECT_NE(model.error().find("modelName"), std::string::npos);

  // The string "true" where a boolean is expected is a type error, not a conversion.
  CommandArgs typed("set_always_on_top", R"({"alwaysOnTop":"true"})");
  auto on = typed.boolean("alwaysOnTop");
  ASSERT_FALSE(on.ok());
  EXPECT_NE(on.error().find("set_always_on_top"), std::string::npos);
  EXPECT_NE(on.error().find("alwaysOnTop"), std::string::npos);
}

// A body reads its arguments in order and stops at the first failure.
Result<std::string> manual_translate_args(const std::string& payload) {
  CommandArgs args("manual_translate", payload);
  // The order of the keys decides which error surfaces. With only "text" present, srcLang is
  // reported and tgtLang never is.
  for (const char* key : {"text", "srcLang", "tgtLang"}) {
    // Returning at the first failure means later keys are never examined.
    if (auto v = args.text(key); !v.ok()) return Err{v.error()};
  }
  return std::string("ok");
}

TEST(CommandArgs, FirstFailingArgumentWins) {
  // Both srcLang and tgtLang are missing. The error must be exactly srcLang's missing-key text.
  auto both_missing = manual_translate_args(R"({"text":"你好"})");
  ASSERT_FALSE(both_missing.ok());
  EXPECT_EQ(both_missing.error(), missing_key_error("manual_translate", "srcLang"));

  // srcLang has the wrong type and tgtLang is missing. The type error for srcLang wins, and the
  // key shows in backticks within its text.
  auto wrong_then_missing = manual_translate_args(R"({"text":"你好","srcLang":1})");
  ASSERT_FALSE(wrong_then_missing.ok());
  EXPECT_NE(wrong_then_missing.error().find("`srcLang`"), std::string::npos);

  EXPECT_TRUE(manual_translate_args(R"({"text":"a","srcLang":"zh","tgtLang":"en"})").ok());
}

// ---------------------------------------------------------------------------------------
// Assets

TEST(Assets, ProgramPageIsEmbeddedByteForByte) {
  // The real program's table, checked against the web/ folder of the source tree.
  const AssetTable& table = velamor_web_assets();
  // Every file of web/: a module left out of the table would only fail in the window.
  std::vector<std::string> files;
  // Only the direct regular files of web/ are listed; subfolders are not walked.
  for (const auto& entry : std::filesystem::directory_iterator(source_dir() / "web")) {
    if (entry.is_regular_file()) files.push_back(entry.path().filename().string());
  }
  // Requires at least four files, so a misplaced or empty folder cannot pass with nothing
  // compared.
  ASSERT_GE(files.size(), 4u);
  for (const std::string& file : files) {
    // Each file is asked for as "/" plus its file name, the way the window requests it.
    ServedAsset served = serve_asset(table, "/" + file);
    ASSERT_EQ(served.status, 200) << file;
    // Compared as a whole: a difference means the table was built from an older file.
    EXPECT_TRUE(served.body == read_file(source_dir() / "web" / file)) << file << " differs";
    // The table is keyed by the bare file name, without the leading slash used in the served path.
    const EmbeddedAsset* asset = table.find(file);
    ASSERT_NE(asset, nullptr);
    // Files larger than 4096 bytes must be stored smaller than they are served, so serve_asset
    // expands them. Smaller files are not checked either way.
    if (served.body.size() > 4096) {
      EXPECT_LT(asset->size, served.body.size()) << "compressed";
    }
  }
}

// "/" maps to index.html. A parent step, a trailing slash or a change of case gives 404 with
// text/plain.
TEST(Assets, ServesPathsWithTheirTypesAndAnswers404ForTheRest) {
  const AssetTable& table = shell_test_assets();
  struct Case {
    const char* path;
    int status;
    const char* mime;
  } cases[] = {
      {"/", 200, "text/html"},
      {"/index.html", 200, "text/html"},
      {"/page.css", 200, "text/css"},
      {"/module.js", 200, "text/javascript"},
      {"/missing.js", 404, "text/plain"},
      {"/../index.html", 404, "text/plain"},
      {"/index.html/", 404, "text/plain"},
      {"/INDEX.HTML", 404, "text/plain"},
  };
  // Status and MIME type are checked for every case, including the 404 ones.
  for (const auto& c : cases) {
    ServedAsset served = serve_asset(table, c.path);
    EXPECT_EQ(served.status, c.status) << c.path;
    EXPECT_EQ(served.mime, c.mime) << c.path;
  }
  // The body for "/" is the file itself, not just a 200.
  EXPECT_EQ(serve_asset(table, "/").body,
            read_file(source_dir() / "tests" / "shell" / "pages" / "index.html"));
}

// An entry whose bytes serve_asset cannot turn back into a file gives status 500 rather than a
// body.
TEST(Assets, DamagedBytesAnswer500) {
  static const unsigned char garbage[] = {0xff, 0x00, 0x13, 0x37, 0x42};
  static const EmbeddedAsset entries[] = {{"index.html", garbage, sizeof garbage}};
  // The entry count is passed explicitly alongside the array.
  AssetTable table{entries, 1};
  ServedAsset served = serve_asset(table, "/index.html");
  EXPECT_EQ(served.status, 500);
}

// The type comes from the extension of the last path component, in any case. In "dir.d/noext" the
// only dot is in the folder, so it gets application/octet-stream.
TEST(Assets, MimeTypes) {
  EXPECT_EQ(mime_type_for("a/b/main.js"), "text/javascript");
  EXPECT_EQ(mime_type_for("GUIDE.HTML"), "text/html");
  EXPECT_EQ(mime_type_for("icon.svg"), "image/svg+xml");
  EXPECT_EQ(mime_type_for("font.woff2"), "font/woff2");
  EXPECT_EQ(mime_type_for("dir.d/noext"), "application/octet-stream");
}

// ---------------------------------------------------------------------------------------
// Bridge messages and scripts

TEST(BridgeProtocol, ParsesTheThreeMessageKinds) {
  auto invoke = parse_page_message(
      R"({"kind":"invoke","id":7,"name":"set_asr_model","payload":"{\"modelName\":\"base\"}"})");
  ASSERT_TRUE(invoke.ok()) << invoke.error();
  EXPECT_EQ(invoke->kind, PageMessage::Kind::Invoke);
  EXPECT_EQ(invoke->id, 7u);
  EXPECT_EQ(invoke->name, "set_asr_model");
  // The inner escaped quotes of the message become plain JSON text in payload.
  EXPECT_EQ(invoke->payload, R"({"modelName":"base"})");

  // The result is dereferenced without checking ok(); the test relies on these parses succeeding.
  EXPECT_EQ(parse_page_message(R"({"kind":"drag"})")->kind, PageMessage::Kind::Drag);
  EXPECT_EQ(parse_page_message(R"({"kind":"toggle_maximize"})")->kind,
            PageMessage::Kind::ToggleMaximize);
  auto listen = parse_page_message(R"({"kind":"listen","name":"model-switched"})");
  ASSERT_TRUE(listen.ok()) << listen.error();
  EXPECT_EQ(listen->kind, PageMessage::Kind::Listen);
  EXPECT_EQ(listen->name, "model-switched");
}

// Matching is exact and case-sensitive: "Model-Switched" and the empty name are not held.
TEST(BridgeProtocol, OnlyTheModelStoresStatusEventsAreHeld) {
  for (const char* held : {"model-download-progress", "model-switched", "translation-models"}) {
    EXPECT_TRUE(is_held_until_listened(held)) << held;
  }
  for (const char* dropped : {"mic-volume", "transcription", "translation-result",
                              "translation-error", "Model-Switched", ""}) {
    EXPECT_FALSE(is_held_until_listened(dropped)) << dropped;
  }
}

// Refused inputs include the empty text, non-objects, unknown or non-string kinds, and a listen
// without a string name. For invoke, a missing or negative id, a non-string name, or a payload
// that is an object instead of a string is also refused.
TEST(BridgeProtocol, RejectsAnythingElse) {
  for (const char* bad :
       {"", "null", "[]", R"({"kind":"exec"})", R"({"kind":5})", R"({"kind":"listen"})",
        R"({"kind":"listen","name":7})", R"({"kind":"invoke","name":"x","payload":"{}"})",
        R"({"kind":"invoke","id":-1,"name":"x","payload":"{}"})",
        R"({"kind":"invoke","id":1,"name":3,"payload":"{}"})",
        R"({"kind":"invoke","id":1,"name":"x","payload":{}})"}) {
    EXPECT_FALSE(parse_page_message(bad).ok()) << bad;
  }
}

// The literal must use ASCII only and must parse as JSON back to the exact input. The input mixes
// quotes, backslashes, line separators, a closing script tag, an emoji and a newline.
TEST(BridgeProtocol, StringLiteralsAreAsciiAndRoundTrip) {
  const std::string text = "中文 \"q\" \\ \u2028 \u2029 </script> 😀 \n";
  std::string literal = js_string_literal(text);
  // Every byte must be below 0x80, so the Chinese text, U+2028/U+2029 and the emoji all have to be
  // escaped.
  for (unsigned char c : literal) EXPECT_LT(c, 0x80);
  EXPECT_EQ(literal.find("\u2028"), std::string::npos);
  EXPECT_EQ(json::parse(literal).get<std::string>(), text);
  // Invalid UTF-8 is replaced, never thrown.
  EXPECT_NO_THROW(js_string_literal(std::string("bad \xff\xfe bytes")));
}

// event_script embeds the payload as a string literal rather than splicing the object in. The
// "__proto__" key therefore stays inside text the page has to parse.
TEST(BridgeProtocol, ScriptsCarryTheJsonAsAStringToParse) {
  std::string payload = R"({"text":"a\"b","__proto__":{"x":1}})";
  std::string script = event_script("transcription", payload);
  // The whole encoded payload must appear verbatim in the script, along with the quoted event
  // name.
  EXPECT_NE(script.find(js_string_literal(payload)), std::string::npos);
  EXPECT_NE(script.find("\"transcription\""), std::string::npos);
  // reject_script takes the invoke id (3 here) and the error text of the failed command.
  std::string rejected = reject_script(3, "command x not found");
  // The rejection value is the JSON string of the error, itself in a string literal.
  EXPECT_NE(rejected.find(js_string_literal(js_string_literal("command x not found"))),
            std::string::npos);
  // A resolved call settles id 3 with true as its second argument; the value follows.
  EXPECT_NE(resolve_script(3, "null").find("__settle(3,true"), std::string::npos);
}

// Only the presence of these names in the script is checked: the global object, the drag attribute
// and the message handler name.
TEST(BridgeProtocol, ScriptDefinesTheBridgeObject) {
  const std::string& script = bridge_script();
  EXPECT_NE(script.find("__VELAMOR__"), std::string::npos);
  EXPECT_NE(script.find("data-drag-region"), std::string::npos);
  EXPECT_NE(script.find(std::string("handlers.") + BRIDGE_HANDLER_NAME), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// Navigation

struct NavCase {
  const char* label;
  // The navigation as described to decide_navigation: URI, whether a new window is wanted, link
  // click, modifier key, gesture and pointer.
  NavigationRequest request;
  // The decision expected for this request.
  NavigationVerdict verdict;
};

class NavigationTest : public ::testing::TestWithParam<NavCase> {};

TEST_P(NavigationTest, Decides) {
  // The URI is printed to identify a failing case.
  EXPECT_EQ(decide_navigation(GetParam().request), GetParam().verdict) << GetParam().request.uri;
}

// A link clicked with a gesture is the user's own mouse click unless `pointer` says otherwise.
NavigationRequest nav(const char* uri, bool new_window, bool link, bool modifier, bool gesture,
                      std::optional<bool> pointer = std::nullopt) {
  // The sixth field defaults to link && gesture. A script-driven click therefore has to pass
  // pointer=false explicitly to be told apart.
  return NavigationRequest{uri,      new_window, link,
                           modifier, gesture,    pointer.value_or(link && gesture)};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NavigationTest,
    ::testing::Values(
        NavCase{"own_page", nav("velamor://localhost/index.html", false, false, false, false),
                NavigationVerdict::Allow},
        NavCase{"own_guide_link", nav("velamor://localhost/guide.html", false, true, false, true),
                NavigationVerdict::Allow},
        NavCase{"other_host_of_scheme",
                nav("velamor://evil/index.html", false, false, false, false),
                NavigationVerdict::Refuse},
        NavCase{"own_scheme_with_port", nav("velamor://localhost:81/", false, false, false, false),
                NavigationVerdict::Refuse},
        NavCase{"plain_http_link", nav("https://example.com/", false, true, false, true),
                NavigationVerdict::Refuse},
        NavCase{"script_navigation", nav("https://example.com/", false, false, false, false),
                NavigationVerdict::Refuse},
        NavCase{"blank_target_https", nav("https://example.com/", true, true, false, true),
                NavigationVerdict::OpenExternal},
        NavCase{"blank_target_http_upper", nav("HTTP://example.com/", true, true, false, true),
                NavigationVerdict::OpenExternal},
        // A script's click() on a link (from a timer, say): a link click without a mouse
        // button, with or without a gesture WebKit lent it.
        NavCase{"blank_target_clicked_by_script",
                nav("https://example.com/", true, true, false, false), NavigationVerdict::Refuse},
        NavCase{"blank_target_clicked_by_script_in_a_gesture",
                nav("https://example.com/", true, true, false, true, false),
                NavigationVerdict::Refuse},
        NavCase{"ctrl_click_by_script", nav("mailto:a@b.c", false, true, true, true, false),
                NavigationVerdict::Refuse},
        NavCase{"ctrl_click_mailto", nav("mailto:a@b.c", false, true, true, true),
                NavigationVerdict::OpenExternal},
        NavCase{"shift_click_tel", nav("tel:+123", false, true, true, true),
                NavigationVerdict::OpenExternal},
        NavCase{"blank_target_file", nav("file:///etc/passwd", true, true, false, true),
                NavigationVerdict::Refuse},
        NavCase{"blank_target_javascript", nav("javascript:alert(1)", true, true, false, true),
                NavigationVerdict::Refuse},
        NavCase{"window_open_without_gesture",
                nav("https://example.com/", true, false, false, false), NavigationVerdict::Refuse},
        NavCase{"window_open_on_click", nav("https://example.com/", true, false, false, true),
                NavigationVerdict::OpenExternal},
        NavCase{"blank_target_own_page",
                nav("velamor://localhost/guide.html", true, true, false, true),
                NavigationVerdict::Refuse},
        NavCase{"about_blank", nav("about:blank", false, false, false, false),
                NavigationVerdict::Refuse}),
    [](const auto& p) { return std::string(p.param.label); });

TEST(Navigation, OnlyOurPagesOwnBlobsAreSavedFromAnAnchor) {
  const std::string page = "velamor://localhost/index.html";
  struct Case {
    const char* uri;
    const char* page;
    bool link_click;
    bool saved;
  };
  // Each case pairs a URI with the page it appears on and whether it came from an anchor click.
  const Case cases[] = {
      {"blob:velamor://localhost/5e1c-41", page.c_str(), true, true},
      // A frame's own load of a blob is no anchor click.
      {"blob:velamor://localhost/5e1c-41", page.c_str(), false, false},
      // A data: frame has an opaque origin: its blobs are not ours, nor are data: URLs.
      {"blob:null/5e1c-41", page.c_str(), true, false},
      {"data:application/octet-stream;base64,QQ==", page.c_str(), true, false},
      {"data:text/plain,x", page.c_str(), false, false},
      {"blob:velamor://evil/5e1c-41", page.c_str(), true, false},
      {"blob:http://127.0.0.1/5e1c-41", page.c_str(), true, false},
      {"https://example.com/file.txt", page.c_str(), true, false},
      // A foreign page shown in the view saves nothing.
      {"blob:velamor://localhost/5e1c-41", "http://127.0.0.1/", true, false},
  };
  // The URI, the page and the click flag are printed so a failing row can be found.
  for (const auto& c : cases) {
    EXPECT_EQ(is_page_download(c.uri, c.page, c.link_click), c.saved)
        << c.uri << " on " << c.page << (c.link_click ? " (link click)" : "");
  }
}

// Here http, https in any case, mailto and tel are openable. A leading space, file:, bare paths,
// javascript:, unknown schemes and the program's own scheme are not.
TEST(Navigation, OpenableLinks) {
  for (const char* uri : {"http://a", "https://a", "HTTPS://a", "mailto:a@b.c", "tel:+1"}) {
    EXPECT_TRUE(is_openable_link(uri)) << uri;
  }
  for (const char* uri : {"file:///etc/passwd", "/usr/bin/xterm", "javascript:alert(1)",
                          "x-nothing:1", "velamor://localhost/", "", " https://a"}) {
    EXPECT_FALSE(is_openable_link(uri)) << uri;
  }
}

// uri_scheme lowercases the scheme. There is none when the text starts with a slash, when a slash
// comes before the colon, or when it starts with a digit.
TEST(Navigation, Schemes) {
  EXPECT_EQ(uri_scheme("HTTPS://x"), "https");
  EXPECT_EQ(uri_scheme("/abs/path"), "");
  EXPECT_EQ(uri_scheme("relative/path:x"), "");
  EXPECT_EQ(uri_scheme("1http://x"), "");
  // is_embedded_uri wants the host to be exactly localhost, with no user part. A query and
  // fragment may follow.
  EXPECT_TRUE(is_embedded_uri("velamor://localhost"));
  EXPECT_TRUE(is_embedded_uri("velamor://localhost/index.html?x#y"));
  EXPECT_FALSE(is_embedded_uri("velamor://localhost.evil.com/"));
  EXPECT_FALSE(is_embedded_uri("velamor://user@localhost/"));
}

// ---------------------------------------------------------------------------------------
// Download names

TEST(DownloadPath, NumberedNames) {
  // " (n)" goes before the last extension only, so archive.tar.gz becomes "archive.tar (2).gz". A
  // leading dot is not an extension, so ".bashrc" gets the number appended.
  EXPECT_EQ(numbered_name("notes.txt", 1), "notes (1).txt");
  EXPECT_EQ(numbered_name("archive.tar.gz", 2), "archive.tar (2).gz");
  EXPECT_EQ(numbered_name("README", 3), "README (3)");
  EXPECT_EQ(numbered_name(".bashrc", 1), ".bashrc (1)");
  EXPECT_EQ(numbered_name("会议纪要.txt", 1), "会议纪要 (1).txt");
}

// Folder parts before either kind of slash are dropped. "..", and an empty name, become
// "download". Tabs and newlines are removed. An over-long name is cut to at most 240 bytes but
// keeps its extension: 300 'x' plus ".txt" (304 bytes) still ends in ".txt".
TEST(DownloadPath, SafeNames) {
  EXPECT_EQ(safe_download_name("Vela_Meeting_Transcript_2024.txt"),
            "Vela_Meeting_Transcript_2024.txt");
  EXPECT_EQ(safe_download_name("../../etc/passwd"), "passwd");
  EXPECT_EQ(safe_download_name("..\\x.txt"), "x.txt");
  EXPECT_EQ(safe_download_name(".."), "download");
  EXPECT_EQ(safe_download_name(""), "download");
  EXPECT_EQ(safe_download_name("a\nb\tc.txt"), "abc.txt");
  std::string long_name(300, 'x');
  std::string safe = safe_download_name(long_name + ".txt");
  EXPECT_LE(safe.size(), 240u);
  EXPECT_EQ(safe.substr(safe.size() - 4), ".txt");
}

// The existing file is never touched. The first reservation gets " (1)", and the second " (2)"
// because the first reservation already counts as taken. A free name is used as it is.
TEST(DownloadPath, NeverOverwrites) {
  TempDir dir("velamor-downloads");
  write_file(dir.path() / "notes.txt", "old");
  auto first = reserve_download_path(dir.path(), "notes.txt");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->filename(), "notes (1).txt");
  auto second = reserve_download_path(dir.path(), "notes.txt");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->filename(), "notes (2).txt");
  EXPECT_EQ(read_file(dir.path() / "notes.txt"), "old");
  auto fresh = reserve_download_path(dir.path(), "other.txt");
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->filename(), "other.txt");
}

// Eight threads reserve the same name at once. After sorting, unique() returning end() proves no
// two paths are equal.
TEST(DownloadPath, ConcurrentDownloadsGetDistinctNames) {
  TempDir dir("velamor-downloads");
  std::vector<std::thread> threads;
  std::vector<std::filesystem::path> paths(8);
  for (size_t i = 0; i < paths.size(); ++i) {
    // value() would throw inside the thread if a reservation failed.
    threads.emplace_back([&, i] { paths[i] = reserve_download_path(dir.path(), "a.txt").value(); });
  }
  for (auto& t : threads) t.join();
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(std::unique(paths.begin(), paths.end()), paths.end());
}

// The error names the folder that could not be written.
TEST(DownloadPath, UnwritableFolderIsAnError) {
  auto result = reserve_download_path("/proc/velamor-no-such-dir", "a.txt");
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("/proc/velamor-no-such-dir"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// Rendering without a GPU

TEST(RenderMode, SoftwareUnlessARenderNodeCanBeOpened) {
  TempDir dri;
  EXPECT_TRUE(software_rendering(dri.path() / "missing", false));
  EXPECT_TRUE(software_rendering(dri.path(), false)) << "an empty folder";
  write_file(dri.path() / "card0", "");
  EXPECT_TRUE(software_rendering(dri.path(), false)) << "a display node is not a render node";
  write_file(dri.path() / "renderD128", "");
  ::chmod((dri.path() / "renderD128").c_str(), 0);
  if (::access((dri.path() / "renderD128").c_str(), W_OK) != 0) {
    EXPECT_TRUE(software_rendering(dri.path(), false)) << "a render node that cannot be opened";
  }
  ::chmod((dri.path() / "renderD128").c_str(), 0600);
  EXPECT_FALSE(software_rendering(dri.path(), false));
  EXPECT_TRUE(software_rendering(dri.path(), true)) << "software rendering asked for";
}

// ---------------------------------------------------------------------------------------
// Command thread

TEST(CommandThread, RunsWorkInOrderOnOneThreadAndSurvivesThrows) {
  std::vector<int> order;
  std::vector<std::thread::id> ids;
  std::atomic<int> done{0};
  {
    CommandThread thread;
    ASSERT_TRUE(thread.start().ok());
    for (int i = 0; i < 50; ++i) {
      thread.post([&, i] {
        // order and ids are written only from the command thread and read only after its
        // destructor has returned.
        order.push_back(i);
        ids.push_back(std::this_thread::get_id());
        ++done;
        // The throw comes after the counters are updated, so task 10 still counts as done.
        if (i == 10) throw std::runtime_error("boom");
      });
    }
  }  // the destructor lets queued work finish
  ASSERT_EQ(done.load(), 50);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
  for (auto id : ids) EXPECT_EQ(id, ids.front());
  // The work ran on the command thread, not on the test's own thread.
  EXPECT_NE(ids.front(), std::this_thread::get_id());
}

// ---------------------------------------------------------------------------------------
// The hop to the main thread

// Runs the default main context on this thread until `done` or five seconds have passed.
bool iterate_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // A non-blocking iteration dispatches whatever is pending. The short sleep keeps the loop from
    // spinning, and the deadline makes the test fail rather than hang.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(MainThread, WorkFromAnotherThreadWaitsForTheLoopEvenBeforeItRuns) {
  // Nobody holds the main context here, as before gtk_main (the setup hook starts the
  // pipeline and the prefetch, which send events at once).
  mark_main_thread();
  const auto main_id = std::this_thread::get_id();
  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  std::thread worker([&] {
    // From the worker, dispatch only queues the work; the worker can finish and be joined before
    // anything runs.
    dispatch([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
  });
  const auto worker_id = worker.get_id();
  worker.join();
  // After the worker is joined the work has still not run, which shows it waits for the main
  // context.
  EXPECT_FALSE(ran.load()) << "ran on the dispatching thread";
  ASSERT_TRUE(iterate_until([&] { return ran.load(); }));
  EXPECT_EQ(ran_on, main_id);
  EXPECT_NE(ran_on, worker_id);

  // On the main thread itself the work runs at once.
  bool inline_ran = false;
  // Called from the marked main thread, dispatch runs the work before returning.
  dispatch([&] { inline_ran = true; });
  EXPECT_TRUE(inline_ran);
}

// run_on_main blocks the worker until the main loop has run the function, then hands back its
// Result, here an error.
TEST(MainThread, RunOnMainWaitsForTheLoopAndGivesTheResult) {
  mark_main_thread();
  const auto main_id = std::this_thread::get_id();
  std::atomic<bool> answered{false};
  Result<> got = success();
  std::thread::id ran_on;
  std::thread worker([&] {
    // got is written by the worker and read only after join().
    got = run_on_main([&]() -> Result<> {
      ran_on = std::this_thread::get_id();
      return Err{"from the main thread"};
    });
    answered = true;
  });
  // The loop must be pumped before join(): the worker cannot return until the main context runs
  // its function, so joining first would never finish.
  ASSERT_TRUE(iterate_until([&] { return answered.load(); }));
  worker.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "from the main thread");
  EXPECT_EQ(ran_on, main_id);
}

// ---------------------------------------------------------------------------------------
// Test hook protocol

class FakeHost : public TestHookHost {
 public:
  // Always reports the program's index page as loaded, whatever the time limit.
  Result<std::string> wait_loaded(std::chrono::milliseconds) override {
    return std::string("velamor://localhost/index.html");
  }
  // Records the time limit it was given. "throw" yields an error; any other script is echoed
  // inside a JSON object so the test sees exactly what arrived.
  Result<std::string> eval(const std::string& script, std::chrono::milliseconds timeout) override {
    timeouts.push_back(timeout);
    if (script == "throw") return Err{"Error: boom"};
    return std::string(R"({"script":)") + json(script).dump() + "}";
  }
  // Keeps each emitted event and its payload text for inspection.
  void emit(const std::string& event, const std::string& payload) override {
    emitted.emplace_back(event, payload);
  }
  // A fixed window description, read back by the "window" op.
  Result<std::string> window_info() override { return std::string(R"({"xid":5,"pid":1})"); }
  Result<> load_foreign(const std::string&, const std::string&) override { return success(); }
  std::vector<std::pair<std::string, std::string>> emitted;
  std::vector<std::chrono::milliseconds> timeouts;
};

// Each answer has to be a single line of valid JSON that carries back the request's id, whether a
// number or a string.
TEST(TestHook, AnswersEachOpOnOneLine) {
  FakeHost host;
  auto ask = [&](const std::string& line) {
    std::string answer = answer_test_hook_request(host, line);
    EXPECT_EQ(answer.find('\n'), std::string::npos);
    return json::parse(answer);
  };
  auto loaded = ask(R"({"id":1,"op":"wait_loaded"})");
  EXPECT_EQ(loaded["id"], 1);
  EXPECT_EQ(loaded["value"]["uri"], "velamor://localhost/index.html");

  // A script containing a newline still gets a one-line answer, because the echoed script is
  // JSON-encoded.
  auto evaluated = ask(R"({"id":"a","op":"eval","script":"return 1;\n"})");
  EXPECT_EQ(evaluated["id"], "a");
  EXPECT_EQ(evaluated["value"]["script"], "return 1;\n");

  // A failing eval answers ok:false with the host's error text.
  auto thrown = ask(R"({"id":2,"op":"eval","script":"throw","timeout_ms":180000})");
  EXPECT_FALSE(thrown["ok"].get<bool>());
  EXPECT_EQ(thrown["error"], "Error: boom");
  // The caller's time limit, else a minute.
  EXPECT_EQ(host.timeouts, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(60),
                                                                   std::chrono::seconds(180)}));

  // The payload object reaches the host as JSON text, parsed back here for the comparison.
  auto emitted = ask(R"({"id":3,"op":"emit","event":"mic-volume","payload":{"level":0.5}})");
  EXPECT_TRUE(emitted["ok"].get<bool>());
  ASSERT_EQ(host.emitted.size(), 1u);
  EXPECT_EQ(host.emitted[0].first, "mic-volume");
  EXPECT_EQ(json::parse(host.emitted[0].second), json({{"level", 0.5}}));

  EXPECT_EQ(ask(R"({"id":4,"op":"window"})")["value"]["xid"], 5);
  // An unknown op, an eval without a script and a line that is not JSON each answer ok:false
  // instead of failing.
  EXPECT_FALSE(ask(R"({"id":5,"op":"reboot"})")["ok"].get<bool>());
  EXPECT_FALSE(ask(R"({"id":6,"op":"eval"})")["ok"].get<bool>());
  EXPECT_FALSE(ask("not json")["ok"].get<bool>());
}

// The hook's socket is created with mode 0600. A path that already holds a regular file makes
// start fail and leaves the file's contents alone.
TEST(TestHook, SocketIsPrivate) {
  TempDir dir("velamor-hook");
  auto path = dir.path() / "hook.sock";
  ASSERT_TRUE(start_test_hook(path.string(), std::make_shared<FakeHost>()).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  write_file(dir.path() / "plain", "x");
  EXPECT_FALSE(start_test_hook((dir.path() / "plain").string(), std::make_shared<FakeHost>()).ok());
  EXPECT_EQ(read_file(dir.path() / "plain"), "x");
}

}  // namespace
}  // namespace velamor
