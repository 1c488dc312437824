// The fallback path on a real device: an ALSA capture device of this test's own (a plugin built
// with the tests) that takes only 48 kHz stereo 16-bit audio and plays back a recording of
// speech. It refuses the 16 kHz mono stream, so the capture thread falls back to the device's
// default configuration (its own 16-bit samples) and converts every buffer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "audio/capture.h"
#include "audio/level_meter.h"
#include "audio_test_support.h"
#include "core/log.h"
#include "core/settings.h"
#include "support/output_capture.h"
#include "support/recording_app_handle.h"
#include "support/test_env.h"
#include "support/time_scale.h"

namespace velamor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::LiveRun;
using ::testing::Not;
using testing::RecordingAppHandle;
using testing::TempDir;

// Makes our device ALSA's default for this process only (the user's files stay untouched):
// 48 kHz stereo 16-bit, playing `raw`, with `extra` configuration lines.
void use_fixed_device(const std::filesystem::path& dir, const std::filesystem::path& raw,
                      const std::string& extra = "") {
  const auto conf = dir / "asound.conf";
  testing::write_file(conf, std::string("pcm_type.velamor_fixed { lib \"") + VELAMOR_ALSA_PLUGIN +
                                "\" }\n"
                                "pcm.!default {\n  type velamor_fixed\n  rate 48000\n"
                                "  channels 2\n  format \"S16_LE\"\n  file \"" +
                                raw.string() + "\"\n" + extra + "}\n");
  ::setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + conf.string()).c_str(), 1);
  // ALSA's pulse hook takes the default device over whenever a sound server answers (as the test
  // suite's own does): keep this process away from it.
  ::setenv("PULSE_SERVER", "unix:/nonexistent/velamor-no-server", 1);
}

TEST(FallbackCapture, A48kStereoDeviceGivesConverted16kChunks) {
  TempDir dir("velamor-alsa");
  const auto wav =
      testing::speech_wav("this device only speaks forty eight kilohertz", 16000, 1, 1.0);
  const auto raw = dir.path() / "speech48.raw";
  ASSERT_EQ(
      testing::run_command("sox '" + wav.string() +
                           "' -r 48000 -c 2 -b 16 -e signed-integer -t raw '" + raw.string() + "'"),
      0);
  use_fixed_device(dir.path(), raw);

  auto app = std::make_shared<RecordingAppHandle>();
  set_audio_source("mic");  // one chunk per device buffer
  auto [tx, rx] = make_channel<AudioChunk>();
  std::optional<LiveRun> run(std::in_place);
  testing::OutputCapture capture;
  LAST_MIC_VOLUME_MS.store(0);
  std::thread capture_thread([&, tx = std::move(tx), gen = run->generation()]() mutable {
    run_audio_capture(app, std::move(tx), gen);
  });

  // Collect two seconds of chunks once the first one has arrived.
  AudioChunk chunk;
  const bool arrived = rx.recv_for(testing::scaled(10s), chunk) == RecvStatus::Item;
  const auto started = std::chrono::steady_clock::now();
  size_t samples = 0, chunks = 0;
  float peak = 0;
  std::vector<size_t> sizes;
  while (arrived && std::chrono::steady_clock::now() - started < 2s) {
    if (rx.recv_for(100ms, chunk) != RecvStatus::Item) continue;
    samples += chunk.size();
    ++chunks;
    sizes.push_back(chunk.size());
    for (float s : chunk) peak = std::max(peak, std::abs(s));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  run.reset();
  capture_thread.join();
  const std::string out = capture.take().out;
  set_audio_source("");
  ASSERT_TRUE(arrived) << out;

  EXPECT_THAT(out, HasSubstr("[audio] Native 16k mic unsupported ("));
  EXPECT_THAT(out, HasSubstr("), using resampler\n"));
  EXPECT_THAT(out, HasSubstr("[audio] Fallback input config: 48000Hz, 2ch, I16\n"));
  EXPECT_THAT(out, HasSubstr("[audio] Microphone stream active (default)\n"));
  EXPECT_THAT(out, HasSubstr("[audio] Audio capture streams stopped\n"));

  // 16 kHz on average (the device runs on the wall clock), and the speech came through.
  ASSERT_GT(chunks, 5u);
  const double rate = static_cast<double>(samples) / seconds;
  EXPECT_GT(rate, 16000 * 0.85) << rate;
  EXPECT_LT(rate, 16000 * 1.15) << rate;
  EXPECT_GT(peak, 0.05f);
  EXPECT_LE(peak, 1.0f);
  // Each chunk is one 48 kHz buffer divided by 3 and rounded: no chunk is larger than a third of
  // a plausible device buffer plus one.
  for (size_t s : sizes) EXPECT_LT(s, 48000u / 3);
  EXPECT_FALSE(app->events_named("mic-volume").empty());
}

// A device that is listed but refuses every stream: the program says so in its own lines, while
// what ALSA and JACK would print around it stays off the terminal.
TEST(FallbackCapture, ADeviceThatRefusesEveryStreamIsReportedByTheProgramAlone) {
  TempDir dir("velamor-alsa");
  testing::ScopedEnv tmp("TMPDIR", dir.path().string());  // the log file, read below
  testing::write_file(dir.path() / "silence.raw", std::string(192000, '\0'));
  use_fixed_device(dir.path(), dir.path() / "silence.raw", "  fail_prepare 1\n");

  auto app = std::make_shared<RecordingAppHandle>();
  set_audio_source("mic");
  auto [tx, rx] = make_channel<AudioChunk>();
  std::optional<LiveRun> run(std::in_place);
  testing::OutputCapture capture(testing::OutputCapture::Streams::StdoutAndStderr);
  std::thread capture_thread([&, tx = std::move(tx), gen = run->generation()]() mutable {
    run_audio_capture(app, std::move(tx), gen);
  });
  const std::string failed = "[audio] Failed to build microphone stream (default)";
  const bool reported = testing::wait_until(
      [&] {
        std::error_code ec;
        return std::filesystem::exists(log_file_path(), ec) &&
               testing::read_file(log_file_path()).find(failed) != std::string::npos;
      },
      10s, 50ms);
  run.reset();
  capture_thread.join();
  const testing::CapturedOutput printed = capture.take();
  set_audio_source("");

  ASSERT_TRUE(reported) << printed.out << printed.err;
  EXPECT_THAT(printed.out, HasSubstr("[audio] Initializing microphone input device: default\n"));
  EXPECT_THAT(printed.out, HasSubstr(failed + "\n"));
  EXPECT_THAT(printed.out, Not(HasSubstr("stream active")));
  EXPECT_EQ(testing::audio_library_line(printed.out + printed.err), std::nullopt);
  AudioChunk chunk;
  EXPECT_EQ(rx.recv_for(0ms, chunk), RecvStatus::Closed);
}

}  // namespace
}  // namespace velamor
