/*
 * Scoped guards change process state in their constructors and undo it in their destructors. The
 * file also has file helpers and lookups of the directories that ctest passes in the environment.
 * Each guard keeps in a member what it must restore: the old variable, the old working directory,
 * the saved capability word, or the path to delete.
 */
#include "support/test_env.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velamor::testing {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // old_ stays nullopt when the variable was unset, so the destructor unsets it rather than
  // setting an empty value.
  if (const char* old = ::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the XXXXXX in place with a unique suffix and creates the directory with mode
  // 0700.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Errors are ignored here, so the destructor does not throw.
  std::filesystem::remove_all(path_, ec);
}

// old_ is read before the change. If the change throws, no destructor runs.
ScopedCwd::ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  std::filesystem::current_path(old_, ec);
}

namespace {

// The capabilities that let a process ignore permission bits on files and folders.
constexpr unsigned FILE_OVERRIDES =
    (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);

// Slot 0 holds capabilities 0 to 31, and the three in FILE_OVERRIDES all sit there. These raw
// syscalls act on the calling thread only.
bool get_caps(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, data) == 0;
}
bool set_caps(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

ScopedFileModesApply::ScopedFileModesApply() {
  __user_cap_data_struct data[2]{};
  // Returns with changed_ still false when the capabilities cannot be read or none of the three is
  // effective, so the destructor does nothing.
  if (!get_caps(data) || (data[0].effective & FILE_OVERRIDES) == 0) return;
  saved_effective_ = data[0].effective;
  // Only the effective set is cleared; the permitted set keeps these capabilities, which is what
  // lets the destructor raise them again.
  data[0].effective &= ~FILE_OVERRIDES;
  if (!set_caps(data)) throw std::runtime_error("capset failed");
  changed_ = true;
}

ScopedFileModesApply::~ScopedFileModesApply() {
  if (!changed_) return;
  __user_cap_data_struct data[2]{};
  if (get_caps(data)) {
    data[0].effective = saved_effective_;
    set_caps(data);
  }
}

// A file that cannot be opened yields an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

namespace {
// Throws when the variable is missing, so a run outside ctest stops instead of using an empty
// path.
std::filesystem::path from_env(const char* name) {
  const char* v = ::getenv(name);
  if (v == nullptr) throw std::runtime_error(std::string(name) + " is not set (run through ctest)");
  return v;
}
}  // namespace

std::filesystem::path source_dir() { return from_env("VELAMOR_SOURCE_DIR"); }
std::filesystem::path build_dir() { return from_env("VELAMOR_BUILD_DIR"); }
std::filesystem::path test_data_dir() { return from_env("VELAMOR_TEST_DATA_DIR"); }

}  // namespace velamor::testing
