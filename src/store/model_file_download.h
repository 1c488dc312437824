// The loop both model downloaders run for one file: for each host, for each route, one attempt
// (fetch_to_file.h); the first complete body is synced and renamed onto the final name. The
// user agent, the time-outs, the route order and what ends a download early are the caller's.
// Thread-safe: nothing is shared between calls; a call blocks for all its network and file work.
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

#include "net/http_client.h"
#include "store/fetch_to_file.h"

namespace velamor {

// One way to connect.
struct DownloadRoute {
  net::ProxySetting proxy;
  // The detected proxy's address text; nullopt for a route that names no proxy.
  std::optional<std::string> address;
};

enum class RouteOrder {
  // Every live proxy in detection order (the environment's first), then one direct route.
  ProxiesThenDirect,
  // First without any proxy, not even the environment's, then every live proxy.
  NoProxyThenProxies,
};

// Probes the proxies now (detect_proxies for URLs of `scheme`) and lists the routes in `order`.
std::vector<DownloadRoute> download_routes(RouteOrder order, std::string_view scheme);

struct ModelFileDownload {
  std::vector<std::string> urls;      // the file on each host, in the order tried
  std::vector<DownloadRoute> routes;  // tried in this order for each host
  std::string user_agent;
  std::chrono::seconds overall_timeout{0};  // bounds one whole attempt, body included
  std::chrono::seconds connect_timeout{15};
  size_t buffer_size = 8192;
  std::filesystem::path temp_path;
  std::filesystem::path destination;
  // Checks of each attempt, as in FetchAttempt.
  std::function<bool(const std::optional<std::string>& content_type)> accept_content_type;
  std::function<Result<>(const std::filesystem::path& temp_path)> check_file;
  // A body of at most this many bytes fails its attempt (without a failure report).
  std::optional<uint64_t> body_must_exceed;

  // What ends the whole download rather than one attempt. A write (or a required sync) of the
  // temporary file that fails for want of space or permission (is_disk_failure) always does:
  // every other route would write the same disk.
  enum class OnCreateFailure {
    EndDownload,  // with the system's text
    NextHost,     // the host's other routes are skipped
  };
  OnCreateFailure on_create_failure = OnCreateFailure::NextHost;
  enum class OnRenameFailure {
    EndDownload,  // with the system's text; the temporary file stays
    NextRoute,    // the temporary file is removed
  };
  OnRenameFailure on_rename_failure = OnRenameFailure::NextRoute;
  // Whether a failed sync fails the attempt; otherwise it is ignored.
  bool sync_must_succeed = true;
  // Whatever holds the final name is set aside (set_aside.h) before the rename instead of being
  // replaced; when it cannot be, that counts as a failed rename.
  bool set_aside_destination = false;

  // Observers, each optional, called on the downloading thread.
  std::function<void(const std::string& url, const DownloadRoute& route)> on_attempt;
  // A failed fetch, other than a temporary file that cannot be created.
  std::function<void(const FetchResult& failed)> on_failed_fetch;
  std::function<void(const net::HttpResponse&)> on_response;  // as for fetch_to_part_file
  std::function<void(uint64_t written)> on_written;           // as for fetch_to_part_file
  std::function<void(const std::filesystem::path& moved_to)> on_set_aside;
};

struct ModelFileDownloadResult {
  enum class End {
    Installed,           // the file stands under its final name
    EveryAttemptFailed,  // a failed attempt leaves no temporary file behind
    CreateFailed,        // only with OnCreateFailure::EndDownload
    RenameFailed,        // only with OnRenameFailure::EndDownload
    WriteFailed,         // want of space or permission; the temporary file is removed
  };
  End end = End::EveryAttemptFailed;
  std::string error;  // CreateFailed, RenameFailed, WriteFailed: the system's text
  // The system's error number of `error`; with EveryAttemptFailed that of the last temporary
  // file that could not be created or written (0 when none).
  int system_error = 0;
};

ModelFileDownloadResult download_model_file(const ModelFileDownload& download);

}  // namespace velamor
