/*
 * Serves embedded assets: serve_asset strips leading slashes, maps an empty path to index.html,
 * looks the key up in the table, picks a MIME type by extension and Brotli-decompresses the stored
 * bytes into the body. A missing key gives 404, a stream that does not decode cleanly 500.
 */
#include "shell/asset_server.h"

#include <brotli/decode.h>

#include <array>
#include <cstdint>
#include <utility>

namespace velamor {

namespace {

bool decompress(const EmbeddedAsset& asset, std::string& out) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return false;
  size_t available_in = asset.size;
  const uint8_t* next_in = asset.data;
  std::array<uint8_t, 64 * 1024> buffer{};
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Each pass offers a fresh 64 KiB buffer and appends what was filled; a 100 KiB asset takes two
  // passes, 65536 then 36864 bytes. Any other result ends the loop, so a truncated stream or an
  // error returns false.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t available_out = buffer.size();
    uint8_t* next_out = buffer.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Trailing bytes after the stream's end mean the table is damaged as well.
  return result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
}

}  // namespace

std::string mime_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> TYPES[] = {
      {".html", "text/html"},      {".htm", "text/html"},    {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".css", "text/css"},     {".json", "application/json"},
      {".svg", "image/svg+xml"},   {".png", "image/png"},    {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},     {".gif", "image/gif"},    {".webp", "image/webp"},
      {".ico", "image/x-icon"},    {".woff2", "font/woff2"}, {".woff", "font/woff"},
      {".ttf", "font/ttf"},        {".txt", "text/plain"},   {".wasm", "application/wasm"},
  };
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // Only a dot after the last slash starts an extension, so "v1.2/readme" has none. The lowercased
  // extension must equal an entry: "App.JS" is text/javascript, "a.tar.gz" octet-stream.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(path.substr(dot));
    for (auto& c : ext) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& [suffix, type] : TYPES) {
      if (ext == suffix) return std::string(type);
    }
  }
  return "application/octet-stream";
}

ServedAsset serve_asset(const AssetTable& table, std::string_view request_path) {
  std::string_view path = request_path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string key = path.empty() ? std::string("index.html") : std::string(path);

  const EmbeddedAsset* asset = table.find(key);
  if (asset == nullptr) return {404, "text/plain", "404 Not Found: " + key};
  ServedAsset served{200, mime_type_for(key), {}};
  if (!decompress(*asset, served.body)) return {500, "text/plain", "damaged asset: " + key};
  return served;
}

}  // namespace velamor
