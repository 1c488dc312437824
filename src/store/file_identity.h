// Which file a name stood for at one moment, so that a later step can tell whether the name still
// stands for the same file: a download may have put a new file in its place meanwhile. Safe from
// any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace velamor {

struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;  // modification time, nanoseconds since the epoch
  bool operator==(const FileIdentity&) const = default;
};

// Of the file `path` names (links followed); nullopt when there is none or it cannot be read.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace velamor
