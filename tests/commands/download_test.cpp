// download_model through the dispatcher against the real downloader and a model host on
// loopback: each call is its own task, answered when its own download ends.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "audio/pipeline.h"
#include "audio/quiet_pipeline.h"
#include "command_test_support.h"
#include "core/settings.h"
#include "store/store_test_support.h"
#include "support/recording_app_handle.h"
#include "support/test_env.h"

namespace velamor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::wait_until;

const auto* const QUIET_PIPELINE = ::testing::AddGlobalTestEnvironment(new testing::QuietPipeline);

std::string model_path(const std::string& file) {
  return "/tarvenko/whisper.cpp/resolve/main/" + file;
}

class DownloadCommand : public testing::DownloadSuite {
 protected:
  DownloadCommand() : DownloadSuite("velamor-download-command") {}
  void SetUp() override {
    DownloadSuite::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(testing::local_proxy_ports_closed());
  }
  std::shared_ptr<testing::RecordingResponder> start(const std::string& id) {
    auto responder = std::make_shared<testing::RecordingResponder>();
    CommandCall call{"download_model", json({{"modelId", id}}).dump(), app_, nullptr, responder};
    EXPECT_TRUE(invoke_handler(call));
    return responder;
  }

  std::shared_ptr<testing::RecordingAppHandle> app_ =
      std::make_shared<testing::RecordingAppHandle>(tmp_.path() / "data");
};

TEST_F(DownloadCommand, TwoModelsInFlightAreAnsweredIndependently) {
  // tiny takes about a second and a half; small arrives at once.
  host_->set_rules(
      json::array({testing::speech_model_rule(0, model_path("ggml-tiny.bin"), 1'300'000,
                                              {{"piece", 50'000}, {"delay_ms", 60}}),
                   testing::speech_model_rule(0, model_path("ggml-small.bin"), 1'100'000)}));
  auto tiny = start("tiny");
  ASSERT_TRUE(wait_until([&] { return !host_->log().empty(); }, 5s));
  auto small = start("small");

  auto small_answer = small->wait(10s);
  ASSERT_TRUE(small_answer.has_value());
  EXPECT_EQ(small_answer->brief(), R"(ok:"模型 ggml-small.bin 下载成功并已就绪（1 MB）")");
  EXPECT_EQ(tiny->count(), 0u) << "the slow download is still running";

  auto tiny_answer = tiny->wait(20s);
  ASSERT_TRUE(tiny_answer.has_value());
  EXPECT_EQ(tiny_answer->brief(), R"(ok:"模型 ggml-tiny.bin 下载成功并已就绪（1 MB）")");
  EXPECT_NE(tiny_answer->thread, small_answer->thread) << "each in a task of its own";
  EXPECT_NE(tiny_answer->thread, std::this_thread::get_id());

  EXPECT_EQ(fs::file_size(models() / "ggml-tiny.bin"), 1'300'000u);
  EXPECT_EQ(fs::file_size(models() / "ggml-small.bin"), 1'100'000u);
  // The last download to finish decides the current model.
  EXPECT_EQ(current_asr_model(), "tiny");
  auto switched = app_->events_named("model-switched");
  ASSERT_EQ(switched.size(), 2u);
  EXPECT_EQ(switched[0].payload, R"({"model_id":"small","success":true})");
  EXPECT_EQ(switched[1].payload, R"({"model_id":"tiny","success":true})");
}

TEST_F(DownloadCommand, FailureIsTheDownloadersErrorText) {
  host_->set_rules(json::array());  // 404 everywhere
  auto turbo = start("turbo");
  auto answer = turbo->wait(20s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->brief(),
            "err:下载模型 ggml-large-v3-turbo-q5_0.bin 失败，请检查网络连接或稍后重试");
  EXPECT_EQ(host_->log().size(), 2u) << "mirror, then the main host";
  EXPECT_TRUE(app_->events_named("model-switched").empty());
  // The page hears of it as well, under the id it asked for.
  auto progress = app_->events_named("model-download-progress");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(json::parse(progress[0].payload)["model_id"], "turbo");
  EXPECT_EQ(json::parse(progress[0].payload)["status"], "error");
}

}  // namespace
}  // namespace velamor
