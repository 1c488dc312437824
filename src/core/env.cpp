/*
 * Reads environment variables afresh on each call to find the user's data base directory, the
 * temporary directory and the running executable.
 */
#include "core/env.h"

#include <cstdlib>
#include <system_error>

#include "core/utf8.h"

namespace velamor {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  // A value that is not valid UTF-8 counts as unset.
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::filesystem::path> user_data_base_dir() {
  // Only a non-empty absolute path counts, so a relative $XDG_DATA_HOME falls back to $HOME.
  if (auto xdg = env_text("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return std::filesystem::path(*xdg);
  }
  if (auto home = env_text("HOME"); home && !home->empty() && home->front() == '/') {
    return std::filesystem::path(*home) / ".local" / "share";
  }
  return std::nullopt;
}

std::filesystem::path temp_dir() {
  // An empty TMPDIR counts as unset; no UTF-8 check is made here.
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
    return std::filesystem::path(tmp);
  }
  return std::filesystem::path("/tmp");
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

}  // namespace velamor
