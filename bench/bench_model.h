// The model of the real opus-mt dimensions that the translation benchmarks share (d_model 512,
// 6 + 6 layers, 8 heads, 65,001 pieces, random int8 weights, about 150 MB). The first run of any
// of them generates it into the build tree; a target using this header defines
// VELAMOR_MARIAN_GENERATOR and VELAMOR_MARIAN_BENCH_MODELS.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace velamor::bench {

// The model directory (opus-mt-en-de), generated first when missing; nullopt, with a line on
// standard error, when it cannot be generated.
inline std::optional<std::filesystem::path> bench_model_dir() {
  const std::filesystem::path dir = VELAMOR_MARIAN_BENCH_MODELS;
  if (!std::filesystem::exists(dir / "stamp")) {
    std::printf("generating the benchmark model into %s ...\n", dir.c_str());
    std::fflush(stdout);
    const std::string command = std::string("/usr/bin/python3 '") + VELAMOR_MARIAN_GENERATOR +
                                "' bench '" + dir.string() + "'";
    if (std::system(command.c_str()) != 0 || !std::filesystem::exists(dir / "stamp")) {
      std::fprintf(stderr, "could not generate the benchmark model\n");
      return std::nullopt;
    }
  }
  return dir / "opus-mt-en-de";
}

}  // namespace velamor::bench
