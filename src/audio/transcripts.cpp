#include "audio/transcripts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "audio/listening_status.h"
#include "core/app_state.h"
#include "core/disk_failure.h"
#include "core/log.h"
#include "core/page_events.h"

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

namespace {

// Why lines are being lost: the step that failed and the system's error number.
struct Failure {
  enum class Step { MakeFolder, Open, Write, Flush } step;
  int code;
  bool operator==(const Failure&) const = default;
};

// The failure told last; a saved line clears it. Guarded by TRANSCRIPT_FILE_LOCK.
std::optional<Failure> g_told_failure;

std::string system_text(int code) { return std::system_category().message(code); }

// For a folder that does not exist: the error of the nearest folder above it that does, when
// that one takes no new entries (so the folder could not have been made), else 0.
int missing_folder_cause(const std::filesystem::path& dir) {
  for (std::filesystem::path p = dir.parent_path();; p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.empty() ? "." : p.c_str(), &st) == 0) {
      return ::faccessat(AT_FDCWD, p.empty() ? "." : p.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
    }
    if (p.empty() || p == p.parent_path()) return 0;
  }
}

// Appends the line; the failure that lost it, if it is one to tell.
struct Outcome {
  bool saved = false;
  std::optional<Failure> failure;
};

Outcome write_line(const std::filesystem::path& dir, const std::filesystem::path& path,
                   std::string_view line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    int code = errno;
    if (code == ENOENT) {
      code = missing_folder_cause(dir);
      if (code == 0) return {};  // deleted: lost quietly until the folder is back
      return {false, Failure{Failure::Step::MakeFolder, code}};
    }
    return {false, Failure{Failure::Step::Open, code}};
  }
  // A line that is not saved whole is taken out again: a write that breaks off (a full disk
  // takes what fits) must not leave a piece for the next line to run on from.
  struct stat before {};
  const bool sized = ::fstat(fd, &before) == 0;
  size_t done = 0;
  const auto undo = [&] {
    if (done == 0) return;
    if (sized && ::ftruncate(fd, before.st_size) == 0) return;
    // It stays: ended, at least, so that the next line starts a line of its own.
    (void)::write(fd, "\n", 1);
  };
  std::optional<Failure> failure;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = Failure{Failure::Step::Write, errno};
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (failure) undo();
  int flushed = 0;
  while ((flushed = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  if (flushed != 0 && !failure) {
    failure = Failure{Failure::Step::Flush, errno};
    undo();
  }
  ::close(fd);
  return {!failure, failure};
}

// The user's text for a failure: Chinese where the cause is a common one, else the system's.
std::string user_text(const Failure& f, const std::string& file_name) {
  if (f.step == Failure::Step::Open && f.code == EISDIR) {
    return fmt::format("无法保存记录: {} 是一个文件夹", file_name);
  }
  return fmt::format("无法保存记录: {}",
                     disk_failure_text_or(f.code, "记录目录", system_text(f.code)));
}

std::string log_text(const Failure& f, const std::filesystem::path& path) {
  if (f.step == Failure::Step::MakeFolder) {
    return fmt::format(
        "[transcript] No folder {} and none can be made: {}; transcript lines are lost until it "
        "works",
        path.parent_path().string(), system_text(f.code));
  }
  const char* step = f.step == Failure::Step::Open    ? "open"
                     : f.step == Failure::Step::Write ? "write"
                                                      : "flush";
  return fmt::format("[transcript] Cannot {} {}: {}; transcript lines are lost until it works",
                     step, path.string(), system_text(f.code));
}

AppHandlePtr page() {
  const AppHandlePtr* app = APP_HANDLE.get();
  return app != nullptr ? *app : nullptr;
}

}  // namespace

void append_transcript_line_in(const std::filesystem::path* dir, std::string_view line) {
  if (!dir) return;
  // The date of the moment of writing picks the file, so a line after midnight starts the new day.
  const std::string file_name = transcript_file_name(local_now());
  const std::filesystem::path path = *dir / file_name;

  std::optional<Failure> to_tell;
  bool restored = false;
  {
    std::lock_guard lock(TRANSCRIPT_FILE_LOCK);
    const Outcome outcome = write_line(*dir, path, line);
    if (outcome.saved) {
      restored = g_told_failure.has_value();
      g_told_failure.reset();
    } else if (outcome.failure && outcome.failure != g_told_failure) {
      g_told_failure = outcome.failure;
      to_tell = outcome.failure;
    }
    // The page is told under the lock, so that a failure and the save after it reach it in their
    // order; the event is only queued.
    if (to_tell) tell_transcript_status(page(), "lost", user_text(*to_tell, file_name));
    if (restored) tell_transcript_status(page(), "restored", TRANSCRIPT_RESTORED_MESSAGE);
  }
  // Logged outside the lock: the log writes a file.
  if (to_tell) log_line(log_text(*to_tell, path));
  if (restored) log_line("[transcript] Lines are saved again in " + path.string());
}

}  // namespace velamor
