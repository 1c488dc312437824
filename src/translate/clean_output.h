// Clean-up of a model's output text: drops replacement characters and collapses runs of three
// or more repeated word groups, or (failing that) repeated character groups, which greedy
// decoding produces when a model loops. Pure; safe from any thread.
#pragma once

#include <string>

namespace velamor {

std::string clean_translation_output(const std::string& text);

}  // namespace velamor
