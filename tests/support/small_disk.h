// A small file system of the test's own, to meet a full or read-only disk for real: a tmpfs of a
// given size mounted on a folder for the life of the object. Mounting needs the right to mount
// (root, as the test machines run); where it is missing, ok() is false and error() says why, and
// the test skips with that text.
//
// Not thread-safe; one object per mount.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace velamor::testing {

class SmallDisk {
 public:
  // Mounts a tmpfs of `bytes` (rounded up to whole pages) on `dir`, made first if missing.
  SmallDisk(const std::filesystem::path& dir, uint64_t bytes);
  // Unmounts (lazily, should a process still hold a file there).
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Fills every free byte with the file `name` in dir(); its path.
  std::filesystem::path fill(const std::string& name = "filler");
  // Bytes still free.
  uint64_t free_bytes() const;
  // Remounts it read-only (or writable again); false when that fails.
  bool set_read_only(bool read_only);

 private:
  std::filesystem::path dir_;
  uint64_t bytes_ = 0;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace velamor::testing
