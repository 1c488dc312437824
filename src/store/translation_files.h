// What each file of a translation-model directory must look like: the two ONNX graphs and the
// two JSON documents. The cheap checks read a few bytes at the start (and, for JSON, the end)
// of a file and seek past the rest, so the lookup can run them at every call; the download runs
// the full check on a file before it takes its final name. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace velamor {

// A model file of at most this many bytes is no model: the download fetches it again.
inline constexpr uint64_t TRANSLATION_FILE_KEEP_BYTES = 1000;

enum class TranslationFileKind {
  OnnxModel,   // encoder_model_int8.onnx, decoder_model_merged_int8.onnx
  JsonObject,  // tokenizer.json, config.json
};

// By the file name's extension: ".onnx" is a model, anything else a JSON document.
TranslationFileKind translation_file_kind(std::string_view file_name);

// Whether the file begins as an ONNX model file does and is larger than
// TRANSLATION_FILE_KEEP_BYTES: a protobuf ModelProto whose fields, walked from the start, have
// tags of the right wire type, an ir_version of 1 to 100 and a graph whose length fits in the
// file. Reads the tags and lengths only.
bool looks_like_onnx_model(const std::filesystem::path& path);

// Whether the file's first byte after an optional UTF-8 byte order mark and white space is "{"
// and its last byte before trailing white space is "}". Reads at most 4 KiB at each end.
bool looks_like_json_object(const std::filesystem::path& path);

// The cheap check for the file's kind.
bool passes_cheap_check(const std::filesystem::path& path, TranslationFileKind kind);

// The check before a downloaded file is installed: for a model the cheap check, for a JSON
// document a full parse (streamed from the file) that must give an object. The error is a
// diagnostic English text.
Result<> check_translation_file(const std::filesystem::path& path, TranslationFileKind kind);

}  // namespace velamor
