/*
 * Registers the shell's cal command and the calibration objects. Execute checks the words and
 * finds the device. Interactive starts, stop, report and status go to Calibrator; otherwise a
 * method name and the numeric arguments are gathered into a CalStartArgArray for a start with
 * given values.
 */
#include "Zel4/Calib/calcmd.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>

#include "Zel4/Calib/applhandler.h"
#include "Zel4/Calib/calibrator.h"
#include "Zel4/Calib/dyntrigcal.h"
#include "Zel4/Calib/mixhandler.h"
#include "Zel4/Calib/onofftune.h"
#include "Zel4/Calib/regcal.h"
#include "Zel4/Dev/zeldevice.h"
#include "sysutil/USERCMD/cmdarg.h"

CalibCmd::CalibCmd() : ZelCmd("cal", "<name> cal [<par1> <par2> .. ] | [abort] | [report] | [status]") {}

int CalibCmd::Execute(TokenList& words, FILE* in, FILE* out) {
  if (words.Count() < 3) {
    Print(out, "missing argument\n");
    return 1;
  }
  ZelDevice* dev = ZelDevice::FindExisting(words[1]);
  // An unknown device answers 2 without a message.
  if (dev == nullptr) return 2;
  // Exactly three words (e.g. "zel pump cal"): the method and its arguments are asked for on the
  // session's streams.
  if (words.Count() == 3) return Calibrator::Start(dev, in, out) ? 0 : 1;
  char const* w = words[3];
  if (strcasecmp(w, "abort") == 0) return Calibrator::Stop(dev, out) ? 0 : 1;
  if (strcasecmp(w, "report") == 0) return Calibrator::Report(dev, out) ? 0 : 1;
  if (strcasecmp(w, "status") == 0) return Calibrator::CheckCal(dev, out) ? 0 : 1;
  char const* method = nullptr;
  uint32_t first = 3;
  // "zel pump cal abc 1 2" starts method abc with 1 and 2; "zel pump cal 1 2" starts the default
  // (unnamed) method.
  if (isalpha(static_cast<unsigned char>(w[0]))) {
    method = w;
    first = 4;
  }
  CalStartArgArray args(*dev);
  for (uint32_t i = first; i < words.Count(); ++i) {
    double v = 0.0;
    if (!cmdarg::Real(out, words[i], &v)) return 1;   // nothing starts
    args.push(v);
  }
  return Calibrator::Start(args, method, out) ? 0 : 1;
}

CalibCmd* CalibCmdInit() { return new CalibCmd; }

void CalibratorsInit() {
  // Later calls do nothing; the objects made here live as long as the process.
  static bool made = false;
  if (made) return;
  made = true;
  new OnOffTune;
  new FFwdRegCal;
  new BellRegCal;
  new DynTrigCal;
  new QuibCal;
  // The device handlers, after the methods; the one made last is asked
  // first.
  new MixerHandler;
  new ApplicatorHandler;
}
