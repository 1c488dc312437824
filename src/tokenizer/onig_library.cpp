/*
 * Opens the Oniguruma shared library with dlopen at run time and resolves the needed functions and
 * two data symbols into one static table. The outcome, success or failure, is computed once and
 * then reused.
 */
#include "tokenizer/onig_library.h"

#include <dlfcn.h>

#include <string>

namespace velamor::tokenizer {
namespace {

// Used in a && chain, so the first missing symbol stops the chain and its name is the error.
template <class T>
bool bind(void* handle, const char* name, T& out, std::string& error) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    error = std::string("Oniguruma lacks ") + name;
    return false;
  }
  out = reinterpret_cast<T>(symbol);
  return true;
}

Result<const OnigLibrary*> load() {
  void* handle = ::dlopen("libonig.so.5", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Err{std::string("cannot load the Oniguruma regex library: ") +
               (why != nullptr ? why : "unknown error")};
  }
  // Static so the pointer returned below stays valid for the rest of the process.
  static OnigLibrary lib{};
  std::string error;
  OnigEncodingType* utf8 = nullptr;
  // OnigDefaultSyntax is a pointer variable, so its symbol resolves to a pointer to a pointer; it
  // is dereferenced once binding succeeds.
  OnigSyntaxType** default_syntax = nullptr;
  const bool ok =
      bind(handle, "onig_initialize", lib.initialize, error) &&
      bind(handle, "onig_new", lib.compile, error) && bind(handle, "onig_free", lib.free, error) &&
      bind(handle, "onig_search", lib.search, error) &&
      bind(handle, "onig_region_new", lib.region_new, error) &&
      bind(handle, "onig_region_free", lib.region_free, error) &&
      bind(handle, "onig_region_clear", lib.region_clear, error) &&
      bind(handle, "onig_error_code_to_str", lib.error_code_to_str, error) &&
      bind(handle, "onig_set_retry_limit_in_match", lib.set_retry_limit_in_match, error) &&
      bind(handle, "onig_set_retry_limit_in_search", lib.set_retry_limit_in_search, error) &&
      bind(handle, "OnigEncodingUTF8", utf8, error) &&
      bind(handle, "OnigDefaultSyntax", default_syntax, error);
  if (!ok) return Err{error};
  lib.utf8 = utf8;
  lib.default_syntax = *default_syntax;
  // The handle stays open for the life of the process.
  return &lib;
}

}  // namespace

Result<const OnigLibrary*> onig_library() {
  // A function-local static is initialised once even when several threads call at the same time. A
  // load failure is cached too and is never retried.
  static const Result<const OnigLibrary*> loaded = load();
  return loaded;
}

}  // namespace velamor::tokenizer
