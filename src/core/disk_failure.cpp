/*
 * Sorts the system error numbers of failed writes into four kinds, then turns each kind into a
 * short Chinese text for the user or an English one for the log. kind_of is the only classifier,
 * so is_disk_failure and the text functions agree on which codes count. Every other code gives
 * nullopt, or the caller's fallback in disk_failure_text_or.
 */
#include "core/disk_failure.h"

#include <cerrno>

namespace velamor {
namespace {

enum class Kind { Full, Quota, Permission, ReadOnly };

std::optional<Kind> kind_of(int code) {
  switch (code) {
    case ENOSPC:
      return Kind::Full;
    case EDQUOT:
      return Kind::Quota;
    case EACCES:
    // EACCES and EPERM share one kind and so one text.
    case EPERM:
      return Kind::Permission;
    case EROFS:
      return Kind::ReadOnly;
    default:
      return std::nullopt;
  }
}

}  // namespace

bool is_disk_failure(int code) { return kind_of(code).has_value(); }

std::optional<std::string> disk_failure_text(int code, std::string_view folder) {
  const auto kind = kind_of(code);
  if (!kind) return std::nullopt;
  const std::string place(folder);
  // "所在的" only reads well after a folder's name.
  const std::string on_its_disk = place.empty() ? std::string() : place + "所在的";
  switch (*kind) {
    case Kind::Full:
      return on_its_disk + "磁盘空间不足";
    case Kind::Quota:
      return on_its_disk + "磁盘配额已用完";
    case Kind::Permission:
      // Permission joins the bare folder name, not the phrase about its disk, so an empty folder
      // leaves the permission words alone.
      return place + "没有写入权限";
    case Kind::ReadOnly:
      return on_its_disk + "磁盘为只读";
  }
  return std::nullopt;
}

std::string disk_failure_text_or(int code, std::string_view folder, const std::string& otherwise) {
  return disk_failure_text(code, folder).value_or(otherwise);
}

std::optional<std::string> disk_failure_log_text(int code) {
  const auto kind = kind_of(code);
  if (!kind) return std::nullopt;
  switch (*kind) {
    case Kind::Full:
      return "the disk is full";
    case Kind::Quota:
      return "the disk quota is used up";
    case Kind::Permission:
      return "no permission to write";
    case Kind::ReadOnly:
      return "the disk is read-only";
  }
  return std::nullopt;
}

}  // namespace velamor
