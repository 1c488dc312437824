// A private PulseAudio server for one test: a null sink whose monitor is the default source,
// reached through ALSA's default device (ALSA → its pulse plugin → PulseAudio).
#pragma once

#include <filesystem>
#include <string>

namespace velamor::testing {

class PulseServer {
 public:
  struct Options {
    bool start = true;  // start the server now; else only its place is made (start() later)
    bool sink = true;   // load the null sink (the only source) with the server
  };
  PulseServer() : PulseServer(Options{}) {}
  explicit PulseServer(Options options);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool ok() const { return ok_; }
  const std::string& log() const { return log_; }
  // Ends the server as a crash would (SIGKILL to its process), and waits until it is gone.
  bool kill_server();
  // Starts it (again) in the same place, with the sink as the default when the options ask for
  // it; true once it answers.
  bool start();
  // Loads the null sink into the running server and makes its monitor the default source; true
  // once it is.
  bool load_sink();
  // Unloads it: the server is left without any source.
  bool unload_sink();
  // Plays a sound file into the null sink and waits until it has been played.
  bool play(const std::filesystem::path& file) const;

  static constexpr const char* SINK = "velamor_test_sink";

 private:
  // The server's process id, read from its pid file; 0 when it is not known.
  int pid() const;

  std::filesystem::path runtime_;
  Options options_;
  bool ok_ = false;
  std::string log_;
};

}  // namespace velamor::testing
