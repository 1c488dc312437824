/*
 * Tests the audio capture thread against a scripted audio host in place of a real one. FakeHost
 * hands out FakeDevices whose built streams store their data and error callbacks in one shared
 * FakeStreams, so the test thread plays the audio thread by calling those callbacks; counters in
 * FakeStreams make the next device requests find nothing or fail to build. CaptureTest runs the
 * capture on its own thread with a LiveRun, a chunk channel and a stdout capture, and finish()
 * stops the run, joins the thread and returns what it printed, so each test gathers results first
 * and checks after finish(). The cases cover the choice of source, the stream fallbacks, stopping,
 * and reopening a lost or missing microphone with growing pauses, together with the status events
 * sent to the page.
 */
#include "audio/capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "audio/level_meter.h"
#include "audio/listening_status.h"
#include "audio_test_support.h"
#include "core/page_events.h"
#include "core/settings.h"
#include "support/output_capture.h"
#include "support/recording_app_handle.h"
#include "support/time_scale.h"

namespace velamor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::LiveRun;
using ::testing::Not;
using testing::RecordingAppHandle;

// A device whose answers the test chooses; its streams hand their callbacks to the test, which
// plays the audio thread.
struct FakeDeviceSetup {
  // When false, every request to the host returns no device, whatever the counters in FakeStreams
  // say.
  bool present = true;
  Result<std::string> name = std::string("Fake Mic");
  // Only an f32 request for exactly 1 channel at 16000 Hz uses this outcome; every other f32
  // request uses fallback.
  Result<> native = success();  // the 1-channel 16 kHz float stream
  // Returned by default_input_config(), which the capture reads when the native stream is refused.
  Result<InputConfig> config = InputConfig{48000, 2, SampleFormat::F32};
  // Governs every non-native f32 build and every i16 build.
  Result<> fallback = success();
  // Returned by play() on each stream built from this setup.
  Result<> play = success();
};

// State shared by the fakes and the test; every field is read and written under mutex, and each
// change the test waits on is followed by a notify on changed so that wait() rechecks its
// condition.
struct FakeStreams {
  std::mutex mutex;
  std::condition_variable changed;
  // Cleared by whichever FakeStream is destroyed, so after a release the feed helpers find no
  // callback until a new stream is built.
  F32Callback f32;
  I16Callback i16;
  StreamErrorCallback on_error;    // the latest stream's
  std::vector<std::string> built;  // "f32 1ch 16000Hz", ...
  int live = 0;                    // streams not yet released
  // Counts every default_input_device() call, including those that return no device.
  int device_requests = 0;
  std::vector<std::chrono::steady_clock::time_point> request_times;
  int forgotten = 0;    // forget_devices() calls
  // Checked before broken_for, so a request counts against only one of the two; each is
  // decremented once per request that uses it.
  int missing_for = 0;  // the next requests that find no device
  int broken_for = 0;   // the next devices found whose streams cannot be built
  // Set back to true by every successful build, so a reopened stream starts active.
  bool active = true;   // what the streams' is_active() says

  template <class F>
  bool wait(F done, std::chrono::milliseconds limit = 3s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, testing::scaled(limit), done);
  }
};

// Counts itself in live for as long as it exists, which lets tests see when the capture releases a
// stream.
class FakeStream final : public InputStream {
 public:
  FakeStream(std::shared_ptr<FakeStreams> streams, Result<> play)
      : streams_(std::move(streams)), play_(std::move(play)) {
    {
      std::lock_guard lock(streams_->mutex);
      ++streams_->live;
    }
    // Notified after the lock is dropped, so waiters can take the mutex at once.
    streams_->changed.notify_all();
  }
  ~FakeStream() override {
    {
      std::lock_guard lock(streams_->mutex);
      --streams_->live;
      streams_->f32 = nullptr;
      streams_->i16 = nullptr;
    }
    streams_->changed.notify_all();
  }
  Result<> play() override { return play_; }
  // Reads the shared flag on each call, so a test clears active to make a running stream look
  // stopped.
  bool is_active() const override {
    std::lock_guard lock(streams_->mutex);
    return streams_->active;
  }

 private:
  std::shared_ptr<FakeStreams> streams_;
  Result<> play_;
};

class FakeDevice final : public InputDevice {
 public:
  FakeDevice(FakeDeviceSetup setup, std::shared_ptr<FakeStreams> streams, bool broken)
      : setup_(std::move(setup)), streams_(std::move(streams)) {
    // A broken device still gives its name and config, but every stream build on it fails, as with
    // a sound server that refuses the stream.
    if (broken) setup_.native = setup_.fallback = Err{"Device unavailable"};
  }
  Result<std::string> name() const override { return setup_.name; }
  Result<InputConfig> default_input_config() const override { return setup_.config; }
  Result<std::unique_ptr<InputStream>> build_input_stream_f32(
      uint16_t channels, uint32_t rate, F32Callback on_data,
      StreamErrorCallback on_error) override {
    // For example, a request for 2 channels at 48000 Hz is not native and takes the fallback
    // outcome.
    const bool native = channels == 1 && rate == 16000;
    const Result<>& outcome = native ? setup_.native : setup_.fallback;
    // Returns before touching shared state, so built and the callbacks record only streams that
    // were made.
    if (!outcome.ok()) return Err{outcome.error()};
    {
      std::lock_guard lock(streams_->mutex);
      streams_->f32 = std::move(on_data);
      streams_->on_error = std::move(on_error);
      streams_->active = true;
      // Entries read like "f32 2ch 48000Hz", which tests compare against the configuration they
      // expect.
      streams_->built.push_back("f32 " + std::to_string(channels) + "ch " + std::to_string(rate) +
                                "Hz");
    }
    streams_->changed.notify_all();
    // The stream is made even when play will fail, so a test can watch it being built and then
    // released.
    return std::unique_ptr<InputStream>(std::make_unique<FakeStream>(streams_, setup_.play));
  }
  Result<std::unique_ptr<InputStream>> build_input_stream_i16(
      uint16_t channels, uint32_t rate, I16Callback on_data,
      StreamErrorCallback on_error) override {
    // An i16 build depends only on fallback; there is no native i16 case.
    if (!setup_.fallback.ok()) return Err{setup_.fallback.error()};
    {
      std::lock_guard lock(streams_->mutex);
      streams_->i16 = std::move(on_data);
      streams_->on_error = std::move(on_error);
      streams_->active = true;
      streams_->built.push_back("i16 " + std::to_string(channels) + "ch " + std::to_string(rate) +
                                "Hz");
    }
    streams_->changed.notify_all();
    return std::unique_ptr<InputStream>(std::make_unique<FakeStream>(streams_, setup_.play));
  }

 private:
  FakeDeviceSetup setup_;
  std::shared_ptr<FakeStreams> streams_;
};

class FakeHost final : public AudioHost {
 public:
  FakeHost(FakeDeviceSetup setup, std::shared_ptr<FakeStreams> streams)
      : setup_(std::move(setup)), streams_(std::move(streams)) {}
  // Example: with missing_for = 4 the next four calls return nullptr and the fifth returns a
  // device again.
  std::unique_ptr<InputDevice> default_input_device() override {
    bool missing = !setup_.present;
    bool broken = false;
    {
      std::lock_guard lock(streams_->mutex);
      ++streams_->device_requests;
      // The time of each request is kept, so tests can measure the pauses between attempts.
      streams_->request_times.push_back(std::chrono::steady_clock::now());
      if (streams_->missing_for > 0) {
        --streams_->missing_for;
        missing = true;
      } else if (streams_->broken_for > 0) {
        --streams_->broken_for;
        broken = true;
      }
    }
    streams_->changed.notify_all();
    if (missing) return nullptr;
    // Each device gets its own copy of the setup, so marking it broken leaves later devices
    // unaffected.
    return std::make_unique<FakeDevice>(setup_, streams_, broken);
  }
  // Only counted; nothing is notified, so tests read this after the thread has ended.
  void forget_devices() override {
    std::lock_guard lock(streams_->mutex);
    ++streams_->forgotten;
  }

 private:
  FakeDeviceSetup setup_;
  std::shared_ptr<FakeStreams> streams_;
};

// The thread's lines are read through a stdout capture, in which a failure's text would vanish:
// each test gathers what it saw, ends the window with finish(), then checks.
class CaptureTest : public ::testing::Test {
 protected:
  // Runs before each test, since tests check which microphone status the page is told and a status
  // left from an earlier test would change that.
  void SetUp() override { forget_listening_status(); }
  // The thread is stopped and joined first, so nothing still prints or reads the source when the
  // output capture and the source are reset.
  void TearDown() override {
    stop_thread();
    capture_.reset();
    set_audio_source("");
  }

  // May be called again after finish() within one test; each call makes a fresh run, channel, host
  // and output capture, while streams_ and app_ carry over, so their counts and events add up
  // across runs.
  void start(const std::string& source, FakeDeviceSetup setup = {},
             CaptureTimings timings = CaptureTimings{}) {
    set_audio_source(source);
    // The run exists before the thread starts, so the thread receives its generation.
    run_.emplace();
    auto [tx, rx] = make_channel<AudioChunk>();
    chunks_.emplace(std::move(rx));
    // The thread uses this host by reference, so it must not be replaced until the thread has been
    // joined, as finish() does.
    host_ = std::make_unique<FakeHost>(std::move(setup), streams_);
    // Started before the thread, so even its first line lands in this capture.
    capture_.emplace();
    ended_ = false;
    timings_ = timings;
    // The lambda reads timings_ through this, which is why the timings are stored in a member
    // first.
    thread_ = std::thread([this, tx = std::move(tx), gen = run_->generation()]() mutable {
      run_audio_capture_with(*host_, app_, std::move(tx), gen, timings_);
      // Set only after the capture function returns; tests read it before finish() to check that
      // the thread was still waiting.
      ended_ = true;
    });
  }

  void stop_thread() {
    // Dropping the LiveRun is the stop signal the capture thread waits for.
    run_.reset();
    if (thread_.joinable()) thread_.join();
  }

  // Stops the run, waits for the thread, returns what it printed.
  std::string finish() {
    stop_thread();
    // Returns an empty string when nothing was captured.
    return capture_ ? capture_->take().out : std::string();
  }

  bool wait_stream() {
    // True once either callback is stored, i.e. once a stream has been built.
    return streams_->wait([&] { return streams_->f32 || streams_->i16; });
  }
  // False when the stream has no callback of that type.
  bool feed_f32(const std::vector<float>& buffer) {
    LAST_MIC_VOLUME_MS.store(0);  // every fed buffer may report its level
    F32Callback cb;
    {
      std::lock_guard lock(streams_->mutex);
      // The callback is copied under the lock and called outside it, so it runs as the audio
      // thread would, without holding the shared mutex.
      cb = streams_->f32;
    }
    if (!cb) return false;
    cb(buffer);
    return true;
  }
  bool feed_i16(const std::vector<int16_t>& buffer) {
    // As in feed_f32, so the buffer may report its level.
    LAST_MIC_VOLUME_MS.store(0);
    I16Callback cb;
    {
      std::lock_guard lock(streams_->mutex);
      cb = streams_->i16;
    }
    if (!cb) return false;
    cb(buffer);
    return true;
  }
  std::vector<AudioChunk> take_chunks() {
    std::vector<AudioChunk> out;
    while (auto c = chunks_->try_recv()) out.push_back(std::move(*c));
    return out;
  }
  std::vector<std::string> volumes() {
    std::vector<std::string> out;
    // Payloads of the page's "mic-volume" events, in the order they were sent.
    for (const auto& e : app_->events_named("mic-volume")) out.push_back(e.payload);
    return out;
  }

  // Shared across every start() in a test, so events and counts accumulate over several runs.
  std::shared_ptr<RecordingAppHandle> app_ = std::make_shared<RecordingAppHandle>();
  std::shared_ptr<FakeStreams> streams_ = std::make_shared<FakeStreams>();
  std::unique_ptr<FakeHost> host_;
  std::optional<LiveRun> run_;
  std::optional<Receiver<AudioChunk>> chunks_;
  std::thread thread_;
  // Atomic because the capture thread writes it while the test thread reads it.
  std::atomic<bool> ended_{false};  // the thread body has returned
  std::optional<testing::OutputCapture> capture_;
  CaptureTimings timings_;
};

// Quick looks and pauses, so that a lost stream is noticed and reopened within a test.
CaptureTimings quick_timings() {
  // Only the stall limit is scaled; the retry pauses run 40, 80, 160 ms and then stay at 160 ms.
  return CaptureTimings{
      .poll = 10ms, .stall = testing::scaled(1500ms), .first_retry = 40ms, .max_retry = 160ms};
}

// Parses each status payload as JSON; at() throws if a payload has no "status" field.
std::vector<std::string> microphone_statuses(RecordingAppHandle& app) {
  std::vector<std::string> out;
  for (const auto& e : app.events_named("microphone-status")) {
    out.push_back(nlohmann::json::parse(e.payload).at("status").get<std::string>());
  }
  return out;
}

// The "system" source opens no device, sends nothing and tells the page once that it cannot
// listen, yet the thread still waits for the stop.
TEST_F(CaptureTest, SystemSourceOnlyLogs) {
  start("system");
  std::this_thread::sleep_for(100ms);
  // Read before finish(), since finish() joins the thread and ended_ is then always true.
  const bool ended_early = ended_;
  const std::string out = finish();
  EXPECT_FALSE(ended_early);
  EXPECT_EQ(out,
            "[audio] Starting capture, source=system\n"
            "[audio] macOS does not support native loopback capture without virtual audio "
            "device\n"
            "[audio] Audio capture streams stopped\n");
  EXPECT_EQ(streams_->device_requests, 0);
  EXPECT_TRUE(take_chunks().empty());
  EXPECT_TRUE(volumes().empty());
  // The page does not say that it listens.
  const auto events = app_->events_named("microphone-status");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload,
            R"({"message":"此平台无法采集电脑声音，请改用麦克风","status":"unavailable"})");
  // The remembered condition matches what the page was last told.
  EXPECT_EQ(microphone_condition().status, "unavailable");
}

TEST_F(CaptureTest, UnknownSourcesOpenNothing) {
  // The source is matched exactly: "Auto" and "MIC" are not taken as "auto" and "mic".
  for (const char* source : {"Auto", "MIC", "loopback"}) {
    start(source);
    std::this_thread::sleep_for(50ms);
    const std::string out = finish();
    EXPECT_EQ(out, std::string("[audio] Starting capture, source=") + source +
                       "\n[audio] Audio capture streams stopped\n");
  }
  // The count covers all three runs, since streams_ carries over between starts.
  EXPECT_EQ(streams_->device_requests, 0);
  // Told once: the condition stays the same from one run to the next.
  EXPECT_THAT(microphone_statuses(*app_), ::testing::ElementsAre("unavailable"));
}

// Back to the microphone after a source that hears nothing: the status line listens again,
// without a toast about a reconnection that never was.
TEST_F(CaptureTest, TheMicrophoneAfterASourceThatHearsNothingIsToldQuietly) {
  // A first run with a source that hears nothing leaves "unavailable" as the condition the next
  // run starts from.
  start("system");
  std::this_thread::sleep_for(20ms);
  (void)finish();
  start("mic", {}, quick_timings());
  ASSERT_TRUE(wait_stream());
  (void)finish();
  const auto events = app_->events_named("microphone-status");
  ASSERT_EQ(events.size(), 2u);
  // The second event restores listening with an empty message, so no reconnection toast is shown.
  EXPECT_EQ(events[1].payload, R"({"message":"","status":"restored"})");
}

TEST_F(CaptureTest, NoDefaultInputDevice) {
  // With no device at all, the thread tells the page once and keeps waiting instead of ending.
  start("mic", FakeDeviceSetup{.present = false});
  std::this_thread::sleep_for(50ms);
  const bool ended_early = ended_;
  const std::string out = finish();
  EXPECT_FALSE(ended_early);
  EXPECT_EQ(out,
            "[audio] Starting capture, source=mic\n"
            "[audio] No default input device found\n"
            "[audio] No microphone at the start of the run; waiting for one\n"
            "[audio] Audio capture streams stopped\n");
  // Told at once; the first attempt again comes only after its pause of a second.
  const auto events = app_->events_named("microphone-status");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, R"({"message":"未找到麦克风，正在等待设备…","status":"missing"})");
  EXPECT_EQ(streams_->device_requests, 1);
  EXPECT_EQ(microphone_condition().status, "missing");
}

TEST_F(CaptureTest, NativeStreamDeliversBuffersUnchanged) {
  start("mic");
  const bool up = wait_stream();
  // The empty buffer is fed only if the first feed worked, and the helpers are called only when a
  // stream came up.
  const bool fed = up && feed_f32({0.5f, -1.5f, 0.25f, 2.0f}) && feed_f32({});
  const auto chunks = take_chunks();
  const auto levels = volumes();
  const std::string out = finish();
  ASSERT_TRUE(up) << out;
  ASSERT_TRUE(fed);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], (AudioChunk{0.5f, -1.5f, 0.25f, 2.0f}));  // not clamped
  EXPECT_TRUE(chunks[1].empty());                                // an empty buffer is sent too
  // The first buffer's RMS is about 1.28, yet its payload is "1"; the empty buffer's payload is
  // "0".
  EXPECT_EQ(levels, (std::vector<std::string>{"1", "0"}));
  EXPECT_EQ(streams_->built, std::vector<std::string>{"f32 1ch 16000Hz"});
  EXPECT_EQ(out,
            "[audio] Starting capture, source=mic\n"
            "[audio] Initializing microphone input device: Fake Mic\n"
            "[audio] Microphone stream active (Fake Mic)\n"
            "[audio] Audio capture streams stopped\n");
  // Zero after finish(): the stream was released when the thread ended.
  EXPECT_EQ(streams_->live, 0);
}

TEST_F(CaptureTest, FallbackToTheDefaultFloatConfiguration) {
  // With the native stream refused, the default config of 48000 Hz, 2 channels, F32 is used.
  start("mic", FakeDeviceSetup{.native = Err{"Invalid sample rate"}});
  const bool up = wait_stream();
  std::vector<float> stereo(1024);
  // Interleaved stereo: left samples are 0.5 and right ones 0.25, giving 512 frames.
  for (size_t i = 0; i < stereo.size(); ++i) stereo[i] = (i % 2 == 0) ? 0.5f : 0.25f;
  const bool fed = up && feed_f32(stereo);
  const auto chunks = take_chunks();
  const auto levels = volumes();
  const std::string out = finish();
  ASSERT_TRUE(up) << out;
  ASSERT_TRUE(fed);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].size(), 171u);  // 512 frames / 3 = 170.67
  // 0.375 is the mean of 0.5 and 0.25: the frames are averaged to mono before the 48000 to 16000
  // resampling.
  EXPECT_EQ(chunks[0][0], 0.375f);
  // The level is taken from the raw stereo buffer as fed, not from the chunk.
  EXPECT_EQ(levels, std::vector<std::string>{mic_volume_payload(buffer_level(stereo))});
  EXPECT_EQ(streams_->built, std::vector<std::string>{"f32 2ch 48000Hz"});
  EXPECT_THAT(out, HasSubstr("[audio] Native 16k mic unsupported (Invalid sample rate), using "
                             "resampler\n[audio] Fallback input config: 48000Hz, 2ch, F32\n"
                             "[audio] Microphone stream active (Fake Mic)\n"));
}

TEST_F(CaptureTest, FallbackToSixteenBitSamples) {
  // The default config is 16 bit, so an i16 stream is built at the config's 1 channel and 16000
  // Hz.
  start("mic", FakeDeviceSetup{.native = Err{"Invalid sample rate"},
                               .config = InputConfig{16000, 1, SampleFormat::I16}});
  const bool up = wait_stream();
  const bool fed = up && feed_i16({-32768, 0});
  const auto chunks = take_chunks();
  const auto levels = volumes();
  const std::string out = finish();
  ASSERT_TRUE(up) << out;
  ASSERT_TRUE(fed);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], (AudioChunk{-1.0f, 0.0f}));  // clamped in the chunk
  // -32768 / 32767 is slightly below -1; the level uses this unclamped value.
  const float unclamped = -32768.0f / 32767.0f;
  // RMS over the two samples, the second of which is 0.
  const float level = std::sqrt(unclamped * unclamped / 2.0f);
  EXPECT_EQ(levels, std::vector<std::string>{mic_volume_payload(level)});  // but not here
  // A clamped -1 would give sqrt(0.5), so this confirms the level was taken before clamping.
  EXPECT_NE(mic_volume_payload(level), mic_volume_payload(std::sqrt(0.5f)));
  EXPECT_THAT(out, HasSubstr("[audio] Fallback input config: 16000Hz, 1ch, I16\n"));
  EXPECT_EQ(streams_->built, std::vector<std::string>{"i16 1ch 16000Hz"});
}

TEST_F(CaptureTest, FailedFallbacksWaitForTheMicrophone) {
  // Three ways the fallback fails: no default config, a sample format that is neither F32 nor I16,
  // and a refused build.
  const FakeDeviceSetup failing[] = {
      {.native = Err{"Invalid sample rate"}, .config = Err{"no config"}},
      {.native = Err{"Invalid sample rate"}, .config = InputConfig{44100, 2, SampleFormat::Other}},
      {.native = Err{"Invalid sample rate"}, .fallback = Err{"Device unavailable"}},
  };
  for (const auto& setup : failing) {
    start("mic", setup);
    std::this_thread::sleep_for(50ms);
    const bool ended_early = ended_;
    const std::string out = finish();
    EXPECT_FALSE(ended_early);  // it waits for the stop without a stream
    EXPECT_THAT(out, HasSubstr("[audio] Failed to build microphone stream (Fake Mic)\n"
                               "[audio] No microphone at the start of the run; waiting for one\n"));
    EXPECT_THAT(out, Not(HasSubstr("stream active")));
    EXPECT_THAT(out, HasSubstr("[audio] Audio capture streams stopped\n"));
  }
}

TEST_F(CaptureTest, PlayFailureReleasesTheStreamAtOnce) {
  // With no device name, the log lines use "Microphone"; play() then fails on the built stream.
  start("mic", FakeDeviceSetup{.name = Err{"no name"}, .play = Err{"cannot start"}});
  // Waits until a stream has been built and none is left alive, i.e. it was built and then
  // released.
  const bool released =
      streams_->wait([&] { return !streams_->built.empty() && streams_->live == 0; });
  std::this_thread::sleep_for(50ms);
  const bool ended_early = ended_;
  const std::string out = finish();
  ASSERT_TRUE(released) << out;
  EXPECT_FALSE(ended_early);  // the stop line comes only with the stop
  EXPECT_THAT(out, HasSubstr("[audio] Initializing microphone input device: Microphone\n"));
  EXPECT_THAT(out, HasSubstr("[audio] Failed to start microphone stream (Microphone)\n"));
  EXPECT_THAT(out, Not(HasSubstr("stream active")));
}

// With no system sound to mix in, the mixer would only hold the buffers back until 30 ms have
// gathered: each buffer goes out as it comes, as with "mic".
TEST_F(CaptureTest, AutoSourceWithNothingToMixInSendsEachBufferAtOnce) {
  start("auto");
  const bool up = wait_stream();
  // 300 and 139 samples are each less than 30 ms at 16 kHz (480 samples), yet each arrives at once
  // and unchanged.
  const bool fed_once = up && feed_f32(std::vector<float>(300, 0.1f));
  const auto first = take_chunks();
  const bool fed_twice = fed_once && feed_f32(std::vector<float>(139, 0.2f));
  const auto second = take_chunks();
  const std::string out = finish();
  ASSERT_TRUE(up) << out;
  ASSERT_TRUE(fed_twice);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], std::vector<float>(300, 0.1f));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0], std::vector<float>(139, 0.2f));
}

TEST_F(CaptureTest, StopEndsTheThreadAndClosesTheGate) {
  start("mic");
  const bool up = wait_stream();
  // The callback is copied before the stop so it can still be called afterwards, as a late audio
  // thread might.
  F32Callback cb;
  {
    std::lock_guard lock(streams_->mutex);
    cb = streams_->f32;
  }
  const auto stopped_at = std::chrono::steady_clock::now();
  run_.reset();  // the stop sequence
  if (cb) {
    cb(std::vector<float>{0.5f});  // a callback after the stop does nothing
    // Cleared between the two calls so the second could report a level if the gate were still
    // open.
    LAST_MIC_VOLUME_MS.store(0);
    cb(std::vector<float>{0.5f});
  }
  thread_.join();
  const auto took = std::chrono::steady_clock::now() - stopped_at;
  const std::string out = finish();
  ASSERT_TRUE(up) << out;
  ASSERT_TRUE(cb);
  // The thread must end soon after the stop, well within the scaled limit.
  EXPECT_LT(took, testing::scaled(450ms));
  EXPECT_TRUE(take_chunks().empty());
  EXPECT_TRUE(volumes().empty());
  EXPECT_EQ(streams_->live, 0);
  EXPECT_THAT(out, HasSubstr("[audio] Audio capture streams stopped\n"));
}

TEST_F(CaptureTest, AGenerationChangeAloneEndsTheThread) {
  start("mic");
  const bool up = wait_stream();
  if (up) {
    CAPTURE_GENERATION.fetch_add(1);  // a restart's first step; the flag stays set
  } else {
    // Without a stream there is nothing to check, so the run is stopped to keep join() from
    // hanging.
    run_.reset();
  }
  thread_.join();
  // Read before finish(), which drops the run; the thread ended on the generation change alone,
  // while the flag stayed set.
  const bool still_running = CAPTURE_RUNNING.load();
  const std::string out = finish();
  ASSERT_TRUE(up) << out;
  EXPECT_EQ(streams_->live, 0);
  EXPECT_TRUE(still_running);
}

// The ways a running stream is lost, and how the capture thread learns of each.
struct LostStream {
  const char* name;
  const char* reason;  // in the log line
  // Acts on the shared state to make the running stream look lost in one particular way.
  std::function<void(FakeStreams&)> lose;
};

class CaptureLostStreamTest : public CaptureTest,
                              public ::testing::WithParamInterface<LostStream> {};

// Each way of losing the stream leads to a "lost" and then a "restored" status, and the reopened
// stream delivers like the first.
TEST_P(CaptureLostStreamTest, IsReopenedAndThePageToldBothWays) {
  const LostStream& c = GetParam();
  start("mic", {}, quick_timings());
  const bool up = wait_stream();
  const bool fed = up && feed_f32({0.25f});
  // Skipped if no stream came up; the assertions below then report it.
  if (up) c.lose(*streams_);
  const bool reopened =
      streams_->wait([&] { return streams_->built.size() >= 2 && streams_->live == 1; }, 5s);
  const bool fed_again = reopened && feed_f32({0.5f, 0.5f});
  // Waits for two status events, since the "restored" one may come after the new stream is built.
  const bool told = app_->wait_for(
      [](const auto& events) {
        int n = 0;
        for (const auto& e : events) n += e.name == "microphone-status";
        return n >= 2;
      },
      3s);
  const auto chunks = take_chunks();
  const std::string out = finish();
  ASSERT_TRUE(fed) << out;
  ASSERT_TRUE(reopened) << out;
  ASSERT_TRUE(fed_again);
  ASSERT_TRUE(told) << out;
  EXPECT_THAT(microphone_statuses(*app_), ::testing::ElementsAre("lost", "restored")) << out;
  const auto events = app_->events_named("microphone-status");
  EXPECT_EQ(nlohmann::json::parse(events[0].payload).at("message"), MICROPHONE_LOST_MESSAGE);
  EXPECT_EQ(nlohmann::json::parse(events[1].payload).at("message"), MICROPHONE_RESTORED_MESSAGE);
  // One chunk from before the loss and one from the reopened stream.
  ASSERT_EQ(chunks.size(), 2u) << "the reopened stream delivers like the first";
  EXPECT_EQ(chunks[1].size(), 2u);
  EXPECT_THAT(out, HasSubstr(std::string("[audio] Microphone stream lost (") + c.reason));
  EXPECT_THAT(out, HasSubstr("[audio] Microphone reconnected\n"));
  EXPECT_GE(streams_->forgotten, 1) << "the device list is read afresh";
  EXPECT_EQ(streams_->live, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, CaptureLostStreamTest,
    ::testing::Values(LostStream{"ErrorCallback", "the audio library reported an error",
                                 [](FakeStreams& s) {
                                   // Copied under the lock and called outside it, as with the data
                                   // callbacks.
                                   StreamErrorCallback on_error;
                                   {
                                     std::lock_guard lock(s.mutex);
                                     on_error = s.on_error;
                                   }
                                   if (on_error)
                                     on_error("The audio input stream stopped unexpectedly");
                                 }},
                      LostStream{"StreamStopped", "the stream stopped",
                                 [](FakeStreams& s) {
                                   std::lock_guard lock(s.mutex);
                                   // The stream now reports itself inactive; the capture learns
                                   // this on its next poll.
                                   s.active = false;
                                 }},
                      // Nothing is fed after the first buffer: the stall limit passes.
                      LostStream{"NoBuffers", "no audio for", [](FakeStreams&) {}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(CaptureTest, ALostMicrophoneIsTriedAgainWithGrowingPauses) {
  start("mic", {}, quick_timings());
  const bool up = wait_stream();
  {
    std::lock_guard lock(streams_->mutex);
    // The stream looks stopped, and the next four device requests will find nothing.
    streams_->missing_for = 4;
    streams_->active = false;
  }
  // The first request opened the stream; four find no device, the sixth brings it back.
  const bool back = streams_->wait([&] { return streams_->request_times.size() >= 6; }, 10s);
  const bool told = app_->wait_for(
      [](const auto& events) {
        for (const auto& e : events) {
          if (e.name == "microphone-status" && e.payload.find("restored") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      3s);
  const std::string out = finish();
  ASSERT_TRUE(up) << out;
  ASSERT_TRUE(back) << out;
  ASSERT_TRUE(told) << out;
  std::vector<std::chrono::milliseconds> gaps;
  // Starts at the third request: the gap between the opening request and the first retry also
  // holds the time taken to notice the loss.
  for (size_t i = 2; i < streams_->request_times.size(); ++i) {
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
        streams_->request_times[i] - streams_->request_times[i - 1]));
  }
  // 80, 160, 160, 160 ms after the first retry: doubled after each failed attempt, up to the
  // longest pause.
  ASSERT_EQ(gaps.size(), 4u);
  EXPECT_GE(gaps[0], 80ms);
  EXPECT_GE(gaps[1], 160ms);
  EXPECT_GE(gaps[2], 160ms);
  EXPECT_GE(gaps[3], 160ms);
  EXPECT_THAT(microphone_statuses(*app_), ::testing::ElementsAre("lost", "restored"));
  EXPECT_EQ(streams_->live, 0);
}

TEST_F(CaptureTest, AStopWhileReconnectingEndsItAtOnce) {
  // Retry pauses of a minute, so the stop arrives while the thread waits to reconnect.
  start("mic", {}, CaptureTimings{.poll = 10ms, .first_retry = 60s, .max_retry = 60s});
  const bool up = wait_stream();
  {
    std::lock_guard lock(streams_->mutex);
    streams_->active = false;
  }
  // Waits for the "lost" status, which shows the thread has entered its reconnection pause.
  const bool told = app_->wait_for(
      [](const auto& events) {
        for (const auto& e : events) {
          if (e.name == "microphone-status") return true;
        }
        return false;
      },
      3s);
  const auto stopped_at = std::chrono::steady_clock::now();
  run_.reset();
  thread_.join();
  const auto took = std::chrono::steady_clock::now() - stopped_at;
  const std::string out = finish();
  ASSERT_TRUE(up) << out;
  ASSERT_TRUE(told) << out;
  EXPECT_LT(took, testing::scaled(1s));
  EXPECT_EQ(streams_->device_requests, 1) << "no attempt during the pause";
  EXPECT_THAT(microphone_statuses(*app_), ::testing::ElementsAre("lost"));
}

// The ways a microphone is missing at the start of a run: no device, or one whose stream cannot
// be built (a sound server that refuses it).
struct MissingAtStart {
  const char* name;
  // Selects which counter in FakeStreams makes the attempts fail: missing_for or broken_for.
  int FakeStreams::*count;
  const char* reason;     // what each failed attempt's one line says
  size_t devices_opened;  // attempts that found a device: the failed ones and the last
};

class CaptureMissingAtStartTest : public CaptureTest,
                                  public ::testing::WithParamInterface<MissingAtStart> {};

TEST_P(CaptureMissingAtStartTest, IsToldAndTriedAgainWithGrowingPausesUntilItComes) {
  const MissingAtStart& c = GetParam();
  (*streams_).*c.count = 5;  // the first attempt and the next four fail, the sixth opens
  start("mic", {}, quick_timings());
  // live becomes 1 only when a build succeeds, since failed builds make no stream.
  const bool opened = streams_->wait([&] { return streams_->live == 1; }, 10s);
  const bool fed = opened && feed_f32({0.5f, 0.25f});
  const bool told = app_->wait_for(
      [](const auto& events) {
        int n = 0;
        for (const auto& e : events) n += e.name == "microphone-status";
        return n >= 2;
      },
      3s);
  const auto chunks = take_chunks();
  const std::string out = finish();
  ASSERT_TRUE(opened) << out;
  ASSERT_TRUE(fed);
  ASSERT_TRUE(told) << out;
  EXPECT_THAT(microphone_statuses(*app_), ::testing::ElementsAre("missing", "restored")) << out;
  ASSERT_EQ(chunks.size(), 1u) << "the stream that came delivers";
  EXPECT_EQ(chunks[0], (AudioChunk{0.5f, 0.25f}));

  // 40, 80, 160, 160, 160 ms: the first pause, doubled after each failed attempt, up to the
  // longest.
  std::vector<std::chrono::milliseconds> gaps;
  // Starts at the second request: here the first gap is the first pause itself.
  for (size_t i = 1; i < streams_->request_times.size(); ++i) {
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
        streams_->request_times[i] - streams_->request_times[i - 1]));
  }
  ASSERT_EQ(gaps.size(), 5u) << out;
  const std::chrono::milliseconds at_least[] = {40ms, 80ms, 160ms, 160ms, 160ms};
  for (size_t i = 0; i < gaps.size(); ++i) EXPECT_GE(gaps[i], at_least[i]) << i;
  // Each of the six attempts reads the device list afresh, five of them after a failure.
  EXPECT_GE(streams_->forgotten, 5) << "every attempt reads the devices afresh";

  // The first attempt writes its lines; each of the four that fail after it writes one line, and
  // the one that opens writes what it opened.
  const std::string full = "[audio] " + std::string(c.reason) + "\n";
  ASSERT_NE(out.find(full), std::string::npos) << out;
  // find and rfind agreeing means the full reason line appears exactly once.
  EXPECT_EQ(out.find(full), out.rfind(full)) << "in full only at the start:\n" << out;
  std::vector<std::string> retries;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 is true only when the line starts with the prefix.
    if (line.rfind("[audio] Still no microphone (", 0) == 0) retries.push_back(line);
  }
  ASSERT_EQ(retries.size(), 4u) << out;
  // The pause after the second failed attempt is 80 ms, under a second, so the shown wait is 0 s.
  EXPECT_EQ(retries[0],
            "[audio] Still no microphone (" + std::string(c.reason) + "); next attempt in 0 s");
  size_t initializing = 0;
  // Counts every "Initializing microphone" line; failed retries print only their "Still no
  // microphone" line, so the count is 1 with no device and 2 when the stream is refused.
  for (size_t at = out.find("Initializing microphone"); at != std::string::npos;
       at = out.find("Initializing microphone", at + 1)) {
    ++initializing;
  }
  EXPECT_EQ(initializing, c.devices_opened) << "a failed retry keeps its own lines:\n" << out;
  EXPECT_THAT(out, HasSubstr("[audio] Microphone stream active (Fake Mic)\n"
                             "[audio] Microphone reconnected\n"));
  EXPECT_EQ(streams_->live, 0);
}

INSTANTIATE_TEST_SUITE_P(Causes, CaptureMissingAtStartTest,
                         ::testing::Values(MissingAtStart{"NoDevice", &FakeStreams::missing_for,
                                                          "No default input device found", 1},
                                           MissingAtStart{
                                               "StreamRefused", &FakeStreams::broken_for,
                                               "Failed to build microphone stream (Fake Mic)", 2}),
                         [](const auto& test) { return std::string(test.param.name); });

// Once the pauses have grown, the wait costs one attempt and one log line per longest pause.
TEST_F(CaptureTest, AMissingMicrophoneCostsOneAttemptAndOneLinePerLongestPause) {
  // Taken before start(), so the measured wait covers the whole run.
  const auto began = std::chrono::steady_clock::now();
  start("mic", FakeDeviceSetup{.present = false},
        CaptureTimings{.poll = 5ms, .first_retry = 20ms, .max_retry = 50ms});
  std::this_thread::sleep_for(testing::scaled(600ms));
  const std::string out = finish();  // the thread has ended: its counts stay as they are
  const auto waited = std::chrono::steady_clock::now() - began;
  const int attempts = streams_->device_requests;
  size_t lines = 0;
  // Counts the newlines, one per printed line.
  for (size_t at = out.find('\n'); at != std::string::npos; at = out.find('\n', at + 1)) ++lines;
  // 20 + 40 + 50 + 50 … ms: at most one attempt per 50 ms after the first two pauses.
  EXPECT_GE(attempts, 3) << out;
  // Example: after 600 ms at most 2 + 12 + 1 = 15 attempts.
  EXPECT_LE(attempts, 2 + static_cast<int>(waited / 50ms) + 1) << out;
  // The start line, the first attempt's two lines, one per later attempt, the stop line.
  EXPECT_EQ(lines, static_cast<size_t>(attempts) + 3) << out;
}

TEST_F(CaptureTest, AStopWhileWaitingForAMissingMicrophoneEndsItWithinOnePoll) {
  start("mic", FakeDeviceSetup{.present = false},
        CaptureTimings{.poll = 10ms, .first_retry = 60s, .max_retry = 60s});
  // Waits for the "missing" status, sent as the first attempt fails.
  const bool told = app_->wait_for([](const auto& events) { return !events.empty(); }, 3s);
  const auto stopped_at = std::chrono::steady_clock::now();
  run_.reset();
  thread_.join();
  const auto took = std::chrono::steady_clock::now() - stopped_at;
  const std::string out = finish();
  ASSERT_TRUE(told) << out;
  EXPECT_LT(took, testing::scaled(500ms));
  // A single request: the stop came during the minute-long pause and no retry followed.
  EXPECT_EQ(streams_->device_requests, 1);
  EXPECT_THAT(microphone_statuses(*app_), ::testing::ElementsAre("missing"));
}

// A run that opens its microphone after an earlier run had none tells the page it is back; one
// after a run that had it tells nothing.
TEST_F(CaptureTest, ARunThatOpensTheMicrophoneAfterOneWithoutItTellsItBack) {
  // The first run's only request finds nothing, and its minute-long pause means it never retries.
  streams_->missing_for = 1;
  start("mic", {}, CaptureTimings{.poll = 10ms, .first_retry = 60s, .max_retry = 60s});
  ASSERT_TRUE(app_->wait_for([](const auto& events) { return !events.empty(); }, 3s));
  (void)finish();
  // Two more runs both open the stream, but only the first of them tells the page it is back.
  for (int run = 0; run < 2; ++run) {
    start("mic", {}, quick_timings());
    ASSERT_TRUE(wait_stream());
    std::this_thread::sleep_for(30ms);
    (void)finish();
  }
  EXPECT_THAT(microphone_statuses(*app_), ::testing::ElementsAre("missing", "restored"));
  EXPECT_EQ(microphone_condition().status, "restored");
}

// The same line goes to both stdout and stderr.
TEST(CaptureErrors, ErrorCallbackLogsAndWritesToStandardError) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  on_stream_error("The audio input stream stopped unexpectedly");
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string line =
      "[audio] Stream callback error: The audio input stream stopped unexpectedly\n";
  EXPECT_EQ(out, line);
  EXPECT_EQ(err, line);
}

// The real thread on the real audio library: a source without a microphone never starts the
// library, so its device probing (and the noise it writes) stays out of such a run.
TEST(RealCapture, SourcesWithoutMicrophoneLeaveTheAudioLibraryAlone) {
  for (const char* source : {"system", "loopback"}) {
    set_audio_source(source);
    auto app = std::make_shared<RecordingAppHandle>();
    auto [tx, rx] = make_channel<AudioChunk>();
    // in_place builds the LiveRun at once, and its reset below is the stop.
    std::optional<LiveRun> run(std::in_place);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Runs the real entry point rather than the one taking a host.
    std::thread capture([&, tx = std::move(tx), gen = run->generation()]() mutable {
      run_audio_capture(app, std::move(tx), gen);
    });
    std::this_thread::sleep_for(100ms);
    run.reset();
    capture.join();
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();
    set_audio_source("");
    // Nothing on stderr: the audio library was never started and wrote nothing.
    EXPECT_EQ(err, "") << source;
    EXPECT_THAT(out, HasSubstr(std::string("[audio] Starting capture, source=") + source));
    EXPECT_THAT(out, Not(HasSubstr("Initializing microphone")));
    AudioChunk chunk;
    EXPECT_EQ(rx.recv_for(0ms, chunk), RecvStatus::Closed);  // every sender is gone
  }
}

}  // namespace
}  // namespace velamor
