/*
 * Checks the disk-failure text helpers against a table of errno codes. Each case gives the
 * expected message with a folder name, the message without one, and the log text. All three are
 * empty for codes that are not disk failures. One parameterized test checks every helper against
 * each code.
 */
#include "core/disk_failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

namespace velamor {
namespace {

struct DiskCase {
  const char* name;
  int code;
  std::optional<std::string> in_folder;  // for "记录目录"
  std::optional<std::string> alone;      // without a folder
  // The three optionals are empty together exactly for the codes that are not disk failures: EIO,
  // EFBIG and 0.
  std::optional<std::string> logged;
};
// Lets gtest name a failing case by its name instead of dumping its fields.
void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

class DiskFailureText : public ::testing::TestWithParam<DiskCase> {};

TEST_P(DiskFailureText, NamesTheDiskOrNothing) {
  const DiskCase& c = GetParam();
  // A code counts as a disk failure exactly when it has folder text.
  EXPECT_EQ(is_disk_failure(c.code), c.in_folder.has_value());
  EXPECT_EQ(disk_failure_text(c.code, "记录目录"), c.in_folder);
  // An empty folder gives the shorter form, such as "磁盘空间不足" for ENOSPC.
  EXPECT_EQ(disk_failure_text(c.code, ""), c.alone);
  EXPECT_EQ(disk_failure_log_text(c.code), c.logged);
  // Without disk text, the fallback comes back unchanged.
  EXPECT_EQ(disk_failure_text_or(c.code, "记录目录", "system text"),
            c.in_folder.value_or("system text"));
}

INSTANTIATE_TEST_SUITE_P(
    Codes, DiskFailureText,
    ::testing::Values(DiskCase{"NoSpace", ENOSPC, "记录目录所在的磁盘空间不足", "磁盘空间不足",
                               "the disk is full"},
                      DiskCase{"QuotaUsedUp", EDQUOT, "记录目录所在的磁盘配额已用完",
                               "磁盘配额已用完", "the disk quota is used up"},
                      DiskCase{"NoAccess", EACCES, "记录目录没有写入权限", "没有写入权限",
                               "no permission to write"},
                      DiskCase{"NotPermitted", EPERM, "记录目录没有写入权限", "没有写入权限",
                               "no permission to write"},
                      DiskCase{"ReadOnly", EROFS, "记录目录所在的磁盘为只读", "磁盘为只读",
                               "the disk is read-only"},
                      DiskCase{"InputOutput", EIO, std::nullopt, std::nullopt, std::nullopt},
                      DiskCase{"FileTooLarge", EFBIG, std::nullopt, std::nullopt, std::nullopt},
                      DiskCase{"NoError", 0, std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace velamor
