#include "core/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include "core/utf8.h"

#include "support/test_env.h"

namespace velamor {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(Log, FilePathFollowsTmpdir) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().string());
  EXPECT_EQ(log_file_path(), dir.path() / "sonterra.log");
  ScopedEnv unset("TMPDIR", std::nullopt);
  EXPECT_EQ(log_file_path(), std::filesystem::path("/tmp/sonterra.log"));
}

// Each output function's destinations. The caller says that a line is about a sentence of
// speech; log_line writes every line to the file, whatever words it holds.
struct OutputCase {
  const char* name;
  void (*write)(std::string_view line);
  std::string line;
  bool on_stdout;
  bool on_stderr;
  bool in_file;
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class LogOutputs : public ::testing::TestWithParam<OutputCase> {};

TEST_P(LogOutputs, EachLineReachesItsDestinationsOnly) {
  const OutputCase& c = GetParam();
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().string());
  write_file(log_file_path(), "[ui] earlier\n");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  c.write(c.line);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string written = c.line + "\n";
  EXPECT_EQ(out, c.on_stdout ? written : "");
  EXPECT_EQ(err, c.on_stderr ? written : "");
  EXPECT_EQ(read_file(log_file_path()), "[ui] earlier\n" + (c.in_file ? written : ""));
}

void to_log(std::string_view line) { log_line(line); }
void to_sentence_log(std::string_view line) { log_sentence_line(line); }
void to_error_log(std::string_view line) { log_error_line(line); }
void to_stdout(std::string_view line) { print_line(stdout, line); }
void to_stderr(std::string_view line) { print_line(stderr, line); }

INSTANTIATE_TEST_SUITE_P(
    Lines, LogOutputs,
    ::testing::Values(
        OutputCase{"AudioLine", to_log, "[audio] Using default input device", true, false, true},
        OutputCase{"PageLine", to_log, "[ui] clicked the pin", true, false, true},
        OutputCase{"TranslationTime", to_log, "[lat] translate 12ms same=false", true, false, true},
        OutputCase{"PageLineThatQuotesSentenceWords", to_log,
                   "[ui] JS error: Final id= preview id= [translate] id=", true, false, true},
        OutputCase{"Final", to_sentence_log, "[asr] Final id=3 (zh): 你好", true, false, false},
        OutputCase{"Preview", to_sentence_log, "[asr] preview id=4: hello", true, false, false},
        OutputCase{"AbandonedPreview", to_sentence_log,
                   "[asr] preview id=4 abandoned: the utterance was cut", true, false, false},
        OutputCase{"Translation", to_sentence_log,
                   "[translate] id=5 en->zho_Hans same=false 12ms: 早上好", true, false, false},
        OutputCase{"FailedTranslation", to_sentence_log, "[translate] id=5 FAILED: model missing",
                   true, false, false},
        OutputCase{"SentenceLineOfAnyWords", to_sentence_log, "[asr] said: good morning", true,
                   false, false},
        OutputCase{"StreamError", to_error_log, "[audio] Stream callback error: device gone", true,
                   true, true},
        OutputCase{"ModelLine", to_stdout, "[model] Preparing download for base", true, false,
                   false},
        OutputCase{"ModelError", to_stderr, "[model] HTTP request failed (timed out)", false, true,
                   false}),
    [](const auto& p) { return std::string(p.param.name); });

// The limit holds after every write: a line that would take the file past it starts the file
// afresh, so the file holds only that line.
TEST(Log, FileNeverGrowsPastTheLimit) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().string());
  const std::string line = "[ui] next";  // 10 bytes with its line feed
  struct Case {
    const char* name;
    unsigned long long before;  // bytes already in the file
    bool kept;
  };
  const Case cases[] = {
      {"fills the file exactly", LOG_FILE_MAX_BYTES - 10, true},
      {"one byte too many", LOG_FILE_MAX_BYTES - 9, false},
      {"already at the limit", LOG_FILE_MAX_BYTES, false},
      {"past the limit, left by an earlier run", LOG_FILE_MAX_BYTES + 1, false},
  };
  ::testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    const std::string old(c.before, 'x');
    write_file(log_file_path(), old);
    log_line(line);
    EXPECT_EQ(read_file(log_file_path()), (c.kept ? old : std::string()) + line + "\n") << c.name;
  }

  // Many lines in a row: the size is within the limit after each of them.
  std::filesystem::remove(log_file_path());
  const std::string long_line = "[ui] " + std::string(9000, 'z');
  uintmax_t largest = 0;
  for (int i = 0; i < 250; ++i) {
    log_line(long_line);
    largest = std::max(largest, std::filesystem::file_size(log_file_path()));
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_LE(largest, LOG_FILE_MAX_BYTES);
  EXPECT_GT(largest, LOG_FILE_MAX_BYTES - 9006);  // filled, not started afresh early
}

// One huge line from the page takes at most LOG_LINE_MAX_BYTES of the file; standard output
// still gets all of it.
TEST(Log, AHugeLineIsCutInTheFile) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().string());
  struct Case {
    const char* name;
    std::string line;
  };
  const Case cases[] = {
      {"30 MB of ASCII", "[ui] JS error: " + std::string(30'000'000, 'a')},
      // Three-byte characters: the cut never splits one.
      {"Chinese text", "[ui] " +
                           [] {
                             std::string s;
                             for (int i = 0; i < 20'000; ++i) s += "\xE6\xB1\x89";
                             return s;
                           }()},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(log_file_path());
    ::testing::internal::CaptureStdout();
    log_line(c.line);
    EXPECT_EQ(::testing::internal::GetCapturedStdout().size(), c.line.size() + 1) << c.name;

    const std::string file = read_file(log_file_path());
    EXPECT_LE(file.size(), LOG_LINE_MAX_BYTES) << c.name;
    EXPECT_GT(file.size(), LOG_LINE_MAX_BYTES - 8) << c.name;  // cut near the bound, not before
    const std::string note = " [line cut: " + std::to_string(c.line.size()) + " bytes]\n";
    ASSERT_GT(file.size(), note.size()) << c.name;
    EXPECT_EQ(file.substr(file.size() - note.size()), note) << c.name;
    const std::string kept = file.substr(0, file.size() - note.size());
    EXPECT_EQ(c.line.compare(0, kept.size(), kept), 0) << c.name;
    EXPECT_TRUE(is_valid_utf8(kept)) << c.name;
  }

  // A line that just fits is written as it is.
  std::filesystem::remove(log_file_path());
  const std::string fits = "[ui] " + std::string(LOG_LINE_MAX_BYTES - 6, 'f');
  ::testing::internal::CaptureStdout();
  log_line(fits);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_file(log_file_path()), fits + "\n");
}

// What someone else may have put at the fixed name in the shared temporary folder is never
// written, followed or waited for: the line stays on standard output, and standard error says
// once why the file is not written.
TEST(Log, OnlyARegularFileOfItsOwnIsWritten) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().string());
  const std::filesystem::path path = log_file_path();
  const std::filesystem::path elsewhere = dir.path() / "someone-elses-file";

  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* reason;
  };
  int reader = -1;
  const Case cases[] = {
      {"symbolic link to a file",
       [&] {
         write_file(elsewhere, "precious\n");
         std::filesystem::create_symlink(elsewhere, path);
       },
       "is a symbolic link"},
      {"dangling symbolic link",
       [&] { std::filesystem::create_symlink(dir.path() / "nowhere", path); },
       "is a symbolic link"},
      {"FIFO without a reader", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); },
       "is not a regular file"},
      {"FIFO with a reader that never reads",
       [&] {
         ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
         reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
         ASSERT_GE(reader, 0);
       },
       "is not a regular file"},
      {"directory", [&] { std::filesystem::create_directory(path); }, "is not a regular file"},
      {"hard link to another file",
       [&] {
         write_file(elsewhere, "precious\n");
         std::filesystem::create_hard_link(elsewhere, path);
       },
       "has another hard link"},
  };
  for (const Case& c : cases) {
    // A line into a regular file first, so the previous case's reason counts as past.
    std::filesystem::remove_all(path);
    ::testing::internal::CaptureStdout();
    log_line("[ui] regular");
    ::testing::internal::GetCapturedStdout();
    std::filesystem::remove(path);
    std::filesystem::remove(elsewhere);
    c.plant();

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Writing must not wait: an open that blocks on the FIFO would hang here.
    auto logged = std::async(std::launch::async, [] {
      log_line("[ui] first");
      log_line("[ui] second");
    });
    if (logged.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Release the blocked writer before failing.
      const int rescue = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
      logged.wait();
      if (rescue >= 0) ::close(rescue);
      ADD_FAILURE() << c.name << ": log_line blocked";
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[ui] first\n[ui] second\n") << c.name;
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        "[log] " + path.string() + " " + c.reason + "; log lines go to standard output only\n")
        << c.name;

    if (std::filesystem::exists(elsewhere)) {
      EXPECT_EQ(read_file(elsewhere), "precious\n") << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere")) << c.name;
    if (reader >= 0) {
      char buffer[64];
      EXPECT_EQ(::read(reader, buffer, sizeof buffer), 0) << c.name << ": the FIFO got bytes";
      ::close(reader);
      reader = -1;
    }
  }

  // Once a regular file is back, lines reach it again and a later refusal is said again.
  std::filesystem::remove_all(path);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  log_line("[ui] back");
  EXPECT_EQ(read_file(path), "[ui] back\n");
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  log_line("[ui] refused again");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(
      ::testing::internal::GetCapturedStderr(),
      "[log] " + path.string() + " is not a regular file; log lines go to standard output only\n");
}

TEST(Log, UnwritableDirectoryStillPrints) {
  TempDir dir;
  const auto locked = dir.path() / "locked";
  std::filesystem::create_directory(locked);
  ::chmod(locked.c_str(), 0555);
  ScopedEnv tmp("TMPDIR", (locked / "missing").string());
  ::testing::internal::CaptureStdout();
  log_line("[ui] nowhere to write");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[ui] nowhere to write\n");
  EXPECT_FALSE(std::filesystem::exists(log_file_path()));
}

// Text from outside (a page's message, a file name, a server's answer) cannot make a line of
// its own, in the file or on standard output: every control character is written as an escape.
struct EscapeCase {
  const char* name;
  std::string raw;
  std::string written;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class LogEscapes : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(LogEscapes, ControlCharactersNeverBreakALine) {
  const EscapeCase& c = GetParam();
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().string());
  EXPECT_EQ(escape_control_characters(c.raw), c.written);

  ::testing::internal::CaptureStdout();
  log_line("[ui] " + c.raw);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[ui] " + c.written + "\n");
  EXPECT_EQ(read_file(log_file_path()), "[ui] " + c.written + "\n");

  ::testing::internal::CaptureStdout();
  log_sentence_line("[asr] Final id=1 (en): " + c.raw);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[asr] Final id=1 (en): " + c.written + "\n");

  ::testing::internal::CaptureStderr();
  print_line(stderr, "[model] " + c.raw);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[model] " + c.written + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LogEscapes,
    ::testing::Values(
        EscapeCase{"ForgedLine", "ok\n[model] Successfully ready: /fake (999 MB)",
                   "ok\\n[model] Successfully ready: /fake (999 MB)"},
        EscapeCase{"CarriageReturnRewritesTheLine", "done\r[ui] fake", "done\\r[ui] fake"},
        EscapeCase{"CrLfAndTab", "a\r\n\tb", "a\\r\\n\\tb"},
        EscapeCase{"NulEscapeAndDelete", std::string("a\0b\x1b[2J\x7f", 8), "a\\x00b\\x1b[2J\\x7f"},
        EscapeCase{"NextLineAndTheOtherC1Controls", "a\u0085b\u009bc", "a\\u0085b\\u009bc"},
        EscapeCase{"LineAndParagraphSeparators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
        EscapeCase{"OrdinaryTextStaysAsItIs", "页面 \"ok\" C:\\path \u00e9\u2027\u2030",
                   "页面 \"ok\" C:\\path \u00e9\u2027\u2030"},
        EscapeCase{"BytesThatAreNoUtf8StayAsTheyAre", "a\xc2\xe2\x80\xff", "a\xc2\xe2\x80\xff"}),
    [](const auto& p) { return std::string(p.param.name); });

// The file's limits count the line as it is written: escaped.
TEST(Log, ALongLineOfControlCharactersIsCutAfterEscaping) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().string());
  ::testing::internal::CaptureStdout();
  log_line("[ui] " + std::string(LOG_LINE_MAX_BYTES, '\n'));
  ::testing::internal::GetCapturedStdout();
  const std::string file = read_file(log_file_path());
  EXPECT_LE(file.size(), LOG_LINE_MAX_BYTES);
  EXPECT_EQ(file.find('\n'), file.size() - 1) << "one line";
}

}  // namespace
}  // namespace velamor
