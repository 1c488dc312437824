/*
 * Runs a private PulseAudio daemon for a test inside a fresh temporary runtime directory. The
 * constructor points XDG_RUNTIME_DIR and PULSE_SERVER at that directory, so later clients reach
 * this server. start launches the daemon through the shell, polls pactl until it answers, and can
 * make the null sink the default sink and its monitor the default source. On failure, the daemon's
 * log file is copied into log_. kill_server reads the pid file and sends SIGKILL, and the
 * destructor kills the daemon and deletes the directory.
 */
#include "pulse_server.h"

#include <signal.h>
#include <stdlib.h>

#include <cerrno>

#include <chrono>
#include <thread>

#include "audio_test_support.h"
#include "support/test_env.h"

namespace velamor::testing {

PulseServer::PulseServer(Options options) : options_(options) {
  std::string pattern = (std::filesystem::temp_directory_path() / "velamor-pulse-XXXXXX").string();
  // When mkdtemp fails, runtime_ stays empty and ok_ stays false, and the destructor then does
  // nothing.
  if (!::mkdtemp(pattern.data())) return;
  runtime_ = pattern;
  std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
  // Everything of this process and its children talks to this server only.
  ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  ::setenv("PULSE_SERVER", ("unix:" + (runtime_ / "pulse" / "native").string()).c_str(), 1);
  ok_ = options_.start ? start() : true;
}

bool PulseServer::start() {
  const std::string sink =
      options_.sink ? std::string("--load='module-null-sink sink_name=") + SINK + "' " : "";
  const std::string start =
      "pulseaudio --daemonize=yes --exit-idle-time=-1 -n --load=module-native-protocol-unix " +
      sink + "--log-target=file:'" + (runtime_ / "pulse.log").string() + "' >/dev/null 2>&1";
  if (run_command(start) != 0) {
    log_ = read_file(runtime_ / "pulse.log");
    return false;
  }
  bool up = false;
  // The server gets up to 50 tries 100 ms apart, about 5 s, to answer pactl info.
  for (int i = 0; i < 50 && !up; ++i) {
    up = run_command("pactl info >/dev/null 2>&1") == 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (up && options_.sink) {
    up = run_command(std::string("pactl set-default-sink ") + SINK) == 0 &&
         run_command(std::string("pactl set-default-source ") + SINK + ".monitor") == 0;
  }
  if (!up) log_ = read_file(runtime_ / "pulse.log");
  return up;
}

bool PulseServer::load_sink() {
  const bool loaded =
      run_command(std::string("pactl load-module module-null-sink sink_name=") + SINK +
                  " >/dev/null") == 0 &&
      run_command(std::string("pactl set-default-sink ") + SINK) == 0 &&
      run_command(std::string("pactl set-default-source ") + SINK + ".monitor") == 0;
  if (!loaded) log_ = read_file(runtime_ / "pulse.log");
  return loaded;
}

bool PulseServer::unload_sink() { return run_command("pactl unload-module module-null-sink") == 0; }

int PulseServer::pid() const {
  const std::string text = read_file(runtime_ / "pulse" / "pid");
  // atoi gives 0 for a missing or empty pid file, which kill_server treats as failure.
  return std::atoi(text.c_str());
}

bool PulseServer::kill_server() {
  const int server = pid();
  if (server <= 0 || ::kill(server, SIGKILL) != 0) return false;
  const auto gone = [server] {
    // ESRCH means no such process exists any more.
    if (::kill(server, 0) != 0 && errno == ESRCH) return true;
    // A daemon's parent is init, which may not reap it at once.
    const std::string stat = read_file("/proc/" + std::to_string(server) + "/stat");
    // The state letter follows ") " after the command name. rfind finds the last ')' even when the
    // name contains one, and a zombie, 'Z', counts as gone.
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'Z';
  };
  // It waits up to 100 checks 50 ms apart, about 5 s, before giving up.
  for (int i = 0; i < 100; ++i) {
    if (gone()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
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
