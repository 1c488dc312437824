/*
 * Implements the test harness. HookClient sends newline-ended JSON requests over a Unix socket and
 * matches answers by id. RunningProgram starts the program in a temporary directory with its
 * output in a log and, with the hook, connects, waits for the page and reads the window's xid.
 * run_command runs a helper to its end while collecting both output streams, and PrivateDisplay
 * starts a private Xvfb and optionally openbox. The other helpers build environments, install a
 * logging opener, parse xwininfo and xprop output and take screenshots, with waits scaled through
 * scaled() and eventually().
 */
#include "program_harness.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_env.h"
#include "support/time_scale.h"

namespace velamor::testing {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

}  // namespace

// ---------------------------------------------------------------------------------------

Result<std::unique_ptr<HookClient>> HookClient::connect(const std::filesystem::path& socket_path,
                                                        std::chrono::milliseconds timeout) {
  // One deadline covers all attempts, so a program that has not yet made its socket is waited for.
  auto deadline = Clock::now() + timeout;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = socket_path.string();
  // sun_path also needs room for the terminating NUL, hence >= rather than >.
  if (path.size() >= sizeof addr.sun_path) return Err{"socket path too long"};
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Err{std::strerror(errno)};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      return std::unique_ptr<HookClient>(new HookClient(fd));
    }
    ::close(fd);
    // The check comes after a failed attempt, so at least one connect is tried even with a zero
    // timeout; retries are 50 ms apart.
    if (Clock::now() > deadline) return Err{"cannot connect to the test hook at " + path};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

HookClient::~HookClient() { ::close(fd_); }

Result<json> HookClient::request(json request) {
  // Each request gets a fresh id, and answer lines with any other id are skipped below.
  uint64_t id = next_id_++;
  request["id"] = id;
  std::string line = request.dump() + "\n";
  size_t off = 0;
  while (off < line.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE in the test
    // process; partial sends loop until the whole line is out.
    ssize_t n = ::send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Err{"the hook connection is gone"};
    off += static_cast<size_t>(n);
  }
  for (;;) {
    // buffer_ keeps bytes read past the end of an answer line for the next call.
    auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string answer_line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      // With exceptions off, bad JSON parses to a discarded value, which is not an object and so
      // becomes an error.
      json answer = json::parse(answer_line, nullptr, false);
      if (!answer.is_object()) return Err{"bad answer: " + answer_line};
      // A missing id reads as null, which never equals a numeric id, so such lines are skipped
      // too.
      if (answer.value("id", json()) != json(id)) continue;
      // A missing "ok" counts as failure, and a missing error text becomes "failed".
      if (!answer.value("ok", false)) return Err{answer.value("error", std::string("failed"))};
      // A success without "value" yields null.
      return answer.value("value", json());
    }
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means the hook closed the socket before this answer came.
    if (n <= 0) return Err{"the hook connection closed"};
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

Result<json> HookClient::wait_loaded(std::chrono::milliseconds timeout) {
  // The timeout is sent as given, unlike eval, which scales its own, so callers scale it
  // themselves.
  return request({{"op", "wait_loaded"}, {"timeout_ms", timeout.count()}});
}

Result<json> HookClient::eval(const std::string& script, std::chrono::milliseconds timeout) {
  return request({{"op", "eval"}, {"script", script}, {"timeout_ms", scaled(timeout).count()}});
}

Result<json> HookClient::emit(const std::string& event, const json& payload) {
  return request({{"op", "emit"}, {"event", event}, {"payload", payload}});
}

Result<json> HookClient::load_foreign(const std::string& html, const std::string& base_uri) {
  return request({{"op", "load_foreign"}, {"html", html}, {"base_uri", base_uri}});
}

// ---------------------------------------------------------------------------------------

RunningProgram::RunningProgram(const ProgramOptions& options) {
  // mkdtemp fills in the XXXXXX in place, so pattern then holds the created directory's path.
  char pattern[] = "/tmp/velamor-prog-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = pattern;
  socket_ = dir_ / "hook.sock";
  log_ = dir_ / "output.log";
  // The options' env is copied so that the hook variable can be added without changing the
  // caller's options.
  auto changes = options.env;
  // The socket path goes to the program in VELAMOR_TEST_HOOK, and connect below waits for it at
  // the same path.
  if (options.test_hook) changes.emplace_back("VELAMOR_TEST_HOOK", socket_.string());
  std::vector<std::string> argv{options.executable.string()};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  // Standard output and error share one log file in the temporary directory, read back by
  // output().
  child_ = std::make_unique<ChildProcess>(ChildOptions{.argv = argv,
                                                       .env = changes,
                                                       .working_dir = options.working_dir,
                                                       .out = Stdio::File,
                                                       .err = Stdio::File,
                                                       .out_file = log_});
  if (!child_->started()) {
    error_ = child_->error();
    return;
  }
  if (!options.test_hook) return;
  // Both the connect and the load waits are scaled, so a slow machine gets proportionally longer.
  auto client = HookClient::connect(socket_, scaled(std::chrono::seconds(30)));
  if (!client.ok()) {
    // The program's output so far is attached, so a program that died on start-up shows why in the
    // test's message.
    error_ = client.error() + "\n--- program output ---\n" + output();
    return;
  }
  hook_ = std::move(client).value();
  if (auto loaded = hook_->wait_loaded(scaled(std::chrono::seconds(30))); !loaded.ok()) {
    error_ = "the page did not load: " + loaded.error() + "\n" + output();
    return;
  }
  auto window = hook_->request({{"op", "window"}});
  if (!window.ok()) {
    error_ = "no window: " + window.error();
    return;
  }
  // The xid comes from the "window" answer and stays 0 if the field is absent.
  xid_ = window.value().value("xid", 0UL);
}

RunningProgram::~RunningProgram() {
  // The hook connection closes before the program is stopped, and the directory with socket and
  // log goes last; the error_code keeps remove_all from throwing in the destructor.
  hook_.reset();
  if (child_) child_->stop(std::chrono::seconds(3));
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Result<std::unique_ptr<HookClient>> RunningProgram::connect_again() {
  // A new socket with its own id counter and buffer, so it can make requests while hook() is
  // blocked on a long one.
  return HookClient::connect(socket_, scaled(std::chrono::seconds(5)));
}

// -1 when no child was created, for instance after mkdtemp failed.
pid_t RunningProgram::pid() const { return child_ ? child_->pid() : -1; }

std::optional<int> RunningProgram::wait_exit(std::chrono::milliseconds timeout) {
  return child_ ? child_->wait(timeout) : std::nullopt;
}

std::string RunningProgram::output() const { return read_file(log_); }

// ---------------------------------------------------------------------------------------

Result<std::string> run_command(const std::vector<std::string>& argv,
                                const std::vector<std::pair<std::string, std::string>>& env,
                                const std::string& input) {
  // Every pair here carries a value.
  EnvChanges changes(env.begin(), env.end());
  ChildProcess child(
      {.argv = argv, .env = changes, .in = Stdio::Pipe, .out = Stdio::Pipe, .err = Stdio::Pipe});
  if (!child.started()) return Err{child.error()};
  const int out = ::fileno(child.output());
  const int err = ::fileno(child.error_output());
  // Feed the input from a thread so a large one cannot dead-lock against the output.
  std::thread writer([&child, &input] {
    (void)child.write_input(input);
    child.close_input();
  });
  std::string stdout_text, stderr_text;
  // Both pipes are polled together, so a child filling one pipe cannot stall while the other is
  // read.
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    // A poll that fails or sees nothing for 30 s (scaled) stops the reading, and the wait below
    // then decides the result.
    if (::poll(fds, 2, static_cast<int>(scaled(std::chrono::seconds(30)).count())) <= 0) break;
    for (auto& p : fds) {
      // Retired entries have fd -1; POLLHUP and POLLERR count as readable, so an ended pipe is
      // read once more, gives 0 and is retired.
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[65536];
      ssize_t n = ::read(p.fd, chunk, sizeof chunk);
      // End of file or a read error retires that stream.
      if (n <= 0) {
        p.fd = -1;
        --open_fds;
      } else {
        (p.fd == out ? stdout_text : stderr_text).append(chunk, static_cast<size_t>(n));
      }
    }
  }
  // The writer is joined only after the output is drained, so a child blocked on full output pipes
  // cannot keep it from finishing.
  writer.join();
  auto status = child.wait(scaled(std::chrono::seconds(30)));
  if (!status) {
    // A child that does not end in time is stopped at once, and the run counts as failed.
    child.stop(std::chrono::milliseconds(0));
    return Err{argv[0] + " did not end"};
  }
  if (*status != 0) {
    // A nonzero status fails with the standard error text in the message, and standard output is
    // not returned.
    return Err{argv[0] + " failed with status " + std::to_string(*status) + ": " + stderr_text};
  }
  return stdout_text;
}

// ---------------------------------------------------------------------------------------

namespace {

// The process id written in an X server's lock file, or -1.
pid_t lock_holder(const std::string& lock_path) {
  // stol skips leading whitespace; text that does not start with a number, empty text included,
  // throws and gives -1.
  std::string text = read_file(lock_path);
  try {
    return static_cast<pid_t>(std::stol(text));
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace

PrivateDisplay::PrivateDisplay(bool window_manager) {
  // Numbers start at 150 plus pid mod 50 and step by 7, so concurrent test processes tend to try
  // different ones: pid 1234 tries 184, 191, 198 and so on up to 399.
  for (int n = 150 + static_cast<int>(::getpid() % 50); n < 400; n += 7) {
    std::string x_socket = "/tmp/.X11-unix/X" + std::to_string(n);
    std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    // A number whose socket or lock file exists belongs to some server and is skipped.
    if (std::filesystem::exists(x_socket) || std::filesystem::exists(lock)) continue;
    std::string name = ":" + std::to_string(n);
    // -noreset: a server that resets when its last client leaves (xdpyinfo here) refuses the
    // next client for a moment, which openbox, started right after, may be.
    xvfb_ = std::make_unique<ChildProcess>(ChildOptions{
        .argv = {"Xvfb", name, "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"},
        .out = Stdio::Null,
        .err = Stdio::Null});
    // A zero-timeout wait only checks whether Xvfb has already exited, for instance because the
    // number was taken.
    const auto gave_up = [&] { return xvfb_->wait(std::chrono::milliseconds(0)).has_value(); };
    // The poll ends early when Xvfb exits, so a refused number does not cost the whole 10 s.
    bool up = eventually(
        [&] {
          return gave_up() || run_command({"xdpyinfo", "-display", name}).ok();
        },
        std::chrono::seconds(10));
    // Another test process may have taken this number a moment earlier: xdpyinfo would then
    // answer from its server while ours gives up, so the lock must name our server.
    if (up && !gave_up() && lock_holder(lock) == xvfb_->pid() &&
        run_command({"xdpyinfo", "-display", name}).ok()) {
      name_ = name;
      break;
    }
    // This attempt's ChildProcess is destroyed before the next number is tried.
    xvfb_.reset();
  }
  // No number from the start up to 400 gave a server of our own.
  if (name_.empty()) {
    error_ = "could not start Xvfb";
    return;
  }
  if (!window_manager) return;
  // mkstemp makes a unique log name for openbox; only the name is needed, so the descriptor is
  // closed at once.
  char log_path[] = "/tmp/velamor-openbox-XXXXXX";
  int log_fd = ::mkstemp(log_path);
  if (log_fd >= 0) ::close(log_fd);
  wm_ = std::make_unique<ChildProcess>(ChildOptions{.argv = {"openbox", "--sm-disable"},
                                                    .env = {{"DISPLAY", name_}},
                                                    .out = Stdio::File,
                                                    .err = Stdio::File,
                                                    .out_file = log_path});
  std::optional<int> wm_status;
  // Openbox counts as ready once xprop shows a window id in _NET_SUPPORTING_WM_CHECK on the root
  // window; if openbox exits, the wait ends early with its status kept.
  bool ready = eventually(
      [&] {
        if ((wm_status = wm_->wait(std::chrono::milliseconds(0)))) return true;
        auto check = run_command({"xprop", "-display", name_, "-root", "_NET_SUPPORTING_WM_CHECK"});
        return check.ok() && check.value().find("window id") != std::string::npos;
      },
      std::chrono::seconds(30));
  // The error carries openbox's exit status when it ended, and its log.
  if (!ready || wm_status) {
    error_ = "openbox did not start on " + name_ +
             (wm_status ? " (it ended with status " + std::to_string(*wm_status) + ")" : "") +
             ": " + read_file(log_path);
  }
  ::unlink(log_path);
}

PrivateDisplay::~PrivateDisplay() {
  // The window manager goes before the X server it runs on.
  wm_.reset();
  xvfb_.reset();
}

// Set only from SharedDisplay's SetUp to its TearDown; tests check ok() because construction can
// fail.
std::unique_ptr<PrivateDisplay> g_display;

namespace {

class SharedDisplay : public ::testing::Environment {
 public:
  // One Xvfb with openbox serves every test of the binary.
  void SetUp() override { g_display = std::make_unique<PrivateDisplay>(/*window_manager=*/true); }
  void TearDown() override { g_display.reset(); }
};

}  // namespace

::testing::Environment* add_shared_display() {
  // GoogleTest takes ownership of the environment and returns it.
  return ::testing::AddGlobalTestEnvironment(new SharedDisplay);
}

EnvChanges own_home_env(const std::string& display, const std::filesystem::path& home) {
  // A nullopt value unsets the variable; TMPDIR points into the home, so temporary files stay with
  // the test's folder.
  return {{"DISPLAY", display},
          {"HOME", home.string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_CONFIG_HOME", (home / "config").string()},
          {"XDG_CACHE_HOME", (home / "cache").string()},
          {"XDG_DATA_DIRS", "/usr/share"},
          {"GIO_USE_PORTALS", "0"},
          {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
          {"TMPDIR", home.string()}};
}

void add_model_hosts_env(EnvChanges& env, const std::string& mirror,
                         const std::string& model_host) {
  // Every proxy spelling is unset, both lower and upper case, as different tools read either.
  env.emplace_back("APPDATA", std::nullopt);
  env.emplace_back("LOCALAPPDATA", std::nullopt);
  env.emplace_back("VELAMOR_MIRROR_HOST", mirror);
  env.emplace_back("VELAMOR_MODEL_HOST", model_host);
  for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                            "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    env.emplace_back(proxy, std::nullopt);
  }
}

void install_test_opener(const std::filesystem::path& home, const std::filesystem::path& log,
                         const std::vector<std::string>& types) {
  const std::filesystem::path apps = home / "data" / "applications";
  const std::filesystem::path opener = home / "opener.sh";
  // The script appends its first argument as one line to the log; the log path sits in single
  // quotes, so it must not contain one.
  write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n");
  ::chmod(opener.c_str(), 0755);
  std::string mime_types;
  std::string defaults = "[Default Applications]\n";
  for (const auto& type : types) {
    mime_types += type + ";";
    // Each type is listed in the entry's MimeType and made its default in mimeapps.list.
    defaults += type + "=velamor-test-opener.desktop\n";
  }
  // %u hands the target over as a single argument, which the script logs as $1.
  write_file(apps / "velamor-test-opener.desktop",
             "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" + opener.string() +
                 " %u\nNoDisplay=true\nMimeType=" + mime_types + "\n");
  // The same defaults go both to the config folder and beside the desktop file, two places where
  // default handlers are looked up.
  write_file(home / "config" / "mimeapps.list", defaults);
  write_file(apps / "mimeapps.list", defaults);
}

Result<XGeometry> x_window_geometry(const std::string& display, unsigned long xid) {
  auto text = run_command({"xwininfo", "-display", display, "-id", std::to_string(xid)});
  if (!text.ok()) return Err{text.error()};
  XGeometry g;
  std::istringstream in(text.value());
  std::string line;
  // Sets out to the integer after key and leaves it unchanged when the key is absent; stoi skips
  // the space after the colon.
  auto number_after = [](const std::string& l, const std::string& key, int& out) {
    auto at = l.find(key);
    if (at == std::string::npos) return;
    out = std::stoi(l.substr(at + key.size()));
  };
  while (std::getline(in, line)) {
    number_after(line, "Absolute upper-left X:", g.x);
    number_after(line, "Absolute upper-left Y:", g.y);
    number_after(line, "Width:", g.width);
    number_after(line, "Height:", g.height);
    // viewable stays false for any other map state.
    if (line.find("Map State: IsViewable") != std::string::npos) g.viewable = true;
  }
  return g;
}

Result<std::string> x_property(const std::string& display, unsigned long xid,
                               const std::string& property) {
  return run_command({"xprop", "-display", display, "-id", std::to_string(xid), property});
}

// The page must have an element with id toast-notice, or the script throws before it waits; the
// awaits work because eval runs the text as an async function body.
const char* const SETTLE_PAGE_SCRIPT =
    "document.getElementById('toast-notice').classList.add('hidden');"
    "for (let i = 0; i < 3; i++) await new Promise(requestAnimationFrame);"
    "await new Promise(r => setTimeout(r, 800)); return null;";

Result<> capture_window(const std::string& display, const XGeometry& geometry,
                        const std::filesystem::path& file) {
  // /usr/bin/convert is preferred when present; otherwise convert is looked up on PATH.
  const std::string convert =
      std::filesystem::exists("/usr/bin/convert") ? "/usr/bin/convert" : "convert";
  // WIDTHxHEIGHT+X+Y, for instance 560x460+680+310 for a centred 560 by 460 window on the 1920 by
  // 1080 screen.
  const std::string crop = std::to_string(geometry.width) + "x" + std::to_string(geometry.height) +
                           "+" + std::to_string(geometry.x) + "+" + std::to_string(geometry.y);
  // The screen, cut to the window: what is shown there, not the window's own buffer.
  const std::string capture = "xwd -silent -root | " + convert + " xwd:- -crop " + crop +
                              " +repage png:" + quoted(file.string());
  const bool drawn = eventually(
      [&] {
        if (!run_command({"sh", "-c", capture}, {{"DISPLAY", display}}).ok()) return false;
        auto colours = run_command({"identify", "-format", "%k", file.string()});
        // %k is the number of distinct colours; 16 or fewer counts as still blank, and the capture
        // is taken again.
        return colours.ok() && std::atoi(colours.value().c_str()) > 16;
      },
      std::chrono::seconds(15));
  if (!drawn) return Err{"the screenshot " + file.string() + " stayed blank"};
  return success();
}

std::filesystem::path screenshot_dir() {
  const char* dir = std::getenv("VELAMOR_SCREENSHOT_DIR");
  // An unset or empty variable falls back to the build tree.
  std::filesystem::path path =
      dir && *dir ? std::filesystem::path(dir) : build_dir() / "screenshots";
  std::filesystem::create_directories(path);
  return path;
}

// JSON's string encoding is also a JavaScript string literal: quotes and backslashes are escaped
// and the whole is wrapped in double quotes.
std::string quoted(const std::string& text) { return json(text).dump(); }

std::string invoke(HookClient& hook, const std::string& name, const std::string& args_js) {
  // The script returns a string on every path, so get<std::string> matches whenever the hook
  // succeeds; an empty args_js calls invoke with the name alone.
  auto r = hook.eval("try { return 'ok:' + JSON.stringify(await window.__VELAMOR__.invoke(" +
                     quoted(name) + (args_js.empty() ? "" : ", " + args_js) +
                     ")); } catch (e) { return 'err:' + (typeof e) + ':' + e; }");
  return r.ok() ? r.value().get<std::string>() : "hook failed: " + r.error();
}

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout) {
  return wait_until(check, timeout, std::chrono::milliseconds(50));
}

std::filesystem::path velamor_executable() { return build_dir() / "src" / "app" / "velamor"; }

std::filesystem::path shell_test_app() {
  return build_dir() / "tests" / "shell" / "velamor_shell_test_app";
}

}  // namespace velamor::testing
