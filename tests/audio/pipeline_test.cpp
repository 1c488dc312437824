/*
 * Tests when the capture pipeline starts, stops and restarts, using probe workers installed
 * through set_pipeline_workers. The probe counts starts and ends under its mutex and wakes waiters
 * on each change. Capture sends one chunk sized by its generation, the recogniser turns chunks
 * into requests while its generation is live, and the dispatcher records request ids until its
 * receiver runs dry. TearDown stops the pipeline and waits until every started worker has ended
 * before it restores the default workers. This order matters because a late thread still touches
 * the probe.
 */
#include "audio/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/recording_app_handle.h"

namespace velamor {
namespace {

using namespace std::chrono_literals;
using testing::RecordingAppHandle;

// Workers that behave like the real ones towards the run state, and count what they do.
struct Probe {
  std::mutex mutex;
  std::condition_variable changed;
  int captures_started = 0;
  int captures_ended = 0;
  int recognisers_ended = 0;
  int dispatchers_ended = 0;
  std::vector<uint64_t> translated;
  std::vector<AppHandlePtr> handles;

  // The predicate is checked under the mutex, and the call returns false if the limit passes
  // first.
  template <class F>
  bool wait(F done, std::chrono::milliseconds limit = 3s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, done);
  }
  // A pointer to member picks the counter, and waiters are notified after the lock is released.
  void bump(int Probe::*counter) {
    {
      std::lock_guard lock(mutex);
      ++(this->*counter);
    }
    changed.notify_all();
  }
};

// Workers keep their probe alive: a thread of a run may start after its test has ended.
PipelineWorkers probe_workers(std::shared_ptr<Probe> probe) {
  return PipelineWorkers{
      .dispatcher =
          [probe](AppHandlePtr app, Receiver<TranslationRequest> rx) {
            {
              std::lock_guard lock(probe->mutex);
              probe->handles.push_back(app);
            }
            // The loop ends only when recv yields nothing, so requests sent before the stop are
            // still recorded.
            while (auto r = rx.recv()) {
              std::this_thread::sleep_for(5ms);
              std::lock_guard lock(probe->mutex);
              probe->translated.push_back(r->id);
            }
            probe->bump(&Probe::dispatchers_ended);
          },
      .recogniser =
          [probe](AppHandlePtr, Receiver<AudioChunk> rx, Sender<TranslationRequest> tx,
                  uint64_t generation) {
            AudioChunk chunk;
            // The 60 ms receive timeout lets the loop see a stopped generation within about 60 ms.
            while (run_is_live(generation)) {
              if (rx.recv_for(60ms, chunk) == RecvStatus::Item) {
                // The request id is the chunk size, which capture set to the generation, so
                // translated ids equal generations.
                tx.send(TranslationRequest{"text", "en", "zho_Hans",
                                           static_cast<uint64_t>(chunk.size())});
              }
            }
            // Requests queued before the stop are still in the channel for the dispatcher.
            probe->bump(&Probe::recognisers_ended);
          },
      .capture =
          [probe](AppHandlePtr, Sender<AudioChunk> tx, uint64_t generation) {
            probe->bump(&Probe::captures_started);
            tx.send(AudioChunk(static_cast<size_t>(generation)));
            while (run_is_live(generation)) std::this_thread::sleep_for(200ms);
            probe->bump(&Probe::captures_ended);
          },
  };
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override { set_pipeline_workers(probe_workers(probe_ptr_)); }
  void TearDown() override {
    stop_capture_pipeline();
    // No worker of this test may outlive its probe.
    EXPECT_TRUE(probe_.wait([&] {
      return probe_.captures_ended == probe_.captures_started &&
             probe_.recognisers_ended == probe_.captures_started &&
             probe_.dispatchers_ended == probe_.captures_started;
    }));
    set_pipeline_workers(default_pipeline_workers());
  }
  // Workers hold copies of this pointer, and probe_ is only a reference into it.
  std::shared_ptr<Probe> probe_ptr_ = std::make_shared<Probe>();
  Probe& probe_ = *probe_ptr_;
  std::shared_ptr<RecordingAppHandle> app_ = std::make_shared<RecordingAppHandle>();
};

TEST_F(PipelineTest, StartWhileLiveChangesNothing) {
  ASSERT_TRUE(start_capture_pipeline(app_));
  const uint64_t g = CAPTURE_GENERATION.load();
  EXPECT_TRUE(CAPTURE_RUNNING.load());
  ASSERT_TRUE(start_capture_pipeline(app_));
  EXPECT_EQ(CAPTURE_GENERATION.load(), g);
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(probe_.mutex);
  EXPECT_EQ(probe_.captures_started, 1);
}

// Start and stop each add one to the generation, so restart, which stops then starts, adds two: g,
// g+1, g+2, then g+4.
TEST_F(PipelineTest, StopThenStartAndRestartEachMoveGenerationByTwo) {
  ASSERT_TRUE(start_capture_pipeline(app_));
  const uint64_t g = CAPTURE_GENERATION.load();
  stop_capture_pipeline();
  EXPECT_FALSE(CAPTURE_RUNNING.load());
  EXPECT_EQ(CAPTURE_GENERATION.load(), g + 1);
  ASSERT_TRUE(start_capture_pipeline(app_));
  EXPECT_EQ(CAPTURE_GENERATION.load(), g + 2);
  restart_capture_pipeline(app_);
  EXPECT_TRUE(CAPTURE_RUNNING.load());
  EXPECT_EQ(CAPTURE_GENERATION.load(), g + 4);
}

TEST_F(PipelineTest, RestartWhileStoppedStartsIt) {
  stop_capture_pipeline();
  const uint64_t g = CAPTURE_GENERATION.load();
  restart_capture_pipeline(app_);
  EXPECT_TRUE(CAPTURE_RUNNING.load());
  EXPECT_EQ(CAPTURE_GENERATION.load(), g + 2);
  EXPECT_TRUE(probe_.wait([&] { return probe_.captures_started == 1; }));
}

TEST_F(PipelineTest, StopEndsEveryWorkerAndDrainsQueuedRequests) {
  ASSERT_TRUE(start_capture_pipeline(app_));
  const uint64_t g = CAPTURE_GENERATION.load();
  // Wait until the run's one request is queued, then stop at once.
  ASSERT_TRUE(probe_.wait([&] { return probe_.captures_started == 1; }));
  // The pause gives the recogniser time to turn the one chunk into a queued request before the
  // stop.
  std::this_thread::sleep_for(100ms);
  const auto stopped_at = std::chrono::steady_clock::now();
  stop_capture_pipeline();
  ASSERT_TRUE(probe_.wait([&] {
    return probe_.captures_ended == 1 && probe_.recognisers_ended == 1 &&
           probe_.dispatchers_ended == 1;
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 1s);
  std::lock_guard lock(probe_.mutex);
  ASSERT_EQ(probe_.translated.size(), 1u);
  EXPECT_EQ(probe_.translated[0], g);
}

// The handle cell keeps the handle of the first start, yet the second run's dispatcher receives
// the newer handle.
TEST_F(PipelineTest, FirstHandleStaysInTheCell) {
  auto other = std::make_shared<RecordingAppHandle>();
  ASSERT_TRUE(start_capture_pipeline(app_));
  const AppHandlePtr* first = PIPELINE_APP_HANDLE.get();
  ASSERT_NE(first, nullptr);
  const AppHandle* stored = first->get();
  stop_capture_pipeline();
  ASSERT_TRUE(start_capture_pipeline(other));
  EXPECT_EQ(PIPELINE_APP_HANDLE.get()->get(), stored);
  // Each run's workers still get the handle of their own start.
  ASSERT_TRUE(probe_.wait([&] { return probe_.handles.size() == 2; }));
  EXPECT_EQ(probe_.handles[1].get(), other.get());
}

}  // namespace
}  // namespace velamor
