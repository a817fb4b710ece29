// Register windows of the Mirt CPU board.
#include "Zel4Drv/Bsp/mirtwin.h"

#include <cstdio>
#include <string>

#include "OS/clock.h"
#include "sysutil/USERCMD/stdcmds.h"

// Takes the window out of RegWindow::Open's owner, so the caller holds the raw pointer; nothing
// here frees it. A failure whose text mentions "/dev/mem" gets the short message, and any other
// failure prints the system text first.
zelplat::RegWindow* MapMem(uint64_t physical, uint32_t length, const char* name) {
  std::string error;
  zelplat::RegWindow* w = zelplat::RegWindow::Open(name ? name : "", physical, length, &error).release();
  if (w == nullptr) {
    if (error.find("/dev/mem") != std::string::npos)
      fprintf(stdout, "/dev/mem could not be opened.\n");
    else
      fprintf(stdout, "%s\nMemory map failed.\n", error.c_str());
    fflush(stdout);
    return nullptr;
  }
  // Windows opened without a name, such as the internal-register window, are mapped but never
  // entered in MapMemList.
  if (name != nullptr)
    MapMemList::Add(reinterpret_cast<void*>(static_cast<uintptr_t>(physical)), w, name);
  return w;
}

zelplat::RegWindow* MapSharedMem(uint64_t physical, uint32_t length, const char* name) {
  return MapMem(physical, length, name);
}

MirtFpgaInterface::MirtFpgaInterface() : win(MapMem(kMirtFpgaPhys, kMirtFpgaSize, "MirtFpgaBase")) {}

MirtFpgaInterface& MirtFpgaInterface::Instance() {
  // The first caller builds the object, and C++ makes concurrent first calls wait for that one
  // construction.
  static MirtFpgaInterface* const it = new MirtFpgaInterface;   // never freed
  return *it;
}

StovFpgaInterface::StovFpgaInterface() : win(MapMem(kStovFpgaPhys, kStovFpgaSize, "StovFpgaBase")) {}

StovFpgaInterface& StovFpgaInterface::Instance() {
  static StovFpgaInterface* const it = new StovFpgaInterface;
  return *it;
}

MbarCore::MbarCore() : win(MapMem(kMbarPhys, kMbarSize)) {}

MbarCore& MbarCore::Instance() {
  static MbarCore* const it = new MbarCore;
  return *it;
}

Gpio& Gpio::Instance() {
  static Gpio* const it = new Gpio;
  return *it;
}
// A fresh block is built on each call from MbarCore's window, so a failed map yields a null block
// whose accessors all return false.
MbarBlock Gpio::GetGpioRegs() const { return MbarBlock{MbarCore::Instance().GetMbarCorePtr(), kGpioOffset}; }

GpTimer& GpTimer::Instance() {
  static GpTimer* const it = new GpTimer;
  return *it;
}
MbarBlock GpTimer::GetGpTimerRegs() const {
  return MbarBlock{MbarCore::Instance().GetMbarCorePtr(), kGpTimerOffset};
}

CDM& CDM::Instance() {
  static CDM* const it = new CDM;
  return *it;
}
MbarBlock CDM::GetCDMRegs() const { return MbarBlock{MbarCore::Instance().GetMbarCorePtr(), kCdmOffset}; }

Psc& Psc::Instance() {
  static Psc* const it = new Psc;
  return *it;
}
MbarBlock Psc::GetPscRegs(int n) const {
  static constexpr uint32_t kOffsets[] = {0x2000, 0x2200, 0x2400, 0x2600, 0x2800, 0x2C00};
  // n is 1-based: n = 6 takes kOffsets[5] = 0x2C00, while n = 0 or 7 gives the default null block.
  if (n < 1 || n > 6) return MbarBlock{};
  return MbarBlock{MbarCore::Instance().GetMbarCorePtr(), kOffsets[n - 1]};
}

int StovFpgaInterface::FpgaLoaded() {
  if (win == nullptr) return 0;
  uint16_t first259 = 0, first267 = 0;
  // Registers are 16-bit words, so word 259 sits at byte 518; a failed read counts as not loaded.
  if (!win->Read16(2 * 259, &first259) || !win->Read16(2 * 267, &first267)) return 0;
  // A configured FPGA keeps what is written to its test words.
  win->Write16(2 * 93, 0x5A5A);
  win->Write16(2 * 94, 0xA5A5);
  uint16_t a = 0, b = 0;
  if (!win->Read16(2 * 93, &a) || !win->Read16(2 * 94, &b) || a != 0x5A5A || b != 0xA5A5) return 0;
  // ... and its free-running counters move.
  linuxHlpSleep(10);
  uint16_t now259 = 0, now267 = 0;
  if (!win->Read16(2 * 259, &now259) || !win->Read16(2 * 267, &now267)) return 0;
  // A change in either counter is enough; both unchanged after the 10 ms pause gives 0.
  return (now259 != first259 || now267 != first267) ? 1 : 0;
}
