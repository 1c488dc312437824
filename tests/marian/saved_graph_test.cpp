// The optimised graph saved beside a model file, on the generated copy models and the real
// runtime: made by the first session, used by later ones (even when the model file could no
// longer be parsed), made again when the model changes or the graph is broken, and never left
// half-written under its final name.
#include "marian/saved_graph.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "core/log.h"
#include "marian/generate.h"
#include "marian/ort_api.h"
#include "marian_fixtures.h"
#include "support/small_disk.h"

namespace velamor {
namespace {

namespace fs = std::filesystem;

class SavedGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.path() / "log");
    testing::write_file(log_file_path(), "");
  }

  // The files beside `model` named after it (its graphs and part files), by name.
  static std::vector<std::string> files_beside(const fs::path& model) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(model.parent_path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(model.filename().string() + ".")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string name_of(const fs::path& p) { return p.filename().string(); }

  // Loads the directory and translates with it; "" when either fails.
  static std::string translate(const fs::path& dir) {
    auto model = load_translation_model(dir);
    EXPECT_TRUE(model) << (model ? "" : model.error());
    if (!model) return "";
    Result<std::string> out = marian_generate(**model, "one two three four");
    return out ? *out : "error: " + out.error();
  }
  static std::string log_text() { return testing::read_file(log_file_path()); }

  testing::TempDir tmp_{"velamor-saved-graph"};
  // A log file of our own: tests running beside this one write theirs.
  testing::ScopedEnv log_dir_{"TMPDIR", (tmp_.path() / "log").string()};
  const fs::path dir_ = testing::copy_fixture("copy-small", tmp_.path() / "opus-mt-en-de");
  const fs::path encoder_ = dir_ / "encoder_model_int8.onnx";
  const fs::path decoder_ = dir_ / "decoder_model_merged_int8.onnx";
};

TEST_F(SavedGraph, TheFirstSessionSavesItAndLaterSessionsUseIt) {
  EXPECT_EQ(translate(dir_), "one two three four");
  for (const fs::path& model : {encoder_, decoder_}) {
    const std::optional<fs::path> graph = saved_graph_path(model);
    ASSERT_TRUE(graph);
    // Named after the model's size and modification time; nothing else beside the model
    // (the copied fixture's graph had another time and is gone).
    struct stat st {};
    ASSERT_EQ(::stat(model.c_str(), &st), 0);
    EXPECT_EQ(name_of(*graph),
              name_of(model) + "." + std::to_string(st.st_size) + "-" +
                  std::to_string(st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec) +
                  ".ort");
    EXPECT_EQ(files_beside(model), std::vector<std::string>{name_of(*graph)});
  }

  // Garbage of the same size and time: the runtime could not parse this model file any more,
  // so only the saved graphs can give the sessions.
  for (const fs::path& model : {encoder_, decoder_}) {
    const auto when = fs::last_write_time(model);
    testing::write_file(model, std::string(fs::file_size(model), '\x07'));
    fs::last_write_time(model, when);
  }
  OrtSession* raw = nullptr;
  auto options = ort::make_session_options();
  ASSERT_TRUE(options);
  EXPECT_FALSE(ort::check(
      ort::api().CreateSession(*ort::environment(), encoder_.c_str(), options->get(), &raw)));
  EXPECT_EQ(translate(dir_), "one two three four");
  EXPECT_EQ(log_text(), "");
}

TEST_F(SavedGraph, AChangedModelGetsANewGraphAndTheOldOneGoes) {
  struct Change {
    const char* what;
    void (*apply)(const fs::path& model);
  };
  const Change changes[] = {
      {"a later time, same size",
       [](const fs::path& model) {
         fs::last_write_time(model, fs::last_write_time(model) + std::chrono::seconds(5));
       }},
      // One more field of the model record (its doc_string again, which a reader takes as
      // the last one), with the old time put back.
      {"one field more, same time",
       [](const fs::path& model) {
         const auto when = fs::last_write_time(model);
         testing::write_file(model, testing::read_file(model) + std::string("\x32\x01x", 3));
         fs::last_write_time(model, when);
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    EXPECT_EQ(translate(dir_), "one two three four");
    const fs::path before = *saved_graph_path(decoder_);
    change.apply(decoder_);
    const fs::path after = *saved_graph_path(decoder_);
    ASSERT_NE(before, after);
    EXPECT_EQ(translate(dir_), "one two three four");
    EXPECT_EQ(files_beside(decoder_), std::vector<std::string>{name_of(after)});
    EXPECT_GT(fs::file_size(after), 100u);
  }
  EXPECT_EQ(log_text(), "");
}

TEST_F(SavedGraph, ABrokenGraphIsLoggedAndSavedAgain) {
  EXPECT_EQ(translate(dir_), "one two three four");
  const fs::path graph = *saved_graph_path(encoder_);
  testing::write_file(graph, "not a graph");
  EXPECT_EQ(translate(dir_), "one two three four");
  EXPECT_NE(log_text().find("[translate] saved graph " + graph.string() + " did not load"),
            std::string::npos)
      << log_text();
  EXPECT_GT(fs::file_size(graph), 100u);
  EXPECT_EQ(files_beside(encoder_), std::vector<std::string>{name_of(graph)});

  testing::write_file(log_file_path(), "");
  EXPECT_EQ(translate(dir_), "one two three four");
  EXPECT_EQ(log_text(), "");  // the graph saved again loads
}

TEST_F(SavedGraph, AGraphThatCannotBeSavedIsLoggedAndLeavesNoPartFile) {
  // Something that is no file holds the graph's name: it neither loads nor can be replaced.
  const fs::path graph = *saved_graph_path(encoder_);
  fs::create_directories(graph / "in-the-way");
  EXPECT_EQ(translate(dir_), "one two three four");
  EXPECT_NE(log_text().find("[translate] could not save the graph of " + encoder_.string()),
            std::string::npos)
      << log_text();
  EXPECT_EQ(files_beside(encoder_), std::vector<std::string>{name_of(graph)});
  EXPECT_TRUE(fs::is_directory(graph / "in-the-way"));
}

TEST_F(SavedGraph, AGraphCutShortWhileWritingNeverGetsTheFinalName) {
  // Files of this process may not grow past 8 KiB: the decoder's graph (about 70 KiB) is cut
  // short while it is written, as on a full disk.
  const fs::path graph = *saved_graph_path(decoder_);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 8 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string out = translate(dir_);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(out, "one two three four");
  EXPECT_FALSE(fs::exists(graph));
  for (const std::string& name : files_beside(decoder_)) {
    EXPECT_EQ(name.find(".part-"), std::string::npos) << name;
  }
  EXPECT_NE(log_text().find("[translate] could not save the graph of " + decoder_.string()),
            std::string::npos)
      << log_text();

  // Without the limit the next load saves it whole.
  EXPECT_EQ(translate(dir_), "one two three four");
  EXPECT_EQ(files_beside(decoder_), std::vector<std::string>{name_of(graph)});
}

// On a full or a read-only disk the graph is not saved, the model still translates, and the log
// line names the disk: the runtime's own message does not.
TEST_F(SavedGraph, AGraphThatADiskCannotTakeNamesTheDisk) {
  struct Case {
    const char* name;
    std::function<bool(testing::SmallDisk&)> break_it;
    const char* named;
  };
  const Case cases[] = {
      {"full", [](testing::SmallDisk& disk) { return !disk.fill().empty(); }, "the disk is full"},
      {"read-only", [](testing::SmallDisk& disk) { return disk.set_read_only(true); },
       "the disk is read-only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SmallDisk disk(tmp_.path() / "disk", 512 * 1024);
    if (!disk.ok()) GTEST_SKIP() << disk.error();
    const fs::path dir = testing::copy_fixture("copy-small", disk.dir() / "opus-mt-en-de");
    const fs::path decoder = dir / "decoder_model_merged_int8.onnx";
    ASSERT_TRUE(c.break_it(disk));
    testing::write_file(log_file_path(), "");
    EXPECT_EQ(translate(dir), "one two three four");
    EXPECT_TRUE(disk.set_read_only(false));
    EXPECT_NE(log_text().find("[translate] could not save the graph of " + decoder.string() + ": " +
                              c.named + " (folder " + dir.string() + "): "),
              std::string::npos)
        << log_text();
    for (const std::string& name : files_beside(decoder)) {
      EXPECT_EQ(name.find(".part-"), std::string::npos) << name;
    }
  }
}

TEST_F(SavedGraph, PartFilesOfWritersThatHaveGoneAreRemoved) {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);  // a process id that no longer runs
  const std::string graph = saved_graph_path(encoder_)->string();
  const fs::path abandoned = graph + ".part-" + std::to_string(child);
  const fs::path in_progress = graph + ".part-" + std::to_string(getppid());
  testing::write_file(abandoned, "half");
  testing::write_file(in_progress, "half");
  EXPECT_EQ(translate(dir_), "one two three four");
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::exists(in_progress));
}

}  // namespace
}  // namespace velamor
