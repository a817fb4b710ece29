// The parts of the simulated Mirt board's model (simboard.h), each in a file
// of its own, installed in this order by SimBoardInstall. Each installer
// gets the board type, installs its registers' hooks and initial values
// (SimPoke), adds its control verbs and devices, and may be called again
// after the registers were reset.
#pragma once

#include <cstdint>

namespace zelplat {

// Physical bases of the board's register windows.
constexpr uint64_t kSimMirtFpgaBase = 0xE0000000u;   // CPU-board FPGA, 64 KiB
constexpr uint64_t kSimIoFpgaBase = 0xE0100000u;     // I/O-board FPGA, 64 KiB
constexpr uint64_t kSimMbarBase = 0xF0000000u;       // processor registers, 48 KiB
constexpr uint64_t kSimGpioDataOut = kSimMbarBase + 0xB10;   // GPIO data out, 32-bit

// The front LEDs (the CPU-board FPGA's LED word) and the CPU-board FPGA's
// configuration lines and version, on every board type, also the generic
// board without a carrier (sim_mirtcore.cpp).
void SimInstallMirtCommon();
// Board id, carrier, switches, GPIO and timer, the I/O-board configuration
// interfaces and the I/O board's "loaded" state (sim_mirtcore.cpp).
void SimInstallMirtCore(int boardType);
// The CPU-board FPGA's pins, pending-edge word, time counter and
// "/dev/mirtio" (sim_mirtio.cpp).
void SimInstallMirtIo(int boardType);
// PSC6 as SPI master for the DSP boot and the FPGA's DSP telegram block
// (sim_dsp.cpp).
void SimInstallDsp(int boardType);
// The RYV board's DSP on the dual-port RAM (sim_ryv.cpp; board type 33).
void SimInstallRyv(int boardType);
// The QUON-02B board's DSP on the dual-port RAM (sim_quondpr.cpp; board
// type 35), and the watched bring-up words of both high-voltage boards.
void SimInstallQuonDpr(int boardType);
// The SPI I/O-module loops and their Kasp, Rulp and Fenk modules
// (sim_spiloop.cpp).
void SimInstallSpiLoop(int boardType);
// The I/O boards' own registers: inputs, feedback wiring, extension and
// module detection, temperatures (sim_ioboards.cpp).
void SimInstallIoBoards(int boardType);

// The Nalb CPU board with the Stov board (board type 23) and the test
// adapter (255), each part of the model in a file of its own:
// - the board: application id, CPU information, temperature sensor, the
//   P1010 GPIO and pin multiplexing, the Stov FPGA's configuration lines,
//   loaded check and version words, the safety micro-controller's
//   programming port (sim_nalb.cpp);
// - the safety logic: input and output ports, the watchdog counterpart,
//   the error groups with their acknowledge words (sim_stovsafety.cpp);
// - purge words, operating-mode inputs and manipulator configuration words
//   (sim_stovpurge.cpp);
// - the two SPI loops with their Horv, Gosk, Luzk and other modules, the
//   fast channels and "/dev/nalbio" (sim_stovspi.cpp).
void SimInstallNalb(int boardType);
void SimInstallStovSafety(int boardType);
void SimInstallStovPurge(int boardType);
void SimInstallStovSpi(int boardType);
// The Nalb board's I2C bus: 0 when a device answers at the address, else
// -1 with errno (sim_nalb.cpp).
int SimI2cSelect(long address);

// True once the I/O board's FPGA holds a configuration (sim_mirtcore.cpp);
// the I/O-board models answer only then.
bool SimIoFpgaLoaded();

// Installs the model of the board type of the settings (first window).
void SimBoardInstallFromSettings();
// Appends a line to the ZEL_SIM_REGLOG file, when set.
void SimRegLogAppend(uint64_t phys, unsigned width, uint32_t value);
// Takes (true) or gives back (false) the simulated address space's lock, so
// that a model can change several registers as one step.
void SimRegSpaceLock(bool lock);
// Holds that lock for a scope.
class SimSpaceLock {
 public:
  SimSpaceLock() { SimRegSpaceLock(true); }
  ~SimSpaceLock() { SimRegSpaceLock(false); }
  SimSpaceLock(SimSpaceLock const&) = delete;
  SimSpaceLock& operator=(SimSpaceLock const&) = delete;
};

}  // namespace zelplat
