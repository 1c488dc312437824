#include "store/translation_downloads.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "core/app_state.h"
#include "core/disk_failure.h"
#include "core/guarded.h"
#include "core/page_events.h"
#include "store/download_hosts.h"
#include "store/fetch_to_file.h"
#include "store/model_file_download.h"
#include "store/model_lookup.h"
#include "store/set_aside.h"

namespace velamor {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds OVERALL_TIMEOUT{900};
constexpr std::chrono::seconds CONNECT_TIMEOUT{15};
constexpr size_t BUFFER_BYTES = 8192;
constexpr const char* USER_AGENT = "Mozilla/5.0";

// Ids whose download is running. Held only to check-and-insert and to remove, never during
// network or file work.
Guarded<std::set<std::string>>& DOWNLOADS_IN_PROGRESS() {
  // Never destroyed: a download thread may still end while the process exits.
  static auto* set = new Guarded<std::set<std::string>>();
  return *set;
}

// The model directories that downloads of this run have put files into, until they are set
// aside.
Guarded<std::vector<fs::path>>& downloaded_dirs() {
  static auto* dirs = new Guarded<std::vector<fs::path>>();  // never destroyed, as above
  return *dirs;
}

void note_downloaded(const fs::path& dir) {
  auto& d = downloaded_dirs();
  std::lock_guard lock(d.mutex);
  if (std::find(d.value.begin(), d.value.end(), dir) == d.value.end()) d.value.push_back(dir);
}

// The entry for `dir` (the same path, or one naming the same directory), if there is one.
std::optional<fs::path> downloaded_entry(const fs::path& dir) {
  auto& d = downloaded_dirs();
  std::lock_guard lock(d.mutex);
  for (const fs::path& entry : d.value) {
    std::error_code ec;
    if (entry == dir || fs::equivalent(entry, dir, ec)) return entry;
  }
  return std::nullopt;
}

void forget_downloaded(const fs::path& entry) {
  auto& d = downloaded_dirs();
  std::lock_guard lock(d.mutex);
  d.value.erase(std::remove(d.value.begin(), d.value.end(), entry), d.value.end());
}

// Removes the id again on every way out.
class InProgressSlot {
 public:
  explicit InProgressSlot(std::string id) : id_(std::move(id)) {}
  InProgressSlot(const InProgressSlot&) = delete;
  InProgressSlot& operator=(const InProgressSlot&) = delete;
  ~InProgressSlot() { release(); }

  void release() {
    if (released_) return;
    released_ = true;
    auto& set = DOWNLOADS_IN_PROGRESS();
    std::lock_guard lock(set.mutex);
    set.value.erase(id_);
  }

 private:
  std::string id_;
  bool released_ = false;
};

// Whether a file already on disk can stay. One that is too large to be a leftover scrap but
// fails its check is moved out of the way rather than replaced: it may be the user's.
bool keep_existing_file(const fs::path& path, TranslationFileKind kind) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  auto size = fs::file_size(path, ec);
  if (ec || size <= TRANSLATION_FILE_KEEP_BYTES) return false;
  if (check_translation_file(path, kind)) return true;
  (void)set_aside(path);  // if that fails, the download replaces it
  return false;
}

Result<> download_files(const fs::path& dir, const std::string& id) {
  const auto hosts = download_hosts();
  const std::vector<DownloadRoute> routes =
      download_routes(RouteOrder::NoProxyThenProxies, origin_scheme(hosts[0]));

  for (const auto& file : TRANSLATION_MODEL_FILES) {
    const fs::path destination = dir / file.local_name;
    const TranslationFileKind kind = translation_file_kind(file.local_name);
    if (keep_existing_file(destination, kind)) continue;
    ModelFileDownload download{
        .routes = routes,
        .user_agent = USER_AGENT,
        .overall_timeout = OVERALL_TIMEOUT,
        .connect_timeout = CONNECT_TIMEOUT,
        .buffer_size = BUFFER_BYTES,
        .temp_path = dir / file.temp_name,
        .destination = destination,
        // A hub may serve JSON as text/plain, but a model never comes as text, nor either as a
        // web page (an error or login page answered with 200).
        .accept_content_type =
            [kind](const std::optional<std::string>& type) {
              return kind == TranslationFileKind::OnnxModel ? !is_text_content_type(type)
                                                            : !is_web_page_content_type(type);
            },
        .check_file = [kind](const fs::path& path) { return check_translation_file(path, kind); },
    };
    for (const auto& host : hosts) {
      download.urls.push_back(
          fmt::format("{}/pelloran/{}/resolve/main/{}", host, id, file.remote_path));
    }
    const ModelFileDownloadResult done = download_model_file(download);
    if (done.end != ModelFileDownloadResult::End::Installed) {
      // A full or read-only disk is no network failure.
      const auto disk = disk_failure_text(done.system_error, MODELS_FOLDER_NAME);
      return Err{
          fmt::format("下载翻译模型失败 ({})，{}", file.remote_path, disk.value_or("请检查网络"))};
    }
  }
  return success();
}

}  // namespace

void emit_translation_model_status(const std::string& pair, const std::string& status,
                                   const std::string& message) {
  const AppHandlePtr* app = APP_HANDLE.get();
  if (app == nullptr || *app == nullptr) return;
  (*app)->emit(TRANSLATION_MODELS_EVENT, translation_models_payload(pair, status, message));
}

Result<> ensure_translation_model(const std::string& src, const std::string& tgt,
                                  const InstalledCheck& check) {
  if (!is_safe_model_name_part(src) || !is_safe_model_name_part(tgt)) {
    return Err{fmt::format("invalid translation model languages: {}-{}", src, tgt)};
  }
  if (find_translation_model_dir(src, tgt)) return success();

  const std::string id = translation_model_id(src, tgt);
  {
    auto& set = DOWNLOADS_IN_PROGRESS();
    std::lock_guard lock(set.mutex);
    if (!set.value.insert(id).second) return Err{TRANSLATION_DOWNLOAD_RUNNING};
  }
  InProgressSlot slot(id);

  const AppHandlePtr* app = APP_HANDLE.get();
  if (app == nullptr || *app == nullptr) return Err{"app not ready"};

  const fs::path dir = models_dir(**app) / id;
  std::error_code ec;
  fs::create_directories(dir, ec);
  Result<> result = success();
  if (ec) {
    const auto disk = disk_failure_text(ec.value(), "");
    result = Err{disk ? fmt::format("无法创建模型目录 {}: {}", dir.string(), *disk) : ec.message()};
  } else {
    for (;;) {
      emit_translation_model_status(
          id, "downloading",
          fmt::format("正在下载离线翻译模型 {}→{}（约 110MB，仅首次）", src, tgt));
      note_downloaded(dir);
      result = download_files(dir, id);
      if (!result || !check) break;
      // "ready" only for a model that loads.
      const InstalledModel installed = check(src, tgt, dir);
      if (installed.outcome == InstalledModel::Outcome::Ready) break;
      if (installed.outcome == InstalledModel::Outcome::Failed) {
        result = Err{installed.message};
        break;
      }
      fs::create_directories(dir, ec);
      if (ec) {
        result = Err{ec.message()};
        break;
      }
    }
  }
  // The id must be free again before the outcome is announced.
  slot.release();
  if (result) {
    emit_translation_model_status(id, "ready", "离线翻译模型已就绪");
  } else {
    emit_translation_model_status(id, "error", result.error());
  }
  return result;
}

void ensure_translation_model_task(std::string src, std::string tgt) {
  (void)ensure_translation_model(src, tgt);
}

Result<SetAsideModel> set_aside_translation_model(const fs::path& dir) {
  const std::optional<fs::path> downloaded = downloaded_entry(dir);
  Result<fs::path> moved = downloaded ? set_aside_download(dir) : set_aside(dir);
  if (!moved) return Err{moved.error(), moved.system_error()};
  if (downloaded) forget_downloaded(*downloaded);
  return SetAsideModel{*moved, downloaded.has_value()};
}

}  // namespace velamor
