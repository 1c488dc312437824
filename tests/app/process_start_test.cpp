// What start-up sets for the whole process before any thread exists.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/process_env.h"
#include "core/log.h"
#include "support/test_env.h"

namespace velamor {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(ProcessStart, ALogLineToAClosedPipeDoesNotEndTheProgram) {
  prepare_process_environment();
  EXPECT_STREQ(std::getenv("ORT_DISABLE_TELEMETRY"), "1");
  EXPECT_STREQ(std::getenv("KMP_BLOCKTIME"), "200");

  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().string());
  // Standard output becomes a pipe nobody reads any more, as when the reader of a launcher's
  // log has gone away.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(fds[1], STDOUT_FILENO), STDOUT_FILENO);
  ::close(fds[1]);

  log_line("[ui] nobody reads this");  // without the setting, SIGPIPE ends the test here
  const ssize_t direct = ::write(STDOUT_FILENO, "x", 1);
  const int direct_errno = errno;

  std::clearerr(stdout);
  ASSERT_EQ(::dup2(saved, STDOUT_FILENO), STDOUT_FILENO);
  ::close(saved);

  EXPECT_EQ(direct, -1);
  EXPECT_EQ(direct_errno, EPIPE);
  // The file still gets the line.
  EXPECT_EQ(testing::read_file(log_file_path()), "[ui] nobody reads this\n");
}

TEST(ProcessStart, AClosedStandardOutputDoesNotPassToOurFiles) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().string());
  const std::string file = (dir.path() / "transcript.txt").string();
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Started with standard output closed, as some launchers do.
    ::close(STDOUT_FILENO);
    prepare_process_environment();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    log_line("[ui] a log line");
    std::fflush(stdout);
    const bool written = fd >= 0 && ::write(fd, "line\n", 5) == 5;
    ::close(fd);
    ::_exit(fd > STDERR_FILENO && written ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the file got a standard descriptor";
  EXPECT_EQ(testing::read_file(file), "line\n") << "a log line landed in the file";
  EXPECT_EQ(testing::read_file(log_file_path()), "[ui] a log line\n");
}

}  // namespace
}  // namespace velamor
