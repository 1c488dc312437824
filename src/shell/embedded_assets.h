// The web assets compiled into the executable: a table of path -> brotli-compressed bytes,
// generated at build time by tools/embed_assets.cpp. Immutable; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace velamor {

struct EmbeddedAsset {
  const char* path;  // relative to the page's root, e.g. "index.html"
  const unsigned char* data;
  size_t size;  // compressed size in bytes
};

struct AssetTable {
  const EmbeddedAsset* entries;
  size_t count;

  // The asset stored under `path`, or nullptr.
  const EmbeddedAsset* find(std::string_view path) const {
    for (size_t i = 0; i < count; ++i) {
      if (entries[i].data != nullptr && path == entries[i].path) return &entries[i];
    }
    return nullptr;
  }
};

}  // namespace velamor
