#include "net/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "store/store_test_support.h"
#include "support/child_process.h"
#include "support/test_env.h"

namespace velamor::net {
namespace {

using testing::DownloadEnv;
using testing::ModelHost;
using testing::ScopedEnv;
using testing::TempDir;
using namespace std::chrono_literals;

std::string pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

struct Fetched {
  long status = 0;
  std::string body;
  std::string error;  // empty when the body ended cleanly
};

Fetched fetch_all(HttpResponse& response, size_t piece) {
  Fetched out;
  out.status = response.status();
  std::string buffer(piece, '\0');
  for (;;) {
    auto got = response.read(buffer.data(), buffer.size());
    if (!got) {
      out.error = got.error();
      return out;
    }
    if (*got == 0) return out;
    EXPECT_LE(*got, piece);
    out.body.append(buffer.data(), *got);
  }
}

// tests/net/tls_host.py: HTTPS on loopback with a fresh self-signed certificate. Ends when its
// standard input closes; port() is 0 when it did not come up.
class SelfSignedHost {
 public:
  SelfSignedHost()
      : child_({.argv = {"/usr/bin/python3",
                         (testing::source_dir() / "tests" / "net" / "tls_host.py").string(),
                         dir_.path().string()},
                .in = testing::Stdio::Pipe,
                .out = testing::Stdio::Pipe}) {
    char line[64];
    if (child_.output() != nullptr && std::fgets(line, sizeof line, child_.output()) != nullptr) {
      port_ = static_cast<uint16_t>(std::atoi(line));
    }
  }
  ~SelfSignedHost() {
    child_.close_input();
    (void)child_.wait(2s);
  }
  SelfSignedHost(const SelfSignedHost&) = delete;
  SelfSignedHost& operator=(const SelfSignedHost&) = delete;

  uint16_t port() const { return port_; }

 private:
  TempDir dir_{"velamor-tls"};
  testing::ChildProcess child_;
  uint16_t port_ = 0;
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host_.running()) << "the model host did not start"; }
  std::string url(const std::string& path) const { return host_.origin(0) + path; }

  ModelHost host_{1};
  // No proxy variable leaks in from the machine.
  DownloadEnv env_{"", ""};
};

TEST_F(HttpClientTest, ReadsStatusHeadersAndBodyPieceByPiece) {
  host_.set_rules({{{"path", "/file"}, {"body_size", 300000}, {"piece", 7000}, {"delay_ms", 1}}});
  HttpClient client({});
  auto response = client.get(url("/file"), {{"user-agent", "velamor-test/1"}});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->header("Content-Length"), "300000");
  EXPECT_EQ(response->header("CONTENT-LENGTH"), "300000");
  EXPECT_FALSE(response->header("x-missing").has_value());
  // A caller buffer far smaller than what the transfer delivers at once.
  Fetched got = fetch_all(response.value(), 1000);
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.body, pattern(300000));
  auto log = host_.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["user_agent"], "velamor-test/1");
}

TEST_F(HttpClientTest, LargeBodyThroughABigBufferIsExact) {
  host_.set_rules({{{"path", "/big"}, {"body_size", 3000000}}});
  HttpClient client({});
  auto response = client.get(url("/big"), {});
  ASSERT_TRUE(response) << response.error();
  Fetched got = fetch_all(response.value(), 65536);
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.body.size(), 3000000u);
  EXPECT_EQ(got.body, pattern(3000000));
}

TEST_F(HttpClientTest, ErrorStatusIsAResponseNotAnError) {
  host_.set_rules({{{"path", "/gone"}, {"status", 410}, {"body_size", 10}}});
  HttpClient client({});
  for (const char* path : {"/gone", "/unknown"}) {
    auto response = client.get(url(path), {});
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status(), std::string(path) == "/gone" ? 410 : 404);
  }
}

TEST_F(HttpClientTest, EmptyAndCloseDelimitedAndChunkedBodies) {
  host_.set_rules({
      {{"path", "/empty"}, {"body_size", 0}},
      {{"path", "/close"}, {"body_size", 5000}, {"content_length", "omit"}},
      {{"path", "/chunked"}, {"body_size", 5000}, {"content_length", "0"}, {"chunked", true}},
  });
  HttpClient client({});
  struct Case {
    const char* path;
    size_t size;
    std::optional<std::string> length;
  };
  for (const Case& c :
       {Case{"/empty", 0, "0"}, Case{"/close", 5000, std::nullopt}, Case{"/chunked", 5000, "0"}}) {
    SCOPED_TRACE(c.path);
    auto response = client.get(url(c.path), {});
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->header("content-length"), c.length);
    Fetched got = fetch_all(response.value(), 4096);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.body, pattern(c.size));
  }
}

TEST_F(HttpClientTest, CompressedBodyIsDecodedAndItsLengthHidden) {
  host_.set_rules({{{"path", "/gz"}, {"body_size", 40000}, {"gzip", true}}});
  HttpClient client({});
  auto response = client.get(url("/gz"), {});
  ASSERT_TRUE(response) << response.error();
  EXPECT_FALSE(response->header("content-length").has_value());
  Fetched got = fetch_all(response.value(), 8192);
  EXPECT_EQ(got.body, pattern(40000));
}

TEST_F(HttpClientTest, ConnectionDroppedMidBodyIsAReadError) {
  // The short case arrives with its headers in one go, before get() returns.
  host_.set_rules({{{"path", "/cut"}, {"body_size", 200000}, {"drop_after", 50000}},
                   {{"path", "/short"}, {"body_size", 5000}, {"drop_after", 1000}}});
  HttpClient client({});
  for (const auto& [path, kept] : {std::pair{"/cut", 50000}, std::pair{"/short", 1000}}) {
    SCOPED_TRACE(path);
    auto response = client.get(url(path), {});
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status(), 200);
    Fetched got = fetch_all(response.value(), 8192);
    EXPECT_NE(got.error, "");
    EXPECT_EQ(got.body, pattern(static_cast<size_t>(kept)));
  }
}

TEST_F(HttpClientTest, RefusedConnectionIsAnError) {
  HttpClient client({});
  auto response =
      client.get("http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/x", {});
  ASSERT_FALSE(response);
  EXPECT_NE(response.error(), "");
}

TEST_F(HttpClientTest, OverallTimeoutBoundsTheBody) {
  host_.set_rules({{{"path", "/slow"}, {"body_size", 100000}, {"piece", 1000}, {"delay_ms", 50}}});
  HttpClient client({.overall_timeout = 400ms});
  auto start = std::chrono::steady_clock::now();
  auto response = client.get(url("/slow"), {});
  ASSERT_TRUE(response) << response.error();
  Fetched got = fetch_all(response.value(), 8192);
  EXPECT_NE(got.error, "");
  EXPECT_LT(got.body.size(), 100000u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(HttpClientTest, LowSpeedLimitEndsAStalledCallOnly) {
  host_.set_rules({
      {{"path", "/stall"}, {"body_size", 100000}, {"piece", 20000}, {"delay_ms", 30000}},
      {{"path", "/slow"}, {"body_size", 50000}, {"piece", 2000}, {"delay_ms", 100}},
      {{"path", "/fast"}, {"body_size", 3000000}},
  });
  host_.hold("/held");
  const ClientOptions options{.low_speed_bytes = 4096, .low_speed_window = 2s};
  HttpClient client(options);
  using Clock = std::chrono::steady_clock;

  // An answer that never comes: the call itself fails.
  auto start = Clock::now();
  auto held = client.get(url("/held"), {});
  EXPECT_FALSE(held);
  EXPECT_LT(Clock::now() - start, 10s);
  host_.release("/held");

  // A body that stops after its first piece: the read fails, with what came before.
  start = Clock::now();
  auto stalled = client.get(url("/stall"), {});
  ASSERT_TRUE(stalled) << stalled.error();
  Fetched got = fetch_all(stalled.value(), 8192);
  EXPECT_NE(got.error, "");
  EXPECT_EQ(got.body, pattern(20000));
  EXPECT_LT(Clock::now() - start, 10s);

  // 20 KB/s for two and a half seconds is slow, not stalled.
  auto slow = client.get(url("/slow"), {});
  ASSERT_TRUE(slow) << slow.error();
  got = fetch_all(slow.value(), 8192);
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.body.size(), 50000u);

  // A caller that stops reading for longer than the window has not stalled the transfer.
  auto fast = client.get(url("/fast"), {});
  ASSERT_TRUE(fast) << fast.error();
  std::string first(65536, '\0');
  ASSERT_TRUE(fast.value().read(first.data(), first.size()));
  std::this_thread::sleep_for(3s);
  got = fetch_all(fast.value(), 65536);
  EXPECT_EQ(got.error, "");
}

// Models are fetched over HTTPS; a peer whose certificate does not verify must not be trusted,
// directly or through a proxy's tunnel.
TEST_F(HttpClientTest, UnverifiedCertificateIsRefused) {
  SelfSignedHost tls;
  ASSERT_NE(tls.port(), 0) << "the HTTPS host did not start";
  const std::string https_url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/model.bin";
  auto proxy_port = host_.start_proxy(0);
  ASSERT_TRUE(proxy_port);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(*proxy_port);
  for (const auto& setting : {ProxySetting::none(), ProxySetting::explicit_proxy(proxy)}) {
    SCOPED_TRACE(setting.mode == ProxySetting::Mode::None ? "direct" : "through the proxy");
    auto response = HttpClient({.overall_timeout = 10s, .proxy = setting}).get(https_url, {});
    ASSERT_FALSE(response) << "status " << response->status();
    // The handshake took place and failed on the certificate, not on the connection.
    EXPECT_NE(response.error().find("certificate"), std::string::npos) << response.error();
  }
}

TEST_F(HttpClientTest, RedirectsAreFollowedUpToTheLimit) {
  nlohmann::json rules = nlohmann::json::array();
  for (int i = 0; i < 11; ++i) {
    rules.push_back({{"path", "/r" + std::to_string(i)},
                     {"status", 302},
                     {"location", "/r" + std::to_string(i + 1)}});
  }
  rules.push_back({{"path", "/r11"}, {"body_size", 10}});
  host_.set_rules(rules);

  HttpClient client({.max_redirects = 10});
  auto ten = client.get(url("/r1"), {});  // r1 → … → r11: ten redirects
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ(ten->status(), 200);
  EXPECT_EQ(fetch_all(ten.value(), 100).body, pattern(10));

  auto eleven = client.get(url("/r0"), {});
  ASSERT_FALSE(eleven);
  EXPECT_NE(eleven.error(), "");
}

TEST_F(HttpClientTest, HeadersOfTheRedirectsStayReadableThroughTheChain) {
  host_.set_rules({
      {{"path", "/hub"},
       {"status", 302},
       {"location", "/cdn"},
       {"headers", {{"X-Linked-Size", "777"}, {"X-Both", "redirect"}}}},
      {{"path", "/cdn"}, {"body_size", 10}, {"headers", {{"X-Both", "final"}}}},
  });
  auto response = HttpClient({}).get(url("/hub"), {});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status(), 200);
  EXPECT_FALSE(response->header("x-linked-size").has_value()) << "header() reads the final one";
  EXPECT_EQ(response->header_in_chain("x-linked-size"), "777");
  EXPECT_EQ(response->header_in_chain("x-both"), "final");
  EXPECT_EQ(response->header_in_chain("content-length"), "10");
  EXPECT_FALSE(response->header_in_chain("x-missing").has_value());
}

TEST_F(HttpClientTest, ProxySettings) {
  host_.set_rules({{{"path", "/p"}, {"body_size", 10}}});
  auto proxy_port = host_.start_proxy(0);
  ASSERT_TRUE(proxy_port);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(*proxy_port);
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port());

  {
    SCOPED_TRACE("explicit proxy");
    auto r = HttpClient({.proxy = ProxySetting::explicit_proxy(proxy)}).get(url("/p"), {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(host_.log().back()["via"], std::to_string(*proxy_port));
  }
  {
    SCOPED_TRACE("environment proxy is read by the client");
    ScopedEnv http_proxy("http_proxy", proxy);
    auto r = HttpClient({.proxy = ProxySetting::environment()}).get(url("/p"), {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(host_.log().back()["via"], std::to_string(*proxy_port));
  }
  {
    SCOPED_TRACE("none ignores the environment");
    ScopedEnv http_proxy("http_proxy", dead);
    ScopedEnv all_proxy("ALL_PROXY", dead);
    auto none = HttpClient({.proxy = ProxySetting::none()}).get(url("/p"), {});
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(host_.log().back()["via"].is_null());
    auto env = HttpClient({.proxy = ProxySetting::environment()}).get(url("/p"), {});
    EXPECT_FALSE(env);
  }
  {
    SCOPED_TRACE("no_proxy applies to an explicit proxy only on request");
    ScopedEnv no_proxy("no_proxy", "127.0.0.1");
    const size_t before = host_.log().size();
    auto kept =
        HttpClient({.proxy = ProxySetting::explicit_proxy(proxy, false)}).get(url("/p"), {});
    ASSERT_TRUE(kept) << kept.error();
    auto excepted =
        HttpClient({.proxy = ProxySetting::explicit_proxy(proxy, true)}).get(url("/p"), {});
    ASSERT_TRUE(excepted) << excepted.error();
    auto log = host_.log();
    ASSERT_EQ(log.size(), before + 2);
    EXPECT_EQ(log[before]["via"], std::to_string(*proxy_port));
    EXPECT_TRUE(log[before + 1]["via"].is_null());
  }
}

TEST(ProxyAddress, NormalizesWhatTheClientAccepts) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"http://127.0.0.1:7890", "http://127.0.0.1:7890/"},
      {"127.0.0.1:7890", "http://127.0.0.1:7890/"},
      {"HTTP://Proxy.Example:3128/", "http://Proxy.Example:3128/"},
      {"socks5h://127.0.0.1:1080", "socks5h://127.0.0.1:1080/"},
      {"socks5://localhost:1080", "socks5://localhost:1080/"},
      {"http://user:secret@127.0.0.1:8080", "http://user:secret@127.0.0.1:8080/"},
      {"http://proxy.example", "http://proxy.example/"},
      {"", std::nullopt},
      {"ftp://127.0.0.1:21", std::nullopt},
      {"bad value ::", std::nullopt},
      {"http://", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_proxy_address(c.text), c.expected) << c.text;
  }
}

TEST(EnvironmentProxy, FollowsTheClientsOwnReadingOfTheVariables) {
  const char* names[] = {"ALL_PROXY",  "all_proxy",  "HTTPS_PROXY", "https_proxy",
                         "HTTP_PROXY", "http_proxy", "NO_PROXY",    "no_proxy"};
  struct Case {
    const char* label;
    std::vector<std::pair<const char*, const char*>> vars;
    const char* scheme;
    std::optional<std::string> variable;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"nothing set", {}, "https", std::nullopt, std::nullopt},
      {"lower case wins",
       {{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}},
       "https",
       "https_proxy",
       "http://a:1/"},
      {"empty is unset",
       {{"https_proxy", ""}, {"HTTPS_PROXY", "http://b:2"}},
       "https",
       "HTTPS_PROXY",
       "http://b:2/"},
      {"scheme variable before all_proxy",
       {{"ALL_PROXY", "http://c:3"}, {"HTTPS_PROXY", "http://b:2"}},
       "https",
       "HTTPS_PROXY",
       "http://b:2/"},
      {"all_proxy before ALL_PROXY",
       {{"all_proxy", "http://d:4"}, {"ALL_PROXY", "http://c:3"}},
       "https",
       "all_proxy",
       "http://d:4/"},
      {"HTTP_PROXY is not read for http",
       {{"HTTP_PROXY", "http://b:2"}},
       "http",
       std::nullopt,
       std::nullopt},
      {"http_proxy for http",
       {{"http_proxy", "127.0.0.1:7890"}},
       "http",
       "http_proxy",
       "http://127.0.0.1:7890/"},
      {"http_proxy is not for https",
       {{"http_proxy", "http://a:1"}},
       "https",
       std::nullopt,
       std::nullopt},
      {"unusable value",
       {{"https_proxy", "bad value ::"}, {"ALL_PROXY", "http://c:3"}},
       "https",
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const char* name : names) env.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    for (const auto& [name, value] : c.vars)
      env.push_back(std::make_unique<ScopedEnv>(name, value));
    auto proxy = environment_proxy(c.scheme);
    EXPECT_EQ(proxy.has_value(), c.address.has_value());
    if (proxy && c.address) {
      EXPECT_EQ(proxy->variable, *c.variable);
      EXPECT_EQ(proxy->address, *c.address);
    }
  }
}

}  // namespace
}  // namespace velamor::net
