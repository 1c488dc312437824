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
#include "control/speech_models.h"
#include "core/page_events.h"
#include "core/settings.h"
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

void print_line(FILE* stream, const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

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
InFlightTable& in_flight() {
  static InFlightTable table;
  return table;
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

std::string proxy_label(const DownloadRoute& route) {
  if (!route.address) return "None";
  return fmt::format("Some(\"{}\")", mask_proxy_password(*route.address));
}

Result<std::string> success_sequence(const AppHandlePtr& app, const std::string& model_id,
                                     const SpeechModelFile& model, const fs::path& destination) {
  std::error_code ec;
  const auto bytes = fs::file_size(destination, ec);
  const uint64_t size_mb = ec ? 0 : bytes / 1'048'576;
  print_line(stdout,
             fmt::format("[model] Successfully ready: {} ({} MB)", destination.string(), size_mb));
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

Result<std::string> run_download(const AppHandlePtr& app, const std::string& model_id,
                                 const SpeechModelFile& model, const fs::path& dir) {
  if (find_whisper_model_file(model_id, app.get())) {
    return fmt::format("模型 {} 已存在于本地", model.file_name);
  }
  const fs::path destination = dir / model.file_name;
  const fs::path temp = dir / (std::string(model.file_name) + ".part");
  print_line(stdout, fmt::format("[model] Preparing download for {} into {}", model.file_name,
                                 destination.string()));

  const auto hosts = download_hosts();
  ModelFileDownload download{
      .routes = download_routes(RouteOrder::ProxiesThenEnvironment, origin_scheme(hosts[0])),
      .user_agent = USER_AGENT,
      .overall_timeout = OVERALL_TIMEOUT,
      .connect_timeout = CONNECT_TIMEOUT,
      .buffer_size = BUFFER_BYTES,
      .temp_path = temp,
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
    print_line(stdout,
               fmt::format("[model] Trying download from {} (proxy: {})", url, proxy_label(route)));
  };
  download.on_failed_fetch = [](const FetchResult& fetched) {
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
  };
  uint64_t total = model.fallback_bytes;
  auto last_event = std::chrono::steady_clock::now();
  download.on_response = [&](const net::HttpResponse& response) {
    total = parse_content_length(response.header("content-length")).value_or(model.fallback_bytes);
    last_event = std::chrono::steady_clock::now();
  };
  download.on_written = [&](uint64_t written) {
    auto now = std::chrono::steady_clock::now();
    if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last_event) <
        PROGRESS_INTERVAL) {
      return;
    }
    last_event = now;
    emit_download_progress(*app, DownloadProgress{
                                     .model_id = model_id,
                                     .downloaded_bytes = written,
                                     .total_bytes = total,
                                     .percent = download_percent(written, total),
                                     .status = "downloading",
                                 });
  };
  download.on_set_aside = [&](const fs::path& moved) {
    print_line(stdout, fmt::format("[model] Set aside the damaged {} as {}", destination.string(),
                                   moved.string()));
  };

  const ModelFileDownloadResult done = download_model_file(download);
  switch (done.end) {
    case ModelFileDownloadResult::End::Installed:
      return success_sequence(app, model_id, model, destination);
    case ModelFileDownloadResult::End::CreateFailed: {
      // Without its folder the file fails as missing; the folder's own error says why.
      std::error_code ec;
      if (!fs::is_directory(dir, ec)) {
        fs::create_directories(dir, ec);
        if (ec) return Err{fmt::format("无法创建模型目录 {}: {}", dir.string(), ec.message())};
      }
      return Err{fmt::format("无法创建临时文件: {}", done.error)};
    }
    case ModelFileDownloadResult::End::RenameFailed:
      return Err{fmt::format("重命名已下载模型失败: {}", done.error)};
    case ModelFileDownloadResult::End::EveryAttemptFailed:
      break;
  }
  remove_quietly(temp);
  return Err{fmt::format("下载模型 {} 失败，请检查网络连接或稍后重试", model.file_name)};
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
    emit_download_progress(
        *app,
        DownloadProgress{.model_id = model_id, .status = "error", .message = outcome.error()});
  }
  return slot.publish(std::move(outcome));
}

}  // namespace velamor
