// The reasons that forbid the software enable of the Stov board: one word
// per process, bit per reason. Setting a reason drops the enable output
// (bit 6 of "Safety/OutPort1") at once; clearing the last one lets the
// software-enable device's next control step grant it again.
//
// Threads: the watchdog's alarm task, the QAL endpoint event thread (main
// computer), the supervision task (manipulators, hub) and protocol writers
// change the word at the same time. Every change is one atomic
// fetch-or / fetch-and, so no writer can undo another's reason.
#pragma once

#include <cstdint>

class SystemPort;

namespace stov {

enum SwEnableReason : uint16_t {
  kSwExternal = 1,        // signal "Enable" written 0
  kSwFpgaCom = 2,         // the FPGA does not answer the watchdog
  kSwParlCom = 4,         // the safety micro-controller does not answer it
  kSwMcOffline = 8,       // the main computer is not connected
  kSwManipulator = 16,    // a manipulator's board is not reachable
};

// The enable output: bit 6 (SW_STOV_ENA) of "Safety/OutPort1".
constexpr unsigned kSwEnableBit = 6;

// Sets (set) or clears the reasons of bits; returns the word after the
// change. Setting clears the enable output at once when it is known.
uint16_t SetSwEnableError(uint16_t bits, bool set);
// Writes the enable output := (word == 0), for the control step. A reason
// set while the output is being granted is not lost: the word is read again
// after the write and the output dropped when it is no longer 0. Returns
// whether the output was left granted.
bool ApplySwEnable();
// The word as it stands.
uint16_t SwEnableErrorWord();
// The port whose bit 6 is the enable output (null: none yet). Set once by
// the software-enable device when it is made.
void SetSwEnableOutPort(SystemPort* port);
SystemPort* SwEnableOutPort();

}  // namespace stov
