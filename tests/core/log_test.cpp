#include "core/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include "core/utf8.h"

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

// The limit holds after every write: a line that would take the file past it starts the file
// afresh, so the file holds only that line.
TEST(Log, FileNeverGrowsPastTheLimit) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().string());
  const std::string line = "[ui] next";  // 10 bytes with its line feed
  struct Case {
    const char* name;
    unsigned long long before;  // bytes already in the file
    bool kept;
  };
  const Case cases[] = {
      {"fills the file exactly", LOG_FILE_MAX_BYTES - 10, true},
      {"one byte too many", LOG_FILE_MAX_BYTES - 9, false},
      {"already at the limit", LOG_FILE_MAX_BYTES, false},
      {"past the limit, left by an earlier run", LOG_FILE_MAX_BYTES + 1, false},
  };
  ::testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    const std::string old(c.before, 'x');
    write_file(log_file_path(), old);
    log_line(line);
    EXPECT_EQ(read_file(log_file_path()), (c.kept ? old : std::string()) + line + "\n") << c.name;
  }

  // Many lines in a row: the size is within the limit after each of them.
  std::filesystem::remove(log_file_path());
  const std::string long_line = "[ui] " + std::string(9000, 'z');
  uintmax_t largest = 0;
  for (int i = 0; i < 250; ++i) {
    log_line(long_line);
    largest = std::max(largest, std::filesystem::file_size(log_file_path()));
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_LE(largest, LOG_FILE_MAX_BYTES);
  EXPECT_GT(largest, LOG_FILE_MAX_BYTES - 9006);  // filled, not started afresh early
}

// One huge line from the page takes at most LOG_LINE_MAX_BYTES of the file; standard output
// still gets all of it.
TEST(Log, AHugeLineIsCutInTheFile) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().string());
  struct Case {
    const char* name;
    std::string line;
  };
  const Case cases[] = {
      {"30 MB of ASCII", "[ui] JS error: " + std::string(30'000'000, 'a')},
      // Three-byte characters: the cut never splits one.
      {"Chinese text", "[ui] " +
                           [] {
                             std::string s;
                             for (int i = 0; i < 20'000; ++i) s += "\xE6\xB1\x89";
                             return s;
                           }()},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(log_file_path());
    ::testing::internal::CaptureStdout();
    log_line(c.line);
    EXPECT_EQ(::testing::internal::GetCapturedStdout().size(), c.line.size() + 1) << c.name;

    const std::string file = read_file(log_file_path());
    EXPECT_LE(file.size(), LOG_LINE_MAX_BYTES) << c.name;
    EXPECT_GT(file.size(), LOG_LINE_MAX_BYTES - 8) << c.name;  // cut near the bound, not before
    const std::string note = " [line cut: " + std::to_string(c.line.size()) + " bytes]\n";
    ASSERT_GT(file.size(), note.size()) << c.name;
    EXPECT_EQ(file.substr(file.size() - note.size()), note) << c.name;
    const std::string kept = file.substr(0, file.size() - note.size());
    EXPECT_EQ(c.line.compare(0, kept.size(), kept), 0) << c.name;
    EXPECT_TRUE(is_valid_utf8(kept)) << c.name;
  }

  // A line that just fits is written as it is.
  std::filesystem::remove(log_file_path());
  const std::string fits = "[ui] " + std::string(LOG_LINE_MAX_BYTES - 6, 'f');
  ::testing::internal::CaptureStdout();
  log_line(fits);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_file(log_file_path()), fits + "\n");
}

// What someone else may have put at the fixed name in the shared temporary folder is never
// written, followed or waited for: the line stays on standard output, and standard error says
// once why the file is not written.
TEST(Log, OnlyARegularFileOfItsOwnIsWritten) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().string());
  const std::filesystem::path path = log_file_path();
  const std::filesystem::path elsewhere = dir.path() / "someone-elses-file";

  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* reason;
  };
  int reader = -1;
  const Case cases[] = {
      {"symbolic link to a file",
       [&] {
         write_file(elsewhere, "precious\n");
         std::filesystem::create_symlink(elsewhere, path);
       },
       "is a symbolic link"},
      {"dangling symbolic link",
       [&] { std::filesystem::create_symlink(dir.path() / "nowhere", path); },
       "is a symbolic link"},
      {"FIFO without a reader", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); },
       "is not a regular file"},
      {"FIFO with a reader that never reads",
       [&] {
         ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
         reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
         ASSERT_GE(reader, 0);
       },
       "is not a regular file"},
      {"directory", [&] { std::filesystem::create_directory(path); }, "is not a regular file"},
      {"hard link to another file",
       [&] {
         write_file(elsewhere, "precious\n");
         std::filesystem::create_hard_link(elsewhere, path);
       },
       "has another hard link"},
  };
  for (const Case& c : cases) {
    // A line into a regular file first, so the previous case's reason counts as past.
    std::filesystem::remove_all(path);
    ::testing::internal::CaptureStdout();
    log_line("[ui] regular");
    ::testing::internal::GetCapturedStdout();
    std::filesystem::remove(path);
    std::filesystem::remove(elsewhere);
    c.plant();

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Writing must not wait: an open that blocks on the FIFO would hang here.
    auto logged = std::async(std::launch::async, [] {
      log_line("[ui] first");
      log_line("[ui] second");
    });
    if (logged.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Release the blocked writer before failing.
      const int rescue = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
      logged.wait();
      if (rescue >= 0) ::close(rescue);
      ADD_FAILURE() << c.name << ": log_line blocked";
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[ui] first\n[ui] second\n") << c.name;
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        "[log] " + path.string() + " " + c.reason + "; log lines go to standard output only\n")
        << c.name;

    if (std::filesystem::exists(elsewhere)) {
      EXPECT_EQ(read_file(elsewhere), "precious\n") << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere")) << c.name;
    if (reader >= 0) {
      char buffer[64];
      EXPECT_EQ(::read(reader, buffer, sizeof buffer), 0) << c.name << ": the FIFO got bytes";
      ::close(reader);
      reader = -1;
    }
  }

  // Once a regular file is back, lines reach it again and a later refusal is said again.
  std::filesystem::remove_all(path);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  log_line("[ui] back");
  EXPECT_EQ(read_file(path), "[ui] back\n");
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  log_line("[ui] refused again");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(
      ::testing::internal::GetCapturedStderr(),
      "[log] " + path.string() + " is not a regular file; log lines go to standard output only\n");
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
