/*
 * Tests the speech model download from end to end against a model host on loopback.
 * download_speech_model tries a mirror and then the main host, and for each host it tries every
 * live local proxy before the direct route. It writes into a .part file that is renamed into the
 * models folder. Progress and model-switched events are recorded on a RecordingAppHandle, and the
 * printed lines are captured and compared exactly. Further tests cover the startup check, the
 * repair of a missing model, damaged files, disk errors, the percent helper and the catalogue
 * listing. SetUp clears the selected model and stops capture, so each test starts from a known
 * state.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/pipeline.h"
#include "audio/quiet_pipeline.h"
#include "control/speech_models.h"
#include "core/settings.h"
#include "store/download_hosts.h"
#include "store/model_lookup.h"
#include "store/proxy_detection.h"
#include "store/store_test_support.h"
#include "store/whisper_model_check.h"
#include "support/recording_app_handle.h"
#include "support/small_disk.h"
#include "support/test_env.h"

namespace velamor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DownloadEnv;
using testing::g_capture_starts;
using testing::RecordedEvent;
using testing::RecordingAppHandle;
using testing::speech_model_of_size;
using testing::speech_model_rule;
using testing::wait_until;
using namespace std::chrono_literals;

const auto* const QUIET_PIPELINE = ::testing::AddGlobalTestEnvironment(new testing::QuietPipeline);

const std::string BASE_PATH = "/tarvenko/whisper.cpp/resolve/main/ggml-base.bin";

// The Result of one download, together with everything the call printed to standard output and to
// standard error.
struct Captured {
  Result<std::string> result;
  std::string out;
  std::string err;
};

class SpeechDownloadTest : public testing::DownloadSuite {
 protected:
  SpeechDownloadTest() : DownloadSuite("velamor-speech") {}

  void SetUp() override {
    DownloadSuite::SetUp();
    if (HasFatalFailure()) return;
    // With no current model and capture stopped, any later switch of the model or restart of
    // capture can only come from the call under test.
    set_current_asr_model("");
    stop_capture_pipeline();
  }

  // Both streams are captured around this one call only, so the printed lines can be compared
  // exactly and without output from the fixture.
  Captured download(const std::string& id) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto result = download_speech_model(app_, id);
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string out = ::testing::internal::GetCapturedStdout();
    return {std::move(result), std::move(out), std::move(err)};
  }

  // Parses only the model-download-progress payloads, in the order they were recorded, and leaves
  // out model-switched and every other event.
  std::vector<json> progress_events() const {
    std::vector<json> out;
    for (const auto& e : app_->events_named("model-download-progress")) {
      out.push_back(json::parse(e.payload));
    }
    return out;
  }

  // The URL as the downloader prints it. Listener 0 is the first host tried (the mirror) and
  // listener 1 the main host, as the two-request failure test shows.
  std::string url(int listener, const std::string& file = "ggml-base.bin") const {
    return host_->origin(listener) + "/tarvenko/whisper.cpp/resolve/main/" + file;
  }

  std::shared_ptr<RecordingAppHandle> app_ =
      std::make_shared<RecordingAppHandle>(tmp_.path() / "data");
};

TEST_F(SpeechDownloadTest, UnknownIdTouchesNothing) {
  // An unknown id fails before any disk work: no models folder is made, no event is sent and
  // nothing is printed.
  auto got = download("medium");
  ASSERT_FALSE(got.result);
  EXPECT_EQ(got.result.error(), "未知模型编号: medium");
  EXPECT_FALSE(fs::exists(models()));
  EXPECT_TRUE(app_->events().empty());
  EXPECT_EQ(got.out, "");
  // The capitalised "Base" is refused as well, so ids are compared case-sensitively.
  EXPECT_FALSE(download("Base").result) << "ids match exactly";
}

// A model that passes the file check, of `size` bytes, at `path`.
void put_model(const fs::path& path, uint64_t size = MIN_SPEECH_MODEL_BYTES + 1) {
  // The parent folders are created so a model can be placed in any search folder; overwriting lets
  // a test reuse a path.
  fs::create_directories(path.parent_path());
  fs::copy_file(speech_model_of_size(size), path, fs::copy_options::overwrite_existing);
}

TEST_F(SpeechDownloadTest, PresentModelIsNotDownloadedAgain) {
  put_model(cwd_dir() / "models" / "ggml-base.bin");
  // The plain turbo file in the working directory counts as present for turbo, even though the
  // catalogue names the q5_0 file.
  put_model(cwd_dir() / "ggml-large-v3-turbo.bin");
  set_current_asr_model("tiny");
  // Snapshot of the capture start counter; an unchanged value later shows that the pipeline was
  // not restarted.
  const int starts = g_capture_starts;

  auto base = download("base");
  ASSERT_TRUE(base.result);
  EXPECT_EQ(*base.result, "模型 ggml-base.bin 已存在于本地");
  auto turbo = download("turbo");
  ASSERT_TRUE(turbo.result);
  EXPECT_EQ(*turbo.result, "模型 ggml-large-v3-turbo-q5_0.bin 已存在于本地");

  EXPECT_TRUE(app_->events().empty());
  EXPECT_EQ(current_asr_model(), "tiny");
  EXPECT_TRUE(host_->log().empty());
  // A model that is already present changes nothing: no event, the same selection, no request to
  // the host and no restart of capture.
  EXPECT_EQ(g_capture_starts, starts);
}

TEST_F(SpeechDownloadTest, SuccessfulDownloadReportsProgressAndSwitchesModel) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  // About 1.2 s of body, so that several progress events fall due.
  host_->set_rules(json::array(
      {speech_model_rule(0, BASE_PATH, 1500000, {{"piece", 50000}, {"delay_ms", 40}})}));
  const int starts = g_capture_starts;
  auto got = download("base");
  ASSERT_TRUE(got.result) << got.result.error();
  // 1500000 bytes is shown as 1 MB: the size is in whole mebibytes rounded down, and 1500000 /
  // 1048576 = 1.43.
  EXPECT_EQ(*got.result, "模型 ggml-base.bin 下载成功并已就绪（1 MB）");

  const fs::path dest = models() / "ggml-base.bin";
  EXPECT_EQ(fs::file_size(dest), 1500000u);
  // Only the final name is left, so the temporary .part file has been renamed rather than copied.
  EXPECT_EQ(testing::file_names(models()), std::vector<std::string>{"ggml-base.bin"});
  EXPECT_EQ(current_asr_model(), "base");
  // Capture is restarted asynchronously after the switch, so the test polls for the counter to
  // rise.
  EXPECT_TRUE(wait_until([&] { return g_capture_starts > starts; }, 3s)) << "pipeline restarted";
  EXPECT_TRUE(CAPTURE_RUNNING.load());

  auto log = host_->log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["user_agent"], "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36");

  auto events = app_->events();
  ASSERT_GE(events.size(), 4u);
  // model-switched comes last and the completed progress event just before it, so at least two
  // downloading events remain in front.
  const auto& completed = events[events.size() - 2];
  EXPECT_EQ(completed.name, "model-download-progress");
  // The completed event reports downloaded and total as the whole-MB size in bytes (1 × 1048576),
  // not the 1500000 bytes actually received.
  EXPECT_EQ(
      completed.payload,
      R"({"model_id":"base","downloaded_bytes":1048576,"total_bytes":1048576,"percent":100.0,"status":"completed"})");
  EXPECT_EQ(events.back().name, "model-switched");
  EXPECT_EQ(events.back().payload, R"({"model_id":"base","success":true})");

  auto progress = progress_events();
  // Drops the completed event. Every remaining event must say downloading, with counts that rise
  // strictly and never pass the body size.
  progress.pop_back();
  ASSERT_GE(progress.size(), 2u);
  uint64_t previous = 0;
  for (const auto& p : progress) {
    EXPECT_EQ(p["status"], "downloading");
    EXPECT_EQ(p["model_id"], "base");
    // While downloading, total_bytes is the content-length the host sent.
    EXPECT_EQ(p["total_bytes"], 1500000u);
    const uint64_t done = p["downloaded_bytes"];
    EXPECT_GT(done, previous);
    EXPECT_LT(done, 1500000u + 1);
    previous = done;
    // Each event's percent must equal download_percent of its own byte counts.
    EXPECT_FLOAT_EQ(p["percent"].get<float>(), download_percent(done, 1500000));
  }
  const std::string first = app_->events()[0].payload;
  // The keys come in a fixed order, model_id first and status last, so the payload is compared as
  // text elsewhere.
  EXPECT_EQ(first.find("{\"model_id\":"), 0u);
  EXPECT_LT(first.find("downloaded_bytes"), first.find("total_bytes"));
  EXPECT_LT(first.find("total_bytes"), first.find("percent"));
  EXPECT_LT(first.find("percent"), first.find("status"));

  const std::string dest_text = dest.string();
  // Exactly three lines: the preparation line, the single attempt with no proxy, and the ready
  // line with the size in whole MB.
  EXPECT_EQ(got.out, "[model] Preparing download for ggml-base.bin into " + dest_text + "\n" +
                         "[model] Trying download from " + url(0) + " (proxy: None)\n" +
                         "[model] Successfully ready: " + dest_text + " (1 MB)\n");
}

TEST_F(SpeechDownloadTest, MirrorFailuresFallThroughToTheMainHost) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  struct Case {
    const char* label;
    json mirror_rule;  // null: the mirror refuses connections
    const char* line;  // start of the mirror attempt's line on standard error
  };
  // Each case breaks the mirror in one way, while the main host always serves a good 1100000-byte
  // model. The download must still succeed, and the mirror's failure must be the first line on
  // standard error.
  const Case cases[] = {
      {"404", json::array(), "[model] Non-success HTTP status: 404\n"},
      {"refused connection", nullptr, "[model] HTTP request failed ("},
      {"dropped mid-body",
       json::array({speech_model_rule(0, BASE_PATH, 2000000, {{"drop_after", 600000}})}),
       "[model] Download stream read error: "},
      {"a web page with status 200",
       json::array({{{"listener", 0},
                     {"path", BASE_PATH},
                     {"body_size", 2000000},
                     {"content_type", "text/html; charset=utf-8"}}}),
       "[model] Download rejected: content type text/html; charset=utf-8\n"},
      {"a text with status 200",
       json::array({speech_model_rule(0, BASE_PATH, 1100000, {{"content_type", "text/plain"}})}),
       "[model] Download rejected: content type text/plain\n"},
      {"bytes that are no model",
       json::array({{{"listener", 0}, {"path", BASE_PATH}, {"body_size", 2000000}}}),
       "[model] Download rejected: not a ggml file"},
      {"a body cut short without a content-length",
       json::array({speech_model_rule(0, BASE_PATH, 2000000,
                                      {{"content_length", "omit"}, {"drop_after", 1999000}})}),
       "[model] Download rejected: file is 1999000 bytes, its header implies 2000000\n"},
      {"a content-length that is not the hub's linked size",
       json::array({speech_model_rule(0, BASE_PATH, 1100000,
                                      {{"headers", {{"X-Linked-Size", "1200000"}}}})}),
       "[model] Download stream read error: body of 1100000 bytes, the host announced 1200000\n"},
      {"a redirect loop",
       json::array(
           {{{"listener", 0}, {"path", BASE_PATH}, {"status", 302}, {"location", BASE_PATH}}}),
       "[model] HTTP request failed (Maximum (10) redirects followed)\n"},
      // Moves one piece, then nothing: ended by the low-speed limit after 30 s.
      {"a stalled body",
       json::array(
           {speech_model_rule(0, BASE_PATH, 1100000, {{"piece", 100000}, {"delay_ms", 60000}})}),
       "[model] Download stream read error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh handle and an empty models folder per case keep the event counts and the files of
    // one case out of the next.
    app_ = std::make_shared<RecordingAppHandle>(tmp_.path() / "data");
    fs::remove_all(models());
    host_->clear_log();
    // A null rule leaves listener 0 with no rules; listener 1, the main host, always gets the good
    // model.
    json rules = c.mirror_rule.is_null() ? json::array() : c.mirror_rule;
    rules.push_back(speech_model_rule(1, BASE_PATH, 1100000));
    host_->set_rules(rules);
    // In the refused case the mirror is a closed loopback port, so the connection itself fails and
    // the host never logs that attempt.
    const std::string mirror =
        c.mirror_rule.is_null()
            ? "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port())
            : host_->origin(0);
    // Points the downloader at this mirror and main host for the rest of the case.
    DownloadEnv env(mirror, host_->origin(1));

    auto got = download("base");
    ASSERT_TRUE(got.result) << got.result.error();
    // A position of 0 means standard error begins with the mirror's failure line.
    EXPECT_EQ(got.err.find(c.line), 0u) << got.err;
    // The full check shows that the kept file is the main host's good model, not a partial or
    // rejected body from the mirror.
    EXPECT_TRUE(check_whisper_model_file(models() / "ggml-base.bin", WhisperCheckDepth::Full));
    EXPECT_EQ(app_->events_named("model-switched").size(), 1u);
    const std::string mirror_url = mirror + BASE_PATH;
    EXPECT_NE(got.out.find("[model] Trying download from " + mirror_url + " (proxy: None)\n" +
                           "[model] Trying download from " + url(1) + " (proxy: None)\n"),
              std::string::npos)
        << got.out;
    EXPECT_EQ(testing::file_names(models()), std::vector<std::string>{"ggml-base.bin"});
    auto log = host_->log();
    // A refused connection never reaches the host, so only the main host's request may be logged;
    // every other case logs at least two.
    ASSERT_GE(log.size(), c.mirror_rule.is_null() ? 1u : 2u);
    EXPECT_EQ(log.back()["listener"], 1);
  }
}

TEST_F(SpeechDownloadTest, BodyMustBeLargerThanTheBound) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  // A 1000000-byte body is rejected and a 1000001-byte one accepted, so the size must be strictly
  // above the bound.
  host_->set_rules(json::array(
      {speech_model_rule(0, BASE_PATH, 1000000), speech_model_rule(1, BASE_PATH, 1000001)}));
  auto got = download("base");
  ASSERT_TRUE(got.result) << got.result.error();
  EXPECT_EQ(*got.result, "模型 ggml-base.bin 下载成功并已就绪（0 MB）");
  EXPECT_EQ(got.err, "") << "a short body is dropped without a message";
  EXPECT_EQ(host_->log().size(), 2u);
  EXPECT_EQ(fs::file_size(models() / "ggml-base.bin"), 1000001u);
  auto progress = app_->events_named("model-download-progress");
  ASSERT_FALSE(progress.empty());
  // The completed event reports 0 bytes because 1000001 bytes is 0 whole MB.
  EXPECT_EQ(
      progress.back().payload,
      R"({"model_id":"base","downloaded_bytes":0,"total_bytes":0,"percent":100.0,"status":"completed"})");
}

TEST_F(SpeechDownloadTest, ExpectedTotalFromTheHeaderOrTheFallback) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  struct Case {
    const char* label;
    json rule;
    uint64_t total;
  };
  // Slow pieces, about 30 pieces 30 ms apart, make sure several downloading events are sent before
  // the end.
  const json slow = speech_model_rule(0, BASE_PATH, 1200000, {{"piece", 40000}, {"delay_ms", 30}});
  json omitted = slow;
  omitted["content_length"] = "omit";
  json zero = slow;
  zero["content_length"] = "0";
  zero["chunked"] = true;
  const Case cases[] = {
      {"no content-length: the base model's fallback", omitted, 147964211},
      {"content-length 0 (chunked body)", zero, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    app_ = std::make_shared<RecordingAppHandle>(tmp_.path() / "data");
    fs::remove_all(models());
    host_->set_rules(json::array({c.rule}));
    auto got = download("base");
    ASSERT_TRUE(got.result) << got.result.error();
    auto progress = progress_events();
    ASSERT_GE(progress.size(), 3u);
    progress.pop_back();
    for (const auto& p : progress) {
      EXPECT_EQ(p["total_bytes"], c.total);
      if (c.total == 0) {
        // The serialised text must read 99.9, although the float nearest to 99.9 is
        // 99.90000152587890625.
        EXPECT_EQ(p.dump().find("\"percent\":99.9,"), p.dump().find("\"percent\""));
        EXPECT_FLOAT_EQ(p["percent"].get<float>(), 99.9f);
      } else {
        EXPECT_LT(p["percent"].get<float>(), 1.0f);
      }
    }
  }
}

// Zero of zero is 0, and any progress on an unknown total is 99.9. Below completion the value is
// capped at 99.9, so 999 of 1000, 5000 of 1000 and 147849216 of 147964211 (99.92) all give 99.9.
// The last case shows the value is computed in float.
TEST(DownloadPercent, IsCappedAndComputedInFloat) {
  EXPECT_EQ(download_percent(0, 0), 0.0f);
  EXPECT_EQ(download_percent(1, 0), 99.9f);
  EXPECT_EQ(download_percent(500, 1000), 50.0f);
  EXPECT_EQ(download_percent(999, 1000), 99.9f);
  EXPECT_EQ(download_percent(5000, 1000), 99.9f);
  EXPECT_EQ(download_percent(147849216, 147964211), 99.9f);
  EXPECT_EQ(download_percent(1000, 3000), 100.0f * 1000.0f / 3000.0f);
  DownloadProgress p{"tiny", 1, 2, 99.9f, "downloading"};
  EXPECT_EQ(
      p.to_json(),
      R"({"model_id":"tiny","downloaded_bytes":1,"total_bytes":2,"percent":99.9,"status":"downloading"})");
  p.percent = std::numeric_limits<float>::infinity();
  // A percent that is not finite is written as JSON null.
  EXPECT_NE(p.to_json().find("\"percent\":null"), std::string::npos);
}

TEST_F(SpeechDownloadTest, EveryAttemptFailingIsOneErrorToldToThePage) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  set_current_asr_model("small");
  const int starts = g_capture_starts;
  // With no host rules, both the mirror and the main host answer 404.
  auto got = download("base");
  ASSERT_FALSE(got.result);
  EXPECT_EQ(got.result.error(), "下载模型 ggml-base.bin 失败，请检查网络连接或稍后重试");
  EXPECT_EQ(host_->log().size(), 2u) << "mirror, then main host";
  EXPECT_EQ(got.err,
            "[model] Non-success HTTP status: 404\n[model] Non-success HTTP status: 404\n");
  auto events = app_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "model-download-progress");
  EXPECT_EQ(
      events[0].payload,
      R"({"model_id":"base","downloaded_bytes":0,"total_bytes":0,"percent":0.0,"status":"error","message":"下载模型 ggml-base.bin 失败，请检查网络连接或稍后重试"})");
  EXPECT_TRUE(testing::file_names(models()).empty());
  EXPECT_EQ(current_asr_model(), "small");
  // No file is left, the selection stays small and capture is not restarted.
  EXPECT_EQ(g_capture_starts, starts);
}

TEST_F(SpeechDownloadTest, EveryProxyThenDirectForEachHost) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  // Proxies on 7890 and 7897 are the local ports the downloader probes. With both live, each host
  // is tried through each proxy before the direct route.
  ASSERT_TRUE(testing::wait_to_listen(7890, [&] { return host_->start_proxy(7890).has_value(); }));
  const auto second =
      testing::wait_to_listen(7897, [&] { return host_->start_proxy(7897).has_value(); });
  // If the second proxy cannot start, the first is stopped before the assertion ends the test, so
  // it does not stay listening for later tests.
  if (!second) host_->stop_proxy(7890);
  ASSERT_TRUE(second);
  auto got = download("base");
  // The proxies are stopped before any assertion can end the test.
  host_->stop_proxy(7890);
  host_->stop_proxy(7897);
  ASSERT_FALSE(got.result);

  std::vector<std::string> attempts;
  for (const auto& entry : host_->log()) {
    attempts.push_back(std::to_string(entry["listener"].get<int>()) + " via " +
                       (entry["via"].is_null() ? "direct" : entry["via"].get<std::string>()));
  }
  // With no rules every attempt fails, so all six routes are tried: for each host, the proxies in
  // port order and then the direct route.
  EXPECT_EQ(attempts, (std::vector<std::string>{"0 via 7890", "0 via 7897", "0 via direct",
                                                "1 via 7890", "1 via 7897", "1 via direct"}));
  for (int listener : {0, 1}) {
    EXPECT_NE(got.out.find("[model] Trying download from " + url(listener) +
                           " (proxy: Some(\"http://127.0.0.1:7890/\"))\n"
                           "[model] Trying download from " +
                           url(listener) +
                           " (proxy: Some(\"http://127.0.0.1:7897/\"))\n"
                           "[model] Trying download from " +
                           url(listener) + " (proxy: None)\n"),
              std::string::npos)
        << got.out;
  }
}

TEST_F(SpeechDownloadTest, DownloadThroughTinyproxyComesFirst) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  std::optional<testing::TinyProxy> proxy;
  // A proxy listening on 7890 is found by probing alone, with no proxy variable set, and is tried
  // first.
  ASSERT_TRUE(testing::wait_to_listen(7890, [&] { return proxy.emplace(7890).running(); }));
  host_->set_rules(json::array({speech_model_rule(0, BASE_PATH, 1100000)}));
  auto got = download("base");
  ASSERT_TRUE(got.result) << got.result.error() << got.out << got.err;
  auto log = host_->log();
  ASSERT_EQ(log.size(), 1u);
  ASSERT_TRUE(log[0]["via"].is_string());
  // The host sees the request arrive through the proxy it started.
  EXPECT_NE(log[0]["via"].get<std::string>().find("tinyproxy"), std::string::npos);
  EXPECT_NE(got.out.find("[model] Trying download from " + url(0) +
                         " (proxy: Some(\"http://127.0.0.1:7890/\"))\n[model] Successfully"),
            std::string::npos)
      << got.out;
  // The only line on standard error is the note that the local proxy was detected.
  EXPECT_EQ(got.err, "[proxy] Auto-detected active local proxy at 127.0.0.1:7890\n");
}

TEST_F(SpeechDownloadTest, AuthenticatedEnvironmentProxyIsUsedAndItsPasswordNeverPrinted) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  // closed_loopback_port gives a port that is not in use, which the authenticating proxy then
  // listens on.
  const uint16_t port = testing::closed_loopback_port();
  testing::TinyProxy proxy(port, testing::ProxyCredentials{"alice", "s3cr3t"});
  ASSERT_TRUE(proxy.running());
  const std::string address = "127.0.0.1:" + std::to_string(port);
  testing::ScopedEnv env_proxy("http_proxy", "http://alice:s3cr3t@" + address);
  // via_proxy true makes the host serve the model only to requests that came through a proxy, so
  // success proves the credentials worked.
  host_->set_rules(json::array({speech_model_rule(0, BASE_PATH, 1100000, {{"via_proxy", true}})}));
  auto got = download("base");
  ASSERT_TRUE(got.result) << got.result.error() << got.out << got.err;
  auto log = host_->log();
  ASSERT_EQ(log.size(), 1u);
  ASSERT_TRUE(log[0]["via"].is_string());
  EXPECT_NE(log[0]["via"].get<std::string>().find("tinyproxy"), std::string::npos);
  EXPECT_NE(
      got.out.find("[model] Trying download from " + url(0) + " (proxy: Some(\"http://alice:***@" +
                   address + "/\"))\n[model] Successfully"),
      std::string::npos)
      << got.out;
  EXPECT_EQ(got.err,
            "[proxy] Verified live system/environment proxy: http://alice:***@" + address + "/\n");
  // The password appears nowhere in either stream.
  EXPECT_EQ((got.out + got.err).find("s3cr3t"), std::string::npos);
}

// A proxy variable naming a proxy that is not running: the probe passes it over, and the direct
// route goes straight to the host rather than through the variable's dead proxy.
struct DeadProxyCase {
  const char* name;
  const char* variable;
  const char* scheme;
};
// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const DeadProxyCase& c, std::ostream* os) { *os << c.name; }

class DeadEnvironmentProxy : public SpeechDownloadTest,
                             public ::testing::WithParamInterface<DeadProxyCase> {};

TEST_P(DeadEnvironmentProxy, TheDirectRouteIsDirect) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  const DeadProxyCase& c = GetParam();
  // A dead proxy URL on a closed port, in the case's scheme.
  const std::string dead =
      std::string(c.scheme) + "://127.0.0.1:" + std::to_string(testing::closed_loopback_port());
  testing::ScopedEnv proxy(c.variable, dead);
  host_->set_rules(json::array({speech_model_rule(0, BASE_PATH, 1100000)}));
  auto got = download("base");
  ASSERT_TRUE(got.result) << got.result.error() << "\n" << got.out << got.err;
  auto log = host_->log();
  // A single request, with no proxy recorded, shows the dead proxy from the variable was used
  // neither on its own nor on the direct route.
  ASSERT_EQ(log.size(), 1u) << "the first attempt, on the mirror";
  EXPECT_TRUE(log[0]["via"].is_null());
  EXPECT_NE(got.out.find("[model] Trying download from " + url(0) +
                         " (proxy: None)\n[model] Successfully ready: "),
            std::string::npos)
      << got.out;
  // The probe reports the dead proxy on standard error and passes it over.
  EXPECT_EQ(got.err, "[proxy] System proxy is configured (" + dead +
                         "/) but port is closed; ignoring dead proxy to prevent 10061.\n");
}

// Covers the lower-case http_proxy variable, both cases of ALL_PROXY, and a socks5h scheme.
INSTANTIATE_TEST_SUITE_P(Variables, DeadEnvironmentProxy,
                         ::testing::Values(DeadProxyCase{"LowerCaseHttpProxy", "http_proxy",
                                                         "http"},
                                           DeadProxyCase{"UpperCaseAllProxy", "ALL_PROXY", "http"},
                                           DeadProxyCase{"LowerCaseAllProxy", "all_proxy", "http"},
                                           DeadProxyCase{"SocksAllProxy", "ALL_PROXY", "socks5h"}),
                         [](const auto& p) { return std::string(p.param.name); });

// A live proxy from the environment whose exception list names the host: that route goes
// directly, and its line says so.
TEST_F(SpeechDownloadTest, AnEnvironmentProxyThatNoProxyPassesOverIsNotNamed) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  // Port 0 lets the host pick a free port, which start_proxy returns.
  auto port = host_->start_proxy(0);
  ASSERT_TRUE(port);
  const std::string address = "http://127.0.0.1:" + std::to_string(*port);
  testing::ScopedEnv env_proxy("http_proxy", address);
  // The space after the comma shows that entries in the exception list are trimmed before matching
  // 127.0.0.1.
  testing::ScopedEnv no_proxy("no_proxy", "localhost, 127.0.0.1");
  // Through the proxy the host has nothing: only a direct request succeeds.
  host_->set_rules(json::array({speech_model_rule(0, BASE_PATH, 1100000, {{"via_proxy", false}})}));
  auto got = download("base");
  host_->stop_proxy(*port);
  ASSERT_TRUE(got.result) << got.result.error() << "\n" << got.out << got.err;
  auto log = host_->log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0]["via"].is_null());
  // The proxy is still verified as live, but the route to an excepted host is direct, and its
  // attempt line prints no proxy.
  EXPECT_EQ(got.err, "[proxy] Verified live system/environment proxy: " + address + "/\n");
  EXPECT_NE(got.out.find("[model] Trying download from " + url(0) +
                         " (proxy: None)\n[model] Successfully ready: "),
            std::string::npos)
      << got.out;
}

TEST_F(SpeechDownloadTest, SynonymKeepsItsIdAndUsesTheTurboFile) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  const std::string path = "/tarvenko/whisper.cpp/resolve/main/ggml-large-v3-turbo-q5_0.bin";
  host_->set_rules(json::array({speech_model_rule(0, path, 2200000)}));
  // large-v3-turbo fetches the turbo q5_0 file, while every event and the stored selection keep
  // the id that was asked for.
  auto got = download("large-v3-turbo");
  ASSERT_TRUE(got.result) << got.result.error();
  EXPECT_EQ(*got.result, "模型 ggml-large-v3-turbo-q5_0.bin 下载成功并已就绪（2 MB）");
  EXPECT_TRUE(fs::exists(models() / "ggml-large-v3-turbo-q5_0.bin"));
  EXPECT_EQ(current_asr_model(), "large-v3-turbo");
  for (const auto& e : app_->events()) {
    EXPECT_EQ(json::parse(e.payload)["model_id"], "large-v3-turbo") << e.name;
  }
  // Now present for both ids.
  auto again = download("turbo");
  ASSERT_TRUE(again.result);
  EXPECT_EQ(*again.result, "模型 ggml-large-v3-turbo-q5_0.bin 已存在于本地");
}

TEST_F(SpeechDownloadTest, TemporaryFileThatCannotBeCreatedEndsTheCall) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  // A folder under the .part name makes the temporary file impossible to create.
  fs::create_directories(models() / "ggml-tiny.bin.part");
  const std::string path = "/tarvenko/whisper.cpp/resolve/main/ggml-tiny.bin";
  host_->set_rules(json::array({speech_model_rule(0, path, 1100000)}));
  auto got = download("tiny");
  ASSERT_FALSE(got.result);
  EXPECT_EQ(got.result.error().rfind("无法创建临时文件: ", 0), 0u) << got.result.error();
  // One logged request shows the temporary file is opened after the host answers, and this error
  // stops the attempts rather than moving to the next route.
  EXPECT_EQ(host_->log().size(), 1u) << "no further attempt";
}

// A read-only data folder leaves no models folder to write into: the error says so, rather
// than that a file is missing.
TEST_F(SpeechDownloadTest, AModelsFolderThatCannotBeMadeIsNamed) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  const fs::path data = tmp_.path() / "data";
  fs::remove_all(models());
  fs::create_directories(data);
  const std::string path = "/tarvenko/whisper.cpp/resolve/main/ggml-tiny.bin";
  // This rule names no listener.
  host_->set_rules({{{"path", path}, {"body_size", 1100000}}});
  ::chmod(data.c_str(), 0555);
  // Captured needs an initial Result, so it starts as an empty Err that the download then
  // replaces.
  Captured got{Err{""}, "", ""};
  {
    testing::ScopedFileModesApply modes;
    got = download("tiny");
  }
  ::chmod(data.c_str(), 0755);
  ASSERT_FALSE(got.result) << *got.result << "\n" << got.out << got.err;
  // The error names the models folder and the missing write permission, not a missing file.
  EXPECT_EQ(got.result.error(), "无法创建模型目录 " + models().string() + ": 没有写入权限");
  // The folder is made only after the host answers, so one request is logged and no other route is
  // tried.
  EXPECT_EQ(host_->log().size(), 1u) << "no further attempt";
  EXPECT_FALSE(fs::exists(models()));
}

// A models folder on a disk that is full, read-only or closed to us: the error names the disk,
// not the network, and no further host or route fills the disk again.
struct DiskCase {
  const char* name;
  // Breaks the models folder (given a small disk mounted on it); false when it cannot.
  std::function<bool(testing::SmallDisk& disk)> break_it;
  std::string error;
  const char* printed;  // the failed attempt's line on standard error, or ""
};
void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

class ModelsFolderDisk : public SpeechDownloadTest,
                         public ::testing::WithParamInterface<DiskCase> {};

TEST_P(ModelsFolderDisk, TheErrorNamesTheDisk) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  const DiskCase& c = GetParam();
  // Mounts a 256 KiB disk on the models folder; the test is skipped where such a disk cannot be
  // made. A 1100000-byte body cannot fit, which is how the Full case fails.
  testing::SmallDisk disk(models(), 256 * 1024);
  if (!disk.ok()) GTEST_SKIP() << disk.error();
  ASSERT_TRUE(c.break_it(disk));
  host_->set_rules(json::array(
      {speech_model_rule(0, BASE_PATH, 1100000), speech_model_rule(1, BASE_PATH, 1100000)}));
  Captured got{Err{""}, "", ""};
  {
    testing::ScopedFileModesApply modes;
    got = download("base");
  }
  ::chmod(models().c_str(), 0755);
  (void)disk.set_read_only(false);
  ASSERT_FALSE(got.result) << *got.result;
  EXPECT_EQ(got.result.error(), c.error);
  // A disk error ends the call after the first host; the second host, though it has a good model,
  // is never asked.
  EXPECT_EQ(host_->log().size(), 1u) << "no further attempt";
  EXPECT_NE(got.err.find(c.printed), std::string::npos) << got.err;
  // Even after a failed write, the .part file is removed.
  EXPECT_EQ(testing::file_names(models()), std::vector<std::string>{}) << "no .part file stays";
  auto events = progress_events();
  ASSERT_FALSE(events.empty());
  // The final progress event is the error, carrying the same message that is returned.
  EXPECT_EQ(events.back()["status"], "error");
  EXPECT_EQ(events.back()["message"], c.error);
}

// A full disk fails while writing and prints the write error. A read-only disk and a folder
// without write permission fail when the temporary file is created, and print nothing.
INSTANTIATE_TEST_SUITE_P(
    Disks, ModelsFolderDisk,
    ::testing::Values(
        DiskCase{"Full", [](testing::SmallDisk&) { return true; },
                 "下载模型 ggml-base.bin 失败: 模型目录所在的磁盘空间不足",
                 "[model] File write error: No space left on device\n"},
        DiskCase{"ReadOnly", [](testing::SmallDisk& disk) { return disk.set_read_only(true); },
                 "无法创建临时文件: 模型目录所在的磁盘为只读", ""},
        DiskCase{"NoWritePermission",
                 [](testing::SmallDisk& disk) { return ::chmod(disk.dir().c_str(), 0555) == 0; },
                 "无法创建临时文件: 模型目录没有写入权限", ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SpeechDownloadTest, WhatHoldsTheFinalNameIsSetAsideNotReplaced) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> put;
  };
  const std::string html = "<html><body>404 Not Found</body></html>";
  // Each case puts something that is not a valid model under the final name: a web page, a
  // truncated model, or a folder.
  const Case cases[] = {
      {"an HTML page under the model's name",
       [&](const fs::path& p) { testing::write_file(p, html + std::string(2'000'000, ' ')); }},
      {"a truncated model",
       [](const fs::path& p) {
         put_model(p, 1'200'000);
         fs::resize_file(p, 1'100'000);
       }},
      {"a folder", [](const fs::path& p) { testing::write_file(p / "keep", "x"); }},
  };
  host_->set_rules(json::array(
      {speech_model_rule(0, "/tarvenko/whisper.cpp/resolve/main/ggml-small.bin", 1100000)}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(models());
    const fs::path dest = models() / "ggml-small.bin";
    c.put(dest);
    // The earlier content is kept for comparison after the move; a folder is recorded as the word
    // folder.
    const auto before = fs::is_directory(dest) ? std::string("folder") : testing::read_file(dest);
    // .damaged is already taken, so the damaged item must move to the next free name, .damaged-2,
    // leaving the earlier file untouched.
    testing::write_file(models() / "ggml-small.bin.damaged", "an earlier one");

    auto got = download("small");
    ASSERT_TRUE(got.result) << got.result.error();
    EXPECT_TRUE(check_whisper_model_file(dest, WhisperCheckDepth::Full));
    EXPECT_EQ(testing::read_file(models() / "ggml-small.bin.damaged"), "an earlier one");
    const fs::path kept = models() / "ggml-small.bin.damaged-2";
    EXPECT_EQ(fs::is_directory(kept) ? std::string("folder") : testing::read_file(kept), before);
    // The move is announced on standard output with both the old and the new path.
    EXPECT_NE(got.out.find("[model] Set aside the damaged " + dest.string() + " as " +
                           kept.string() + "\n"),
              std::string::npos)
        << got.out;
  }
}

// A model file on disk that the lookup passes over as damaged, and a host that cannot be
// reached: the user hears that the file is damaged as well as that the new download failed.
TEST_F(SpeechDownloadTest, ADamagedFileIsNamedWhenItsDownloadFails) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  const std::string unreachable =
      "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port());
  // Both hosts point at a closed port, so every download attempt fails without reaching the host.
  testing::ScopedEnv mirror(MIRROR_HOST_VARIABLE, unreachable);
  testing::ScopedEnv main_host(MODEL_HOST_VARIABLE, unreachable);
  struct Case {
    const char* label;
    fs::path where;
    std::function<void(const fs::path&)> put;
  };
  // Covers a web page, a cut-short model and a one-byte file in the models folder, and a damaged
  // model in the working directory's models folder.
  const Case cases[] = {
      {"a web page under the model's name", models() / "ggml-base.bin",
       [](const fs::path& p) {
         testing::write_file(p, "<html>" + std::string(1'500'000, ' ') + "</html>");
       }},
      {"a model cut short", models() / "ggml-base.bin",
       [](const fs::path& p) {
         put_model(p, 1'200'000);
         fs::resize_file(p, 1'100'000);
       }},
      {"a file too small to be a model", models() / "ggml-base.bin",
       [](const fs::path& p) { testing::write_file(p, "x"); }},
      {"a damaged model in another search folder", cwd_dir() / "models" / "ggml-base.bin",
       [](const fs::path& p) {
         put_model(p, 1'200'000);
         fs::resize_file(p, 1'100'000);
       }},
  };
  // The message reports both that the file is damaged and that the download failed.
  const std::string expected =
      "模型 ggml-base.bin 已损坏，下载模型 ggml-base.bin 失败，请检查网络连接或稍后重试";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(models());
    fs::remove_all(cwd_dir() / "models");
    c.put(c.where);
    const std::string before = testing::read_file(c.where);
    app_ = std::make_shared<RecordingAppHandle>(tmp_.path() / "data");
    auto got = download("base");
    ASSERT_FALSE(got.result);
    EXPECT_EQ(got.result.error(), expected);
    auto events = progress_events();
    ASSERT_EQ(events.size(), 1u);
    // The single progress event has status damaged rather than error.
    EXPECT_EQ(events[0]["status"], "damaged");
    EXPECT_EQ(events[0]["message"], expected);
    // A failed download does not move or change the damaged file.
    EXPECT_TRUE(testing::read_file(c.where) == before) << "the file is left as it was";
  }
  // Without a damaged file the failure is the download's alone.
  fs::remove_all(models());
  fs::remove_all(cwd_dir() / "models");
  app_ = std::make_shared<RecordingAppHandle>(tmp_.path() / "data");
  auto got = download("base");
  ASSERT_FALSE(got.result);
  EXPECT_EQ(got.result.error(), "下载模型 ggml-base.bin 失败，请检查网络连接或稍后重试");
  ASSERT_EQ(progress_events().size(), 1u);
  EXPECT_EQ(progress_events()[0]["status"], "error");
}

TEST_F(SpeechDownloadTest, FailedRenameKeepsThePartFile) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  // A folder under the final name that cannot be set aside: every free name is taken.
  testing::write_file(models() / "ggml-small.bin" / "keep", "x");
  testing::write_file(models() / "ggml-small.bin.damaged", "x");
  for (int n = 2; n <= 1000; ++n) {
    testing::write_file(models() / ("ggml-small.bin.damaged-" + std::to_string(n)), "x");
  }
  const std::string path = "/tarvenko/whisper.cpp/resolve/main/ggml-small.bin";
  host_->set_rules(json::array({speech_model_rule(0, path, 1100000)}));
  auto got = download("small");
  ASSERT_FALSE(got.result);
  EXPECT_EQ(got.result.error().rfind("重命名已下载模型失败: ", 0), 0u) << got.result.error();
  // The complete 1100000-byte .part file is kept, so the bytes are not lost.
  EXPECT_EQ(fs::file_size(models() / "ggml-small.bin.part"), 1100000u);
  EXPECT_EQ(testing::read_file(models() / "ggml-small.bin" / "keep"), "x");
  EXPECT_TRUE(app_->events_named("model-switched").empty());
  EXPECT_EQ(host_->log().size(), 1u);
}

TEST_F(SpeechDownloadTest, SecondRequestForARunningDownloadSharesItsOutcome) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  host_->set_rules(json::array(
      {speech_model_rule(0, BASE_PATH, 1200000, {{"piece", 60000}, {"delay_ms", 30}})}));
  // The first download runs on another thread. The second call is made only once the host has
  // logged the first request, so it finds that download running.
  auto first = std::async(std::launch::async, [&] { return download_speech_model(app_, "base"); });
  ASSERT_TRUE(wait_until([&] { return !host_->log().empty(); }, 5s));
  auto second = download_speech_model(app_, "base");
  auto one = first.get();
  ASSERT_TRUE(one) << one.error();
  ASSERT_TRUE(second) << second.error();
  // The second call returns the same result, with one request and one switch between them.
  EXPECT_EQ(*second, *one);
  EXPECT_EQ(host_->log().size(), 1u);
  EXPECT_EQ(app_->events_named("model-switched").size(), 1u);
}

TEST_F(SpeechDownloadTest, StartupCheckPicksAPresentModel) {
  // Both models are present, and small in the data models folder is the one picked.
  put_model(models() / "ggml-small.bin");
  put_model(cwd_dir() / "models" / "ggml-tiny.bin");
  // The startup check stores the found model as current and starts capture.
  auto check = check_and_auto_download_model(app_);
  EXPECT_EQ(check.to_json(),
            R"({"has_model":true,"current_model_id":"small","auto_downloading":false})");
  EXPECT_EQ(current_asr_model(), "small");
  EXPECT_TRUE(CAPTURE_RUNNING.load());

  // With tiny already selected, the check still reports small as the found model but keeps the
  // stored selection.
  set_current_asr_model("tiny");
  check = check_and_auto_download_model(app_);
  EXPECT_EQ(check.current_model_id, "small");
  EXPECT_EQ(current_asr_model(), "tiny");
  EXPECT_TRUE(host_->log().empty());
}

TEST_F(SpeechDownloadTest, StartupCheckStartsTheAutomaticDownload) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  host_->set_rules(json::array(
      {speech_model_rule(0, BASE_PATH, 1100000, {{"piece", 100000}, {"delay_ms", 30}})}));
  auto start = std::chrono::steady_clock::now();
  auto check = check_and_auto_download_model(app_);
  // The check returns within 300 ms and reports auto_downloading with base as the model; the
  // download goes on in the background until model-switched.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms) << "does not wait for the download";
  EXPECT_EQ(check.to_json(),
            R"({"has_model":false,"current_model_id":"base","auto_downloading":true})");
  ASSERT_TRUE(app_->wait_for(
      [](const auto& events) { return !events.empty() && events.back().name == "model-switched"; },
      10s));
  EXPECT_TRUE(fs::exists(models() / "ggml-base.bin"));
  EXPECT_EQ(current_asr_model(), "base");
}

TEST_F(SpeechDownloadTest, FailedAutomaticDownloadIsToldToThePage) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  ::testing::internal::CaptureStderr();
  auto check = check_and_auto_download_model(app_);
  EXPECT_TRUE(check.auto_downloading);
  // No rules, so the automatic download fails. Waiting for both requests, mirror and main host,
  // means it is at or near its end.
  ASSERT_TRUE(wait_until([&] { return host_->log().size() >= 2; }, 5s));
  // A request made now joins the automatic one if it still runs; either way it ends after it.
  (void)download_speech_model(app_, "base");
  // The short pause gives the background task time to print its error line before standard error
  // is read.
  std::this_thread::sleep_for(50ms);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(
      err.find(
          "[model] Auto-download error: 下载模型 ggml-base.bin 失败，请检查网络连接或稍后重试\n"),
      std::string::npos)
      << err;
  ASSERT_TRUE(app_->wait_for([](const auto& events) { return !events.empty(); }, 5s));
  // One per download that ran: the automatic one, and the later request if it came too late to
  // join it.
  const auto events = app_->events();
  // Each event is an error with the same message, and there are at most two, whether or not the
  // later request joined the automatic download.
  ASSERT_LE(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(json::parse(e.payload)["status"], "error");
    EXPECT_EQ(json::parse(e.payload)["message"],
              "下载模型 ggml-base.bin 失败，请检查网络连接或稍后重试");
  }
}

// The worker goes on to another present model, or waits and asks for the repair: the handler only
// tells the page.
TEST_F(SpeechDownloadTest, DamagedModelIsToldAndNothingFetchedHere) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  host_->set_rules(json::array({speech_model_rule(0, BASE_PATH, 1100000)}));
  // The handler only sends an event; the 200 ms pause below shows it starts no download.
  handle_damaged_speech_model(app_, {.path = models() / "ggml-base.bin",
                                     .reason = "unknown tensor 'x' at offset 99",
                                     .set_aside_as = models() / "ggml-base.bin.damaged"});
  ASSERT_EQ(app_->events().size(), 1u);
  EXPECT_EQ(
      app_->events().front().payload,
      R"({"model_id":"base","downloaded_bytes":0,"total_bytes":0,"percent":0.0,"status":"damaged","message":"模型 ggml-base.bin 已损坏，已移至 ggml-base.bin.damaged"})");
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(host_->log().empty());

  // A file that could not be renamed is named with the reason.
  app_ = std::make_shared<RecordingAppHandle>(tmp_.path() / "data");
  handle_damaged_speech_model(app_, {.path = models() / "ggml-large-v3-turbo-q5_0.bin",
                                     .reason = "file is 5 bytes, its header implies 9",
                                     .rename_error = "Permission denied"});
  ASSERT_EQ(app_->events().size(), 1u);
  EXPECT_EQ(json::parse(app_->events()[0].payload)["model_id"], "turbo");
  EXPECT_EQ(json::parse(app_->events()[0].payload)["message"],
            "模型 ggml-large-v3-turbo-q5_0.bin 已损坏，无法移开: Permission denied");

  // A move that failed for want of permission or on a read-only disk says so in Chinese.
  app_ = std::make_shared<RecordingAppHandle>(tmp_.path() / "data");
  handle_damaged_speech_model(app_, {.path = models() / "ggml-large-v3-turbo-q5_0.bin",
                                     .reason = "file is 5 bytes, its header implies 9",
                                     .rename_error = "Read-only file system",
                                     .rename_error_number = EROFS});
  ASSERT_EQ(app_->events().size(), 1u);
  EXPECT_EQ(json::parse(app_->events()[0].payload)["message"],
            "模型 ggml-large-v3-turbo-q5_0.bin 已损坏，无法移开: 模型目录所在的磁盘为只读");
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(host_->log().empty());
}

// --- The repair of a missing speech model -----------------------------------------------

std::vector<std::string> requested_paths(testing::ModelHost& host) {
  std::vector<std::string> out;
  for (const auto& entry : host.log()) out.push_back(entry.value("path", ""));
  return out;
}

// The selected model, else the base model when the selection is no downloadable id.
TEST_F(SpeechDownloadTest, TheRepairFetchesTheSelectedModelElseTheBaseModel) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  const std::string tiny_path = "/tarvenko/whisper.cpp/resolve/main/ggml-tiny.bin";
  host_->set_rules(json::array(
      {speech_model_rule(0, BASE_PATH, 1100000), speech_model_rule(0, tiny_path, 1100000)}));
  const std::pair<const char*, std::string> cases[] = {
      {"tiny", tiny_path}, {"", BASE_PATH}, {"whatever", BASE_PATH}};
  for (const auto& [selected, path] : cases) {
    SCOPED_TRACE(selected);
    fs::remove_all(models());
    host_->clear_log();
    app_ = std::make_shared<RecordingAppHandle>(tmp_.path() / "data");
    set_current_asr_model(selected);
    const int starts = g_capture_starts;
    ::testing::internal::CaptureStdout();
    const auto began = std::chrono::steady_clock::now();
    // The repair returns within 100 ms. The download goes on in the background until
    // model-switched, and capture then starts again.
    repair_missing_speech_model(app_);
    const auto took = std::chrono::steady_clock::now() - began;
    const bool switched = app_->wait_for(
        [](const auto& events) {
          return !events.empty() && events.back().name == "model-switched";
        },
        10s);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(switched) << out;
    EXPECT_LT(took, 100ms) << "the download runs on the runtime";
    EXPECT_EQ(requested_paths(*host_), std::vector<std::string>{path});
    EXPECT_TRUE(wait_until([&] { return g_capture_starts > starts; }, 3s))
        << "recognition starts again on it";
    // The printed line names the file, taken as the part of the path after the last slash.
    EXPECT_NE(out.find("[model] No usable speech model; fetching " +
                       path.substr(path.rfind('/') + 1) + "\n"),
              std::string::npos)
        << out;
  }
}

TEST_F(SpeechDownloadTest, TheRepairJoinsADownloadOfTheModelThatRuns) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  host_->set_rules(json::array({speech_model_rule(0, BASE_PATH, 1100000)}));
  // The host holds back its answer for base until it is released, so the first download is still
  // running when the repair is called.
  host_->hold(BASE_PATH);
  auto first = std::async(std::launch::async, [&] { return download_speech_model(app_, "base"); });
  ASSERT_TRUE(wait_until([&] { return !host_->log().empty(); }, 5s));
  ::testing::internal::CaptureStdout();
  // The repair finds the running download of the same model and joins it instead of starting a
  // second one.
  repair_missing_speech_model(app_);
  std::this_thread::sleep_for(100ms);
  host_->release(BASE_PATH);
  auto one = first.get();
  ASSERT_TRUE(one) << one.error();
  std::this_thread::sleep_for(300ms);  // a second download would have asked by now
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(host_->log().size(), 1u);
  EXPECT_EQ(app_->events_named("model-switched").size(), 1u);
}

// A host that serves a file which passes the download's checks but fails in the worker would
// make the repair fetch it for ever: it is fetched once, then the page is told, once.
TEST_F(SpeechDownloadTest, ADownloadedFileFoundDamagedIsNotFetchedAgainByItself) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  host_->set_rules(json::array({speech_model_rule(0, BASE_PATH, 1100000)}));
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(download_speech_model(app_, "base"));
  const fs::path file = models() / "ggml-base.bin";
  const fs::path aside = models() / "ggml-base.bin.damaged";
  // Not the downloaded file: a copy the user put there under the name.
  testing::write_file(models() / "ggml-base.bin.damaged-2", "the user's");
  // The handler names a file that is not the downloaded one, the user's copy, so this report does
  // not stop later repairs.
  handle_damaged_speech_model(app_, {.path = file,
                                     .reason = "not this one",
                                     .set_aside_as = models() / "ggml-base.bin.damaged-2"});
  // The downloaded file, which the worker set aside.
  fs::rename(file, aside);
  handle_damaged_speech_model(
      app_, {.path = file, .reason = "the model failed to load: x", .set_aside_as = aside});
  host_->clear_log();
  app_ = std::make_shared<RecordingAppHandle>(tmp_.path() / "data");
  // Two repair calls make no request and send exactly one error event between them, so the same
  // download is not fetched again on its own.
  repair_missing_speech_model(app_);
  repair_missing_speech_model(app_);
  std::this_thread::sleep_for(300ms);
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(host_->log().empty());
  const auto events = progress_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["status"], "error");
  EXPECT_EQ(events[0]["message"],
            "下载的模型 ggml-base.bin 无法使用，已停止自动重新下载，可稍后在模型列表中重新下载");
  // The model list still offers it.
  host_->set_rules(json::array({speech_model_rule(0, BASE_PATH, 1100000)}));
  // A download asked for by hand still fetches the model.
  auto again = download("base");
  EXPECT_TRUE(again.result) << again.result.error();
}

TEST(SpeechModelIdOfFile, NamesTheCatalogueIdOrTheNamesMiddle) {
  // A catalogue file gives its id, and both turbo file names give turbo. Any other ggml-X.bin
  // gives X; a name without that form, or with an empty middle, is returned whole.
  const std::pair<const char*, const char*> cases[] = {
      {"ggml-base.bin", "base"},
      {"ggml-large-v3-turbo-q5_0.bin", "turbo"},
      {"ggml-large-v3-turbo.bin", "turbo"},
      {"ggml-medium.bin", "medium"},
      {"model.bin", "model.bin"},
      {"ggml-.bin", "ggml-.bin"},
  };
  for (const auto& [file, id] : cases) EXPECT_EQ(speech_model_id_of_file(file), id) << file;
}

TEST_F(SpeechDownloadTest, CatalogueListing) {
  // The catalogue has four entries. The synonym resolves to turbo's file, and an id with a
  // trailing space is not trimmed, so it is not found.
  EXPECT_EQ(SPEECH_MODEL_CATALOGUE.size(), 4u);
  EXPECT_EQ(find_speech_model_file("large-v3-turbo")->file_name,
            std::string(find_speech_model_file("turbo")->file_name));
  EXPECT_EQ(find_speech_model_file("turbo "), nullptr);

  put_model(models() / "ggml-tiny.bin");
  const std::string expected_tail =
      R"json({"id":"turbo","name":"Whisper Turbo (旗舰 · 高性能CPU)","description":"547MB · 最高准确率，仅建议高性能处理器使用","size_mb":547,"exists":false,"is_current":false}])json";
  // The listing starts with base and ends with turbo. The tiny entry, of 75 MB, shows as present
  // because put_model placed its file above.
  auto listing = speech_models_json(list_speech_models(app_.get()));
  ASSERT_GT(listing.size(), expected_tail.size());
  EXPECT_EQ(listing.substr(listing.size() - expected_tail.size()), expected_tail);
  EXPECT_EQ(
      listing.find(R"json([{"id":"base","name":"Whisper Base (推荐 · 流畅)","description":)json"),
      0u);
  EXPECT_NE(listing.find(R"json("size_mb":75,"exists":true,"is_current":false})json"),
            std::string::npos);

  auto models_now = list_speech_models(app_.get());
  // With no stored selection, base is the current model.
  EXPECT_TRUE(models_now[0].is_current) << "nothing stored means base";
  EXPECT_FALSE(models_now[0].exists);
  EXPECT_TRUE(models_now[1].exists);
  set_current_asr_model("large-v3-turbo");
  // A selection stored under the synonym marks no entry as current.
  for (const auto& m : list_speech_models(app_.get())) EXPECT_FALSE(m.is_current) << m.id;
  // Found through the application's own directories only with the handle.
  EXPECT_FALSE(list_speech_models(nullptr)[1].exists);
}

}  // namespace
}  // namespace velamor
