#include "store/translation_downloads.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.h"
#include "net/http_client.h"
#include "store/model_lookup.h"
#include "store/proxy_detection.h"
#include "store/set_aside.h"
#include "store/store_test_support.h"
#include "store/translation_prefetch.h"
#include "support/small_disk.h"
#include "support/test_env.h"

namespace velamor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DownloadEnv;
using testing::RecordedEvent;
using testing::ScopedEnv;
using testing::SwitchableAppHandle;
using namespace std::chrono_literals;

// APP_HANDLE is set once for the whole binary; each test gives it a fresh data directory.
std::shared_ptr<SwitchableAppHandle> app_handle() {
  static auto handle = [] {
    auto h = std::make_shared<SwitchableAppHandle>();
    APP_HANDLE.set(h);
    return h;
  }();
  return handle;
}

const char* FILES[] = {"onnx/encoder_model_int8.onnx", "onnx/decoder_model_merged_int8.onnx",
                       "tokenizer.json", "config.json"};

// The healthy files the host serves: a generated model (tests/tools/gen_marian_models.py), in
// the order of FILES.
fs::path healthy_file(size_t index) {
  return testing::test_data_dir() / "marian" / "copy" / TRANSLATION_MODEL_FILES[index].local_name;
}

// Whether `dir` holds exactly the four healthy files.
void expect_healthy_model(const fs::path& dir) {
  EXPECT_EQ(testing::file_names(dir),
            (std::vector<std::string>{"config.json", "decoder_model_merged_int8.onnx",
                                      "encoder_model_int8.onnx", "tokenizer.json"}));
  for (size_t i = 0; i < 4; ++i) {
    const char* name = TRANSLATION_MODEL_FILES[i].local_name;
    EXPECT_TRUE(testing::read_file(dir / name) == testing::read_file(healthy_file(i)))
        << name << " is not the healthy file";
  }
}

std::string html_page(size_t size) {
  std::string page = "<!DOCTYPE html><html><head><title>Hub</title></head><body>";
  while (page.size() + 11 + 14 <= size) page += "<p>busy</p>";
  return page + std::string(size - 14 - page.size(), ' ') + "</body></html>";
}

std::string file_path(const std::string& id, const std::string& remote) {
  return "/pelloran/" + id + "/resolve/main/" + remote;
}

std::string status_json(const std::string& message, const std::string& pair,
                        const std::string& status) {
  return json{{"message", message}, {"pair", pair}, {"status", status}}.dump();
}

class TranslationDownloadTest : public testing::DownloadSuite {
 protected:
  TranslationDownloadTest() : DownloadSuite("velamor-translation") {}

  void SetUp() override {
    DownloadSuite::SetUp();
    if (HasFatalFailure()) return;
    app_->set_data_dir(tmp_.path() / "data");
    app_->clear_events();
  }
  void TearDown() override {
    app_->set_data_dir(std::nullopt);
    for (uint16_t port : proxies_) host_->stop_proxy(port);
  }

  std::optional<uint16_t> start_proxy(uint16_t port,
                                      const std::optional<std::string>& auth = std::nullopt) {
    auto started = host_->start_proxy(port, auth);
    if (started) proxies_.push_back(*started);
    return started;
  }

  fs::path model_dir(const std::string& id) const { return tmp_.path() / "data" / "models" / id; }

  // Serves the four healthy files of `id` from `listener`.
  static json serve_all(const std::string& id, int listener) {
    json rules = json::array();
    for (size_t i = 0; i < 4; ++i) {
      rules.push_back({{"listener", listener},
                       {"path", file_path(id, FILES[i])},
                       {"file", healthy_file(i).string()}});
    }
    return rules;
  }

  // A file the host can serve.
  fs::path served(const std::string& name, const std::string& bytes) {
    const fs::path path = tmp_.path() / "served" / name;
    testing::write_file(path, bytes);
    return path;
  }

  std::vector<std::string> logged_paths(int listener) {
    std::vector<std::string> out;
    for (const auto& entry : host_->log()) {
      if (entry["listener"] == listener) out.push_back(entry["path"]);
    }
    return out;
  }

  std::shared_ptr<SwitchableAppHandle> app_ = app_handle();
  std::vector<uint16_t> proxies_;
};

TEST_F(TranslationDownloadTest, DownloadsTheFourFilesFromTheMirror) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  host_->set_rules(serve_all("opus-mt-zh-en", 0));
  auto result = ensure_translation_model("zh", "en");
  ASSERT_TRUE(result) << result.error();

  const fs::path dir = model_dir("opus-mt-zh-en");
  expect_healthy_model(dir);
  EXPECT_EQ(find_translation_model_dir("zh", "en"), dir);

  auto log = host_->log();
  ASSERT_EQ(log.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(log[i]["listener"], 0);
    EXPECT_EQ(log[i]["path"], file_path("opus-mt-zh-en", FILES[i]));
    EXPECT_EQ(log[i]["user_agent"], "Mozilla/5.0");
    EXPECT_TRUE(log[i]["via"].is_null());
  }
  auto events = app_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "translation-models");
  EXPECT_EQ(
      events[0].payload,
      R"({"message":"正在下载离线翻译模型 zh→en（约 110MB，仅首次）","pair":"opus-mt-zh-en","status":"downloading"})");
  EXPECT_EQ(events[1].payload,
            R"({"message":"离线翻译模型已就绪","pair":"opus-mt-zh-en","status":"ready"})");

  // Present now: no event, no request.
  host_->clear_log();
  app_->clear_events();
  EXPECT_TRUE(ensure_translation_model("zh", "en"));
  EXPECT_TRUE(host_->log().empty());
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(TranslationDownloadTest, PresentAnywhereAlongTheSearchDirsMeansNoNetwork) {
  testing::write_translation_files(tmp_.path() / "cwd" / "models" / "opus-mt-en-zh");
  EXPECT_TRUE(ensure_translation_model("en", "zh"));
  EXPECT_TRUE(host_->log().empty());
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(TranslationDownloadTest, DamagedCopyAlongTheSearchDirsCountsAsAbsent) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  // A 300-byte web page saved under the encoder's name, and a tokenizer.json cut short.
  const fs::path damaged = tmp_.path() / "cwd" / "models" / "opus-mt-en-zh";
  testing::write_translation_files(damaged);
  testing::write_file(damaged / "encoder_model_int8.onnx", html_page(300));
  const fs::path cut = tmp_.path() / "cwd" / "models" / "opus-mt-ja-zh";
  testing::write_translation_files(cut);
  testing::write_file(cut / "tokenizer.json", testing::read_file(healthy_file(2)).substr(0, 2000));
  json rules = serve_all("opus-mt-en-zh", 0);
  for (auto& r : serve_all("opus-mt-ja-zh", 0)) rules.push_back(r);
  host_->set_rules(rules);
  for (const char* src : {"en", "ja"}) {
    SCOPED_TRACE(src);
    ASSERT_FALSE(find_translation_model_dir(src, "zh"));
    auto result = ensure_translation_model(src, "zh");
    ASSERT_TRUE(result) << result.error();
    const std::string id = std::string("opus-mt-") + src + "-zh";
    expect_healthy_model(model_dir(id));
    EXPECT_EQ(find_translation_model_dir(src, "zh"), model_dir(id));
  }
  EXPECT_EQ(host_->log().size(), 8u);
  // The damaged copies outside the download folder are left as they were.
  EXPECT_EQ(testing::read_file(damaged / "encoder_model_int8.onnx"), html_page(300));
  EXPECT_EQ(testing::read_file(cut / "tokenizer.json").size(), 2000u);
}

TEST_F(TranslationDownloadTest, UnreachableMirrorFallsBackToTheMainHostPerFile) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  DownloadEnv env("http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()),
                  host_->origin(1));
  host_->set_rules(serve_all("opus-mt-ja-en", 1));
  auto result = ensure_translation_model("ja", "en");
  ASSERT_TRUE(result) << result.error();
  std::vector<std::string> expected;
  for (const char* f : FILES) expected.push_back(file_path("opus-mt-ja-en", f));
  EXPECT_EQ(logged_paths(1), expected);
  EXPECT_EQ(host_->log().size(), 4u);
}

TEST_F(TranslationDownloadTest, NotFoundLeadsToTheNextRouteThroughALiveProxy) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  ASSERT_TRUE(testing::wait_to_listen(7890, [&] { return start_proxy(7890).has_value(); }));
  const std::string id = "opus-mt-ko-en";
  // Direct requests to the mirror get 404, requests through the proxy get the file.
  json rules = serve_all(id, 0);
  for (auto& r : rules) r["via_proxy"] = true;
  host_->set_rules(rules);
  auto result = ensure_translation_model("ko", "en");
  ASSERT_TRUE(result) << result.error();
  auto log = host_->log();
  ASSERT_EQ(log.size(), 8u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(log[2 * i]["path"], file_path(id, FILES[i]));
    EXPECT_TRUE(log[2 * i]["via"].is_null()) << "first route: no proxy at all";
    EXPECT_EQ(log[2 * i + 1]["path"], file_path(id, FILES[i]));
    EXPECT_EQ(log[2 * i + 1]["via"], "7890");
  }
  EXPECT_TRUE(find_translation_model_dir("ko", "en"));
}

TEST_F(TranslationDownloadTest, FirstRouteUsesNoProxyEvenFromTheEnvironment) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  auto proxy = start_proxy(0);
  ASSERT_TRUE(proxy);
  ScopedEnv env_proxy("http_proxy", "http://127.0.0.1:" + std::to_string(*proxy));
  host_->set_rules(serve_all("opus-mt-fr-en", 0));
  ::testing::internal::CaptureStderr();
  auto result = ensure_translation_model("fr", "en");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result) << result.error();
  EXPECT_NE(err.find("Verified live system/environment proxy"), std::string::npos);
  auto log = host_->log();
  ASSERT_EQ(log.size(), 4u);
  for (const auto& entry : log) EXPECT_TRUE(entry["via"].is_null());
}

// Where the hub is reachable only through a proxy that asks for a user and password, named in
// the environment as http://user:password@host:port.
TEST_F(TranslationDownloadTest, AuthenticatedEnvironmentProxyCarriesTheDownload) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  const uint16_t port = testing::closed_loopback_port();
  testing::TinyProxy proxy(port, testing::ProxyCredentials{"alice", "s3cr3t"});
  ASSERT_TRUE(proxy.running());
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const std::string id = "opus-mt-zh-en";
  json rules = serve_all(id, 0);
  for (auto& r : rules) r["via_proxy"] = true;  // direct requests get 404
  host_->set_rules(rules);
  {
    // The proxy really asks: without the credentials it answers 407.
    auto bare = net::HttpClient({.proxy = net::ProxySetting::explicit_proxy("http://" + address)})
                    .get(host_->origin(0) + file_path(id, FILES[0]), {});
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->status(), 407);
  }
  host_->clear_log();

  struct Case {
    const char* password;
    bool works;
  };
  for (const Case& c : {Case{"wrong", false}, Case{"s3cr3t", true}}) {
    SCOPED_TRACE(c.password);
    ScopedEnv env_proxy("http_proxy", std::string("http://alice:") + c.password + "@" + address);
    ::testing::internal::CaptureStderr();
    auto result = ensure_translation_model("zh", "en");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        err, "[proxy] Verified live system/environment proxy: http://alice:***@" + address + "/\n");
    if (!c.works) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "下载翻译模型失败 (onnx/encoder_model_int8.onnx)，请检查网络");
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    expect_healthy_model(model_dir(id));
  }
  // The wrong password passed no request on; the right one carried each file after the
  // direct attempt.
  std::vector<std::string> attempts;
  for (const auto& entry : host_->log()) {
    const bool via_tinyproxy = entry["via"].is_string() && entry["via"].get<std::string>().find(
                                                               "tinyproxy") != std::string::npos;
    attempts.push_back(std::to_string(entry["listener"].get<int>()) + (via_tinyproxy ? " proxy"
                                                                       : entry["via"].is_null()
                                                                           ? " direct"
                                                                           : " ?"));
  }
  EXPECT_EQ(attempts, (std::vector<std::string>{"0 direct", "1 direct",  // wrong password
                                                "0 direct", "0 proxy", "0 direct", "0 proxy",
                                                "0 direct", "0 proxy", "0 direct", "0 proxy"}));
}

TEST_F(TranslationDownloadTest, PercentEncodedProxyPasswordIsDecodedForTheProxy) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  auto proxy = start_proxy(0, "alice:p@ss:w/rd");
  ASSERT_TRUE(proxy);
  ScopedEnv env_proxy("http_proxy",
                      "http://alice:p%40ss%3Aw%2Frd@127.0.0.1:" + std::to_string(*proxy));
  const std::string id = "opus-mt-ja-en";
  json rules = serve_all(id, 0);
  for (auto& r : rules) r["via_proxy"] = true;
  host_->set_rules(rules);
  ::testing::internal::CaptureStderr();
  auto result = ensure_translation_model("ja", "en");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result) << result.error();
  expect_healthy_model(model_dir(id));
  EXPECT_EQ(err, "[proxy] Verified live system/environment proxy: http://alice:***@127.0.0.1:" +
                     std::to_string(*proxy) + "/\n");
  int through_proxy = 0;
  for (const auto& entry : host_->log()) through_proxy += entry["via"] == std::to_string(*proxy);
  EXPECT_EQ(through_proxy, 4);
}

TEST_F(TranslationDownloadTest, FilesOverAThousandBytesAreKept) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  const std::string id = "opus-mt-de-en";
  const fs::path dir = model_dir(id);
  const std::string encoder = testing::onnx_model_bytes(1001);
  testing::write_file(dir / "encoder_model_int8.onnx", encoder);
  testing::write_file(dir / "tokenizer.json", "{" + std::string(998, ' ') + "}");
  host_->set_rules(serve_all(id, 0));
  auto result = ensure_translation_model("de", "en");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(logged_paths(0),
            (std::vector<std::string>{file_path(id, FILES[1]), file_path(id, FILES[2]),
                                      file_path(id, FILES[3])}));
  EXPECT_EQ(testing::read_file(dir / "encoder_model_int8.onnx"), encoder);
  EXPECT_EQ(testing::read_file(dir / "tokenizer.json"), testing::read_file(healthy_file(2)));
  EXPECT_EQ(testing::file_names(dir).size(), 4u);
}

TEST_F(TranslationDownloadTest, KeptFileThatFailsItsCheckIsSetAsideAndFetchedAgain) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  const std::string id = "opus-mt-fr-de";
  const fs::path dir = model_dir(id);
  // Left by an earlier download that installed what a broken host sent.
  const std::string page = html_page(2000);
  const std::string cut = testing::read_file(healthy_file(2)).substr(0, 3000);
  testing::write_file(dir / "encoder_model_int8.onnx", page);
  testing::write_file(dir / "decoder_model_merged_int8.onnx", testing::read_file(healthy_file(1)));
  testing::write_file(dir / "tokenizer.json", cut);
  testing::write_file(dir / "tokenizer.json.damaged", "an earlier copy");
  host_->set_rules(serve_all(id, 0));
  auto result = ensure_translation_model("fr", "de");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(logged_paths(0),
            (std::vector<std::string>{file_path(id, FILES[0]), file_path(id, FILES[2]),
                                      file_path(id, FILES[3])}));
  EXPECT_EQ(testing::file_names(dir),
            (std::vector<std::string>{"config.json", "decoder_model_merged_int8.onnx",
                                      "encoder_model_int8.onnx", "encoder_model_int8.onnx.damaged",
                                      "tokenizer.json", "tokenizer.json.damaged",
                                      "tokenizer.json.damaged-2"}));
  EXPECT_EQ(testing::read_file(dir / "encoder_model_int8.onnx.damaged"), page);
  EXPECT_EQ(testing::read_file(dir / "tokenizer.json.damaged"), "an earlier copy");
  EXPECT_EQ(testing::read_file(dir / "tokenizer.json.damaged-2"), cut);
  EXPECT_EQ(find_translation_model_dir("fr", "de"), dir);
}

// The mirror gives one kind of bad answer, the main host the healthy files: every file the
// mirror spoils must come from the main host, and nothing spoilt may stand under a final name.
TEST_F(TranslationDownloadTest, BadAnswersAreNeverInstalled) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  const fs::path page = served("page.html", html_page(300));
  const fs::path cut_tokenizer =
      served("tokenizer.json", testing::read_file(healthy_file(2)).substr(0, 2500));
  const fs::path array_config = served("config.json", "[{\"d_model\": 512}]");
  const fs::path tiny_encoder = served("tiny.onnx", testing::onnx_model_bytes(1000));
  const uint64_t decoder_size = fs::file_size(healthy_file(1));

  struct Case {
    const char* label;
    // The mirror's rules, given the model id; they come before its healthy ones.
    std::function<json(const std::string&)> mirror;
    std::set<size_t> spoilt;  // indexes into FILES
  };
  auto every_file = [](json answer) {
    return [answer](const std::string& id) {
      json rules = json::array();
      for (const char* f : FILES) {
        json r = answer;
        r["listener"] = 0;
        r["path"] = file_path(id, f);
        rules.push_back(r);
      }
      return rules;
    };
  };
  auto one_file = [](size_t index, json answer) {
    return [index, answer](const std::string& id) {
      json r = answer;
      r["listener"] = 0;
      r["path"] = file_path(id, FILES[index]);
      return json::array({r});
    };
  };
  auto redirected_decoder = [](uint64_t linked_size) {
    return [linked_size](const std::string& id) {
      const std::string cdn = "/cdn/" + id + "/decoder";
      return json::array({{{"listener", 0},
                           {"path", file_path(id, FILES[1])},
                           {"status", 302},
                           {"location", cdn},
                           {"headers", {{"X-Linked-Size", std::to_string(linked_size)}}}},
                          {{"listener", 0},
                           {"path", cdn},
                           {"file", healthy_file(1).string()},
                           {"content_length", "omit"},
                           {"chunked", true}}});
    };
  };
  const Case cases[] = {
      {"300-byte web page with 200 and text/html for every file",
       every_file({{"file", page.string()}, {"content_type", "text/html; charset=utf-8"}}),
       {0, 1, 2, 3}},
      {"300-byte web page with 200 and no content type for every file",
       every_file({{"file", page.string()}}),
       {0, 1, 2, 3}},
      {"tokenizer.json cut short, with a matching content-length",
       one_file(2, {{"file", cut_tokenizer.string()}}),
       {2}},
      {"decoder body shorter than its content-length",
       one_file(1, {{"file", healthy_file(1).string()}, {"drop_after", 20000}}),
       {1}},
      {"decoder shorter than the hub's linked size", redirected_decoder(decoder_size + 1), {1}},
      {"encoder of garbage", one_file(0, {{"body_size", 5000}}), {0}},
      {"encoder of 1000 bytes", one_file(0, {{"file", tiny_encoder.string()}}), {0}},
      {"real encoder sent as text/html",
       one_file(0, {{"file", healthy_file(0).string()}, {"content_type", "text/html"}}),
       {0}},
      {"real encoder sent as text/plain",
       one_file(0, {{"file", healthy_file(0).string()}, {"content_type", "text/plain"}}),
       {0}},
      {"config.json as an array", one_file(3, {{"file", array_config.string()}}), {3}},
      // Healthy answers the checks must let through.
      {"JSON files as text/plain, models as application/octet-stream",
       [&](const std::string& id) {
         json rules = json::array();
         for (size_t i = 0; i < 4; ++i) {
           rules.push_back({{"listener", 0},
                            {"path", file_path(id, FILES[i])},
                            {"file", healthy_file(i).string()},
                            {"content_type",
                             i < 2 ? "application/octet-stream" : "text/plain; charset=utf-8"}});
         }
         return rules;
       },
       {}},
      {"decoder of the hub's linked size", redirected_decoder(decoder_size), {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string id = "opus-mt-zh-en";
    app_->set_data_dir(tmp_.path() / ("data-" + std::to_string(n++)));
    json rules = c.mirror(id);
    for (auto& r : serve_all(id, 0)) rules.push_back(r);
    for (auto& r : serve_all(id, 1)) rules.push_back(r);
    host_->set_rules(rules);
    host_->clear_log();

    auto result = ensure_translation_model("zh", "en");
    ASSERT_TRUE(result) << result.error();
    const fs::path dir = *app_->app_data_dir() / "models" / id;
    expect_healthy_model(dir);
    std::vector<std::string> from_main;
    for (size_t i : c.spoilt) from_main.push_back(file_path(id, FILES[i]));
    EXPECT_EQ(logged_paths(1), from_main);
  }
}

TEST_F(TranslationDownloadTest, FileFailingEverywhereEndsTheDownload) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  const std::string id = "opus-mt-es-en";
  // The mirror cuts the encoder off mid-body; the main host has nothing.
  host_->set_rules({{{"listener", 0},
                     {"path", file_path(id, FILES[0])},
                     {"body_size", 500000},
                     {"drop_after", 100000}}});
  auto result = ensure_translation_model("es", "en");
  ASSERT_FALSE(result);
  const std::string message = "下载翻译模型失败 (onnx/encoder_model_int8.onnx)，请检查网络";
  EXPECT_EQ(result.error(), message);
  EXPECT_EQ(logged_paths(0), std::vector<std::string>{file_path(id, FILES[0])});
  EXPECT_EQ(logged_paths(1), std::vector<std::string>{file_path(id, FILES[0])});
  EXPECT_TRUE(testing::file_names(model_dir(id)).empty()) << "no .part file may remain";
  auto events = app_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].payload, status_json(message, id, "error"));

  // The id is free again: the next call downloads, and now the main host has the files.
  host_->set_rules(serve_all(id, 1));
  EXPECT_TRUE(ensure_translation_model("es", "en"));
}

TEST_F(TranslationDownloadTest, FailedAttemptLeavesNoPartFileAndLaterFilesStay) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  const std::string id = "opus-mt-ru-en";
  // The mirror cuts the decoder off mid-body and has nothing else; the main host has every
  // file but config.json. The three files done before the failure stay on disk.
  json rules = json::array();
  rules.push_back({{"listener", 0},
                   {"path", file_path(id, FILES[1])},
                   {"body_size", 300000},
                   {"drop_after", 50000}});
  for (int i = 0; i < 3; ++i) rules.push_back(serve_all(id, 1)[static_cast<size_t>(i)]);
  host_->set_rules(rules);
  auto result = ensure_translation_model("ru", "en");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "下载翻译模型失败 (config.json)，请检查网络");
  EXPECT_EQ(testing::file_names(model_dir(id)),
            (std::vector<std::string>{"decoder_model_merged_int8.onnx", "encoder_model_int8.onnx",
                                      "tokenizer.json"}));
}

TEST_F(TranslationDownloadTest, UncreatableTemporaryFileSkipsTheHostsOtherRoutes) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  auto proxy = start_proxy(0);
  ASSERT_TRUE(proxy);
  // A live environment proxy gives a second route.
  ScopedEnv env_proxy("http_proxy", "http://127.0.0.1:" + std::to_string(*proxy));
  const std::string id = "opus-mt-zh-fr";
  fs::create_directories(model_dir(id) / "encoder_model_int8.part");
  json rules = serve_all(id, 0);
  for (auto& r : serve_all(id, 1)) rules.push_back(r);
  host_->set_rules(rules);
  ::testing::internal::CaptureStderr();
  auto result = ensure_translation_model("zh", "fr");
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "下载翻译模型失败 (onnx/encoder_model_int8.onnx)，请检查网络");
  auto log = host_->log();
  ASSERT_EQ(log.size(), 2u) << "one attempt per host, the proxy route skipped";
  EXPECT_EQ(log[0]["listener"], 0);
  EXPECT_EQ(log[1]["listener"], 1);
  EXPECT_TRUE(log[0]["via"].is_null());
  EXPECT_TRUE(log[1]["via"].is_null());
}

// A models folder on a disk that is full, read-only or closed to us: the error names the disk,
// not the network.
struct DiskCase {
  const char* name;
  // Breaks the models folder (a small disk) for the pair's folder `pair_dir`.
  std::function<bool(testing::SmallDisk& disk, const fs::path& pair_dir)> break_it;
  std::string error;  // with "{dir}" for the pair's folder
  size_t attempts;
};
void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

class ModelsFolderDisk : public TranslationDownloadTest,
                         public ::testing::WithParamInterface<DiskCase> {};

TEST_P(ModelsFolderDisk, TheErrorNamesTheDisk) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  const DiskCase& c = GetParam();
  const std::string id = "opus-mt-de-en";
  testing::SmallDisk disk(tmp_.path() / "data" / "models", 64 * 1024);
  if (!disk.ok()) GTEST_SKIP() << disk.error();
  ASSERT_TRUE(c.break_it(disk, model_dir(id)));
  // An encoder larger than the disk, on both hosts.
  json rules = json::array();
  for (int listener : {0, 1}) {
    rules.push_back(
        {{"listener", listener}, {"path", file_path(id, FILES[0])}, {"body_size", 300000}});
  }
  host_->set_rules(rules);
  Result<> result = success();
  {
    testing::ScopedFileModesApply modes;
    result = ensure_translation_model("de", "en");
  }
  if (fs::exists(model_dir(id))) ::chmod(model_dir(id).c_str(), 0755);
  (void)disk.set_read_only(false);
  ASSERT_FALSE(result);
  std::string expected = c.error;
  if (auto at = expected.find("{dir}"); at != std::string::npos) {
    expected.replace(at, 5, model_dir(id).string());
  }
  EXPECT_EQ(result.error(), expected);
  EXPECT_EQ(host_->log().size(), c.attempts);
  if (fs::exists(model_dir(id))) {
    EXPECT_EQ(testing::file_names(model_dir(id)), std::vector<std::string>{})
        << "no .part file stays";
  }
  auto events = app_->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().payload, status_json(expected, id, "error"));
}

INSTANTIATE_TEST_SUITE_P(
    Disks, ModelsFolderDisk,
    ::testing::Values(
        DiskCase{"Full", [](testing::SmallDisk&, const fs::path&) { return true; },
                 "下载翻译模型失败 (onnx/encoder_model_int8.onnx)，模型目录所在的磁盘空间不足", 1},
        DiskCase{"ReadOnly",
                 [](testing::SmallDisk& disk, const fs::path& pair_dir) {
                   fs::create_directories(pair_dir);
                   return disk.set_read_only(true);
                 },
                 "下载翻译模型失败 (onnx/encoder_model_int8.onnx)，模型目录所在的磁盘为只读", 2},
        DiskCase{"NoWritePermission",
                 [](testing::SmallDisk&, const fs::path& pair_dir) {
                   fs::create_directories(pair_dir);
                   return ::chmod(pair_dir.c_str(), 0555) == 0;
                 },
                 "下载翻译模型失败 (onnx/encoder_model_int8.onnx)，模型目录没有写入权限", 2},
        DiskCase{"FolderOnAReadOnlyDisk",
                 [](testing::SmallDisk& disk, const fs::path&) { return disk.set_read_only(true); },
                 "无法创建模型目录 {dir}: 磁盘为只读", 0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(TranslationDownloadTest, ConcurrentDownloadOfTheSameModelIsRefused) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  const std::string id = "opus-mt-it-en";
  json rules = serve_all(id, 0);
  rules[0]["piece"] = 200;
  rules[0]["delay_ms"] = 50;  // about 0.6 s for the encoder
  host_->set_rules(rules);

  auto first = std::async(std::launch::async, [] { return ensure_translation_model("it", "en"); });
  ASSERT_TRUE(app_->wait_for([](const auto& events) { return !events.empty(); }, 5s));
  auto second = ensure_translation_model("it", "en");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "翻译模型正在下载中，请稍候");
  EXPECT_EQ(app_->events().size(), 1u) << "the refusal sends no event";

  // Another model downloads side by side.
  host_->set_rules([&] {
    json both = rules;
    for (auto& r : serve_all("opus-mt-ar-en", 0)) both.push_back(r);
    return both;
  }());
  EXPECT_TRUE(ensure_translation_model("ar", "en"));

  auto result = first.get();
  EXPECT_TRUE(result) << result.error();
  EXPECT_TRUE(find_translation_model_dir("it", "en"));
}

TEST_F(TranslationDownloadTest, UncreatableModelDirectoryIsAnErrorEvent) {
  testing::write_file(tmp_.path() / "data" / "models" / "opus-mt-zh-ja", "not a directory");
  auto result = ensure_translation_model("zh", "ja");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error(), "");
  auto events = app_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, status_json(result.error(), "opus-mt-zh-ja", "error"));
  EXPECT_TRUE(host_->log().empty());
}

TEST_F(TranslationDownloadTest, PrefetchFetchesTheFourPairsInOrderAndLogsErrors) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  json rules = json::array();
  for (const char* id : {"opus-mt-zh-en", "opus-mt-ja-en"}) {
    for (auto& r : serve_all(id, 0)) rules.push_back(r);
  }
  host_->set_rules(rules);
  ::testing::internal::CaptureStdout();
  prefetch_translation_models();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(find_translation_model_dir("zh", "en"));
  EXPECT_TRUE(find_translation_model_dir("ja", "en"));
  EXPECT_NE(out.find("[translate] prefetch en-zh: 下载翻译模型失败 "
                     "(onnx/encoder_model_int8.onnx)，请检查网络\n"),
            std::string::npos);
  EXPECT_NE(out.find("[translate] prefetch ko-en: 下载翻译模型失败"), std::string::npos);
  EXPECT_EQ(out.find("prefetch zh-en"), std::string::npos);

  std::vector<std::string> order;
  for (const auto& e : app_->events()) {
    auto payload = json::parse(e.payload);
    order.push_back(payload["pair"].get<std::string>() + ":" +
                    payload["status"].get<std::string>());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"opus-mt-zh-en:downloading", "opus-mt-zh-en:ready",
                                             "opus-mt-en-zh:downloading", "opus-mt-en-zh:error",
                                             "opus-mt-ja-en:downloading", "opus-mt-ja-en:ready",
                                             "opus-mt-ko-en:downloading", "opus-mt-ko-en:error"}));
}

// With a check, "ready" waits for its verdict: a copy that does not load is fetched once more
// when the check asks for it, and a failure ends with the check's text.
TEST_F(TranslationDownloadTest, ReadyOnlyOnceTheCheckFindsThatTheModelLoads) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  host_->set_rules(serve_all("opus-mt-de-en", 0));
  std::vector<InstalledModel::Outcome> verdicts = {InstalledModel::Outcome::FetchAgain,
                                                   InstalledModel::Outcome::Failed};
  std::vector<std::string> checked;
  std::vector<std::string> copies;
  const InstalledCheck check = [&](const std::string& src, const std::string& tgt,
                                   const fs::path& dir) {
    checked.push_back(src + "-" + tgt + " " + dir.filename().string());
    expect_healthy_model(dir);
    const InstalledModel::Outcome outcome = verdicts.at(checked.size() - 1);
    // As the engine does before it asks for the files again: the copy goes out of the way.
    auto moved = set_aside_translation_model(dir);
    EXPECT_TRUE(moved && moved->downloaded_in_this_run);
    if (moved) copies.push_back(moved->copy.filename().string());
    return InstalledModel{outcome, outcome == InstalledModel::Outcome::Failed ? "broken" : ""};
  };
  auto result = ensure_translation_model("de", "en", check);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "broken");
  EXPECT_EQ(checked, (std::vector<std::string>{"de-en opus-mt-de-en", "de-en opus-mt-de-en"}));
  // Both downloads fetched all four files; the second copy took the place of the first.
  EXPECT_EQ(logged_paths(0).size(), 8u);
  EXPECT_EQ(copies, (std::vector<std::string>{"opus-mt-de-en.damaged", "opus-mt-de-en.damaged"}));
  EXPECT_EQ(testing::file_names(model_dir("opus-mt-de-en").parent_path()),
            (std::vector<std::string>{"opus-mt-de-en.damaged"}));
  std::vector<std::string> statuses;
  for (const auto& e : app_->events()) statuses.push_back(json::parse(e.payload)["status"]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"downloading", "downloading", "error"}));
  EXPECT_EQ(app_->events().back().payload, status_json("broken", "opus-mt-de-en", "error"));

  // A check that finds the model loading lets the download end as ever.
  app_->clear_events();
  host_->clear_log();
  auto ready = ensure_translation_model("de", "en", [](auto&&...) { return InstalledModel{}; });
  ASSERT_TRUE(ready) << ready.error();
  expect_healthy_model(model_dir("opus-mt-de-en"));
  ASSERT_EQ(app_->events().size(), 2u);
  EXPECT_EQ(app_->events()[1].payload, status_json("离线翻译模型已就绪", "opus-mt-de-en", "ready"));
}

// Only a directory that a download of this run filled counts as the program's own copy.
TEST_F(TranslationDownloadTest, ACopyTheUserPutThereIsKeptBesideTheDownloadedOne) {
  const fs::path user = model_dir("opus-mt-es-en");
  testing::write_translation_files(user);
  auto moved = set_aside_translation_model(user);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_FALSE(moved->downloaded_in_this_run);
  EXPECT_EQ(moved->copy.filename(), "opus-mt-es-en.damaged");
  EXPECT_FALSE(fs::exists(moved->copy / DOWNLOADED_COPY_MARK));
  EXPECT_FALSE(set_aside_translation_model(user)) << "nothing left to move";
}

TEST_F(TranslationDownloadTest, TaskRunsTheDownloadAndDropsTheResult) {
  ASSERT_TRUE(testing::local_proxy_ports_closed());
  host_->set_rules(serve_all("opus-mt-zh-ko", 1));
  std::thread(ensure_translation_model_task, "zh", "ko").join();
  EXPECT_TRUE(find_translation_model_dir("zh", "ko"));
  ASSERT_EQ(app_->events().size(), 2u);
  EXPECT_EQ(json::parse(app_->events()[1].payload)["status"], "ready");
}

}  // namespace
}  // namespace velamor
