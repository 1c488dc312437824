// Which route a request really takes: the exception list's matching rules as a table, and
// proxy_for_url for each kind of setting, against the environment.
#include "net/proxy_route.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace velamor::net {
namespace {

using testing::ScopedEnv;

struct MatchCase {
  const char* name;
  const char* no_proxy;
  const char* url;
  bool matches;
};
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class NoProxyList : public ::testing::TestWithParam<MatchCase> {};

TEST_P(NoProxyList, MatchesHostsAsTheClientDocumentsIt) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(no_proxy_matches(c.no_proxy, c.url), c.matches) << c.no_proxy << " / " << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoProxyList,
    ::testing::Values(
        MatchCase{"EmptyListMatchesNothing", "", "https://hf-mirror.com/x", false},
        MatchCase{"StarMatchesEveryHost", "*", "https://hf-mirror.com/x", true},
        MatchCase{"StarInAList", "example.org, *", "http://10.1.2.3/x", true},
        MatchCase{"TheHostItself", "hf-mirror.com", "https://hf-mirror.com/x", true},
        MatchCase{"AHostInTheDomain", "hf-mirror.com", "https://cdn.hf-mirror.com/x", true},
        MatchCase{"LeadingDotIsTheDomain", ".hf-mirror.com", "https://hf-mirror.com/x", true},
        MatchCase{"NotAPartOfAName", "ample.com", "https://www.example.com/x", false},
        MatchCase{"NotAPrefix", "ample.com", "https://ample.com.org/x", false},
        MatchCase{"CaseAndFinalDotDoNotCount", "HF-Mirror.COM.", "https://hf-mirror.com./x", true},
        MatchCase{"BlanksAndCommasSeparate", "a.org\tb.org,, c.org", "https://c.org/x", true},
        MatchCase{"APortDoesNotCount", "127.0.0.1", "http://127.0.0.1:8080/x", true},
        MatchCase{"AnotherAddress", "127.0.0.1", "http://127.0.0.2/x", false},
        MatchCase{"ANameIsNoAddress", "localhost", "http://127.0.0.1/x", false},
        MatchCase{"Ipv4Prefix", "10.0.0.0/8", "http://10.200.3.4/x", true},
        MatchCase{"OutsideTheIpv4Prefix", "10.0.0.0/8", "http://11.0.0.1/x", false},
        MatchCase{"Ipv6Address", "::1", "http://[::1]:9/x", true},
        MatchCase{"Ipv6Prefix", "fd00::/8", "http://[fd12::1]/x", true},
        MatchCase{"AnIpv4PrefixIsNoIpv6One", "10.0.0.0/8", "http://[::ffff:a00:1]/x", false},
        MatchCase{"ABadPrefixMatchesNothing", "10.0.0.0/x", "http://10.0.0.1/x", false},
        MatchCase{"NoHost", "*", "not a url", false}),
    [](const auto& p) { return std::string(p.param.name); });

class ProxyForUrl : public ::testing::Test {
 protected:
  ProxyForUrl() {
    for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                             "http_proxy", "NO_PROXY", "no_proxy"}) {
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(ProxyForUrl, NoneIsDirectWhateverTheEnvironmentSays) {
  ScopedEnv all("ALL_PROXY", "http://127.0.0.1:9");
  ScopedEnv http("http_proxy", "http://127.0.0.1:9");
  EXPECT_EQ(proxy_for_url(ProxySetting::none(), "http://hf-mirror.com/x"), std::nullopt);
}

TEST_F(ProxyForUrl, AnExplicitProxyKeepsItsAddress) {
  ScopedEnv no_proxy("no_proxy", "*");
  const auto proxy = ProxySetting::explicit_proxy("http://127.0.0.1:7890/");
  EXPECT_EQ(proxy_for_url(proxy, "https://hf-mirror.com/x"), "http://127.0.0.1:7890/")
      << "the exception list applies only on request";
}

TEST_F(ProxyForUrl, TheEnvironmentsExceptionsApplyOnRequest) {
  const auto proxy = ProxySetting::explicit_proxy("http://127.0.0.1:7890/", true);
  EXPECT_EQ(proxy_for_url(proxy, "https://hf-mirror.com/x"), "http://127.0.0.1:7890/");
  {
    ScopedEnv no_proxy("NO_PROXY", "hf-mirror.com");
    EXPECT_EQ(proxy_for_url(proxy, "https://hf-mirror.com/x"), std::nullopt);
    EXPECT_EQ(proxy_for_url(proxy, "https://huggingface.co/x"), "http://127.0.0.1:7890/");
    // no_proxy comes first, even when it is empty.
    ScopedEnv lower("no_proxy", "");
    EXPECT_EQ(proxy_for_url(proxy, "https://hf-mirror.com/x"), "http://127.0.0.1:7890/");
    EXPECT_EQ(environment_no_proxy(), "");
  }
  EXPECT_EQ(environment_no_proxy(), std::nullopt);
}

TEST_F(ProxyForUrl, TheEnvironmentModeReadsTheVariablesOfTheUrlsScheme) {
  ScopedEnv https("https_proxy", "127.0.0.1:3128");
  EXPECT_EQ(proxy_for_url(ProxySetting::environment(), "https://hf-mirror.com/x"),
            "http://127.0.0.1:3128/");
  EXPECT_EQ(proxy_for_url(ProxySetting::environment(), "http://hf-mirror.com/x"), std::nullopt);
  ScopedEnv no_proxy("no_proxy", ".hf-mirror.com");
  EXPECT_EQ(proxy_for_url(ProxySetting::environment(), "https://hf-mirror.com/x"), std::nullopt);
}

}  // namespace
}  // namespace velamor::net
