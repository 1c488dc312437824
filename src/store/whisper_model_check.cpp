/*
 * Validates a ggml Whisper model file by reading its header, mel filter bank and vocabulary in
 * file order through a forward-only Cursor over a ByteSource. check_hyper_params turns the header
 * into the element type of the weight matrices. expected_tensors derives from it every tensor
 * name, shape and type the loader will build, and the sum of their record sizes must equal the
 * file's length. The Full depth then walks the tensor records, matching each by name against that
 * list and seeking past its data. check_whisper_model_file opens a regular file and wraps it in a
 * FileByteSource that reads with pread.
 */
#include "store/whisper_model_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace velamor {
namespace {

// Compared with the first four bytes of the file, read as a little-endian uint32.
constexpr uint32_t GGML_MAGIC = 0x67676d6c;
// whisper.cpp keeps the quantisation version in the thousands of ftype.
constexpr int32_t QUANT_VERSION_FACTOR = 1000;
// An ftype of 2000 to 2999 is still accepted and 3000 or more is rejected; e.g. ftype 1007 gives
// quantisation version 1 and base 7, which maps to q8_0.
constexpr int32_t MAX_QUANT_VERSION = 2;

// The largest real models (large-v3): 1280 wide, 20 heads, 32 layers, 128 mel bands.
constexpr int32_t MAX_STATE = 1280;
constexpr int32_t MAX_HEADS = 20;
constexpr int32_t MAX_LAYERS = 32;
constexpr int32_t MAX_MELS = 128;
// whisper.cpp places its special tokens at fixed ids above the 50,257 text tokens, and feeds
// the encoder 30 s windows: a vocabulary or context other than the real ones breaks decoding.
constexpr int32_t MIN_VOCAB = 51864;  // English-only models
constexpr int32_t MAX_VOCAB = 51866;  // large-v3
constexpr int32_t AUDIO_CTX = 1500;
constexpr int32_t TEXT_CTX = 448;
constexpr int32_t FFT_BINS = 201;  // 1 + 400 / 2, asserted by whisper.cpp's mel code
// Longest vocabulary entry and tensor name accepted; real ones stay far below.
constexpr uint32_t MAX_TOKEN_BYTES = 1024;
// Also sizes the stack buffer in check_tensor_records that holds a record's extents and name, so
// this bound is what keeps a name inside that buffer.
constexpr int32_t MAX_NAME_BYTES = 128;
// A tensor has at most four extents; ne arrays are padded to this length with 1.
constexpr int32_t MAX_DIMS = 4;

// ggml element types a Whisper file may hold: what whisper.cpp's converter and quantiser
// write. Block size in elements and bytes per block, as ggml defines them.
struct ElementType {
  // The type number as it is stored in a tensor record and produced by weight_type_of_ftype.
  int32_t id;
  const char* name;
  // Elements per block: 1 for f32 and f16, 32 for the q4_0 to q8_0 types, 256 for the K types.
  uint32_t block;
  // Bytes one block occupies; a tensor's data is its element count / block * block_bytes.
  uint32_t block_bytes;
};
// Ids 4, 5 and 9 are absent, so element_type returns null for them and type_label prints them as
// bare numbers.
constexpr std::array<ElementType, 12> ELEMENT_TYPES = {{
    {0, "f32", 1, 4},
    {1, "f16", 1, 2},
    {2, "q4_0", 32, 18},
    {3, "q4_1", 32, 20},
    {6, "q5_0", 32, 22},
    {7, "q5_1", 32, 24},
    {8, "q8_0", 32, 34},
    {10, "q2_K", 256, 84},
    {11, "q3_K", 256, 110},
    {12, "q4_K", 256, 144},
    {13, "q5_K", 256, 176},
    {14, "q6_K", 256, 210},
}};
constexpr int32_t TYPE_F32 = 0;
constexpr int32_t TYPE_F16 = 1;

// Linear search of the table. data_bytes and check_hyper_params dereference the result unchecked,
// and they only pass ids from weight_type_of_ftype or the TYPE_ constants, all of which are in the
// table.
const ElementType* element_type(int32_t id) {
  for (const auto& t : ELEMENT_TYPES) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

// ftype (without the quantisation version) → the element type of the weight matrices.
std::optional<int32_t> weight_type_of_ftype(int32_t ftype) {
  // ftype numbers and element type ids part ways from 7 on: ftype 7 is q8_0 (id 8), 8 is q5_0 (id
  // 6), 9 is q5_1 (id 7).
  switch (ftype) {
    case 0:
      return 0;  // all f32
    case 1:
      return 1;  // mostly f16
    case 2:
      return 2;  // q4_0
    case 3:
      return 3;  // q4_1
    case 7:
      return 8;  // q8_0
    case 8:
      return 6;  // q5_0
    case 9:
      return 7;  // q5_1
    case 10:
      return 10;  // q2_K
    case 11:
      return 11;  // q3_K
    case 12:
      return 12;  // q4_K
    case 13:
      return 13;  // q5_K
    case 14:
      return 14;  // q6_K
    default:
      return std::nullopt;
  }
}

// For error text: "8 (q8_0)" for a known id, the bare number otherwise.
std::string type_label(int32_t id) {
  const ElementType* t = element_type(id);
  return t != nullptr ? fmt::format("{} ({})", id, t->name) : std::to_string(id);
}

// check_whisper_model reads these eleven int32 fields in this declaration order, right after the
// magic.
struct HyperParams {
  int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer;
  int32_t n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype;
};

struct ExpectedTensor {
  std::string name;
  int32_t n_dims;
  std::array<int64_t, MAX_DIMS> ne;  // fastest-varying first, padded with 1
  int32_t type;

  // Whole blocks only; the division truncates, but check_hyper_params has made every quantised row
  // a whole number of blocks. E.g. q4_0 with extents [384, 384]: 147456 elements / 32 = 4608
  // blocks * 18 = 82944 bytes.
  uint64_t data_bytes() const {
    const ElementType& t = *element_type(type);
    uint64_t elements = 1;
    for (int64_t e : ne) elements *= static_cast<uint64_t>(e);
    return elements / t.block * t.block_bytes;
  }
  uint64_t record_bytes() const {
    // A record is three int32 values (n_dims, name length, type), one int32 per extent, the name
    // without a terminator, then the data; e.g. "decoder.ln.weight" in f32 with s = 384 takes 12 +
    // 4 + 17 + 1536 = 1569 bytes.
    return 12 + 4 * static_cast<uint64_t>(n_dims) + name.size() + data_bytes();
  }
};

// Prints only the first n_dims extents, so the padding 1s do not show: "[384, 51865]".
std::string shape_text(int32_t n_dims, const std::array<int64_t, MAX_DIMS>& ne) {
  std::string out = "[";
  for (int32_t i = 0; i < n_dims; ++i) out += (i ? ", " : "") + std::to_string(ne[i]);
  return out + "]";
}

// The tensors whisper.cpp creates for these hyper-parameters, with the types it expects.
std::vector<ExpectedTensor> expected_tensors(const HyperParams& hp, int32_t wtype) {
  // Convolution weights are f32 only in an all-f32 file and f16 in every other one.
  const int32_t conv_type = wtype == TYPE_F32 ? TYPE_F32 : TYPE_F16;
  std::vector<ExpectedTensor> out;
  // Records each tensor with its extents copied into the padded ne array. Matching goes by name,
  // so the order of the adds does not matter, but their summed sizes give the implied file length.
  auto add = [&](std::string name, int32_t type, std::initializer_list<int64_t> extents) {
    ExpectedTensor t{std::move(name), static_cast<int32_t>(extents.size()), {1, 1, 1, 1}, type};
    size_t i = 0;
    for (int64_t e : extents) t.ne[i++] = e;
    out.push_back(std::move(t));
  };
  const int64_t a = hp.n_audio_state;
  const int64_t s = hp.n_text_state;

  add("encoder.positional_embedding", TYPE_F32, {a, hp.n_audio_ctx});
  add("encoder.conv1.weight", conv_type, {3, hp.n_mels, a});
  // The convolution biases carry a leading extent of 1, so they must be stored as [1, a], not [a].
  add("encoder.conv1.bias", TYPE_F32, {1, a});
  add("encoder.conv2.weight", conv_type, {3, a, a});
  add("encoder.conv2.bias", TYPE_F32, {1, a});
  add("encoder.ln_post.weight", TYPE_F32, {a});
  add("encoder.ln_post.bias", TYPE_F32, {a});

  // Seven tensors per attention; there is a key weight but no key bias, so a file that carries a
  // key bias fails as an unknown tensor.
  auto attention = [&](const std::string& p, int64_t n) {
    add(p + ".query.weight", wtype, {n, n});
    add(p + ".query.bias", TYPE_F32, {n});
    add(p + ".key.weight", wtype, {n, n});
    add(p + ".value.weight", wtype, {n, n});
    add(p + ".value.bias", TYPE_F32, {n});
    add(p + ".out.weight", wtype, {n, n});
    add(p + ".out.bias", TYPE_F32, {n});
  };
  // An encoder block has 8 + 7 = 15 tensors and a decoder block 15 + 2 + 7 = 24; with 4 layers on
  // each side the list holds 7 + 60 + 4 + 96 = 167 tensors.
  auto block = [&](const std::string& p, int64_t n, bool cross) {
    add(p + "mlp_ln.weight", TYPE_F32, {n});
    add(p + "mlp_ln.bias", TYPE_F32, {n});
    add(p + "mlp.0.weight", wtype, {n, 4 * n});
    add(p + "mlp.0.bias", TYPE_F32, {4 * n});
    add(p + "mlp.2.weight", wtype, {4 * n, n});
    add(p + "mlp.2.bias", TYPE_F32, {n});
    add(p + "attn_ln.weight", TYPE_F32, {n});
    add(p + "attn_ln.bias", TYPE_F32, {n});
    attention(p + "attn", n);
    if (cross) {
      add(p + "cross_attn_ln.weight", TYPE_F32, {n});
      add(p + "cross_attn_ln.bias", TYPE_F32, {n});
      attention(p + "cross_attn", n);
    }
  };
  for (int32_t i = 0; i < hp.n_audio_layer; ++i) {
    block(fmt::format("encoder.blocks.{}.", i), a, false);
  }

  add("decoder.positional_embedding", TYPE_F32, {s, hp.n_text_ctx});
  // The token embedding uses the weight type with n_text_state as its row, one more reason the
  // block test in check_hyper_params is made on that width.
  add("decoder.token_embedding.weight", wtype, {s, hp.n_vocab});
  add("decoder.ln.weight", TYPE_F32, {s});
  add("decoder.ln.bias", TYPE_F32, {s});
  for (int32_t i = 0; i < hp.n_text_layer; ++i) {
    block(fmt::format("decoder.blocks.{}.", i), s, true);
  }
  return out;
}

// Reads forward through the source; the vocabulary's many small reads go through a buffer.
class Cursor {
 public:
  // The size is taken once; the cursor holds a reference, so the source must outlive it.
  explicit Cursor(ByteSource& source) : source_(source), size_(source.size()) {}

  uint64_t offset() const { return offset_; }
  uint64_t remaining() const { return size_ - offset_; }

  // Reads larger than half the buffer go straight to the source. Smaller ones are copied from a 64
  // KiB window, which is refilled at the current offset whenever the requested bytes are not all
  // inside it.
  bool read(void* out, size_t n) {
    if (n > remaining()) return false;
    auto* dst = static_cast<std::byte*>(out);
    if (n > BUFFER_BYTES / 2) {
      if (!source_.read_at(offset_, dst, n)) return false;
      offset_ += n;
      return true;
    }
    if (offset_ < buffer_start_ || offset_ + n > buffer_start_ + buffer_.size()) {
      // Near the end the window shrinks to what remains, so the source is never asked for bytes
      // past size_. Since n <= remaining(), the read still fits in the shrunken window.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(BUFFER_BYTES, remaining()));
      buffer_.resize(want);
      if (!source_.read_at(offset_, buffer_.data(), want)) return false;
      buffer_start_ = offset_;
    }
    std::memcpy(dst, buffer_.data() + (offset_ - buffer_start_), n);
    offset_ += n;
    return true;
  }

  // The `n` bytes at the current offset, read without the buffer and without moving on: one
  // small read per tensor record, so that the pages of the weights around it stay unread.
  bool peek_direct(void* out, size_t n) {
    // Unlike read, it leaves offset_ where it is; callers follow it with skip of the same count.
    return n <= remaining() && source_.read_at(offset_, static_cast<std::byte*>(out), n).ok();
  }

  template <class T>
  bool read_value(T& value) {
    std::array<std::byte, sizeof(T)> raw;
    if (!read(raw.data(), raw.size())) return false;
    value = T{};
    for (size_t i = 0; i < sizeof(T); ++i) {  // little endian, whatever the host
      // Each byte passes through the unsigned type before the shift, so for a signed T the top
      // byte lands in the sign bit rather than being sign-extended; bytes 01 02 00 00 give 513.
      value |= static_cast<T>(static_cast<std::make_unsigned_t<T>>(raw[i]) << (8 * i));
    }
    return true;
  }

  // Moves the offset without reading anything. The buffered window is kept and reused if a later
  // small read still falls inside it.
  bool skip(uint64_t n) {
    if (n > remaining()) return false;
    offset_ += n;
    return true;
  }

 private:
  static constexpr size_t BUFFER_BYTES = 64 * 1024;
  ByteSource& source_;
  uint64_t size_;
  uint64_t offset_ = 0;
  std::vector<std::byte> buffer_;
  uint64_t buffer_start_ = 0;
};

// The same little-endian decoding as read_value, over bytes already in memory.
int32_t little_i32(const std::byte* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return static_cast<int32_t>(v);
}

Result<> in_range(const char* name, int32_t value, int32_t lo, int32_t hi) {
  if (value < lo || value > hi) {
    return Err{fmt::format("{} is {}, outside {}..{}", name, value, lo, hi)};
  }
  return success();
}

Result<> exactly(const char* name, int32_t value, int32_t wanted) {
  if (value != wanted) return Err{fmt::format("{} is {}, not {}", name, value, wanted)};
  return success();
}

// On success gives the element type id of the weight matrices, which expected_tensors uses for
// every quantisable tensor.
Result<int32_t> check_hyper_params(const HyperParams& hp) {
  // All ten checks are evaluated first, then the first failure in list order is returned, so the
  // error names the earliest bad field.
  for (auto checked : {
           in_range("n_vocab", hp.n_vocab, MIN_VOCAB, MAX_VOCAB),
           exactly("n_audio_ctx", hp.n_audio_ctx, AUDIO_CTX),
           in_range("n_audio_state", hp.n_audio_state, 1, MAX_STATE),
           in_range("n_audio_head", hp.n_audio_head, 1, MAX_HEADS),
           in_range("n_audio_layer", hp.n_audio_layer, 1, MAX_LAYERS),
           exactly("n_text_ctx", hp.n_text_ctx, TEXT_CTX),
           in_range("n_text_state", hp.n_text_state, 1, MAX_STATE),
           in_range("n_text_head", hp.n_text_head, 1, MAX_HEADS),
           in_range("n_text_layer", hp.n_text_layer, 1, MAX_LAYERS),
           in_range("n_mels", hp.n_mels, 1, MAX_MELS),
       }) {
    if (!checked) return Err{checked.error()};
  }
  // The head counts are at least 1 after the checks above, so these remainders never divide by
  // zero.
  if (hp.n_audio_state % hp.n_audio_head != 0) {
    return Err{fmt::format("n_audio_state {} is not a multiple of n_audio_head {}",
                           hp.n_audio_state, hp.n_audio_head)};
  }
  if (hp.n_text_state % hp.n_text_head != 0) {
    return Err{fmt::format("n_text_state {} is not a multiple of n_text_head {}", hp.n_text_state,
                           hp.n_text_head)};
  }
  if (hp.n_text_state != hp.n_audio_state) {
    return Err{fmt::format("n_text_state {} differs from n_audio_state {}", hp.n_text_state,
                           hp.n_audio_state)};
  }
  // A negative ftype is rejected before the modulo, which would otherwise give a negative
  // remainder. E.g. 3001 fails as quantisation version 3, while 2003 gives base 3, which is q4_1.
  const auto wtype = hp.ftype < 0 || hp.ftype / QUANT_VERSION_FACTOR > MAX_QUANT_VERSION
                         ? std::nullopt
                         : weight_type_of_ftype(hp.ftype % QUANT_VERSION_FACTOR);
  if (!wtype) return Err{fmt::format("ftype {} is not a weight type of a Whisper file", hp.ftype)};
  // ggml refuses (aborts on) a quantised row that does not split into whole blocks.
  const ElementType& t = *element_type(*wtype);
  // Only n_text_state is tested because it equals n_audio_state, and every quantised row is n or
  // 4n wide. E.g. 384 with q4_K fails, since 384 % 256 = 128.
  if (hp.n_text_state % static_cast<int32_t>(t.block) != 0) {
    return Err{fmt::format("rows of {} elements do not split into {} blocks of {}", hp.n_text_state,
                           t.name, t.block)};
  }
  return *wtype;
}

// The string_view keys point into expected, which must stay alive and unchanged for the whole
// walk.
Result<> check_tensor_records(Cursor& cursor, const std::vector<ExpectedTensor>& expected) {
  std::unordered_map<std::string_view, size_t> by_name;
  by_name.reserve(expected.size());
  for (size_t i = 0; i < expected.size(); ++i) by_name.emplace(expected[i].name, i);
  std::vector<bool> seen(expected.size(), false);

  std::array<std::byte, 4 * MAX_DIMS + MAX_NAME_BYTES> head;
  // Runs until the cursor reaches the end of the source; an error ends the walk at the first bad
  // record.
  while (cursor.remaining() > 0) {
    const uint64_t at = cursor.offset();
    // Three values, then the extents and the name: exact reads, none into the weights.
    std::array<std::byte, 12> fixed;
    if (!cursor.peek_direct(fixed.data(), fixed.size()) || !cursor.skip(fixed.size())) {
      return Err{fmt::format("file ends inside the tensor record at offset {}", at)};
    }
    const int32_t n_dims = little_i32(fixed.data());
    const int32_t name_bytes = little_i32(fixed.data() + 4);
    const int32_t type = little_i32(fixed.data() + 8);
    if (n_dims < 1 || n_dims > MAX_DIMS) {
      return Err{fmt::format("tensor record at offset {} has {} dimensions", at, n_dims)};
    }
    if (name_bytes < 1 || name_bytes > MAX_NAME_BYTES) {
      return Err{fmt::format("tensor record at offset {} has a name of {} bytes", at, name_bytes)};
    }
    // Both counts are bounded above, so rest is at most 16 + 128 bytes and fits head.
    const size_t rest = 4 * static_cast<size_t>(n_dims) + static_cast<size_t>(name_bytes);
    if (!cursor.peek_direct(head.data(), rest) || !cursor.skip(rest)) {
      return Err{fmt::format("file ends inside the tensor record at offset {}", at)};
    }
    std::array<int64_t, MAX_DIMS> ne{1, 1, 1, 1};
    // Extents are stored as int32 and widened, so a negative extent stays negative and can never
    // equal an expected shape.
    for (int32_t i = 0; i < n_dims; ++i) ne[i] = little_i32(head.data() + 4 * i);
    const std::string_view name(reinterpret_cast<const char*>(head.data()) + 4 * n_dims,
                                static_cast<size_t>(name_bytes));

    // A name that is not in the list ends the check, including a well-formed name for a layer
    // beyond n_audio_layer or n_text_layer.
    auto found = by_name.find(name);
    if (found == by_name.end()) {
      return Err{fmt::format("unknown tensor '{}' at offset {}", name, at)};
    }
    const ExpectedTensor& t = expected[found->second];
    // The duplicate test comes before the shape test, so a second copy fails as a duplicate even
    // when its shape is right.
    if (seen[found->second]) return Err{fmt::format("tensor '{}' appears twice", t.name)};
    seen[found->second] = true;
    if (n_dims != t.n_dims || ne != t.ne) {
      return Err{fmt::format("tensor '{}' has shape {}, expected {}", t.name,
                             shape_text(n_dims, ne), shape_text(t.n_dims, t.ne))};
    }
    if (type != t.type) {
      return Err{fmt::format("tensor '{}' has type {}, expected {}", t.name, type_label(type),
                             type_label(t.type))};
    }
    // Past the weights, which are never read.
    if (!cursor.skip(t.data_bytes())) {
      return Err{fmt::format("file ends inside the data of tensor '{}'", t.name)};
    }
  }
  // Every expected tensor must have appeared exactly once.
  for (size_t i = 0; i < expected.size(); ++i) {
    if (!seen[i]) return Err{fmt::format("missing tensor '{}'", expected[i].name)};
  }
  return success();
}

}  // namespace

Result<> MemoryByteSource::read_at(uint64_t offset, std::byte* out, size_t n) {
  // The subtraction form keeps offset + n from overflowing; a read of zero bytes at offset size()
  // succeeds.
  if (offset > bytes_.size() || n > bytes_.size() - offset) return Err{"read past the end"};
  if (n > 0) std::memcpy(out, bytes_.data() + offset, n);
  return success();
}

// Reads the magic, the eleven header values, the mel bank and the vocabulary in that order, then
// checks the total length. Only the Full depth goes on to the tensor records.
Result<> check_whisper_model(ByteSource& source, WhisperCheckDepth depth) {
  Cursor cursor(source);
  uint32_t magic = 0;
  if (!cursor.read_value(magic)) return Err{"file too short for a ggml header"};
  if (magic != GGML_MAGIC) return Err{fmt::format("not a ggml file (magic {:#010x})", magic)};

  HyperParams hp{};
  for (int32_t* field : {&hp.n_vocab, &hp.n_audio_ctx, &hp.n_audio_state, &hp.n_audio_head,
                         &hp.n_audio_layer, &hp.n_text_ctx, &hp.n_text_state, &hp.n_text_head,
                         &hp.n_text_layer, &hp.n_mels, &hp.ftype}) {
    if (!cursor.read_value(*field)) return Err{"file too short for a ggml header"};
  }
  auto wtype = check_hyper_params(hp);
  if (!wtype) return Err{wtype.error()};

  int32_t n_mel = 0;
  int32_t n_fft = 0;
  if (!cursor.read_value(n_mel) || !cursor.read_value(n_fft)) {
    return Err{"file ends inside the mel filters"};
  }
  // The bank must be n_mels rows of 201 bins.
  if (n_mel != hp.n_mels || n_fft != FFT_BINS) {
    return Err{fmt::format("mel filters are {} x {}, expected {} x {}", n_mel, n_fft, hp.n_mels,
                           FFT_BINS)};
  }
  // The filter values are 4 bytes each and are skipped unread: 80 x 201 filters take 4 * 80 * 201
  // = 64320 bytes.
  if (!cursor.skip(uint64_t{4} * static_cast<uint64_t>(n_mel) * static_cast<uint64_t>(n_fft))) {
    return Err{"file ends inside the mel filters"};
  }

  int32_t n_tokens = 0;
  if (!cursor.read_value(n_tokens)) return Err{"file ends before the vocabulary"};
  // A vocabulary shorter than n_vocab is accepted; a longer one is not.
  if (n_tokens < 1 || n_tokens > hp.n_vocab) {
    return Err{fmt::format("vocabulary of {} tokens for n_vocab {}", n_tokens, hp.n_vocab)};
  }
  bool has_space = false;
  for (int32_t i = 0; i < n_tokens; ++i) {
    uint32_t length = 0;
    if (!cursor.read_value(length)) return Err{"file ends inside the vocabulary"};
    if (length > MAX_TOKEN_BYTES) {
      return Err{fmt::format("vocabulary entry {} is {} bytes long", i, length)};
    }
    // Only one-byte entries are read, to find " "; longer entries are skipped without being read.
    if (length == 1) {
      char token = 0;
      if (!cursor.read(&token, 1)) return Err{"file ends inside the vocabulary"};
      has_space = has_space || token == ' ';
    } else if (!cursor.skip(length)) {
      return Err{"file ends inside the vocabulary"};
    }
  }
  // whisper.cpp looks this token up in every decoding and throws when it is missing.
  if (!has_space) return Err{"the vocabulary has no token \" \""};

  const auto expected = expected_tensors(hp, *wtype);
  // Adds every expected record's size to the offset after the vocabulary. A file whose header
  // promises more layers than it holds fails here, at both depths, before any tensor record is
  // read.
  uint64_t implied = cursor.offset();
  for (const auto& t : expected) implied += t.record_bytes();
  if (implied != source.size()) {
    return Err{fmt::format("file is {} bytes, its header implies {}", source.size(), implied)};
  }
  // HeaderAndSize returns here, before any tensor record is read.
  if (depth == WhisperCheckDepth::HeaderAndSize) return success();
  return check_tensor_records(cursor, expected);
}

namespace {

class FileByteSource final : public ByteSource {
 public:
  FileByteSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  // The source owns the descriptor and closes it when destroyed, so nothing else may close fd once
  // the source exists.
  ~FileByteSource() override { ::close(fd_); }
  FileByteSource(const FileByteSource&) = delete;
  FileByteSource& operator=(const FileByteSource&) = delete;

  uint64_t size() const override { return size_; }
  Result<> read_at(uint64_t offset, std::byte* out, size_t n) override {
    size_t done = 0;
    while (done < n) {
      // pread may return fewer bytes than asked for; the loop goes on from where it stopped and
      // retries on EINTR. A return of zero means the file is shorter than the size taken from
      // fstat.
      const ssize_t got = ::pread(fd_, out + done, n - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Err{std::error_code(errno, std::generic_category()).message()};
      if (got == 0) return Err{"read past the end"};
      done += static_cast<size_t>(got);
    }
    return success();
  }

 private:
  int fd_;
  uint64_t size_;
};

}  // namespace

Result<> check_whisper_model_file(const std::filesystem::path& path, WhisperCheckDepth depth) {
  int fd;
  do {
    // O_NONBLOCK keeps the open from blocking on a FIFO, which the S_ISREG test then rejects.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err{std::error_code(errno, std::generic_category()).message()};
  struct stat st {};
  // fstat on the open descriptor, not on the path, so the type and size checked belong to the file
  // that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Err{"not a regular file"};
  }
  // The reads jump from record to record; read-ahead would pull in the weights between them.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  FileByteSource source(fd, static_cast<uint64_t>(st.st_size));
  return check_whisper_model(source, depth);
}

}  // namespace velamor
