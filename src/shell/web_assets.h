// The program's own page (the files of web/), compressed into the executable at build time.
#pragma once

#include "shell/embedded_assets.h"

const velamor::AssetTable& velamor_web_assets();
