/*
 * Implements the pipeline stages. Normalizers edit one NormalizedString in place. Pre-tokenizers
 * cut text through PreTokenizedString::split or split_by, so pieces that already hold ids are
 * never touched and empty pieces are dropped. Decoders take and return the whole token-string
 * list, so a decoder may rewrite, merge or drop tokens, and a SequenceDecoder feeds each part's
 * output to the next. Post-processors add special ids around one sequence only when
 * add_special_tokens is set. Each Sequence stage stops at its first failing part and returns that
 * error.
 */
#include "tokenizer/components.h"

namespace velamor::tokenizer {

Result<> PreTokenizedString::split_by(const Pattern& pattern, SplitBehavior behavior) {
  return split([&](NormalizedString&& n) -> Result<std::vector<Split>> {
    // Each piece from the pattern split is given no ids, so later pre-tokenizers may split it
    // again.
    auto pieces = n.split(pattern, behavior);
    if (!pieces) return Err{pieces.error()};
    std::vector<Split> out;
    out.reserve(pieces->size());
    for (NormalizedString& p : pieces.value()) out.push_back({std::move(p), {}});
    return out;
  });
}

// ---- normalizers ----

Result<> SequenceNormalizer::normalize(NormalizedString& s) const {
  // Parts run in order and stop at the first error, leaving s with whatever the earlier parts
  // already changed.
  for (const NormalizerPtr& n : parts_) {
    if (auto r = n->normalize(s); !r) return r;
  }
  return success();
}

Result<> UnicodeNormalizer::normalize(NormalizedString& s) const {
  s.normalize(form_);
  return success();
}

Result<> LowercaseNormalizer::normalize(NormalizedString& s) const {
  s.lowercase();
  return success();
}

Result<> StripNormalizer::normalize(NormalizedString& s) const {
  s.strip(left_, right_);
  return success();
}

Result<> StripAccentsNormalizer::normalize(NormalizedString& s) const {
  s.filter([](char32_t c) { return !is_combining_mark(c); });
  return success();
}

Result<> ReplaceNormalizer::normalize(NormalizedString& s) const {
  // The second argument is the invert flag, as SplitPreTokenizer passes it; here the regex matches
  // themselves are replaced with content_.
  return s.replace(RegexPattern(regex_, false), content_);
}

Result<> PrependNormalizer::normalize(NormalizedString& s) const {
  // Empty text stays empty rather than becoming just the prefix.
  if (!s.empty()) s.prepend(prefix_);
  return success();
}

// ---- pre-tokenizers ----

Result<> SequencePreTokenizer::pre_tokenize(PreTokenizedString& s) const {
  for (const PreTokenizerPtr& p : parts_) {
    if (auto r = p->pre_tokenize(s); !r) return r;
  }
  return success();
}

Result<> WhitespaceSplitPreTokenizer::pre_tokenize(PreTokenizedString& s) const {
  return s.split_by(CharPredicatePattern(is_white_space), SplitBehavior::Removed);
}

namespace {

// The inverse of `\w+|[^\w\s]+` as a match list: runs of white space are the matches, runs of
// word characters and runs of other characters the pieces between them.
class WordRunsPattern final : public Pattern {
 public:
  // Returns an alternating match list in which runs of white space are the matches; adjacent word
  // and other runs are separate entries. For "ab, c" it gives {0,2,no}, {2,3,no}, {3,4,yes},
  // {4,5,no}, and Removed then keeps "ab", "," and "c".
  Result<std::vector<Match>> find_matches(std::string_view inside) const override {
    std::vector<Match> out;
    if (inside.empty()) {
      // Empty input yields one empty unmatched span.
      out.push_back({0, 0, false});
      return out;
    }
    enum Kind { Space, Word, Other };
    auto kind_of = [](char32_t c) {
      return is_word_char(c) ? Word : is_white_space(c) ? Space : Other;
    };
    std::size_t run_start = 0;
    Kind run_kind = Space;
    bool in_run = false;
    for (std::size_t i = 0; i < inside.size();) {
      const std::size_t b = i;
      const Kind k = kind_of(next_utf8_char(inside, i));
      // next_utf8_char has already advanced i, so continue just extends the current run.
      if (in_run && k == run_kind) continue;
      if (in_run) out.push_back({run_start, b, run_kind == Space});
      run_start = b;
      run_kind = k;
      in_run = true;
    }
    if (in_run) out.push_back({run_start, inside.size(), run_kind == Space});
    return out;
  }
};

}  // namespace

Result<> WhitespacePreTokenizer::pre_tokenize(PreTokenizedString& s) const {
  return s.split_by(WordRunsPattern(), SplitBehavior::Removed);
}

Result<> MetaspacePreTokenizer::pre_tokenize(PreTokenizedString& s) const {
  // The replacement is encoded to UTF-8 once and used for every piece.
  const std::string rep = to_utf8(replacement_);
  const char32_t replacement = replacement_;
  return s.split([&](NormalizedString&& n) -> Result<std::vector<Split>> {
    if (auto r = n.replace(CharPredicatePattern([](char32_t c) { return c == U' '; }), rep); !r) {
      return Err{r.error()};
    }
    // A piece that already starts with the replacement gets no second prefix.
    const bool starts_with_rep = !n.empty() && [&] {
      std::size_t i = 0;
      return next_utf8_char(n.get(), i) == replacement;
    }();
    if (!starts_with_rep) {
      // With First, only a piece whose original_start is 0, the start of the text, gets the
      // prefix.
      if (scheme_ == PrependScheme::Always ||
          (scheme_ == PrependScheme::First && n.original_start() == 0)) {
        n.prepend(rep);
      }
    }
    std::vector<Split> out;
    if (split_) {
      // MergedWithNext joins each replacement to the piece after it, so with replacement R, "RaRb"
      // gives "Ra" and "Rb".
      auto pieces =
          n.split(CharPredicatePattern([replacement](char32_t c) { return c == replacement; }),
                  SplitBehavior::MergedWithNext);
      if (!pieces) return Err{pieces.error()};
      for (NormalizedString& p : pieces.value()) out.push_back({std::move(p), {}});
    } else {
      out.push_back({std::move(n), {}});
    }
    return out;
  });
}

Result<> SplitPreTokenizer::pre_tokenize(PreTokenizedString& s) const {
  return s.split_by(RegexPattern(regex_, invert_), behavior_);
}

Result<> PunctuationPreTokenizer::pre_tokenize(PreTokenizedString& s) const {
  return s.split_by(CharPredicatePattern(is_punctuation), behavior_);
}

Result<> DigitsPreTokenizer::pre_tokenize(PreTokenizedString& s) const {
  // With `individual` set each digit is its own piece; otherwise a run of digits stays together.
  return s.split_by(CharPredicatePattern(is_numeric),
                    individual_ ? SplitBehavior::Isolated : SplitBehavior::Contiguous);
}

Result<> CharDelimiterSplitPreTokenizer::pre_tokenize(PreTokenizedString& s) const {
  const char32_t d = delimiter_;
  return s.split_by(CharPredicatePattern([d](char32_t c) { return c == d; }),
                    SplitBehavior::Removed);
}

Result<> BertPreTokenizer::pre_tokenize(PreTokenizedString& s) const {
  // White space is split away first, so punctuation splitting only sees the pieces that remain.
  if (auto r = s.split_by(CharPredicatePattern(is_white_space), SplitBehavior::Removed); !r) {
    return r;
  }
  return s.split_by(CharPredicatePattern(is_punctuation), SplitBehavior::Isolated);
}

// ---- decoders ----

Result<std::vector<std::string>> SequenceDecoder::decode_chain(
    std::vector<std::string> tokens) const {
  for (const DecoderPtr& d : parts_) {
    // Each part takes ownership of the list, and its output becomes the next part's input.
    auto r = d->decode_chain(std::move(tokens));
    if (!r) return r;
    tokens = std::move(r.value());
  }
  return tokens;
}

Result<std::vector<std::string>> MetaspaceDecoder::decode_chain(
    std::vector<std::string> tokens) const {
  for (std::size_t t = 0; t < tokens.size(); ++t) {
    const std::string& token = tokens[t];
    std::string out;
    out.reserve(token.size());
    for (std::size_t i = 0; i < token.size();) {
      const std::size_t b = i;
      const char32_t c = next_utf8_char(token, i);
      // Every replacement character becomes a space, except in the first token, where all of them
      // are dropped unless the scheme is Never; "Rhello", "Rworld" decodes to "hello", " world".
      if (c == replacement_) {
        // The first token's marks are the prefix the pre-tokenizer added.
        if (t == 0 && scheme_ != PrependScheme::Never) continue;
        out.push_back(' ');
      } else {
        out.append(token, b, i - b);
      }
    }
    tokens[t] = std::move(out);
  }
  return tokens;
}

Result<std::vector<std::string>> ReplaceDecoder::decode_chain(
    std::vector<std::string> tokens) const {
  // The pattern is built once per call and reused for every token.
  const RegexPattern pattern(regex_, false);
  for (std::string& token : tokens) {
    auto matches = pattern.find_matches(token);
    if (!matches) return Err{matches.error()};
    std::string out;
    // The match list covers the whole token, so matched parts become content_ and the rest is
    // copied unchanged.
    for (const Match& m : *matches) {
      if (m.is_match) {
        out += content_;
      } else {
        out.append(token, m.start, m.end - m.start);
      }
    }
    token = std::move(out);
  }
  return tokens;
}

Result<std::vector<std::string>> StripDecoder::decode_chain(std::vector<std::string> tokens) const {
  for (std::string& token : tokens) {
    // Works on code points, so start_ and stop_ count characters, not bytes.
    const std::u32string chars = decode_utf8(token);
    std::size_t start_cut = 0;
    // Removes at most start_ leading copies of content_ and stops at the first other character;
    // with content ' ' and start_ 1, "  a" becomes " a".
    for (std::size_t i = 0; i < start_ && i < chars.size(); ++i) {
      if (chars[i] != content_) break;
      start_cut = i + 1;
    }
    std::size_t stop_cut = chars.size();
    // Counts the same way from the end, up to stop_ characters.
    for (std::size_t i = 0; i < stop_ && i < chars.size(); ++i) {
      const std::size_t index = chars.size() - i - 1;
      if (chars[index] != content_) break;
      stop_cut = index;
    }
    // The reference panics when both ends overlap; an all-stripped token is empty here.
    std::string out;
    for (std::size_t i = start_cut; i < stop_cut; ++i) append_utf8(out, chars[i]);
    token = std::move(out);
  }
  return tokens;
}

Result<std::vector<std::string>> FuseDecoder::decode_chain(std::vector<std::string> tokens) const {
  std::string joined;
  // All tokens become one, so later decoders see a single string.
  for (const std::string& t : tokens) joined += t;
  return std::vector<std::string>{std::move(joined)};
}

namespace {

// "<0xHH>" as the reference parses it (Rust's u8::from_str_radix accepts a leading "+").
std::optional<unsigned char> byte_token(const std::string& token) {
  // Only tokens of exactly six bytes of the form "<0x..>" qualify.
  if (token.size() != 6 || token.compare(0, 3, "<0x") != 0 || token[5] != '>') return std::nullopt;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (token[3] == '+') {
    // A '+' form carries one hex digit, so "<0x+A>" gives 10.
    const int d = hex(token[4]);
    if (d < 0) return std::nullopt;
    return static_cast<unsigned char>(d);
  }
  const int hi = hex(token[3]);
  const int lo = hex(token[4]);
  if (hi < 0 || lo < 0) return std::nullopt;
  // For "<0x41>", the result is 4*16 + 1 = 65.
  return static_cast<unsigned char>(hi * 16 + lo);
}

void flush_bytes(std::string& bytes, std::vector<std::string>& out) {
  if (bytes.empty()) return;
  // A run that forms valid UTF-8 becomes one token; otherwise each byte becomes its own U+FFFD
  // token, so the token count matches the byte count.
  if (is_valid_utf8(bytes)) {
    out.push_back(bytes);
  } else {
    for (std::size_t i = 0; i < bytes.size(); ++i) out.emplace_back("\xEF\xBF\xBD");
  }
  bytes.clear();
}

}  // namespace

Result<std::vector<std::string>> ByteFallbackDecoder::decode_chain(
    std::vector<std::string> tokens) const {
  std::vector<std::string> out;
  out.reserve(tokens.size());
  std::string bytes;
  for (std::string& token : tokens) {
    // Consecutive byte tokens accumulate, so the bytes of one multi-byte character split across
    // tokens come out as a single token.
    if (auto b = byte_token(token)) {
      bytes.push_back(static_cast<char>(*b));
      continue;
    }
    // The pending bytes are flushed before an ordinary token so the output keeps the input order.
    flush_bytes(bytes, out);
    out.push_back(std::move(token));
  }
  // Emits a run of byte tokens that ends the list.
  flush_bytes(bytes, out);
  return out;
}

// ---- post-processors ----

std::vector<std::uint32_t> TemplateProcessor::process(std::vector<std::uint32_t> ids,
                                                      bool add_special_tokens) const {
  // Without special tokens the ids pass through unchanged.
  if (!add_special_tokens) return ids;
  std::vector<std::uint32_t> out;
  out.reserve(ids.size() + 4);
  std::size_t special = 0;
  // Special pieces take special_ids_ entries in order, so there must be one entry per special
  // piece. With [CLS, $A, SEP], entries [[101],[102]] and ids [7,8], the result is [101,7,8,102].
  for (const TemplatePiece& p : single_) {
    if (p.is_sequence) {
      out.insert(out.end(), ids.begin(), ids.end());
    } else {
      const auto& add = special_ids_[special++];
      out.insert(out.end(), add.begin(), add.end());
    }
  }
  return out;
}

std::vector<std::uint32_t> WrapProcessor::process(std::vector<std::uint32_t> ids,
                                                  bool add_special_tokens) const {
  if (!add_special_tokens) return ids;
  std::vector<std::uint32_t> out;
  out.reserve(ids.size() + 2);
  out.push_back(cls_);
  out.insert(out.end(), ids.begin(), ids.end());
  out.push_back(sep_);
  return out;
}

std::vector<std::uint32_t> SequenceProcessor::process(std::vector<std::uint32_t> ids,
                                                      bool add_special_tokens) const {
  // Each part receives the previous part's output and the same flag.
  for (const PostProcessorPtr& p : parts_) ids = p->process(std::move(ids), add_special_tokens);
  return ids;
}

}  // namespace velamor::tokenizer
