// Writes that fail for want of space or of permission, named for the user. A full disk or a
// read-only folder is no network failure, and the system's English text means little to the
// user: these words say it in the program's language. Stateless and safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velamor {

// Whether the system error number `code` says that a write failed for want of space (ENOSPC,
// EDQUOT) or of permission (EACCES, EPERM, EROFS).
bool is_disk_failure(int code);

// For such a failure when writing into `folder` (a name such as "模型目录" or "记录目录"):
// "{folder}所在的磁盘空间不足", "{folder}所在的磁盘配额已用完", "{folder}没有写入权限" or
// "{folder}所在的磁盘为只读"; with an empty folder the same without it ("磁盘空间不足" …).
// nullopt for any other code.
std::optional<std::string> disk_failure_text(int code, std::string_view folder);

// The same words when `code` is a disk failure, else `otherwise` (the system's own text).
std::string disk_failure_text_or(int code, std::string_view folder, const std::string& otherwise);

// For the log (English): "the disk is full", "the disk quota is used up", "no permission to
// write" or "the disk is read-only"; nullopt for any other code.
std::optional<std::string> disk_failure_log_text(int code);

// The folder name the model stores use in these texts.
inline constexpr std::string_view MODELS_FOLDER_NAME = "模型目录";

}  // namespace velamor
