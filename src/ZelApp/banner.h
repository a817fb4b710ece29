// Program identity printed at start.
#pragma once

#include <cstdio>

namespace zelapp {
constexpr char const* kProduct = "ZEL";
constexpr int kVersionMajor = 4;
constexpr int kVersionMinor = 60;
constexpr int kVersionPatch = 4;
constexpr int kBuild = 5;

// "\n\n%s version %d.%d.%d (build %d, %s)\n"
void PrintBanner(FILE* out);
}  // namespace zelapp
