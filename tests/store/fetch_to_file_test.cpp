// One download attempt against the scripted model host: the announced size, and the two checks
// a caller can add, each of which must leave no temporary file behind when it refuses.
#include "store/fetch_to_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "store/store_test_support.h"
#include "support/test_env.h"

namespace velamor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Outcome = FetchResult::Outcome;

// One scripted model host serves the whole suite. Each test gets a fresh temporary folder and
// part-file path.
class FetchToFileTest : public ::testing::Test {
 protected:
  // The host starts once for all tests in the suite; SetUp only asserts it is running, so a failed
  // start fails each test at once.
  static void SetUpTestSuite() { host_ = std::make_unique<testing::ModelHost>(1); }
  static void TearDownTestSuite() { host_.reset(); }
  void SetUp() override { ASSERT_TRUE(host_->running()); }

  // Every attempt points at the host's first origin plus path, uses no proxy and writes to temp_.
  FetchAttempt attempt(const std::string& path) const {
    return FetchAttempt{.url = host_->origin(0) + path,
                        .user_agent = "velamor-test",
                        .client = {.proxy = net::ProxySetting::none()},
                        .temp_path = temp_};
  }

  static inline std::unique_ptr<testing::ModelHost> host_;
  // dir_ is declared before temp_ so it is built first; temp_ is derived from its path.
  testing::TempDir dir_{"velamor-fetch"};
  fs::path temp_ = dir_.path() / "model.part";
  testing::DownloadEnv env_{"", ""};
};

TEST_F(FetchToFileTest, BodyMustHaveTheSizeTheHostAnnounced) {
  struct Case {
    const char* label;
    json rules;  // for the path /f (and /hub redirecting to it)
    const char* path;
    Outcome outcome;
  };
  // Announces 700 bytes through a header on the redirect instead of a content-length on the body.
  const json linked_700 = {{"X-Linked-Size", "700"}};
  // With a chunked body a stray content-length of 0 does not cause a failure. With gzip it is the
  // decoded size that must match. With no size announced, whatever arrives is written.
  const Case cases[] = {
      {"content-length, whole body",
       {{{"path", "/f"}, {"body_size", 700}}},
       "/f",
       Outcome::Written},
      {"content-length, body cut short",
       {{{"path", "/f"}, {"body_size", 700}, {"drop_after", 300}}},
       "/f",
       Outcome::ReadFailed},
      {"linked size on the redirect, chunked body of that size",
       {{{"path", "/hub"}, {"status", 302}, {"location", "/f"}, {"headers", linked_700}},
        {{"path", "/f"}, {"body_size", 700}, {"content_length", "omit"}, {"chunked", true}}},
       "/hub",
       Outcome::Written},
      {"linked size on the redirect, shorter close-delimited body",
       {{{"path", "/hub"}, {"status", 302}, {"location", "/f"}, {"headers", linked_700}},
        {{"path", "/f"}, {"body_size", 300}, {"content_length", "omit"}}},
       "/hub",
       Outcome::ReadFailed},
      {"linked size, compressed body whose decoded size matches",
       {{{"path", "/f"}, {"body_size", 700}, {"gzip", true}, {"headers", linked_700}}},
       "/f",
       Outcome::Written},
      {"chunked body with a stray content-length",
       {{{"path", "/f"}, {"body_size", 700}, {"content_length", "0"}, {"chunked", true}}},
       "/f",
       Outcome::Written},
      {"no size announced: whatever arrives",
       {{{"path", "/f"}, {"body_size", 300}, {"content_length", "omit"}}},
       "/f",
       Outcome::Written},
  };
  // After each case the part file must exist only for Written, and it is removed so the next case
  // starts clean.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    host_->set_rules(c.rules);
    FetchResult got = fetch_to_part_file(attempt(c.path), nullptr, nullptr);
    EXPECT_EQ(got.outcome, c.outcome) << got.error;
    EXPECT_EQ(fs::exists(temp_), c.outcome == Outcome::Written);
    fs::remove(temp_);
  }
}

TEST_F(FetchToFileTest, RefusedContentTypeWritesNothing) {
  host_->set_rules({{{"path", "/page"}, {"body_size", 300}, {"content_type", "text/html"}}});
  FetchAttempt a = attempt("/page");
  std::optional<std::string> seen;
  // The check receives the response's content type; returning false refuses the download before
  // anything is kept.
  a.accept_content_type = [&](const std::optional<std::string>& type) {
    seen = type;
    return !is_text_content_type(type);
  };
  FetchResult got = fetch_to_part_file(a, nullptr, nullptr);
  EXPECT_EQ(got.outcome, Outcome::Rejected);
  EXPECT_EQ(seen, "text/html");
  EXPECT_FALSE(fs::exists(temp_));
}

TEST_F(FetchToFileTest, FileCheckSeesTheWholeBodyAndItsRefusalRemovesTheFile) {
  // The body of 5000 bytes is sent in pieces of 1000, yet the check must see the file complete.
  host_->set_rules({{{"path", "/f"}, {"body_size", 5000}, {"piece", 1000}}});
  for (bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "accepted" : "refused");
    FetchAttempt a = attempt("/f");
    uintmax_t checked_size = 0;
    // Runs on the finished part file. A refusal turns into Rejected with this error text, and the
    // file is removed.
    a.check_file = [&](const fs::path& path) -> Result<> {
      checked_size = fs::file_size(path);
      if (!accept) return Err{"not a model"};
      return success();
    };
    FetchResult got = fetch_to_part_file(a, nullptr, nullptr);
    EXPECT_EQ(checked_size, 5000u);
    EXPECT_EQ(got.outcome, accept ? Outcome::Written : Outcome::Rejected);
    if (!accept) {
      EXPECT_EQ(got.error, "not a model");
    }
    EXPECT_EQ(fs::exists(temp_), accept);
  }
}

// Page types are text/html and application/xhtml+xml, in any case, ignoring parameters and
// surrounding spaces. Text types add text/plain. An empty or absent type is neither.
TEST(ContentType, MediaTypesOfPagesAndText) {
  struct Case {
    std::optional<std::string> type;
    bool page;
    bool text;
  };
  const Case cases[] = {
      {"text/html", true, true},
      {"Text/HTML; charset=utf-8", true, true},
      {" application/xhtml+xml ", true, true},
      {"text/plain; charset=utf-8", false, true},
      {"application/json", false, false},
      {"application/octet-stream", false, false},
      {"binary/octet-stream", false, false},
      {"", false, false},
      {std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_web_page_content_type(c.type), c.page) << c.type.value_or("(none)");
    EXPECT_EQ(is_text_content_type(c.type), c.text) << c.type.value_or("(none)");
  }
}

}  // namespace
}  // namespace velamor
