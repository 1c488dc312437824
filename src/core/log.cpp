#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "core/env.h"
#include "core/utf8.h"

namespace velamor {
namespace {

// Previews, finals and per-sentence translations are printed but kept off the file.
bool kept_off_file(std::string_view line) {
  for (std::string_view marker : {"Final id=", "preview id=", "[translate] id="}) {
    if (line.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

void write_all(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

// Why the file at the log's name is not written. The name sits in a folder that everyone may
// write to, so whatever is found there may have been put there by someone else.
enum class Refusal { None, Symlink, NotRegular, Linked };

const char* refusal_text(Refusal r) {
  switch (r) {
    case Refusal::Symlink:
      return "is a symbolic link";
    case Refusal::NotRegular:
      return "is not a regular file";
    case Refusal::Linked:
      return "has another hard link";
    case Refusal::None:
      break;
  }
  return "";
}

// The reason last reported on standard error, so a lasting one is said once, not per line.
std::atomic<Refusal> last_refusal{Refusal::None};

void note_refusal(Refusal r, const std::filesystem::path& path) {
  if (last_refusal.exchange(r) == r || r == Refusal::None) return;
  const std::string text =
      "[log] " + path.string() + " " + refusal_text(r) + "; log lines go to standard output only\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

struct OpenLog {
  int fd = -1;
  unsigned long long size = 0;
};

// The log file opened for appending, or fd -1. Never blocks: a FIFO at the name without a reader
// fails the open at once, and one with a reader is refused by its type.
OpenLog open_log_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) {
    if (errno == ELOOP) note_refusal(Refusal::Symlink, path);
    if (errno == ENXIO || errno == EISDIR) note_refusal(Refusal::NotRegular, path);
    return {};
  }
  struct stat st {};
  Refusal refusal = Refusal::None;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    refusal = Refusal::NotRegular;
  } else if (st.st_nlink > 1) {
    refusal = Refusal::Linked;  // starting it afresh would empty the other name's file too
  }
  if (refusal != Refusal::None) {
    ::close(fd);
    note_refusal(refusal, path);
    return {};
  }
  last_refusal.store(Refusal::None);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return {fd, static_cast<unsigned long long>(st.st_size)};
}

}  // namespace

std::filesystem::path log_file_path() { return temp_dir() / "sonterra.log"; }

std::string log_file_text(std::string_view line) {
  if (line.size() + 1 <= LOG_LINE_MAX_BYTES) {
    std::string text(line);
    text.push_back('\n');
    return text;
  }
  const std::string note = " [line cut: " + std::to_string(line.size()) + " bytes]\n";
  const size_t keep = utf8_char_start(line, LOG_LINE_MAX_BYTES - note.size());
  std::string text(line.substr(0, keep));
  text += note;
  return text;
}

void log_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  // One write per line, so lines of different threads do not interleave.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);

  if (kept_off_file(line)) return;

  const std::string file_text = log_file_text(line);
  const std::filesystem::path path = log_file_path();
  const OpenLog log = open_log_file(path);
  if (log.fd < 0) return;
  // The limit holds after the write: a line that does not fit any more starts the file afresh.
  if (log.size + file_text.size() > LOG_FILE_MAX_BYTES) (void)::ftruncate(log.fd, 0);
  write_all(log.fd, file_text);
  ::close(log.fd);
}

}  // namespace velamor
