#include "Zel4Drv/Nalb/Stov/swerror.h"

#include <atomic>

#include "Zel4/Dev/SysPort/sysport.h"

namespace stov {
namespace {

std::atomic<uint16_t> errorWord{0};
std::atomic<SystemPort*> outPort{nullptr};

}  // namespace

uint16_t SetSwEnableError(uint16_t bits, bool set) {
  if (!set) return static_cast<uint16_t>(errorWord.fetch_and(static_cast<uint16_t>(~bits)) & ~bits);
  uint16_t const now = static_cast<uint16_t>(errorWord.fetch_or(bits) | bits);
  // The enable drops at once; it comes back only through the control step,
  // which reads the word after this change.
  if (bits != 0)
    if (SystemPort* port = outPort.load()) port->SetBit(kSwEnableBit, false);
  return now;
}

bool ApplySwEnable() {
  SystemPort* port = outPort.load();
  if (port == nullptr) return false;
  if (errorWord.load() != 0) {
    port->SetBit(kSwEnableBit, false);
    return false;
  }
  port->SetBit(kSwEnableBit, true);
  if (errorWord.load() == 0) return true;
  port->SetBit(kSwEnableBit, false);
  return false;
}

uint16_t SwEnableErrorWord() { return errorWord.load(); }

void SetSwEnableOutPort(SystemPort* port) { outPort.store(port); }

SystemPort* SwEnableOutPort() { return outPort.load(); }

}  // namespace stov
