// Data directories of the node: where learned calibrations (curves, trigger
// delays) and index tables live. The program installs a hook at start-up
// that names (and makes) each directory; without one every directory is ""
// (the working directory).
//
// Threads: any thread may ask; the hook is installed once at start-up,
// before the domain's threads run, and may be replaced by tests.
#pragma once

#include "lib/core/lang/dstr.h"

class ZelPath {
 public:
  enum Path : int {
    Calibration = 0,   // learned curves and delays, "calib/" on the node
    IndexTables = 1,   // index-table files, "index/" on the node
  };
  using Hook = dstr (*)(Path kind);

  // Installs the hook; null restores the default (every kind "").
  static void CreatePathHook(Hook hook);
  // The hook's text for the kind: a directory name ending in "/", or "".
  static dstr HomePath(Path kind);
};
