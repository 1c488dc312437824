#include "store/translation_prefetch.h"

namespace velamor {

void prefetch_translation_models() {}

}  // namespace velamor
