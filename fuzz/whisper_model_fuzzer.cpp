// A ggml Whisper file as a model host may serve it, through the check that guards whisper.cpp. A
// real file is mostly weights the check never reads, so the input describes a sparse image, and the
// mutations land on headers, vocabularies and tensor records:
//   0x00, length (u16, little endian), that many bytes   bytes of the image
//   0x01, count (u32, little endian)                      that many zero bytes
// Anything else, or a record cut short, ends the image.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "store/whisper_model_check.h"

namespace {

// Images up to 64 GiB: beyond the largest real model, still without holding its zeros.
constexpr uint64_t MAX_IMAGE_BYTES = uint64_t{1} << 36;

class SparseImage final : public velamor::ByteSource {
 public:
  SparseImage(const uint8_t* data, size_t size) {
    size_t at = 0;
    while (at < size) {
      const uint8_t kind = data[at];
      if (kind == 0 && size - at >= 3) {
        const size_t n = data[at + 1] | (size_t{data[at + 2]} << 8);
        if (size - at - 3 < n) break;
        add(n, reinterpret_cast<const std::byte*>(data + at + 3));
        at += 3 + n;
      } else if (kind == 1 && size - at >= 5) {
        uint32_t n = 0;
        std::memcpy(&n, data + at + 1, 4);  // little endian, as the fuzz machines are
        add(n, nullptr);
        at += 5;
      } else {
        break;
      }
    }
  }

  uint64_t size() const override { return size_; }

  velamor::Result<> read_at(uint64_t offset, std::byte* out, size_t n) override {
    if (offset > size_ || n > size_ - offset) return velamor::Err{"read past the end"};
    // The first piece that ends after `offset`.
    auto it = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                               [](uint64_t o, const Piece& p) { return o < p.start + p.length; });
    while (n > 0) {
      const uint64_t inside = offset - it->start;
      const size_t take = static_cast<size_t>(std::min<uint64_t>(n, it->length - inside));
      if (it->bytes != nullptr) {
        std::memcpy(out, it->bytes + inside, take);
      } else {
        std::memset(out, 0, take);
      }
      out += take;
      offset += take;
      n -= take;
      ++it;
    }
    return velamor::success();
  }

 private:
  struct Piece {
    uint64_t start;
    uint64_t length;
    const std::byte* bytes;  // nullptr: zeros
  };

  void add(uint64_t length, const std::byte* bytes) {
    length = std::min(length, MAX_IMAGE_BYTES - size_);
    if (length == 0) return;
    pieces_.push_back({size_, length, bytes});
    size_ += length;
  }

  std::vector<Piece> pieces_;
  uint64_t size_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SparseImage image(data, size);
  // One depth per input, picked by the length's parity, which the mutations flip freely: the
  // seeds (even) take the full check.
  const auto depth =
      size % 2 == 0 ? velamor::WhisperCheckDepth::Full : velamor::WhisperCheckDepth::HeaderAndSize;
  (void)velamor::check_whisper_model(image, depth);
  return 0;
}
