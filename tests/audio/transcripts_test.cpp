#include "audio/transcripts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "core/app_state.h"
#include "core/page_events.h"
#include "support/recording_app_handle.h"
#include "support/small_disk.h"
#include "support/test_env.h"

namespace velamor {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::ScopedFileModesApply;
using testing::TempDir;
using testing::write_file;

std::tm today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

// The directory stays for the whole process: TRANSCRIPTS_DIR is stored once.
const std::filesystem::path& transcripts_dir() {
  static TempDir dir("velamor-transcripts");
  return dir.path();
}

// "HH:MM:SS" with two digits each.
bool is_clock_time(const std::string& t) {
  if (t.size() != 8 || t[2] != ':' || t[5] != ':') return false;
  for (size_t i : {0, 1, 3, 4, 6, 7}) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return t.substr(0, 2) < "24" && t[3] < '6' && t[6] <= '6';
}

// The day's file, with the directory stored first if no test of this process has stored it yet:
// each test also runs alone.
std::filesystem::path todays_file() {
  if (!TRANSCRIPTS_DIR.is_set()) TRANSCRIPTS_DIR.set(transcripts_dir());
  return transcripts_dir() / transcript_file_name(today());
}

TEST(TranscriptFiles, NothingIsWrittenBeforeTheDirectoryIsStored) {
  ASSERT_FALSE(TRANSCRIPTS_DIR.is_set());
  append_transcript_line("[00:00:00] #1 (en) lost\n");  // no directory: silently dropped
  append_transcript_line_in(nullptr, "lost too\n");
  TRANSCRIPTS_DIR.set(transcripts_dir());
  EXPECT_FALSE(std::filesystem::exists(todays_file()));
}

TEST(TranscriptFiles, LineFormatsByteForByte) {
  EXPECT_EQ(recognition_line("14:03:27", 12, "zh", "今天开会"), "[14:03:27] #12 (zh) 今天开会\n");
  EXPECT_EQ(translation_line("14:03:29", 12, "eng_Latn", "Meeting today"),
            "[14:03:29] #12 \xE2\x86\x92 (eng_Latn) Meeting today\n");
  // Texts are written as they are, nothing escaped.
  EXPECT_EQ(recognition_line("01:02:03", 18446744073709551615ull, "", "a\"b\\c"),
            "[01:02:03] #18446744073709551615 () a\"b\\c\n");
}

TEST(TranscriptFiles, DayFileNameAndClock) {
  std::tm day{};
  day.tm_year = 2026 - 1900;
  day.tm_mon = 2;
  day.tm_mday = 7;
  EXPECT_EQ(transcript_file_name(day), "transcript-2026-03-07.txt");
  EXPECT_TRUE(is_clock_time(local_clock_time())) << local_clock_time();
}

TEST(TranscriptFiles, AppendCreatesWithMode0666AndThenAppends) {
  std::filesystem::remove(todays_file());
  ASSERT_TRUE(TRANSCRIPTS_DIR.is_set());
  const mode_t old_mask = umask(0);
  append_transcript_entry(12, "zh", "今天开会");
  umask(old_mask);
  struct stat st {};
  ASSERT_EQ(stat(todays_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  append_transcript_line(translation_line("14:03:29", 12, "eng_Latn", "Meeting today"));
  const std::string content = read_file(todays_file());
  std::istringstream lines(content);
  std::string first, second, rest;
  std::getline(lines, first);
  std::getline(lines, second);
  ASSERT_GT(first.size(), 11u);
  EXPECT_EQ(first.front(), '[');
  EXPECT_TRUE(is_clock_time(first.substr(1, 8))) << first;
  EXPECT_EQ(first.substr(9), "] #12 (zh) 今天开会");
  EXPECT_EQ(second, "[14:03:29] #12 \xE2\x86\x92 (eng_Latn) Meeting today");
  EXPECT_FALSE(std::getline(lines, rest));
  EXPECT_EQ(content.back(), '\n');
}

TEST(TranscriptFiles, AnEarlierRunsLinesAreKept) {
  write_file(todays_file(), "[09:00:00] #1 (en) from an earlier run\n");
  append_transcript_line("[09:00:05] #2 (en) this run\n");
  EXPECT_EQ(read_file(todays_file()),
            "[09:00:00] #1 (en) from an earlier run\n[09:00:05] #2 (en) this run\n");
}

// The page hears of lost lines through this handle.
const testing::RecordingAppHandle& page() {
  static const auto app = [] {
    auto handle = std::make_shared<testing::RecordingAppHandle>();
    APP_HANDLE.set(handle);
    return handle;
  }();
  return *app;
}

// The page's notices of one status: "lost" (lines are lost, why) or "restored".
std::vector<std::string> notices(const std::string& status = "lost") {
  std::vector<std::string> out;
  for (const auto& e : page().events_named(TRANSCRIPT_ERROR_EVENT)) {
    const auto payload = nlohmann::json::parse(e.payload);
    if (payload.at("status") == status) out.push_back(payload.at("message").get<std::string>());
  }
  return out;
}

constexpr const char* SAVED_AGAIN = "[transcript] Lines are saved again in ";

// The lines that name `tag` in the text, without those that say lines are saved again.
std::vector<std::string> lines_with(const std::string& text, const std::string& tag) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(tag, 0) == 0 && line.rfind(SAVED_AGAIN, 0) != 0) out.push_back(line);
  }
  return out;
}

// One saved line, so that the failure told last counts as past.
void save_a_line() {
  TempDir ok("velamor-transcripts-ok");
  const fs::path dir = ok.path();
  append_transcript_line_in(&dir, "saved\n");
}

TEST(TranscriptFiles, AMissingDirectoryLosesLinesUntilItReturns) {
  TempDir scratch("velamor-transcripts-gone");
  const std::filesystem::path dir = scratch.path() / "transcripts";
  const size_t told = notices().size();
  ::testing::internal::CaptureStdout();
  append_transcript_line_in(&dir, "lost\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "a deleted folder is not told";
  EXPECT_EQ(notices().size(), told);
  EXPECT_FALSE(std::filesystem::exists(dir));  // the directory is not created here
  std::filesystem::create_directory(dir);
  append_transcript_line_in(&dir, "kept\n");
  EXPECT_EQ(read_file(dir / transcript_file_name(today())), "kept\n");
}

// Lines that cannot be saved are told once per cause, however many are lost: one log line and
// one notice for the page.
TEST(TranscriptFiles, LostLinesAreToldOncePerCause) {
  const std::string day_file = transcript_file_name(today());
  struct Case {
    const char* name;
    // Breaks the data folder; gives the transcripts folder.
    std::function<fs::path(const fs::path& data)> break_it;
    std::string notice;
    std::string logged;  // the system's text in the log line
    std::string names;   // what the log line names
  };
  const Case cases[] = {
      {"today's file replaced by a folder",
       [&](const fs::path& data) {
         fs::create_directories(data / "transcripts" / day_file);
         return data / "transcripts";
       },
       "无法保存记录: " + day_file + " 是一个文件夹", "Is a directory", day_file},
      {"read-only transcripts folder",
       [](const fs::path& data) {
         fs::create_directories(data / "transcripts");
         ::chmod((data / "transcripts").c_str(), 0555);
         return data / "transcripts";
       },
       "无法保存记录: 记录目录没有写入权限", "Permission denied", day_file},
      {"read-only today's file",
       [&](const fs::path& data) {
         write_file(data / "transcripts" / day_file, "[08:00:00] #1 (en) earlier\n");
         ::chmod((data / "transcripts" / day_file).c_str(), 0444);
         return data / "transcripts";
       },
       "无法保存记录: 记录目录没有写入权限", "Permission denied", day_file},
      // The transcripts folder could not be made at start-up.
      {"read-only data folder",
       [](const fs::path& data) {
         ::chmod(data.c_str(), 0555);
         return data / "transcripts";
       },
       "无法保存记录: 记录目录没有写入权限", "Permission denied", "No folder "},
  };
  for (const Case& c : cases) {
    TempDir scratch("velamor-transcripts-broken");
    ScopedEnv tmp("TMPDIR", scratch.path().string());
    const fs::path data = scratch.path() / "data";
    fs::create_directories(data);
    save_a_line();
    const size_t told = notices().size();
    std::string printed;
    {
      ScopedFileModesApply modes;
      const fs::path dir = c.break_it(data);
      ::testing::internal::CaptureStdout();
      for (int id = 1; id <= 3; ++id) {
        append_transcript_line_in(&dir, recognition_line("10:00:00", id, "en", "lost"));
      }
      printed = ::testing::internal::GetCapturedStdout();
    }

    const auto logged = lines_with(printed, "[transcript] ");
    ASSERT_EQ(logged.size(), 1u) << c.name << "\n" << printed;
    EXPECT_NE(logged[0].find(c.logged), std::string::npos) << c.name << ": " << logged[0];
    EXPECT_NE(logged[0].find(c.names), std::string::npos) << c.name << ": " << logged[0];
    EXPECT_EQ(lines_with(read_file(scratch.path() / "sonterra.log"), "[transcript] "), logged)
        << c.name;
    const auto now_told = notices();
    ASSERT_EQ(now_told.size(), told + 1) << c.name;
    EXPECT_EQ(now_told.back(), c.notice) << c.name;

    // Nothing of the lost lines got anywhere.
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
      if (entry.is_regular_file()) {
        EXPECT_EQ(read_file(entry.path()).find("lost"), std::string::npos) << c.name;
      }
    }
    ::chmod(data.c_str(), 0755);
    if (fs::exists(data / "transcripts")) ::chmod((data / "transcripts").c_str(), 0755);
  }
}

// On a full disk a line is saved whole or not at all: what fitted of it is taken out again, the
// user is told in Chinese, and once there is room the next line starts a line of its own.
TEST(TranscriptFiles, ALineCutShortByAFullDiskIsTakenOutAgain) {
  TempDir scratch("velamor-transcripts-full");
  ScopedEnv tmp("TMPDIR", scratch.path().string());
  testing::SmallDisk disk(scratch.path() / "transcripts", 64 * 1024);
  if (!disk.ok()) GTEST_SKIP() << disk.error();
  const fs::path dir = disk.dir();
  const fs::path day_file = dir / transcript_file_name(today());
  // Today's file ends inside a page, so that a long line fits only in part.
  const std::string earlier = recognition_line("01:51:00", 1, "sr", std::string(3000, 'A'));
  append_transcript_line_in(&dir, earlier);
  ASSERT_EQ(read_file(day_file), earlier);
  save_a_line();
  const size_t told = notices().size();
  const fs::path filler = disk.fill();
  ASSERT_EQ(disk.free_bytes(), 0u);

  ::testing::internal::CaptureStdout();
  append_transcript_line_in(&dir, recognition_line("01:51:14", 2, "sr", std::string(3000, 'B')));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(fs::file_size(day_file), earlier.size()) << "nothing of the cut line stays";
  EXPECT_TRUE(read_file(day_file) == earlier);
  const auto logged = lines_with(printed, "[transcript] ");
  ASSERT_EQ(logged.size(), 1u) << printed;
  EXPECT_NE(logged[0].find("No space left on device"), std::string::npos) << logged[0];
  const auto now_told = notices();
  ASSERT_EQ(now_told.size(), told + 1);
  EXPECT_EQ(now_told.back(), "无法保存记录: 记录目录所在的磁盘空间不足");

  fs::remove(filler);
  const std::string next = recognition_line("01:51:23", 3, "sr", "B");
  append_transcript_line_in(&dir, next);
  EXPECT_TRUE(read_file(day_file) == earlier + next) << "the next line stands on its own";
}

// A read-only disk under the transcripts folder is named as such.
TEST(TranscriptFiles, AReadOnlyDiskIsNamed) {
  TempDir scratch("velamor-transcripts-read-only");
  ScopedEnv tmp("TMPDIR", scratch.path().string());
  testing::SmallDisk disk(scratch.path() / "transcripts", 64 * 1024);
  if (!disk.ok()) GTEST_SKIP() << disk.error();
  const fs::path dir = disk.dir();
  ASSERT_TRUE(disk.set_read_only(true));
  save_a_line();
  const size_t told = notices().size();
  ::testing::internal::CaptureStdout();
  append_transcript_line_in(&dir, "lost\n");
  ::testing::internal::GetCapturedStdout();
  const auto now_told = notices();
  ASSERT_EQ(now_told.size(), told + 1);
  EXPECT_EQ(now_told.back(), "无法保存记录: 记录目录所在的磁盘为只读");
  EXPECT_TRUE(disk.set_read_only(false));
}

// A cause is told again once a line was saved in between, and a new cause at once.
TEST(TranscriptFiles, ACauseIsToldAgainAfterALineWasSaved) {
  TempDir scratch("velamor-transcripts-again");
  ScopedEnv tmp("TMPDIR", scratch.path().string());
  const fs::path dir = scratch.path() / "transcripts";
  const fs::path day_file = dir / transcript_file_name(today());
  fs::create_directories(dir);
  save_a_line();
  const size_t told = notices().size();
  ScopedFileModesApply modes;

  const size_t restored = notices("restored").size();
  ::testing::internal::CaptureStdout();
  fs::create_directory(day_file);
  append_transcript_line_in(&dir, "lost 1\n");  // told
  append_transcript_line_in(&dir, "lost 2\n");
  fs::remove(day_file);
  append_transcript_line_in(&dir, "saved 3\n");
  fs::remove(day_file);
  fs::create_directory(day_file);
  append_transcript_line_in(&dir, "lost 4\n");  // told again: a line was saved meanwhile
  fs::remove(day_file);
  ::chmod(dir.c_str(), 0555);
  append_transcript_line_in(&dir, "lost 5\n");  // another cause: told at once
  append_transcript_line_in(&dir, "lost 6\n");
  ::chmod(dir.c_str(), 0755);
  const std::string printed = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(lines_with(printed, "[transcript] ").size(), 3u) << printed;
  const auto now_told = notices();
  ASSERT_EQ(now_told.size(), told + 3);
  EXPECT_EQ(now_told[told], now_told[told + 1]);
  EXPECT_EQ(now_told[told + 2], "无法保存记录: 记录目录没有写入权限");
  // The save between them is told too, once: the page's mark of lost lines goes.
  EXPECT_NE(printed.find(SAVED_AGAIN + dir.string()), std::string::npos) << printed;
  EXPECT_EQ(printed.find(SAVED_AGAIN), printed.rfind(SAVED_AGAIN)) << printed;
  const auto now_restored = notices("restored");
  ASSERT_EQ(now_restored.size(), restored + 1);
  EXPECT_EQ(now_restored.back(), "记录已恢复保存");
  std::vector<std::string> order;
  for (const auto& e : page().events_named(TRANSCRIPT_ERROR_EVENT)) {
    order.push_back(nlohmann::json::parse(e.payload).at("status").get<std::string>());
  }
  ASSERT_GE(order.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(order.end() - 4, order.end()),
            (std::vector<std::string>{"lost", "restored", "lost", "lost"}));
}

TEST(TranscriptFiles, ConcurrentWritersNeverMixALine) {
  TempDir scratch("velamor-transcripts-concurrent");
  const std::filesystem::path dir = scratch.path();
  constexpr int THREADS = 6;
  constexpr int LINES = 40;
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t) {
    writers.emplace_back([t, &dir] {
      // Long lines, so that one write could be split without the lock.
      const std::string body(5000, static_cast<char>('a' + t));
      for (int i = 0; i < LINES; ++i) {
        append_transcript_line_in(&dir, translation_line("12:00:00", static_cast<uint64_t>(t),
                                                         "zho_Hans", body + std::to_string(i)));
      }
    });
  }
  for (auto& w : writers) w.join();

  std::istringstream lines(read_file(dir / transcript_file_name(today())));
  std::string line;
  std::vector<std::set<int>> seen(THREADS);
  int count = 0;
  const std::string arrow = "\xE2\x86\x92";
  while (std::getline(lines, line)) {
    // "[12:00:00] #<t> → (zho_Hans) <5000 × letter of t><i>"
    const std::string head_start = "[12:00:00] #";
    ASSERT_EQ(line.compare(0, head_start.size(), head_start), 0) << line.substr(0, 80);
    const int t = line[head_start.size()] - '0';
    ASSERT_TRUE(t >= 0 && t < THREADS) << line.substr(0, 80);
    const std::string head = head_start + std::to_string(t) + " " + arrow + " (zho_Hans) ";
    ASSERT_EQ(line.compare(0, head.size(), head), 0) << line.substr(0, 80);
    const std::string body = line.substr(head.size());
    ASSERT_GT(body.size(), 5000u);
    ASSERT_EQ(body.find_first_not_of(static_cast<char>('a' + t)), 5000u) << line.substr(0, 80);
    const std::string index = body.substr(5000);
    ASSERT_EQ(index.find_first_not_of("0123456789"), std::string::npos) << index;
    seen[static_cast<size_t>(t)].insert(std::stoi(index));
    ++count;
  }
  EXPECT_EQ(count, THREADS * LINES);
  for (const auto& s : seen) EXPECT_EQ(s.size(), static_cast<size_t>(LINES));
}

}  // namespace
}  // namespace velamor
