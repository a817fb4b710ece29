// Board support of the Mirt CPU board: the operation table `bsp` through
// which the program asks which board it runs on, switches front LEDs, reads
// the board's serial number and DeviceNet node address, and resets the
// system.
//
// Threads: linux_bsp_init runs once on the start-up thread before anything
// reads the board; afterwards every operation may be called from any
// thread. The ledset slot may be replaced by a board's bring-up while other
// threads switch LEDs (BspSwapLedSet).
#pragma once

#include <atomic>
#include <cstdint>

using BspLedSetFn = int (*)(int led, int on);

struct BspOps {
  int (*init)();
  void (*reset)(int code);                 // 0 cold, 1 warm
  std::atomic<BspLedSetFn> ledset;         // front LED 2..9; 0, or -1
  int (*board_type)();
  int (*board_revision)();
  uint32_t (*board_serial)();
  const char* (*board_name)();
  uint32_t (*ramsize)();
  uint32_t (*ramstart)();
  uint32_t (*cpuspeed)();
  int (*devnet_macid)();
  const char* name;                        // "MirtBsp"
  uint32_t version;                        // 0x01000000: 1.0 in the upper half
};

extern BspOps bsp;

int linux_bsp_init();
void linux_bsp_reset(int code);
int linux_bsp_ledset(int led, int on);
int linux_bsp_board_type();
int linux_bsp_board_revision();
uint32_t linux_bsp_board_serial();
const char* linux_bsp_board_name();
uint32_t linux_bsp_ramsize();
uint32_t linux_bsp_ramstart();
uint32_t linux_bsp_cpuspeed();
int linux_bsp_devnet_macid();

// Makes the filled table the system's board support: its name and version
// for "ver", its reset slot for the reset chain and its queries as the
// board's identity. Called by each table's init at its end.
void BspServeFromTable();

// Switches a front LED through the current ledset slot.
inline int BspLedSet(int led, int on) { return bsp.ledset.load()(led, on); }
// Puts fn in the ledset slot and returns the one it replaces.
inline BspLedSetFn BspSwapLedSet(BspLedSetFn fn) { return bsp.ledset.exchange(fn); }

// The board's name for a board-type code ("Undefined" for an unknown one).
const char* BspBoardTypeName(int type);

// True when the board id is read from the CPU-board FPGA (GPIO data-in bit
// 0x10000 at init); false when it came from GPIO pins or before init.
bool BspFpgaIdFlag();
// True when a carrier board is present (read at init).
bool BspCarrierPresent();
