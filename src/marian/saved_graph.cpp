#include "marian/saved_graph.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <system_error>
#include <utility>

#include "core/disk_failure.h"
#include "core/log.h"
#include "marian/ort_api.h"

namespace velamor {
namespace {

namespace fs = std::filesystem;
using SessionPtr = std::unique_ptr<OrtSession, OnnxSession::Release>;

constexpr std::string_view PART_MARKER = ".part-";

// `options` with further config entries, as a copy.
Result<ort::SessionOptionsPtr> options_with(
    const OrtSessionOptions* options,
    std::initializer_list<std::pair<const char*, const char*>> entries) {
  const OrtApi& a = ort::api();
  OrtSessionOptions* raw = nullptr;
  if (auto r = ort::check(a.CloneSessionOptions(options, &raw)); !r) return Err{r.error()};
  ort::SessionOptionsPtr copy(raw);
  for (const auto& [key, value] : entries) {
    if (auto r = ort::check(a.AddSessionConfigEntry(copy.get(), key, value)); !r) {
      return Err{r.error()};
    }
  }
  return copy;
}

Result<SessionPtr> create(OrtEnv* env, const fs::path& file, const OrtSessionOptions* options) {
  OrtSession* raw = nullptr;
  if (auto r = ort::check(ort::api().CreateSession(env, file.c_str(), options, &raw)); !r) {
    return Err{r.error()};
  }
  return SessionPtr(raw);
}

// A ".part-{pid}" file whose writer has gone (a crash, a kill).
bool abandoned_part(const std::string& name) {
  const size_t at = name.rfind(PART_MARKER);
  if (at == std::string::npos) return false;
  const char* digits = name.c_str() + at + PART_MARKER.size();
  char* end = nullptr;
  const long pid = std::strtol(digits, &end, 10);
  if (end == digits || *end != '\0' || pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Removes the graphs that earlier versions of the model file left, and abandoned part files.
void remove_stale_graphs(const fs::path& model, const fs::path& keep) {
  const std::string prefix = model.filename().string() + ".";
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(model.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.path() == keep || !name.starts_with(prefix)) continue;
    const bool graph = name.ends_with(".ort") && name.find(PART_MARKER) == std::string::npos;
    if (graph || abandoned_part(name)) fs::remove(entry.path(), ec);
  }
}

// The session from a saved graph, mapped and with its weights used in place.
Result<SessionPtr> load_saved(OrtEnv* env, const fs::path& graph,
                              const OrtSessionOptions* options) {
  Result<ort::SessionOptionsPtr> load =
      options_with(options, {{"session.load_model_format", "ORT"},
                             {"session.use_memory_mapped_ort_model", "1"},
                             {"session.use_ort_model_bytes_for_initializers", "1"}});
  if (!load) return Err{load.error()};
  return create(env, graph, load->get());
}

// The session from the model, writing its optimised graph to `part` on the way.
Result<SessionPtr> create_and_save(OrtEnv* env, const fs::path& model, const fs::path& part,
                                   const OrtSessionOptions* options) {
  Result<ort::SessionOptionsPtr> save =
      options_with(options, {{"session.save_model_format", "ORT"}});
  if (!save) return Err{save.error()};
  if (auto r = ort::check(ort::api().SetOptimizedModelFilePath(save->get(), part.c_str())); !r) {
    return Err{r.error()};
  }
  return create(env, model, save->get());
}

// What keeps the folder from taking a graph of about `needed` bytes (the graph holds the model's
// weights): no permission to write, a read-only disk, or less free space; 0 when nothing shows.
// The runtime's own message does not say.
int folder_write_problem(const fs::path& folder, uint64_t needed) {
  const char* path = folder.empty() ? "." : folder.c_str();
  if (::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0) {
    if (const int code = errno; is_disk_failure(code)) return code;
  }
  struct statvfs fs_info {};
  if (::statvfs(path, &fs_info) != 0) return 0;
  if ((fs_info.f_flag & ST_RDONLY) != 0) return EROFS;
  const uint64_t free_bytes =
      static_cast<uint64_t>(fs_info.f_bavail) * static_cast<uint64_t>(fs_info.f_frsize);
  return free_bytes < needed ? ENOSPC : 0;
}

// "[translate] could not save the graph of …", naming the disk when it is the cause.
void log_unsaved_graph(const fs::path& model, int problem, const std::string& error) {
  const auto disk = disk_failure_log_text(problem);
  log_line(
      disk ? fmt::format("[translate] could not save the graph of {}: {} (folder {}): {}",
                         model.string(), *disk, model.parent_path().string(), error)
           : fmt::format("[translate] could not save the graph of {}: {}", model.string(), error));
}

}  // namespace

std::optional<fs::path> saved_graph_path(const fs::path& model) {
  struct stat st {};
  if (::stat(model.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const long long mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL +
                             static_cast<long long>(st.st_mtim.tv_nsec);
  return model.parent_path() / fmt::format("{}.{}-{}.ort", model.filename().string(),
                                           static_cast<long long>(st.st_size), mtime_ns);
}

Result<SessionPtr> create_session_through_saved_graph(OrtEnv* env, const fs::path& model,
                                                      const OrtSessionOptions* options) {
  const std::optional<fs::path> graph = saved_graph_path(model);
  if (!graph) return create(env, model, options);
  std::error_code ec;
  if (fs::exists(*graph, ec)) {
    Result<SessionPtr> saved = load_saved(env, *graph, options);
    if (saved) return saved;
    log_line(fmt::format("[translate] saved graph {} did not load, saving it again: {}",
                         graph->string(), saved.error()));
    fs::remove(*graph, ec);
  }

  const fs::path part = graph->string() + std::string(PART_MARKER) + std::to_string(::getpid());
  Result<SessionPtr> built = create_and_save(env, model, part, options);
  if (!built) {
    fs::remove(part, ec);
    Result<SessionPtr> plain = create(env, model, options);
    // Only worth a line when the model itself is fine: then the graph could not be saved.
    if (plain) {
      const auto size = fs::file_size(model, ec);
      log_unsaved_graph(model, folder_write_problem(model.parent_path(), ec ? 0 : size),
                        built.error());
    }
    return plain;
  }
  fs::rename(part, *graph, ec);
  if (ec) {
    log_unsaved_graph(model, ec.value(), ec.message());
    fs::remove(part, ec);
  }
  remove_stale_graphs(model, *graph);
  return built;
}

}  // namespace velamor
