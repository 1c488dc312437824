/*
 * Tests the process-wide settings accessors: the fresh defaults, how empty stored values read
 * back, and the pause toggle under threads. The tests share one global state and rely on running
 * in declaration order, so each one sets what it reads, apart from the first.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velamor {
namespace {

// Runs first in this binary, before any setter: the defaults of a fresh process.
TEST(Settings, FreshProcessGivesDefaults) {
  EXPECT_EQ(current_asr_model(), "base");
  EXPECT_EQ(current_audio_source(), "auto");
  EXPECT_EQ(current_asr_language(), std::nullopt);
  EXPECT_FALSE(is_paused());
}

TEST(Settings, AudioSourceEmptyMeansAutoOtherTextsUnchanged) {
  struct Case {
    std::string stored;
    std::string read;
  };
  // An empty stored source reads as "auto". Any other text comes back verbatim, with its case
  // kept, so "MIC" is not folded to "mic".
  for (const Case& c : std::vector<Case>{{"", "auto"},
                                         {"mic", "mic"},
                                         {"MIC", "MIC"},
                                         {"system", "system"},
                                         {"speaker", "speaker"}}) {
    set_audio_source(c.stored);
    EXPECT_EQ(current_audio_source(), c.read) << "stored '" << c.stored << "'";
  }
}

TEST(Settings, AsrLanguageKeepsEmptyTextApartFromNone) {
  // An empty string is stored as a present but empty language, kept apart from std::nullopt.
  set_asr_language(std::string());
  ASSERT_TRUE(current_asr_language().has_value());
  EXPECT_EQ(*current_asr_language(), "");
  set_asr_language("zh");
  EXPECT_EQ(current_asr_language(), std::optional<std::string>("zh"));
  set_asr_language(std::nullopt);
  EXPECT_EQ(current_asr_language(), std::nullopt);
}

TEST(Settings, ModelEmptyMeansBaseAndIfEmptyStoresOnlyOnce) {
  set_current_asr_model("");
  EXPECT_EQ(current_asr_model(), "base");
  // This succeeds although the model reads as "base", so the if-empty check looks at the stored
  // text, not at the value read back.
  EXPECT_TRUE(set_current_asr_model_if_empty("tiny"));
  EXPECT_FALSE(set_current_asr_model_if_empty("small"));
  EXPECT_EQ(current_asr_model(), "tiny");
  set_current_asr_model("turbo");
  EXPECT_EQ(current_asr_model(), "turbo");
}

TEST(Settings, TogglePauseFlipsAndReportsUnderConcurrency) {
  // toggle_paused returns the state after its flip, so start is the value now in effect.
  const bool start = toggle_paused();
  EXPECT_EQ(is_paused(), start);
  EXPECT_EQ(toggle_paused(), !start);
  EXPECT_EQ(is_paused(), !start);
  // An even number of flips from many threads leaves the state where it was.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) toggle_paused();
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads make 1000 flips each, 8000 in all, which is even, so the state is still !start
  // and one more toggle returns start.
  EXPECT_EQ(toggle_paused(), start);
}

}  // namespace
}  // namespace velamor
