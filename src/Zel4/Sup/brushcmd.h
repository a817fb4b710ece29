// "zel <device> bt": shows and edits the brush table of a brush device.
//
//   zel <device> bt [<brush>]                  all brushes (none or 0), or one
//   zel <device> bt <brush> <channel> <value>  sets one channel (from 1)
//   zel <device> bt <brush> = <v1> <v2> ...    sets channels 1, 2, ... in order
//
// Results as zelcmd.h: 2 when the device is no brush device. Edits change
// the table in memory (not its file) and are written to the text log with
// the device, brush, channel, value and the session they came from.
//
// Brush devices make themselves known through SetTableLookup: until a
// brush-device class installs its look-up, no device is a brush device.
#pragma once

#include <cstdio>

#include "Zel4/Dev/zelcmd.h"

class BrushTabCollection;
class ZelDevice;

class BrushCmd : public ZelCmd {
 public:
  // The table collection of a brush device; null for any other device.
  using TableLookup = BrushTabCollection* (*)(ZelDevice* dev);
  static void SetTableLookup(TableLookup lookup);

  BrushCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
};

BrushCmd* BrushCmdInit();
