// Checks a ggml Whisper model file before whisper.cpp sees it: whisper.cpp aborts the process
// on some malformed files instead of returning an error, so nothing may reach its loader that
// has not passed check_whisper_model.
//
// What holds for a file that passes:
// - the magic is "ggml" and the hyper-parameters are sane and agree with each other: every
//   value positive and no larger than the largest real Whisper model's, the text and audio
//   states equal, each state a multiple of its head count, the vocabulary and context sizes
//   those whisper.cpp hard-codes, and a weight type that whisper.cpp can load (f32, f16 or one
//   of the quantised types its quantiser writes, with rows that split into whole blocks);
// - the mel filter bank and the vocabulary are complete and of the sizes the header implies,
//   and the vocabulary holds the token " " that whisper.cpp looks up when it decodes;
// - the file's length is exactly what the header implies (HeaderAndSize stops here);
// - (Full) the tensor records that follow are each complete, each a tensor the header implies,
//   none twice, with the exact shape and element type whisper.cpp will expect, and together
//   they end exactly at the end of the file.
// The weights themselves are never read: the check seeks past every tensor's data.
//
// Thread-safety: the functions keep no state; a ByteSource is used by one call at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "core/result.h"

namespace velamor {

// Random-access bytes under check.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t size() const = 0;
  // Fills `out` with the `n` bytes at `offset`; an error when they cannot all be read.
  virtual Result<> read_at(uint64_t offset, std::byte* out, size_t n) = 0;
};

// Bytes held by the caller (for tests and fuzzing); they must outlive the source.
class MemoryByteSource final : public ByteSource {
 public:
  explicit MemoryByteSource(std::span<const std::byte> bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  Result<> read_at(uint64_t offset, std::byte* out, size_t n) override;

 private:
  std::span<const std::byte> bytes_;
};

enum class WhisperCheckDepth {
  HeaderAndSize,  // hyper-parameters, mel filters, vocabulary and the total length
  Full,           // and every tensor record
};

// The check; the error says in English what is wrong and where.
Result<> check_whisper_model(ByteSource& source, WhisperCheckDepth depth);

// The same over a file (links followed). A path that is not a readable regular file fails.
Result<> check_whisper_model_file(const std::filesystem::path& path, WhisperCheckDepth depth);

}  // namespace velamor
