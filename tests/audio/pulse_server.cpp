#include "pulse_server.h"

#include <stdlib.h>

#include <chrono>
#include <thread>

#include "audio_test_support.h"
#include "support/test_env.h"

namespace velamor::testing {

PulseServer::PulseServer() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velamor-pulse-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return;
  runtime_ = pattern;
  std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
  // Everything of this process and its children talks to this server only.
  ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  ::setenv("PULSE_SERVER", ("unix:" + (runtime_ / "pulse" / "native").string()).c_str(), 1);
  const std::string start = std::string(
                                "pulseaudio --daemonize=yes --exit-idle-time=-1 -n "
                                "--load=module-native-protocol-unix "
                                "--load='module-null-sink sink_name=") +
                            SINK + "' --log-target=file:'" + (runtime_ / "pulse.log").string() +
                            "' >/dev/null 2>&1";
  if (run_command(start) != 0) {
    log_ = read_file(runtime_ / "pulse.log");
    return;
  }
  for (int i = 0; i < 50 && !ok_; ++i) {
    ok_ = run_command("pactl info >/dev/null 2>&1") == 0;
    if (!ok_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ok_ = ok_ && run_command(std::string("pactl set-default-sink ") + SINK) == 0 &&
        run_command(std::string("pactl set-default-source ") + SINK + ".monitor") == 0;
  if (!ok_) log_ = read_file(runtime_ / "pulse.log");
}

PulseServer::~PulseServer() {
  if (runtime_.empty()) return;
  run_command("pulseaudio --kill >/dev/null 2>&1");
  std::error_code ec;
  std::filesystem::remove_all(runtime_, ec);
}

bool PulseServer::play(const std::filesystem::path& file) const {
  return run_command(std::string("paplay --device=") + SINK + " '" + file.string() + "'") == 0;
}

}  // namespace velamor::testing
