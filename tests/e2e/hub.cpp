#include "hub.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/test_env.h"

extern char** environ;

namespace velamor::testing {

namespace {

void stop_child(pid_t pid) {
  if (pid <= 0) return;
  int status = 0;
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

}  // namespace

Hub::Hub() {
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  const std::string script = (source_dir() / "tests" / "e2e" / "hub_host.py").string();
  std::vector<char*> argv{const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                          const_cast<char*>("2"), nullptr};
  const int rc = posix_spawn(&pid_, "/usr/bin/python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    pid_ = -1;
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return;
  }
  to_child_ = in_pipe[1];
  from_child_ = ::fdopen(out_pipe[0], "r");
  char line[4096];
  if (from_child_ == nullptr || std::fgets(line, sizeof line, from_child_) == nullptr) return;
  auto hello = nlohmann::json::parse(line, nullptr, false);
  if (hello.is_discarded() || !hello.contains("ports")) return;
  for (const auto& p : hello["ports"]) ports_.push_back(p.get<uint16_t>());
}

Hub::~Hub() {
  if (to_child_ >= 0 && from_child_ != nullptr) {
    try {
      command({{"cmd", "quit"}});
    } catch (const std::exception&) {
      // It is stopped below all the same.
    }
  }
  if (to_child_ >= 0) ::close(to_child_);
  if (from_child_ != nullptr) std::fclose(from_child_);
  stop_child(pid_);
}

std::string Hub::mirror() const { return "http://127.0.0.1:" + std::to_string(ports_.at(0)); }
std::string Hub::main_host() const { return "http://127.0.0.1:" + std::to_string(ports_.at(1)); }

nlohmann::json Hub::command(const nlohmann::json& cmd) {
  const std::string text = cmd.dump() + "\n";
  if (::write(to_child_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("hub: the host does not take commands");
  }
  std::string line;
  char buf[65536];
  while (std::fgets(buf, sizeof buf, from_child_) != nullptr) {
    line += buf;
    if (!line.empty() && line.back() == '\n') break;
  }
  auto reply = nlohmann::json::parse(line, nullptr, false);
  if (reply.is_discarded() || !reply.value("ok", false)) {
    throw std::runtime_error("hub: bad reply to " + cmd.dump() + ": " + line);
  }
  return reply;
}

void Hub::serve(const std::vector<HubRoute>& routes) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : routes) {
    list.push_back({{"path", r.path},
                    {"file", r.file.string()},
                    {"piece", r.piece},
                    {"delay_ms", r.delay_ms}});
  }
  command({{"cmd", "routes"}, {"routes", list}});
}

void Hub::hold(const std::string& prefix) { command({{"cmd", "hold"}, {"prefix", prefix}}); }

void Hub::release(const std::string& prefix) { command({{"cmd", "release"}, {"prefix", prefix}}); }

std::vector<HubRequest> Hub::requests() {
  std::vector<HubRequest> out;
  const nlohmann::json reply = command({{"cmd", "log"}});
  for (const auto& e : reply["log"]) {
    out.push_back({e.value("listener", -1), e.value("path", std::string()), e.value("status", 0),
                   e.value("sent", uint64_t{0}), e.value("done", false)});
  }
  return out;
}

void Hub::forget_requests() { command({{"cmd", "clear"}}); }

std::string speech_model_path(const std::string& file_name) {
  return "/tarvenko/whisper.cpp/resolve/main/" + file_name;
}

std::string translation_model_path(const std::string& pair, const std::string& remote) {
  return "/pelloran/opus-mt-" + pair + "/resolve/main/" + remote;
}

std::vector<HubRoute> translation_routes(const std::vector<std::string>& pairs,
                                         const std::filesystem::path& model_dir) {
  std::vector<HubRoute> routes;
  for (const auto& pair : pairs) {
    for (const auto& f : TRANSLATION_FILES) {
      routes.push_back({translation_model_path(pair, f.remote), model_dir / f.local});
    }
  }
  return routes;
}

}  // namespace velamor::testing
