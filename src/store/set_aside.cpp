#include "store/set_aside.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

namespace velamor {
namespace fs = std::filesystem;

namespace {

constexpr int MAX_COPIES = 1000;

fs::path copy_name(const fs::path& path, int n) {
  fs::path target = path;
  target += n == 1 ? std::string(".damaged") : ".damaged-" + std::to_string(n);
  return target;
}

// rename() that fails with EEXIST instead of replacing the destination.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: test first (a lost race can only replace an empty
  // directory, as rename() refuses a full one).
  std::error_code ec;
  if (fs::exists(fs::symlink_status(to, ec))) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

}  // namespace

Result<fs::path> set_aside(const fs::path& path) {
  for (int n = 1; n <= MAX_COPIES; ++n) {
    const fs::path target = copy_name(path, n);
    if (rename_no_replace(path, target) == 0) return target;
    if (const int code = errno; code != EEXIST && code != ENOTEMPTY) {
      return Err{std::error_code(code, std::generic_category()).message(), code};
    }
  }
  return Err{std::error_code(EEXIST, std::generic_category()).message(), EEXIST};
}

Result<std::optional<fs::path>> set_aside_checked(const fs::path& path,
                                                  const FileIdentity& checked) {
  if (file_identity(path) != checked) return std::optional<fs::path>();
  auto moved = set_aside(path);
  if (!moved) return Err{moved.error(), moved.system_error()};
  if (file_identity(*moved) == checked) return std::optional<fs::path>(*moved);
  // The name changed hands between the look and the rename: what was moved is the new file.
  (void)rename_no_replace(*moved, path);
  return std::optional<fs::path>();
}

Result<fs::path> set_aside_download(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    return Err{std::error_code(ec ? ec.value() : ENOTDIR, std::generic_category()).message()};
  }
  // The earlier copy of a download goes; should it not, the new one takes a name of its own.
  for (int n = 1; n <= MAX_COPIES; ++n) {
    const fs::path earlier = copy_name(dir, n);
    if (!fs::exists(fs::symlink_status(earlier, ec))) continue;
    if (!fs::is_directory(fs::symlink_status(earlier, ec)) ||
        !fs::exists(fs::symlink_status(earlier / DOWNLOADED_COPY_MARK, ec))) {
      continue;
    }
    fs::remove_all(earlier, ec);
    break;
  }
  Result<fs::path> moved = set_aside(dir);
  if (!moved) return moved;
  // Unmarked, the copy only counts as the user's: one more may be kept beside it next time.
  if (std::FILE* mark = std::fopen((*moved / DOWNLOADED_COPY_MARK).c_str(), "w")) std::fclose(mark);
  return moved;
}

}  // namespace velamor
