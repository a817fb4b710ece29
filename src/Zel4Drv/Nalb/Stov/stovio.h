// Bring-up of the Stov process-interface board on the Nalb CPU board: the
// Stov FPGA's image, the check and upgrade of the safety micro-controller's
// firmware, and the board's devices, SPI loops, managers and commands; the
// SPI loops' status LEDs and the "fwver" command.
//
// Threads: StovFwInit and StovIoInit run once on the start-up thread before
// the device domain's tasks start. What they make lives to the end of the
// process. StovSpiLedSet may be called from any thread (the LED jobs).
#pragma once

#include <cstdint>

#include "lib/util/sup/led.h"
#include "sysutil/USERCMD/usercmd.h"

// The Stov FPGA's image (loaded unless the FPGA answers already) and its
// version in the module list. Non-zero on success.
int StovFwInit();
// StovFwInit, the micro-controller's firmware check and upgrade, then the
// board's devices. 1 on success, 0 when the FPGA could not be loaded.
int StovIoInit();

// The micro-controller's firmware: its version, then the image file (the
// start-up: "StovParl.HEX") when present and not the image programmed
// last, programmed and the image's information saved when the controller
// then reports a version other than 0. settleMs: the wait for the
// controller before each reading of its version (1000 ms at start-up).
enum class ParlCheck { NoFile, NoFileInfo, Same, Updated, Failed };
ParlCheck StovCheckParlFirmware(uint32_t settleMs, const char* image);

// The LED bit 2 x loop + kind (loop 0 or 1, kind 0 status or 1 run) of the
// SPI-loop LED register (word 9); other bits are left alone.
void StovSpiLedSet(int loop, int kind, bool on);

class StovSpiLed : public LED {
 public:
  StovSpiLed(int loop, int kind) : loop(loop), kind(kind) {}
  ~StovSpiLed() override { Cancel(0); }

 protected:
  void setled(bool on) override { StovSpiLedSet(loop, kind, on); }

 private:
  int const loop;
  int const kind;
};

// "fwver": the firmware versions of the safety micro-controller, the Stov
// FPGA and the LED board.
class StovFwVerCmd : public UserCmd {
 public:
  StovFwVerCmd() : UserCmd("fwver", "(show cabinet firmware versions)") {}
  int Execute(TokenList& words, FILE* in, FILE* out) override;
};

namespace stovio {
// Words of the Stov FPGA window used by the bring-up.
constexpr unsigned kLedWord = 8;
constexpr unsigned kSpiLedWord = 9;
constexpr unsigned kParlVersion = 16;
constexpr unsigned kFpgaVersion = 17;
constexpr unsigned kChivVersion = 18;
constexpr unsigned kProgControl = 88;
constexpr unsigned kProgData = 89;
constexpr unsigned kSpi1Block = 240;
constexpr unsigned kSpi2Block = 244;
constexpr const char* kFpgaImage = "STOV_FPGA.rbf";
constexpr const char* kParlImage = "StovParl.HEX";
}  // namespace stovio
