// A device made on the stack of a table test: published once it is whole and
// retired (out of the registry and its lists) before it is destroyed, as
// ZelDevice::Make and ZelDevice::Destroy do for a device on the heap.
#pragma once

#include <utility>

#include "Zel4/Dev/zeldevice.h"

namespace devtables {

template <class T>
struct Listed : T {
  template <class... A>
  explicit Listed(A&&... args) : T(std::forward<A>(args)...) {
    this->Publish();
  }
  ~Listed() override { this->Retire(); }
};

}  // namespace devtables
