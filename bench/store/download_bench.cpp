// Throughput of one download attempt over loopback (HTTP client, pull loop, file writes) with
// the two downloaders' buffer sizes, and the cost of a proxy detection when nothing listens.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "store/fetch_to_file.h"
#include "store/proxy_detection.h"

namespace {

// Answers every connection with one 200 response of `size` bytes, then closes it.
class BlastServer {
 public:
  // The response body is built once here and resent whole on every connection. The zeroed address
  // leaves the port at 0, so bind takes any free loopback port, and getsockname then reads back
  // which one.
  explicit BlastServer(size_t size) : body_(size, 'x') {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~BlastServer() {
    // stop_ is set before the socket is shut down. The blocked accept then fails, the loop
    // re-checks the flag and ends, and join can return.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/model.bin"; }

 private:
  void serve() {
    // Connection: close with an exact Content-Length tells the client where the body ends and that
    // the socket closes after it.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                             "\r\nConnection: close\r\n\r\n";
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // The request is read once, up to 4096 bytes, and never parsed, so any path gets the same
      // answer.
      char buf[4096];
      (void)!::read(c, buf, sizeof buf);
      send_all(c, head);
      send_all(c, body_);
      ::close(c);
    }
  }
  // send may write only part of the buffer, so it loops from the offset reached. MSG_NOSIGNAL
  // keeps a client that hung up from raising SIGPIPE, and an error or a zero-byte send just gives
  // up.
  static void send_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  std::string body_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_FetchToPartFile(benchmark::State& state) {
  // 128 << 20 is 134,217,728 bytes, so each iteration moves 128 MiB. The buffer size comes from
  // the Arg, 8192 or 65536.
  const size_t size = 128u << 20;
  BlastServer server(size);
  const auto temp = std::filesystem::temp_directory_path() / "velamor-bench-model.part";
  velamor::FetchAttempt attempt{
      .url = server.url(),
      .user_agent = "bench",
      .client = {.proxy = velamor::net::ProxySetting::none()},
      .temp_path = temp,
      .buffer_size = static_cast<size_t>(state.range(0)),
  };
  for (auto _ : state) {
    auto result = velamor::fetch_to_part_file(attempt, nullptr, nullptr);
    // A wrong outcome or a short byte count ends the benchmark with an error instead of timing a
    // partial download.
    if (result.outcome != velamor::FetchResult::Outcome::Written || result.bytes != size) {
      state.SkipWithError("download failed");
      break;
    }
  }
  std::filesystem::remove(temp);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_FetchToPartFile)->Arg(8192)->Arg(65536)->Unit(benchmark::kMillisecond);

void BM_DetectProxiesNothingListening(benchmark::State& state) {
  // The four proxy variables are removed once before timing, so every iteration sees the same
  // environment.
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy"})
    ::unsetenv(name);
  for (auto _ : state) benchmark::DoNotOptimize(velamor::detect_proxies("https"));
}
BENCHMARK(BM_DetectProxiesNothingListening)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
