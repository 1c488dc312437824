// A process that a test starts: a helper server, a display, the program under test, a tool.
// Its environment is the test's own with changes on top; each standard stream is inherited,
// /dev/null, a file, or a pipe to the test. The object stops the process (SIGTERM, then SIGKILL
// after a grace period) unless it has ended already.
//
//   ChildProcess host({.argv = {"/usr/bin/python3", script}, .in = Stdio::Pipe, .out =
//   Stdio::Pipe}); std::fgets(line, sizeof line, host.output());     // its first line
//   host.write_input("quit\n");
//
// Not thread-safe; one owner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velamor::testing {

// Variables to set (a value) or unset (nullopt) on top of the test's own environment; of two
// changes to one variable the later holds.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

enum class Stdio { Inherit, Null, Pipe, File };

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH unless it holds a "/"
  EnvChanges env;
  std::optional<std::filesystem::path> working_dir;
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;  // with out == File and err == File both go to out_file
  std::filesystem::path out_file;
};

class ChildProcess {
 public:
  explicit ChildProcess(ChildOptions options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False when it could not be started; error() says why.
  bool started() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

  // The pipes, when asked for: writing end of its standard input, reading ends of its output.
  int input_fd() const { return in_fd_; }
  FILE* output() const { return out_; }
  FILE* error_output() const { return err_; }
  // Writes all of `text` to its standard input; false when that fails.
  bool write_input(const std::string& text);
  void close_input();

  // Waits for the end: its exit status, 128 + the signal that ended it, or nullopt when it still
  // runs after `timeout` (0: just look). Once known, the status stays.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // SIGTERM, up to `grace` for the end, then SIGKILL; its status.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(2));

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string error_;
  int in_fd_ = -1;
  FILE* out_ = nullptr;
  FILE* err_ = nullptr;
};

// The test's environment with `changes` applied, as "NAME=value" entries.
std::vector<std::string> environment_with(const EnvChanges& changes);

}  // namespace velamor::testing
