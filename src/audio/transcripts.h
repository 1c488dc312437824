// The daily transcript files: one line per final sentence and one per translation, appended to
// "transcript-YYYY-MM-DD.txt" (local date) in TRANSCRIPTS_DIR, each line fully flushed to the
// storage device before the call returns. Writing never fails towards the caller: an error loses
// the line (a part of it already written is taken out again), and its cause is told once (a
// "[transcript]" log line and the transcript condition of listening_status.h, "lost", through
// APP_HANDLE) until a line is saved again, which is told too ("restored"). A transcripts folder
// that was deleted while the program runs loses lines without a word, as long as it could be
// made again. All functions are safe from any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace velamor {

// Serialises every writer of the process over one line, from opening the file to closing it.
extern std::mutex TRANSCRIPT_FILE_LOCK;

// The current local time of day, "%H:%M:%S".
std::string local_clock_time();

// "[{time}] #{id} ({language}) {text}\n"
std::string recognition_line(const std::string& time, uint64_t id, const std::string& language,
                             const std::string& text);
// "[{time}] #{id} → ({target}) {translation}\n"
std::string translation_line(const std::string& time, uint64_t id, const std::string& target,
                             const std::string& translation);

// "transcript-%Y-%m-%d.txt" for a local calendar time.
std::string transcript_file_name(const std::tm& local);

// Appends the recognition line of a final sentence (time taken now).
void append_transcript_entry(uint64_t id, const std::string& language, const std::string& text);

// Appends one complete line (the caller supplies the line feed) to today's file in
// TRANSCRIPTS_DIR; does nothing while that is unset. The file is created with mode 0666 (before
// the umask); the directory is not created.
void append_transcript_line(std::string_view line);

// The same into `dir` (nullptr: nothing is written).
void append_transcript_line_in(const std::filesystem::path* dir, std::string_view line);

}  // namespace velamor
