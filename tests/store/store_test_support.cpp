#include "store/store_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "net/tcp_probe.h"
#include "store/download_hosts.h"
#include "store/proxy_detection.h"
#include "support/generated_models.h"

namespace velamor::testing {

ModelHost::ModelHost(int listeners)
    : child_({.argv = {"/usr/bin/python3",
                       (source_dir() / "tests" / "store" / "model_host.py").string(),
                       std::to_string(listeners)},
              .in = Stdio::Pipe,
              .out = Stdio::Pipe}) {
  if (!child_.started() || child_.output() == nullptr) return;
  char line[4096];
  if (std::fgets(line, sizeof line, child_.output()) == nullptr) return;
  auto hello = nlohmann::json::parse(line, nullptr, false);
  if (hello.is_discarded() || !hello.contains("ports")) return;
  for (const auto& p : hello["ports"]) ports_.push_back(p.get<uint16_t>());
}

ModelHost::~ModelHost() {
  (void)child_.write_input("{\"cmd\":\"quit\"}\n");
  child_.close_input();
}

std::string ModelHost::origin(int listener) const {
  return "http://127.0.0.1:" + std::to_string(port(listener));
}

nlohmann::json ModelHost::command(const nlohmann::json& cmd) {
  std::lock_guard lock(mutex_);
  if (!child_.write_input(cmd.dump() + "\n")) throw std::runtime_error("model host: write failed");
  std::string line;
  char buf[65536];
  while (std::fgets(buf, sizeof buf, child_.output()) != nullptr) {
    line += buf;
    if (!line.empty() && line.back() == '\n') break;
  }
  auto reply = nlohmann::json::parse(line, nullptr, false);
  if (reply.is_discarded()) throw std::runtime_error("model host: bad reply: " + line);
  return reply;
}

void ModelHost::set_rules(const nlohmann::json& rules) {
  command({{"cmd", "rules"}, {"rules", rules}});
}

nlohmann::json ModelHost::log() { return command({{"cmd", "log"}})["log"]; }

void ModelHost::clear_log() { command({{"cmd", "clear"}}); }

void ModelHost::hold(const std::string& prefix) { command({{"cmd", "hold"}, {"prefix", prefix}}); }

void ModelHost::release(const std::string& prefix) {
  command({{"cmd", "release"}, {"prefix", prefix}});
}

std::optional<uint16_t> ModelHost::start_proxy(uint16_t port,
                                               const std::optional<std::string>& auth) {
  nlohmann::json cmd = {{"cmd", "proxy"}, {"port", port}};
  if (auth) cmd["auth"] = *auth;
  auto reply = command(cmd);
  if (!reply.value("ok", false)) return std::nullopt;
  return reply["port"].get<uint16_t>();
}

void ModelHost::stop_proxy(uint16_t port) { command({{"cmd", "close_proxy"}, {"port", port}}); }

TinyProxy::TinyProxy(uint16_t port, const std::optional<ProxyCredentials>& basic_auth) {
  // tinyproxy binds with SO_REUSEADDR; refuse up front when someone listens already.
  if (net::tcp_probe("127.0.0.1", port, std::chrono::milliseconds(100))) return;
  const auto conf = dir_.path() / "tinyproxy.conf";
  std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
                      << "Allow 127.0.0.1\nLogLevel Error\n";
  if (basic_auth) {
    std::ofstream(conf, std::ios::app)
        << "BasicAuth " << basic_auth->user << " " << basic_auth->password << "\n";
  }
  child_ = std::make_unique<ChildProcess>(
      ChildOptions{.argv = {"tinyproxy", "-d", "-c", conf.string()}, .out = Stdio::Null});
  if (!child_->started()) return;
  for (int i = 0; i < 100 && !running_; ++i) {
    running_ = net::tcp_probe("127.0.0.1", port, std::chrono::milliseconds(100));
    if (!running_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TinyProxy::~TinyProxy() = default;

std::unique_ptr<LoopbackListener> LoopbackListener::open(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return nullptr;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return std::unique_ptr<LoopbackListener>(new LoopbackListener(fd, ntohs(addr.sin_port)));
}

LoopbackListener::~LoopbackListener() { ::close(fd_); }

uint16_t closed_loopback_port() {
  auto listener = LoopbackListener::open(0);
  return listener ? listener->port() : 9;
}

namespace {

constexpr auto PROBE_TIME = std::chrono::milliseconds(120);
constexpr auto RETRY_PERIOD = std::chrono::milliseconds(100);

}  // namespace

std::vector<uint16_t> live_local_proxy_ports() {
  std::vector<uint16_t> live;
  for (uint16_t port : LOCAL_PROXY_PORTS) {
    if (net::tcp_probe("127.0.0.1", port, PROBE_TIME)) live.push_back(port);
  }
  return live;
}

::testing::AssertionResult local_proxy_ports_closed() {
  std::vector<uint16_t> live;
  const bool closed = wait_until(
      [&] {
        live = live_local_proxy_ports();
        return live.empty();
      },
      LOCAL_PROXY_PORT_WAIT, RETRY_PERIOD);
  if (closed) return ::testing::AssertionSuccess();
  std::string ports;
  for (uint16_t port : live) ports += " " + std::to_string(port);
  return ::testing::AssertionFailure()
         << "local proxy ports still held by another process after "
         << scaled(LOCAL_PROXY_PORT_WAIT).count() << " ms:" << ports
         << " (the program probes them, so this test needs them closed)";
}

::testing::AssertionResult wait_to_listen(uint16_t port, const std::function<bool()>& listen) {
  if (wait_until(listen, LOCAL_PROXY_PORT_WAIT, RETRY_PERIOD)) return ::testing::AssertionSuccess();
  const bool held = net::tcp_probe("127.0.0.1", port, PROBE_TIME);
  return ::testing::AssertionFailure()
         << "could not listen on 127.0.0.1:" << port << " for "
         << scaled(LOCAL_PROXY_PORT_WAIT).count() << " ms: "
         << (held ? "another process holds the port" : "nothing else accepts connections there");
}

DownloadEnv::DownloadEnv(const std::string& mirror, const std::string& main_host) {
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                           "http_proxy", "NO_PROXY", "no_proxy"}) {
    vars_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
  vars_.push_back(std::make_unique<ScopedEnv>(MIRROR_HOST_VARIABLE, mirror));
  vars_.push_back(std::make_unique<ScopedEnv>(MODEL_HOST_VARIABLE, main_host));
}

void SwitchableAppHandle::emit(const std::string& name, const std::string& payload_json) const {
  {
    std::lock_guard lock(mutex_);
    events_.push_back({name, payload_json});
  }
  changed_.notify_all();
}

std::optional<std::filesystem::path> SwitchableAppHandle::app_data_dir() const {
  std::lock_guard lock(mutex_);
  return dir_;
}

void SwitchableAppHandle::set_data_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(mutex_);
  dir_ = std::move(dir);
}

void SwitchableAppHandle::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::vector<RecordedEvent> SwitchableAppHandle::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordedEvent> SwitchableAppHandle::events_named(const std::string& name) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedEvent> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

bool SwitchableAppHandle::wait_for(
    const std::function<bool(const std::vector<RecordedEvent>&)>& done,
    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, scaled(timeout), [&] { return done(events_); });
}

std::string onnx_model_bytes(size_t total) {
  const std::string producer = "velamor-tests";
  std::string head = "\x08\x09\x12";
  head += static_cast<char>(producer.size());
  head += producer;
  head += '\x3a';  // graph: field 7, length-delimited
  // The graph's length as a varint; its own size depends on the value, so settle it in turns.
  for (size_t varint_bytes = 1;; ++varint_bytes) {
    const uint64_t length = total - head.size() - varint_bytes;
    std::string varint;
    uint64_t v = length;
    for (; v >= 0x80; v >>= 7) varint += static_cast<char>((v & 0x7f) | 0x80);
    varint += static_cast<char>(v);
    if (varint.size() != varint_bytes) continue;
    return head + varint + std::string(length, '\x0a');
  }
}

void write_translation_files(const std::filesystem::path& dir) {
  write_file(dir / "encoder_model_int8.onnx", onnx_model_bytes(2000));
  write_file(dir / "decoder_model_merged_int8.onnx", onnx_model_bytes(2000));
  write_file(dir / "tokenizer.json", "{}");
  write_file(dir / "config.json", "{}");
}

std::filesystem::path speech_model_of_size(uint64_t size) {
  return generated_whisper_model({.preset = "mini", .size = size});
}

nlohmann::json speech_model_rule(int listener, const std::string& path, uint64_t size,
                                 const nlohmann::json& extra) {
  nlohmann::json rule = {
      {"listener", listener}, {"path", path}, {"file", speech_model_of_size(size).string()}};
  rule.update(extra);
  return rule;
}

std::vector<std::string> file_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace velamor::testing
