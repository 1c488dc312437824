// The transcripts commands before the setup hook has stored the directory. A process of its
// own: the directory is stored at most once per process.
#include <gtest/gtest.h>

#include "command_test_support.h"
#include "core/app_state.h"
#include "support/recording_app_handle.h"
#include "support/test_env.h"

namespace velamor {
namespace {

TEST(BeforeSetup, TranscriptsDirectoryIsNotKnownYet) {
  ASSERT_FALSE(TRANSCRIPTS_DIR.is_set());
  testing::TempDir data("velamor-before-setup");
  auto app = std::make_shared<testing::RecordingAppHandle>(data.path());
  auto window = std::make_shared<testing::RecordingWindow>();

  auto dir = testing::dispatch("get_transcripts_dir", "{}", app, window);
  EXPECT_TRUE(dir.answered_on_return);
  EXPECT_EQ(dir.brief(), "ok:\"\"");

  auto opened = testing::dispatch("open_transcripts_folder", "{}", app, window);
  EXPECT_TRUE(opened.answered_on_return);
  EXPECT_EQ(opened.brief(), "err:记录目录未初始化");
  EXPECT_TRUE(app->opened().empty()) << "nothing was opened";
  EXPECT_TRUE(std::filesystem::is_empty(data.path())) << "nothing was created";
}

}  // namespace
}  // namespace velamor
