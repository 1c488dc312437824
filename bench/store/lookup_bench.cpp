// What the checks of translation-model files cost the lookup: find_translation_model_dir
// (regular files that pass the cheap checks) against the same search with a regular-file test
// only, on a model of the real opus-mt dimensions (tests/tools/gen_marian_models.py bench, about
// 150 MB, generated on the first run), page cache warm on both sides, runs interleaved. Also
// prints the cost of the full check a download runs before it installs each file.
//
//   lookup_bench [rounds]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_model.h"
#include "store/model_lookup.h"
#include "store/translation_files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The lookup as it was before the checks: four regular files.
std::optional<fs::path> regular_files_only(const std::string& src, const std::string& tgt) {
  const std::string id = velamor::translation_model_id(src, tgt);
  for (const auto& dir : velamor::model_search_dirs(nullptr)) {
    const fs::path candidate = dir / id;
    bool complete = true;
    for (const char* file : velamor::TRANSLATION_MODEL_FILE_NAMES) {
      std::error_code ec;
      if (!fs::is_regular_file(candidate / file, ec)) {
        complete = false;
        break;
      }
    }
    if (complete) return candidate;
  }
  return std::nullopt;
}

template <class F>
double time_us(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Figures {
  double median;
  double p90;
};
Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 9 / 10]};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  const std::optional<fs::path> dir = velamor::bench::bench_model_dir();
  if (!dir) return 1;
  const fs::path model = *dir;
  for (const char* name : velamor::TRANSLATION_MODEL_FILE_NAMES) {
    std::printf("%-32s %12llu bytes\n", name,
                static_cast<unsigned long long>(fs::file_size(model / name)));
  }

  // The model in the third search row ($APPDATA/<identifier>/models), as a link.
  char pattern[] = "/tmp/velamor-lookup-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path root = pattern;
  fs::create_directories(root / "com.kestrow.sonterra" / "models");
  fs::create_directory_symlink(fs::absolute(model),
                               root / "com.kestrow.sonterra" / "models" / "opus-mt-en-de");
  ::setenv("APPDATA", root.c_str(), 1);
  ::unsetenv("LOCALAPPDATA");

  if (velamor::find_translation_model_dir("en", "de") != regular_files_only("en", "de")) {
    std::fprintf(stderr, "the two lookups disagree on the healthy model\n");
    return 1;
  }
  struct Pair {
    const char* label;
    const char* src;
    const char* tgt;
  };
  std::printf("\n%d interleaved rounds, microseconds per lookup\n", rounds);
  std::printf("%-22s %14s %14s %14s %14s %8s\n", "pair", "regular median", "regular p90",
              "checked median", "checked p90", "ratio");
  for (const Pair& p :
       {Pair{"present (row 3)", "en", "de"}, Pair{"absent (all rows)", "xx", "yy"}}) {
    std::vector<double> plain, checked;
    for (int i = 0; i < rounds; ++i) {
      // Alternate which goes first, so neither always meets a cache the other warmed.
      if (i % 2 == 0) {
        plain.push_back(time_us([&] { (void)regular_files_only(p.src, p.tgt); }));
        checked.push_back(
            time_us([&] { (void)velamor::find_translation_model_dir(p.src, p.tgt); }));
      } else {
        checked.push_back(
            time_us([&] { (void)velamor::find_translation_model_dir(p.src, p.tgt); }));
        plain.push_back(time_us([&] { (void)regular_files_only(p.src, p.tgt); }));
      }
    }
    const Figures a = figures(plain), b = figures(checked);
    std::printf("%-22s %14.1f %14.1f %14.1f %14.1f %7.2fx\n", p.label, a.median, a.p90, b.median,
                b.p90, b.median / a.median);
  }

  std::printf("\nfull check before a downloaded file is installed (median of 20)\n");
  for (const char* name : velamor::TRANSLATION_MODEL_FILE_NAMES) {
    std::vector<double> runs;
    for (int i = 0; i < 20; ++i) {
      runs.push_back(time_us([&] {
        auto ok =
            velamor::check_translation_file(model / name, velamor::translation_file_kind(name));
        if (!ok) std::fprintf(stderr, "%s: %s\n", name, ok.error().c_str());
      }));
    }
    std::printf("%-32s %10.1f us\n", name, figures(runs).median);
  }
  fs::remove_all(root);
  return 0;
}
