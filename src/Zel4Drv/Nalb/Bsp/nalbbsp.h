// Board support of the Nalb CPU board (the second program): the eleven
// operations of the shared `bsp` table, the reader of the board's
// application id, and the values taken from the boot environment and
// "/proc/cpuinfo".
//
// Threads: NalbBspInstall and the init slot run once on the start-up thread
// before anything reads the board. Afterwards every operation may be called
// from any thread: the cached values are atomics, each filled with the same
// value by whichever caller comes first.
#pragma once

#include <cstdint>

#include "Zel4Drv/Bsp/bsp.h"

int linux_nalb_bsp_init();
void linux_nalb_bsp_reset(int kind);
int linux_nalb_bsp_ledset(int led, int on);
int linux_nalb_bsp_board_type();
int linux_nalb_bsp_board_revision();
uint32_t linux_nalb_bsp_board_serial();
const char* linux_nalb_bsp_board_name();
uint32_t linux_nalb_bsp_ramsize();
uint32_t linux_nalb_bsp_ramstart();
uint32_t linux_nalb_bsp_cpuspeed();
int linux_nalb_bsp_devnet_macid();

// Fills every slot of table with the Nalb operations, the name "NalbBsp"
// and the version 0x01000000. The second program does this to the shared
// `bsp` before it calls the init slot.
void NalbBspInstall(BspOps& table);

// The board's application id, as the board image's command "zerezaappid"
// prints it.
class AppIdReader {
 public:
  AppIdReader() = default;
  virtual ~AppIdReader() = default;
  // Runs the command and takes the low 8 bits of the decimal number on its
  // first line; 0 (after a message) when it cannot run or prints nothing.
  uint8_t getID();
};

namespace nalbbsp {

// Board type of an application id: 10 the Stov board (23), 255 the test
// adapter (255), 0 for any other.
int BoardTypeOfAppId(unsigned id);
// "STOV", "TESTADAPTER" or "Undefined".
const char* BoardNameOfType(int type);
// The serial number of an Ethernet address "aa:bb:cc:dd:ee:ff": groups 3
// to 6 as one number, group 3 in the top byte (at most 20 characters and
// six groups read).
uint32_t SerialOfEthAddress(const char* text);
// The value of "/proc/cpuinfo" key (case ignored) in the text of f:
// "<key> : <number> <unit>", scaled by base once for "k", twice for "m",
// three times for "g" (first letter of the unit, case ignored). 0 for any
// other unit, a missing key, or when f is null; a result beyond the 32-bit
// range saturates at 0xFFFFFFFF, a negative one at 0.
uint32_t CpuInfoValue(FILE* f, const char* key, float base);
// A float as an unsigned 32-bit number: truncated, held to 0 .. 0xFFFFFFFF
// (not a number: 0).
uint32_t SaturateU32(float value);

// Forgets the cached values (tests).
void ResetCaches();

}  // namespace nalbbsp
