// Captures what the process writes on standard output (and, when asked, standard error) through
// GoogleTest's capturer, of which only one may exist at a time.
//
// GoogleTest prints a failure's text on standard output as the failure happens, so a check made
// inside the window is swallowed with the program's lines: end the window with take(), then
// check. A test that leaves early (a fatal failure, an exception) ends the window in the
// destructor, so that the next test can capture again; when the test has failed, it prints what
// was held, failure texts included.
//
// Not thread-safe; other threads may write while the window is open.
#pragma once

#include <string>

namespace velamor::testing {

struct CapturedOutput {
  std::string out;
  std::string err;  // empty unless standard error was captured
};

class OutputCapture {
 public:
  enum class Streams { Stdout, StdoutAndStderr };
  explicit OutputCapture(Streams streams = Streams::Stdout);
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  bool active() const { return active_; }
  // Ends the window and returns what was written in it; empty when it has ended already.
  CapturedOutput take();

 private:
  bool with_stderr_;
  bool active_ = true;
};

}  // namespace velamor::testing
