// Damaged speech-model files and a misbehaving hub, in the real program as a user meets them: a
// file that whisper.cpp would abort on, started twice in a row, never takes the program down;
// the status line tells the failure; the model list starts the download again; and a file that
// fails at load is set aside and replaced by itself once the hub answers properly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "audio_test_support.h"
#include "hub.h"
#include "program_harness.h"
#include "pulse_server.h"
#include "road.h"
#include "store/whisper_model_check.h"
#include "support/test_env.h"
#include "support/time_scale.h"

namespace velamor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const auto* const DISPLAY_ENV = add_shared_display();

fs::path served_translation_model() { return test_data_dir() / "marian" / "copy"; }

// The test model with n_audio_layer set to a million: whisper.cpp aborts on it.
std::string absurd_header_model() {
  std::string bytes = read_file(test_whisper_model());
  const int32_t layers = 1'000'000;
  std::memcpy(bytes.data() + 4 + 4 * 4, &layers, 4);
  return bytes;
}

// The test model with one tensor renamed: its header and size are right, its records are not.
std::string damaged_records_model() {
  std::string bytes = read_file(test_whisper_model());
  bytes[bytes.find("decoder.ln.weight")] = 'D';
  return bytes;
}

std::string status_text(Road& road) {
  auto text =
      road.program()->hook().eval("return document.getElementById('status-tip').textContent;");
  return text.ok() && text.value().is_string() ? text.value().get<std::string>() : "";
}

class ModelFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_display->ok()) << g_display->error();
    ASSERT_TRUE(hub_.running()) << "the model hub did not start";
    ASSERT_TRUE(fs::exists(served_translation_model()))
        << "the generated Marian models are missing (target marian_test_models)";
    pulse_ = std::make_unique<PulseServer>();
    ASSERT_TRUE(pulse_->ok()) << pulse_->log();
    // The translation pairs are in place, so that only the speech model is fetched.
    for (const char* pair : {"zh-en", "en-zh", "ja-en", "ko-en"}) {
      fs::copy(served_translation_model(), models() / (std::string("opus-mt-") + pair),
               fs::copy_options::recursive);
    }
  }

  RoadSetup setup() { return {g_display.get(), &hub_, pulse_.get(), home_.path()}; }
  fs::path models() const {
    const fs::path dir = home_.path() / "data" / "com.kestrow.sonterra" / "models";
    fs::create_directories(dir);
    return dir;
  }
  // The hub answers the base model with a web page, as a captive portal or an error page does.
  void serve_a_web_page() {
    testing::write_file(home_.path() / "portal.html",
                        "<!DOCTYPE html><html><body>Please sign in</body></html>");
    hub_.serve({{speech_model_path("ggml-base.bin"), home_.path() / "portal.html", 65536, 0,
                 "text/html; charset=utf-8"}});
  }
  void serve_the_model() {
    hub_.serve({{speech_model_path("ggml-base.bin"), test_whisper_model(), 65536, 0}});
  }
  // Waits for the status line to read `text`; the program must still be running.
  void expect_status(Road& road, const std::string& text) {
    EXPECT_TRUE(eventually([&] { return status_text(road) == text; }, 60s))
        << "the status line reads \"" << status_text(road) << "\"\n"
        << road.output();
    EXPECT_FALSE(road.program()->wait_exit(0ms).has_value()) << "the program ended\n"
                                                             << road.output();
  }
  void close(Road& road) {
    (void)road.program()->hook().eval(
        "setTimeout(() => document.getElementById('btn-close').click(), 200); return null;");
    EXPECT_EQ(road.program()->wait_exit(scaled(15s)), 0) << road.output();
  }

  TempDir home_{"velamor-e2e-models"};
  Hub hub_;
  std::unique_ptr<PulseServer> pulse_;
};

TEST_F(ModelFilesTest, AFileWhisperWouldAbortOnStartsTwiceThenTheListRepairsIt) {
  const std::string damaged = absurd_header_model();
  write_file(models() / "ggml-base.bin", damaged);
  serve_a_web_page();
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    Road road(setup());
    ASSERT_TRUE(road.start().ok());
    expect_status(road, "下载模型失败");
    EXPECT_THAT(road.output(), HasSubstr("[model] Download rejected: content type text/html"));
    EXPECT_THAT(road.output(), ::testing::Not(HasSubstr("[asr] Loading model")));
    if (start == 1) {
      close(road);
      continue;
    }
    // The hub answers properly now: a click on the card downloads the model again.
    serve_the_model();
    auto clicked = road.program()->hook().eval(
        "document.querySelector('.model-card[data-model-id=\"base\"]').click(); return null;");
    ASSERT_TRUE(clicked.ok()) << clicked.error();
    ASSERT_TRUE(road.wait_output(Stage::FirstRunDownload, "[asr] worker loop started", 60s).ok())
        << road.output();
    expect_status(road, "实时聆听");
    close(road);
  }
  EXPECT_TRUE(check_whisper_model_file(models() / "ggml-base.bin", WhisperCheckDepth::Full));
  EXPECT_EQ(read_file(models() / "ggml-base.bin.damaged"), damaged)
      << "the file the download replaced is kept";
}

TEST_F(ModelFilesTest, AFileThatFailsAtLoadIsSetAsideAndRepairedWithoutTheUser) {
  const std::string damaged = damaged_records_model();
  write_file(models() / "ggml-base.bin", damaged);
  // First with a hub that answers a web page: the user is told, nothing is lost.
  serve_a_web_page();
  {
    Road road(setup());
    ASSERT_TRUE(road.start().ok());
    expect_status(road, "下载模型失败");
    EXPECT_THAT(road.output(), HasSubstr("[asr] Model file " +
                                         (models() / "ggml-base.bin").string() + " is damaged"));
    close(road);
  }
  EXPECT_EQ(read_file(models() / "ggml-base.bin.damaged"), damaged);
  EXPECT_FALSE(fs::exists(models() / "ggml-base.bin"));

  // The next start with a healthy hub downloads the model by itself and listens.
  write_file(models() / "ggml-base.bin", damaged);
  serve_the_model();
  Road road(setup());
  ASSERT_TRUE(road.start().ok());
  ASSERT_TRUE(road.wait_output(Stage::Start, "[asr] worker loop started", 90s).ok())
      << road.output();
  expect_status(road, "实时聆听");
  EXPECT_TRUE(check_whisper_model_file(models() / "ggml-base.bin", WhisperCheckDepth::Full));
  EXPECT_EQ(read_file(models() / "ggml-base.bin.damaged"), damaged);
  EXPECT_EQ(read_file(models() / "ggml-base.bin.damaged-2"), damaged)
      << "never over an earlier one";
  close(road);
}

}  // namespace
}  // namespace velamor::testing
