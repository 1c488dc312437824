// The files of a translation-model directory "opus-mt-<src>-<tgt>": what the model store looks
// up and downloads and what the Marian engine loads.
#pragma once

#include <array>

namespace velamor {

inline constexpr const char* TRANSLATION_ENCODER_FILE = "encoder_model_int8.onnx";
inline constexpr const char* TRANSLATION_DECODER_FILE = "decoder_model_merged_int8.onnx";
inline constexpr const char* TRANSLATION_TOKENIZER_FILE = "tokenizer.json";
inline constexpr const char* TRANSLATION_CONFIG_FILE = "config.json";

struct TranslationModelFile {
  const char* remote_path;  // under "<host>/pelloran/<id>/resolve/main/"
  const char* local_name;   // in the model directory
  const char* temp_name;    // the local name with the extension "part"
};

// In download order, which is also the order the lookup checks them in.
inline constexpr std::array<TranslationModelFile, 4> TRANSLATION_MODEL_FILES = {{
    {"onnx/encoder_model_int8.onnx", TRANSLATION_ENCODER_FILE, "encoder_model_int8.part"},
    {"onnx/decoder_model_merged_int8.onnx", TRANSLATION_DECODER_FILE,
     "decoder_model_merged_int8.part"},
    {"tokenizer.json", TRANSLATION_TOKENIZER_FILE, "tokenizer.part"},
    {"config.json", TRANSLATION_CONFIG_FILE, "config.part"},
}};

// The local names alone, in the same order.
inline constexpr std::array<const char*, 4> TRANSLATION_MODEL_FILE_NAMES = {
    TRANSLATION_MODEL_FILES[0].local_name, TRANSLATION_MODEL_FILES[1].local_name,
    TRANSLATION_MODEL_FILES[2].local_name, TRANSLATION_MODEL_FILES[3].local_name};

}  // namespace velamor
