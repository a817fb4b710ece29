/*
 * Prints the start-up banner: an ASCII logo, then the application notice between stars, then the
 * name, version, build number and build date, and the notice once more. Every value comes from
 * appinfo::Get(). PrintBanner calls zelBanner first and flushes at the end.
 */
#include "ZelApp/banner.h"

#include "sysutil/USERCMD/appinfo.h"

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
  fprintf(stream, "\n      *** %s ***\n", appinfo::Get().notice);
}

void PrintBanner(FILE* out) {
  // The record is read once into a local, so every field printed below comes from the same read.
  appinfo::Info const app = appinfo::Get();
  zelBanner(out);
  fprintf(out, "\n\n%s version %d.%d.%d (build %d, %s)\n", app.name, app.major, app.minor, app.revision,
          app.build, app.buildDate);
  fprintf(out, "    %s\n\n", app.notice);
  fflush(out);
}
}  // namespace zelapp
