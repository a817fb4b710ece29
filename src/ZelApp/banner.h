// Program identity printed at start.
#pragma once

#include <cstdio>

namespace zelapp {
constexpr char const* kProduct = "ZEL";
constexpr int kVersionMajor = 4;
constexpr int kVersionMinor = 60;
constexpr int kVersionPatch = 4;
constexpr int kBuild = 5;
// The product notice line.
constexpr char const* kNotice = "ZEL process control of the painting robot cabinet";

// The product logo and "\n      *** %s ***\n" with the notice line; nothing
// for a null stream.
void zelBanner(FILE* stream);

// zelBanner, "\n\n%s version %d.%d.%d (build %d, %s)\n" and
// "    %s\n\n" with the notice line.
void PrintBanner(FILE* out);
}  // namespace zelapp
