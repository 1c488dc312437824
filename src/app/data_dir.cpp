/*
 * Picks the data directory in a fixed order: the shell's directory, else APPDATA joined with the
 * identifier, else a relative "./identifier". The pure chooser is kept apart from the resolver,
 * which reads APPDATA at call time.
 */
#include "app/data_dir.h"

#include "core/env.h"
#include "core/identity.h"

namespace velamor {

std::filesystem::path choose_app_data_dir(const std::optional<std::filesystem::path>& shell_dir,
                                          const std::optional<std::string>& appdata,
                                          const std::string& identifier) {
  if (shell_dir) return *shell_dir;
  if (appdata) return std::filesystem::path(*appdata) / identifier;
  return std::filesystem::path(".") / identifier;
}

std::filesystem::path resolve_app_data_dir(const std::optional<std::filesystem::path>& shell_dir) {
  return choose_app_data_dir(shell_dir, env_text("APPDATA"), APP_IDENTIFIER);
}

}  // namespace velamor
