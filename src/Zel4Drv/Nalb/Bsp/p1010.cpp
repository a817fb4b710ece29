// The P1010's register views and the Stov FPGA's loader.
#include "Zel4Drv/Nalb/Bsp/p1010.h"

#include "OS/clock.h"

CCSRCore::CCSRCore() : win(MapMem(kCcsrPhys, kCcsrSize, "CCSRBase")) {}

CCSRCore& CCSRCore::Instance() {
  static CCSRCore* const it = new CCSRCore;   // never freed
  return *it;
}

P1010Gpio& P1010Gpio::Instance() {
  static P1010Gpio* const it = [] {
    CCSRCore::Instance();
    return new P1010Gpio;
  }();
  return *it;
}
MbarBlock P1010Gpio::GetGpioRegs() const { return MbarBlock{CCSRCore::Instance().GetCCSRCorePtr(), kP1010GpioOffset}; }

P1010Guts& P1010Guts::Instance() {
  static P1010Guts* const it = [] {
    CCSRCore::Instance();
    return new P1010Guts;
  }();
  return *it;
}
MbarBlock P1010Guts::GetGutsRegs() const { return MbarBlock{CCSRCore::Instance().GetCCSRCorePtr(), kP1010GutsOffset}; }

Fpga1010Prog::Fpga1010Prog()
    : gpio(P1010Gpio::Instance().GetGpioRegs()), guts(P1010Guts::Instance().GetGutsRegs()) {}

void Fpga1010Prog::preProgramming() {
  // The pins as GPIO.
  guts.Modify32(p1010guts::kPinMux1, 0x30000000, 0x20000000);
  guts.Modify32(p1010guts::kPinMux1, 0x0C000000, 0x08000000);
  guts.Modify32(p1010guts::kPinMux1, 0x03000000, 0x02000000);
  guts.Modify32(p1010guts::kPinMux2, 0xC0000000, 0x40000000);
  namespace pin = stovpins;
  namespace reg = p1010gpio;
  // DATA, nCONFIG and DCLK driven push-pull.
  for (uint32_t p : {pin::kData, pin::kNConfig, pin::kDclk}) {
    gpio.Modify32(reg::kOpenDrain, p, 0);
    gpio.Modify32(reg::kDirection, 0, p);
  }
  // CONF_DONE and nSTATUS read.
  gpio.Modify32(reg::kDirection, pin::kConfDone | pin::kNStatus, 0);
  // The enable line driven low while the FPGA configures.
  gpio.Modify32(reg::kOpenDrain, pin::kEnable, 0);
  gpio.Modify32(reg::kDirection, 0, pin::kEnable);
  gpio.Modify32(reg::kData, pin::kEnable, 0);
  Cyclone_FpgaSerial::preProgramming();
  linuxHlpSleep(1);
}

void Fpga1010Prog::postProgramming() {
  Cyclone_FpgaSerial::postProgramming();
  gpio.Modify32(p1010gpio::kData, 0, stovpins::kEnable);
}

void Fpga1010Prog::setSignal(unsigned char signal, unsigned char value) {
  if (signal == kNConfig)
    gpio.Modify32(p1010gpio::kData, stovpins::kNConfig, value ? stovpins::kNConfig : 0);
}

unsigned char Fpga1010Prog::getSignal(unsigned char signal) {
  uint32_t mask;
  if (signal == kNStatus)
    mask = stovpins::kNStatus;
  else if (signal == kConfDone)
    mask = stovpins::kConfDone;
  else
    return 255;
  uint32_t v = 0;
  return gpio.Read32(p1010gpio::kData, &v) && (v & mask) ? 1 : 0;
}

void Fpga1010Prog::writeData(unsigned char value) {
  namespace pin = stovpins;
  gpio.Modify32(p1010gpio::kData, pin::kData | pin::kDclk, (value & 1) ? pin::kData : 0);
  gpio.Modify32(p1010gpio::kData, 0, pin::kDclk);
  gpio.Modify32(p1010gpio::kData, pin::kDclk, 0);
}

void Fpga1010Prog::beginChunk() {
  // Nothing else drives this register while the image streams (the load
  // runs on the start-up thread before the board's devices are made), so
  // the bits are written from a copy taken once per chunk.
  uint32_t v = 0;
  if (gpio.Read32(p1010gpio::kData, &v)) dataOut = v & ~(stovpins::kDclk | stovpins::kData);
}

void Fpga1010Prog::sendByte(unsigned char value) {
  // Least significant bit first, each clocked by a DCLK pulse.
  for (int bit = 0; bit < 8; ++bit) {
    uint32_t const d = dataOut | (((value >> bit) & 1) ? stovpins::kData : 0);
    gpio.Write32(p1010gpio::kData, d);
    gpio.Write32(p1010gpio::kData, d | stovpins::kDclk);
    gpio.Write32(p1010gpio::kData, d);
  }
}
