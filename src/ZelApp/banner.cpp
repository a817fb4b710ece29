#include "ZelApp/banner.h"

namespace zelapp {
void PrintBanner(FILE* out) {
  fprintf(out, "\n\n%s version %d.%d.%d (build %d, %s)\n", kProduct, kVersionMajor,
          kVersionMinor, kVersionPatch, kBuild, __DATE__);
  fflush(out);
}
}  // namespace zelapp
