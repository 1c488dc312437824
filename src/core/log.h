// The diagnostic log. Every line goes to standard output; most are also appended to
// sonterra.log in the temporary directory. Safe from any thread; never fails towards the caller.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace velamor {

// The log file never grows past this size: a line that would take it further starts the file
// afresh, holding only that line.
inline constexpr unsigned long long LOG_FILE_MAX_BYTES = 1'000'000;

// The most bytes one line takes in the log file, line feed included. A longer line is cut at a
// character boundary and ends with a note of its full length; standard output gets it whole.
inline constexpr std::size_t LOG_LINE_MAX_BYTES = 16'384;

// Prints the line, then appends it to the log file unless it carries a preview, a final or a
// per-sentence translation. The file is only written when it is a regular file of its own (no
// symbolic link, FIFO, device, directory or second hard link); otherwise the line stays on
// standard output and standard error says why, once per reason.
void log_line(std::string_view line);

// $TMPDIR (else /tmp) joined with sonterra.log.
std::filesystem::path log_file_path();

// The text that goes into the log file for `line`, line feed included (at most
// LOG_LINE_MAX_BYTES).
std::string log_file_text(std::string_view line);

}  // namespace velamor
