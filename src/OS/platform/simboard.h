// The simulated board's model of the Mirt board family: what the register
// windows do besides holding bytes (FPGA configuration lines, pending-edge
// words, SPI loops, DSP blocks, the I/O boards' FPGAs), the board's
// character devices, a log of register writes and a control channel through
// which tests play the field side (inputs, faults, edges).
//
// The model of the board type chosen by the setting ZEL_SIM_BOARD_TYPE is
// installed when the first register window opens. Tests that reset the
// simulated registers (SimResetRegisters) install a model again with
// SimBoardInstall. Every function here does nothing (false, empty, -1) on
// the real board.
//
// Settings of the model (environment or ZEL_SIM_SETTINGS, see sim_platform):
//   ZEL_SIM_BOARD_TYPE   board type whose model is installed (default 1, the
//                        generic simulated board without a carrier)
//   ZEL_SIM_FAULT        comma-separated faults to inject:
//                          "fpga"      the I/O board's FPGA never loads
//                          "mirtfpga"  the CPU-board FPGA never loads
//                          "spinode"   the SPI loop finds no nodes
//                          "spinode:N" the node with address N is missing
//                          "dsp"       the DSP never boots
//                          "ryvpower"  the RYV board reports a power fault
//                          "ryvdrivers" the RYV motor-position drivers
//                                      never answer
//                          "ryvretry"  they always ask for a retry
//                          "ryvbadsum" the RYV calibration flash has a bad
//                                      checksum from power-on
//                          "stovfpga"  the Stov FPGA never raises CONF_DONE
//                          "parlhalt"  the Stov board's safety
//                                      micro-controller never acknowledges
//                                      a halt (and so takes no programming)
//                          "parldone"  its programming port never ends a
//                                      transfer (data words read all ones)
//                          "parlreadback" bytes read back from it come
//                                      with bit 0 inverted
//   ZEL_SIM_REGLOG       file to which watched register writes are appended,
//                        one line each: "W<width*8> 0x<phys> 0x<value>"
//   ZEL_SIM_BOARD_CTL    path of a Unix stream socket on which the model
//                        takes control lines (below), one reply line each
//   ZEL_SIM_CPUINFO      text of "/proc/cpuinfo" (default from ZEL_SIM_RAM_MB
//                        and ZEL_SIM_CPU_MHZ)
//   ZEL_SIM_APPID        what the Nalb board's program "zerezaappid" prints
//                        (default 10 on board type 23, 255 on 255, else 0)
//   ETHADDRESS           the boot loader's Ethernet address variable
//
// Control lines (words separated by blanks; numbers decimal or 0x hex):
//   peek <phys> <width>             -> "ok <value>"
//   poke <phys> <width> <value>     -> "ok"   (the device side: no hooks)
//   plus the verbs the board's models add (SimControlAdd); an unknown verb
//   or a malformed line answers "error <reason>".
//
// Verbs of the Nalb board with the Stov board (board types 23 and 255):
//   nalb fpga                       -> "ok loaded <0|1> bits <n> loads <n>":
//                                      whether the Stov FPGA is configured,
//                                      the bits clocked into it since the
//                                      last nCONFIG pulse, the loads so far
//   nalb fault <name> on|off        -> "ok": one of the faults "stovfpga",
//                                      "parlhalt", "parldone", "parlreadback"
//   nalb version <which> <major> <minor> -> "ok": the version word of
//                                      "parl" (the safety micro-controller,
//                                      word 16; default 1.2), "fpga" (word
//                                      17, shown once loaded; 3.1), "chiv"
//                                      (the LED board, word 18; 1.0), or
//                                      "upgrade": what the controller
//                                      reports once it runs a newly
//                                      programmed flash (1.3; 0 when its
//                                      code flash is erased)
//   nalb flash code|eeprom <address> [count 1..64] -> "ok <hex byte>...":
//                                      bytes of the controller's 12 KiB code
//                                      flash or 2 KiB EEPROM
//   nalb sum                        -> "ok code <hash> eeprom <hash> erases
//                                      <n> pages <n>": a hash of each memory,
//                                      the chip erases and the page writes
//                                      so far
//   nalb temp <byte0> <byte1> | none -> "ok": the two bytes the temperature
//                                      sensor ("/dev/i2c-0", slave 0x48)
//                                      gives (default 0x19 0x00, 25.0
//                                      degrees), or no sensor at all
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zelplat {

// Installs the model of a board type (17 .. 35, 255; other types install
// nothing) over the simulated registers, replacing the hooks of an earlier
// model. True when a model was installed.
bool SimBoardInstall(int boardType);

// The board type whose model is installed, 0 when none.
int SimBoardType();

// True when the fault (a word of ZEL_SIM_FAULT, e.g. "fpga" or "spinode:3")
// is set, read afresh. Tests may also set faults with SimSetFault.
bool SimFault(const char* name);
void SimSetFault(const char* name, bool on);

// The device side of a register: reads and writes the simulated memory
// directly, without hooks, under the address space's lock. False for a bad
// width or address. Any thread, also from inside a hook.
bool SimPeek(uint64_t physical, unsigned width, uint32_t* value);
bool SimPoke(uint64_t physical, unsigned width, uint32_t value);
// Read-modify-write of the device side: new = (old & ~clear) | set.
bool SimPokeBits(uint64_t physical, unsigned width, uint32_t clear, uint32_t set);

// Register write log: every write through a window (after hooks) that falls
// inside a watched range is recorded, in order, with the value the memory
// keeps.
struct SimRegWrite {
  uint64_t physical;
  unsigned width;
  uint32_t value;
};
void SimRegLogWatch(uint64_t first, uint64_t last);
std::vector<SimRegWrite> SimRegLogTake();   // and empties the log

// Control channel: adds the handler of a verb (replacing an earlier one).
// The handler gets the line's words (the verb first) and returns the reply
// line without its newline. Handlers run on the control channel's thread.
using SimControlHandler = std::function<std::string(const std::vector<std::string>& words)>;
void SimControlAdd(const char* verb, SimControlHandler handler);
// Runs one control line as the channel would (tests).
std::string SimControl(const std::string& line);

// Character devices of the board ("/dev/mirtio"): a model adds an opener
// that returns a descriptor the program owns (e.g. one end of a pipe that
// the model writes into).
using SimDeviceOpener = std::function<int(int flags)>;
void SimBoardDeviceAdd(const char* path, SimDeviceOpener opener);

}  // namespace zelplat
