// A device made on the stack of a table test that also leaves the registry
// with the test, for classes whose destructor leaves that to their owner.
#pragma once

#include "Zel4/Dev/zeldevice.h"

namespace devtables {

template <class T>
struct Listed : T {
  using T::T;
  ~Listed() override { ZelDevice::ListRemove(this); }
};

}  // namespace devtables
