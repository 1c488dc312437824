// One download attempt: GET a URL and copy a successful response's body into a temporary
// file, piece by piece through one buffer. Both model downloaders build on it and decide
// themselves what to do with the finished file. Thread-safe: nothing is shared between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "net/http_client.h"

namespace velamor {

// A file open for writing that closes itself.
class PartFile {
 public:
  // Creates or truncates the file (permission bits 0666 before the umask).
  static Result<PartFile> create(const std::filesystem::path& path);

  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&& other) noexcept;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile();

  // Writes every byte, repeating writes cut short or interrupted by a signal.
  Result<> write_all(const char* data, size_t size);
  // Flushes the file's data to the storage device.
  Result<> full_sync();
  void close();

 private:
  explicit PartFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A model download attempt that moves fewer than this many bytes per second for this long has
// stalled: it fails, and the downloader goes on with its next route, long before the overall
// time-out would end it.
inline constexpr uint32_t DOWNLOAD_LOW_SPEED_BYTES = 4096;
inline constexpr std::chrono::seconds DOWNLOAD_LOW_SPEED_WINDOW{30};

struct FetchAttempt {
  std::string url;
  std::string user_agent;
  // The low-speed fields are set from the two values above by fetch_to_part_file.
  net::ClientOptions client;
  std::filesystem::path temp_path;
  size_t buffer_size = 8192;
  // Optional checks of a 2xx response, for callers that know what the file must be. The first
  // sees the final response's Content-Type (nullopt when none) before the temporary file is
  // created; the second sees the complete temporary file before it is handed back. A refusal
  // fails the attempt with Outcome::Rejected (the temporary file removed).
  std::function<bool(const std::optional<std::string>& content_type)> accept_content_type;
  std::function<Result<>(const std::filesystem::path& temp_path)> check_file;
};

struct FetchResult {
  enum class Outcome {
    Written,        // the whole body is in the still open temporary file
    RequestFailed,  // the client's error (connection, TLS, time-out, redirects)
    BadStatus,      // a status outside 200..299
    CreateFailed,   // the temporary file could not be created
    ReadFailed,     // the body broke off or its length differs from the host's announced
                    // size; the temporary file is removed
    WriteFailed,    // the temporary file could not be written; it is removed
    Rejected,       // a check of the attempt refused the content type or the file
  };
  Outcome outcome = Outcome::RequestFailed;
  std::string error;     // the client's or the system's text
  int system_error = 0;  // CreateFailed, WriteFailed: the system's error number
  long status = 0;
  uint64_t bytes = 0;  // body bytes written to the temporary file
  std::optional<PartFile> file;
};

// Runs one attempt with a client of its own, under the low-speed limit above. `on_response`
// sees a 2xx response once the temporary file has been created, just before the body is copied;
// `on_written` gets the running byte count after every write. Where the host announces the
// body's size (see announced_body_sizes), a body of any other length fails the attempt.
FetchResult fetch_to_part_file(const FetchAttempt& attempt,
                               const std::function<void(const net::HttpResponse&)>& on_response,
                               const std::function<void(uint64_t)>& on_written);

// The value of a content-length header: decimal digits with an optional leading "+", no
// overflow of 64 bits; nullopt for anything else or no header.
std::optional<uint64_t> parse_content_length(const std::optional<std::string>& header);

// The hub's header stating a file's size, on the redirect to its storage.
inline constexpr const char* LINKED_SIZE_HEADER = "x-linked-size";

// The sizes the host announces for a response's body: the final response's Content-Length
// (unless a Transfer-Encoding overrides it) and the hub's linked size from any response of the
// redirect chain, each when given and valid.
std::vector<uint64_t> announced_body_sizes(const net::HttpResponse& response);

// The media type of a Content-Type value (before any ";" parameter), trimmed, lower case.
std::string media_type(std::string_view content_type);
// Whether a Content-Type names a web page: text/html or application/xhtml+xml.
bool is_web_page_content_type(const std::optional<std::string>& content_type);
// Whether it names text of any kind: a web page or any text/ type.
bool is_text_content_type(const std::optional<std::string>& content_type);

// Removes a file, ignoring every error.
void remove_quietly(const std::filesystem::path& path);

}  // namespace velamor
