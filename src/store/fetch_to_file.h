// One download attempt: GET a URL and copy a successful response's body into a temporary
// file, piece by piece through one buffer. Both model downloaders build on it and decide
// themselves what to do with the finished file. Thread-safe: nothing is shared between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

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

struct FetchAttempt {
  std::string url;
  std::string user_agent;
  net::ClientOptions client;
  std::filesystem::path temp_path;
  size_t buffer_size = 8192;
};

struct FetchResult {
  enum class Outcome {
    Written,        // the whole body is in the still open temporary file
    RequestFailed,  // the client's error (connection, TLS, time-out, redirects)
    BadStatus,      // a status outside 200..299
    CreateFailed,   // the temporary file could not be created
    ReadFailed,     // the body broke off; the temporary file is removed
    WriteFailed,    // the temporary file could not be written; it is removed
  };
  Outcome outcome = Outcome::RequestFailed;
  std::string error;  // the client's or the system's text
  long status = 0;
  uint64_t bytes = 0;  // body bytes written to the temporary file
  std::optional<PartFile> file;
};

// Runs one attempt with a client of its own. `on_response` sees a 2xx response once the
// temporary file has been created, just before the body is copied; `on_written` gets the
// running byte count after every write.
FetchResult fetch_to_part_file(const FetchAttempt& attempt,
                               const std::function<void(const net::HttpResponse&)>& on_response,
                               const std::function<void(uint64_t)>& on_written);

// The value of a content-length header: decimal digits with an optional leading "+", no
// overflow of 64 bits; nullopt for anything else or no header.
std::optional<uint64_t> parse_content_length(const std::optional<std::string>& header);

// Removes a file, ignoring every error.
void remove_quietly(const std::filesystem::path& path);

}  // namespace velamor
