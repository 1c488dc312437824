/*
 * Cheap content checks for the files of a translation model, chosen by file-name extension. An
 * ".onnx" file is read as a protobuf ModelProto: its top-level fields are walked by tag until a
 * plausible ir_version and a non-empty graph have both been seen, without reading the field
 * bodies. Any other file must begin with '{' and end with '}', ignoring whitespace, within 4096
 * bytes at each end. check_translation_file adds a full JSON parse for those. All reads go through
 * pread on a raw descriptor.
 */
#include "store/translation_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace velamor {
namespace fs = std::filesystem;

namespace {

// ir_version (field 1) must lie in 1..100.
constexpr uint64_t MAX_IR_VERSION = 100;
// A file whose ir_version and graph are not both met within the first 64 top-level fields fails.
constexpr int MAX_FIELDS_WALKED = 64;
// So a JSON file with more than about 4096 bytes of whitespace before its '{' or after its '}'
// fails.
constexpr size_t JSON_END_BYTES = 4096;

// A read-only descriptor that closes itself.
class ReadFile {
 public:
  // A failed open leaves fd_ negative, which ok() reports; the callers test ok() before any read.
  explicit ReadFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ReadFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  // pread ignores the descriptor's offset that lseek moves, so size() and read_at may be called in
  // any order.
  std::optional<uint64_t> size() const {
    off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) return std::nullopt;
    return static_cast<uint64_t>(end);
  }
  // Up to `count` bytes at `offset`; fewer only at the end of the file.
  size_t read_at(uint64_t offset, char* out, size_t count) const {
    size_t done = 0;
    while (done < count) {
      // EINTR is retried; an error or end of file stops with the bytes read so far.
      ssize_t n = ::pread(fd_, out + done, count - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  int fd_;
};

// A protobuf base-128 varint at `offset`; advances it.
std::optional<uint64_t> read_varint(const ReadFile& file, uint64_t& offset) {
  // Ten bytes are enough for any 64-bit varint. The tenth may carry only bit 63, hence the limit
  // of 1. Example: 0x96 0x01 gives 0x16 | (1 << 7) = 150 and advances the offset by 2. No final
  // byte among those read (truncated or overlong) gives nullopt.
  std::array<char, 10> bytes{};
  const size_t got = file.read_at(offset, bytes.data(), bytes.size());
  uint64_t value = 0;
  for (size_t i = 0; i < got; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (i == 9 && byte > 1) return std::nullopt;  // beyond 64 bits
    value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      offset += i + 1;
      return value;
    }
  }
  return std::nullopt;
}

// Wire types 3 and 4 (groups), 6 and 7 have no case and reject the file.
enum WireType : uint64_t { Varint = 0, Fixed64 = 1, Length = 2, Fixed32 = 5 };

// The wire type of ModelProto's known fields; nullopt for a field number it does not define.
std::optional<uint64_t> model_proto_wire_type(uint64_t field) {
  switch (field) {
    case 1:  // ir_version
    case 5:  // model_version
      return Varint;
    case 2:   // producer_name
    case 3:   // producer_version
    case 4:   // domain
    case 6:   // doc_string
    case 7:   // graph
    case 8:   // opset_import
    case 14:  // metadata_props
    case 20:  // training_info
    case 25:  // functions
    case 26:  // configuration
      return Length;
    default:
      return std::nullopt;
  }
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Case-sensitive: "model.ONNX" counts as a JSON object.
TranslationFileKind translation_file_kind(std::string_view file_name) {
  const std::string_view extension = ".onnx";
  if (file_name.size() >= extension.size() &&
      file_name.substr(file_name.size() - extension.size()) == extension) {
    return TranslationFileKind::OnnxModel;
  }
  return TranslationFileKind::JsonObject;
}

bool looks_like_onnx_model(const fs::path& path) {
  ReadFile file(path);
  if (!file.ok()) return false;
  const std::optional<uint64_t> size = file.size();
  if (!size || *size <= TRANSLATION_FILE_KEEP_BYTES) return false;

  bool has_ir_version = false;
  bool has_graph = false;
  uint64_t offset = 0;
  for (int i = 0; i < MAX_FIELDS_WALKED && offset < *size; ++i) {
    const std::optional<uint64_t> tag = read_varint(file, offset);
    if (!tag) return false;
    // Example: tag 0x08 is field 1 as a varint, tag 0x3A is field 7 length-delimited.
    const uint64_t field = *tag >> 3;
    const uint64_t wire = *tag & 7;
    if (field == 0) return false;
    const std::optional<uint64_t> expected = model_proto_wire_type(field);
    if (expected && wire != *expected) return false;
    switch (wire) {
      case Varint: {
        const std::optional<uint64_t> value = read_varint(file, offset);
        if (!value) return false;
        if (field == 1) {
          if (*value < 1 || *value > MAX_IR_VERSION) return false;
          has_ir_version = true;
        }
        break;
      }
      case Fixed64:
        // A skip past the end is caught by the test after the switch.
        offset += 8;
        break;
      case Fixed32:
        offset += 4;
        break;
      case Length: {
        const std::optional<uint64_t> length = read_varint(file, offset);
        // The length must fit in the bytes left; the min keeps the subtraction from wrapping when
        // the offset is already past the end.
        if (!length || *length > *size - std::min(offset, *size)) return false;
        if (field == 7) {
          if (*length == 0) return false;
          has_graph = true;
        }
        offset += *length;
        break;
      }
      default:  // groups and undefined wire types: no ModelProto
        return false;
    }
    if (offset > *size) return false;
    // The order of the two fields does not matter, and the rest of the file is not read.
    if (has_ir_version && has_graph) return true;
  }
  return false;
}

bool looks_like_json_object(const fs::path& path) {
  ReadFile file(path);
  if (!file.ok()) return false;
  const std::optional<uint64_t> size = file.size();
  // Fewer than two bytes cannot hold "{}".
  if (!size || *size < 2) return false;

  std::array<char, JSON_END_BYTES> buffer{};
  size_t got = file.read_at(0, buffer.data(), buffer.size());
  std::string_view head(buffer.data(), got);
  // A UTF-8 byte order mark before the '{' is allowed.
  if (head.substr(0, 3) == "\xEF\xBB\xBF") head.remove_prefix(3);
  while (!head.empty() && is_json_space(head.front())) head.remove_prefix(1);
  if (head.empty() || head.front() != '{') return false;

  // For a file of up to 4096 bytes, the tail read covers the whole file again and reuses the
  // buffer.
  const uint64_t tail_start = *size > JSON_END_BYTES ? *size - JSON_END_BYTES : 0;
  got = file.read_at(tail_start, buffer.data(), buffer.size());
  std::string_view tail(buffer.data(), got);
  while (!tail.empty() && is_json_space(tail.back())) tail.remove_suffix(1);
  return !tail.empty() && tail.back() == '}';
}

// Leaves out the full JSON parse that check_translation_file adds.
bool passes_cheap_check(const fs::path& path, TranslationFileKind kind) {
  return kind == TranslationFileKind::OnnxModel ? looks_like_onnx_model(path)
                                                : looks_like_json_object(path);
}

Result<> check_translation_file(const fs::path& path, TranslationFileKind kind) {
  if (kind == TranslationFileKind::OnnxModel) {
    if (!looks_like_onnx_model(path)) return Err{"not an ONNX model file"};
    return success();
  }
  // The braces first: accept() alone also passes arrays, strings and numbers.
  if (!looks_like_json_object(path)) return Err{"not a JSON object"};
  // Opened a second time for the full parse; accept only validates and builds no tree.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err{"cannot be read"};
  if (!nlohmann::json::accept(in)) return Err{"not valid JSON"};
  return success();
}

}  // namespace velamor
