#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <system_error>

#include "core/env.h"

namespace velamor {
namespace {

// Previews, finals and per-sentence translations are printed but kept off the file.
bool kept_off_file(std::string_view line) {
  for (std::string_view marker : {"Final id=", "preview id=", "[translate] id="}) {
    if (line.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

void write_all(int fd, const std::string& text) {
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

}  // namespace

std::filesystem::path log_file_path() { return temp_dir() / "sonterra.log"; }

void log_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  // One write per line, so lines of different threads do not interleave.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);

  if (kept_off_file(line)) return;

  const std::filesystem::path path = log_file_path();
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > LOG_FILE_MAX_BYTES) std::filesystem::remove(path, ec);

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  write_all(fd, text);
  ::close(fd);
}

}  // namespace velamor
