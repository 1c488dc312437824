// The pipeline stages of a tokenizer.json document: normalizers, pre-tokenizers, decoders and
// post-processors. Each object is immutable after construction and safe to use from several
// threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "tokenizer/normalized_string.h"
#include "tokenizer/regex.h"

namespace velamor::tokenizer {

// The text between added tokens, split further by the pre-tokenizer; a split that already has
// ids (an added token) is left alone by every later stage.
struct Split {
  // The piece's text, normalised or not depending on which stage has run.
  NormalizedString normalized;
  // Set only for an added token, holding its one id; any split with ids is passed through by
  // PreTokenizedString::split.
  std::optional<std::vector<std::uint32_t>> ids;
};

// An ordered list of splits that covers the input. It starts as one split of the whole text, and
// each split call rewrites it from left to right.
class PreTokenizedString {
 public:
  explicit PreTokenizedString(std::string_view text) {
    splits_.push_back({NormalizedString(text), {}});
  }

  // Replaces every split without ids by what `fn` makes of it; empty pieces are dropped.
  template <class Fn>
  Result<> split(Fn&& fn) {
    // The new list is built separately so that splits with ids keep their position between the
    // pieces fn makes.
    std::vector<Split> next;
    next.reserve(splits_.size());
    for (Split& s : splits_) {
      if (s.ids) {
        next.push_back(std::move(s));
        continue;
      }
      // fn takes ownership of the piece's text; on its error the call returns that error at once.
      Result<std::vector<Split>> pieces = fn(std::move(s.normalized));
      if (!pieces) return Err{pieces.error()};
      for (Split& p : pieces.value()) {
        // Dropping empty pieces means empty input, which find_matches turns into one empty span,
        // ends with no splits at all.
        if (!p.normalized.empty()) next.push_back(std::move(p));
      }
    }
    splits_ = std::move(next);
    return success();
  }

  // Splits every piece without ids by a pattern.
  Result<> split_by(const Pattern& pattern, SplitBehavior behavior);

  // A mutable reference, so later steps can fill in ids or edit the splits directly.
  std::vector<Split>& splits() { return splits_; }

 private:
  std::vector<Split> splits_;
};

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  // Edits s in place; a failure comes back as the Result error.
  virtual Result<> normalize(NormalizedString& s) const = 0;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Works on the whole PreTokenizedString, normally through split or split_by so that added-token
  // splits are left alone.
  virtual Result<> pre_tokenize(PreTokenizedString& s) const = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Takes and returns the whole list, so a decoder may change the number of tokens, as FuseDecoder
  // and ByteFallbackDecoder do.
  virtual Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const = 0;
};

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // The ids of one sequence with the processor's special tokens around them when asked for.
  virtual std::vector<std::uint32_t> process(std::vector<std::uint32_t> ids,
                                             bool add_special_tokens) const = 0;
};

using NormalizerPtr = std::shared_ptr<const Normalizer>;
using PreTokenizerPtr = std::shared_ptr<const PreTokenizer>;
using DecoderPtr = std::shared_ptr<const Decoder>;
using PostProcessorPtr = std::shared_ptr<const PostProcessor>;

// ---- normalizers ----

class SequenceNormalizer final : public Normalizer {
 public:
  // Parts run in the given order.
  explicit SequenceNormalizer(std::vector<NormalizerPtr> parts) : parts_(std::move(parts)) {}
  Result<> normalize(NormalizedString& s) const override;

 private:
  std::vector<NormalizerPtr> parts_;
};

class UnicodeNormalizer final : public Normalizer {
 public:
  explicit UnicodeNormalizer(NormalForm form) : form_(form) {}
  Result<> normalize(NormalizedString& s) const override;

 private:
  NormalForm form_;
};

class LowercaseNormalizer final : public Normalizer {
 public:
  Result<> normalize(NormalizedString& s) const override;
};

class StripNormalizer final : public Normalizer {
 public:
  // Each flag chooses whether that end of the text is stripped.
  StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
  Result<> normalize(NormalizedString& s) const override;

 private:
  bool left_, right_;
};

class StripAccentsNormalizer final : public Normalizer {
 public:
  Result<> normalize(NormalizedString& s) const override;
};

class ReplaceNormalizer final : public Normalizer {
 public:
  ReplaceNormalizer(Regex regex, std::string content)
      : regex_(std::move(regex)), content_(std::move(content)) {}
  Result<> normalize(NormalizedString& s) const override;

 private:
  Regex regex_;
  std::string content_;
};

class PrependNormalizer final : public Normalizer {
 public:
  // The prefix is added only to non-empty text.
  explicit PrependNormalizer(std::string prefix) : prefix_(std::move(prefix)) {}
  Result<> normalize(NormalizedString& s) const override;

 private:
  std::string prefix_;
};

// ---- pre-tokenizers ----

class SequencePreTokenizer final : public PreTokenizer {
 public:
  explicit SequencePreTokenizer(std::vector<PreTokenizerPtr> parts) : parts_(std::move(parts)) {}
  Result<> pre_tokenize(PreTokenizedString& s) const override;

 private:
  std::vector<PreTokenizerPtr> parts_;
};

// Splits on White_Space, dropping it.
class WhitespaceSplitPreTokenizer final : public PreTokenizer {
 public:
  Result<> pre_tokenize(PreTokenizedString& s) const override;
};

// Keeps runs of word characters and runs of other non-space characters (`\w+|[^\w\s]+`).
class WhitespacePreTokenizer final : public PreTokenizer {
 public:
  Result<> pre_tokenize(PreTokenizedString& s) const override;
};

// Used by both the metaspace pre-tokenizer and its decoder. First prefixes only the piece at
// original offset 0, Always prefixes every piece that lacks the replacement, and Never prefixes
// nothing. For the decoder, any scheme but Never drops the marks of the first token.
enum class PrependScheme { First, Never, Always };

class MetaspacePreTokenizer final : public PreTokenizer {
 public:
  MetaspacePreTokenizer(char32_t replacement, PrependScheme scheme, bool split)
      : replacement_(replacement), scheme_(scheme), split_(split) {}
  Result<> pre_tokenize(PreTokenizedString& s) const override;

 private:
  char32_t replacement_;
  PrependScheme scheme_;
  // When set, the text is cut so that each replacement starts a new piece.
  bool split_;
};

class SplitPreTokenizer final : public PreTokenizer {
 public:
  SplitPreTokenizer(Regex regex, SplitBehavior behavior, bool invert)
      : regex_(std::move(regex)), behavior_(behavior), invert_(invert) {}
  Result<> pre_tokenize(PreTokenizedString& s) const override;

 private:
  Regex regex_;
  SplitBehavior behavior_;
  // Passed to RegexPattern as its invert flag.
  bool invert_;
};

class PunctuationPreTokenizer final : public PreTokenizer {
 public:
  explicit PunctuationPreTokenizer(SplitBehavior behavior) : behavior_(behavior) {}
  Result<> pre_tokenize(PreTokenizedString& s) const override;

 private:
  SplitBehavior behavior_;
};

class DigitsPreTokenizer final : public PreTokenizer {
 public:
  explicit DigitsPreTokenizer(bool individual) : individual_(individual) {}
  Result<> pre_tokenize(PreTokenizedString& s) const override;

 private:
  // True isolates each digit; false keeps runs of digits together.
  bool individual_;
};

class CharDelimiterSplitPreTokenizer final : public PreTokenizer {
 public:
  explicit CharDelimiterSplitPreTokenizer(char32_t delimiter) : delimiter_(delimiter) {}
  Result<> pre_tokenize(PreTokenizedString& s) const override;

 private:
  // Compared as a code point; each occurrence is removed and the text on either side becomes
  // separate pieces.
  char32_t delimiter_;
};

// White space removed, then punctuation isolated.
class BertPreTokenizer final : public PreTokenizer {
 public:
  Result<> pre_tokenize(PreTokenizedString& s) const override;
};

// ---- decoders ----

class SequenceDecoder final : public Decoder {
 public:
  explicit SequenceDecoder(std::vector<DecoderPtr> parts) : parts_(std::move(parts)) {}
  Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const override;

 private:
  std::vector<DecoderPtr> parts_;
};

class MetaspaceDecoder final : public Decoder {
 public:
  MetaspaceDecoder(char32_t replacement, PrependScheme scheme)
      : replacement_(replacement), scheme_(scheme) {}
  Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const override;

 private:
  char32_t replacement_;
  PrependScheme scheme_;
};

class ReplaceDecoder final : public Decoder {
 public:
  ReplaceDecoder(Regex regex, std::string content)
      : regex_(std::move(regex)), content_(std::move(content)) {}
  Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const override;

 private:
  Regex regex_;
  std::string content_;
};

class StripDecoder final : public Decoder {
 public:
  // start and stop are the most copies of content removed from the front and the back of each
  // token.
  StripDecoder(char32_t content, std::size_t start, std::size_t stop)
      : content_(content), start_(start), stop_(stop) {}
  Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const override;

 private:
  char32_t content_;
  std::size_t start_, stop_;
};

class FuseDecoder final : public Decoder {
 public:
  Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const override;
};

// Turns runs of "<0xHH>" tokens back into the text their bytes spell.
class ByteFallbackDecoder final : public Decoder {
 public:
  Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const override;
};

// ---- post-processors ----

struct TemplatePiece {
  bool is_sequence = false;  // $A when true, else the special token named by `special`
  // process does not read this name; it takes ids from special_ids_ by position instead.
  std::string special;
};

class TemplateProcessor final : public PostProcessor {
 public:
  // `special_ids` holds, for every special piece of `single`, the ids it stands for.
  TemplateProcessor(std::vector<TemplatePiece> single,
                    std::vector<std::vector<std::uint32_t>> special_ids)
      : single_(std::move(single)), special_ids_(std::move(special_ids)) {}
  std::vector<std::uint32_t> process(std::vector<std::uint32_t> ids,
                                     bool add_special_tokens) const override;

 private:
  std::vector<TemplatePiece> single_;
  // One entry per special piece of single_, in template order, since process indexes it with a
  // counter.
  std::vector<std::vector<std::uint32_t>> special_ids_;
};

// cls $A sep (BertProcessing and RobertaProcessing).
class WrapProcessor final : public PostProcessor {
 public:
  WrapProcessor(std::uint32_t cls, std::uint32_t sep) : cls_(cls), sep_(sep) {}
  std::vector<std::uint32_t> process(std::vector<std::uint32_t> ids,
                                     bool add_special_tokens) const override;

 private:
  // cls_ goes before the sequence and sep_ after it.
  std::uint32_t cls_, sep_;
};

class SequenceProcessor final : public PostProcessor {
 public:
  explicit SequenceProcessor(std::vector<PostProcessorPtr> parts) : parts_(std::move(parts)) {}
  std::vector<std::uint32_t> process(std::vector<std::uint32_t> ids,
                                     bool add_special_tokens) const override;

 private:
  // Applied in order, each part receiving the previous part's output.
  std::vector<PostProcessorPtr> parts_;
};

}  // namespace velamor::tokenizer
