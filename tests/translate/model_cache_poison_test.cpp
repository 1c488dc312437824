// A model cache whose lock was left by an exception: every later translation fails with
// "model cache lock" and idle models are no longer unloaded. A binary of its own, since the
// poisoned cache is process-wide and stays poisoned.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <stdexcept>

#include "core/log.h"
#include "support/test_env.h"
#include "translate/model_cache.h"
#include "translate/translate.h"

namespace velamor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::atomic<bool> g_clock_fails{false};
std::atomic<int64_t> g_offset_ns{0};
const ModelClock::time_point BASE = ModelClock::now();

// Fails like an allocation inside the locked region would.
ModelClock::time_point failing_clock() {
  if (g_clock_fails.load()) throw std::runtime_error("clock failed under the cache lock");
  return BASE + std::chrono::nanoseconds(g_offset_ns.load());
}

TEST(ModelCachePoison, AnExceptionUnderTheLockFailsEveryLaterCall) {
  testing::TempDir work;
  // Before any thread starts: the log file goes into the temporary directory.
  ::setenv("TMPDIR", work.path().c_str(), 1);
  const fs::path model = work.path() / "models" / "opus-mt-zh-en";
  fs::create_directories(model.parent_path());
  fs::copy(testing::test_data_dir() / "marian" / "copy", model, fs::copy_options::recursive);
  testing::ScopedCwd cwd(work.path());
  set_model_cache_clock_for_testing(&failing_clock);
  // The idle thread must not read the failing clock: its first pass comes long after the test.
  set_idle_check_period_for_testing(std::chrono::hours(1));

  Result<std::string> first = translate_offline("hello world", "zh", "eng_Latn");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "hello world");
  ASSERT_EQ(cached_translation_model_ids(), std::vector<std::string>{"opus-mt-zh-en"});

  // The hit's clock read throws while the lock is held: the caller gets a text, not an exception.
  g_clock_fails = true;
  Result<std::string> failed = translate_offline("hello", "zh", "eng_Latn");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "clock failed under the cache lock");
  g_clock_fails = false;

  for (const char* src : {"zh", "ja"}) {
    Result<std::string> later = translate_offline("hello", src, "eng_Latn");
    ASSERT_FALSE(later) << src;
    EXPECT_EQ(later.error(), "model cache lock") << src;
  }
  // Routing and same-language answers never touch the cache.
  EXPECT_EQ(translate_offline(" 你好 ", "zh", "zho_Hans").value(), "你好");
  EXPECT_EQ(translate_offline("hello", "pt", "eng_Latn").error(), "暂不支持离线翻译的源语言: pt");

  // Long idle, the model stays: the idle pass no longer unloads.
  g_offset_ns += std::chrono::nanoseconds(10min).count();
  unload_idle_models_pass();
  EXPECT_EQ(cached_translation_model_ids(), std::vector<std::string>{"opus-mt-zh-en"});
  EXPECT_EQ(testing::read_file(log_file_path()).find("unloaded idle"), std::string::npos);
}

}  // namespace
}  // namespace velamor
