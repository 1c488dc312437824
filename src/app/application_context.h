// The application context the shell runs: identity, the window "main", what its page may
// reach, and the embedded page.
#pragma once

#include "core/result.h"
#include "shell/shell.h"

namespace velamor {

// Error text when the context is not usable (no page in the asset table).
Result<ApplicationContext> build_application_context();

}  // namespace velamor
