/*
 * Serves a line-based JSON protocol on a Unix socket for driving a running shell. start_test_hook
 * binds the socket, then starts a thread that accepts clients and gives each connection its own
 * thread running serve_connection. serve_connection splits the input into lines and passes each
 * one to answer_test_hook_request. That function dispatches on "op" to the TestHookHost and
 * returns one JSON reply carrying the request's id, ok, and either value or error. Replies on a
 * connection go out in request order, one per line.
 */
#include "shell/test_hook.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "core/log.h"
#include "runtime/runtime.h"

namespace velamor {

namespace {

using nlohmann::json;

// A request that is not a JSON object has no id to echo, so its reply carries a null id.
std::string answer(const json& id, Result<json> result) {
  json out = {{"id", id}, {"ok", result.ok()}};
  if (result.ok()) {
    out["value"] = std::move(result).value();
  } else {
    out["error"] = result.error();
  }
  return json_text(out);
}

// Host results arrive as JSON text. Text that does not parse becomes an error that quotes it.
Result<json> parse_value(const Result<std::string>& text) {
  if (!text.ok()) return Err{text.error()};
  auto value = json::parse(text.value(), nullptr, false);
  if (value.is_discarded()) return Err{"not JSON: " + text.value()};
  return value;
}

void serve_connection(int fd, std::shared_ptr<TestHookHost> host) {
  std::string buffer;
  char chunk[4096];
  // A line may span several reads, so bytes are buffered until a newline. Anything left without a
  // newline at end of input is dropped.
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t newline;
    while ((newline = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      std::string reply = answer_test_hook_request(*host, line) + "\n";
      size_t off = 0;
      while (off < reply.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
        ssize_t w = ::send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          ::close(fd);
          return;
        }
        off += static_cast<size_t>(w);
      }
    }
  }
  ::close(fd);
}

}  // namespace

std::string answer_test_hook_request(TestHookHost& host, const std::string& line) {
  json request = json::parse(line, nullptr, false);
  if (!request.is_object()) return answer(nullptr, Err{"a request is one JSON object per line"});
  json id = request.value("id", json());
  std::string op = request.value("op", std::string());
  // json::value throws when a field has the wrong type, for example "timeout_ms":"5". The catch
  // turns that into a "bad request" reply.
  try {
    if (op == "wait_loaded") {
      auto timeout = std::chrono::milliseconds(request.value("timeout_ms", 20000));
      auto uri = host.wait_loaded(timeout);
      if (!uri.ok()) return answer(id, Err{uri.error()});
      return answer(id, json{{"uri", uri.value()}});
    }
    if (op == "eval") {
      if (!request.contains("script") || !request["script"].is_string()) {
        return answer(id, Err{"eval needs a script"});
      }
      auto timeout = std::chrono::milliseconds(request.value("timeout_ms", 60000));
      return answer(id, parse_value(host.eval(request["script"].get<std::string>(), timeout)));
    }
    if (op == "emit") {
      if (!request.contains("event") || !request["event"].is_string()) {
        return answer(id, Err{"emit needs an event name"});
      }
      json payload = request.value("payload", json());
      host.emit(request["event"].get<std::string>(), payload.dump());
      return answer(id, json());
    }
    if (op == "window") return answer(id, parse_value(host.window_info()));
    if (op == "load_foreign") {
      auto done = host.load_foreign(request.value("html", std::string()),
                                    request.value("base_uri", std::string("http://127.0.0.1/")));
      if (!done.ok()) return answer(id, Err{done.error()});
      return answer(id, json());
    }
  } catch (const std::exception& e) {
    return answer(id, Err{std::string("bad request: ") + e.what()});
  }
  // A missing op reads as an empty string and ends up here as well.
  return answer(id, Err{"unknown op " + op});
}

Result<> start_test_hook(const std::string& socket_path, std::shared_ptr<TestHookHost> host) {
  namespace fs = std::filesystem;
  sockaddr_un addr{};
  // The length check leaves room for the terminating NUL in sun_path.
  if (socket_path.empty() || socket_path.size() >= sizeof addr.sun_path) {
    return Err{"test hook: unusable socket path " + socket_path};
  }
  std::error_code ec;
  auto status = fs::symlink_status(socket_path, ec);
  // An existing socket at the path is replaced by the rename below. Any other kind of file is
  // refused.
  if (!ec && fs::exists(status) && !fs::is_socket(status)) {
    return Err{"test hook: " + socket_path + " exists and is not a socket"};
  }
  // Bind inside a private folder and move the socket into place, so that it is never
  // reachable with looser permissions than 0600.
  fs::path target(socket_path);
  std::string private_dir = (target.parent_path() / ".velamor-hook-XXXXXX").string();
  // A bare file name has no parent, so the private folder is made in the current directory.
  if (target.parent_path().empty()) private_dir = ".velamor-hook-XXXXXX";
  // mkdtemp creates the folder with mode 0700 and fills in the XXXXXX in place.
  if (::mkdtemp(private_dir.data()) == nullptr) {
    return Err{"test hook: cannot make a folder beside " + socket_path + ": " +
               std::strerror(errno)};
  }
  std::string staged = private_dir + "/s";
  if (staged.size() >= sizeof addr.sun_path) {
    ::rmdir(private_dir.c_str());
    return Err{"test hook: socket path too long"};
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ::rmdir(private_dir.c_str());
    return Err{std::string("test hook: socket: ") + std::strerror(errno)};
  }
  addr.sun_family = AF_UNIX;
  // The copy includes the terminator. Its length was checked against sun_path above.
  std::memcpy(addr.sun_path, staged.c_str(), staged.size() + 1);
  auto fail = [&](const char* what) -> Result<> {
    std::string text = std::string("test hook: ") + what + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(staged.c_str());
    ::rmdir(private_dir.c_str());
    return Err{text};
  };
  // The socket is bound and its mode changed inside the 0700 folder, so no other user can reach it
  // before rename.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
  if (::chmod(staged.c_str(), 0600) != 0) return fail("chmod");
  if (::listen(fd, 8) != 0) return fail("listen");
  // rename puts the socket in place in one step, replacing any old socket at that path.
  if (::rename(staged.c_str(), socket_path.c_str()) != 0) return fail("rename");
  ::rmdir(private_dir.c_str());

  // The accept loop runs for the life of the process. On success the listening fd is never closed.
  auto started = spawn_named_thread("test-hook", [fd, host] {
    for (;;) {
      int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        // Interrupted and aborted accepts are retried. Any other error ends the loop and logs why.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        log_line(std::string("[ui] test hook stopped: ") + std::strerror(errno));
        return;
      }
      auto served =
          spawn_named_thread("test-hook-conn", [client, host] { serve_connection(client, host); });
      if (!served) {
        log_line("[ui] test hook connection refused: " + served.error());
        ::close(client);
      }
    }
  });
  if (!started) {
    ::close(fd);
    return Err{"test hook: " + started.error()};
  }
  return success();
}

}  // namespace velamor
