// Real servers on loopback for the download tests: the scriptable model host (a Python process
// that also runs forward proxies), tinyproxy, and bare listeners on chosen ports; and the suite
// fixture that gives each download test its model host and a home of its own.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.h"
#include "support/child_process.h"
#include "support/recording_app_handle.h"
#include "support/test_env.h"
#include "support/time_scale.h"

namespace velamor::testing {

// The Python model host (tests/store/model_host.py, which documents its rules and log) with
// `listeners` HTTP listeners (listener 0 plays the mirror, 1 the main hub). Stopped with the
// object.
class ModelHost {
 public:
  explicit ModelHost(int listeners = 2);
  ~ModelHost();
  ModelHost(const ModelHost&) = delete;
  ModelHost& operator=(const ModelHost&) = delete;

  bool running() const { return child_.started() && !ports_.empty(); }
  uint16_t port(int listener) const { return ports_.at(static_cast<size_t>(listener)); }
  std::string origin(int listener) const;

  nlohmann::json command(const nlohmann::json& cmd);
  void set_rules(const nlohmann::json& rules);
  nlohmann::json log();
  void clear_log();
  // Requests whose path starts with `prefix` wait until it is released (at most 120 s).
  void hold(const std::string& prefix);
  void release(const std::string& prefix);
  // A forward proxy on 127.0.0.1:port (0: any free port); nullopt when the port is taken. With
  // `auth` ("user:password") it refuses requests without those Basic credentials (407).
  std::optional<uint16_t> start_proxy(uint16_t port,
                                      const std::optional<std::string>& auth = std::nullopt);
  void stop_proxy(uint16_t port);

 private:
  ChildProcess child_;
  std::vector<uint16_t> ports_;
  std::mutex mutex_;
};

// tinyproxy in the foreground on 127.0.0.1:port; running() is false when it could not start
// (for example because the port is taken). With a user and password (letters, digits, "-", "."
// and "_" only) it asks every client for them (407 without).
struct ProxyCredentials {
  std::string user;
  std::string password;
};
class TinyProxy {
 public:
  explicit TinyProxy(uint16_t port, const std::optional<ProxyCredentials>& basic_auth = {});
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;
  bool running() const { return running_; }

 private:
  TempDir dir_{"velamor-tinyproxy"};
  std::unique_ptr<ChildProcess> child_;
  bool running_ = false;
};

// A socket listening on 127.0.0.1:port that never accepts (the kernel completes connections
// from its backlog). nullopt when another socket holds the port.
class LoopbackListener {
 public:
  static std::unique_ptr<LoopbackListener> open(uint16_t port);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  uint16_t port() const { return port_; }

 private:
  LoopbackListener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  int fd_;
  uint16_t port_;
};

// A loopback port on which nothing listens (bound once, then released).
uint16_t closed_loopback_port();

// The ports of the local-proxy table that accept connections right now (another process's,
// when the test has not opened any itself).
std::vector<uint16_t> live_local_proxy_ports();

// How long a test waits, before scaling, for another process (another run of these tests) to
// let go of a local-proxy port; such a process holds one for a few seconds at most.
inline constexpr std::chrono::milliseconds LOCAL_PROXY_PORT_WAIT{10000};

// Waits up to scaled(LOCAL_PROXY_PORT_WAIT) until no port of the local-proxy table accepts
// connections. Every download probes them all, so a test that counts its attempts needs them
// closed; the failure names the ports still held.
::testing::AssertionResult local_proxy_ports_closed();

// Calls `listen` until it succeeds or scaled(LOCAL_PROXY_PORT_WAIT) passes: for a test that must
// listen on `port` itself, a port the program probes and so cannot choose. The failure names
// the port and whether another process holds it.
::testing::AssertionResult wait_to_listen(uint16_t port, const std::function<bool()>& listen);

// Clears every proxy variable for the life of the object and points both download hosts at
// the given origins.
class DownloadEnv {
 public:
  DownloadEnv(const std::string& mirror, const std::string& main_host);

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

// A suite of download tests. Its tests share one model host (two listeners); each test starts
// with the host's rules and log empty and has a temporary folder of its own, with "home" as HOME
// and "cwd" as the working directory, both download hosts pointed at the model host, and no proxy
// variable, APPDATA or LOCALAPPDATA. A derived SetUp calls this one first and stops when it fails.
class DownloadSuite : public ::testing::Test {
 protected:
  explicit DownloadSuite(const std::string& temp_prefix) : tmp_(temp_prefix) {}
  static void SetUpTestSuite() { host_ = std::make_unique<ModelHost>(2); }
  static void TearDownTestSuite() { host_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(host_->running());
    host_->set_rules(nlohmann::json::array());
    host_->clear_log();
  }

  std::filesystem::path cwd_dir() const { return tmp_.path() / "cwd"; }
  std::filesystem::path models() const { return tmp_.path() / "data" / "models"; }

  static inline std::unique_ptr<ModelHost> host_;
  TempDir tmp_;
  DownloadEnv env_{host_->origin(0), host_->origin(1)};
  ScopedEnv appdata_{"APPDATA", std::nullopt};
  ScopedEnv localappdata_{"LOCALAPPDATA", std::nullopt};
  ScopedEnv home_{"HOME", (tmp_.path() / "home").string()};
  ScopedCwd cwd_{(std::filesystem::create_directories(tmp_.path() / "cwd"), tmp_.path() / "cwd")};
};

// An application handle whose data directory a test may change and whose record of events
// can be cleared (APP_HANDLE is set once per process).
class SwitchableAppHandle : public AppHandle {
 public:
  void emit(const std::string& name, const std::string& payload_json) const override;
  std::optional<std::filesystem::path> app_data_dir() const override;
  std::optional<std::filesystem::path> app_local_data_dir() const override {
    return app_data_dir();
  }
  Result<> open_with_default_handler(const std::string&) const override { return success(); }
  Result<> copy_to_clipboard(const std::string&) const override { return success(); }

  void set_data_dir(std::optional<std::filesystem::path> dir);
  void clear_events();
  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> events_named(const std::string& name) const;
  // Waits until `done` holds for the recorded events, or scaled(`timeout`) passes.
  bool wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& done,
                std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<std::filesystem::path> dir_;
  mutable std::vector<RecordedEvent> events_;
};

// `total` bytes (at least 32) laid out as an ONNX model file begins: ir_version 9, a producer
// name and a graph field whose filler runs to the end of the file. No runtime can run it; it
// passes the checks that read only the leading fields.
std::string onnx_model_bytes(size_t total);

// The four files of a translation-model directory in `dir`, shaped to pass the lookup's checks:
// two 2000-byte onnx_model_bytes and "{}" for the two JSON documents.
void write_translation_files(const std::filesystem::path& dir);

// A speech-model file that passes the ggml file check, of exactly `size` bytes (at least about
// 970,000): the generated mini model with its vocabulary padded.
std::filesystem::path speech_model_of_size(uint64_t size);

// A rule of the model host that answers `path` on `listener` with speech_model_of_size(size),
// merged with `extra` (pieces, delays, a cut …).
nlohmann::json speech_model_rule(int listener, const std::string& path, uint64_t size,
                                 const nlohmann::json& extra = nlohmann::json::object());

// Every file name in `dir` (not recursive), sorted.
std::vector<std::string> file_names(const std::filesystem::path& dir);

}  // namespace velamor::testing
