// The ggml file check on a file the size of the largest catalogue model (large-v3-turbo in
// q5_0, about 574 MB, generated with zero weights), beside one plain read of the whole file:
// the check must cost a small part of what reading the weights would. Each figure is measured
// with the file's pages dropped from the page cache (cold, as at the first start after a boot)
// and kept (warm); the runs of the four kinds are interleaved.
//
// Usage: whisper_check_bench [runs]   (default 5)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "store/whisper_model_check.h"

namespace fs = std::filesystem;
using velamor::WhisperCheckDepth;

namespace {

void drop_from_page_cache(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fdatasync(fd);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

bool read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> buffer(1 << 20);
  ssize_t n;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
  }
  ::close(fd);
  return n == 0;
}

double millis(const std::function<bool()>& work) {
  const auto start = velamor::bench::Clock::now();
  if (!work()) {
    std::fprintf(stderr, "a measured step failed\n");
    std::exit(1);
  }
  return velamor::bench::ms_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path data = VELAMOR_BENCH_DATA_DIR;
  fs::create_directories(data);
  const fs::path model = data / "ggml-turbo-q5_0-zeros.bin";
  if (!fs::exists(model)) {
    std::printf("generating %s ...\n", model.c_str());
    const std::string gen = std::string("/usr/bin/python3 '") + VELAMOR_SOURCE_DIR +
                            "/tests/tools/gen_whisper_model.py' --preset turbo --ftype q5_0 "
                            "--fill zeros --out '" +
                            model.string() + "'";
    if (std::system(gen.c_str()) != 0) return 1;
  }
  std::printf("file: %s, %ju bytes\n", model.c_str(), static_cast<uintmax_t>(fs::file_size(model)));

  auto full = [&] { return check_whisper_model_file(model, WhisperCheckDepth::Full).ok(); };
  auto cheap = [&] {
    return check_whisper_model_file(model, WhisperCheckDepth::HeaderAndSize).ok();
  };
  auto read_all = [&] { return read_whole_file(model); };

  struct Series {
    const char* label;
    std::function<bool()> work;
    std::vector<double> cold, warm;
  };
  std::vector<Series> series = {
      {"full check (header, vocabulary, 587 tensor records)", full, {}, {}},
      {"cheap check (header, vocabulary, total size)", cheap, {}, {}},
      {"reading the whole file once", read_all, {}, {}},
  };
  for (int r = 0; r < runs; ++r) {
    for (auto& s : series) {
      drop_from_page_cache(model);
      s.cold.push_back(millis(s.work));
      (void)read_whole_file(model);  // warm: every page in the cache
      s.warm.push_back(millis(s.work));
    }
  }
  using velamor::bench::median;
  using velamor::bench::minimum;
  std::printf("load: %s\n", velamor::bench::load_average().c_str());
  std::printf("%d runs, ms: median (minimum)                       cold               warm\n",
              runs);
  for (const auto& s : series) {
    std::printf("%-52s %8.2f (%7.2f)  %7.3f (%6.3f)\n", s.label, median(s.cold), minimum(s.cold),
                median(s.warm), minimum(s.warm));
  }
  std::printf("full check / whole read, medians: cold %.4f, warm %.4f\n",
              median(series[0].cold) / median(series[2].cold),
              median(series[0].warm) / median(series[2].warm));
  return 0;
}
