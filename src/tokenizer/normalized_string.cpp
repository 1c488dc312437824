/*
 * Keeps a normalised text together with, for each of its bytes, the byte range of the original
 * input that byte came from, and provides the patterns that cut a text into consecutive match and
 * non-match ranges. Most edits (prepend, lowercase, normalize, strip, filter) build a list of
 * CharChange entries and pass it to transform_range, which rewrites the text and the alignment
 * vector in step. replace rebuilds both directly from a match list. slice and split cut pieces
 * out, rebase their alignments and add to original_shift_ so each piece knows where it began in
 * the outermost input. Every operation keeps alignments_ exactly as long as normalized_.
 */
#include "tokenizer/normalized_string.h"

#include <algorithm>

#include "tokenizer/regex.h"

namespace velamor::tokenizer {

// Walks the text one UTF-8 character at a time. Each character that satisfies the predicate
// becomes its own range flagged !invert_, and each run of other characters becomes one range
// flagged invert_. An empty text still yields the single range {0,0,invert_}. Example: "a b" with
// a whitespace predicate and invert_ false gives {0,1,false}, {1,2,true}, {2,3,false}.
Result<std::vector<Match>> CharPredicatePattern::find_matches(std::string_view inside) const {
  std::vector<Match> out;
  if (inside.empty()) {
    out.push_back({0, 0, invert_});
    return out;
  }
  // Byte where the pending run of non-matching characters begins, that is, the end of the last
  // hit.
  std::size_t last_offset = 0;
  for (std::size_t i = 0; i < inside.size();) {
    const std::size_t b = i;
    const char32_t c = next_utf8_char(inside, i);
    if (predicate_(c)) {
      // The gap is emitted only when it is non-empty, so two adjacent hits produce no empty range
      // between them.
      if (last_offset < b) out.push_back({last_offset, b, invert_});
      out.push_back({b, i, !invert_});
      last_offset = i;
    }
  }
  if (inside.size() > last_offset) out.push_back({last_offset, inside.size(), invert_});
  return out;
}

// Same shape as the predicate version, but the ranges come from Regex::find_all. Each regex match
// is flagged !invert_ and each non-empty gap invert_, so an empty regex match becomes an empty
// range flagged as a match. A search error, including the retry limit, is returned unchanged.
// Example: "a1b" with \d gives {0,1,false}, {1,2,true}, {2,3,false}.
Result<std::vector<Match>> RegexPattern::find_matches(std::string_view inside) const {
  std::vector<Match> out;
  if (inside.empty()) {
    out.push_back({0, 0, invert_});
    return out;
  }
  auto found = regex_.find_all(inside);
  if (!found) return Err{found.error()};
  std::size_t prev = 0;
  for (const auto& [s, e] : *found) {
    if (prev != s) out.push_back({prev, s, invert_});
    out.push_back({s, e, !invert_});
    prev = e;
  }
  if (prev != inside.size()) out.push_back({prev, inside.size(), invert_});
  return out;
}

// Every byte of a character maps to the whole byte range of that character, so a two-byte
// character at offset 0 contributes two entries {0,2}.
NormalizedString::NormalizedString(std::string_view original) : normalized_(original) {
  alignments_.reserve(original.size());
  for (std::size_t i = 0; i < original.size();) {
    const std::size_t b = i;
    next_utf8_char(original, i);
    for (std::size_t k = b; k < i; ++k) alignments_.push_back({b, i});
  }
}

// Replaces the bytes [start, end), which must lie on character boundaries within the text. In
// dest, change 0 replaces one source character, change > 0 inserts a character without consuming
// any, and change -n replaces one and then drops n more. Source characters never consumed are
// dropped when the range is replaced. Example: lowercasing "A" uses dest {'a',0}, which takes
// alignment {0,1} from byte 0 and consumes one byte.
void NormalizedString::transform_range(std::size_t start, std::size_t end,
                                       const std::vector<CharChange>& dest,
                                       std::size_t initial_offset) {
  const std::string_view range(normalized_.data() + start, end - start);
  std::size_t cursor = 0;  // byte position inside `range` of the next replaced character
  // Advances cursor by up to n characters, stopping at the end of the range, and returns the bytes
  // passed. A change count larger than what remains consumes only what remains.
  auto take_chars = [&](std::size_t n) {
    std::size_t bytes = 0;
    for (std::size_t k = 0; k < n && cursor < range.size(); ++k) {
      const std::size_t before = cursor;
      next_utf8_char(range, cursor);
      bytes += cursor - before;
    }
    return bytes;
  };
  // An index past the buffer, reached once every source byte is consumed, reuses the last
  // alignment; an empty buffer gives {0,0}.
  auto alignment_at = [&](std::size_t idx) -> Alignment {
    if (idx < alignments_.size()) return alignments_[idx];
    return alignments_.empty() ? Alignment{} : alignments_.back();
  };

  // offset is an absolute index into normalized_ of the next unconsumed source character, starting
  // after the initial_offset dropped characters.
  std::size_t offset = take_chars(initial_offset) + start;
  std::vector<Alignment> new_alignments;
  new_alignments.reserve(range.size());
  std::string new_text;
  new_text.reserve(range.size());
  for (const CharChange& cc : dest) {
    const std::size_t idx = offset;
    Alignment align;
    if (cc.change > 0) {
      // An inserted character shares the alignment of the one before it.
      align = idx < 1 ? Alignment{} : alignment_at(idx - 1);
    } else {
      // The alignment is taken before the character is consumed, so it is the alignment of the
      // character being replaced.
      align = alignment_at(idx);
    }
    std::size_t replaced = cc.change <= 0 ? take_chars(1) : 0;
    std::size_t removed = cc.change < 0 ? take_chars(static_cast<std::size_t>(-cc.change)) : 0;
    offset += replaced + removed;
    const std::size_t n = utf8_length(cc.c);
    // One alignment entry per output byte keeps the vector as long as the new text.
    for (std::size_t k = 0; k < n; ++k) new_alignments.push_back(align);
    append_utf8(new_text, cc.c);
  }
  // The splice reads new_alignments only, so overwriting alignments_ here cannot disturb values
  // gathered above.
  alignments_.erase(alignments_.begin() + static_cast<std::ptrdiff_t>(start),
                    alignments_.begin() + static_cast<std::ptrdiff_t>(end));
  alignments_.insert(alignments_.begin() + static_cast<std::ptrdiff_t>(start),
                     new_alignments.begin(), new_alignments.end());
  normalized_.replace(start, end - start, new_text);
}

// Prepends through a transformation of the first character. The first character of s replaces it
// (change 0), the rest of s is inserted, and the original first character is re-inserted last.
// Each inserted character takes the alignment of the byte before it, so all of them share the
// original first character's alignment. Example: "ab" with "▁" gives dest {'▁',0}, {'a',1} over
// [0,1), and all four new bytes align to {0,1}.
void NormalizedString::prepend(std::string_view s) {
  // An empty text has no character to anchor the prefix to, so it stays empty.
  if (normalized_.empty() || s.empty()) return;
  std::size_t i = 0;
  const char32_t next = next_utf8_char(normalized_, i);
  std::vector<CharChange> dest;
  bool first = true;
  for (char32_t c : decode_utf8(s)) {
    dest.push_back({c, first ? 0 : 1});
    first = false;
  }
  dest.push_back({next, 1});
  transform_range(0, i, dest, 0);
}

// Needs a match list that covers the whole text with consecutive ranges, which both pattern types
// produce. Matched bytes are dropped and each byte of content gets one copy of align, so an empty
// content simply deletes the matches. If the search fails, the text and alignments are left
// untouched.
Result<> NormalizedString::replace(const Pattern& pattern, std::string_view content) {
  auto matches = pattern.find_matches(normalized_);
  if (!matches) return Err{matches.error()};
  // One pass instead of one transformation per match. The replacement takes the alignment of the
  // match's last byte (of the byte before an empty match, none at the very start), as a
  // transformation of each match in turn would give it.
  std::string text;
  text.reserve(normalized_.size());
  std::vector<Alignment> alignments;
  alignments.reserve(alignments_.size());
  for (const Match& m : *matches) {
    if (!m.is_match) {
      text.append(normalized_, m.start, m.end - m.start);
      alignments.insert(alignments.end(),
                        alignments_.begin() + static_cast<std::ptrdiff_t>(m.start),
                        alignments_.begin() + static_cast<std::ptrdiff_t>(m.end));
      continue;
    }
    // m.end is 0 only for an empty match at the very start of the text.
    const Alignment align = m.end == 0 ? Alignment{} : alignments_[m.end - 1];
    text.append(content);
    alignments.insert(alignments.end(), content.size(), align);
  }
  normalized_ = std::move(text);
  alignments_ = std::move(alignments);
  return success();
}

// A character may lower to several characters. The first replaces the source character (change 0)
// and the rest are inserted (change 1), so all of them share the source character's alignment.
void NormalizedString::lowercase() {
  std::vector<CharChange> dest;
  dest.reserve(normalized_.size());
  std::vector<char32_t> lower;
  for (std::size_t i = 0; i < normalized_.size();) {
    lower.clear();
    append_lowercase(lower, next_utf8_char(normalized_, i));
    for (std::size_t k = 0; k < lower.size(); ++k) dest.push_back({lower[k], k > 0 ? 1 : 0});
  }
  transform(dest, 0);
}

void NormalizedString::normalize(NormalForm form) {
  // normalize_with_changes supplies the change list, which is applied over the whole text.
  transform(normalize_with_changes(normalized_, form), 0);
}

// Counts leading and trailing whitespace characters. The leading count goes to transform as
// initial_offset; the trailing ones are simply never consumed, so the replacement drops them. For
// an all-whitespace text both counts equal the length, every character is skipped and the text
// becomes empty.
void NormalizedString::strip(bool left, bool right) {
  const std::u32string chars = decode_utf8(normalized_);
  std::size_t leading = 0;
  if (left) {
    while (leading < chars.size() && is_white_space(chars[leading])) ++leading;
  }
  std::size_t trailing = 0;
  if (right) {
    while (trailing < chars.size() && is_white_space(chars[chars.size() - 1 - trailing])) {
      ++trailing;
    }
  }
  // Nothing to strip: the text and alignments are left untouched.
  if (leading == 0 && trailing == 0) return;
  std::vector<CharChange> dest;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (i < leading || i >= chars.size() - trailing) continue;
    dest.push_back({chars[i], 0});
  }
  transform(dest, leading);
}

// Emits each kept character one step late, carrying -removed, the number of dropped characters
// that follow it, so transform replaces it and then removes them. Characters dropped before the
// first kept one become initial_offset. Example: keeping letters in "1a2b3" gives removed_start 1
// and dest {'a',-1}, {'b',-1}, which results in "ab". With nothing kept, dest is empty and the
// text becomes empty.
void NormalizedString::filter(const std::function<bool(char32_t)>& keep) {
  std::int64_t removed = 0;
  std::size_t removed_start = 0;
  std::vector<CharChange> dest;
  dest.reserve(normalized_.size());
  std::optional<char32_t> last;
  for (std::size_t i = 0; i < normalized_.size();) {
    const char32_t c = next_utf8_char(normalized_, i);
    if (keep(c)) {
      if (last) {
        dest.push_back({*last, -removed});
      } else {
        removed_start = static_cast<std::size_t>(removed);
      }
      last = c;
      removed = 0;
    } else {
      ++removed;
    }
  }
  if (last) dest.push_back({*last, -removed});
  transform(dest, removed_start);
}

// Range in normalised bytes; only start > end or end > len() is rejected. Alignments are rebased
// on the original start of the first byte. For an empty range, start itself serves as that base.
std::optional<NormalizedString> NormalizedString::slice(std::size_t start, std::size_t end) const {
  if (start > end || end > normalized_.size()) return std::nullopt;
  std::size_t original_start = start;
  if (start != end) original_start = alignments_[start].start;
  NormalizedString out;
  out.normalized_ = normalized_.substr(start, end - start);
  out.alignments_.reserve(end - start);
  // Unsigned wrap-around is intended: it mirrors the reference's arithmetic on odd alignments.
  for (std::size_t k = start; k < end; ++k) {
    out.alignments_.push_back(
        {alignments_[k].start - original_start, alignments_[k].end - original_start});
  }
  // Shifts add up, so a piece of a piece still reports its offset in the outermost input.
  out.original_shift_ = original_shift_ + original_start;
  return out;
}

// Turns the match list into pieces according to behavior, then slices each piece that is kept.
// Isolated keeps every range, and Removed drops the matches. Contiguous joins consecutive ranges
// that have the same flag. MergedWithPrevious appends a match to the non-match before it, and
// MergedWithNext prepends it to the non-match after it. Example: for "a-b" split on "-",
// MergedWithPrevious gives "a-","b" and MergedWithNext gives "a","-b".
Result<std::vector<NormalizedString>> NormalizedString::split(const Pattern& pattern,
                                                              SplitBehavior behavior) const {
  auto found = pattern.find_matches(normalized_);
  if (!found) return Err{found.error()};
  const std::vector<Match>& matches = *found;

  struct Piece {
    std::size_t start, end;
    bool remove;
  };
  std::vector<Piece> pieces;
  pieces.reserve(matches.size());
  switch (behavior) {
    case SplitBehavior::Isolated:
      for (const Match& m : matches) pieces.push_back({m.start, m.end, false});
      break;
    case SplitBehavior::Removed:
      for (const Match& m : matches) pieces.push_back({m.start, m.end, m.is_match});
      break;
    case SplitBehavior::Contiguous: {
      bool previous = false;
      for (const Match& m : matches) {
        // previous starts false and pieces starts empty, so the first range always opens a piece.
        if (m.is_match == previous && !pieces.empty()) {
          pieces.back().end = m.end;
        } else {
          pieces.push_back({m.start, m.end, false});
        }
        previous = m.is_match;
      }
      break;
    }
    case SplitBehavior::MergedWithPrevious: {
      bool previous = false;
      for (const Match& m : matches) {
        if (m.is_match && !previous && !pieces.empty()) {
          pieces.back().end = m.end;
        } else {
          pieces.push_back({m.start, m.end, false});
        }
        previous = m.is_match;
      }
      break;
    }
    case SplitBehavior::MergedWithNext: {
      bool previous = false;
      // Walks backwards, so previous is the range that follows. A match directly before a
      // non-match extends that later piece's start, and the reverse afterwards restores
      // left-to-right order.
      for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
        if (it->is_match && !previous && !pieces.empty()) {
          pieces.back().start = it->start;
        } else {
          pieces.push_back({it->start, it->end, false});
        }
        previous = it->is_match;
      }
      std::reverse(pieces.begin(), pieces.end());
      break;
    }
  }

  std::vector<NormalizedString> out;
  out.reserve(pieces.size());
  for (const Piece& p : pieces) {
    if (p.remove) continue;
    auto s = slice(p.start, p.end);
    // Fails only if a pattern returned a range outside the text.
    if (!s) return Err{"internal error: bad split of a normalized string"};
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace velamor::tokenizer
