/*
 * Starts a child process with posix_spawn and owns it until it ends. The constructor builds the
 * environment, turns each Stdio choice into spawn file actions, spawns the child, and keeps the
 * parent's ends of any pipes. Later calls feed the child's input through in_fd_, read its output
 * through the FILE streams, and collect its status through wait(), which stop() builds on with
 * signals. Once the status is reaped it is cached in status_, so later wait() and stop() calls
 * return it and the destructor sends no signal. A failed start leaves pid_ at -1 and a reason in
 * error_.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace velamor::testing {
namespace {

// Returns pointers into `strings` with a null terminator, as argv and envp need; they stay valid
// only while `strings` lives and is not resized.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct Pipe {
  int read = -1;
  int write = -1;
  // Both ends are close-on-exec, so a child gets a pipe only through the dup2 file action, which
  // gives a descriptor without that flag.
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  void close_both() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
    read = write = -1;
  }
};

}  // namespace

// Copies environ into a map keyed by name, dropping entries without '=', then applies the changes
// in order: {"A","1"} followed by {"A",nullopt} leaves A unset. The map sorts the result by name.
std::vector<std::string> environment_with(const EnvChanges& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

ChildProcess::ChildProcess(ChildOptions options) {
  if (options.argv.empty()) {
    error_ = "no program to start";
    return;
  }
  Pipe in, out, err;
  // The || stops at the first failure, so later pipes are never opened; close_both on all three
  // releases whichever ones did open.
  if ((options.in == Stdio::Pipe && !in.open()) || (options.out == Stdio::Pipe && !out.open()) ||
      (options.err == Stdio::Pipe && !err.open())) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    in.close_both();
    out.close_both();
    err.close_both();
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out_file = options.out_file.string();
  // File actions run in the child in the order they are added, which is why stdout is routed
  // before stderr below.
  const auto route = [&](int target, Stdio how, const Pipe& pipe, bool reads) {
    switch (how) {
      case Stdio::Inherit:
        break;
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", reads ? O_RDONLY : O_WRONLY,
                                         0);
        break;
      case Stdio::Pipe:
        posix_spawn_file_actions_adddup2(&actions, reads ? pipe.read : pipe.write, target);
        break;
      case Stdio::File:
        // With out == File the file is already open on descriptor 1, so stderr becomes a copy of
        // it and shares its offset, rather than truncating the file and writing over it from
        // offset 0.
        if (target == STDERR_FILENO && options.out == Stdio::File) {
          posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, target);
        } else {
          posix_spawn_file_actions_addopen(&actions, target, out_file.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        break;
    }
  };
  route(STDIN_FILENO, options.in, in, true);
  route(STDOUT_FILENO, options.out, out, false);
  route(STDERR_FILENO, options.err, err, false);
  const std::string dir = options.working_dir ? options.working_dir->string() : std::string();
  // This is added after the opens, so a relative out_file resolves against the test's working
  // directory, not this one.
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

  // These are copies because c_strings hands out pointers into these vectors, and those pointers
  // must outlive the spawn call.
  std::vector<std::string> argv = options.argv;
  std::vector<std::string> env = environment_with(options.env);
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  // A name without '/', such as "python3", goes through posix_spawnp's search; "./tool" is used as
  // given.
  const bool search = argv[0].find('/') == std::string::npos;
  const int rc = search ? posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data())
                        : posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // After these closes the child is the only writer of its output pipes, so reading out_ meets end
  // of file once it exits. It is also the only holder of its input's read end, so it sees end of
  // file at close_input().
  if (in.read >= 0) ::close(in.read);
  if (out.write >= 0) ::close(out.write);
  if (err.write >= 0) ::close(err.write);
  if (rc != 0) {
    pid_ = -1;
    error_ = "cannot start " + argv[0] + ": " + std::strerror(rc);
    if (in.write >= 0) ::close(in.write);
    if (out.read >= 0) ::close(out.read);
    if (err.read >= 0) ::close(err.read);
    return;
  }
  // From here the object owns these: in_fd_ until close_input(), and the FILE streams until the
  // destructor.
  in_fd_ = in.write;
  if (out.read >= 0) out_ = ::fdopen(out.read, "r");
  if (err.read >= 0) err_ = ::fdopen(err.read, "r");
}

ChildProcess::~ChildProcess() {
  // Input is closed first, so a child reading standard input sees end of file and may end before
  // stop() signals it.
  close_input();
  if (pid_ > 0 && !status_) stop();
  if (out_ != nullptr) std::fclose(out_);
  if (err_ != nullptr) std::fclose(err_);
}

bool ChildProcess::write_input(const std::string& text) {
  size_t off = 0;
  // Loops because write may take only part of the text. EINTR retries, and any other error or a
  // zero write returns false. Without an input pipe the result is false even for empty text.
  while (in_fd_ >= 0 && off < text.size()) {
    const ssize_t n = ::write(in_fd_, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return in_fd_ >= 0;
}

void ChildProcess::close_input() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG makes this a poll: 0 means still running, and the loop retries every 20 ms until the
    // deadline. A timeout of 0 polls once.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // An exit code is kept as is; a signal maps to 128 plus its number, so SIGKILL (9) gives 137
      // and SIGTERM (15) gives 143.
      status_ = WIFEXITED(status)     ? WEXITSTATUS(status)
                : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                      : -1;
      return status_;
    }
    // Any error other than EINTR is stored as -1, so later calls return at once instead of polling
    // again.
    if (r < 0 && errno != EINTR) {
      status_ = -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  // A child that has already ended gets no signal; the zero timeout only polls.
  if (auto ended = wait(std::chrono::milliseconds(0))) return *ended;
  ::kill(pid_, SIGTERM);
  if (auto ended = wait(grace)) return *ended;
  ::kill(pid_, SIGKILL);
  // Returns -1 if the child has still not ended ten seconds after SIGKILL.
  return wait(std::chrono::seconds(10)).value_or(-1);
}

}  // namespace velamor::testing
