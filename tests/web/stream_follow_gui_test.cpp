// The streams in the real program's web view under Xvfb while the window changes size: opening
// the settings panel makes the window taller and closing it makes it shorter again, and a reader
// who stayed at the bottom of both streams is still there and still follows new sentences.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "program_harness.h"
#include "support/test_env.h"

namespace velamor::testing {
namespace {

using nlohmann::json;

const auto* const DISPLAY_ENV = add_shared_display();

class StreamFollow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_display->ok()) << g_display->error();
    ProgramOptions options{velamor_executable()};
    options.working_dir = home_.path();
    options.env = own_home_env(g_display->name(), home_.path());
    // Model hosts that refuse every connection: nothing leaves the machine.
    add_model_hosts_env(options.env, "http://127.0.0.1:1", "http://127.0.0.1:1");
    program_ = std::make_unique<RunningProgram>(options);
    ASSERT_TRUE(program_->ok()) << program_->error();
  }

  json value(const std::string& expression) {
    auto r = program_->hook().eval("return " + expression + ";");
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r.value() : json();
  }
  void click(const std::string& selector) {
    auto r = program_->hook().eval("document.querySelector(" + quoted(selector) +
                                   ").click(); return null;");
    ASSERT_TRUE(r.ok()) << r.error();
  }
  void emit(const std::string& event, const json& payload) {
    auto r = program_->hook().emit(event, payload);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  bool sized(int width, int height) {
    return eventually([&] {
      auto g = x_window_geometry(g_display->name(), program_->xid());
      return g.ok() && g.value().viewable && g.value().width == width &&
             g.value().height == height &&
             value("innerWidth + 'x' + innerHeight") ==
                 json(std::to_string(width) + "x" + std::to_string(height));
    });
  }
  void sentences(int from, int to) {
    for (int id = from; id <= to; ++id) {
      emit("transcription",
           {{"id", id},
            {"text", "Sentence number " + std::to_string(id) +
                         " with enough words to wrap across the line at this width."},
            {"language", "en"},
            {"is_final", true}});
      emit("translation-result",
           {{"id", id},
            {"original", ""},
            {"translated",
             "第 " + std::to_string(id) + " 句译文，足够长以便换行显示在这个宽度的窗口中。"},
            {"src_lang", "en"},
            {"tgt_lang", "zho_Hans"},
            {"is_final", true},
            {"same_lang", false}});
    }
  }
  // Pixels between the view and the end of each stream's content, as "original,translated".
  std::string distances() {
    json v = value(
        "['orig-stream-text', 'trans-stream-text'].map(i => { const b = "
        "document.getElementById(i); return Math.round(b.scrollHeight - b.scrollTop - "
        "b.clientHeight); }).join()");
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
  // Waits for the page to draw two frames: the view has been laid out and scrolled at the
  // window's current size, as it is for any panel a reader opens and then closes.
  void frames() {
    auto r = program_->hook().eval(
        "for (let i = 0; i < 2; i++) await new Promise(requestAnimationFrame); return null;");
    ASSERT_TRUE(r.ok()) << r.error();
  }
  bool both_at_bottom() {
    return eventually([&] { return distances() == "0,0"; });
  }

  TempDir home_{"velamor-stream-follow"};
  std::unique_ptr<RunningProgram> program_;
};

TEST_F(StreamFollow, AReaderAtTheBottomKeepsFollowingAcrossTheSettingsPanel) {
  ASSERT_TRUE(sized(780, 300)) << program_->output();
  click("#btn-onboarding-close");
  sentences(1, 20);
  ASSERT_TRUE(both_at_bottom()) << distances();
  EXPECT_EQ(value("['orig-stream-text', 'trans-stream-text'].every(i => { const b = "
                  "document.getElementById(i); return b.scrollHeight - b.clientHeight > 150; })"),
            json(true))
      << "both streams overflow";

  click("#btn-settings");
  ASSERT_TRUE(sized(780, 480)) << program_->output();
  frames();
  ASSERT_TRUE(both_at_bottom()) << distances();
  click("#btn-close-settings");
  ASSERT_TRUE(sized(780, 300)) << program_->output();
  EXPECT_TRUE(both_at_bottom()) << "back at the bottom once the window is short again: "
                                << distances();

  sentences(21, 22);
  EXPECT_TRUE(both_at_bottom()) << "the new sentences are followed: " << distances();
}

}  // namespace
}  // namespace velamor::testing
