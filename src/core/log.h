// The program's diagnostic output. The function a line goes through says where it goes:
//   log_line           standard output and the log file sonterra.log in the temporary directory
//   log_sentence_line  standard output only: the lines about one sentence of speech
//   log_error_line     standard output, the log file and standard error
//   print_line         the one stream it is given (standard output or standard error) only
// Every function escapes control characters, writes a line in one write and is safe from any
// thread; none fails towards the caller.
#pragma once

#include <cstddef>
#include <cstdio>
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

// Prints the line, then appends it to the log file. Both get it with its control characters
// escaped (escape_control_characters), so that no text from outside can start or rewrite a line.
// The file is only written when it is a regular file of its own (no symbolic link, FIFO, device,
// directory or second hard link); otherwise the line stays on standard output and standard error
// says why, once per reason.
void log_line(std::string_view line);

// A line about one sentence of speech (a preview of it, its final text, its translation or the
// failure of one): printed on standard output like log_line, never written to the log file,
// whatever its text, so that what was said stays out of the file. Never throws.
void log_sentence_line(std::string_view line) noexcept;

// log_line, then the same line on standard error.
void log_error_line(std::string_view line);

// A diagnostic line that stays off the log file: printed on `stream` (stdout or stderr) with its
// control characters escaped, in one write, and flushed. Never throws.
void print_line(std::FILE* stream, std::string_view line) noexcept;

// `text` with every control character written as an escape: line feed, carriage return and tab
// as "\n", "\r" and "\t", the other C0 controls and DEL as "\x1b" and so on, the C1 controls
// and the line and paragraph separators as "\u0085", "\u2028", "\u2029". Everything else,
// also bytes that are not UTF-8, is kept as it is.
std::string escape_control_characters(std::string_view text);

// $TMPDIR (else /tmp) joined with sonterra.log.
std::filesystem::path log_file_path();

// The text that goes into the log file for `line`, line feed included (at most
// LOG_LINE_MAX_BYTES).
std::string log_file_text(std::string_view line);

}  // namespace velamor
