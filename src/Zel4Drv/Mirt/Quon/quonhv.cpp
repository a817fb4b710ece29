/*
 * Holds the process-wide pointer to the board's high-voltage device, stored with release and
 * loaded with acquire ordering.
 */
#include "Zel4Drv/Mirt/Quon/quonhv.h"

#include <atomic>

namespace {
std::atomic<QuonHvDevice*> current{nullptr};
}  // namespace

QuonHvDevice* QuonHvDevice::Current() { return current.load(std::memory_order_acquire); }

void QuonHvDevice::SetCurrent(QuonHvDevice* dev) { current.store(dev, std::memory_order_release); }
