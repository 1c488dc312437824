// Drives the real program (or any executable linking the shell) from a test: starts it with
// its own environment and the shell's test hook, talks the hook's line protocol (see
// src/shell/test_hook.h), and reads what the X server says about its window.
//
//   PrivateDisplay display(/*window_manager=*/true);       // Xvfb + openbox, or use $DISPLAY
//   ProgramOptions options{velamor_executable()};
//   options.env = own_home_env(display.name(), home);     // HOME, XDG folders, TMPDIR
//   RunningProgram program(options);
//   HookClient& hook = program.hook();                    // connected, page loaded
//   auto title = hook.eval("return document.title;");     // Result<json>
//   auto geometry = x_window_geometry(display.name(), program.xid());
//
// Not thread-safe; one object per test.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "support/child_process.h"

namespace velamor::testing {

class HookClient {
 public:
  // Connects to the hook's socket, retrying until it exists or the timeout passes.
  static Result<std::unique_ptr<HookClient>> connect(const std::filesystem::path& socket,
                                                     std::chrono::milliseconds timeout);
  ~HookClient();
  HookClient(const HookClient&) = delete;
  HookClient& operator=(const HookClient&) = delete;

  // One request (its "op" and fields); the answer's value, or its error text.
  Result<nlohmann::json> request(nlohmann::json request);

  Result<nlohmann::json> wait_loaded(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Runs `script` as the body of an async function in the page; the hook gives up on it after
  // the timeout (scaled by time_scale()).
  Result<nlohmann::json> eval(const std::string& script,
                              std::chrono::milliseconds timeout = std::chrono::seconds(60));
  Result<nlohmann::json> emit(const std::string& event, const nlohmann::json& payload);
  Result<nlohmann::json> load_foreign(const std::string& html, const std::string& base_uri);

 private:
  explicit HookClient(int fd) : fd_(fd) {}
  int fd_;
  uint64_t next_id_ = 1;
  std::string buffer_;
};

struct ProgramOptions {
  std::filesystem::path executable;
  std::vector<std::string> args;
  EnvChanges env;
  std::optional<std::filesystem::path> working_dir;
  bool test_hook = true;
};

class RunningProgram {
 public:
  // Starts the program; with the test hook, connects and waits for the page to load. Check
  // ok() / error() before use.
  explicit RunningProgram(const ProgramOptions& options);
  ~RunningProgram();  // kills the program if it still runs
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  HookClient& hook() { return *hook_; }
  // A second connection to the hook, for requests made while the first one waits.
  Result<std::unique_ptr<HookClient>> connect_again();
  unsigned long xid() const { return xid_; }
  pid_t pid() const;

  // Waits for the program to end; its exit status (or 128 + signal), nullopt on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // Everything the program printed so far (standard output and error).
  std::string output() const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path socket_;
  std::filesystem::path log_;
  std::unique_ptr<ChildProcess> child_;
  std::unique_ptr<HookClient> hook_;
  unsigned long xid_ = 0;
  std::string error_;
};

// Runs a command to its end; its standard output, or an error text with its exit status.
Result<std::string> run_command(const std::vector<std::string>& argv,
                                const std::vector<std::pair<std::string, std::string>>& env = {},
                                const std::string& input = "");

// A display of the test's own: Xvfb (1920 × 1080) and, when asked, the openbox window manager.
class PrivateDisplay {
 public:
  explicit PrivateDisplay(bool window_manager);
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::unique_ptr<ChildProcess> xvfb_;
  std::unique_ptr<ChildProcess> wm_;
  std::string error_;
};

// The display that every test of one binary shares (Xvfb with openbox), set while the environment
// of add_shared_display() runs: from before the first test to after the last.
extern std::unique_ptr<PrivateDisplay> g_display;
// Registers that environment with GoogleTest; call once, at namespace scope, before any
// environment that needs the display.
::testing::Environment* add_shared_display();

// A suite whose tests share one program on the shared display, started before the first of them
// in a home made by `Home` (a class with `ProgramOptions options() const`).
template <class Home>
class SharedProgramSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(g_display->ok()) << g_display->error();
    home_ = std::make_unique<Home>();
    program_ = std::make_unique<RunningProgram>(home_->options());
  }
  static void TearDownTestSuite() {
    program_.reset();
    home_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(program_ != nullptr) << "no program: the display did not start";
    ASSERT_TRUE(program_->ok()) << program_->error();
  }
  HookClient& hook() { return program_->hook(); }

  static inline std::unique_ptr<Home> home_;
  static inline std::unique_ptr<RunningProgram> program_;
};

// A program that keeps to a home of its own: on `display`, with HOME, the XDG data,
// configuration and cache folders and TMPDIR under `home`, the system's shared data, and
// neither desktop portals nor a session bus.
EnvChanges own_home_env(const std::string& display, const std::filesystem::path& home);
// Points the program's model downloads at `mirror` and `model_host` and keeps them there: no
// proxy variable, and no APPDATA or LOCALAPPDATA folder to find models in.
void add_model_hosts_env(EnvChanges& env, const std::string& mirror, const std::string& model_host);

// A desktop opener for the program's home `home`: a script that appends every target it is
// given to `log`, installed under home/data/applications as the default handler of each of
// `types` ("x-scheme-handler/https", "inode/directory", ...).
void install_test_opener(const std::filesystem::path& home, const std::filesystem::path& log,
                         const std::vector<std::string>& types);

struct XGeometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
};
Result<XGeometry> x_window_geometry(const std::string& display, unsigned long xid);
// The property as xprop prints it ("NAME(TYPE) = value"), or an error text.
Result<std::string> x_property(const std::string& display, unsigned long xid,
                               const std::string& property);

// Takes a picture of the window at `geometry` as the screen shows it (black where the page is
// transparent: Xvfb has no compositor) into the PNG file `file`. Drawing lags behind the page,
// more so on a busy machine: the picture is taken again, for up to 15 s, while it is nearly blank.
Result<> capture_window(const std::string& display, const XGeometry& geometry,
                        const std::filesystem::path& file);
// A page script that hides the toast and waits for three frames and a settle time: run it
// before capture_window.
extern const char* const SETTLE_PAGE_SCRIPT;
// $VELAMOR_SCREENSHOT_DIR, or "screenshots" in the build tree; created.
std::filesystem::path screenshot_dir();

// `text` as a JavaScript string literal.
std::string quoted(const std::string& text);
// Invokes a command from the page: "ok:<JSON result>", "err:<type>:<rejection>", or "hook
// failed: <why>".
std::string invoke(HookClient& hook, const std::string& name, const std::string& args_js = "");

// Polls `check` every 50 ms until it holds or the timeout (scaled by time_scale()) passes.
bool eventually(const std::function<bool()>& check,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

std::filesystem::path velamor_executable();
std::filesystem::path shell_test_app();

}  // namespace velamor::testing
