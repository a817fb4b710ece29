// Where an interrupt input hands its edges: the device and signal of its
// connection 1 (the dummy device while none is set). Set from configuration
// and protocol threads, read by the interrupt task for every edge; the pair
// is copied together under a short lock, never held over the write.
#pragma once

#include <cstdint>
#include <mutex>

#include "OS/locks.h"
#include "Zel4/Dev/zeldevice.h"

class EdgeTarget {
 public:
  // No device or signal 0: the dummy device.
  void Set(ZelDevice* dev, int signal) {
    std::lock_guard<Mutex> g(mx);
    if (dev == nullptr || signal == 0) {
      target = &ZelDevice::DummyDevice;
      sig = 0;
    } else {
      target = dev;
      sig = signal;
    }
  }
  // Writes the edge (0 or 1) to the target's signal with its time.
  void Deliver(unsigned edge, uint32_t timeMs) const {
    ZelDevice* to;
    int s;
    {
      std::lock_guard<Mutex> g(mx);
      to = target;
      s = sig;
    }
    to->Write(s, static_cast<double>(edge), timeMs);
  }

 private:
  mutable Mutex mx;
  ZelDevice* target = &ZelDevice::DummyDevice;
  int sig = 0;
};
