/*
 * Tests check_whisper_model and check_whisper_model_file at the two depths, HeaderAndSize and
 * Full, against whisper.cpp's own loader. Generated models of several shapes must pass both depths
 * and load in whisper.cpp. Damaged copies of one generated model, read once per suite, must fail
 * the full check with a given error text, and the cheap check too when the damage sits in the
 * header or length. Byte strings reach the check through MemoryByteSource, or through
 * RecordingSource, which logs each read so a test can check that the full check skips tensor data.
 */
#include "store/whisper_model_check.h"

#include <gtest/gtest.h>
#include <whisper.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/generated_models.h"
#include "support/test_env.h"

namespace velamor {
namespace {

namespace fs = std::filesystem;
using testing::generated_whisper_model;
using testing::WhisperModelSpec;

// Wraps the string's bytes in a MemoryByteSource so edited copies are checked without writing
// files.
Result<> check_bytes(const std::string& bytes, WhisperCheckDepth depth) {
  MemoryByteSource source(std::as_bytes(std::span(bytes.data(), bytes.size())));
  return check_whisper_model(source, depth);
}

// whisper.cpp's own loader, as the recogniser calls it.
bool whisper_loads(const fs::path& path) {
  whisper_context_params params = whisper_context_default_params();
  // The GPU is switched off so the load test runs on machines without one.
  params.use_gpu = false;
  // A null context means whisper.cpp refused the file; any other result is freed at once, since
  // only acceptance is tested.
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(path.c_str(), params);
  if (ctx == nullptr) return false;
  whisper_free(ctx);
  return true;
}

// Registered before any test runs, it installs a logger that drops every message, so the loader's
// output does not flood the test log.
class QuietWhisper : public ::testing::Environment {
  void SetUp() override {
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  }
};
// The framework takes the environment; the constant only forces the registration to run at
// start-up.
const auto* const QUIET = ::testing::AddGlobalTestEnvironment(new QuietWhisper);

// Files the generator writes as whisper.cpp's converter and quantiser do: the check must accept
// them at both depths, and whisper.cpp must load each one (so that the check's rules are no
// looser than the loader's on what they share).
class GeneratedModelTest : public ::testing::TestWithParam<WhisperModelSpec> {};

TEST_P(GeneratedModelTest, PassesTheCheckAndLoadsInWhisper) {
  const fs::path model = generated_whisper_model(GetParam());
  auto cheap = check_whisper_model_file(model, WhisperCheckDepth::HeaderAndSize);
  EXPECT_TRUE(cheap) << cheap.error();
  auto full = check_whisper_model_file(model, WhisperCheckDepth::Full);
  EXPECT_TRUE(full) << full.error();
  EXPECT_TRUE(whisper_loads(model));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, GeneratedModelTest,
    ::testing::Values(WhisperModelSpec{}, WhisperModelSpec{.ftype = "f32"},
                      WhisperModelSpec{.ftype = "q5_0"}, WhisperModelSpec{.ftype = "q8_0"},
                      WhisperModelSpec{.preset = "mini"},
                      WhisperModelSpec{.preset = "mini", .size = 1'000'001},
                      WhisperModelSpec{.preset = "tiny", .ftype = "q5_0", .zero_weights = true}),
    [](const auto& param_info) {
      // Test names must be unique and made of valid characters: preset and ftype are joined,
      // "_zeros" marks zero weights, and a set size is appended, so the two "mini" specs get
      // different names.
      const WhisperModelSpec& s = param_info.param;
      std::string name = s.preset + "_" + s.ftype + (s.zero_weights ? "_zeros" : "");
      if (s.size) name += "_" + std::to_string(*s.size);
      return name;
    });

TEST(WhisperModelCheck, PathsThatAreNoModelFileFail) {
  testing::TempDir dir;
  // A missing file and a directory both fail, as well as an empty file.
  EXPECT_FALSE(check_whisper_model_file(dir.path() / "absent.bin", WhisperCheckDepth::Full));
  EXPECT_FALSE(check_whisper_model_file(dir.path(), WhisperCheckDepth::Full));
  testing::write_file(dir.path() / "empty.bin", "");
  auto empty = check_whisper_model_file(dir.path() / "empty.bin", WhisperCheckDepth::Full);
  ASSERT_FALSE(empty);
  // An empty file fails on the header's length before any field is read.
  EXPECT_EQ(empty.error(), "file too short for a ggml header");
}

// --- Damaged copies of the generated test model --------------------------------------------

// Offsets in the test model: the hyper-parameters follow the magic, the mel filters (80 x 201)
// follow them, then the vocabulary.
constexpr size_t HPARAM = 4;
// Enumerators follow the order of the header's 32-bit fields, so each value times 4 is that
// field's offset after the magic.
enum Hparam {
  NVocab,
  NAudioCtx,
  NAudioState,
  NAudioHead,
  NAudioLayer,
  NTextCtx,
  NTextState,
  NTextHead,
  NTextLayer,
  NMels,
  Ftype
};
// The 11 header fields end at 4 + 11 * 4 = 48, where the mel filters' two dimensions start.
constexpr size_t MEL_DIMS = 48;
// After the two dimension fields come 80 * 201 four-byte filter values, so the vocabulary count
// sits at 48 + 8 + 64320 = 64376.
constexpr size_t VOCAB = MEL_DIMS + 8 + 80 * 201 * 4;

void put_i32(std::string& bytes, size_t at, int32_t value) {
  std::memcpy(bytes.data() + at, &value, 4);  // the test machines are little endian
}
// memcpy avoids unaligned reads from the string's buffer.
int32_t get_i32(const std::string& bytes, size_t at) {
  int32_t value;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

// The offset of the record head of tensor `name` (n_dims, name length, type, extents).
size_t record_of(const std::string& bytes, const std::string& name) {
  // The first match of the name is taken, so the name must appear only once in the file.
  const size_t at = bytes.find(name);
  EXPECT_NE(at, std::string::npos) << name;
  // A record head holds n_dims, the name length, the type and one extent per dimension, then the
  // name; for 2 dimensions it starts 20 bytes before the name. Each count is tried until both the
  // n_dims and name-length fields match.
  for (int32_t dims = 1; dims <= 4; ++dims) {
    const size_t head = at - 12 - 4 * static_cast<size_t>(dims);
    if (get_i32(bytes, head) == dims &&
        get_i32(bytes, head + 4) == static_cast<int32_t>(name.size()))
      return head;
  }
  // Fails the test and returns 0, so a damage that uses this offset edits the file's start and the
  // error text check then fails.
  ADD_FAILURE() << "no record head before " << name;
  return 0;
}

struct Damage {
  const char* label;
  std::function<void(std::string&)> apply;
  const char* error;  // a part of the error text
  bool header_level;  // also refused by the cheap check
};

// For example, NAudioLayer (4) writes at 4 + 16 = 20.
void set_hparam(std::string& b, Hparam which, int32_t value) {
  put_i32(b, HPARAM + 4 * which, value);
}

// Header damages leave the length unchanged, and damages to the tensor records keep the file the
// exact length the header implies, so only the full check, which walks the records, can see them.
const Damage DAMAGES[] = {
    {"HtmlPage",
     [](std::string& b) {
       std::string page = "<!DOCTYPE html><html><head><title>Model hub</title></head><body>";
       // The model is replaced, not edited: about 2 MB of repeated page text.
       b.clear();
       while (b.size() < 2'000'000) b += page;
     },
     "not a ggml file", true},
    {"AbsurdLayerCount", [](std::string& b) { set_hparam(b, NAudioLayer, 1'000'000); },
     "n_audio_layer is 1000000, outside 1..32", true},
    {"NegativeState", [](std::string& b) { set_hparam(b, NAudioState, -64); },
     "n_audio_state is -64", true},
    {"NoHeads", [](std::string& b) { set_hparam(b, NTextHead, 0); }, "n_text_head is 0", true},
    {"StateNotAMultipleOfHeads", [](std::string& b) { set_hparam(b, NAudioHead, 3); },
     "n_audio_state 64 is not a multiple of n_audio_head 3", true},
    {"TextStateDiffers", [](std::string& b) { set_hparam(b, NTextState, 128); },
     "n_text_state 128 differs from n_audio_state 64", true},
    {"HugeVocabulary", [](std::string& b) { set_hparam(b, NVocab, 0x7fffffff); }, "n_vocab", true},
    {"ShortAudioContext", [](std::string& b) { set_hparam(b, NAudioCtx, 1); },
     "n_audio_ctx is 1, not 1500", true},
    {"NoMelBands", [](std::string& b) { set_hparam(b, NMels, 0); }, "n_mels is 0", true},
    {"UnknownFtype", [](std::string& b) { set_hparam(b, Ftype, 4); }, "ftype 4", true},
    {"FutureQuantVersion", [](std::string& b) { set_hparam(b, Ftype, 3008); }, "ftype 3008", true},
    {"MelFiltersOfAnotherFft", [](std::string& b) { put_i32(b, MEL_DIMS + 4, 200); },
     "mel filters are 80 x 200", true},
    {"EmptyVocabulary", [](std::string& b) { put_i32(b, VOCAB, 0); }, "vocabulary of 0", true},
    {"VocabularyLargerThanNVocab", [](std::string& b) { put_i32(b, VOCAB, 51866); },
     "vocabulary of 51866 tokens", true},
    {"AbsurdTokenLength", [](std::string& b) { put_i32(b, VOCAB + 4, -16); }, "bytes long", true},
    // The first 256 tokens are single bytes, " " among them (id 220): whisper.cpp would throw
    // at its first decoding without it.
    {"NoSpaceToken", [](std::string& b) { b[VOCAB + 4 + 220 * 5 + 4] = '\x01'; },
     "the vocabulary has no token \" \"", true},
    {"CutInHalf", [](std::string& b) { b.resize(b.size() / 2); }, "header implies", true},
    {"OneByteShort", [](std::string& b) { b.pop_back(); }, "header implies", true},
    {"OneByteTooMany", [](std::string& b) { b.push_back('\0'); }, "header implies", true},
    // The same length as the header implies, damaged in the tensor records.
    {"UnknownTensorName",
     [](std::string& b) {
       const size_t at = b.find("encoder.conv1.weight");
       // Only the last character changes, so the name length and file size stay the same.
       b[at + std::strlen("encoder.conv1.weight") - 1] = 'x';
     },
     "unknown tensor 'encoder.conv1.weighx'", false},
    {"WrongElementType",
     [](std::string& b) { put_i32(b, record_of(b, "encoder.conv2.weight") + 8, 0); },
     "tensor 'encoder.conv2.weight' has type 0 (f32), expected 1 (f16)", false},
    {"TransposedShape",
     [](std::string& b) {
       const size_t head = record_of(b, "decoder.blocks.1.mlp.0.weight");
       // Extents at head + 12 and head + 16 are swapped from [64, 256] to [256, 64].
       put_i32(b, head + 12, 256);
       put_i32(b, head + 16, 64);
     },
     "tensor 'decoder.blocks.1.mlp.0.weight' has shape [256, 64], expected [64, 256]", false},
    {"SameTensorTwice",
     [](std::string& b) {
       const size_t at = b.find("encoder.blocks.0.attn.query.bias");
       // Both names are 32 bytes, so every offset stays put and only the duplicate can be caught.
       b.replace(at, 32, "encoder.blocks.0.attn.value.bias");
     },
     "tensor 'encoder.blocks.0.attn.value.bias' appears twice", false},
    {"AbsurdDimensionCount", [](std::string& b) { put_i32(b, record_of(b, "decoder.ln.bias"), 7); },
     "7 dimensions", false},
    {"AbsurdNameLength",
     [](std::string& b) { put_i32(b, record_of(b, "decoder.ln.bias") + 4, 100000); },
     "a name of 100000 bytes", false},
};

class DamagedModelTest : public ::testing::TestWithParam<Damage> {
 protected:
  // The generated model is read once for the whole suite; each test edits its own copy.
  static void SetUpTestSuite() { model_ = testing::read_file(generated_whisper_model()); }
  static inline std::string model_;
};

TEST_P(DamagedModelTest, IsRefusedWithTheReason) {
  // The undamaged model must pass first, so a failure below can only come from the damage.
  ASSERT_TRUE(check_bytes(model_, WhisperCheckDepth::Full)) << "the undamaged model passes";
  std::string bytes = model_;
  // Each damage edits the string in place.
  GetParam().apply(bytes);
  auto full = check_bytes(bytes, WhisperCheckDepth::Full);
  ASSERT_FALSE(full);
  // Only a part of the error text is matched, so numbers around it may differ.
  EXPECT_NE(full.error().find(GetParam().error), std::string::npos) << full.error();
  auto cheap = check_bytes(bytes, WhisperCheckDepth::HeaderAndSize);
  // The cheap check must refuse just the damages marked header_level; its error is shown when it
  // does.
  EXPECT_EQ(!cheap.ok(), GetParam().header_level) << (cheap ? "passed" : cheap.error());
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedModelTest, ::testing::ValuesIn(DAMAGES),
                         [](const auto& param_info) {
                           return std::string(param_info.param.label);
                         });

TEST(WhisperModelCheck, QuantisedRowsMustSplitIntoWholeBlocks) {
  std::string bytes = testing::read_file(generated_whisper_model({.ftype = "q5_0"}));
  ASSERT_TRUE(check_bytes(bytes, WhisperCheckDepth::Full));
  // Both states are set to 48 so the rule that text and audio states match still holds and the
  // block rule is the one to fail.
  set_hparam(bytes, NAudioState, 48);
  set_hparam(bytes, NTextState, 48);
  // 48 is not a multiple of 32, so even the cheap check, from the header alone, refuses the file.
  auto checked = check_bytes(bytes, WhisperCheckDepth::HeaderAndSize);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "rows of 48 elements do not split into q5_0 blocks of 32");
}

// Remembers every range read.
class RecordingSource final : public ByteSource {
 public:
  explicit RecordingSource(const std::string& bytes)
      : inner_(std::as_bytes(std::span(bytes.data(), bytes.size()))) {}
  // Size comes from the wrapped source and is not logged; only reads are.
  uint64_t size() const override { return inner_.size(); }
  Result<> read_at(uint64_t offset, std::byte* out, size_t n) override {
    // Each read's offset and length is stored before forwarding, including reads that then fail.
    reads.emplace_back(offset, n);
    return inner_.read_at(offset, out, n);
  }
  std::vector<std::pair<uint64_t, size_t>> reads;

 private:
  MemoryByteSource inner_;
};

TEST(WhisperModelCheck, FullCheckSeeksPastTheWeights) {
  const std::string model = testing::read_file(generated_whisper_model());
  const std::string name = "decoder.token_embedding.weight";
  // The tensor's data begins straight after its name in the record.
  const uint64_t data = model.find(name) + name.size();
  // The token embedding holds 51865 rows of 64 f16 values, 2 bytes each, so its data spans 51865 *
  // 64 * 2 = 6,638,720 bytes.
  const uint64_t data_end = data + uint64_t{51865} * 64 * 2;
  ASSERT_LE(data_end, model.size());

  RecordingSource source(model);
  ASSERT_TRUE(check_whisper_model(source, WhisperCheckDepth::Full));
  uint64_t total = 0;
  for (const auto& [offset, n] : source.reads) {
    total += n;
    // Each read must lie wholly before the embedding's data or wholly after it; a read crossing
    // either edge fails too.
    EXPECT_TRUE(offset + n <= data || offset >= data_end)
        << "read of " << n << " bytes at " << offset << " inside the largest tensor's data";
  }
  // Total bytes read must stay below an eighth of the file, so the full check reads record heads,
  // not weights.
  EXPECT_LT(total, model.size() / 8) << "bytes read of " << model.size();
}

}  // namespace
}  // namespace velamor
