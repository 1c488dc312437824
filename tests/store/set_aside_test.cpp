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

TEST(SetAside, MissingPathIsAnError) {
  testing::TempDir dir("velamor-set-aside");
  auto moved = set_aside(dir.path() / "absent");
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error(), "");
  EXPECT_TRUE(testing::file_names(dir.path()).empty());
}

}  // namespace
}  // namespace velamor
