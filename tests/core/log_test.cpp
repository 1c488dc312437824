#include "core/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_env.h"

namespace velamor {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(Log, FilePathFollowsTmpdir) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().string());
  EXPECT_EQ(log_file_path(), dir.path() / "sonterra.log");
  ScopedEnv unset("TMPDIR", std::nullopt);
  EXPECT_EQ(log_file_path(), std::filesystem::path("/tmp/sonterra.log"));
}

TEST(Log, LinesKeptOffTheFileArePrintedOnly) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().string());
  struct Case {
    const char* line;
    bool in_file;
  };
  const Case cases[] = {
      {"[asr] Final id=3 lang=zh text=你好", false},     {"[asr] preview id=4 text=hello", false},
      {"[translate] id=5 failed: model missing", false}, {"[ui] clicked the pin", true},
      {"[audio] Using default input device", true},
  };
  std::string expected;
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    log_line(c.line);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(c.line) + "\n");
    if (c.in_file) expected += std::string(c.line) + "\n";
    EXPECT_EQ(read_file(log_file_path()), expected) << c.line;
  }
}

TEST(Log, FileIsResetOnlyWhenPastTheLimit) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().string());
  const std::string at_limit(LOG_FILE_MAX_BYTES, 'x');
  write_file(log_file_path(), at_limit);
  log_line("[ui] kept");
  EXPECT_EQ(read_file(log_file_path()), at_limit + "[ui] kept\n");

  write_file(log_file_path(), std::string(LOG_FILE_MAX_BYTES + 1, 'y'));
  log_line("[ui] fresh");
  EXPECT_EQ(read_file(log_file_path()), "[ui] fresh\n");
}

TEST(Log, UnwritableDirectoryStillPrints) {
  TempDir dir;
  const auto locked = dir.path() / "locked";
  std::filesystem::create_directory(locked);
  ::chmod(locked.c_str(), 0555);
  ScopedEnv tmp("TMPDIR", (locked / "missing").string());
  ::testing::internal::CaptureStdout();
  log_line("[ui] nowhere to write");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[ui] nowhere to write\n");
  EXPECT_FALSE(std::filesystem::exists(log_file_path()));
}

}  // namespace
}  // namespace velamor
