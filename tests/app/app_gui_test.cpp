// The real executable under Xvfb: its window as the X server sees it, the setup hook's
// transcript directory under each data-directory rule, and the fatal path without a display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "program_harness.h"
#include "support/test_env.h"

namespace velamor::testing {
namespace {

namespace fs = std::filesystem;

// The display the test services started, else one of the test's own.
class AppDisplay {
 public:
  // Uses a non-empty DISPLAY from the environment as it is; otherwise starts a PrivateDisplay and
  // keeps its name only when it came up, so name_ stays empty on failure and each test that needs
  // a display fails on its first assertion.
  AppDisplay() {
    if (const char* d = std::getenv("DISPLAY"); d && *d) {
      name_ = d;
    } else {
      own_ = std::make_unique<PrivateDisplay>(false);
      if (own_->ok()) name_ = own_->name();
    }
  }
  const std::string& name() const { return name_; }

 private:
  // Owns the private display, which stays up for as long as this object lives.
  std::unique_ptr<PrivateDisplay> own_;
  std::string name_;
};

// A function-local static: created on the first call and shared by every test in the process, so
// at most one private display is started.
AppDisplay& display() {
  static AppDisplay d;
  return d;
}

// Points HOME, the XDG folders and TMPDIR into root so that a run writes only inside the test's
// folder; a null value, as APPDATA has here, leaves the variable out of the program's environment,
// which the no-display test relies on.
ProgramOptions velamor_options(const fs::path& root) {
  ProgramOptions o{velamor_executable()};
  o.env = {{"DISPLAY", display().name()},
           {"HOME", root.string()},
           {"XDG_DATA_HOME", (root / "data").string()},
           {"XDG_CACHE_HOME", (root / "cache").string()},
           {"XDG_CONFIG_HOME", (root / "config").string()},
           {"APPDATA", std::nullopt},
           {"TMPDIR", root.string()}};
  return o;
}

// Replaces the value of the first entry with that name, so a variable is never listed twice;
// appends an entry when there is none.
void set(ProgramOptions& o, const std::string& name, std::optional<std::string> value) {
  for (auto& [n, v] : o.env) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  o.env.emplace_back(name, std::move(value));
}

TEST(AppWindow, OpensCentredUndecoratedWithItsMinimum) {
  ASSERT_FALSE(display().name().empty());
  TempDir root("velamor-app");
  RunningProgram program(velamor_options(root.path()));
  ASSERT_TRUE(program.ok()) << program.error();
  // The page is read through the test hook's eval, which returns the script's result as JSON.
  auto uri = program.hook().eval("return location.href;");
  ASSERT_TRUE(uri.ok());
  EXPECT_EQ(uri.value(), "velamor://localhost/index.html");
  auto title = program.hook().eval("return document.title;");
  EXPECT_EQ(title.value(), "Velamor");

  ASSERT_TRUE(eventually([&] {
    auto g = x_window_geometry(display().name(), program.xid());
    return g.ok() && g.value().viewable;
  }));
  auto g = x_window_geometry(display().name(), program.xid()).value();
  // The screen size comes from the "dimensions: WxH" line of xdpyinfo; sscanf must fill both
  // numbers or the centring checks below would compare against zero.
  auto screen = run_command({"xdpyinfo", "-display", display().name()});
  ASSERT_TRUE(screen.ok());
  int sw = 0, sh = 0;
  auto at = screen.value().find("dimensions:");
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(std::sscanf(screen.value().c_str() + at, "dimensions: %dx%d", &sw, &sh), 2);
  // Created centred at 560 x 460; the page then sizes it as a bar (780 x 300), which keeps
  // the top-left corner.
  EXPECT_EQ(g.x, (sw - 560) / 2);
  EXPECT_EQ(g.y, (sh - 460) / 2);
  // Either size is accepted because the check may run before or after the page resizes the window.
  EXPECT_TRUE((g.width == 560 && g.height == 460) || (g.width == 780 && g.height == 300))
      << g.width << "x" << g.height;

  // The window keeps its minimum whatever the page asks for; bad arguments change nothing.
  // The page's own bar size comes first, so that it cannot land after the request below.
  ASSERT_TRUE(eventually([&] {
    auto now = x_window_geometry(display().name(), program.xid()).value();
    return now.width == 780 && now.height == 300;
  }));
  auto invoke = [&](const std::string& args) {
    auto r = program.hook().eval(
        "try { return JSON.stringify(await window.__VELAMOR__.invoke('resize_window', " + args +
        ")); } catch (e) { return 'err:' + e; }");
    return r.ok() ? r.value().get<std::string>() : r.error();
  };
  // "null" is the JSON of a command that returned nothing; the 100 x 50 request then shows up as
  // the 460 x 130 minimum.
  EXPECT_EQ(invoke("{width: 100, height: 50}"), "null");
  ASSERT_TRUE(eventually([&] {
    auto now = x_window_geometry(display().name(), program.xid()).value();
    return now.width == 460 && now.height == 130;
  })) << x_window_geometry(display().name(), program.xid()).value().width;
  // A width given as a string is refused: the catch in the script turns the rejection into "err:"
  // followed by a message that names the field.
  std::string bad = invoke("{width: '780', height: 300}");
  EXPECT_NE(bad.find("width"), std::string::npos) << bad;
  EXPECT_EQ(bad.rfind("err:", 0), 0u) << bad;
  // A refused call gives nothing to poll for, so the test waits a fixed 300 ms before checking
  // that the size stayed at 460 x 130.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto kept = x_window_geometry(display().name(), program.xid()).value();
  EXPECT_EQ(kept.width, 460);
  EXPECT_EQ(kept.height, 130);
  // A size past every screen ends at the X limit, not at the minimum.
  EXPECT_EQ(invoke("{width: 1e300, height: 130}"), "null");
  EXPECT_TRUE(eventually([&] {
    return x_window_geometry(display().name(), program.xid()).value().width > 780;
  })) << x_window_geometry(display().name(), program.xid()).value().width;

  // Returns the property text, or the error text when the read fails, so a failed read also fails
  // the find below and shows in the message.
  auto prop = [&](const char* name) {
    auto v = x_property(display().name(), program.xid(), name);
    return v.ok() ? v.value() : v.error();
  };
  EXPECT_NE(prop("WM_NAME").find("\"Velamor\""), std::string::npos) << prop("WM_NAME");
  // Motif hints: flags with the decorations bit set, and decorations 0.
  std::string motif = prop("_MOTIF_WM_HINTS");
  EXPECT_NE(motif.find("= 0x2, 0x0, 0x0"), std::string::npos) << motif;
  std::string normal = prop("WM_NORMAL_HINTS");
  EXPECT_NE(normal.find("minimum size: 460 by 130"), std::string::npos) << normal;
  // No maximum size hint, which is what lets the huge request above grow the window past 780.
  EXPECT_EQ(normal.find("maximum size"), std::string::npos) << normal;
  // An RGBA visual: 32 bits deep.
  auto info =
      run_command({"xwininfo", "-display", display().name(), "-id", std::to_string(program.xid())});
  ASSERT_TRUE(info.ok());
  EXPECT_NE(info.value().find("Depth: 32"), std::string::npos) << info.value();
  // The window's state has no ABOVE entry, so it is not kept above other windows.
  EXPECT_EQ(prop("_NET_WM_STATE").find("ABOVE"), std::string::npos);
}

TEST(AppWindow, IsFocusedAndFramelessUnderAWindowManager) {
  PrivateDisplay wm(true);
  ASSERT_TRUE(wm.ok()) << wm.error();
  TempDir root("velamor-app");
  auto options = velamor_options(root.path());
  set(options, "DISPLAY", wm.name());
  RunningProgram program(options);
  ASSERT_TRUE(program.ok()) << program.error();
  ASSERT_TRUE(eventually([&] {
    // Polls the root window's active-window property until it holds the program's window id,
    // written in hex as xprop prints it.
    auto active = run_command({"xprop", "-display", wm.name(), "-root", "_NET_ACTIVE_WINDOW"});
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lx", program.xid());
    return active.ok() && active.value().find(hex) != std::string::npos;
  })) << "the window did not get the focus";
  auto extents = x_property(wm.name(), program.xid(), "_NET_FRAME_EXTENTS");
  ASSERT_TRUE(extents.ok());
  // Frame extents of zero on all four sides mean the window manager added no border.
  EXPECT_NE(extents.value().find("= 0, 0, 0, 0"), std::string::npos) << extents.value();
  auto g = x_window_geometry(wm.name(), program.xid()).value();
  // Fixed numbers: this expects the private display's screen to be 1920 x 1080, giving 680 and
  // 310.
  EXPECT_EQ(g.x, (1920 - 560) / 2);
  EXPECT_EQ(g.y, (1080 - 460) / 2);
}

// ---------------------------------------------------------------------------------------
// Setup hook

struct HookCase {
  const char* label;
  // Which variables the program sees; paths are relative to the test's folder.
  bool xdg_data_home;
  bool home;
  // A value starting with \xff is passed to the program as raw bytes; any other is joined to the
  // test's folder.
  std::optional<std::string> appdata;  // relative path, or raw bytes when it starts with \xff
  const char* expected;                // transcripts folder relative to the test's folder
};

class SetupHookTest : public ::testing::TestWithParam<HookCase> {};

TEST_P(SetupHookTest, MakesTheTranscriptFolder) {
  const HookCase& c = GetParam();
  ASSERT_FALSE(display().name().empty());
  TempDir root("velamor-setup");
  const fs::path work = root.path() / "work";
  fs::create_directories(work);
  auto options = velamor_options(root.path());
  // The working folder is the last fallback, so it is a subfolder of its own where the expected
  // path can be told apart from root.
  options.working_dir = work;
  set(options, "XDG_DATA_HOME",
      c.xdg_data_home ? std::optional<std::string>((root.path() / "data").string()) : std::nullopt);
  set(options, "HOME", c.home ? std::optional<std::string>(root.path().string()) : std::nullopt);
  // Without an appdata value the variable keeps the null that velamor_options gave it and stays
  // unset.
  if (c.appdata) {
    std::string value =
        (*c.appdata)[0] == '\xff' ? *c.appdata : (root.path() / *c.appdata).string();
    set(options, "APPDATA", value);
  }
  RunningProgram program(options);
  ASSERT_TRUE(program.ok()) << program.error();
  // The program's output is printed on failure to show where the folder went instead.
  EXPECT_TRUE(fs::is_directory(root.path() / c.expected)) << c.expected << "\n" << program.output();
}

// From first to last: XDG_DATA_HOME wins over HOME and APPDATA, HOME's .local/share comes next,
// then APPDATA, then the working folder, which also takes the case whose APPDATA holds raw bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetupHookTest,
    ::testing::Values(HookCase{"xdg_data_home", true, true, std::string("appdata"),
                               "data/com.kestrow.sonterra/transcripts"},
                      HookCase{"home", false, true, std::nullopt,
                               ".local/share/com.kestrow.sonterra/transcripts"},
                      HookCase{"appdata", false, false, std::string("appdata"),
                               "appdata/com.kestrow.sonterra/transcripts"},
                      HookCase{"working_folder", false, false, std::nullopt,
                               "work/com.kestrow.sonterra/transcripts"},
                      HookCase{"appdata_not_unicode", false, false, std::string("\xff\xfe"),
                               "work/com.kestrow.sonterra/transcripts"}),
    [](const auto& p) { return std::string(p.param.label); });

TEST(SetupHook, AnExistingTranscriptFolderIsUsedAsItIs) {
  ASSERT_FALSE(display().name().empty());
  TempDir root("velamor-setup");
  const fs::path transcripts = root.path() / "data" / "com.kestrow.sonterra" / "transcripts";
  // The existing transcript must come through start-up byte for byte, so the folder is neither
  // recreated nor emptied.
  write_file(transcripts / "transcript-2024-01-01.txt", "旧的一行\n");
  RunningProgram program(velamor_options(root.path()));
  ASSERT_TRUE(program.ok()) << program.error();
  EXPECT_EQ(read_file(transcripts / "transcript-2024-01-01.txt"), "旧的一行\n");
}

TEST(SetupHook, AnUncreatableTranscriptFolderDoesNotStopStartUp) {
  ASSERT_FALSE(display().name().empty());
  TempDir root("velamor-setup");
  // A file where the application's data folder would be.
  write_file(root.path() / "data" / "com.kestrow.sonterra", "not a folder");
  RunningProgram program(velamor_options(root.path()));
  ASSERT_TRUE(program.ok()) << program.error();
  EXPECT_EQ(program.hook().eval("return document.title;").value(), "Velamor");
}

TEST(StartUp, WithoutADisplayTheRunFailsFatally) {
  TempDir root("velamor-nodisplay");
  auto options = velamor_options(root.path());
  set(options, "DISPLAY", std::nullopt);
  // emplace_back rather than set, since velamor_options gives no WAYLAND_DISPLAY entry to replace;
  // its null keeps the variable out.
  options.env.emplace_back("WAYLAND_DISPLAY", std::nullopt);
  options.test_hook = false;
  RunningProgram program(options);
  auto status = program.wait_exit(std::chrono::seconds(30));
  // An empty result means the program had not exited within the 30 seconds.
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 101);
  EXPECT_NE(program.output().find("error while running the Velamor application"), std::string::npos)
      << program.output();
}

}  // namespace
}  // namespace velamor::testing
