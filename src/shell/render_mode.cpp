/*
 * Chooses software drawing unless the given directory holds a renderD node that can be opened for
 * reading and writing. Any error opening or reading the directory, such as a missing /dev/dri,
 * ends the scan and counts as having no GPU.
 */
#include "shell/render_mode.h"

#include <unistd.h>

#include <string>
#include <system_error>

#include "core/env.h"

namespace velamor {

bool software_rendering(const std::filesystem::path& dri_dir, bool software_forced) {
  if (software_forced) return true;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("renderD", 0) == 0 && ::access(it->path().c_str(), R_OK | W_OK) == 0) {
      return false;
    }
  }
  return true;
}

bool software_rendering() {
  const auto forced = env_text("LIBGL_ALWAYS_SOFTWARE");
  return software_rendering("/dev/dri", forced && !forced->empty() && *forced != "0");
}

}  // namespace velamor
