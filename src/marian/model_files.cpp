#include "marian/model_files.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

namespace velamor {

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  auto system_text = [](int code) { return std::system_category().message(code); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err{system_text(errno)};
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return Err{system_text(code)};
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

namespace {

// Deeper documents are refused, as serde-style readers do: writing one back as text recurses
// once per level and would exhaust the stack long before memory runs out.
constexpr size_t MAX_JSON_DEPTH = 128;

// Line and column (in bytes) reached once the bytes before offset `end` have been read.
std::pair<size_t, size_t> line_and_column(const std::string& text, size_t end) {
  end = std::min(end, text.size());
  size_t line = 1;
  size_t column = 0;
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// Offset of the bracket that opens a level beyond MAX_JSON_DEPTH, outside strings, if any.
std::optional<size_t> too_deep_at(const std::string& text) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_JSON_DEPTH) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

// Finds where reading stops: the reader reports a number it cannot hold (1e400) without a
// position, but tells its event handler the offset.
class ErrorLocator : public nlohmann::json_sax<nlohmann::ordered_json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    position_ = position;
    return false;
  }
  size_t position() const { return position_; }

 private:
  size_t position_ = 0;
};

}  // namespace

Result<nlohmann::ordered_json> parse_json_document(const std::string& text) {
  // Reading itself does not recurse; the depth is checked against the first syntax error so
  // that a file of garbage is reported as such.
  const std::optional<size_t> deep = too_deep_at(text);
  auto too_deep = [&] {
    const auto [line, column] = line_and_column(text, *deep + 1);
    return Err{fmt::format("recursion limit exceeded at line {} column {}", line, column)};
  };
  try {
    nlohmann::ordered_json document = nlohmann::ordered_json::parse(text);
    if (deep) return too_deep();
    return document;
  } catch (const nlohmann::json::parse_error& e) {
    if (deep && *deep + 1 < e.byte) return too_deep();
    // The reader's message reads "[json.exception.parse_error.N] parse error at line L, column
    // C: description"; keep the description and state the position as the line and column
    // of the byte where reading stopped.
    std::string what = e.what();
    std::string description = what;
    if (size_t colon = what.find(": "); colon != std::string::npos) {
      description = what.substr(colon + 2);
    }
    const auto [line, column] = line_and_column(text, e.byte);
    return Err{fmt::format("{} at line {} column {}", description, line, column)};
  } catch (const nlohmann::json::out_of_range& e) {
    // A number too large for a double: reported like a syntax error, at the number's end.
    ErrorLocator locator;
    nlohmann::ordered_json::sax_parse(text, &locator);
    if (deep && *deep + 1 < locator.position()) return too_deep();
    std::string what = e.what();
    if (size_t space = what.find("] "); space != std::string::npos) what = what.substr(space + 2);
    const auto [line, column] = line_and_column(text, locator.position());
    return Err{fmt::format("{} at line {} column {}", what, line, column)};
  }
}

std::optional<int64_t> config_value(const nlohmann::ordered_json& config, const char* key) {
  if (!config.is_object()) return std::nullopt;
  auto it = config.find(key);
  if (it == config.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

int64_t config_integer(const nlohmann::ordered_json& config, const char* key, int64_t fallback) {
  return config_value(config, key).value_or(fallback);
}

MarianConfig read_marian_config(const nlohmann::ordered_json& config) {
  MarianConfig c;
  c.pad_token_id = config_integer(config, "pad_token_id", c.pad_token_id);
  c.eos_token_id = config_integer(config, "eos_token_id", c.eos_token_id);
  c.decoder_start_token_id =
      config_integer(config, "decoder_start_token_id", c.decoder_start_token_id);
  c.decoder_layers = config_integer(config, "decoder_layers", c.decoder_layers);
  c.decoder_attention_heads =
      config_integer(config, "decoder_attention_heads", c.decoder_attention_heads);
  c.d_model = config_integer(config, "d_model", c.d_model);
  c.max_position_embeddings =
      config_integer(config, "max_position_embeddings", c.max_position_embeddings);
  return c;
}

nlohmann::ordered_json& normalizer_slot(nlohmann::ordered_json& document) {
  if (document.is_null()) document = nlohmann::ordered_json::object();
  auto it = document.find("normalizer");
  if (it == document.end()) it = document.emplace("normalizer", nullptr).first;
  return *it;
}

bool repair_tokenizer_normalizer(nlohmann::ordered_json& document) {
  if (!document.is_object()) return false;
  auto normalizer = document.find("normalizer");
  if (normalizer == document.end() || !normalizer->is_object()) return false;
  auto type = normalizer->find("type");
  if (type == normalizer->end() || !type->is_string() ||
      type->get_ref<const std::string&>() != "Precompiled") {
    return false;
  }
  auto charsmap = normalizer->find("precompiled_charsmap");
  if (charsmap != normalizer->end() && !charsmap->is_null()) return false;
  normalizer_slot(document) = nullptr;
  return true;
}

}  // namespace velamor
