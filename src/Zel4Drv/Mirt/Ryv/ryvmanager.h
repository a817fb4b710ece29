// The device manager of the RYV board: makes the board device and its
// channel devices from configuration names, all through the board device
// (RyvDev::FindOrCreateRyvDev).
//
//   "RYV"            the board device itself
//   "RYV/REG<n>"     flow regulator of channel n (1..2), over "RYV/V<n>" and
//                    "RYV/FS<n>"
//   "RYV/FS<n>"      flow of channel n (1..2), over "RYV/PS<n>" and
//                    "RYV/DPS<n>"
//   "RYV/IP<n>"      pressure regulator of channel n (1..3), over "RYV/V<n>"
//                    and "RYV/PS<n>"
//   "RYV/PS<n>"      pressure sensor of channel n (1..3)
//   "RYV/DPS<n>"     differential-pressure sensor of channel n (1..2)
//   "RYV/V<n>"       valve of channel n (the board device refuses channels
//                    other than 1..3)
//
// "RYV" stands for the manager's name; names and keys are compared without
// regard to case, the keys in the order above. The devices a key needs are
// looked up or made first through the device layer; the channel device is
// made only when they exist. A name that fits none of the forms makes
// nothing.
//
// Threads: Create runs under the manager's look-up lock (ZelFxDevManager),
// which the nested look-ups of the needed devices take again on the same
// thread.
#pragma once

#include "Zel4/Dev/zelfxdevmanager.h"
#include "Zel4Drv/Bsp/fpgaarea.h"

class RyvManager : public ZelFxDevManager {
 public:
  RyvManager(const char* name, const FpgaArea& dpr);

  ZelDevice* Create(const dstr& name) override;

 private:
  const FpgaArea dpr;
};
