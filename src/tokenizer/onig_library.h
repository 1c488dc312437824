// Oniguruma, loaded privately. The shared library also exports POSIX regcomp/regexec/regfree;
// linked normally, those would replace the C library's for the whole process (and Mesa calls
// them while GTK starts), so it is opened with RTLD_LOCAL and reached through this table only.
#pragma once

#include <oniguruma.h>

#include "core/result.h"

namespace velamor::tokenizer {

struct OnigLibrary {
  decltype(&::onig_initialize) initialize;
  decltype(&::onig_new) compile;
  decltype(&::onig_free) free;
  decltype(&::onig_search) search;
  decltype(&::onig_region_new) region_new;
  decltype(&::onig_region_free) region_free;
  decltype(&::onig_region_clear) region_clear;
  decltype(&::onig_error_code_to_str) error_code_to_str;
  decltype(&::onig_set_retry_limit_in_match) set_retry_limit_in_match;
  decltype(&::onig_set_retry_limit_in_search) set_retry_limit_in_search;
  OnigEncoding utf8;
  OnigSyntaxType* default_syntax;
};

// The library, loaded on first use; thread-safe. The error says why it could not be loaded.
Result<const OnigLibrary*> onig_library();

}  // namespace velamor::tokenizer
