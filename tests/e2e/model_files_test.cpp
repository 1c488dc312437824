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
#include "support/generated_models.h"
#include "support/small_disk.h"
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

std::string element_text(Road& road, const std::string& id) {
  auto text = road.program()->hook().eval("return document.getElementById(" + quoted(id) +
                                          ").textContent;");
  return text.ok() && text.value().is_string() ? text.value().get<std::string>() : "";
}

std::string status_text(Road& road) { return element_text(road, "status-tip"); }
// The last toast's text (it stays in the page when the toast hides).
std::string toast_text(Road& road) { return element_text(road, "toast-text"); }

// The "model-download-progress" events the page received for the base model with `status`.
std::vector<ordered_json> progress_with_status(Road& road, const std::string& status) {
  std::vector<ordered_json> out;
  auto events = road.events();
  if (!events.ok()) return out;
  for (const auto& e : events.value()) {
    if (e.name == "model-download-progress" && e.payload.value("status", "") == status) {
      out.push_back(e.payload);
    }
  }
  return out;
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
  // Waits for the last toast to read `text`.
  void expect_toast(Road& road, const std::string& text) {
    EXPECT_TRUE(eventually([&] { return toast_text(road) == text; }, 60s))
        << "the toast reads \"" << toast_text(road) << "\"\n"
        << road.output();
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
    // The file on disk is still the damaged one, and the status line says so.
    expect_status(road, "模型文件已损坏");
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

// A vocabulary without the token " ": whisper.cpp would load the file and throw at its first
// decoding, leaving the program deaf. The file counts as damaged, the healthy hub replaces it
// without the user, and what was there is kept.
TEST_F(ModelFilesTest, AVocabularyWhisperWouldThrowOnIsReplacedWithoutTheUser) {
  const std::string damaged = read_file(generated_whisper_model({.preset = "test", .tokens = 200}));
  write_file(models() / "ggml-base.bin", damaged);
  serve_the_model();
  Road road(setup());
  ASSERT_TRUE(road.start().ok());
  ASSERT_TRUE(road.wait_output(Stage::Start, "[asr] worker loop started", 90s).ok())
      << road.output();
  expect_status(road, "实时聆听");
  EXPECT_TRUE(check_whisper_model_file(models() / "ggml-base.bin", WhisperCheckDepth::Full));
  EXPECT_EQ(read_file(models() / "ggml-base.bin.damaged"), damaged);
  auto ids = road.speak({speech_wav("good morning everyone", 16000, 1)});
  ASSERT_TRUE(ids.ok()) << ids.error();
  EXPECT_THAT(road.output(), ::testing::Not(HasSubstr("map::at")));
  EXPECT_THAT(road.output(), ::testing::Not(HasSubstr("job failed")));
  close(road);
}

// A model file that fails the lookup's check, and a hub that cannot be reached: the status line
// calls the file damaged, and the toast says that the new download failed as well.
TEST_F(ModelFilesTest, ADamagedFileIsCalledDamagedWhenTheHubCannotBeReached) {
  const std::string damaged = absurd_header_model();
  write_file(models() / "ggml-base.bin", damaged);
  RoadSetup unreachable = setup();
  unreachable.hosts_instead = "http://127.0.0.1:" + std::to_string(closed_loopback_port());
  Road road(unreachable);
  ASSERT_TRUE(road.start().ok());
  expect_status(road, "模型文件已损坏");
  const std::string told =
      "模型 ggml-base.bin 已损坏，下载模型 ggml-base.bin 失败，请检查网络连接或稍后重试";
  expect_toast(road, told);
  // (The event may come before the page's recorder listens: what the page shows is checked.)
  EXPECT_THAT(road.output(), HasSubstr("[model] HTTP request failed ("));
  close(road);
  EXPECT_TRUE(read_file(models() / "ggml-base.bin") == damaged) << "nothing is lost";
}

// The models folder on a disk too small for the speech model: the download ends at its first
// attempt, the page names the full disk rather than the network, and nothing is left behind.
TEST_F(ModelFilesTest, AFullModelsDiskIsNamedNotTheNetwork) {
  // The translation pairs move onto the small disk with the folder; the model fits only half.
  const fs::path pairs = home_.path() / "pairs";
  fs::rename(models(), pairs);
  uint64_t pair_bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(pairs)) {
    if (entry.is_regular_file()) pair_bytes += (entry.file_size() / 4096 + 1) * 4096;
  }
  const uint64_t model_bytes = fs::file_size(test_whisper_model());
  SmallDisk disk(models(), pair_bytes + model_bytes / 2);
  if (!disk.ok()) GTEST_SKIP() << disk.error();
  fs::copy(pairs, disk.dir(), fs::copy_options::recursive);
  serve_the_model();
  {
    Road road(setup());
    // The hub holds the model back until the page's recorder listens, so that it sees the event.
    ASSERT_TRUE(road.start({"/tarvenko/"}).ok());
    expect_status(road, "下载模型失败");
    const std::string told = "下载模型 ggml-base.bin 失败: 模型目录所在的磁盘空间不足";
    expect_toast(road, "下载失败: " + told);
    const auto errors = progress_with_status(road, "error");
    ASSERT_EQ(errors.size(), 1u) << road.output();
    EXPECT_EQ(errors[0].value("message", ""), told);
    EXPECT_THAT(road.output(), HasSubstr("[model] File write error: No space left on device"));
    EXPECT_THAT(road.output(), ::testing::Not(HasSubstr("请检查网络")));
    size_t speech_requests = 0;
    for (const auto& request : hub_.requests()) {
      if (request.path == speech_model_path("ggml-base.bin")) ++speech_requests;
    }
    EXPECT_EQ(speech_requests, 1u) << "no other route fills the disk again";
    close(road);
  }
  for (const char* name : {"ggml-base.bin", "ggml-base.bin.part"}) {
    EXPECT_FALSE(fs::exists(disk.dir() / name)) << name;
  }
}

}  // namespace
}  // namespace velamor::testing
