/*
 * Turns a name suggested by the page into a plain file name and claims a free path for it by
 * creating the file. When a name is taken, numbered names are tried in turn. The exclusive create
 * makes the check and the claim one step.
 */
#include "shell/download_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/utf8.h"

namespace velamor {

std::string safe_download_name(const std::string& suggested) {
  std::string name = suggested;
  // Both slash kinds count, so "a\\b/c.txt" keeps "c.txt".
  if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) {
    name = name.substr(slash + 1);
  }
  std::string clean;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    clean += c;
  }
  while (!clean.empty() && (clean.back() == ' ' || clean.back() == '.')) clean.pop_back();
  while (!clean.empty() && clean.front() == ' ') clean.erase(clean.begin());
  if (clean.empty() || clean == "." || clean == "..") return "download";
  // Linux keeps names to 255 bytes; leave room for " (999)".
  constexpr size_t MAX = 240;
  if (clean.size() > MAX) {
    auto dot = clean.rfind('.');
    // An extension of up to 16 bytes, dot included, is kept at the end. With ".gz" the name before
    // it is cut to at most 240 - 3 = 237 bytes.
    std::string ext = (dot != std::string::npos && dot > 0 && clean.size() - dot <= 16)
                          ? clean.substr(dot)
                          : std::string();
    // Cut on a UTF-8 boundary.
    const size_t keep = utf8_char_start(clean, MAX - ext.size());
    clean = clean.substr(0, keep) + ext;
  }
  return clean;
}

std::string numbered_name(const std::string& name, int n) {
  auto dot = name.rfind('.');
  std::string suffix = " (" + std::to_string(n) + ")";
  if (dot == std::string::npos || dot == 0) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

Result<std::filesystem::path> reserve_download_path(const std::filesystem::path& dir,
                                                    const std::string& name) {
  const std::string base = safe_download_name(name);
  // n = 0 tries the plain name, then "name (1)" up to "name (9999)". Any error other than EEXIST
  // stops the search at once.
  for (int n = 0; n < 10000; ++n) {
    std::filesystem::path candidate = dir / (n == 0 ? base : numbered_name(base, n));
    // O_EXCL fails with EEXIST when the name exists, so two downloads racing for one name cannot
    // both get it.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST) {
      return Err{"cannot save the download in " + dir.string() + ": " + std::strerror(errno)};
    }
  }
  return Err{"cannot save the download in " + dir.string() + ": too many files named " + base};
}

}  // namespace velamor
