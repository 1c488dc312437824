#include "tokenizer/regex.h"

#include <oniguruma.h>

#include <mutex>

#include "tokenizer/unicode.h"

namespace velamor::tokenizer {

struct Regex::Compiled {
  OnigRegex regex = nullptr;
  ~Compiled() {
    if (regex != nullptr) onig_free(regex);
  }
};

namespace {

// Oniguruma's library set-up and compilation are not thread-safe; searches are.
std::mutex& compile_mutex() {
  static std::mutex m;
  return m;
}

std::string onig_message(int code, OnigErrorInfo* info) {
  OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
  const int len =
      info != nullptr ? onig_error_code_to_str(buf, code, info) : onig_error_code_to_str(buf, code);
  return std::string(reinterpret_cast<const char*>(buf),
                     len > 0 ? static_cast<std::size_t>(len) : 0);
}

}  // namespace

Result<Regex> Regex::compile(std::string_view pattern) {
  if (!is_valid_utf8(pattern)) return Err{"regex pattern is not valid UTF-8"};
  auto compiled = std::make_shared<Compiled>();
  {
    std::lock_guard<std::mutex> lock(compile_mutex());
    static const bool initialized = [] {
      OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
      return onig_initialize(encodings, 1) == ONIG_NORMAL;
    }();
    if (!initialized) return Err{"cannot initialise the Oniguruma regex library"};
    OnigErrorInfo info{};
    const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
    const int rc = onig_new(&compiled->regex, begin, begin + pattern.size(), ONIG_OPTION_NONE,
                            ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info);
    if (rc != ONIG_NORMAL) {
      compiled->regex = nullptr;
      return Err{"invalid regex pattern '" + std::string(pattern) +
                 "': " + onig_message(rc, &info)};
    }
  }
  Regex r;
  r.compiled_ = std::move(compiled);
  r.pattern_ = std::string(pattern);
  return r;
}

Result<Regex> Regex::literal(std::string_view text) { return compile(escape_regex(text)); }

Result<std::vector<std::pair<std::size_t, std::size_t>>> Regex::find_all(
    std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::unique_ptr<OnigRegion, void (*)(OnigRegion*)> region(
      onig_region_new(), [](OnigRegion* r) { onig_region_free(r, 1); });
  if (!region) return Err{"out of memory in regex search"};
  const auto* str = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = str + text.size();
  std::size_t last_end = 0;
  bool have_last = false;
  std::size_t last_match = 0;
  while (last_end <= text.size()) {
    onig_region_clear(region.get());
    const int rc = onig_search(compiled_->regex, str, end, str + last_end, end, region.get(),
                               ONIG_OPTION_NONE);
    if (rc == ONIG_MISMATCH) break;
    if (rc < 0)
      return Err{"regex search failed for '" + pattern_ + "': " + onig_message(rc, nullptr)};
    const auto s = static_cast<std::size_t>(region->beg[0]);
    const auto e = static_cast<std::size_t>(region->end[0]);
    if (s == e && have_last && last_match == e) {
      // An empty match where the last one ended: step over one character.
      if (last_end < text.size()) {
        std::size_t i = last_end;
        next_char(text, i);
        last_end = i;
      } else {
        last_end += 1;
      }
      continue;
    }
    last_end = e;
    last_match = e;
    have_last = true;
    out.emplace_back(s, e);
  }
  return out;
}

std::string escape_regex(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    switch (c) {
      case '\\':
      case '.':
      case '+':
      case '*':
      case '?':
      case '(':
      case ')':
      case '|':
      case '[':
      case ']':
      case '{':
      case '}':
      case '^':
      case '$':
      case '#':
      case '&':
      case '-':
      case '~':
        out.push_back('\\');
        break;
      default:
        break;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace velamor::tokenizer
