#include "store/set_aside.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace velamor {
namespace fs = std::filesystem;

namespace {

constexpr int MAX_COPIES = 1000;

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
    fs::path target = path;
    target += n == 1 ? std::string(".damaged") : ".damaged-" + std::to_string(n);
    if (rename_no_replace(path, target) == 0) return target;
    if (errno != EEXIST && errno != ENOTEMPTY) {
      return Err{std::error_code(errno, std::generic_category()).message()};
    }
  }
  return Err{std::error_code(EEXIST, std::generic_category()).message()};
}

}  // namespace velamor
