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
std::atomic<Refusal> g_last_refusal{Refusal::None};

void note_refusal(Refusal r, const std::filesystem::path& path) {
  if (g_last_refusal.exchange(r) == r || r == Refusal::None) return;
  print_line(stderr, "[log] " + path.string() + " " + refusal_text(r) +
                         "; log lines go to standard output only");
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
  g_last_refusal.store(Refusal::None);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return {fd, static_cast<unsigned long long>(st.st_size)};
}

// One write per line, so lines of different threads do not interleave.
void put_line(std::FILE* stream, std::string text) {
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void append_hex(std::string& out, unsigned value, int digits) {
  static constexpr char HEX[] = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out.push_back(HEX[(value >> shift) & 0xF]);
}

}  // namespace

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = [&](size_t k) {
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
    };
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      append_hex(out, c, 2);
    } else if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
      // U+0080..U+009F, among them NEL, which some readers take for a line break.
      out += "\\u00";
      append_hex(out, next(1), 2);
      i += 1;
    } else if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
      out += next(2) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void print_line(std::FILE* stream, std::string_view line) noexcept {
  try {
    put_line(stream, escape_control_characters(line));
  } catch (...) {
    // Out of memory: the line is lost, the caller goes on.
  }
}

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

void log_line(std::string_view raw) {
  const std::string line = escape_control_characters(raw);
  put_line(stdout, line);

  const std::string file_text = log_file_text(line);
  const std::filesystem::path path = log_file_path();
  const OpenLog log = open_log_file(path);
  if (log.fd < 0) return;
  // The limit holds after the write: a line that does not fit any more starts the file afresh.
  if (log.size + file_text.size() > LOG_FILE_MAX_BYTES) (void)::ftruncate(log.fd, 0);
  write_all(log.fd, file_text);
  ::close(log.fd);
}

void log_sentence_line(std::string_view line) noexcept { print_line(stdout, line); }

void log_error_line(std::string_view line) {
  log_line(line);
  print_line(stderr, line);
}

}  // namespace velamor
