// The manager of the Kolv pressure-regulation unit: makes the unit device
// the first time one of its names is looked up (taking the second CAN
// controller and its two LEDs from the factory; when the factory hands out
// nothing, because another manager owns the controller, nothing is made)
// and the channel devices over it.
//
//   "can<port>/<name>"          the unit ("can<port>/" may be left out for
//                               port 2)
//   "can<port>/<name>/IP<n>"    I/P channel n (1..3)
//   "can<port>/<name>/PS<n>"    pressure sensor n (1..3)
//   "can<port>/<name>/DPS<n>"   differential pressure sensor n (1..2)
//
// Words compare without regard to case. A name with another port number,
// another manager name, a channel number outside the range or anything
// after the number makes nothing.
//
// Threads: Create runs under the manager's look-up lock (ZelFxDevManager);
// the unit is made under the manager's own lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "CAN/secondcan.h"
#include "OS/locks.h"
#include "Zel4/Dev/zelfxdevmanager.h"

class Kolv;

class KolvManager : public ZelFxDevManager {
 public:
  enum class Kind : uint8_t { Unit, Ip, Ps, Dps };

  KolvManager(unsigned short port, const char* name, CanControllerFactory factory);

  // Makes the unit on first use: true while the manager has one.
  bool Allocate(unsigned first, unsigned count) override;
  ZelDevice* Create(const dstr& name) override;

  Kolv* Unit() const { return unit.load(std::memory_order_acquire); }
  unsigned short Port() const { return port; }

  // Takes a name apart: true with its kind and channel number (0 for the
  // unit) when it is one of this manager's names.
  static bool ParseName(const char* name, unsigned port, const char* manager, Kind* kind, unsigned* n);

 private:
  const unsigned short port;
  CanControllerFactory factory;
  Mutex mx;
  bool asked = false;   // under mx: the factory is asked once
  std::atomic<Kolv*> unit{nullptr};
};
