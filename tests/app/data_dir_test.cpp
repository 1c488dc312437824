// The application data directory: the shell's own, else $APPDATA, else the working folder.
#include <gtest/gtest.h>

#include "app/data_dir.h"
#include "core/env.h"
#include "core/identity.h"
#include "support/test_env.h"

namespace velamor {
namespace {

using testing::ScopedEnv;
namespace fs = std::filesystem;

// A null field leaves that variable unset for the case (ScopedEnv); expected must match the
// resolved path exactly.
struct DirCase {
  const char* label;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
  std::optional<std::string> appdata;
  std::string expected;  // relative to nothing: absolute, or "./…"
};

class DataDirTest : public ::testing::TestWithParam<DirCase> {};

TEST_P(DataDirTest, ResolvesInOrder) {
  const DirCase& c = GetParam();
  ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
  ScopedEnv home("HOME", c.home);
  ScopedEnv appdata("APPDATA", c.appdata);
  std::optional<fs::path> shell_dir;
  // The shell's directory is built only when user_data_base_dir yields a base, and is then joined
  // with APP_IDENTIFIER before being passed on.
  if (auto base = user_data_base_dir()) shell_dir = *base / APP_IDENTIFIER;
  EXPECT_EQ(resolve_app_data_dir(shell_dir), fs::path(c.expected));
  EXPECT_EQ(resolve_app_data_dir(shell_dir) / "transcripts", fs::path(c.expected) / "transcripts");
}

// A relative XDG_DATA_HOME is skipped in favour of HOME; an empty HOME, an APPDATA holding raw
// bytes, or no variable at all ends at the "./" fallback.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataDirTest,
    ::testing::Values(
        DirCase{"xdg_data_home", "/x/data", "/home/u", "/win", "/x/data/com.kestrow.sonterra"},
        DirCase{"home", std::nullopt, "/home/u", "/win",
                "/home/u/.local/share/com.kestrow.sonterra"},
        DirCase{"relative_xdg_ignored", "rel/data", "/home/u", std::nullopt,
                "/home/u/.local/share/com.kestrow.sonterra"},
        DirCase{"appdata", std::nullopt, std::nullopt, "/win/AppData",
                "/win/AppData/com.kestrow.sonterra"},
        DirCase{"appdata_invalid_unicode", std::nullopt, std::nullopt, "/win/\xff\xfe",
                "./com.kestrow.sonterra"},
        DirCase{"nothing", std::nullopt, std::nullopt, std::nullopt, "./com.kestrow.sonterra"},
        DirCase{"empty_home", std::nullopt, "", std::nullopt, "./com.kestrow.sonterra"}),
    [](const auto& p) { return std::string(p.param.label); });

// choose_app_data_dir reads no environment: a shell directory wins as it is, else the base joined
// with the id, else "./" joined with the id.
TEST(DataDir, ChoiceIsPure) {
  EXPECT_EQ(choose_app_data_dir(fs::path("/shell/dir"), std::string("/a"), "id"), "/shell/dir");
  EXPECT_EQ(choose_app_data_dir(std::nullopt, std::string("/a"), "id"), "/a/id");
  EXPECT_EQ(choose_app_data_dir(std::nullopt, std::nullopt, "id"), "./id");
}

// The "./" fallback is relative, so creating folders under it after ScopedCwd has changed the
// working folder puts them inside the temporary folder.
TEST(DataDir, DotFallbackIsRelativeToTheWorkingFolder) {
  testing::TempDir dir("velamor-cwd");
  testing::ScopedCwd cwd(dir.path());
  ScopedEnv appdata("APPDATA", std::nullopt);
  fs::path chosen = resolve_app_data_dir(std::nullopt);
  fs::create_directories(chosen / "transcripts");
  EXPECT_TRUE(fs::is_directory(dir.path() / "com.kestrow.sonterra" / "transcripts"));
}

}  // namespace
}  // namespace velamor
