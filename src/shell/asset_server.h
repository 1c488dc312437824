// Answers a request of the page for an embedded asset: path -> status, MIME type and body.
// Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "shell/embedded_assets.h"

namespace velamor {

struct ServedAsset {
  int status = 200;  // 200, 404 for an unknown path, 500 for a damaged asset
  std::string mime;  // e.g. "text/html"
  std::string body;  // decompressed bytes
};

// `request_path` is the URL's path ("/index.html"; "/" means index.html). The query and
// fragment must already be cut off.
ServedAsset serve_asset(const AssetTable& table, std::string_view request_path);

// The MIME type the page needs for a file name, by its extension.
std::string mime_type_for(std::string_view path);

}  // namespace velamor
