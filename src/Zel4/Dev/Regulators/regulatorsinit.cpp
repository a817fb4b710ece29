// Start-up of the regulator family.
#include "Zel4/Dev/Regulators/bellreg.h"
#include "Zel4/Dev/Regulators/ffwdreg.h"
#include "Zel4/Sup/zellistcmds.h"

namespace {

// Maps a device to its regulator kind for the curve commands by its dynamic type, testing
// FeedFwdReg before BellSpdReg; any other device gives NoRegulator.
CurveCmd::RegulatorKind RegulatorKindOf(const ZelDevice& dev) {
  if (dynamic_cast<const FeedFwdReg*>(&dev) != nullptr) return CurveCmd::FeedForward;
  if (dynamic_cast<const BellSpdReg*>(&dev) != nullptr) return CurveCmd::BellSpeed;
  return CurveCmd::NoRegulator;
}

}  // namespace

// Installs that test in CurveCmd.
void RegulatorsInit() { CurveCmd::SetRegulatorTest(RegulatorKindOf); }
