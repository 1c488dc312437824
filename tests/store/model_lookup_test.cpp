#include "store/model_lookup.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/env.h"
#include "store/download_hosts.h"
#include "store/store_test_support.h"
#include "store/translation_downloads.h"
#include "support/generated_models.h"
#include "support/recording_app_handle.h"
#include "support/test_env.h"

namespace velamor {
namespace {

namespace fs = std::filesystem;
using testing::RecordingAppHandle;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* ID = "com.kestrow.sonterra";

// A speech model that passes the file check, of exactly `size` bytes.
void write_model(const fs::path& path, uint64_t size = MIN_SPEECH_MODEL_BYTES + 1) {
  fs::create_directories(path.parent_path());
  fs::copy_file(testing::generated_whisper_model({.preset = "mini", .size = size}), path,
                fs::copy_options::overwrite_existing);
}

void write_translation_dir(const fs::path& dir, bool with_config = true) {
  testing::write_translation_files(dir);
  if (!with_config) fs::remove(dir / "config.json");
}

// A scratch tree: the working directory is <root>/cwd/a/b, so the relative rows stay inside.
class LookupTest : public ::testing::Test {
 protected:
  static fs::path made(const fs::path& dir) {
    fs::create_directories(dir);
    return dir;
  }

  TempDir tmp_{"velamor-lookup"};
  const fs::path root_ = tmp_.path();
  const fs::path data_ = root_ / "data";
  const fs::path home_ = made(root_ / "home");
  const fs::path cwd_dir_ = made(root_ / "cwd" / "a" / "b");
  ScopedEnv appdata_{"APPDATA", std::nullopt};
  ScopedEnv localappdata_{"LOCALAPPDATA", std::nullopt};
  ScopedEnv home_env_{"HOME", home_.string()};
  ScopedCwd cwd_{cwd_dir_};
};

TEST_F(LookupTest, SearchRowsFollowHandleAndEnvironment) {
  const fs::path appdata = root_ / "roaming";
  const fs::path local = root_ / "local";
  const fs::path exe_models = executable_path()->parent_path() / "models";
  RecordingAppHandle with_dirs(data_);
  RecordingAppHandle without_dirs(std::nullopt);

  struct Case {
    const char* label;
    const AppHandle* app;
    std::optional<std::string> appdata, localappdata, home;
    std::vector<fs::path> head;  // the rows before the executable's and the relative ones
  };
  const std::string bad_unicode = "/tmp/\xff\xfe";
  const fs::path mac_support = home_ / "Library" / "Application Support" / ID / "models";
  const Case cases[] = {
      {"all sixteen rows",
       &with_dirs,
       appdata.string(),
       local.string(),
       home_.string(),
       {data_ / "models", data_ / "models", appdata / ID / "models", appdata / ID,
        appdata / "sonterra" / "models", appdata / "sonterra", local / ID / "models", local / ID,
        local / "sonterra" / "models", local / "sonterra", mac_support}},
      {"the macOS case: no APPDATA, no LOCALAPPDATA",
       &with_dirs,
       std::nullopt,
       std::nullopt,
       home_.string(),
       {data_ / "models", data_ / "models", mac_support}},
      {"no handle", nullptr, std::nullopt, std::nullopt, home_.string(), {mac_support}},
      {"a handle that resolves nothing",
       &without_dirs,
       std::nullopt,
       local.string(),
       std::nullopt,
       {local / ID / "models", local / ID, local / "sonterra" / "models", local / "sonterra"}},
      {"variables that are not Unicode are left out",
       &with_dirs,
       bad_unicode,
       bad_unicode,
       bad_unicode,
       {data_ / "models", data_ / "models"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv a("APPDATA", c.appdata);
    ScopedEnv l("LOCALAPPDATA", c.localappdata);
    ScopedEnv h("HOME", c.home);
    std::vector<fs::path> expected = c.head;
    for (const fs::path& tail : {exe_models, fs::path("models"), fs::path("../models"),
                                 fs::path("../../models"), fs::path(".")}) {
      expected.push_back(tail);
    }
    EXPECT_EQ(model_search_dirs(c.app), expected);
  }
}

TEST_F(LookupTest, ModelsDirPrefersDataDirThenAppdataThenRelative) {
  RecordingAppHandle with_dirs(data_);
  RecordingAppHandle without_dirs(std::nullopt);
  const fs::path appdata = root_ / "roaming";

  EXPECT_EQ(models_dir(with_dirs), data_ / "models");
  EXPECT_TRUE(fs::is_directory(data_ / "models"));

  {
    ScopedEnv a("APPDATA", appdata.string());
    EXPECT_EQ(models_dir(without_dirs), appdata / ID / "models");
    EXPECT_TRUE(fs::is_directory(appdata / ID / "models"));
  }
  EXPECT_EQ(models_dir(without_dirs), fs::path("models"));
  EXPECT_TRUE(fs::is_directory(cwd_dir_ / "models"));

  // An uncreatable directory is still returned.
  testing::write_file(root_ / "blocker", "x");
  ScopedEnv a("APPDATA", (root_ / "blocker").string());
  EXPECT_EQ(models_dir(without_dirs), root_ / "blocker" / ID / "models");
}

TEST_F(LookupTest, SpeechModelMustBeLargerThanTheBound) {
  RecordingAppHandle app(data_);
  write_model(data_ / "models" / "ggml-base.bin", MIN_SPEECH_MODEL_BYTES);
  EXPECT_FALSE(find_whisper_model_file("base", &app));

  write_model(cwd_dir_ / "models" / "ggml-base.bin");
  EXPECT_EQ(find_whisper_model_file("base", &app), fs::path("models") / "ggml-base.bin");

  write_model(data_ / "models" / "ggml-base.bin");
  EXPECT_EQ(find_whisper_model_file("base", &app), data_ / "models" / "ggml-base.bin");
  // Without the handle the shell's directories are not searched.
  EXPECT_EQ(find_whisper_model_file("base", nullptr), fs::path("models") / "ggml-base.bin");
}

TEST_F(LookupTest, DamagedSpeechModelCountsAsAbsent) {
  RecordingAppHandle app(data_);
  write_model(cwd_dir_ / "models" / "ggml-base.bin");
  const std::string model = testing::read_file(cwd_dir_ / "models" / "ggml-base.bin");
  std::string absurd_layers = model;
  absurd_layers[4 + 4 * 4] = '\x7f';  // n_audio_layer
  std::string html;
  while (html.size() <= MIN_SPEECH_MODEL_BYTES) html += "<html><body>Not found</body></html>\n";
  struct Case {
    const char* label;
    std::string bytes;
  };
  const Case cases[] = {
      {"an HTML page", html},
      {"bad header values", absurd_layers},
      {"truncated", model.substr(0, model.size() - 4096)},
      {"too long", model + std::string(1000, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::write_file(data_ / "models" / "ggml-base.bin", c.bytes);
    EXPECT_EQ(find_whisper_model_file("base", &app), fs::path("models") / "ggml-base.bin");
    // The file passed over is what the damaged-file lookup names.
    EXPECT_EQ(find_damaged_whisper_model_file("base", &app), data_ / "models" / "ggml-base.bin");
  }
  // The lookup reads no tensor record: damage there is for the check before loading.
  std::string renamed = model;
  renamed[renamed.find("encoder.conv1.weight")] = 'E';
  testing::write_file(data_ / "models" / "ggml-base.bin", renamed);
  EXPECT_EQ(find_whisper_model_file("base", &app), data_ / "models" / "ggml-base.bin");
}

// The damaged-file lookup names the first file under one of the id's names that the lookup
// passes over, in the lookup's own order, and nothing else.
TEST_F(LookupTest, TheFirstDamagedSpeechModelIsFound) {
  RecordingAppHandle app(data_);
  EXPECT_FALSE(find_damaged_whisper_model_file("turbo", &app)) << "nothing there";
  write_model(data_ / "models" / "ggml-large-v3-turbo-q5_0.bin");
  EXPECT_FALSE(find_damaged_whisper_model_file("turbo", &app)) << "a sound file is not damaged";
  testing::write_file(cwd_dir_ / "models" / "ggml-large-v3-turbo.bin", "x");
  EXPECT_EQ(find_damaged_whisper_model_file("turbo", &app),
            fs::path("models") / "ggml-large-v3-turbo.bin");
  testing::write_file(data_ / "models" / "ggml-large-v3-turbo.bin", "<html></html>");
  EXPECT_EQ(find_damaged_whisper_model_file("turbo", &app),
            data_ / "models" / "ggml-large-v3-turbo.bin");
  fs::create_directories(data_ / "models" / "ggml-tiny.bin");
  EXPECT_FALSE(find_damaged_whisper_model_file("tiny", &app)) << "a folder is no model file";
  EXPECT_FALSE(find_damaged_whisper_model_file("../x", &app));
}

TEST_F(LookupTest, TurboNamesAndDirectoryOrder) {
  RecordingAppHandle app(data_);
  EXPECT_EQ(whisper_model_file_names("turbo"),
            (std::vector<std::string>{"ggml-large-v3-turbo-q5_0.bin", "ggml-large-v3-turbo.bin"}));
  EXPECT_EQ(whisper_model_file_names("large-v3-turbo"), whisper_model_file_names("turbo"));
  EXPECT_EQ(whisper_model_file_names("Turbo"), std::vector<std::string>{"ggml-Turbo.bin"});

  // An earlier directory wins over the preferred name in a later one.
  write_model(cwd_dir_ / "models" / "ggml-large-v3-turbo-q5_0.bin");
  write_model(data_ / "models" / "ggml-large-v3-turbo.bin");
  EXPECT_EQ(find_whisper_model_file("turbo", &app), data_ / "models" / "ggml-large-v3-turbo.bin");
  EXPECT_EQ(find_whisper_model_file("large-v3-turbo", &app),
            data_ / "models" / "ggml-large-v3-turbo.bin");

  // Within one directory the q5_0 file wins.
  write_model(data_ / "models" / "ggml-large-v3-turbo-q5_0.bin");
  EXPECT_EQ(find_whisper_model_file("turbo", &app),
            data_ / "models" / "ggml-large-v3-turbo-q5_0.bin");
}

TEST_F(LookupTest, AnyIdIsLookedUpButOnlyRegularFilesCount) {
  RecordingAppHandle app(data_);
  write_model(root_ / "elsewhere" / "big.bin");
  fs::create_directories(data_ / "models");
  fs::create_symlink(root_ / "elsewhere" / "big.bin", data_ / "models" / "ggml-medium.bin");
  EXPECT_EQ(find_whisper_model_file("medium", &app), data_ / "models" / "ggml-medium.bin");

  fs::create_directories(data_ / "models" / "ggml-small.bin");
  EXPECT_FALSE(find_whisper_model_file("small", &app));
}

TEST_F(LookupTest, IdsThatWouldLeaveTheSearchDirectoriesAreAbsent) {
  RecordingAppHandle app(data_);
  // "ggml-x/../../../secret.bin" under data/models resolves to <root>/secret.bin.
  fs::create_directories(data_ / "models" / "ggml-x");
  write_model(root_ / "secret.bin");
  ASSERT_TRUE(fs::exists(data_ / "models" / "ggml-x/../../../secret.bin"));
  EXPECT_FALSE(find_whisper_model_file("x/../../../secret", &app));

  write_model(data_ / "models" / "ggml-a..b.bin");
  write_model(data_ / "models" / "ggml-ba");
  for (const std::string& id : {std::string("a..b"), std::string("..\\base"),
                                std::string("ba\0se", 5), std::string("/etc/passwd")}) {
    EXPECT_FALSE(find_whisper_model_file(id, &app)) << id;
    EXPECT_FALSE(is_safe_model_name_part(id)) << id;
  }
  EXPECT_TRUE(is_safe_model_name_part("large-v3-turbo"));
  EXPECT_FALSE(find_translation_model_dir("../x", "en"));
  EXPECT_FALSE(find_translation_model_dir("zh", "en/.."));
}

TEST_F(LookupTest, IncompleteTranslationDirectoryIsSkipped) {
  const fs::path appdata = root_ / "roaming";
  ScopedEnv a("APPDATA", appdata.string());
  EXPECT_FALSE(find_translation_model_dir("zh", "en"));

  write_translation_dir(appdata / ID / "models" / "opus-mt-zh-en", /*with_config=*/false);
  EXPECT_FALSE(find_translation_model_dir("zh", "en"));

  write_translation_dir(cwd_dir_ / ".." / "models" / "opus-mt-zh-en");
  EXPECT_EQ(find_translation_model_dir("zh", "en"), fs::path("../models") / "opus-mt-zh-en");

  write_translation_dir(appdata / ID / "opus-mt-zh-en");
  EXPECT_EQ(find_translation_model_dir("zh", "en"), appdata / ID / "opus-mt-zh-en");

  // A directory standing where a file should be does not count.
  fs::create_directories(appdata / "sonterra" / "models" / "opus-mt-ja-en" / "config.json");
  write_translation_dir(appdata / "sonterra" / "models" / "opus-mt-ja-en", false);
  EXPECT_FALSE(find_translation_model_dir("ja", "en"));
  EXPECT_FALSE(find_translation_model_dir("en", "zh"));
}

TEST_F(LookupTest, DamagedTranslationFilesCountAsAbsent) {
  const std::string html = "<!DOCTYPE html><html><body>" + std::string(300, ' ') + "</body></html>";
  const std::string tokenizer = "{\"model\": {\"type\": \"Unigram\", \"vocab\": [[\"a\", -1.0]]}}";
  struct Case {
    const char* label;
    const char* file;
    std::string bytes;
  };
  const Case cases[] = {
      {"web page as the encoder", "encoder_model_int8.onnx", html},
      {"web page as the decoder", "decoder_model_merged_int8.onnx", html},
      {"garbage as the decoder", "decoder_model_merged_int8.onnx", std::string(4000, '\0')},
      {"encoder of 1000 bytes", "encoder_model_int8.onnx", testing::onnx_model_bytes(1000)},
      {"encoder cut short", "encoder_model_int8.onnx",
       testing::onnx_model_bytes(5000).substr(0, 3000)},
      {"tokenizer cut short", "tokenizer.json", tokenizer.substr(0, 30)},
      {"web page as the tokenizer", "tokenizer.json", html},
      {"config as an array", "config.json", "[1, 2]"},
      {"empty config", "config.json", ""},
  };
  ScopedEnv appdata("APPDATA", (root_ / "roaming").string());
  const fs::path first = root_ / "roaming" / ID / "models" / "opus-mt-zh-en";
  const fs::path later = cwd_dir_ / "models" / "opus-mt-zh-en";
  write_translation_dir(later);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_translation_dir(first);
    EXPECT_EQ(find_translation_model_dir("zh", "en"), first);
    testing::write_file(first / c.file, c.bytes);
    // Passed over: the healthy copy further down the list is found.
    EXPECT_EQ(find_translation_model_dir("zh", "en"), fs::path("models") / "opus-mt-zh-en");
  }
}

// This binary never stores APP_HANDLE: the state before the setup hook.
TEST_F(LookupTest, TranslationDownloadBeforeTheAppIsReady) {
  ASSERT_FALSE(APP_HANDLE.is_set());
  for (int i = 0; i < 2; ++i) {  // the id is free again after the first refusal
    auto result = ensure_translation_model("zh", "en");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "app not ready");
  }
  write_translation_dir(cwd_dir_ / "opus-mt-ko-en");  // row "."
  EXPECT_TRUE(ensure_translation_model("ko", "en"));

  auto unsafe = ensure_translation_model("..", "en");
  ASSERT_FALSE(unsafe);
  EXPECT_NE(unsafe.error(), "app not ready");
}

TEST(DownloadHosts, AreSettingsWithHttpsDefaults) {
  struct Case {
    std::optional<std::string> mirror, main_host;
    std::array<std::string, 2> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {"https://hf-mirror.com", "https://huggingface.co"}},
      {"http://127.0.0.1:8080/",
       "https://models.example//",
       {"http://127.0.0.1:8080", "https://models.example"}},
      {"", "HTTPS://Hub.Example", {"https://hf-mirror.com", "HTTPS://Hub.Example"}},
      {"hf-mirror.com", "ftp://hub.example", {"https://hf-mirror.com", "https://huggingface.co"}},
      {"https://", "http:///", {"https://hf-mirror.com", "https://huggingface.co"}},
  };
  for (const auto& c : cases) {
    ScopedEnv mirror(MIRROR_HOST_VARIABLE, c.mirror);
    ScopedEnv main_host(MODEL_HOST_VARIABLE, c.main_host);
    EXPECT_EQ(download_hosts(), c.expected) << c.mirror.value_or("<unset>");
  }
  EXPECT_EQ(origin_scheme("HTTP://x"), "http");
  EXPECT_EQ(origin_scheme("https://x"), "https");
}

}  // namespace
}  // namespace velamor
