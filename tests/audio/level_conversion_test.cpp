/*
 * Tests the audio conversion helpers and the mixer. The helpers under test are buffer_level's root
 * mean square, mic_volume_payload's text, the throttled mic-volume event, to_mono_16k's channel
 * averaging and resampling to 16 kHz, and i16_to_f32's scaling. The throttle keeps its last emit
 * time in the global LAST_MIC_VOLUME_MS, so each throttle test resets it to 0 before its first
 * call. Mixer tests read what AudioMixer sends through a channel whose receiver the fixture owns.
 * When a test fills the queues by hand, it holds mixer->mutex around the fill and flush_mixer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "audio/conversion.h"
#include "audio/level_meter.h"
#include "audio/mixer.h"
#include "core/page_events.h"
#include "support/recording_app_handle.h"

namespace velamor {
namespace {

using testing::RecordingAppHandle;
// NaN feeds every non-finite path: the level is 0, the payload is "null", and to_mono_16k passes
// it through unclamped.
constexpr float QUIET_NAN = std::numeric_limits<float>::quiet_NaN();

// The name field becomes the test-name suffix through the generator lambda below.
struct LevelCase {
  const char* name;
  std::vector<float> samples;
  float level;
};

class LevelTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LevelTest, RootMeanSquareClampedAndSafe) {
  EXPECT_FLOAT_EQ(buffer_level(GetParam().samples), GetParam().level);
}

// The expected levels trace as follows. For "half", every square is 0.25, so the mean is 0.25 and
// its root is 0.5. For "over_full_scale", the raw value 2 is clamped to 1. For "three_four",
// (0.09+0.16)/2 = 0.125 and its root is about 0.354. A NaN sample gives 0, not NaN.
INSTANTIATE_TEST_SUITE_P(
    Levels, LevelTest,
    ::testing::Values(LevelCase{"empty", {}, 0.0f}, LevelCase{"zeros", {0, 0, 0, 0}, 0.0f},
                      LevelCase{"half", {0.5f, -0.5f, 0.5f}, 0.5f},
                      LevelCase{"over_full_scale", {2.0f, 2.0f}, 1.0f},
                      LevelCase{"nan_sample", {0.5f, QUIET_NAN, 0.5f}, 0.0f},
                      LevelCase{"three_four", {0.3f, 0.4f}, std::sqrt((0.09f + 0.16f) / 2.0f)}),
    [](const auto& p) { return p.param.name; });

TEST(MicVolume, PayloadIsShortestRoundTripOrNull) {
  EXPECT_EQ(mic_volume_payload(0.5f), "0.5");
  EXPECT_EQ(mic_volume_payload(1.0f), "1");
  EXPECT_EQ(mic_volume_payload(0.0f), "0");
  EXPECT_EQ(mic_volume_payload(0.1f), "0.1");  // not 0.10000000149011612
  EXPECT_EQ(mic_volume_payload(QUIET_NAN), "null");
  EXPECT_EQ(mic_volume_payload(std::numeric_limits<float>::infinity()), "null");
  // The text must be exact: strtof of it has to give back the very same float, not only a close
  // one.
  for (float v : {0.123456789f, 0.0031f, 1e-7f, 0.99999994f}) {
    const std::string text = mic_volume_payload(v);
    EXPECT_EQ(std::strtof(text.c_str(), nullptr), v) << text;
  }
}

TEST(MicVolume, ThrottledToOneEventPer80Milliseconds) {
  auto app = std::make_shared<RecordingAppHandle>();
  AppHandlePtr handle = app;
  // With the stored time at 0, the first call at t0 is far more than 80 ms later, so it emits.
  LAST_MIC_VOLUME_MS.store(0);
  const uint64_t t0 = 1'700'000'000'000;
  // The first call after start always emits; 50 ms later is too soon; 90 ms after the first
  // emits; 150 ms is only 60 ms after that.
  EXPECT_TRUE(emit_mic_volume_at(handle, 0.25f, t0));
  EXPECT_FALSE(emit_mic_volume_at(handle, 0.5f, t0 + 50));
  EXPECT_TRUE(emit_mic_volume_at(handle, 0.75f, t0 + 90));
  EXPECT_FALSE(emit_mic_volume_at(handle, 1.0f, t0 + 150));
  const auto events = app->events_named("mic-volume");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, "0.25");
  EXPECT_EQ(events[1].payload, "0.75");

  // A clock set back waits until it has passed the stored time by 80 ms.
  EXPECT_FALSE(emit_mic_volume_at(handle, 0.1f, t0 - 10'000));
  // The last emit was at t0+90, so t0+169 is 79 ms after it and is held back, while t0+170 is 80
  // ms after it and emits. The gap is checked as at least 80 ms. The set-back call did not move
  // the stored time.
  EXPECT_FALSE(emit_mic_volume_at(handle, 0.1f, t0 + 90 + 79));
  EXPECT_TRUE(emit_mic_volume_at(handle, 0.1f, t0 + 90 + 80));

  // Not a finite level: null.
  EXPECT_TRUE(emit_mic_volume_at(handle, QUIET_NAN, t0 + 1000));
  EXPECT_EQ(app->events_named("mic-volume").back().payload, "null");
}

TEST(MicVolume, RealClockEmitsOnceForABurst) {
  auto app = std::make_shared<RecordingAppHandle>();
  LAST_MIC_VOLUME_MS.store(0);
  // The real clock makes the exact count unknowable, so only bounds are checked.
  for (int i = 0; i < 50; ++i) emit_mic_volume(app, 0.5f);
  EXPECT_GE(app->events_named("mic-volume").size(), 1u);
  EXPECT_LE(app->events_named("mic-volume").size(), 2u);  // at most one boundary crossed
}

// Each value is index times step and all are distinct, so an output value shows which input index
// it came from.
std::vector<float> ramp(size_t n, float step = 0.001f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * step;
  return v;
}

// At 16 kHz mono, samples are only clamped to [-1, 1]. A channel count of 0 behaves like 1, and
// NaN is left as it is.
TEST(ToMono16k, MonoAt16kIsClampedOnly) {
  EXPECT_EQ(to_mono_16k(std::vector<float>{0.1f, -0.2f, 1.5f, -3.0f}, 16000, 1),
            (std::vector<float>{0.1f, -0.2f, 1.0f, -1.0f}));
  EXPECT_EQ(to_mono_16k(std::vector<float>{1.5f}, 16000, 1), std::vector<float>{1.0f});
  EXPECT_EQ(to_mono_16k(std::vector<float>{0.5f}, 16000, 0), std::vector<float>{0.5f});
  auto nan = to_mono_16k(std::vector<float>{QUIET_NAN}, 16000, 1);
  ASSERT_EQ(nan.size(), 1u);
  EXPECT_TRUE(std::isnan(nan[0]));
  EXPECT_TRUE(to_mono_16k({}, 16000, 1).empty());
  EXPECT_TRUE(to_mono_16k({}, 48000, 2).empty());
}

TEST(ToMono16k, FramesAveragedAndIncompleteFrameDropped) {
  // One stereo frame gives (0.5 + 0.25) / 2 = 0.375.
  EXPECT_EQ(to_mono_16k(std::vector<float>{0.5f, 0.25f}, 16000, 2), std::vector<float>{0.375f});
  // 3 samples, 2 channels: one frame, the lone last sample is dropped.
  EXPECT_EQ(to_mono_16k(std::vector<float>{0.2f, 0.4f, 0.9f}, 16000, 2),
            std::vector<float>{(0.2f + 0.4f) / 2.0f});
  EXPECT_EQ(to_mono_16k(std::vector<float>{1.0f, 1.0f, 1.0f, 1.0f}, 16000, 2),
            (std::vector<float>{1.0f, 1.0f}));
  EXPECT_EQ(to_mono_16k(std::vector<float>{2.0f, 2.0f}, 16000, 2), std::vector<float>{1.0f});
}

// The output length is frames*16000/rate rounded half away from zero. For example, 512 at 44100
// gives 185.76, so 186. Three frames at 32000 give 1.5, so 2, and five give 2.5, so 3. 1024 at
// 22050 gives 743.04, so 743.
TEST(ToMono16k, OutputLengthsRoundHalfAwayFromZero) {
  struct Case {
    size_t frames;
    uint32_t rate;
    uint16_t channels;
    size_t expected;
  };
  for (const Case& c :
       {Case{441, 44100, 1, 160}, Case{512, 44100, 1, 186}, Case{512, 48000, 2, 171},
        Case{4, 8000, 1, 8}, Case{3, 48000, 1, 1}, Case{480, 48000, 1, 160}, Case{1, 32000, 1, 1},
        Case{3, 32000, 1, 2}, Case{5, 32000, 1, 3}, Case{1024, 22050, 1, 743}}) {
    // The input is interleaved, so the buffer holds frames times channels samples.
    std::vector<float> in(c.frames * c.channels, 0.1f);
    EXPECT_EQ(to_mono_16k(in, c.rate, c.channels).size(), c.expected)
        << c.frames << " frames at " << c.rate;
  }
}

// The ratio is exactly 3, so each position is 3i with zero fraction and no interpolation happens.
TEST(ToMono16k, DownsamplingByThreeKeepsEveryThirdValue) {
  const std::vector<float> in = ramp(96);
  const std::vector<float> out = to_mono_16k(in, 48000, 1);
  ASSERT_EQ(out.size(), 32u);
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], in[3 * i]) << i;
}

TEST(ToMono16k, UpsamplingInterpolatesAndHoldsTheLastSample) {
  // A ratio of 0.5 puts outputs at positions 0, 0.5, ... 3.5. Position 2.5 gives 0.4*0.5 + 0.8*0.5
  // = 0.6. At 3.5 the next index is clamped to the last sample, so it holds 0.8.
  const std::vector<float> out = to_mono_16k(std::vector<float>{0.0f, 0.2f, 0.4f, 0.8f}, 8000, 1);
  ASSERT_EQ(out.size(), 8u);
  const std::vector<float> expected = {0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.6f, 0.8f, 0.8f};
  for (size_t i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(out[i], expected[i]) << i;
  EXPECT_EQ(out[6], 0.8f);
  EXPECT_EQ(out[7], 0.8f);
}

// EXPECT_EQ needs bit-equal floats, so this copies the exact order of operations: a double
// position, a float fraction, then (1-frac)*a + b*frac.
TEST(ToMono16k, InterpolationIsTheDocumentedFormula) {
  const std::vector<float> in = ramp(441, 0.002f);
  const std::vector<float> out = to_mono_16k(in, 44100, 1);
  const double ratio = 44100 / 16000.0;
  for (size_t i = 0; i < out.size(); ++i) {
    const double pos = ratio * static_cast<double>(i);
    const size_t i0 = static_cast<size_t>(pos);
    const size_t i1 = std::min(i0 + 1, in.size() - 1);
    const auto frac = static_cast<float>(pos - static_cast<double>(i0));
    EXPECT_EQ(out[i], (1.0f - frac) * in[i0] + in[i1] * frac) << i;
  }
}

TEST(ToMono16k, RateZeroGivesNothing) {
  EXPECT_TRUE(to_mono_16k(std::vector<float>{0.1f, 0.2f}, 0, 1).empty());
}

// Scaling divides by 32767, so 32767 maps to exactly 1 and -32768 falls just below -1 until
// to_mono_16k clamps it.
TEST(ToMono16k, SixteenBitScaleUses32767) {
  const std::vector<float> f = i16_to_f32(std::vector<int16_t>{32767, -32768, 0, 16384});
  EXPECT_EQ(f[0], 1.0f);
  EXPECT_LT(f[1], -1.0f);  // about -1.00003 before clamping
  EXPECT_EQ(f[2], 0.0f);
  EXPECT_EQ(to_mono_16k(f, 16000, 1)[1], -1.0f);
}

// The receiver sits in an optional so a test can reset it and close the channel.
struct MixerFixture : ::testing::Test {
  MixerFixture() {
    auto [tx, rx] = make_channel<AudioChunk>();
    receiver.emplace(std::move(rx));
    mixer = std::make_unique<AudioMixer>(std::move(tx));
  }
  std::vector<size_t> sent_sizes() {
    std::vector<size_t> sizes;
    while (auto chunk = receiver->try_recv()) sizes.push_back(chunk->size());
    return sizes;
  }
  std::optional<Receiver<AudioChunk>> receiver;
  std::unique_ptr<AudioMixer> mixer;
};

// Only the microphone queue is fed here. It is sent whole once it holds at least 480 samples: 300
// waits, 600 goes out, 2048 goes out, 479 waits and one more makes 480. The queue keeps its
// reserved room after being emptied.
TEST_F(MixerFixture, MicrophoneOnlyCollectsAtLeast480Samples) {
  mixer_push_mic(*mixer, std::vector<float>(300, 0.1f));
  EXPECT_TRUE(sent_sizes().empty());
  mixer_push_mic(*mixer, std::vector<float>(300, 0.1f));
  EXPECT_EQ(sent_sizes(), std::vector<size_t>{600});
  mixer_push_mic(*mixer, std::vector<float>(2048, 0.1f));
  EXPECT_EQ(sent_sizes(), std::vector<size_t>{2048});
  mixer_push_mic(*mixer, std::vector<float>(479, 0.1f));
  EXPECT_TRUE(sent_sizes().empty());
  EXPECT_EQ(mixer->mic_queue.size(), 479u);
  mixer_push_mic(*mixer, std::vector<float>(1, 0.1f));
  EXPECT_EQ(sent_sizes(), std::vector<size_t>{480});
  EXPECT_TRUE(mixer->mic_queue.empty());
  EXPECT_GE(mixer->mic_queue.capacity(), MIXER_QUEUE_ROOM);
}

// The queues are mixed over the shorter length, 200 samples. The 300 microphone samples beyond
// that stay queued.
TEST_F(MixerFixture, BothQueuesMixPairwiseAndClamp) {
  {
    // Nothing fills the system queue on this platform: the test fills it by hand.
    std::lock_guard lock(mixer->mutex);
    mixer->mic_queue.assign(500, 0.75f);
    mixer->system_queue.assign(200, 0.5f);
    flush_mixer(*mixer);
  }
  std::vector<AudioChunk> chunks;
  while (auto c = receiver->try_recv()) chunks.push_back(std::move(*c));
  ASSERT_EQ(chunks.size(), 1u);
  ASSERT_EQ(chunks[0].size(), 200u);
  EXPECT_EQ(chunks[0][0], 1.0f);  // 0.75 + 0.5 clamped
  EXPECT_EQ(mixer->mic_queue.size(), 300u);
  EXPECT_TRUE(mixer->system_queue.empty());
}

TEST_F(MixerFixture, SystemAloneGoesOutWhenTheMicrophoneIsEmpty) {
  {
    std::lock_guard lock(mixer->mutex);
    mixer->system_queue.assign(500, -0.25f);
    flush_mixer(*mixer);
  }
  EXPECT_EQ(sent_sizes(), std::vector<size_t>{500});
}

// Once the receiver is gone, pushed samples are dropped rather than held.
TEST_F(MixerFixture, ClosedChannelDropsAndEmptiesQueues) {
  receiver.reset();
  mixer_push_mic(*mixer, std::vector<float>(1000, 0.1f));
  EXPECT_TRUE(mixer->mic_queue.empty());
}

}  // namespace
}  // namespace velamor
