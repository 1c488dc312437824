/*
 * Mounts a size-limited tmpfs on a directory in the constructor and unmounts it in the destructor;
 * mounted_ records whether there is anything to undo. The other methods act on that mount: fill()
 * uses up its space, free_bytes() reads what remains, and set_read_only() remounts it with the
 * same options.
 */
#include "support/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace velamor::testing {
namespace fs = std::filesystem;

namespace {

// The same string is passed on remount, so switching read-only does not change the size; mode sets
// the permissions of the mount's root.
std::string options(uint64_t bytes) { return "size=" + std::to_string(bytes) + ",mode=0755"; }

}  // namespace

SmallDisk::SmallDisk(const fs::path& dir, uint64_t bytes) : dir_(dir), bytes_(bytes) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) {
    error_ = "cannot make " + dir_.string() + ": " + ec.message();
    return;
  }
  if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options(bytes_).c_str()) != 0) {
    error_ = "cannot mount a small tmpfs on " + dir_.string() + " (" + std::strerror(errno) +
             "): the test needs the right to mount file systems";
    return;
  }
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  if (!mounted_) return;
  // A plain unmount fails while a file there is still open; the lazy detach then removes the mount
  // from the tree and frees it when the last user goes.
  if (::umount2(dir_.c_str(), 0) != 0) (void)::umount2(dir_.c_str(), MNT_DETACH);
}

fs::path SmallDisk::fill(const std::string& name) {
  const fs::path path = dir_ / name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return path;
  const std::vector<char> block(4096, 'f');
  // Whole pages first, then what fits of a last one.
  for (size_t size : {block.size(), size_t{1}}) {
    for (;;) {
      const ssize_t n = ::write(fd, block.data(), size);
      if (n <= 0) break;
    }
  }
  ::close(fd);
  return path;
}

uint64_t SmallDisk::free_bytes() const {
  struct statvfs st {};
  if (::statvfs(dir_.c_str(), &st) != 0) return 0;
  // f_bavail counts free blocks of f_frsize bytes; a return of 0 also stands for a failed statvfs.
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

bool SmallDisk::set_read_only(bool read_only) {
  unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV;
  if (read_only) flags |= MS_RDONLY;
  return ::mount("tmpfs", dir_.c_str(), "tmpfs", flags, options(bytes_).c_str()) == 0;
}

}  // namespace velamor::testing
