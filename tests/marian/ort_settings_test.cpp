#include <gtest/gtest.h>

#include "marian/onnx_session.h"
#include "support/test_env.h"

namespace velamor {
namespace {

struct ThreadsCase {
  std::optional<std::string> value;
  int threads;
};

TEST(OrtSettings, IntraOpThreadsFromTheEnvironment) {
  const ThreadsCase cases[] = {
      {std::nullopt, 2},
      {"8", 4},
      {"4", 4},
      {"0", 1},
      {"1", 1},
      {"2", 2},
      {"3", 3},
      {"+3", 3},
      {"03", 3},
      {"-1", 2},
      {"", 2},
      {" 2", 2},
      {"2 ", 2},
      {"two", 2},
      {"+", 2},
      {"++3", 2},
      {"3.0", 2},
      {"0x3", 2},
      {"18446744073709551615", 4},
      {"18446744073709551616", 2},
      {"\xff", 2},
  };
  for (const ThreadsCase& c : cases) {
    testing::ScopedEnv env("VELA_ORT_THREADS", c.value);
    EXPECT_EQ(ort_intra_op_threads(), c.threads) << (c.value ? "'" + *c.value + "'" : "unset");
  }
}

TEST(OrtSettings, SpinningOnlyOffForExactlyZero) {
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {"0", "0"},  {std::nullopt, "1"}, {"1", "1"}, {"00", "1"},   {" 0", "1"},
      {"no", "1"}, {"false", "1"},      {"", "1"},  {"\xff", "1"},
  };
  for (const auto& [value, spin] : cases) {
    testing::ScopedEnv env("VELA_ORT_SPIN", value);
    EXPECT_EQ(ort_intra_op_spinning(), spin) << (value ? "'" + *value + "'" : "unset");
  }
}

}  // namespace
}  // namespace velamor
