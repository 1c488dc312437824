/*
 * Opens a GoogleTest capture window in the constructor and closes it once, through take() or the
 * destructor; active_ records whether it is still open.
 */
#include "support/output_capture.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace velamor::testing {

OutputCapture::OutputCapture(Streams streams) : with_stderr_(streams == Streams::StdoutAndStderr) {
  ::testing::internal::CaptureStdout();
  if (with_stderr_) ::testing::internal::CaptureStderr();
}

OutputCapture::~OutputCapture() {
  if (!active_) return;
  // The output is taken before writing, so the held text reaches the real streams instead of the
  // capture.
  const CapturedOutput held = take();
  if (!::testing::Test::HasFailure()) return;
  std::fwrite(held.out.data(), 1, held.out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(held.err.data(), 1, held.err.size(), stderr);
}

CapturedOutput OutputCapture::take() {
  CapturedOutput got;
  if (!active_) return got;
  active_ = false;
  if (with_stderr_) got.err = ::testing::internal::GetCapturedStderr();
  got.out = ::testing::internal::GetCapturedStdout();
  return got;
}

}  // namespace velamor::testing
