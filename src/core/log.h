// The diagnostic log. Every line goes to standard output; most are also appended to
// sonterra.log in the temporary directory. Safe from any thread; never fails towards the caller.
#pragma once

#include <filesystem>
#include <string_view>

namespace velamor {

// The log file grows up to this size; past it the file is deleted and started afresh.
inline constexpr unsigned long long LOG_FILE_MAX_BYTES = 1'000'000;

void log_line(std::string_view line);

// $TMPDIR (else /tmp) joined with sonterra.log.
std::filesystem::path log_file_path();

}  // namespace velamor
