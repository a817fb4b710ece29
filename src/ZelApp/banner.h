// The banner printed at start, from the application record (appinfo).
#pragma once

#include <cstdio>

namespace zelapp {
// The product logo and "\n      *** %s ***\n" with the notice line; nothing
// for a null stream.
void zelBanner(FILE* stream);

// zelBanner, "\n\n%s version %d.%d.%d (build %d, %s)\n" and
// "    %s\n\n" with the notice line.
void PrintBanner(FILE* out);
}  // namespace zelapp
