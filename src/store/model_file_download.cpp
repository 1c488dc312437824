/*
 * Tries every URL over every route until one attempt fetches a full body, then syncs it and
 * renames it onto the destination. download_routes builds the route list from fresh proxy
 * detection. install does the sync, the optional set-aside and the rename for a fetched file. The
 * caller's enums choose whether a create or rename failure ends everything or only the current
 * host or route. Disk failures on write or required sync always end the download.
 */
#include "store/model_file_download.h"

#include <system_error>
#include <utility>

#include "core/disk_failure.h"
#include "store/proxy_detection.h"
#include "store/set_aside.h"

namespace velamor {
namespace fs = std::filesystem;

std::vector<DownloadRoute> download_routes(RouteOrder order, std::string_view scheme) {
  std::vector<DownloadRoute> routes;
  // Proxies are probed anew on every call.
  const std::vector<ProxyCandidate> candidates = detect_proxies(scheme);
  if (order == RouteOrder::NoProxyThenProxies) {
    // Direct candidates are skipped here, because this first route already connects without any
    // proxy.
    routes.push_back({net::ProxySetting::none(), std::nullopt});
    for (const auto& candidate : candidates) {
      if (!candidate.is_direct()) routes.push_back({candidate.setting(), candidate.address});
    }
    return routes;
  }
  // Every candidate is kept in detection order, and a no-proxy route is appended only when none of
  // them is direct.
  bool has_direct = false;
  for (const auto& candidate : candidates) {
    has_direct = has_direct || candidate.is_direct();
    routes.push_back({candidate.setting(), candidate.address});
  }
  if (!has_direct) routes.push_back({net::ProxySetting::none(), std::nullopt});
  return routes;
}

namespace {

using End = ModelFileDownloadResult::End;

// Why an attempt that fetched the whole body did not install it.
struct Installed {
  bool ok = false;
  std::optional<Err> rename_error;  // the rename, or the set-aside before it, failed
  std::optional<Err> sync_error;    // the sync that had to succeed failed (the file removed)
};

Installed install(const ModelFileDownload& d, PartFile file) {
  const Result<> synced = file.full_sync();
  // Closed before the rename whether or not the sync succeeded; without sync_must_succeed a failed
  // sync is ignored.
  file.close();
  if (!synced && d.sync_must_succeed) {
    remove_quietly(d.temp_path);
    return {.sync_error = Err{synced.error(), synced.system_error()}};
  }
  std::error_code ec;
  // symlink_status also finds a dangling link at the destination; a status error counts as nothing
  // there.
  if (d.set_aside_destination && fs::exists(fs::symlink_status(d.destination, ec))) {
    auto moved = set_aside(d.destination);
    if (!moved) return {false, Err{moved.error(), moved.system_error()}};
    if (d.on_set_aside) d.on_set_aside(*moved);
  }
  fs::rename(d.temp_path, d.destination, ec);
  if (ec) return {false, Err{ec.message(), ec.value()}};
  return {true, std::nullopt};
}

}  // namespace

ModelFileDownloadResult download_model_file(const ModelFileDownload& d) {
  // Reported only when every attempt fails.
  int file_error = 0;  // of the last temporary file that could not be created or written
  for (const std::string& url : d.urls) {
    for (const DownloadRoute& route : d.routes) {
      if (d.on_attempt) d.on_attempt(url, route);
      const FetchAttempt attempt{
          .url = url,
          .user_agent = d.user_agent,
          .client = {.overall_timeout = d.overall_timeout,
                     .connect_timeout = d.connect_timeout,
                     .max_redirects = 10,
                     .proxy = route.proxy},
          .temp_path = d.temp_path,
          .buffer_size = d.buffer_size,
          .accept_content_type = d.accept_content_type,
          .check_file = d.check_file,
      };
      FetchResult fetched = fetch_to_part_file(attempt, d.on_response, d.on_written);
      if (fetched.outcome == FetchResult::Outcome::CreateFailed) {
        if (d.on_create_failure == ModelFileDownload::OnCreateFailure::EndDownload) {
          return {End::CreateFailed, std::move(fetched.error), fetched.system_error};
        }
        file_error = fetched.system_error;
        // With NextHost the remaining routes of this URL are skipped, and on_failed_fetch is not
        // called.
        break;
      }
      if (fetched.outcome != FetchResult::Outcome::Written) {
        if (d.on_failed_fetch) d.on_failed_fetch(fetched);
        if (fetched.outcome == FetchResult::Outcome::WriteFailed) {
          if (is_disk_failure(fetched.system_error)) {
            return {End::WriteFailed, std::move(fetched.error), fetched.system_error};
          }
          file_error = fetched.system_error;
        }
        continue;
      }
      PartFile file = std::move(*fetched.file);
      // The too-small file is removed by name, and `file` closes it at the continue; no observer
      // is told.
      if (d.body_must_exceed && fetched.bytes <= *d.body_must_exceed) {
        remove_quietly(d.temp_path);
        continue;
      }
      Installed installed = install(d, std::move(file));
      if (installed.ok) return {End::Installed, {}};
      // A disk that cannot keep the data (space allocated only at the sync) fails as a write.
      if (installed.sync_error && is_disk_failure(installed.sync_error->system_error)) {
        return {End::WriteFailed, std::move(installed.sync_error->message),
                installed.sync_error->system_error};
      }
      // A non-disk sync failure has already removed the file, so the next route is tried.
      if (!installed.rename_error) continue;
      if (d.on_rename_failure == ModelFileDownload::OnRenameFailure::EndDownload) {
        return {End::RenameFailed, std::move(installed.rename_error->message),
                installed.rename_error->system_error};
      }
      // With NextRoute the temporary file is dropped before the next attempt overwrites that path
      // anyway.
      remove_quietly(d.temp_path);
    }
  }
  return {End::EveryAttemptFailed, {}, file_error};
}

}  // namespace velamor
