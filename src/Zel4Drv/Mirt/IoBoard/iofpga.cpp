// FPGA windows of the I/O boards.
#include "Zel4Drv/Mirt/IoBoard/iofpga.h"

#include "Zel4Drv/Bsp/mirtwin.h"

namespace {
constexpr uint16_t kIoFpgaPattern1 = 0x5A5A;
constexpr uint16_t kIoFpgaPattern2 = 0xA5A5;
}  // namespace

// Both writes come before either read, and the two values differ, so an area that returns the same
// value for every word fails the check; the callers pass two distinct test words.
bool FpgaPatternHolds(const FpgaArea& area, unsigned firstWord, unsigned secondWord) {
  // An unmapped area (null window) fails without touching any word.
  if (!area) return false;
  // A failed write, such as a word outside the area, ends the test as false, and any word already
  // written keeps its pattern.
  if (!area.Write16(firstWord, kIoFpgaPattern1) || !area.Write16(secondWord, kIoFpgaPattern2)) return false;
  uint16_t a = 0, b = 0;
  if (!area.Read16(firstWord, &a) || !area.Read16(secondWord, &b)) return false;
  return a == kIoFpgaPattern1 && b == kIoFpgaPattern2;
}

// ---------------------------------------------------------------- Gwin

GwinFpgaInterface::GwinFpgaInterface()
    : dp(MapMem(kIoFpgaPhys, kGwinDpSize, "Tirv01FpgaDpBase")),
      io(MapMem(kGwinIoPhys, kGwinIoSize, "Tirv01FpgaIoBase")) {}

GwinFpgaInterface& GwinFpgaInterface::Instance() {
  // Made on the first call and reached through a pointer that is never deleted, so its destructor
  // never runs, even at process exit.
  static GwinFpgaInterface* const it = new GwinFpgaInterface;   // never freed
  return *it;
}

bool GwinFpgaInterface::FpgaLoaded() const { return FpgaPatternHolds(DpOutput(), kTestWord1, kTestWord2); }

// ---------------------------------------------------------------- Losk04

Losk04FpgaInterface::Losk04FpgaInterface() : win(MapMem(kIoFpgaPhys, kIoFpgaSize, "LoskFpgaBase")) {}

Losk04FpgaInterface& Losk04FpgaInterface::Instance() {
  static Losk04FpgaInterface* const it = new Losk04FpgaInterface;
  return *it;
}

bool Losk04FpgaInterface::FpgaLoaded() const { return FpgaPatternHolds(DpOutput(), kTestWord1, kTestWord2); }

// ---------------------------------------------------------------- Tirv02

Tirv02FpgaInterface::Tirv02FpgaInterface() : win(MapMem(kIoFpgaPhys, kIoFpgaSize, "Tirv02FpgaBase")) {}

Tirv02FpgaInterface& Tirv02FpgaInterface::Instance() {
  static Tirv02FpgaInterface* const it = new Tirv02FpgaInterface;
  return *it;
}

bool Tirv02FpgaInterface::FpgaLoaded() const { return FpgaPatternHolds(DpOutput(), kTestWord1, kTestWord2); }

// ---------------------------------------------------------------- Mesk01

Mesk01FpgaInterface::Mesk01FpgaInterface() : win(MapMem(kIoFpgaPhys, kIoFpgaSize, "MeskFpgaBase")) {}

Mesk01FpgaInterface& Mesk01FpgaInterface::Instance() {
  static Mesk01FpgaInterface* const it = new Mesk01FpgaInterface;
  return *it;
}

// Mesk01 has no output area, so its test words lie in the digital I/O area, where the pattern
// stays afterwards.
bool Mesk01FpgaInterface::FpgaLoaded() const { return FpgaPatternHolds(DpIo(), kTestWord1, kTestWord2); }
