// Environment variables, read afresh at every call. Thread-safe as long as nobody writes the
// environment concurrently (tests set it before starting threads).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velamor {

// The variable's value when it is set and valid UTF-8; nullopt otherwise.
std::optional<std::string> env_text(const char* name);

// The per-user data base directory as the shell resolves it on Linux: $XDG_DATA_HOME when
// absolute, else $HOME/.local/share; nullopt when neither is known.
std::optional<std::filesystem::path> user_data_base_dir();

// The process's temporary directory: $TMPDIR, else /tmp.
std::filesystem::path temp_dir();

// The path of the running executable, when known.
std::optional<std::filesystem::path> executable_path();

}  // namespace velamor
