/*
 * Runs one HTTP GET into a temporary file. The response passes three checks in turn: the status,
 * an optional content-type test and the announced sizes. Only then is the file created, and the
 * body is copied through a single buffer. On success, fetch_to_part_file hands back the file still
 * open. A read, write, size or check failure removes the file. PartFile owns one descriptor, and
 * moving it passes ownership on.
 */
#include "store/fetch_to_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <system_error>
#include <vector>

namespace velamor {
namespace {

// The generic category gives the portable strerror-style text for an errno value.
std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The error of the call that just failed, with its number.
Err errno_error() {
  // Saved first, because building the message text could itself change errno.
  const int code = errno;
  return Err{errno_text(code), code};
}

}  // namespace

Result<PartFile> PartFile::create(const std::filesystem::path& path) {
  int fd;
  do {
    // Retried when a signal interrupts the open; O_CLOEXEC keeps the descriptor out of child
    // processes.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno_error();
  return PartFile(fd);
}

// The source is left holding -1, so its destructor closes nothing.
PartFile::PartFile(PartFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

PartFile& PartFile::operator=(PartFile&& other) noexcept {
  if (this != &other) {
    // The self-check stops a self-move from closing the descriptor it would then keep.
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

PartFile::~PartFile() { close(); }

Result<> PartFile::write_all(const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    // A short write only advances `done`, and the loop writes the rest.
    ssize_t n = ::write(fd_, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    done += static_cast<size_t>(n);
  }
  return success();
}

Result<> PartFile::full_sync() {
  int rc;
  do {
    rc = ::fsync(fd_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno_error();
  return success();
}

void PartFile::close() {
  if (fd_ >= 0) ::close(fd_);
  // Reset after closing, so a second close or the destructor never closes a reused descriptor
  // number.
  fd_ = -1;
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

std::optional<uint64_t> parse_content_length(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::string_view text = *header;
  // Only one leading "+" is accepted, and "+" alone is empty and gives nullopt.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Overflow guard. With value 1844674407370955161, digit 5 still fits (giving UINT64_MAX), but
    // digit 6 exceeds (UINT64_MAX-6)/10 = 1844674407370955160 and yields nullopt.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<uint64_t> announced_body_sizes(const net::HttpResponse& response) {
  std::vector<uint64_t> sizes;
  // A transfer coding frames the body itself and overrides any Content-Length.
  if (!response.header("transfer-encoding")) {
    if (auto length = parse_content_length(response.header("content-length"))) {
      sizes.push_back(*length);
    }
  }
  // Both sizes may be listed, and the body must then match each of them.
  if (auto linked = parse_content_length(response.header_in_chain(LINKED_SIZE_HEADER))) {
    sizes.push_back(*linked);
  }
  return sizes;
}

std::string media_type(std::string_view content_type) {
  // Example: " Text/HTML ; charset=utf-8" becomes "text/html".
  content_type = content_type.substr(0, content_type.find(';'));
  while (!content_type.empty() && (content_type.front() == ' ' || content_type.front() == '\t')) {
    content_type.remove_prefix(1);
  }
  while (!content_type.empty() && (content_type.back() == ' ' || content_type.back() == '\t')) {
    content_type.remove_suffix(1);
  }
  std::string lower;
  for (char c : content_type) {
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return lower;
}

bool is_web_page_content_type(const std::optional<std::string>& content_type) {
  if (!content_type) return false;
  const std::string type = media_type(*content_type);
  return type == "text/html" || type == "application/xhtml+xml";
}

bool is_text_content_type(const std::optional<std::string>& content_type) {
  if (!content_type) return false;
  // rfind at position 0 is a prefix test for "text/".
  return is_web_page_content_type(content_type) || media_type(*content_type).rfind("text/", 0) == 0;
}

FetchResult fetch_to_part_file(const FetchAttempt& attempt,
                               const std::function<void(const net::HttpResponse&)>& on_response,
                               const std::function<void(uint64_t)>& on_written) {
  FetchResult result;
  // A copy is made so that the low-speed fields always override whatever the caller set there.
  net::ClientOptions options = attempt.client;
  options.low_speed_bytes = DOWNLOAD_LOW_SPEED_BYTES;
  options.low_speed_window = DOWNLOAD_LOW_SPEED_WINDOW;
  net::HttpClient client(options);
  auto response = client.get(attempt.url, {{"user-agent", attempt.user_agent}});
  if (!response) {
    result.outcome = FetchResult::Outcome::RequestFailed;
    result.error = response.error();
    return result;
  }
  net::HttpResponse& body = response.value();
  result.status = body.status();
  // A non-2xx response creates no file and leaves the body unread.
  if (result.status < 200 || result.status > 299) {
    result.outcome = FetchResult::Outcome::BadStatus;
    return result;
  }
  if (attempt.accept_content_type && !attempt.accept_content_type(body.header("content-type"))) {
    result.outcome = FetchResult::Outcome::Rejected;
    result.error = "content type " + body.header("content-type").value_or("(none)");
    return result;
  }
  // Taken before the copy, from the headers of the final response and of its redirect chain.
  const std::vector<uint64_t> announced = announced_body_sizes(body);
  auto file = PartFile::create(attempt.temp_path);
  if (!file) {
    result.outcome = FetchResult::Outcome::CreateFailed;
    result.error = file.error();
    result.system_error = file.system_error();
    return result;
  }
  PartFile out = std::move(file).value();
  // After the create: truncating a large leftover file can take a while, and progress timing
  // starts with the copy.
  if (on_response) on_response(body);

  std::vector<char> buffer(attempt.buffer_size);
  for (;;) {
    auto got = body.read(buffer.data(), buffer.size());
    if (!got) {
      result.outcome = FetchResult::Outcome::ReadFailed;
      result.error = got.error();
      // The file is removed by name, and `out` closes the descriptor when the function returns.
      remove_quietly(attempt.temp_path);
      return result;
    }
    // A read of zero bytes marks the end of the body.
    if (*got == 0) break;
    if (auto written = out.write_all(buffer.data(), *got); !written) {
      result.outcome = FetchResult::Outcome::WriteFailed;
      result.error = written.error();
      result.system_error = written.system_error();
      remove_quietly(attempt.temp_path);
      return result;
    }
    result.bytes += *got;
    if (on_written) on_written(result.bytes);
  }
  // Example: with Content-Length 1000 and a 900-byte body, the attempt fails with "body of 900
  // bytes, the host announced 1000".
  for (uint64_t size : announced) {
    if (size == result.bytes) continue;
    // A body cut short without a transport error (no length framing of its own).
    result.outcome = FetchResult::Outcome::ReadFailed;
    result.error = fmt::format("body of {} bytes, the host announced {}", result.bytes, size);
    remove_quietly(attempt.temp_path);
    return result;
  }
  // The file is checked by path while still open and unsynced; bytes already written are visible
  // to readers.
  if (attempt.check_file) {
    if (auto checked = attempt.check_file(attempt.temp_path); !checked) {
      result.outcome = FetchResult::Outcome::Rejected;
      result.error = checked.error();
      remove_quietly(attempt.temp_path);
      return result;
    }
  }
  result.outcome = FetchResult::Outcome::Written;
  // Handed back open, so the caller can sync and close it before renaming.
  result.file = std::move(out);
  return result;
}

}  // namespace velamor
