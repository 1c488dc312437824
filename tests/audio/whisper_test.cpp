// whisper.cpp wiring and the real recogniser on a generated model with random weights: the
// parameters it runs with, its empty input, its errors and its text handling. The recognised
// words are arbitrary; what is checked is how they come back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <whisper.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "audio/cpu_cores.h"
#include "audio/text_filters.h"
#include "audio/whisper_params.h"
#include "audio/whisper_recogniser.h"
#include "audio_test_support.h"
#include "support/generated_models.h"
#include "support/output_capture.h"
#include "support/test_env.h"

namespace velamor {
namespace {

using ::testing::HasSubstr;
using testing::ScopedEnv;
using testing::TempDir;

// Allocations made while it lives are not reported as leaks (in sanitizer builds).
struct LeakCheckPause {
#if defined(__SANITIZE_ADDRESS__)
  LeakCheckPause() { __lsan_disable(); }
  ~LeakCheckPause() { __lsan_enable(); }
#else
  LeakCheckPause() {}
  ~LeakCheckPause() {}
#endif
};

// Silence that is all there is to read: unreadable pages lie right before and right after it,
// so that whisper.cpp, which is built without the sanitizers, faults on any read outside it.
class GuardedSilence {
 public:
  GuardedSilence(size_t n, bool at_page_start) : n_(n) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    data_bytes_ = (n * sizeof(float) + page - 1) / page * page;
    size_ = data_bytes_ + 2 * page;
    void* map = ::mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return;
    map_ = static_cast<char*>(map);
    // Fresh anonymous pages read as zeros.
    if (::mprotect(map_ + page, data_bytes_, PROT_READ | PROT_WRITE) != 0) return;
    char* first = at_page_start ? map_ + page : map_ + page + data_bytes_ - n * sizeof(float);
    samples_ = reinterpret_cast<const float*>(first);
  }
  ~GuardedSilence() {
    if (map_ != nullptr) ::munmap(map_, size_);
  }
  GuardedSilence(const GuardedSilence&) = delete;
  GuardedSilence& operator=(const GuardedSilence&) = delete;

  bool ok() const { return samples_ != nullptr; }
  std::span<const float> samples() const { return {samples_, n_}; }

 private:
  size_t n_;
  size_t data_bytes_ = 0;
  size_t size_ = 0;
  char* map_ = nullptr;
  const float* samples_ = nullptr;
};

size_t word_count(const std::string& text) {
  std::istringstream in(text);
  size_t n = 0;
  std::string w;
  while (in >> w) ++n;
  return n;
}

TEST(WhisperWiring, LanguageTablesNeedNoModel) {
  EXPECT_EQ(whisper_lang_id("en"), 0);
  EXPECT_STREQ(whisper_lang_str(0), "en");
  EXPECT_EQ(whisper_language_id("zh"), 1);
  EXPECT_EQ(whisper_language_code(whisper_language_id("ja")), "ja");
  EXPECT_EQ(whisper_language_code(100000), "");
}

TEST(WhisperWiring, LoadParameters) {
  const whisper_context_params p = whisper_load_params();
  EXPECT_FALSE(p.use_gpu);
  EXPECT_FALSE(p.flash_attn);
  EXPECT_EQ(p.gpu_device, 0);
  EXPECT_FALSE(p.dtw_token_timestamps);
  EXPECT_EQ(p.dtw_aheads_preset, WHISPER_AHEADS_NONE);
  EXPECT_EQ(p.dtw_n_top, -1);
  EXPECT_EQ(p.dtw_aheads.n_heads, 0u);
  EXPECT_EQ(p.dtw_aheads.heads, nullptr);
  EXPECT_EQ(p.dtw_mem_size, 134217728u);
}

TEST(WhisperWiring, RunParametersOverwriteOnlyTheListedFields) {
  ScopedEnv threads("VELA_WHISPER_THREADS", "16");
  const DecodeOptions zh = *decode_options_for(80000, "zh");
  const whisper_full_params p = whisper_run_params(zh);
  const whisper_full_params d = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  EXPECT_EQ(p.strategy, WHISPER_SAMPLING_GREEDY);
  EXPECT_EQ(p.greedy.best_of, 1);
  EXPECT_EQ(p.n_threads, 8);
  EXPECT_TRUE(p.no_context);
  EXPECT_TRUE(p.no_timestamps);
  EXPECT_TRUE(p.single_segment);
  EXPECT_FALSE(p.print_special || p.print_progress || p.print_realtime || p.print_timestamps);
  EXPECT_EQ(p.max_tokens, 48);
  EXPECT_EQ(p.audio_ctx, 320);
  ASSERT_NE(p.initial_prompt, nullptr);
  EXPECT_EQ(std::string(p.initial_prompt), std::string(ZH_INITIAL_PROMPT));
  EXPECT_STREQ(p.language, "zh");
  EXPECT_TRUE(p.suppress_blank);
  EXPECT_TRUE(p.suppress_nst);
  EXPECT_EQ(p.temperature, 0.0f);
  EXPECT_EQ(p.temperature_inc, 0.0f);
  EXPECT_FLOAT_EQ(p.entropy_thold, 2.4f);
  EXPECT_FLOAT_EQ(p.logprob_thold, -1.0f);
  EXPECT_FLOAT_EQ(p.no_speech_thold, 0.6f);
  // whisper.cpp's defaults stay for the rest.
  EXPECT_EQ(p.translate, d.translate);
  EXPECT_FALSE(p.translate);
  EXPECT_EQ(p.token_timestamps, d.token_timestamps);
  EXPECT_EQ(p.detect_language, d.detect_language);
  EXPECT_EQ(p.carry_initial_prompt, d.carry_initial_prompt);
  EXPECT_EQ(p.prompt_tokens, nullptr);
  EXPECT_EQ(p.new_segment_callback, nullptr);
  EXPECT_EQ(p.progress_callback, nullptr);
  EXPECT_EQ(p.abort_callback, nullptr);
  EXPECT_EQ(p.n_max_text_ctx, d.n_max_text_ctx);
  EXPECT_EQ(p.offset_ms, d.offset_ms);
  EXPECT_EQ(p.duration_ms, d.duration_ms);
  EXPECT_EQ(p.vad, d.vad);

  const DecodeOptions automatic = *decode_options_for(16000, "auto");
  const whisper_full_params a = whisper_run_params(automatic);
  EXPECT_EQ(a.language, nullptr);  // whisper.cpp detects the language
  EXPECT_EQ(a.initial_prompt, d.initial_prompt);
  EXPECT_EQ(a.max_tokens, 16);
  EXPECT_EQ(a.audio_ctx, 256);
}

class WhisperModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One thread: whisper.cpp's spinning worker threads crawl on a machine busy with other
    // tests, and the thread rule has its own tests.
    ::setenv("VELA_WHISPER_THREADS", "1", 1);
    auto loaded = load_whisper_recogniser(testing::test_whisper_model());
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    recogniser_ = std::move(loaded).value().release();
  }
  static void TearDownTestSuite() {
    ::unsetenv("VELA_WHISPER_THREADS");
    delete recogniser_;
    recogniser_ = nullptr;
  }
  static Recogniser* recogniser_;
};
Recogniser* WhisperModelTest::recogniser_ = nullptr;

TEST_F(WhisperModelTest, TheGeneratedModelIsLargerThanAMegabyte) {
  EXPECT_GT(std::filesystem::file_size(testing::test_whisper_model()), 1'000'000u);
}

TEST_F(WhisperModelTest, NoSamplesGiveAnEmptyTextAndTheGivenLanguage) {
  auto r = recogniser_->transcribe({}, "fr");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "");
  EXPECT_EQ(r->language, "fr");
  // Not even the language is checked: whisper.cpp is not called.
  EXPECT_TRUE(recogniser_->transcribe({}, std::string("x\0y", 3)).ok());
}

TEST_F(WhisperModelTest, TheTokenBudgetBoundsTheText) {
  // Random weights never choose end-of-text, so every run decodes its whole budget, one
  // pseudo-word per token; whisper.cpp ends a segment after the token at index max_tokens.
  auto one = recogniser_->transcribe(testing::noise(16000, 0.1f, 1), "en");
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(one->language, "en");
  EXPECT_EQ(word_count(one->text), 16u + 1) << one->text;
  auto five = recogniser_->transcribe(testing::noise(80000, 0.1f, 2), "en");
  ASSERT_TRUE(five.ok()) << five.error();
  EXPECT_EQ(word_count(five->text), 48u + 1) << five->text;
}

TEST_F(WhisperModelTest, TextComesBackTrimmedAndFiltered) {
  auto r = recogniser_->transcribe(testing::noise(35200, 0.2f, 3), "en");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_FALSE(r->text.empty());
  EXPECT_EQ(r->text, trim_text(r->text));
  EXPECT_FALSE(is_junk_text(r->text));
  EXPECT_FALSE(is_hallucination(r->text));
  EXPECT_EQ(r->text, collapse_repetition(r->text));
}

TEST_F(WhisperModelTest, AutomaticModeReportsTheDetectedLanguageCorrectedByScript) {
  auto r = recogniser_->transcribe(testing::noise(16000, 0.1f, 4), "auto");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_FALSE(r->text.empty());
  // The generated model detects English, and its Latin words keep it.
  EXPECT_EQ(r->language, "en");
}

TEST_F(WhisperModelTest, ChinesePromptAndUnknownCodesRun) {
  for (const char* language : {"zh", "cmn", "zh-CN", "yue", ""}) {
    auto r = recogniser_->transcribe(testing::noise(16000, 0.1f, 5), language);
    ASSERT_TRUE(r.ok()) << language << ": " << r.error();
    EXPECT_EQ(r->language, language);  // a fixed language is reported as given
  }
}

TEST_F(WhisperModelTest, LanguageWithANulByteIsAnError) {
  auto r = recogniser_->transcribe(testing::noise(1600, 0.1f, 6), std::string("e\0n", 3));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Language contains null byte");
}

TEST_F(WhisperModelTest, SilenceAndTinyInputsDoNotBreakIt) {
  // Nothing outside the input is read, however short it is.
  for (bool at_page_start : {false, true}) {
    for (size_t n : {size_t{1}, size_t{160}, size_t{200}, size_t{201}, size_t{16000}}) {
      GuardedSilence input(n, at_page_start);
      ASSERT_TRUE(input.ok());
      auto r = recogniser_->transcribe(input.samples(), "en");
      ASSERT_TRUE(r.ok()) << n << ": " << r.error();
    }
  }
  // Automatic detection on a single sample: whisper.cpp cannot detect a language there and
  // returns -3; the failure comes back as the generic error text, never as a crash.
  GuardedSilence one(1, false);
  ASSERT_TRUE(one.ok());
  auto tiny = recogniser_->transcribe(one.samples(), "auto");
  ASSERT_FALSE(tiny.ok());
  EXPECT_EQ(tiny.error(),
            "Generic whisper error. Varies depending on the function. Error code: -3");
}

// A stop check that says true at its question `stop_at` (0 is the first) and counts them all.
struct CountingStop {
  int stop_at = -1;  // -1: never
  int asked = 0;
  StopCheck check() {
    return [this] { return asked++ == stop_at; };
  }
};

struct StopCase {
  const char* name;
  const char* language;
  int stop_at;  // 0: before the encoder, 1: after it, later: between decoder runs
};

class WhisperStopTest : public WhisperModelTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(WhisperStopTest, TheStopCheckEndsTheRunAtOnceAndLeavesTheStateUsable) {
  const StopCase& c = GetParam();
  const auto samples = testing::noise(16000, 0.1f, 8);
  const auto plain = recogniser_->transcribe(samples, c.language);
  ASSERT_TRUE(plain.ok()) << plain.error();

  // A check that never says stop is asked before the encoder, after it and after every decoder
  // run, and changes nothing (also not the language detection run inside the call).
  CountingStop never;
  const auto asked = recogniser_->transcribe(samples, c.language, never.check());
  ASSERT_TRUE(asked.ok()) << asked.error();
  EXPECT_EQ(asked->text, plain->text);
  EXPECT_EQ(asked->language, plain->language);
  EXPECT_GT(never.asked, 4);

  CountingStop stop{.stop_at = c.stop_at};
  const auto stopped = recogniser_->transcribe(samples, c.language, stop.check());
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), RECOGNITION_STOPPED_ERROR);
  EXPECT_EQ(stop.asked, c.stop_at + 1);  // not asked again once it said stop

  // The next call starts afresh on the same state.
  const auto again = recogniser_->transcribe(samples, c.language);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->text, plain->text);
  EXPECT_EQ(again->language, plain->language);
}

INSTANTIATE_TEST_SUITE_P(Steps, WhisperStopTest,
                         ::testing::Values(StopCase{"BeforeTheEncoder", "en", 0},
                                           StopCase{"AfterTheEncoder", "en", 1},
                                           StopCase{"BetweenDecoderRuns", "en", 4},
                                           StopCase{"AutoBeforeTheEncoder", "auto", 0},
                                           StopCase{"AutoAfterTheEncoder", "auto", 1},
                                           StopCase{"AutoBetweenDecoderRuns", "auto", 4}),
                         [](const auto& test) { return std::string(test.param.name); });

// The threads of every recognition: from the cores the calling thread may use and those that
// other programs leave free, unless VELA_WHISPER_THREADS, read at every recognition, names them.
// Runs right after one another leave too short a window to measure: the figure stays unknown.
TEST(WhisperThreads, FollowTheUsableAndFreeCoresAndTheEnvironment) {
  ScopedEnv unset("VELA_WHISPER_THREADS", std::nullopt);
  const testing::PinnedThread two(2);
  if (!two.ok() || usable_cores() != 2) GTEST_SKIP() << "needs two processors within the limit";
  auto loaded = load_whisper_recogniser(testing::test_whisper_model());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  Recogniser& recogniser = **loaded;
  const std::vector<float> audio = testing::noise(16000, 0.1f, 7);
  testing::OutputCapture capture;
  bool ran = recogniser.transcribe(audio, "en").ok();  // half of two cores is below four: two
  {
    ScopedEnv one("VELA_WHISPER_THREADS", "1");
    ran = recogniser.transcribe(audio, "en").ok() && ran;
  }
  ran = recogniser.transcribe(audio, "en").ok() && ran;
  {
    const testing::BusyProcesses busy(two.cpus());
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ran = recogniser.transcribe(audio, "en").ok() && ran;
  }
  const std::string out = capture.take().out;
  EXPECT_TRUE(ran) << out;
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("[asr] recognition threads: ", 0) == 0) lines.push_back(line);
  }
  EXPECT_THAT(lines,
              ::testing::ElementsAre("[asr] recognition threads: 2 (2 usable cores, ? free)",
                                     "[asr] recognition threads: 1 (2 usable cores, ? free)",
                                     "[asr] recognition threads: 2 (2 usable cores, ? free)",
                                     "[asr] recognition threads: 1 (2 usable cores, 0 free)"));
}

// transcribe() in automatic mode as it was when whisper.cpp detected the language itself, with
// an encoder run of its own before the transcription: the reference for the detection that
// reuses the transcription's encoder run.
Result<Recognition> transcribe_detecting_first(whisper_context* ctx, whisper_state* state,
                                               const std::vector<float>& samples) {
  const DecodeOptions options = *decode_options_for(samples.size(), "auto");
  // Short input is read from a copy followed by silence, as transcribe() reads it.
  std::vector<float> readable = samples;
  readable.resize(std::max<size_t>(samples.size(), 201), 0.0f);
  const int code = whisper_full_with_state(ctx, state, whisper_run_params(options), readable.data(),
                                           static_cast<int>(samples.size()));
  if (code != 0) return Err{whisper_error_text(code)};
  std::optional<std::string> detected;
  if (const char* c = whisper_lang_str(whisper_full_lang_id_from_state(state))) detected = c;
  std::vector<std::optional<std::string>> segments;
  for (int i = 0; i < whisper_full_n_segments_from_state(state); ++i) {
    segments.emplace_back(whisper_full_get_segment_text_from_state(state, i));
  }
  return finish_transcription(segments, "auto", detected);
}

TEST(WhisperDetection, AutomaticModeGivesTheLanguageAndTextOfWhisperCppsOwnDetection) {
  ScopedEnv threads("VELA_WHISPER_THREADS", "1");
  for (const char* language : {"de", "en"}) {
    SCOPED_TRACE(language);
    // "en" is the plain test model.
    const auto model = testing::generated_whisper_model({.language = language});
    auto loaded = load_whisper_recogniser(model);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    Recogniser& ours = *loaded.value();
    whisper_context* ctx =
        whisper_init_from_file_with_params_no_state(model.c_str(), whisper_load_params());
    ASSERT_NE(ctx, nullptr);
    whisper_state* state = whisper_init_state(ctx);
    ASSERT_NE(state, nullptr);

    if (std::string(language) == "de") {
      // The words depend on the prompt's language, so a prompt left on a guessed language
      // would show in the text.
      const auto samples = testing::noise(16000, 0.1f, 7);
      EXPECT_NE(ours.transcribe(samples, "de")->text, ours.transcribe(samples, "en")->text);
    }
    // Each length twice: the first call starts from the language detected last, the second
    // from the one it detected. Too short for whisper.cpp to detect anything: 1 sample fails,
    // 160 samples give an empty text. A 35 s input takes two windows.
    for (size_t n : {size_t{1}, size_t{160}, size_t{1600}, size_t{16000}, size_t{35200},
                     size_t{80000}, size_t{16000}, size_t{560000}}) {
      for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(::testing::Message() << n << " samples, call " << call);
        const auto samples = testing::noise(n, 0.1f, static_cast<uint32_t>(n));
        const Result<Recognition> got = ours.transcribe(samples, "auto");
        const Result<Recognition> want = transcribe_detecting_first(ctx, state, samples);
        ASSERT_EQ(got.ok(), want.ok()) << (got.ok() ? want.error() : got.error());
        if (!got.ok()) {
          EXPECT_EQ(got.error(), want.error());
          continue;
        }
        EXPECT_EQ(got->text, want->text);
        EXPECT_EQ(got->language, want->language);
        if (n >= 16000) {
          EXPECT_EQ(got->language, language);
          EXPECT_EQ(got->text, ours.transcribe(samples, language)->text);
        }
      }
    }
    whisper_free_state(state);
    whisper_free(ctx);
  }
}

// The threads of this process.
size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

TEST(WhisperLoading, TheWarmUpRunsTheModelOnceSoTheFirstUtteranceSetsUpNothing) {
  // whisper.cpp's compute threads are made by the first run of a thread's model and then kept
  // for that thread: on a thread of its own, a warm-up that runs the model leaves them there and
  // the first utterance finds them. The end of that run also starts the thread that watches how
  // many cores are free for the next one.
  if (const char* limit = std::getenv("OMP_THREAD_LIMIT"); limit && std::string(limit) == "1") {
    GTEST_SKIP() << "OMP_THREAD_LIMIT=1 (the ThreadSanitizer run) leaves ggml no threads to make";
  }
  ScopedEnv threads("VELA_WHISPER_THREADS", "2");
  size_t before = 0, after_load = 0, after_first = 0;
  std::string error;
  std::thread([&] {
    before = thread_count();
    auto loaded = load_whisper_recogniser(testing::test_whisper_model());
    if (!loaded.ok()) {
      error = loaded.error();
      return;
    }
    loaded.value()->warm_up();
    after_load = thread_count();
    auto first = loaded.value()->transcribe(testing::noise(16000, 0.1f, 3), "auto");
    if (!first.ok()) error = first.error();
    after_first = thread_count();
  }).join();
  ASSERT_EQ(error, "");
  EXPECT_EQ(after_load, before + 2);
  EXPECT_EQ(after_first, after_load);
}

TEST(WhisperLoading, Errors) {
  auto missing = load_whisper_recogniser("/nonexistent/velamor/ggml-base.bin");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Failed to create a new whisper context.");

  TempDir dir("velamor-whisper-bad");
  const auto garbage = dir.path() / "ggml-base.bin";
  testing::write_file(garbage, std::string(1'100'000, '\x5a'));
  auto bad = load_whisper_recogniser(garbage);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Failed to create a new whisper context.");

  // A model cut short: the header and vocabulary are there, the weights are not all there.
  const std::string full = testing::read_file(testing::test_whisper_model());
  const auto truncated = dir.path() / "ggml-tiny.bin";
  testing::write_file(truncated, full.substr(0, full.size() / 2));
  {
    // whisper.cpp 1.9.1 does not free the weights of a model whose load fails midway.
    LeakCheckPause pause;
    EXPECT_FALSE(load_whisper_recogniser(truncated).ok());
  }

  auto nul = load_whisper_recogniser(std::filesystem::path(std::string("/models/a\0b.bin", 15)));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error(), "A null byte was detected in a user-provided string. Index: 9");
}

}  // namespace
}  // namespace velamor
