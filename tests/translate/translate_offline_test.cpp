// translate_offline end to end: generated model directories placed along the real model search
// path (a working directory with models/opus-mt-xx-yy), the real loader and decoder, the real
// cache with its idle thread, and the real download of a missing model from a local HTTP server.
#include "translate/translate.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <latch>
#include <mutex>
#include <thread>
#include <tuple>

#include "core/app_state.h"
#include "core/log.h"
#include "store/model_lookup.h"
#include "support/child_process.h"
#include "support/recording_app_handle.h"
#include "support/small_disk.h"
#include "support/test_env.h"
#include "support/time_scale.h"
#include "translate/clean_output.h"
#include "translate/model_cache.h"

namespace velamor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The cache's clock: moves only when a test advances it, so the idle thread (checking every
// 20 ms here) unloads exactly when a test says enough time has passed.
std::atomic<int64_t> g_fake_offset_ns{0};
const ModelClock::time_point FAKE_BASE = ModelClock::now();
ModelClock::time_point fake_now() {
  return FAKE_BASE + std::chrono::nanoseconds(g_fake_offset_ns.load());
}
void advance(std::chrono::nanoseconds by) { g_fake_offset_ns += by.count(); }

std::shared_ptr<testing::RecordingAppHandle> g_app;
fs::path g_process_dir;

class EngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/velamor-translate-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    g_process_dir = pattern;
    // Before any thread starts: the log file goes into the process directory.
    ::setenv("TMPDIR", g_process_dir.c_str(), 1);
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                              "ALL_PROXY", "APPDATA", "LOCALAPPDATA"}) {
      ::unsetenv(proxy);
    }
    g_app = std::make_shared<testing::RecordingAppHandle>(g_process_dir / "appdata");
    APP_HANDLE.set(g_app);
    set_model_cache_clock_for_testing(&fake_now);
    set_idle_check_period_for_testing(20ms);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(g_process_dir, ec);
  }
};
const auto* const ENVIRONMENT = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

std::string log_text() { return testing::read_file(log_file_path()); }

int count_lines(const std::string& marker) {
  std::string text = log_text();
  int n = 0;
  for (size_t pos = 0; (pos = text.find(marker, pos)) != std::string::npos; pos += marker.size()) {
    ++n;
  }
  return n;
}

// The cached ids in byte order (for tests where the use order is not the point).
std::vector<std::string> cached_ids_sorted() {
  std::vector<std::string> ids = cached_translation_model_ids();
  std::sort(ids.begin(), ids.end());
  return ids;
}

class TranslateOffline : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_model_cache_for_testing();
    set_download_task_for_testing(nullptr);
    testing::write_file(log_file_path(), "");
    cwd_.emplace(work_.path());
  }
  void TearDown() override {
    set_download_task_for_testing(nullptr);
    cwd_.reset();
  }

  // Puts a generated model directory at models/opus-mt-{pair} of the working directory.
  fs::path place(const std::string& fixture, const std::string& pair) {
    const fs::path to = work_.path() / "models" / ("opus-mt-" + pair);
    fs::create_directories(to.parent_path());
    fs::copy(testing::test_data_dir() / "marian" / fixture, to, fs::copy_options::recursive);
    return to;
  }

  static std::string translate(const std::string& text, const std::string& src,
                               const std::string& tgt) {
    Result<std::string> out = translate_offline(text, src, tgt);
    return out ? *out : "error: " + out.error();
  }

  testing::TempDir work_;
  std::optional<testing::ScopedCwd> cwd_;
};

// Runs first in the process: nothing touches the cache before a real model lookup.
TEST_F(TranslateOffline, BlankSameLanguageAndUnroutableTouchNoModel) {
  if (model_cache_created()) GTEST_SKIP() << "the cache was used before this test";
  EXPECT_EQ(translate("  \u3000\n", "ja", "eng_Latn"), "");
  EXPECT_EQ(translate(" 你好 ", "zh", "zho_Hans"), "你好");
  EXPECT_EQ(translate("Bonjour", "pt", "eng_Latn"), "error: 暂不支持离线翻译的源语言: pt");
  EXPECT_EQ(translate("hello", "en", "jpn_Jpan"), "error: 暂不支持 en → ja 的离线翻译");
  EXPECT_EQ(translate("hello", "en", "vie_Latn"), "error: 暂不支持离线翻译的目标语言: vie_Latn");
  // A source without a model of its own is refused, not answered by the Chinese model.
  EXPECT_EQ(translate("Dobar dan", "sr", "zho_Hans"), "error: 暂不支持离线翻译的源语言: sr");
  EXPECT_FALSE(model_cache_created());
  EXPECT_FALSE(idle_unloader_started());
}

TEST_F(TranslateOffline, DirectPairLoadsOnceAndCleansTheOutput) {
  place("copy", "zh-en");
  EXPECT_EQ(translate("  hello hello hello world ", "zh", "eng_Latn"), "hello world");
  EXPECT_TRUE(idle_unloader_started());
  EXPECT_EQ(cached_translation_model_ids(), std::vector<std::string>{"opus-mt-zh-en"});
  EXPECT_EQ(translate("good morning", "zh-CN", "english"), "good morning");
  EXPECT_EQ(count_lines("[translate] loaded opus-mt-zh-en in "), 1);
  // The line states whole milliseconds.
  const std::string text = log_text();
  const size_t at = text.find("[translate] loaded opus-mt-zh-en in ");
  ASSERT_NE(at, std::string::npos);
  const std::string rest = text.substr(at + 36, text.find('\n', at) - at - 36);
  ASSERT_GE(rest.size(), 3u);
  EXPECT_EQ(rest.substr(rest.size() - 2), "ms");
  EXPECT_EQ(rest.find_first_not_of("0123456789"), rest.size() - 2) << rest;
}

TEST_F(TranslateOffline, TwoHopsThroughEnglishKeepBothModels) {
  place("neko-cat", "ja-en");  // neko → cat, inu → dog
  place("cat-chat", "en-fr");  // cat → chat, dog → chien
  EXPECT_EQ(translate("neko inu", "ja", "fra_Latn"), "chat chien");
  EXPECT_EQ(cached_ids_sorted(), (std::vector<std::string>{"opus-mt-en-fr", "opus-mt-ja-en"}));
  const std::string text = log_text();
  const size_t first = text.find("[translate] loaded opus-mt-ja-en");
  const size_t second = text.find("[translate] loaded opus-mt-en-fr");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
}

TEST_F(TranslateOffline, EvictsTheLeastRecentlyUsedBeforeALoad) {
  place("copy", "zh-en");
  place("copy", "en-fr");
  place("copy", "ja-en");
  EXPECT_EQ(translate("one", "zh", "eng_Latn"), "one");
  advance(1s);
  EXPECT_EQ(translate("two", "en", "fra_Latn"), "two");
  advance(1s);
  EXPECT_EQ(translate("three", "zh", "eng_Latn"), "three");  // zh-en is now the newer one
  advance(1s);
  EXPECT_EQ(translate("four", "ja", "eng_Latn"), "four");
  EXPECT_EQ(cached_translation_model_ids(),
            (std::vector<std::string>{"opus-mt-zh-en", "opus-mt-ja-en"}));
  advance(1s);
  // en-fr was evicted: using it again loads it again and evicts zh-en.
  EXPECT_EQ(translate("five", "en", "fra_Latn"), "five");
  EXPECT_EQ(count_lines("[translate] loaded opus-mt-en-fr"), 2);
  EXPECT_EQ(cached_translation_model_ids(),
            (std::vector<std::string>{"opus-mt-ja-en", "opus-mt-en-fr"}));
}

TEST_F(TranslateOffline, ConcurrentCallsOnAnUncachedPairLoadItOnce) {
  place("copy", "zh-en");
  std::latch start(2);
  std::string results[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      start.arrive_and_wait();
      results[i] = translate(i == 0 ? "hello world" : "good morning", "zh", "eng_Latn");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(results[0], "hello world");
  EXPECT_EQ(results[1], "good morning");
  EXPECT_EQ(count_lines("[translate] loaded opus-mt-zh-en"), 1);
}

struct DownloadCalls {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<std::thread::id> threads;
  std::latch release{1};
  size_t ended = 0;
};
DownloadCalls g_calls;  // lives as long as the download threads that use it

void recording_download(std::string src, std::string tgt) {
  {
    std::lock_guard lock(g_calls.mutex);
    g_calls.pairs.emplace_back(std::move(src), std::move(tgt));
    g_calls.threads.push_back(std::this_thread::get_id());
  }
  g_calls.release.wait();  // a download that takes as long as the test wants
  std::lock_guard lock(g_calls.mutex);
  ++g_calls.ended;
}

TEST_F(TranslateOffline, MissingModelAnswersAtOnceWhileItsDownloadRunsElsewhere) {
  DownloadCalls& calls = g_calls;
  set_download_task_for_testing(&recording_download);
  EXPECT_EQ(translate("Привет", "ru", "eng_Latn"),
            "error: 离线翻译模型正在下载，下载完成后自动生效");
  EXPECT_EQ(translate("Привет", "ru", "eng_Latn"),
            "error: 离线翻译模型正在下载，下载完成后自动生效");
  EXPECT_TRUE(cached_translation_model_ids().empty());
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(calls.mutex);
      if (calls.pairs.size() == 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lock(calls.mutex);
    ASSERT_EQ(calls.pairs.size(), 2u);  // every miss starts a thread
    EXPECT_EQ(calls.pairs[0], (std::pair<std::string, std::string>{"ru", "en"}));
    EXPECT_NE(calls.threads[0], std::this_thread::get_id());
  }
  calls.release.count_down();
  // Both downloads end before the test does.
  EXPECT_TRUE(testing::wait_until(
      [&] {
        std::lock_guard lock(calls.mutex);
        return calls.ended == 2;
      },
      5s));
}

std::mutex g_damaged_mutex;
std::vector<std::string> g_damaged_downloads;
void record_download(std::string src, std::string tgt) {
  std::lock_guard lock(g_damaged_mutex);
  g_damaged_downloads.push_back(src + "-" + tgt);
}
std::vector<std::string> recorded_downloads() {
  std::lock_guard lock(g_damaged_mutex);
  return g_damaged_downloads;
}

// A model that passes the lookup but fails to load: set aside, its download started, and a
// text for the user in place of the loader's; the evictions made for the load stay.
TEST_F(TranslateOffline, ModelThatFailsToLoadIsSetAsideAndFetchedAgain) {
  set_download_task_for_testing(&record_download);
  place("copy", "en-fr");
  place("copy", "ja-en");
  const fs::path broken = place("copy", "zh-en");
  testing::write_file(broken / "config.json", "{\"d_model\": }");
  EXPECT_EQ(translate("a", "en", "fra_Latn"), "a");
  advance(1s);
  EXPECT_EQ(translate("b", "ja", "eng_Latn"), "b");
  EXPECT_EQ(translate("c", "zh", "eng_Latn"),
            "error: 离线翻译模型文件已损坏，正在重新下载，下载完成后自动生效");
  EXPECT_EQ(cached_translation_model_ids(), std::vector<std::string>{"opus-mt-ja-en"});
  EXPECT_EQ(count_lines("[translate] loaded opus-mt-zh-en"), 0);
  // Renamed, not deleted, and the cause kept for diagnosis.
  EXPECT_FALSE(fs::exists(broken));
  EXPECT_EQ(testing::read_file(work_.path() / "models" / "opus-mt-zh-en.damaged" / "config.json"),
            "{\"d_model\": }");
  const std::string log = log_text();
  EXPECT_NE(log.find("[translate] opus-mt-zh-en in models/opus-mt-zh-en failed to load: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" at line 1 column "), std::string::npos) << log;
  EXPECT_NE(log.find("; set aside as models/opus-mt-zh-en.damaged\n"), std::string::npos) << log;
  EXPECT_TRUE(testing::wait_until([] { return !recorded_downloads().empty(); }, 5s));
  EXPECT_EQ(recorded_downloads(), std::vector<std::string>{"zh-en"});

  // Now simply missing while its download runs.
  EXPECT_EQ(translate("c", "zh", "eng_Latn"), "error: 离线翻译模型正在下载，下载完成后自动生效");

  // Damaged again: the earlier copy stays as it was.
  place("copy", "zh-en");
  testing::write_file(broken / "tokenizer.json", "{\"model\": {\"type\": \"Unknown\"}}");
  EXPECT_EQ(translate("d", "zh", "eng_Latn"),
            "error: 离线翻译模型文件已损坏，正在重新下载，下载完成后自动生效");
  EXPECT_EQ(
      testing::read_file(work_.path() / "models" / "opus-mt-zh-en.damaged-2" / "tokenizer.json"),
      "{\"model\": {\"type\": \"Unknown\"}}");
  EXPECT_EQ(testing::read_file(work_.path() / "models" / "opus-mt-zh-en.damaged" / "config.json"),
            "{\"d_model\": }");
  // Each of the three misses started a download; all of them end before the test does.
  EXPECT_TRUE(testing::wait_until([] { return recorded_downloads().size() == 3; }, 5s));
  EXPECT_EQ(recorded_downloads(), (std::vector<std::string>{"zh-en", "zh-en", "zh-en"}));
}

TEST_F(TranslateOffline, DamagedModelThatCannotBeMovedAsksToBeDeleted) {
  set_download_task_for_testing(&record_download);
  const size_t downloads_before = recorded_downloads().size();
  const fs::path broken = place("copy", "ru-en");
  testing::write_file(broken / "config.json", "{\"d_model\": }");
  // Every name a set-aside copy could take is in use.
  testing::write_file(work_.path() / "models" / "opus-mt-ru-en.damaged", "");
  for (int n = 2; n <= 1000; ++n) {
    testing::write_file(work_.path() / "models" / ("opus-mt-ru-en.damaged-" + std::to_string(n)),
                        "");
  }
  EXPECT_EQ(translate("привет", "ru", "eng_Latn"),
            "error: 离线翻译模型文件已损坏且无法移开，请删除 models/opus-mt-ru-en 后重试");
  EXPECT_TRUE(fs::exists(broken / "config.json"));
  EXPECT_NE(log_text().find("failed to load: "), std::string::npos);
  EXPECT_NE(log_text().find("; cannot be set aside: "), std::string::npos);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorded_downloads().size(), downloads_before) << "the same copy would be found again";
}

// On a read-only disk the text also says why the folder cannot be moved.
TEST_F(TranslateOffline, DamagedModelOnAReadOnlyDiskNamesTheDisk) {
  set_download_task_for_testing(&record_download);
  testing::SmallDisk disk(work_.path() / "models", 1024 * 1024);
  if (!disk.ok()) GTEST_SKIP() << disk.error();
  const fs::path broken = place("copy", "ru-en");
  testing::write_file(broken / "config.json", "{\"d_model\": }");
  ASSERT_TRUE(disk.set_read_only(true));
  const std::string answer = translate("привет", "ru", "eng_Latn");
  EXPECT_TRUE(disk.set_read_only(false));
  EXPECT_EQ(answer,
            "error: 离线翻译模型文件已损坏且无法移开（模型目录所在的磁盘为只读），请删除 "
            "models/opus-mt-ru-en 后重试");
  EXPECT_TRUE(fs::exists(broken / "config.json"));
}

TEST_F(TranslateOffline, DecodingErrorOfTheSecondHopIsReturned) {
  place("neko-cat", "ja-en");
  // Logits declared without dimensions: it loads, and fails only when it decodes.
  place("logits-scalar", "en-zh");
  EXPECT_EQ(translate("neko", "ja", "zho_Hans"), "error: bad logits shape");
  // Both models stay cached; the first hop's "cat" is not returned anywhere.
  EXPECT_EQ(cached_ids_sorted(), (std::vector<std::string>{"opus-mt-en-zh", "opus-mt-ja-en"}));
  EXPECT_EQ(translate("neko", "ja", "eng_Latn"), "cat");
}

size_t characters(const std::string& text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Sentences of words the copy models know, each with its number so that no stretch repeats (the
// clean-up would collapse three copies in a row), up to `chars` characters.
std::string numbered_sentences(size_t chars, const std::vector<std::string>& words,
                               const std::string& space) {
  std::string text;
  uint32_t state = 12345;
  for (int n = 1;; ++n) {
    std::string sentence;
    const int count = 2 + static_cast<int>((state = state * 1103515245u + 12345u) >> 16) % 4;
    size_t previous = words.size();
    for (int i = 0; i < count; ++i) {
      state = state * 1103515245u + 12345u;
      size_t w = (state >> 16) % words.size();
      if (w == previous) w = (w + 1) % words.size();  // no word twice in a row
      sentence += (i > 0 ? space : "") + words[w];
      previous = w;
    }
    sentence += space + std::to_string(n) + ".";
    if (characters(text) + 1 + characters(sentence) > chars) break;
    text += (text.empty() ? "" : " ") + sentence;
  }
  return text;
}

// Past the encoder's 512 positions (where the runtime failed in one of the encoder's nodes) a
// text is cut at its sentence ends and translated piece by piece, also through English.
TEST_F(TranslateOffline, LongTextsAreTranslatedPieceByPiece) {
  place("copy", "zh-en");
  place("copy", "ja-en");
  place("copy", "en-fr");
  const std::string han = numbered_sentences(1000, {"你", "好", "世", "界", "猫", "狗"}, "");
  const std::string latin = numbered_sentences(
      5000, {"hello", "world", "good", "morning", "cat", "dog", "the", "go"}, " ");
  for (const auto& [text, src, tgt] :
       {std::tuple<std::string, const char*, const char*>{han, "zh", "eng_Latn"},
        {latin, "ja", "fra_Latn"}}) {
    SCOPED_TRACE(src);
    ASSERT_GT(characters(text), 990u);
    ASSERT_EQ(clean_translation_output(text), text) << "the text itself would be changed";
    const std::string out = translate(text, src, tgt);
    EXPECT_EQ(out.find("Non-zero status code"), std::string::npos) << out.substr(0, 300);
    EXPECT_EQ(out, text);
  }
  // 5000 characters through two models: the pieces of the first hop are joined, then cut
  // again for the second.
  EXPECT_EQ(count_lines("[translate] loaded opus-mt-ja-en"), 1);
  EXPECT_EQ(count_lines("[translate] loaded opus-mt-en-fr"), 1);
}

TEST_F(TranslateOffline, ASentenceThatCannotBeCutIsRefusedInChinese) {
  place("copy", "zh-en");
  std::string cats;  // 600 ids without a sentence end, a clause mark or white space
  for (int i = 0; i < 600; ++i) cats += "猫";
  EXPECT_EQ(translate(cats, "zh", "eng_Latn"),
            "error: 文本中有一句过长，无法拆分后离线翻译，请分段翻译");
  // The model is not to blame: it stays and translates the next text.
  EXPECT_EQ(cached_translation_model_ids(), std::vector<std::string>{"opus-mt-zh-en"});
  EXPECT_EQ(translate("hello world", "zh", "eng_Latn"), "hello world");
}

TEST_F(TranslateOffline, IdleModelsLeaveAfterNinetySeconds) {
  place("copy", "zh-en");
  place("copy", "en-fr");
  EXPECT_EQ(translate("hello", "zh", "eng_Latn"), "hello");
  advance(30s);
  EXPECT_EQ(translate("world", "en", "fra_Latn"), "world");
  advance(59s);  // zh-en idle 89 s, en-fr 59 s
  unload_idle_models_pass();
  EXPECT_EQ(cached_translation_model_ids().size(), 2u);
  EXPECT_EQ(count_lines("[translate] unloaded idle translation model(s)"), 0);

  advance(1s);  // zh-en reaches 90 s: the idle thread removes it within a few periods
  for (int i = 0; i < 200 && cached_translation_model_ids().size() != 1; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(cached_translation_model_ids(), std::vector<std::string>{"opus-mt-en-fr"});
  EXPECT_EQ(count_lines("[translate] unloaded idle translation model(s)"), 1);

  // A last use that lies ahead of the clock is kept.
  g_fake_offset_ns -= std::chrono::nanoseconds(10min).count();
  unload_idle_models_pass();
  EXPECT_EQ(cached_translation_model_ids(), std::vector<std::string>{"opus-mt-en-fr"});
  g_fake_offset_ns += std::chrono::nanoseconds(10min).count();

  advance(31s);  // en-fr at 90 s
  for (int i = 0; i < 200 && !cached_translation_model_ids().empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(cached_translation_model_ids().empty());
  EXPECT_EQ(count_lines("[translate] unloaded idle translation model(s)"), 2);
  // Gone from the cache, the model loads again on the next use.
  EXPECT_EQ(translate("again", "zh", "eng_Latn"), "again");
  EXPECT_EQ(count_lines("[translate] loaded opus-mt-zh-en"), 2);
}

// A model host on loopback: serves a directory tree, each response after `delay` seconds.
class ModelHost {
 public:
  ModelHost(const fs::path& root, double delay) {
    const fs::path script = root / "serve.py";
    testing::write_file(script, R"(import http.server, sys, time
root, delay = sys.argv[1], float(sys.argv[2])
class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=root, **k)
    def do_GET(self):
        time.sleep(delay)
        super().do_GET()
    def log_message(self, *a):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)");
    child_ = std::make_unique<testing::ChildProcess>(
        testing::ChildOptions{.argv = {"/usr/bin/python3", script.string(), (root / "www").string(),
                                       std::to_string(delay)},
                              .out = testing::Stdio::Pipe});
    if (child_->output() == nullptr || std::fscanf(child_->output(), "%d", &port_) != 1) port_ = 0;
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool ok() const { return port_ > 0; }

 private:
  std::unique_ptr<testing::ChildProcess> child_;
  int port_ = 0;
};

// Lays out a model directory (the generated "copy" model unless told otherwise) under `root`/www
// as the hub holds the model `id`.
void put_on_hub(const fs::path& root, const std::string& id,
                const fs::path& fixture = testing::test_data_dir() / "marian" / "copy") {
  const fs::path remote = root / "www" / "pelloran" / id / "resolve" / "main";
  fs::create_directories(remote / "onnx");
  for (const char* f : {"encoder_model_int8.onnx", "decoder_model_merged_int8.onnx"}) {
    fs::copy_file(fixture / f, remote / "onnx" / f);
  }
  for (const char* f : {"tokenizer.json", "config.json"}) fs::copy_file(fixture / f, remote / f);
}

// How many "translation-models" events for `pair` with `status` came after the first `skip`.
int status_count(const std::vector<testing::RecordedEvent>& events, size_t skip,
                 const std::string& pair, const char* status) {
  int n = 0;
  for (size_t i = skip; i < events.size(); ++i) {
    if (events[i].name == "translation-models" &&
        events[i].payload.find("\"pair\":\"" + pair + "\"") != std::string::npos &&
        events[i].payload.find(std::string("\"status\":\"") + status + "\"") != std::string::npos) {
      ++n;
    }
  }
  return n;
}

TEST_F(TranslateOffline, MissingModelIsDownloadedAndThenUsed) {
  put_on_hub(work_.path() / "host", "opus-mt-de-en");
  ModelHost host(work_.path() / "host", 0.3);
  ASSERT_TRUE(host.ok());
  testing::ScopedEnv mirror("VELAMOR_MIRROR_HOST", host.origin());
  testing::ScopedEnv main_host("VELAMOR_MODEL_HOST", host.origin());
  const size_t events_before = g_app->events_named("translation-models").size();

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(translate("hallo welt", "de", "eng_Latn"),
            "error: 离线翻译模型正在下载，下载完成后自动生效");
  // Answered without waiting for the download (four files, each at least 0.3 s).
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  // While it runs, further calls get the same answer; their threads are refused by the store.
  EXPECT_EQ(translate("hallo", "de", "eng_Latn"),
            "error: 离线翻译模型正在下载，下载完成后自动生效");

  const std::string pair = "opus-mt-de-en";
  ASSERT_TRUE(g_app->wait_for(
      [&](const auto& events) {
        return status_count(events, events_before, pair, "ready") +
                   status_count(events, events_before, pair, "error") >
               0;
      },
      60s));
  const auto events = g_app->events();
  EXPECT_EQ(status_count(events, events_before, pair, "ready"), 1);
  EXPECT_EQ(status_count(events, events_before, pair, "downloading"), 1);
  EXPECT_TRUE(fs::exists(g_process_dir / "appdata" / "models" / "opus-mt-de-en" / "config.json"));

  EXPECT_EQ(translate("hallo welt", "de", "eng_Latn"), "hallo welt");
  EXPECT_EQ(count_lines("[translate] loaded opus-mt-de-en"), 1);
}

// What a host that once sent a broken tokenizer.json left in the download folder: it passes
// the lookup, fails to load with the JSON reader's message, and is repaired by itself.
TEST_F(TranslateOffline, BrokenDownloadIsRepairedWithoutTheParserMessage) {
  const std::string pair = "opus-mt-es-en";
  const fs::path installed = g_process_dir / "appdata" / "models" / pair;
  fs::create_directories(installed.parent_path());
  fs::copy(testing::test_data_dir() / "marian" / "copy", installed, fs::copy_options::recursive);
  const std::string tokenizer = testing::read_file(installed / "tokenizer.json");
  const std::string broken = tokenizer.substr(0, tokenizer.size() / 2) + "}";
  testing::write_file(installed / "tokenizer.json", broken);
  put_on_hub(work_.path() / "host", pair);
  ModelHost host(work_.path() / "host", 0.0);
  ASSERT_TRUE(host.ok());
  testing::ScopedEnv mirror("VELAMOR_MIRROR_HOST", host.origin());
  testing::ScopedEnv main_host("VELAMOR_MODEL_HOST", host.origin());
  const size_t events_before = g_app->events().size();

  const std::string first = translate("hola mundo", "es", "eng_Latn");
  EXPECT_EQ(first, "error: 离线翻译模型文件已损坏，正在重新下载，下载完成后自动生效");
  EXPECT_EQ(first.find("syntax error"), std::string::npos);
  EXPECT_NE(log_text().find("syntax error"), std::string::npos) << "the cause is in the log";
  ASSERT_TRUE(g_app->wait_for(
      [&](const auto& events) {
        return status_count(events, events_before, pair, "ready") +
                   status_count(events, events_before, pair, "error") >
               0;
      },
      60s));
  EXPECT_EQ(status_count(g_app->events(), events_before, pair, "ready"), 1);
  EXPECT_EQ(testing::read_file(installed / "tokenizer.json"), tokenizer);
  EXPECT_EQ(testing::read_file(fs::path(installed.string() + ".damaged") / "tokenizer.json"),
            broken);
  EXPECT_EQ(translate("hola mundo", "es", "eng_Latn"), "hola mundo");
}

// A host that keeps serving a broken model: the pair is fetched once more at most, never
// announced ready while it does not load, leaves one copy of the download on disk beside what
// the user had put there, and then says that the host's file is broken.
struct BrokenHostCase {
  const char* name;
  bool users_broken_copy;  // a copy of the user's that fails to load is there first
  bool loads;              // the served model loads, and fails at a sentence (its pattern)
};

class HostServingABrokenModel : public TranslateOffline,
                                public ::testing::WithParamInterface<BrokenHostCase> {};

TEST_P(HostServingABrokenModel, IsFetchedOnceMoreAndThenNamed) {
  const BrokenHostCase& c = GetParam();
  const std::string pair = "opus-mt-it-en";
  const fs::path models = g_process_dir / "appdata" / "models";
  const fs::path served = work_.path() / "served";
  fs::copy(testing::test_data_dir() / "marian" / "copy", served, fs::copy_options::recursive);
  if (c.loads) {
    // A pattern that backtracks without end on a long run of "a".
    auto tokenizer = nlohmann::json::parse(testing::read_file(served / "tokenizer.json"));
    tokenizer["normalizer"] = {
        {"type", "Replace"}, {"pattern", {{"Regex", "a*a*a*\\d"}}}, {"content", ""}};
    testing::write_file(served / "tokenizer.json", tokenizer.dump());
  } else {
    // Valid ONNX, but narrower than the decoder takes.
    fs::copy_file(testing::test_data_dir() / "marian" / "copy-small" / "encoder_model_int8.onnx",
                  served / "encoder_model_int8.onnx", fs::copy_options::overwrite_existing);
  }
  put_on_hub(work_.path() / "host", pair, served);
  ModelHost host(work_.path() / "host", 0.0);
  ASSERT_TRUE(host.ok());
  testing::ScopedEnv mirror("VELAMOR_MIRROR_HOST", host.origin());
  testing::ScopedEnv main_host("VELAMOR_MODEL_HOST", host.origin());
  if (c.users_broken_copy) {
    fs::create_directories(models);
    fs::copy(testing::test_data_dir() / "marian" / "copy", models / pair,
             fs::copy_options::recursive);
    testing::write_file(models / pair / "config.json", "{\"d_model\": }");
  }
  const size_t before = g_app->events().size();
  auto count = [&](const char* status) {
    return status_count(g_app->events(), before, pair, status);
  };
  auto wait_for = [&](const char* status, int n) {
    return g_app->wait_for(
        [&](const auto& events) { return status_count(events, before, pair, status) >= n; }, 60s);
  };
  const std::string host_broken = "error: " + fmt::format(MODEL_HOST_BROKEN_ERROR, pair);
  const std::string long_run(5000, 'a');

  EXPECT_EQ(translate("hello", "it", "eng_Latn"),
            c.users_broken_copy ? "error: 离线翻译模型文件已损坏，正在重新下载，下载完成后自动生效"
                                : "error: 离线翻译模型正在下载，下载完成后自动生效");
  if (c.loads) {
    ASSERT_TRUE(wait_for("ready", 1));
    EXPECT_EQ(translate("hello world", "it", "eng_Latn"), "hello world");
    EXPECT_EQ(translate(long_run, "it", "eng_Latn"),
              "error: 离线翻译模型文件已损坏，正在重新下载，下载完成后自动生效");
    ASSERT_TRUE(wait_for("ready", 2));
    EXPECT_EQ(translate(long_run, "it", "eng_Latn"), host_broken);
  } else {
    ASSERT_TRUE(wait_for("error", 1));
    const auto events = g_app->events_named("translation-models");
    EXPECT_EQ(events.back().payload,
              nlohmann::json({{"message", fmt::format(MODEL_HOST_BROKEN_ERROR, pair)},
                              {"pair", pair},
                              {"status", "error"}})
                  .dump());
    EXPECT_EQ(count("ready"), 0) << "a model that does not load was announced ready";
  }
  // Ten more sentences: the same text at once, and no more downloads.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(translate("hello", "it", "eng_Latn"), host_broken);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count("downloading"), 2);
  EXPECT_EQ(count("ready"), c.loads ? 2 : 0);

  std::vector<std::string> on_disk;
  for (const auto& entry : fs::directory_iterator(models)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(pair, 0) == 0) on_disk.push_back(name);
  }
  std::sort(on_disk.begin(), on_disk.end());
  if (c.users_broken_copy) {
    EXPECT_EQ(on_disk, (std::vector<std::string>{pair + ".damaged", pair + ".damaged-2"}));
    EXPECT_EQ(testing::read_file(models / (pair + ".damaged") / "config.json"), "{\"d_model\": }")
        << "the user's copy is kept as it was";
  } else {
    EXPECT_EQ(on_disk, std::vector<std::string>{pair + ".damaged"});
  }
  // The copy kept of the download is the host's file.
  const fs::path kept = models / (pair + (c.users_broken_copy ? ".damaged-2" : ".damaged"));
  EXPECT_EQ(testing::read_file(kept / "encoder_model_int8.onnx"),
            testing::read_file(served / "encoder_model_int8.onnx"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostServingABrokenModel,
    ::testing::Values(BrokenHostCase{"encoder_that_does_not_fit", false, false},
                      BrokenHostCase{"after_the_users_broken_copy", true, false},
                      BrokenHostCase{"pattern_that_fails_at_a_sentence", false, true}),
    [](const auto& p) { return std::string(p.param.name); });

// A model whose files do not fit each other is handled as one that fails to load.
TEST_F(TranslateOffline, FilesThatDoNotFitAreSetAsideAndFetchedAgain) {
  set_download_task_for_testing(&record_download);
  const size_t downloads_before = recorded_downloads().size();
  const fs::path broken = place("copy", "fr-en");
  auto config = nlohmann::json::parse(testing::read_file(broken / "config.json"));
  config["decoder_layers"] = 7;
  testing::write_file(broken / "config.json", config.dump());
  EXPECT_EQ(translate("bonjour", "fr", "eng_Latn"),
            "error: 离线翻译模型文件已损坏，正在重新下载，下载完成后自动生效");
  EXPECT_TRUE(fs::exists(work_.path() / "models" / "opus-mt-fr-en.damaged" / "config.json"));
  EXPECT_NE(log_text().find("failed to load: decoder_layers is 7 in config.json"),
            std::string::npos)
      << log_text();
  for (int i = 0; i < 500 && recorded_downloads().size() == downloads_before; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(recorded_downloads().size(), downloads_before + 1);
}

// A tokenizer pattern that needs more work than a search may take makes the model's files at
// fault, as if it had failed to load: it leaves the cache, is set aside and fetched again.
TEST_F(TranslateOffline, APatternOverItsBoundSetsTheModelAside) {
  set_download_task_for_testing(&record_download);
  const size_t downloads_before = recorded_downloads().size();
  const fs::path model = place("copy", "ru-en");
  auto tokenizer = nlohmann::json::parse(testing::read_file(model / "tokenizer.json"));
  tokenizer["normalizer"] = {
      {"type", "Replace"}, {"pattern", {{"Regex", "a*a*a*\\d"}}}, {"content", ""}};
  testing::write_file(model / "tokenizer.json", tokenizer.dump());
  EXPECT_EQ(translate("hello world", "ru", "eng_Latn"), "hello world");
  EXPECT_EQ(translate(std::string(5000, 'a'), "ru", "eng_Latn"),
            "error: 离线翻译模型文件已损坏，正在重新下载，下载完成后自动生效");
  EXPECT_TRUE(cached_translation_model_ids().empty());
  EXPECT_FALSE(fs::exists(model));
  EXPECT_TRUE(fs::exists(work_.path() / "models" / "opus-mt-ru-en.damaged" / "tokenizer.json"));
  EXPECT_NE(log_text().find("[translate] opus-mt-ru-en in models/opus-mt-ru-en failed to "
                            "translate: "),
            std::string::npos)
      << log_text();
  for (int i = 0; i < 500 && recorded_downloads().size() == downloads_before; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(recorded_downloads().size(), downloads_before + 1);
}

}  // namespace
}  // namespace velamor
