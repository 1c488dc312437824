// The application data directory as the setup hook resolves it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velamor {

// The shell's data directory when it gives one; else $APPDATA joined with the identifier when
// APPDATA is set and valid Unicode; else "." joined with the identifier. Pure.
std::filesystem::path choose_app_data_dir(const std::optional<std::filesystem::path>& shell_dir,
                                          const std::optional<std::string>& appdata,
                                          const std::string& identifier);

// The same with APPDATA read from the environment now.
std::filesystem::path resolve_app_data_dir(const std::optional<std::filesystem::path>& shell_dir);

}  // namespace velamor
