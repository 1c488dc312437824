/*
 * Produces model files by running a Python generator at most once per path. A lock file beside
 * each target makes processes that want the same file take turns. generated_whisper_model derives
 * both the file name and the generator arguments from the spec's fields, then hands the command to
 * generate_once.
 */
#include "support/generated_models.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "support/test_env.h"

namespace velamor::testing {

void generate_once(const std::filesystem::path& path, const std::function<void()>& generate) {
  std::filesystem::create_directories(path.parent_path());
  const std::string lock_path = path.string() + ".lock";
  const int fd = ::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + lock_path);
  ::flock(fd, LOCK_EX);
  if (!std::filesystem::exists(path)) generate();
  ::flock(fd, LOCK_UN);
  ::close(fd);
  // The generator's exit code is ignored; whether the file exists afterwards is the only test of
  // success.
  if (!std::filesystem::exists(path))
    throw std::runtime_error("could not generate " + path.string());
}

// Only non-default fields appear, in a fixed order. The default spec gives "ggml-test-random.bin";
// ftype q8_0 with tokens 100 gives "ggml-test-q8_0-tokens100-random.bin" and args " --preset test
// --ftype q8_0 --tokens 100".
std::filesystem::path generated_whisper_model(const WhisperModelSpec& spec) {
  std::string name = "ggml-" + spec.preset;
  std::string args = " --preset " + spec.preset;
  if (spec.ftype != "f16") {
    name += "-" + spec.ftype;
    args += " --ftype " + spec.ftype;
  }
  if (spec.zero_weights) {
    name += "-zeros";
    args += " --fill zeros";
  }
  if (spec.size) {
    name += "-" + std::to_string(*spec.size);
    args += " --size " + std::to_string(*spec.size);
  }
  if (spec.tokens) {
    name += "-tokens" + std::to_string(*spec.tokens);
    args += " --tokens " + std::to_string(*spec.tokens);
  }
  if (spec.end_after) {
    name += "-end" + std::to_string(*spec.end_after);
    args += " --end-after " + std::to_string(*spec.end_after);
  }
  if (spec.language != "en") {
    name += "-" + spec.language;
    args += " --language " + spec.language;
  }
  // "-random" keeps the name the audio tests have always used for the test model.
  const auto path =
      test_data_dir() / "whisper" / (name + (spec.zero_weights ? "" : "-random") + ".bin");
  generate_once(path, [&] {
    const auto script = source_dir() / "tests" / "tools" / "gen_whisper_model.py";
    const std::string command =
        "/usr/bin/python3 '" + script.string() + "'" + args + " --out '" + path.string() + "'";
    (void)std::system(command.c_str());
  });
  return path;
}

}  // namespace velamor::testing
