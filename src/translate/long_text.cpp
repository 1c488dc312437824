#include "translate/long_text.h"

#include <algorithm>

#include "core/utf8.h"
#include "text/char_properties.h"
#include "text/unicode_text.h"

namespace velamor {
namespace {

// Where a stretch may be cut, coarsest first.
enum class Cut { SentenceEnd, ClauseMark, WhiteSpace, None };

Cut finer(Cut how) {
  switch (how) {
    case Cut::SentenceEnd:
      return Cut::ClauseMark;
    case Cut::ClauseMark:
      return Cut::WhiteSpace;
    default:
      return Cut::None;
  }
}

// A sentence end that needs no white space after it.
bool ends_sentence(char32_t c) {
  switch (c) {
    case U'\n':
    case U'\r':
    case U'\u2026':  // …
    case U'\u2028':
    case U'\u2029':
    case U'\u3002':  // 。
    case U'\uFF01':  // ！
    case U'\uFF0E':  // ．
    case U'\uFF1F':  // ？
    case U'\u061F':  // ؟
      return true;
    default:
      return false;
  }
}

// . ! ? end a sentence only before white space (not in 3.14 or example.com).
bool ends_sentence_before_space(char32_t c) { return c == U'.' || c == U'!' || c == U'?'; }

bool is_clause_mark(char32_t c) {
  switch (c) {
    case U',':
    case U';':
    case U':':
    case U'\u3001':  // 、
    case U'\uFF0C':  // ，
    case U'\uFF1A':  // ：
    case U'\uFF1B':  // ；
    case U'\u060C':  // ،
    case U'\u061B':  // ؛
      return true;
    default:
      return false;
  }
}

// Closing quotes and brackets stay with the sentence they close.
bool is_closing(char32_t c) {
  switch (c) {
    case U'"':
    case U'\'':
    case U')':
    case U']':
    case U'\u2019':  // ’
    case U'\u201D':  // ”
    case U'\u300D':  // 」
    case U'\u300F':  // 』
    case U'\u3011':  // 】
    case U'\u300B':  // 》
    case U'\uFF09':  // ）
      return true;
    default:
      return false;
  }
}

struct Range {
  size_t begin = 0;
  size_t end = 0;
};

Range trimmed(std::string_view text, Range r) {
  const std::string_view part = text.substr(r.begin, r.end - r.begin);
  const std::string_view inner = trim_white_space(part);
  if (inner.empty()) return {r.begin, r.begin};
  const auto offset = static_cast<size_t>(inner.data() - part.data());
  return {r.begin + offset, r.begin + offset + inner.size()};
}

// The non-empty parts of `r`, trimmed, when it is cut everywhere `how` allows.
std::vector<Range> cut(std::string_view text, Range r, Cut how) {
  std::vector<Range> parts;
  auto keep = [&](Range part) {
    part = trimmed(text, part);
    if (part.end > part.begin) parts.push_back(part);
  };
  const std::string_view bounded = text.substr(0, r.end);
  size_t start = r.begin;
  size_t i = r.begin;
  while (i < r.end) {
    const char32_t c = next_utf8_char(bounded, i);
    bool cut_here = false;
    if (how == Cut::WhiteSpace) {
      cut_here = is_white_space(c);
    } else if (how == Cut::ClauseMark) {
      cut_here = is_clause_mark(c);
    } else if (ends_sentence(c)) {
      cut_here = true;
    } else if (ends_sentence_before_space(c)) {
      size_t after = i;
      while (after < r.end) {
        size_t next = after;
        if (!is_closing(next_utf8_char(bounded, next))) break;
        after = next;
      }
      if (after >= r.end) break;  // the end of the stretch ends it anyway
      size_t next = after;
      cut_here = is_white_space(next_utf8_char(bounded, next));
    }
    if (!cut_here) continue;
    while (how != Cut::WhiteSpace && i < r.end) {
      size_t next = i;
      if (!is_closing(next_utf8_char(bounded, next))) break;
      i = next;
    }
    keep({start, i});
    start = i;
  }
  keep({start, r.end});
  return parts;
}

struct Unit {
  Range range;
  size_t ids = 0;
};

class Splitter {
 public:
  Splitter(std::string_view text, size_t max_ids, const IdCount& count)
      : text_(text), max_ids_(max_ids), count_(count) {}

  // Appends the units of `r`, which has more than max_ids ids, cut at `how` or finer.
  Result<> add(Range r, Cut how, std::vector<Unit>& out) const {
    if (how == Cut::None) return Err{SENTENCE_TOO_LONG_ERROR};
    const std::vector<Range> parts = cut(text_, r, how);
    if (parts.size() <= 1) return add(r, finer(how), out);
    for (const Range& part : parts) {
      Result<size_t> ids = ids_of(part);
      if (!ids) return Err{ids.error()};
      if (*ids <= max_ids_) {
        out.push_back({part, *ids});
      } else if (auto finer_parts = add(part, finer(how), out); !finer_parts) {
        return finer_parts;
      }
    }
    return success();
  }

  Result<size_t> ids_of(Range r) const { return count_(text_.substr(r.begin, r.end - r.begin)); }

 private:
  std::string_view text_;
  size_t max_ids_;
  const IdCount& count_;
};

}  // namespace

Result<std::vector<std::string>> split_for_model(const std::string& text, size_t max_ids,
                                                 const IdCount& count) {
  Result<size_t> whole = count(text);
  if (!whole) return Err{whole.error()};
  if (*whole <= max_ids) return std::vector<std::string>{text};

  const Splitter splitter(text, max_ids, count);
  std::vector<Unit> units;
  if (auto r = splitter.add({0, text.size()}, Cut::SentenceEnd, units); !r) return Err{r.error()};

  // Whole units packed while the sum of their ids (each counted with its end token, so never
  // fewer than the piece has) keeps to the target.
  const size_t target = std::min(PIECE_IDS, max_ids);
  std::vector<std::string> pieces;
  size_t first = 0;
  while (first < units.size()) {
    size_t last = first;
    size_t ids = units[first].ids;
    while (last + 1 < units.size() && ids + units[last + 1].ids <= target) {
      ids += units[++last].ids;
    }
    const Range piece{units[first].range.begin, units[last].range.end};
    Result<size_t> real = splitter.ids_of(piece);
    if (!real) return Err{real.error()};
    if (*real <= max_ids) {
      pieces.emplace_back(text.substr(piece.begin, piece.end - piece.begin));
    } else {
      // A tokenizer that gives a joined stretch more ids than its parts: each part alone.
      for (size_t u = first; u <= last; ++u) {
        const Range r = units[u].range;
        pieces.emplace_back(text.substr(r.begin, r.end - r.begin));
      }
    }
    first = last + 1;
  }
  return pieces;
}

}  // namespace velamor
