#include "program_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/test_env.h"

extern char** environ;

namespace velamor::testing {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

std::vector<std::string> make_env(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// fork + execve; the child's output goes to `out_fd`/`err_fd` (or stays when -1).
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env,
            const std::optional<std::filesystem::path>& cwd, int in_fd, int out_fd, int err_fd) {
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  std::string dir = cwd ? cwd->string() : std::string();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
  if (in_fd >= 0) ::dup2(in_fd, 0);
  if (out_fd >= 0) ::dup2(out_fd, 1);
  if (err_fd >= 0) ::dup2(err_fd, 2);
  ::execve(args[0], args.data(), envp.data());
  ::_exit(127);
}

std::string resolve_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

std::optional<int> reap(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (r < 0) return -1;
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!reap(pid, std::chrono::seconds(3))) {
    ::kill(pid, SIGKILL);
    reap(pid, std::chrono::seconds(3));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------

Result<std::unique_ptr<HookClient>> HookClient::connect(const std::filesystem::path& socket_path,
                                                        std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = socket_path.string();
  if (path.size() >= sizeof addr.sun_path) return Err{"socket path too long"};
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Err{std::strerror(errno)};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      return std::unique_ptr<HookClient>(new HookClient(fd));
    }
    ::close(fd);
    if (Clock::now() > deadline) return Err{"cannot connect to the test hook at " + path};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

HookClient::~HookClient() { ::close(fd_); }

Result<json> HookClient::request(json request) {
  uint64_t id = next_id_++;
  request["id"] = id;
  std::string line = request.dump() + "\n";
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Err{"the hook connection is gone"};
    off += static_cast<size_t>(n);
  }
  for (;;) {
    auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string answer_line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      json answer = json::parse(answer_line, nullptr, false);
      if (!answer.is_object()) return Err{"bad answer: " + answer_line};
      if (answer.value("id", json()) != json(id)) continue;
      if (!answer.value("ok", false)) return Err{answer.value("error", std::string("failed"))};
      return answer.value("value", json());
    }
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Err{"the hook connection closed"};
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

Result<json> HookClient::wait_loaded(std::chrono::milliseconds timeout) {
  return request({{"op", "wait_loaded"}, {"timeout_ms", timeout.count()}});
}

Result<json> HookClient::eval(const std::string& script) {
  return request({{"op", "eval"}, {"script", script}});
}

Result<json> HookClient::emit(const std::string& event, const json& payload) {
  return request({{"op", "emit"}, {"event", event}, {"payload", payload}});
}

Result<json> HookClient::load_foreign(const std::string& html, const std::string& base_uri) {
  return request({{"op", "load_foreign"}, {"html", html}, {"base_uri", base_uri}});
}

// ---------------------------------------------------------------------------------------

RunningProgram::RunningProgram(const ProgramOptions& options) {
  char pattern[] = "/tmp/velamor-prog-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = pattern;
  socket_ = dir_ / "hook.sock";
  log_ = dir_ / "output.log";
  auto changes = options.env;
  if (options.test_hook) changes.emplace_back("VELAMOR_TEST_HOOK", socket_.string());
  std::vector<std::string> argv{options.executable.string()};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  int log_fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = spawn(argv, make_env(changes), options.working_dir, -1, log_fd, log_fd);
  ::close(log_fd);
  if (pid_ < 0) {
    error_ = "fork failed";
    return;
  }
  if (!options.test_hook) return;
  auto client = HookClient::connect(socket_, std::chrono::seconds(30));
  if (!client.ok()) {
    error_ = client.error() + "\n--- program output ---\n" + output();
    return;
  }
  hook_ = std::move(client).value();
  if (auto loaded = hook_->wait_loaded(); !loaded.ok()) {
    error_ = "the page did not load: " + loaded.error() + "\n" + output();
    return;
  }
  auto window = hook_->request({{"op", "window"}});
  if (!window.ok()) {
    error_ = "no window: " + window.error();
    return;
  }
  xid_ = window.value().value("xid", 0UL);
}

RunningProgram::~RunningProgram() {
  hook_.reset();
  if (pid_ > 0 && !status_) stop(pid_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Result<std::unique_ptr<HookClient>> RunningProgram::connect_again() {
  return HookClient::connect(socket_, std::chrono::seconds(5));
}

std::optional<int> RunningProgram::wait_exit(std::chrono::milliseconds timeout) {
  if (!status_ && pid_ > 0) status_ = reap(pid_, timeout);
  return status_;
}

std::string RunningProgram::output() const { return read_file(log_); }

// ---------------------------------------------------------------------------------------

Result<std::string> run_command(const std::vector<std::string>& argv,
                                const std::vector<std::pair<std::string, std::string>>& env,
                                const std::string& input) {
  int out[2], err[2], in[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
    return Err{"pipe failed"};
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> changes(env.begin(), env.end());
  std::vector<std::string> args = argv;
  args[0] = resolve_program(args[0]);
  pid_t pid = spawn(args, make_env(changes), std::nullopt, in[0], out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  ::close(in[0]);
  // Feed the input from a thread so a large one cannot dead-lock against the output.
  std::thread writer([fd = in[1], input] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(fd, input.data() + off, input.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  std::string stdout_text, stderr_text;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    if (::poll(fds, 2, 30000) <= 0) break;
    for (auto& p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[65536];
      ssize_t n = ::read(p.fd, chunk, sizeof chunk);
      if (n <= 0) {
        ::close(p.fd);
        p.fd = -1;
        --open_fds;
      } else {
        (p.fd == out[0] ? stdout_text : stderr_text).append(chunk, static_cast<size_t>(n));
      }
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  writer.join();
  auto status = reap(pid, std::chrono::seconds(30));
  if (!status) {
    ::kill(pid, SIGKILL);
    reap(pid, std::chrono::seconds(3));
    return Err{argv[0] + " did not end"};
  }
  if (*status != 0) {
    return Err{argv[0] + " failed with status " + std::to_string(*status) + ": " + stderr_text};
  }
  return stdout_text;
}

// ---------------------------------------------------------------------------------------

PrivateDisplay::PrivateDisplay(bool window_manager) {
  for (int n = 150 + static_cast<int>(::getpid() % 50); n < 400; n += 7) {
    std::string x_socket = "/tmp/.X11-unix/X" + std::to_string(n);
    std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    if (std::filesystem::exists(x_socket) || std::filesystem::exists(lock)) continue;
    std::string name = ":" + std::to_string(n);
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    xvfb_ =
        spawn({resolve_program("Xvfb"), name, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
              make_env({}), std::nullopt, -1, null_fd, null_fd);
    ::close(null_fd);
    bool up = eventually(
        [&] {
          if (reap(xvfb_, std::chrono::milliseconds(0))) return true;  // it gave up
          return run_command({"xdpyinfo", "-display", name}).ok();
        },
        std::chrono::seconds(10));
    if (up && !reap(xvfb_, std::chrono::milliseconds(0)) &&
        run_command({"xdpyinfo", "-display", name}).ok()) {
      name_ = name;
      break;
    }
    stop(xvfb_);
    xvfb_ = -1;
  }
  if (name_.empty()) {
    error_ = "could not start Xvfb";
    return;
  }
  if (!window_manager) return;
  char log_path[] = "/tmp/velamor-openbox-XXXXXX";
  int log_fd = ::mkstemp(log_path);
  wm_ = spawn({resolve_program("openbox"), "--sm-disable"}, make_env({{"DISPLAY", name_}}),
              std::nullopt, -1, log_fd, log_fd);
  if (log_fd >= 0) ::close(log_fd);
  std::optional<int> wm_status;
  bool ready = eventually(
      [&] {
        if ((wm_status = reap(wm_, std::chrono::milliseconds(0)))) return true;
        auto check = run_command({"xprop", "-display", name_, "-root", "_NET_SUPPORTING_WM_CHECK"});
        return check.ok() && check.value().find("window id") != std::string::npos;
      },
      std::chrono::seconds(30));
  if (!ready || wm_status) {
    error_ = "openbox did not start on " + name_ +
             (wm_status ? " (it ended with status " + std::to_string(*wm_status) + ")" : "") +
             ": " + read_file(log_path);
    if (wm_status) wm_ = -1;
  }
  ::unlink(log_path);
}

PrivateDisplay::~PrivateDisplay() {
  stop(wm_);
  stop(xvfb_);
}

std::unique_ptr<PrivateDisplay> g_display;

namespace {

class SharedDisplay : public ::testing::Environment {
 public:
  void SetUp() override { g_display = std::make_unique<PrivateDisplay>(/*window_manager=*/true); }
  void TearDown() override { g_display.reset(); }
};

}  // namespace

::testing::Environment* add_shared_display() {
  return ::testing::AddGlobalTestEnvironment(new SharedDisplay);
}

EnvChanges own_home_env(const std::string& display, const std::filesystem::path& home) {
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
  write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n");
  ::chmod(opener.c_str(), 0755);
  std::string mime_types;
  std::string defaults = "[Default Applications]\n";
  for (const auto& type : types) {
    mime_types += type + ";";
    defaults += type + "=velamor-test-opener.desktop\n";
  }
  write_file(apps / "velamor-test-opener.desktop",
             "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" + opener.string() +
                 " %u\nNoDisplay=true\nMimeType=" + mime_types + "\n");
  write_file(home / "config" / "mimeapps.list", defaults);
  write_file(apps / "mimeapps.list", defaults);
}

Result<XGeometry> x_window_geometry(const std::string& display, unsigned long xid) {
  auto text = run_command({"xwininfo", "-display", display, "-id", std::to_string(xid)});
  if (!text.ok()) return Err{text.error()};
  XGeometry g;
  std::istringstream in(text.value());
  std::string line;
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
    if (line.find("Map State: IsViewable") != std::string::npos) g.viewable = true;
  }
  return g;
}

Result<std::string> x_property(const std::string& display, unsigned long xid,
                               const std::string& property) {
  return run_command({"xprop", "-display", display, "-id", std::to_string(xid), property});
}

const char* const kSettlePageScript =
    "document.getElementById('toast-notice').classList.add('hidden');"
    "for (let i = 0; i < 3; i++) await new Promise(requestAnimationFrame);"
    "await new Promise(r => setTimeout(r, 800)); return null;";

Result<> capture_window(const std::string& display, const XGeometry& geometry,
                        const std::filesystem::path& file) {
  const std::string convert =
      std::filesystem::exists("/usr/bin/convert") ? "/usr/bin/convert" : "convert";
  const std::string crop = std::to_string(geometry.width) + "x" + std::to_string(geometry.height) +
                           "+" + std::to_string(geometry.x) + "+" + std::to_string(geometry.y);
  // The screen, cut to the window: what is shown there, not the window's own buffer.
  const std::string capture = "xwd -silent -root | " + convert + " xwd:- -crop " + crop +
                              " +repage png:" + quoted(file.string());
  const bool drawn = eventually(
      [&] {
        if (!run_command({"sh", "-c", capture}, {{"DISPLAY", display}}).ok()) return false;
        auto colours = run_command({"identify", "-format", "%k", file.string()});
        return colours.ok() && std::atoi(colours.value().c_str()) > 16;
      },
      std::chrono::seconds(15));
  if (!drawn) return Err{"the screenshot " + file.string() + " stayed blank"};
  return success();
}

std::filesystem::path screenshot_dir() {
  const char* dir = std::getenv("VELAMOR_SCREENSHOT_DIR");
  std::filesystem::path path =
      dir && *dir ? std::filesystem::path(dir) : build_dir() / "screenshots";
  std::filesystem::create_directories(path);
  return path;
}

std::string quoted(const std::string& text) { return json(text).dump(); }

std::string invoke(HookClient& hook, const std::string& name, const std::string& args_js) {
  auto r = hook.eval("try { return 'ok:' + JSON.stringify(await window.__VELAMOR__.invoke(" +
                     quoted(name) + (args_js.empty() ? "" : ", " + args_js) +
                     ")); } catch (e) { return 'err:' + (typeof e) + ':' + e; }");
  return r.ok() ? r.value().get<std::string>() : "hook failed: " + r.error();
}

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (check()) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::filesystem::path velamor_executable() { return build_dir() / "src" / "app" / "velamor"; }

std::filesystem::path shell_test_app() {
  return build_dir() / "tests" / "shell" / "velamor_shell_test_app";
}

}  // namespace velamor::testing
