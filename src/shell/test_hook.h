// A hook for tests, active only when the environment variable VELAMOR_TEST_HOOK names a
// path: the shell then listens there on a Unix stream socket (mode 0600) and answers a line
// protocol. Each request is one line holding a JSON object; each answer is one line
// {"id": <the request's id>, "ok": true, "value": <JSON>} or
// {"id": ..., "ok": false, "error": "<text>"}. Requests on one connection are answered in
// order; several connections may be open at once.
//
//   {"id":1,"op":"wait_loaded","timeout_ms":20000}
//       answers once the main window's page has finished loading, its scripts included (at
//       once when it has):
//       value {"uri": "<the page's URI>"}
//   {"id":2,"op":"eval","script":"return document.title;","timeout_ms":60000}
//       runs the script in the main window's page as the body of an async function (so
//       `await` works and a returned promise is awaited); value is the JSON form of what it
//       returns (null for undefined). A thrown error or rejected promise answers ok:false, and
//       so does a script that has not finished after timeout_ms (60000 unless given).
//   {"id":3,"op":"emit","event":"name","payload":<any JSON>}
//       emits the event through the application handle, from the hook's own thread, as the
//       program's subsystems do; value null.
//   {"id":4,"op":"window"}
//       value {"xid": <X11 window id of the main window>, "pid": <process id>}
//   {"id":5,"op":"load_foreign","html":"<html>…","base_uri":"http://127.0.0.1/"}
//       shows a page at another origin in the main window's web view, to check that such a
//       page cannot reach the bridge; value null.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/result.h"

namespace velamor {

// What the hook needs of the running shell. Every function is called on a hook thread and
// may block it.
class TestHookHost {
 public:
  virtual ~TestHookHost() = default;
  virtual Result<std::string> wait_loaded(std::chrono::milliseconds timeout) = 0;
  virtual Result<std::string> eval(const std::string& script,
                                   std::chrono::milliseconds timeout) = 0;
  virtual void emit(const std::string& event, const std::string& payload_json) = 0;
  virtual Result<std::string> window_info() = 0;
  virtual Result<> load_foreign(const std::string& html, const std::string& base_uri) = 0;
};

// Starts listening at `socket_path` on a thread of its own; the hook lives for the rest of
// the process. Error text when the socket cannot be made.
Result<> start_test_hook(const std::string& socket_path, std::shared_ptr<TestHookHost> host);

// Answers one request line (exposed for unit tests of the protocol).
std::string answer_test_hook_request(TestHookHost& host, const std::string& line);

}  // namespace velamor
