#include "ZelApp/banner.h"

namespace zelapp {
namespace {
void printZelLogo(FILE* stream) {
  static char const* const kLogo[] = {
      " ______ ______ _",
      "|___  /|  ____| |",
      "   / / | |__  | |",
      "  / /  |  __| | |",
      " / /__ | |____| |____",
      "/_____||______|______|",
  };
  for (char const* line : kLogo) fprintf(stream, "%s\n", line);
}
}  // namespace

void zelBanner(FILE* stream) {
  if (stream == nullptr) return;
  printZelLogo(stream);
  fprintf(stream, "\n      *** %s ***\n", kNotice);
}

void PrintBanner(FILE* out) {
  zelBanner(out);
  fprintf(out, "\n\n%s version %d.%d.%d (build %d, %s)\n", kProduct, kVersionMajor,
          kVersionMinor, kVersionPatch, kBuild, __DATE__);
  fprintf(out, "    %s\n\n", kNotice);
  fflush(out);
}
}  // namespace zelapp
