#include "audio/transcripts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <sstream>
#include <thread>

#include "core/app_state.h"
#include "support/test_env.h"

namespace velamor {
namespace {

using testing::read_file;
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

std::filesystem::path todays_file() { return transcripts_dir() / transcript_file_name(today()); }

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
  ASSERT_TRUE(TRANSCRIPTS_DIR.is_set());
  std::filesystem::remove(todays_file());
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

TEST(TranscriptFiles, AMissingDirectoryLosesLinesUntilItReturns) {
  TempDir scratch("velamor-transcripts-gone");
  const std::filesystem::path dir = scratch.path() / "transcripts";
  append_transcript_line_in(&dir, "lost\n");
  EXPECT_FALSE(std::filesystem::exists(dir));  // the directory is not created here
  std::filesystem::create_directory(dir);
  append_transcript_line_in(&dir, "kept\n");
  EXPECT_EQ(read_file(dir / transcript_file_name(today())), "kept\n");
}

TEST(TranscriptFiles, ConcurrentWritersNeverMixALine) {
  TempDir scratch("velamor-transcripts-concurrent");
  const std::filesystem::path dir = scratch.path();
  constexpr int kThreads = 6;
  constexpr int kLines = 40;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &dir] {
      // Long lines, so that one write could be split without the lock.
      const std::string body(5000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        append_transcript_line_in(&dir, translation_line("12:00:00", static_cast<uint64_t>(t),
                                                         "zho_Hans", body + std::to_string(i)));
      }
    });
  }
  for (auto& w : writers) w.join();

  std::istringstream lines(read_file(dir / transcript_file_name(today())));
  std::string line;
  std::vector<std::set<int>> seen(kThreads);
  int count = 0;
  const std::string arrow = "\xE2\x86\x92";
  while (std::getline(lines, line)) {
    // "[12:00:00] #<t> → (zho_Hans) <5000 × letter of t><i>"
    const std::string head_start = "[12:00:00] #";
    ASSERT_EQ(line.compare(0, head_start.size(), head_start), 0) << line.substr(0, 80);
    const int t = line[head_start.size()] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 80);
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
  EXPECT_EQ(count, kThreads * kLines);
  for (const auto& s : seen) EXPECT_EQ(s.size(), static_cast<size_t>(kLines));
}

}  // namespace
}  // namespace velamor
