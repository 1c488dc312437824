#include "store/set_aside.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "store/store_test_support.h"
#include "support/test_env.h"

namespace velamor {
namespace {

namespace fs = std::filesystem;

TEST(SetAside, RenamesWithoutEverReplacingAnEarlierCopy) {
  testing::TempDir dir("velamor-set-aside");
  const fs::path file = dir.path() / "ggml-base.bin";
  for (const char* content : {"first", "second", "third"}) {
    testing::write_file(file, content);
    ASSERT_TRUE(set_aside(file));
    EXPECT_FALSE(fs::exists(file));
  }
  EXPECT_EQ(testing::file_names(dir.path()),
            (std::vector<std::string>{"ggml-base.bin.damaged", "ggml-base.bin.damaged-2",
                                      "ggml-base.bin.damaged-3"}));
  EXPECT_EQ(testing::read_file(dir.path() / "ggml-base.bin.damaged"), "first");
  EXPECT_EQ(testing::read_file(dir.path() / "ggml-base.bin.damaged-3"), "third");
}

TEST(SetAside, DirectoryPassesOverAnEmptyDirectoryOfTheFirstName) {
  testing::TempDir dir("velamor-set-aside");
  const fs::path model = dir.path() / "opus-mt-zh-en";
  testing::write_file(model / "config.json", "{}");
  // A plain rename would replace an empty directory.
  fs::create_directories(dir.path() / "opus-mt-zh-en.damaged");
  auto moved = set_aside(model);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, dir.path() / "opus-mt-zh-en.damaged-2");
  EXPECT_EQ(testing::read_file(*moved / "config.json"), "{}");
  EXPECT_TRUE(fs::is_empty(dir.path() / "opus-mt-zh-en.damaged"));
}

// A host that keeps serving a broken model: each of its copies replaces the one before, while
// the copy the user had put there stays.
TEST(SetAside, ADownloadReplacesOnlyTheEarlierCopyOfADownload) {
  testing::TempDir dir("velamor-set-aside");
  const fs::path model = dir.path() / "opus-mt-zh-en";
  testing::write_file(model / "config.json", "the user's");
  ASSERT_TRUE(set_aside(model));
  for (const char* content : {"download 1", "download 2", "download 3"}) {
    testing::write_file(model / "config.json", content);
    auto moved = set_aside_download(model);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(*moved, dir.path() / "opus-mt-zh-en.damaged-2");
    EXPECT_FALSE(fs::exists(model));
  }
  EXPECT_EQ(testing::file_names(dir.path()),
            (std::vector<std::string>{"opus-mt-zh-en.damaged", "opus-mt-zh-en.damaged-2"}));
  EXPECT_EQ(testing::read_file(dir.path() / "opus-mt-zh-en.damaged" / "config.json"), "the user's");
  EXPECT_FALSE(fs::exists(dir.path() / "opus-mt-zh-en.damaged" / DOWNLOADED_COPY_MARK));
  EXPECT_EQ(testing::read_file(dir.path() / "opus-mt-zh-en.damaged-2" / "config.json"),
            "download 3");
  EXPECT_TRUE(fs::exists(dir.path() / "opus-mt-zh-en.damaged-2" / DOWNLOADED_COPY_MARK));

  // The user's copy set aside later keeps a name of its own as well.
  testing::write_file(model / "config.json", "the user's again");
  auto kept = set_aside(model);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, dir.path() / "opus-mt-zh-en.damaged-3");
  EXPECT_FALSE(set_aside_download(dir.path() / "absent"));
}

// Only the file that was checked moves: a name that a download (or anyone) has given to another
// file since, or that stands for none, is left as it is.
TEST(SetAside, OnlyTheCheckedFileIsSetAside) {
  struct Case {
    const char* name;
    void (*after_the_check)(const fs::path& file);
    bool moved;
  };
  const Case cases[] = {
      {"unchanged", [](const fs::path&) {}, true},
      {"replaced by a download",
       [](const fs::path& file) {
         testing::write_file(fs::path(file) += ".part", "a good download");
         fs::rename(fs::path(file) += ".part", file);
       },
       false},
      {"rewritten in place", [](const fs::path& file) { testing::write_file(file, "longer now"); },
       false},
      {"removed", [](const fs::path& file) { fs::remove(file); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("velamor-set-aside");
    const fs::path file = dir.path() / "ggml-base.bin";
    testing::write_file(file, "damaged");
    const std::optional<FileIdentity> checked = file_identity(file);
    ASSERT_TRUE(checked);
    c.after_the_check(file);
    const bool present = fs::exists(file);
    const std::string content = present ? testing::read_file(file) : "";

    auto moved = set_aside_checked(file, *checked);
    ASSERT_TRUE(moved) << moved.error();
    if (c.moved) {
      ASSERT_TRUE(moved->has_value());
      EXPECT_EQ(**moved, dir.path() / "ggml-base.bin.damaged");
      EXPECT_EQ(testing::read_file(**moved), "damaged");
      EXPECT_FALSE(fs::exists(file));
    } else {
      EXPECT_FALSE(moved->has_value());
      EXPECT_FALSE(fs::exists(dir.path() / "ggml-base.bin.damaged"));
      EXPECT_EQ(fs::exists(file), present);
      if (present) {
        EXPECT_EQ(testing::read_file(file), content);
      }
    }
  }
}

TEST(SetAside, MissingPathIsAnError) {
  testing::TempDir dir("velamor-set-aside");
  auto moved = set_aside(dir.path() / "absent");
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error(), "");
  EXPECT_TRUE(testing::file_names(dir.path()).empty());
}

}  // namespace
}  // namespace velamor
