/*
 * Compiles patterns through the dynamically loaded Oniguruma table and collects every match of a
 * search. Library initialisation (UTF-8 encoding and the retry limits) and compilation both run
 * under one mutex, and initialisation happens once per process. The compiled handle is held
 * through a shared_ptr and freed with its last owner. Errors from exceeding the retry limits carry
 * LIMIT_MARK so that is_regex_limit_error can recognise them.
 */
#include "tokenizer/regex.h"

#include <mutex>

#include "tokenizer/onig_library.h"
#include "tokenizer/unicode.h"

namespace velamor::tokenizer {

struct Regex::Compiled {
  const OnigLibrary* lib = nullptr;
  OnigRegex regex = nullptr;
  // Frees only a handle that compiled successfully, which is why a failed compile resets regex to
  // null.
  ~Compiled() {
    if (regex != nullptr) lib->free(regex);
  }
};

namespace {

// In every error of a search over its bounds.
constexpr std::string_view LIMIT_MARK = "needs more work than a search may take";

// Oniguruma's library set-up and compilation are not thread-safe; searches are.
std::mutex& compile_mutex() {
  static std::mutex m;
  return m;
}

std::string onig_message(const OnigLibrary& lib, int code, OnigErrorInfo* info) {
  OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
  const int len =
      info != nullptr ? lib.error_code_to_str(buf, code, info) : lib.error_code_to_str(buf, code);
  return std::string(reinterpret_cast<const char*>(buf),
                     len > 0 ? static_cast<std::size_t>(len) : 0);
}

}  // namespace

Result<Regex> Regex::compile(std::string_view pattern) {
  if (!is_valid_utf8(pattern)) return Err{"regex pattern is not valid UTF-8"};
  auto loaded = onig_library();
  if (!loaded) return Err{loaded.error()};
  const OnigLibrary& lib = **loaded;
  auto compiled = std::make_shared<Compiled>();
  compiled->lib = &lib;
  {
    std::lock_guard<std::mutex> lock(compile_mutex());
    // Runs once, under the lock. A failed initialisation is cached in the static, so every later
    // compile reports it.
    static const bool initialized = [&lib] {
      OnigEncoding encodings[] = {lib.utf8};
      if (lib.initialize(encodings, 1) != ONIG_NORMAL) return false;
      // The library's own defaults let one search run for minutes (10 million retries per
      // position, no bound per search), holding translation while every command waits.
      return lib.set_retry_limit_in_match(REGEX_RETRIES_PER_MATCH) == ONIG_NORMAL &&
             lib.set_retry_limit_in_search(REGEX_RETRIES_PER_SEARCH) == ONIG_NORMAL;
    }();
    if (!initialized) return Err{"cannot initialise the Oniguruma regex library"};
    OnigErrorInfo info{};
    const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
    const int rc = lib.compile(&compiled->regex, begin, begin + pattern.size(), ONIG_OPTION_NONE,
                               lib.utf8, lib.default_syntax, &info);
    if (rc != ONIG_NORMAL) {
      // Keeps the destructor from freeing a handle that was never created.
      compiled->regex = nullptr;
      return Err{"invalid regex pattern '" + std::string(pattern) +
                 "': " + onig_message(lib, rc, &info)};
    }
  }
  Regex r;
  r.compiled_ = std::move(compiled);
  r.pattern_ = std::string(pattern);
  return r;
}

Result<Regex> Regex::literal(std::string_view text) { return compile(escape_regex(text)); }

// Each search starts at last_end but is given the whole text, so anchors and look-behind still see
// what precedes it. Example: "x*" on "ab" gives {0,0}, {1,1}, {2,2}. After each empty match, the
// repeated search at the same spot is stepped over one character.
Result<std::vector<std::pair<std::size_t, std::size_t>>> Regex::find_all(
    std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  const OnigLibrary& lib = *compiled_->lib;
  auto free_region = [&lib](OnigRegion* r) { lib.region_free(r, 1); };
  std::unique_ptr<OnigRegion, decltype(free_region)> region(lib.region_new(), free_region);
  if (!region) return Err{"out of memory in regex search"};
  const auto* str = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = str + text.size();
  std::size_t last_end = 0;
  bool have_last = false;
  std::size_t last_match = 0;
  while (last_end <= text.size()) {
    lib.region_clear(region.get());
    const int rc =
        lib.search(compiled_->regex, str, end, str + last_end, end, region.get(), ONIG_OPTION_NONE);
    if (rc == ONIG_MISMATCH) break;
    if (rc == ONIGERR_RETRY_LIMIT_IN_MATCH_OVER || rc == ONIGERR_RETRY_LIMIT_IN_SEARCH_OVER) {
      return Err{"regex '" + pattern_ + "' " + std::string(LIMIT_MARK) + " (" +
                 onig_message(lib, rc, nullptr) + ")"};
    }
    if (rc < 0)
      return Err{"regex search failed for '" + pattern_ + "': " + onig_message(lib, rc, nullptr)};
    // beg[0] and end[0] are the byte offsets of the whole match relative to str.
    const auto s = static_cast<std::size_t>(region->beg[0]);
    const auto e = static_cast<std::size_t>(region->end[0]);
    if (s == e && have_last && last_match == e) {
      // An empty match where the last one ended: step over one character.
      if (last_end < text.size()) {
        std::size_t i = last_end;
        next_utf8_char(text, i);
        last_end = i;
      } else {
        // At the end of the text, stepping one byte past its size ends the loop.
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

bool is_regex_limit_error(std::string_view error) {
  return error.find(LIMIT_MARK) != std::string_view::npos;
}

// Bytes of multi-byte UTF-8 characters are never among the escaped ones, so they pass through
// unchanged. Reserving twice the size covers the case where every byte is escaped.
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
