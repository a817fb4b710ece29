// Base of the configured alarm devices, and the grouping of the devices of a
// digital manager for listings.
//
// AlarmDevice is a device and a supervised object at once: it watches signal
// 3 of its "Target" device (connection 2). The check itself (CheckState) and
// its interval belong to the derived alarm kinds. The target is set by the
// configuration and read by the supervision passes and the shell; it is never
// null (a cleared target is ZelDevice::DummyDevice).
#pragma once

#include <atomic>
#include <cstdint>

#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Sup/supervision.h"

class AlarmDevice : public ZelDevice, public ZelAlarm {
 public:
  // Connection number of the watched device and the signal it watches.
  static constexpr int kTargetConn = 2;
  static constexpr int kTargetSignal = 3;

  // A device that is not fixed; a null target is the dummy device.
  AlarmDevice(const dstr& name, ZelDevice* target, int signalLast, int paramLast);
  // Leaves the handle table and the supervision list first (derived
  // destructors call Withdraw() and Unlist() themselves before they tear
  // down what CheckState and SignalName use).
  ~AlarmDevice() override;

  // Signal 1: 1 while the alarm has a check interval (is supervised), else 0.
  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // Connection 2 with peer signal 3 stores the target (null: the dummy
  // device); connection 2 with any other signal is refused.
  bool SetConnection(int conn, ZelDevice* dev, int peerConn) override;
  // Connection 2: the target, named "Target", with signal 3.
  ZelDevice* GetConnection(int conn, const char** name, int* peerConn) override;

  ZelDevice* Target() const { return target.load(std::memory_order_acquire); }

 private:
  std::atomic<ZelDevice*> target;
};

// Walks the registry for the next device of a digital manager, so a listing
// can show single bits ("<bitWord><n>") and bit fields ("<portWord>(<a>-<b>)")
// in the order of their numbers. Returns the device with the lowest number
// not below first: a number equal to first at once, single bits before a
// field starting at the same number. On return first is that number and last
// is the field's last number (0 for a single bit); without a device the
// result is null and first is 2^31 - 1. Names are compared ignoring case; a
// null or empty portWord searches single bits only. Names with a manager
// prefix ("x/...") are not matched. Any thread; walks without a lock.
ZelDevice* FindGroupableDevice(const char* bitWord, const char* portWord, unsigned& first,
                               unsigned& last);
