// The device manager of the RYV board (ryvmanager.h).
#include "Zel4Drv/Mirt/Ryv/ryvmanager.h"

#include <cstdio>

#include "Zel4/Dev/zeldomain.h"
#include "Zel4Drv/Mirt/Ryv/ryvchan.h"
#include "Zel4Drv/Mirt/Ryv/ryvdev.h"

namespace {

// Kind picks which board call the switch below makes and which other devices must exist before it.
enum class Kind { FlowReg, Flow, PressReg, Press, DiffPress, Valve };

// One name form: a word after the manager's name and '/', then a channel number; most 0 skips the
// range check and leaves it to the board device.
struct Key {
  const char* word;
  unsigned most;        // highest channel number; 0: any
  Kind kind;
};

// In the order in which a name is tried against them.
constexpr Key kKeys[] = {
    {"REG", 2, Kind::FlowReg}, {"FS", 2, Kind::Flow},        {"IP", 3, Kind::PressReg},
    {"PS", 3, Kind::Press},    {"DPS", 2, Kind::DiffPress},  {"V", 0, Kind::Valve},
};

// Full channel name, e.g. manager "RYV", word "FS" and n 2 give "RYV/FS2"; snprintf cuts any
// result longer than 63 characters.
dstr DevName(const char* manager, const char* word, unsigned n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s/%s%u", manager, word, n);
  return dstr(buf);
}

}  // namespace

RyvManager::RyvManager(const char* name, const FpgaArea& dpr) : ZelFxDevManager(nullptr), dpr(dpr) {
  CtorFinalize(name, false);
}

ZelDevice* RyvManager::Create(const dstr& name) {
  const char* p = name.c_str();
  // CutMask matches the manager's name at the start of p and leaves p after it; a result of 2
  // gives the board device itself, and 0, or no '/' next, gives nothing.
  const int head = CutMask(p, Name());
  if (head == 2) return RyvDev::FindOrCreateRyvDev(dpr);
  if (head == 0 || *p != '/') return nullptr;
  ++p;
  for (const Key& key : kKeys) {
    const char* q = p;
    unsigned n = 0;
    // Each key starts again from the text after '/'; the word must give 1 and the number 2, else
    // the next key is tried.
    if (CutMask(q, key.word) != 1 || CutLong(q, n) != 2) continue;
    // A number out of range, e.g. "FS3" against most 2, only skips this key, so a later key may
    // still take the name.
    if (key.most != 0 && (n < 1 || n > key.most)) continue;
    const dstr own = DevName(Name(), key.word, n);
    // Another look-up may have made it since the caller looked.
    if (ZelDevice* made = ZelDevice::FindExisting(own)) return made;
    // The board device is looked up or made before any channel device, since it makes them.
    RyvDev* board = RyvDev::FindOrCreateRyvDev(dpr);
    switch (key.kind) {
      case Kind::FlowReg: {
        // The needed devices are found or made by name through the device layer, which can enter
        // Create again for "V<n>" and "FS<n>"; a null from either makes nothing.
        ZelDevice* valve = ZelDevice::FindOrCreate(DevName(Name(), "V", n));
        ZelDevice* flow = ZelDevice::FindOrCreate(DevName(Name(), "FS", n));
        if (valve == nullptr || flow == nullptr) return nullptr;
        return board->CreateRyvReg(own, n, valve, flow);
      }
      case Kind::Flow: {
        ZelDevice* press = ZelDevice::FindOrCreate(DevName(Name(), "PS", n));
        ZelDevice* delta = ZelDevice::FindOrCreate(DevName(Name(), "DPS", n));
        if (press == nullptr || delta == nullptr) return nullptr;
        return board->CreateRyvFS(own, n, press, delta);
      }
      case Kind::PressReg: {
        ZelDevice* valve = ZelDevice::FindOrCreate(DevName(Name(), "V", n));
        ZelDevice* press = ZelDevice::FindOrCreate(DevName(Name(), "PS", n));
        if (valve == nullptr || press == nullptr) return nullptr;
        return board->CreateRyvReg(own, n, valve, press);
      }
      case Kind::Press: return board->CreateRyvPS(own, n, 0);
      case Kind::DiffPress: return board->CreateRyvPS(own, n, 1);
      case Kind::Valve: return board->CreateRyvValve(own, n);
    }
  }
  // No key took the name.
  return nullptr;
}
