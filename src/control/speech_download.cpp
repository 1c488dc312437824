#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "audio/pipeline.h"
#include "control/downloaded_models.h"
#include "control/speech_models.h"
#include "core/disk_failure.h"
#include "core/log.h"
#include "core/page_events.h"
#include "core/settings.h"
#include "net/proxy_route.h"
#include "store/download_hosts.h"
#include "store/fetch_to_file.h"
#include "store/model_file_download.h"
#include "store/model_lookup.h"
#include "store/proxy_detection.h"
#include "store/whisper_model_check.h"

namespace velamor {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds OVERALL_TIMEOUT{1800};
constexpr std::chrono::seconds CONNECT_TIMEOUT{15};
constexpr size_t BUFFER_BYTES = 65'536;
constexpr std::chrono::milliseconds PROGRESS_INTERVAL{250};
constexpr const char* USER_AGENT = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";

// Downloads in flight, by download file name (a synonym shares its model's file). A second
// request for a running download waits for its outcome instead of writing the same file.
struct InFlight {
  std::mutex mutex;
  std::condition_variable finished;
  std::optional<Result<std::string>> outcome;
};
struct InFlightTable {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<InFlight>> downloads;
};
// Never destroyed: a download thread may still finish while the process exits.
InFlightTable& in_flight() {
  static auto* table = new InFlightTable();
  return *table;
}

// Owns a table entry: publishes the outcome and frees the file name on every way out.
class InFlightSlot {
 public:
  InFlightSlot(std::string file_name, std::shared_ptr<InFlight> entry)
      : file_name_(std::move(file_name)), entry_(std::move(entry)) {}
  InFlightSlot(const InFlightSlot&) = delete;
  InFlightSlot& operator=(const InFlightSlot&) = delete;
  ~InFlightSlot() {
    {
      auto& table = in_flight();
      std::lock_guard lock(table.mutex);
      table.downloads.erase(file_name_);
    }
    {
      std::lock_guard lock(entry_->mutex);
      if (!entry_->outcome)
        entry_->outcome = Result<std::string>(Err{"download ended unexpectedly"});
    }
    entry_->finished.notify_all();
  }
  const Result<std::string>& publish(Result<std::string> outcome) {
    std::lock_guard lock(entry_->mutex);
    entry_->outcome = std::move(outcome);
    return *entry_->outcome;
  }

 private:
  std::string file_name_;
  std::shared_ptr<InFlight> entry_;
};

// The route an attempt for `url` really takes: a proxy that the exception list of the
// environment passes over for this host is no route through it.
std::string proxy_label(const std::string& url, const DownloadRoute& route) {
  const auto proxy = net::proxy_for_url(route.proxy, url);
  if (!proxy) return "None";
  return fmt::format("Some(\"{}\")", mask_proxy_password(*proxy));
}

Result<std::string> success_sequence(const AppHandlePtr& app, const std::string& model_id,
                                     const SpeechModelFile& model, const fs::path& destination) {
  std::error_code ec;
  const auto bytes = fs::file_size(destination, ec);
  const uint64_t size_mb = ec ? 0 : bytes / 1'048'576;
  print_line(stdout,
             fmt::format("[model] Successfully ready: {} ({} MB)", destination.string(), size_mb));
  note_downloaded_speech_model(destination);
  set_current_asr_model(model_id);
  restart_capture_pipeline(app);
  emit_download_progress(*app, DownloadProgress{
                                   .model_id = model_id,
                                   .downloaded_bytes = size_mb * 1'048'576,
                                   .total_bytes = size_mb * 1'048'576,
                                   .percent = 100.0f,
                                   .status = "completed",
                               });
  app->emit(MODEL_SWITCHED_EVENT, model_switched_payload(model_id));
  return fmt::format("模型 {} 下载成功并已就绪（{} MB）", model.file_name, size_mb);
}

// Each failed attempt, on standard error, in the downloader's words.
void print_failed_fetch(const FetchResult& fetched) {
  switch (fetched.outcome) {
    case FetchResult::Outcome::RequestFailed:
      print_line(stderr, fmt::format("[model] HTTP request failed ({})", fetched.error));
      break;
    case FetchResult::Outcome::BadStatus:
      print_line(stderr, fmt::format("[model] Non-success HTTP status: {}", fetched.status));
      break;
    case FetchResult::Outcome::ReadFailed:
      print_line(stderr, fmt::format("[model] Download stream read error: {}", fetched.error));
      break;
    case FetchResult::Outcome::WriteFailed:
      print_line(stderr, fmt::format("[model] File write error: {}", fetched.error));
      break;
    case FetchResult::Outcome::Rejected:
      print_line(stderr, fmt::format("[model] Download rejected: {}", fetched.error));
      break;
    case FetchResult::Outcome::CreateFailed:
    case FetchResult::Outcome::Written:
      break;
  }
}

// The download of `model` into `dir`, from every host and through every route, with the checks a
// speech model must pass before it takes its name; the callbacks that report are the caller's.
ModelFileDownload describe_download(const SpeechModelFile& model, const fs::path& dir) {
  const auto hosts = download_hosts();
  const fs::path destination = dir / model.file_name;
  ModelFileDownload download{
      .routes = download_routes(RouteOrder::ProxiesThenDirect, origin_scheme(hosts[0])),
      .user_agent = USER_AGENT,
      .overall_timeout = OVERALL_TIMEOUT,
      .connect_timeout = CONNECT_TIMEOUT,
      .buffer_size = BUFFER_BYTES,
      .temp_path = dir / (std::string(model.file_name) + ".part"),
      .destination = destination,
      // A web page or any text is never a model file, whatever its status says.
      .accept_content_type =
          [](const std::optional<std::string>& type) { return !is_text_content_type(type); },
      .check_file =
          [](const fs::path& file) {
            return check_whisper_model_file(file, WhisperCheckDepth::Full);
          },
      .body_must_exceed = MIN_SPEECH_MODEL_BYTES,
      .on_create_failure = ModelFileDownload::OnCreateFailure::EndDownload,
      .on_rename_failure = ModelFileDownload::OnRenameFailure::EndDownload,
      .sync_must_succeed = false,
      // What holds the final name failed the lookup's check: it is kept under another name.
      .set_aside_destination = true,
  };
  for (const auto& host : hosts) {
    download.urls.push_back(
        fmt::format("{}/{}/resolve/main/{}", host, SPEECH_MODEL_REPOSITORY, model.file_name));
  }
  download.on_attempt = [](const std::string& url, const DownloadRoute& route) {
    print_line(stdout, fmt::format("[model] Trying download from {} (proxy: {})", url,
                                   proxy_label(url, route)));
  };
  download.on_failed_fetch = print_failed_fetch;
  download.on_set_aside = [destination](const fs::path& moved) {
    print_line(stdout, fmt::format("[model] Set aside the damaged {} as {}", destination.string(),
                                   moved.string()));
  };
  return download;
}

// "downloading" events while the body arrives, at most one per PROGRESS_INTERVAL.
class ProgressEvents {
 public:
  ProgressEvents(const AppHandlePtr& app, std::string model_id, uint64_t fallback_bytes)
      : app_(app),
        model_id_(std::move(model_id)),
        fallback_bytes_(fallback_bytes),
        total_(fallback_bytes) {}

  void attach(ModelFileDownload& download) {
    download.on_response = [this](const net::HttpResponse& response) {
      total_ = parse_content_length(response.header("content-length")).value_or(fallback_bytes_);
      last_event_ = std::chrono::steady_clock::now();
    };
    download.on_written = [this](uint64_t written) { written_so_far(written); };
  }

 private:
  void written_so_far(uint64_t written) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_event_ < PROGRESS_INTERVAL) return;
    last_event_ = now;
    emit_download_progress(*app_, DownloadProgress{
                                      .model_id = model_id_,
                                      .downloaded_bytes = written,
                                      .total_bytes = total_,
                                      .percent = download_percent(written, total_),
                                      .status = "downloading",
                                  });
  }

  const AppHandlePtr& app_;
  std::string model_id_;
  uint64_t fallback_bytes_;
  uint64_t total_;
  std::chrono::steady_clock::time_point last_event_ = std::chrono::steady_clock::now();
};

// The text for a download that did not install its file.
std::string download_failure(const ModelFileDownloadResult& done, const SpeechModelFile& model,
                             const fs::path& dir) {
  switch (done.end) {
    case ModelFileDownloadResult::End::CreateFailed: {
      // Without its folder the file fails as missing; the folder's own error says why.
      std::error_code ec;
      if (!fs::is_directory(dir, ec)) {
        fs::create_directories(dir, ec);
        if (ec) {
          return fmt::format("无法创建模型目录 {}: {}", dir.string(),
                             disk_failure_text_or(ec.value(), "", ec.message()));
        }
      }
      return fmt::format("无法创建临时文件: {}",
                         disk_failure_text_or(done.system_error, MODELS_FOLDER_NAME, done.error));
    }
    case ModelFileDownloadResult::End::RenameFailed:
      return fmt::format("重命名已下载模型失败: {}",
                         disk_failure_text_or(done.system_error, MODELS_FOLDER_NAME, done.error));
    case ModelFileDownloadResult::End::Installed:
    case ModelFileDownloadResult::End::WriteFailed:
    case ModelFileDownloadResult::End::EveryAttemptFailed:
      break;
  }
  // A full or read-only disk is no network failure.
  if (auto disk = disk_failure_text(done.system_error, MODELS_FOLDER_NAME)) {
    return fmt::format("下载模型 {} 失败: {}", model.file_name, *disk);
  }
  return fmt::format("下载模型 {} 失败，请检查网络连接或稍后重试", model.file_name);
}

Result<std::string> run_download(const AppHandlePtr& app, const std::string& model_id,
                                 const SpeechModelFile& model, const fs::path& dir) {
  if (find_whisper_model_file(model_id, app.get())) {
    return fmt::format("模型 {} 已存在于本地", model.file_name);
  }
  const fs::path destination = dir / model.file_name;
  print_line(stdout, fmt::format("[model] Preparing download for {} into {}", model.file_name,
                                 destination.string()));
  ModelFileDownload download = describe_download(model, dir);
  ProgressEvents progress(app, model_id, model.fallback_bytes);
  progress.attach(download);

  const ModelFileDownloadResult done = download_model_file(download);
  if (done.end == ModelFileDownloadResult::End::Installed) {
    return success_sequence(app, model_id, model, destination);
  }
  if (done.end == ModelFileDownloadResult::End::WriteFailed ||
      done.end == ModelFileDownloadResult::End::EveryAttemptFailed) {
    remove_quietly(download.temp_path);
  }
  return Err{download_failure(done, model, dir)};
}

}  // namespace

Result<std::string> download_speech_model(AppHandlePtr app, const std::string& model_id) {
  const SpeechModelFile* model = find_speech_model_file(model_id);
  if (model == nullptr) return Err{fmt::format("未知模型编号: {}", model_id)};
  if (app == nullptr) return Err{"app not ready"};
  const fs::path dir = models_dir(*app);

  std::shared_ptr<InFlight> entry;
  bool owner = false;
  {
    auto& table = in_flight();
    std::lock_guard lock(table.mutex);
    auto& slot = table.downloads[model->file_name];
    if (!slot) {
      slot = std::make_shared<InFlight>();
      owner = true;
    }
    entry = slot;
  }
  if (!owner) {
    std::unique_lock lock(entry->mutex);
    entry->finished.wait(lock, [&] { return entry->outcome.has_value(); });
    return *entry->outcome;
  }

  InFlightSlot slot(model->file_name, entry);
  auto outcome = run_download(app, model_id, *model, dir);
  // The page learns of the failure as of the progress, so that it can offer the download again.
  if (!outcome) {
    std::string status = "error";
    // A damaged file on disk is what made the download necessary, and it is still there: the
    // user hears of both.
    if (auto damaged = find_damaged_whisper_model_file(model_id, app.get())) {
      status = "damaged";
      outcome =
          Err{fmt::format("模型 {} 已损坏，{}", damaged->filename().string(), outcome.error())};
    }
    emit_download_progress(
        *app, DownloadProgress{.model_id = model_id, .status = status, .message = outcome.error()});
  }
  return slot.publish(std::move(outcome));
}

}  // namespace velamor
