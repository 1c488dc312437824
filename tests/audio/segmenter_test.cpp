#include "audio/segmenter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "audio_test_support.h"

namespace velamor {
namespace {

using testing::silence;
using testing::tone;

// A chunk whose level and peak are chosen independently: one spike of `peak`, the rest a
// constant that brings the root mean square to `level`.
std::vector<float> shaped(size_t n, float level, float peak) {
  const float rest_sq =
      (level * level * static_cast<float>(n) - peak * peak) / static_cast<float>(n - 1);
  std::vector<float> v(n, std::sqrt(rest_sq));
  v[0] = peak;
  return v;
}

TEST(Segmenter, StartsWithTheDocumentedValues) {
  SpeechSegmenter s;
  EXPECT_GE(s.buffer.capacity(), 48000u);
  EXPECT_EQ(s.min_voiced, 3200u);
  EXPECT_EQ(s.min_silence, 6400u);
  EXPECT_EQ(s.max_len, 35200u);
  EXPECT_FLOAT_EQ(s.rms_threshold, 0.004f);
  EXPECT_FLOAT_EQ(s.peak_threshold, 0.02f);
  EXPECT_FALSE(s.in_speech);
  EXPECT_FALSE(s.dropped);
}

TEST(Segmenter, EmptyChunkChangesNothing) {
  SpeechSegmenter s;
  s.push_samples(tone(1600, 0.1f));
  const auto before = s.samples_since_preview;
  EXPECT_FALSE(s.push_samples({}).has_value());
  EXPECT_EQ(s.samples_since_preview, before);
  EXPECT_EQ(s.buffer.size(), 1600u);
  EXPECT_EQ(s.voiced_samples, 1600u);
}

TEST(Segmenter, SpeechThenSilenceIsCutOnTheChunkThatCompletesTheSilence) {
  SpeechSegmenter s;
  // Lead-in of 3200 silent samples, then 0.3 s of speech, then 0.4 s of silence.
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(s.push_samples(silence(1600)));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(s.push_samples(tone(1600, 0.1f)));
  EXPECT_TRUE(s.in_speech);
  EXPECT_EQ(s.voiced_samples, 4800u);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(s.push_samples(silence(1600))) << i;
  auto utterance = s.push_samples(silence(1600));
  ASSERT_TRUE(utterance.has_value());
  EXPECT_EQ(utterance->size(), 3200u + 4800u + 6400u);
  EXPECT_FALSE(s.dropped);
  // Everything is reset after the cut.
  EXPECT_TRUE(s.buffer.empty());
  EXPECT_FALSE(s.in_speech);
  EXPECT_EQ(s.voiced_samples, 0u);
  EXPECT_EQ(s.silence_samples, 0u);
  EXPECT_EQ(s.samples_since_preview, 0u);
}

TEST(Segmenter, TooLittleSpeechGrowsToTheLengthCutWhichIsDiscarded) {
  SpeechSegmenter s;
  ASSERT_FALSE(s.push_samples(tone(1600, 0.1f)));
  size_t pushed = 1600;
  std::optional<std::vector<float>> out;
  while (pushed < 35200) {
    out = s.push_samples(silence(1600));
    pushed += 1600;
    ASSERT_FALSE(out.has_value());
    if (pushed < 35200) {
      EXPECT_EQ(s.buffer.size(), pushed);  // in_speech is set, so the lead-in is never trimmed
    }
  }
  EXPECT_TRUE(s.dropped);
  EXPECT_TRUE(s.buffer.empty());
  EXPECT_FALSE(s.in_speech);
}

TEST(Segmenter, ContinuousSpeechIsCutAtExactly35200Samples) {
  SpeechSegmenter s;
  std::optional<std::vector<float>> first;
  int chunk_of_cut = 0;
  for (int i = 1; i <= 60; ++i) {  // 3 s in 800-sample chunks
    auto out = s.push_samples(tone(800, 0.1f));
    if (out && !first) {
      first = std::move(out);
      chunk_of_cut = i;
    }
  }
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(chunk_of_cut, 44);
  EXPECT_EQ(first->size(), 35200u);
  EXPECT_EQ(s.buffer.size(), 16u * 800u);  // the remaining chunks start the next utterance
  EXPECT_TRUE(s.in_speech);
}

struct VoicingCase {
  const char* name;
  float level;
  float peak;
  bool voiced;
};

class SegmenterVoicing : public ::testing::TestWithParam<VoicingCase> {};

TEST_P(SegmenterVoicing, LevelOrPeakMakesAChunkVoiced) {
  const auto& c = GetParam();
  SpeechSegmenter s;
  s.push_samples(shaped(1600, c.level, c.peak));
  EXPECT_EQ(s.in_speech, c.voiced);
  EXPECT_EQ(s.voiced_samples, c.voiced ? 1600u : 0u);
  EXPECT_EQ(s.silence_samples, c.voiced ? 0u : 1600u);
}

INSTANTIATE_TEST_SUITE_P(Thresholds, SegmenterVoicing,
                         ::testing::Values(VoicingCase{"peak_rule", 0.0035f, 0.025f, true},
                                           VoicingCase{"below_both", 0.0039f, 0.019f, false},
                                           VoicingCase{"level_rule", 0.0041f, 0.005f, true},
                                           VoicingCase{"peak_exactly", 0.001f, 0.02f, true}),
                         [](const auto& p) { return p.param.name; });

// An utterance cut on silence whose level as a whole is about 0.0029 (below 0.003): kept only
// when its peak reaches 0.018.
std::optional<std::vector<float>> quiet_utterance(float peak) {
  SpeechSegmenter s;
  s.rms_threshold = 0.0f;  // every chunk counts as voiced until the silence begins
  // 3200 voiced samples at a level chosen so that the whole cut (3200 + 6400) has 0.0029.
  const float whole = 0.0029f;
  const float voiced_level = whole * std::sqrt(9600.0f / 3200.0f);
  auto speech = shaped(3200, voiced_level, peak);
  s.push_samples(speech);
  s.rms_threshold = 0.004f;
  std::optional<std::vector<float>> out;
  for (int i = 0; i < 4 && !out; ++i) out = s.push_samples(silence(1600));
  EXPECT_EQ(s.dropped, !out.has_value());
  return out;
}

TEST(Segmenter, QuietCutIsDiscardedUnlessItsPeakIsLoud) {
  EXPECT_FALSE(quiet_utterance(0.017f).has_value());
  EXPECT_TRUE(quiet_utterance(0.018f).has_value());
}

TEST(Segmenter, TenSecondsOfSilenceKeepTheBufferShort) {
  SpeechSegmenter s;
  size_t largest = 0;
  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(s.push_samples(silence(1600)));
    largest = std::max(largest, s.buffer.size());
    if (s.buffer.size() == 2400) {
      EXPECT_EQ(s.silence_samples, 2400u);
    }
  }
  EXPECT_LE(largest, 9600u);
  EXPECT_FALSE(s.dropped);
  EXPECT_GE(s.buffer.capacity(), 48000u);  // trimming keeps the reserved room
}

TEST(Segmenter, LeadInBeforeSpeechIsBetween2400And8000Samples) {
  SpeechSegmenter s;
  for (int i = 0; i < 7; ++i) s.push_samples(silence(1600));
  const size_t lead_in = s.buffer.size();
  EXPECT_GE(lead_in, 2400u);
  EXPECT_LE(lead_in, 8000u);
  for (int i = 0; i < 3; ++i) s.push_samples(tone(1600, 0.1f));
  std::optional<std::vector<float>> out;
  for (int i = 0; i < 4 && !out; ++i) out = s.push_samples(silence(1600));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->size(), lead_in + 4800u + 6400u);
}

TEST(Segmenter, NaNSamplesNeverStopIt) {
  SpeechSegmenter s;
  std::vector<float> nan(1600, std::numeric_limits<float>::quiet_NaN());
  EXPECT_FALSE(s.push_samples(nan).has_value());
  EXPECT_FALSE(s.in_speech);  // level 0, and NaN never becomes the peak
  EXPECT_EQ(buffer_peak(nan), 0.0f);
}

TEST(Segmenter, SilenceRuleWinsOverTheLengthRuleInTheSameCall) {
  SpeechSegmenter s;
  // Speech up to 28800 samples, then silence: the chunk that completes the silence also brings
  // the buffer to 35200; the cut is a silence cut (kept), not a discarded length cut.
  for (int i = 0; i < 18; ++i) s.push_samples(tone(1600, 0.1f));
  std::optional<std::vector<float>> out;
  for (int i = 0; i < 4 && !out; ++i) out = s.push_samples(silence(1600));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->size(), 35200u);
  EXPECT_FALSE(s.dropped);
}

}  // namespace
}  // namespace velamor
