// The selector: an actuator whose output is picked at run time from a
// family of devices whose names are the selector's mask followed by a
// number ("DeviceNo"). Switching moves the ownership from the old device to
// the new one, writes the old one 0, can carry the set point over ("KeepValue")
// and then keeps an accumulated total across switches.
//
// Signals added: 12 "DeviceNo" (read: the selected number, 0 for none;
// write: select). 4 "Mean" is not readable; 5 "Accu" with "KeepValue" is
// the total over all devices selected since the last write of "Accu".
// Parameter added: 15 "KeepValue" (0 or 1); 6 "ZeroOutput" is not readable.
//
// Threads: as the actuator's (actuator.h). Selecting runs in the writer's
// thread; two selections at the same time are serialised by the selector's
// switch lock. Family members are not owned and must outlive their
// selection.
#pragma once

#include <cstdint>
#include <mutex>

#include "Zel4/Dev/Actuators/actuator.h"
#include "lib/core/cfg/cfgtemplates.h"
#include "lib/core/lang/dstr.h"
#include "OS/locks.h"

class Selector : public Actuator {
 public:
  static constexpr int kSignalLast = 12;
  static constexpr int kParamLast = 15;
  static constexpr int kSigDeviceNo = 12;
  static constexpr int kParKeepValue = 15;

  // The set-point unit is the signal 3 unit of the family's first member
  // (none: no unit); built on the dummy device, then selects number 1.
  Selector(const dstr& name, const dstr& mask);
  ~Selector() override;

  // Moves the output to dev (the dummy device when its unit differs from
  // the selector's). True when the switch was made.
  bool Switch(ZelDevice* dev);
  // The registered member of the family with the number n (-1: the first
  // member of any number); its number to *number. Null when there is none.
  ZelDevice* FindMember(int32_t n, unsigned* number) const;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // Records the time as the last trigger time, then the actuator's.
  void TrigSet(double value, uint32_t time) override;

  const dstr& Mask() const { return mask; }
  unsigned DeviceNo() const;

 private:
  // Selects the member of the number (16 bits; -1 the first of any); a
  // number of none selects the dummy device.
  bool Select(double value);

  const dstr mask;
  Mutex switchMx;           // one selection at a time
  mutable Mutex smx;        // the fields below
  unsigned deviceNo = 0;
  bool keepValue = false;
  double accuBase = 0.0;
  double accuStart = 0.0;
  uint32_t lastTrig;
};

// The device's "Accu" (signal 5; 0 when unreadable) minus start.
double accu_now(const ZelDevice* dev, double start);

// "SELECTOR": name; use_output (optional text, default the name) is the
// family mask, kept as text. Messages: "dupl name". Write-back: the mask.
template <> const char* const CfgType<Selector>::TypeName;
template <> Selector* CfgType<Selector>::Create() const;
template <> bool CfgType<Selector>::Recall(Selector* obj) const;
