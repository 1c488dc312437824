#include "audio/transcripts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/app_state.h"

namespace velamor {

std::mutex TRANSCRIPT_FILE_LOCK;

namespace {

std::tm local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

std::string format_tm(const char* format, const std::tm& local) {
  char text[64];
  const size_t n = std::strftime(text, sizeof text, format, &local);
  return std::string(text, n);
}

}  // namespace

std::string local_clock_time() { return format_tm("%H:%M:%S", local_now()); }

std::string recognition_line(const std::string& time, uint64_t id, const std::string& language,
                             const std::string& text) {
  return fmt::format("[{}] #{} ({}) {}\n", time, id, language, text);
}

std::string translation_line(const std::string& time, uint64_t id, const std::string& target,
                             const std::string& translation) {
  return fmt::format("[{}] #{} \u2192 ({}) {}\n", time, id, target, translation);
}

std::string transcript_file_name(const std::tm& local) {
  return fmt::format("transcript-{}.txt", format_tm("%Y-%m-%d", local));
}

void append_transcript_entry(uint64_t id, const std::string& language, const std::string& text) {
  append_transcript_line(recognition_line(local_clock_time(), id, language, text));
}

void append_transcript_line(std::string_view line) {
  append_transcript_line_in(TRANSCRIPTS_DIR.get(), line);
}

void append_transcript_line_in(const std::filesystem::path* dir, std::string_view line) {
  if (!dir) return;
  // The date of the moment of writing picks the file, so a line after midnight starts the new day.
  const std::filesystem::path path = *dir / transcript_file_name(local_now());

  std::lock_guard lock(TRANSCRIPT_FILE_LOCK);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
  while (::fsync(fd) != 0 && errno == EINTR) {
  }
  ::close(fd);
}

}  // namespace velamor
