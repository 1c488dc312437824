#include "store/proxy_detection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "store/store_test_support.h"
#include "support/test_env.h"

namespace velamor {
namespace {

using testing::DownloadEnv;
using testing::LoopbackListener;
using testing::ScopedEnv;

TEST(ProxyHostPort, SplitsTheAddressTextAsTheProbeReadsIt) {
  struct Case {
    const char* text;
    std::optional<std::string> host;
    uint16_t port;
  };
  const Case cases[] = {
      {"http://127.0.0.1:7890/", "127.0.0.1", 7890},
      {"http://http://proxy.lan:3128", "proxy.lan", 3128},
      {"https://127.0.0.1:8443/path/x", "127.0.0.1", 8443},
      {"socks5://127.0.0.1:1080/", "127.0.0.1", 1080},
      {"socks5h://localhost:1080/", "127.0.0.1", 1080},
      {"http://:8080/", "127.0.0.1", 8080},
      {"http://h:+80/", "h", 80},
      {"http://h:0/", "h", 0},
      {"http://h:65535/", "h", 65535},
      {"http://user:secret@127.0.0.1:8080/", "127.0.0.1", 8080},
      {"http://alice:p%40ss%3Aw%2Frd@proxy.lan:3128/", "proxy.lan", 3128},
      {"socks5h://alice@localhost:1080/", "127.0.0.1", 1080},
      {"http://u:p@:3128/", "127.0.0.1", 3128},
      {"http://user:secret@127.0.0.1/", std::nullopt, 0},
      {"http://user:secret@[::1]:8080/", std::nullopt, 0},
      {"http://proxy.lan/", std::nullopt, 0},
      {"http://h:65536/", std::nullopt, 0},
      {"http://h:8a/", std::nullopt, 0},
      {"http://h:/", std::nullopt, 0},
      {"http://[::1]:8080/", std::nullopt, 0},
      {"socks4://127.0.0.1:1080/", std::nullopt, 0},  // "socks4:" is no stripped prefix
  };
  for (const auto& c : cases) {
    auto got = proxy_host_port(c.text);
    ASSERT_EQ(got.has_value(), c.host.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->host, *c.host) << c.text;
      EXPECT_EQ(got->port, c.port) << c.text;
    }
  }
}

TEST(MaskProxyPassword, HidesOnlyThePassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:secret@127.0.0.1:7890/", "http://user:***@127.0.0.1:7890/"},
      {"socks5h://u:p:q@h:1/", "socks5h://u:***@h:1/"},
      {"http://user@127.0.0.1:7890/", "http://user@127.0.0.1:7890/"},
      {"http://127.0.0.1:7890/", "http://127.0.0.1:7890/"},
      {"http://127.0.0.1:7890/a@b:c", "http://127.0.0.1:7890/a@b:c"},
      {"user:pw@host:1", "user:***@host:1"},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(mask_proxy_password(text), masked);
}

std::vector<std::string> addresses(const std::vector<ProxyCandidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.address.value_or("<direct>"));
  return out;
}

// Detection against real listeners. The eight ports are loopback-only; a port that another
// process holds makes the exact lists below unknowable, so each test waits until they are free.
class DetectProxiesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing::local_proxy_ports_closed()); }

  // Listens on `port`, waiting for another process to let go of it.
  ::testing::AssertionResult listen_on(uint16_t port) {
    std::unique_ptr<LoopbackListener> listener;
    auto listening = testing::wait_to_listen(port, [&] {
      listener = LoopbackListener::open(port);
      return listener != nullptr;
    });
    if (listening) listeners_.push_back(std::move(listener));
    return listening;
  }

  std::vector<ProxyCandidate> detect(std::string* stderr_text) {
    ::testing::internal::CaptureStderr();
    auto list = detect_proxies("https");
    *stderr_text = ::testing::internal::GetCapturedStderr();
    return list;
  }

  DownloadEnv env_{"", ""};  // no proxy variable from the machine
  std::vector<std::unique_ptr<LoopbackListener>> listeners_;
};

TEST_F(DetectProxiesTest, NothingListeningGivesOnlyTheDirectEntry) {
  std::string err;
  auto list = detect(&err);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].is_direct());
  // Direct means direct: not through a proxy the environment names.
  EXPECT_EQ(list[0].setting().mode, net::ProxySetting::Mode::None);
  EXPECT_EQ(err, "");
}

TEST_F(DetectProxiesTest, OneLivePortIsListedBeforeTheDirectEntry) {
  ASSERT_TRUE(listen_on(7897));
  std::string err;
  auto list = detect(&err);
  EXPECT_EQ(addresses(list), (std::vector<std::string>{"http://127.0.0.1:7897/", "<direct>"}));
  EXPECT_FALSE(list[0].from_environment);
  EXPECT_EQ(list[0].setting().mode, net::ProxySetting::Mode::Explicit);
  EXPECT_FALSE(list[0].setting().environment_exceptions);
  EXPECT_EQ(err, "[proxy] Auto-detected active local proxy at 127.0.0.1:7897\n");
}

TEST_F(DetectProxiesTest, PortsFollowTheTableAndCoveredPortsAreLeftOut) {
  for (uint16_t port : {1080, 10808, 20170, 7890}) ASSERT_TRUE(listen_on(port));
  std::string err;
  auto list = detect(&err);
  // 1080 is covered by the text of the 10808 proxy.
  EXPECT_EQ(addresses(list),
            (std::vector<std::string>{"http://127.0.0.1:7890/", "http://127.0.0.1:10808/",
                                      "http://127.0.0.1:20170/", "<direct>"}));
  EXPECT_EQ(err,
            "[proxy] Auto-detected active local proxy at 127.0.0.1:7890\n"
            "[proxy] Auto-detected active local proxy at 127.0.0.1:10808\n"
            "[proxy] Auto-detected active local proxy at 127.0.0.1:20170\n");
}

TEST_F(DetectProxiesTest, AllEightPorts) {
  for (uint16_t port : LOCAL_PROXY_PORTS) ASSERT_TRUE(listen_on(port));
  std::string err;
  auto list = detect(&err);
  EXPECT_EQ(addresses(list),
            (std::vector<std::string>{"http://127.0.0.1:7890/", "http://127.0.0.1:7897/",
                                      "http://127.0.0.1:10809/", "http://127.0.0.1:10808/",
                                      "http://127.0.0.1:20171/", "http://127.0.0.1:20170/",
                                      "http://127.0.0.1:1082/", "<direct>"}));
}

TEST_F(DetectProxiesTest, LiveEnvironmentProxyComesFirstAndCoversItsPort) {
  ASSERT_TRUE(listen_on(7890));
  ASSERT_TRUE(listen_on(20171));
  ScopedEnv proxy("HTTPS_PROXY", "http://127.0.0.1:7890");
  std::string err;
  auto list = detect(&err);
  EXPECT_EQ(addresses(list), (std::vector<std::string>{"http://127.0.0.1:7890/",
                                                       "http://127.0.0.1:20171/", "<direct>"}));
  EXPECT_TRUE(list[0].from_environment);
  EXPECT_TRUE(list[0].setting().environment_exceptions);
  EXPECT_EQ(err,
            "[proxy] Verified live system/environment proxy: http://127.0.0.1:7890/\n"
            "[proxy] Auto-detected active local proxy at 127.0.0.1:20171\n");
}

TEST_F(DetectProxiesTest, LocalhostIsProbedOnTheLoopbackAddress) {
  auto listener = LoopbackListener::open(0);
  ASSERT_TRUE(listener);
  const std::string port = std::to_string(listener->port());
  ScopedEnv proxy("https_proxy", "localhost:" + port);
  std::string err;
  auto list = detect(&err);
  EXPECT_EQ(addresses(list),
            (std::vector<std::string>{"http://localhost:" + port + "/", "<direct>"}));
  EXPECT_EQ(err,
            "[proxy] Verified live system/environment proxy: http://localhost:" + port + "/\n");
}

TEST_F(DetectProxiesTest, DeadEnvironmentProxyIsDroppedWithOneLine) {
  const std::string port = std::to_string(testing::closed_loopback_port());
  ScopedEnv proxy("ALL_PROXY", "socks5h://127.0.0.1:" + port);
  std::string err;
  auto list = detect(&err);
  EXPECT_EQ(addresses(list), std::vector<std::string>{"<direct>"});
  EXPECT_EQ(err, "[proxy] System proxy is configured (socks5h://127.0.0.1:" + port +
                     "/) but port is closed; ignoring dead proxy to prevent 10061.\n");
}

TEST_F(DetectProxiesTest, ProxyWithCredentialsIsProbedAtItsHostAndPrintedMasked) {
  ASSERT_TRUE(listen_on(7890));
  ScopedEnv proxy("HTTPS_PROXY", "http://alice:s3cr3t@127.0.0.1:7890");
  std::string err;
  auto list = detect(&err);
  // Listed with its credentials, which the client needs; port 7890 is covered by its text.
  EXPECT_EQ(addresses(list),
            (std::vector<std::string>{"http://alice:s3cr3t@127.0.0.1:7890/", "<direct>"}));
  EXPECT_TRUE(list[0].from_environment);
  EXPECT_EQ(err,
            "[proxy] Verified live system/environment proxy: http://alice:***@127.0.0.1:7890/\n");
  EXPECT_EQ(err.find("s3cr3t"), std::string::npos);
}

TEST_F(DetectProxiesTest, DeadProxyWithCredentialsIsPrintedMasked) {
  const std::string port = std::to_string(testing::closed_loopback_port());
  ScopedEnv proxy("ALL_PROXY", "http://alice:p%40ss@127.0.0.1:" + port);
  std::string err;
  auto list = detect(&err);
  EXPECT_EQ(addresses(list), std::vector<std::string>{"<direct>"});
  EXPECT_EQ(err, "[proxy] System proxy is configured (http://alice:***@127.0.0.1:" + port +
                     "/) but port is closed; ignoring dead proxy to prevent 10061.\n");
}

}  // namespace
}  // namespace velamor
