// ONNX Runtime is wired: the environment, session options and a session on a generated graph.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "marian/onnx_session.h"
#include "marian/ort_api.h"
#include "support/test_env.h"

namespace velamor {
namespace {

std::filesystem::path one_node_model() {
  return testing::test_data_dir() / "marian" / "one_node.onnx";
}

std::string config_entry(const OrtSessionOptions* options, const char* key) {
  size_t size = 0;
  Result<> sized = ort::check(ort::api().GetSessionConfigEntry(options, key, nullptr, &size));
  EXPECT_TRUE(sized) << (sized ? "" : sized.error());
  std::string value(size, '\0');
  Result<> r = ort::check(ort::api().GetSessionConfigEntry(options, key, value.data(), &size));
  EXPECT_TRUE(r) << (r ? "" : r.error());
  value.resize(size > 0 ? size - 1 : 0);  // the size counts the terminating NUL
  return value;
}

TEST(OrtSession, CreatesTheEnvironmentOnceAndRunsAGraph) {
  const bool telemetry_preset = std::getenv("ORT_DISABLE_TELEMETRY") != nullptr;
  EXPECT_FALSE(ort::environment_created());

  Result<OnnxSession> session = create_onnx_session(one_node_model());
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(ort::environment_creations(), 1);
  if (!telemetry_preset) {
    EXPECT_STREQ(std::getenv("ORT_DISABLE_TELEMETRY"), "1");
  }
  EXPECT_EQ(session->input_names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(session->output_names(), (std::vector<std::string>{"sum"}));

  float a[] = {1.5f, 2.f};
  float b[] = {0.25f, -4.f};
  auto ta = ort::tensor_over(a, sizeof a, {2}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  auto tb = ort::tensor_over(b, sizeof b, {2}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  ASSERT_TRUE(ta && tb);
  const char* in_names[] = {"a", "b"};
  const OrtValue* inputs[] = {ta->get(), tb->get()};
  const char* out_names[] = {"sum"};
  OrtValue* output = nullptr;
  ASSERT_TRUE(ort::check(
      ort::api().Run(session->handle(), nullptr, in_names, inputs, 2, out_names, 1, &output)));
  ort::ValuePtr sum(output);
  float* data = nullptr;
  ASSERT_TRUE(
      ort::check(ort::api().GetTensorMutableData(sum.get(), reinterpret_cast<void**>(&data))));
  EXPECT_FLOAT_EQ(data[0], 1.75f);
  EXPECT_FLOAT_EQ(data[1], -2.f);

  Result<OnnxSession> second = create_onnx_session(one_node_model());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(ort::environment_creations(), 1);
}

TEST(OrtSession, OptionsCarryTheSpinningEntries) {
  for (const auto& [value, intra] : {std::pair<std::optional<std::string>, const char*>{"0", "0"},
                                     {std::nullopt, "1"},
                                     {"00", "1"}}) {
    testing::ScopedEnv spin("VELA_ORT_SPIN", value);
    testing::ScopedEnv threads("VELA_ORT_THREADS", "8");
    Result<ort::SessionOptionsPtr> options = ort::make_session_options();
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(config_entry(options->get(), "session.intra_op.allow_spinning"), intra);
    EXPECT_EQ(config_entry(options->get(), "session.inter_op.allow_spinning"), "0");
    // The options build a working session with every setting applied.
    OrtSession* raw = nullptr;
    Result<OrtEnv*> env = ort::environment();
    ASSERT_TRUE(env);
    ASSERT_TRUE(
        ort::check(ort::api().CreateSession(*env, one_node_model().c_str(), options->get(), &raw)));
    ort::api().ReleaseSession(raw);
  }
}

TEST(OrtSession, MissingAndBrokenFilesAreErrors) {
  testing::TempDir dir;
  const std::filesystem::path missing = dir.path() / "gone" / "encoder_model_int8.onnx";
  Result<OnnxSession> none = create_onnx_session(missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "File at `" + missing.string() + "` does not exist");

  const std::filesystem::path garbage = dir.path() / "garbage.onnx";
  testing::write_file(garbage, "this is not a model");
  Result<OnnxSession> broken = create_onnx_session(garbage);
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().empty());
  EXPECT_EQ(ort::environment_creations(), 1);
}

// This build of the runtime keeps a telemetry store under the home folder, from which it uploads,
// unless ORT_DISABLE_TELEMETRY=1; it writes the store out when the process ends. For a user who
// has set the variable otherwise, the store records the process but no event of our sessions:
// the environment is created with telemetry events disabled.
TEST(OrtSession, SessionsLeaveNoEventInTheRuntimesTelemetryStore) {
  if (ort::environment_created()) GTEST_SKIP() << "the environment was created before this test";
  testing::TempDir home;
  testing::ScopedEnv home_env("HOME", home.path().string());
  testing::ScopedEnv tmp_env("TMPDIR", home.path().string());
  testing::ScopedEnv opt_in("ORT_DISABLE_TELEMETRY", "0");
  // Should its uploader try to send anything meanwhile, it meets a closed port.
  testing::ScopedEnv proxy("HTTPS_PROXY", "http://127.0.0.1:9");
  testing::ScopedEnv lower_proxy("https_proxy", "http://127.0.0.1:9");

  // A process of its own, which ends normally once its session exists.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) std::exit(create_onnx_session(one_node_model()) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::string recorded;
  std::error_code ec;
  const std::filesystem::path store =
      home.path() / ".cache" / "Microsoft" / "DeveloperTools" / ".onnxruntime";
  for (const auto& entry : std::filesystem::directory_iterator(store, ec)) {
    recorded += testing::read_file(entry.path());
  }
  if (recorded.find("ProcessInfo") == std::string::npos) {
    GTEST_SKIP() << "this build of the runtime keeps no telemetry store";
  }
  EXPECT_EQ(recorded.find("SessionCreation"), std::string::npos);
  EXPECT_EQ(recorded.find("ModelLoadStart"), std::string::npos);
}

}  // namespace
}  // namespace velamor
