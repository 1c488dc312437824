// The environment prepared at start-up: loading the speech model afterwards leaves it as it is,
// so no library sets a variable from the recognition thread while other threads read theirs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/process_env.h"
#include "audio/whisper_recogniser.h"
#include "audio_test_support.h"
#include "support/test_env.h"

extern char** environ;

namespace velamor {
namespace {

std::vector<std::string> environment() {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

// First in this process: ggml sets up its CPU backend once, at the first model load.
TEST(ProcessEnvironment, TheSpeechModelLoadsWithoutWritingTheEnvironment) {
  ::unsetenv("KMP_BLOCKTIME");
  ::unsetenv("ORT_DISABLE_TELEMETRY");
  ::unsetenv("JACK_NO_START_SERVER");
  prepare_process_environment();
  EXPECT_STREQ(std::getenv("KMP_BLOCKTIME"), "200");
  EXPECT_STREQ(std::getenv("ORT_DISABLE_TELEMETRY"), "1");
  EXPECT_STREQ(std::getenv("JACK_NO_START_SERVER"), "1");
  char** const table = environ;
  const std::vector<std::string> before = environment();

  auto recogniser = load_whisper_recogniser(testing::test_whisper_model());
  ASSERT_TRUE(recogniser.ok()) << recogniser.error();
  recogniser.value()->warm_up();

  EXPECT_EQ(environ, table) << "the environment was reallocated while loading the model";
  std::string changed;
  for (const auto& entry : environment()) {
    if (std::find(before.begin(), before.end(), entry) == before.end()) changed += " " + entry;
  }
  EXPECT_EQ(changed, "") << "set while loading the model";
  EXPECT_EQ(environment().size(), before.size());
}

TEST(ProcessEnvironment, ValuesTheUserSetStay) {
  testing::ScopedEnv blocktime("KMP_BLOCKTIME", "7");
  testing::ScopedEnv telemetry("ORT_DISABLE_TELEMETRY", "0");
  testing::ScopedEnv jack("JACK_NO_START_SERVER", "");
  prepare_process_environment();
  EXPECT_STREQ(std::getenv("KMP_BLOCKTIME"), "7");
  EXPECT_STREQ(std::getenv("ORT_DISABLE_TELEMETRY"), "0");
  EXPECT_STREQ(std::getenv("JACK_NO_START_SERVER"), "");
}

}  // namespace
}  // namespace velamor
