/*
 * Binds APP_VERSION to the VELAMOR_VERSION macro given at build time.
 */
#include "core/identity.h"

namespace velamor {

const char* const APP_VERSION = VELAMOR_VERSION;

}  // namespace velamor
